// The simulated IAP ROM: each command's statuses, programming by AND, the
// order of the copy checks, the copy rules per family, the vector checksum
// rule and the modelled command times.
#include <gtest/gtest.h>

#include "iap_bench.h"

namespace {

using sim_test::IapBench;

// Leaves the core on its unmultiplied clock, which is 12 MHz on the LPC2148.
sim::TargetOptions pll_off() {
  sim::TargetOptions o;
  o.pllConnected = false;
  return o;
}

// One row of the table: a single command and the status expected in its first result word.
struct StatusCase {
  const char* what;
  const char* part;
  bool prepareFirst;            // prepare sectors 0 to 1 before the command
  // The clock word of a copy or erase is only a placeholder here, since the test overwrites it
  // with the bench's own clock.
  std::array<uint32_t, 5> command;
  uint32_t status;
};

class IapStatus : public testing::TestWithParam<StatusCase> {};

// RAM sources: the work area's data lies at RAM base + 0x1000.
const StatusCase kStatusCases[] = {
    {"prepare one sector", "LPC2148", false, {50, 3, 3, 0, 0}, 0},
    {"prepare end before start", "LPC2148", false, {50, 4, 3, 0, 0}, 7},
    {"prepare beyond the last sector", "LPC2148", false, {50, 0, 27, 0, 0}, 7},
    {"erase unprepared", "LPC2148", false, {52, 0, 0, 12000, 0}, 9},
    {"erase beyond the last sector", "LPC2148", true, {52, 0, 27, 12000, 0}, 7},
    {"erase prepared", "LPC2148", true, {52, 0, 1, 12000, 0}, 0},
    {"blank check erased", "LPC2148", false, {53, 0, 26, 0, 0}, 0},
    {"blank check invalid", "LPC2148", false, {53, 2, 1, 0, 0}, 7},
    {"copy source unaligned", "LPC2148", true, {51, 0, 0x40001002, 256, 12000}, 2},
    {"copy source checked before destination", "LPC2148", true, {51, 0x80, 0x40001002, 256, 12000}, 2},
    {"copy destination off a 256-byte boundary", "LPC2148", true, {51, 0x80, 0x40001000, 256, 12000}, 3},
    {"copy source in flash", "LPC2148", true, {51, 0, 0x00001000, 256, 12000}, 4},
    {"copy source beyond RAM", "LPC2148", true, {51, 0, 0x40007F00, 512, 12000}, 4},
    {"copy destination beyond flash", "LPC2148", true, {51, 0x7D000, 0x40001000, 4096, 12000}, 5},
    {"copy destination checked before count", "LPC2148", true, {51, 0x7D000, 0x40001000, 300, 12000}, 5},
    {"copy count not supported", "LPC2148", true, {51, 0, 0x40001000, 300, 12000}, 6},
    {"copy into an unprepared sector", "LPC2148", true, {51, 0x2000, 0x40001000, 256, 12000}, 9},
    {"copy prepared", "LPC2148", true, {51, 0x100, 0x40001000, 256, 12000}, 0},
    {"LPC2106 needs 512-byte boundaries", "LPC2106", true, {51, 0x100, 0x40001000, 512, 12000}, 3},
    {"LPC2106 has no 256-byte copy", "LPC2106", true, {51, 0, 0x40001000, 256, 12000}, 6},
    {"LPC2106 copies 8192", "LPC2106", true, {51, 0, 0x40001000, 8192, 12000}, 0},
    {"LPC54608 copies a multiple of 256", "LPC54608J512", true, {51, 0, 0x20001000, 768, 12000}, 0},
    {"LPC54608 copies at most 32768", "LPC54608J512", true, {51, 0, 0x20001000, 33024, 12000}, 6},
    {"LPC54608 SRAM1 is not clocked", "LPC54608J512", true, {51, 0, 0x20010000, 256, 12000}, 4},
    {"read part ID", "LPC1768", false, {54, 0, 0, 0, 0}, 0},
    {"unknown command", "LPC1114/302", false, {49, 0, 0, 0, 0}, 1},
};

// Test names may hold only letters, digits and underscores, so the rows are named by index. The
// readable text reaches a failure message through SCOPED_TRACE.
INSTANTIATE_TEST_SUITE_P(Table, IapStatus, testing::ValuesIn(kStatusCases),
                         [](const testing::TestParamInfo<StatusCase>& i) { return std::to_string(i.index); });

// Each row gets its own bench, so a prepared sector or programmed flash can't influence another
// row.
TEST_P(IapStatus, AnswersTheUserManualStatus) {
  const StatusCase& c = GetParam();
  SCOPED_TRACE(c.what);
  IapBench bench(c.part, pll_off());
  // Only sectors 0 and 1 are prepared. That is why the LPC2148 row copying to 0x2000, which is
  // sector 2 with 4 KiB sectors, expects status 9.
  if (c.prepareFirst) {
    ASSERT_EQ(bench.call({50, 0, 1, 0, 0}).words[0], 0u);
  }
  std::array<uint32_t, 5> cmd = c.command;
  // The clock word must match the part's clock for the rule check not to fire.
  if (cmd[0] == 51) cmd[4] = bench.clock_khz();
  // An erase carries the clock in word 3, a copy in word 4.
  if (cmd[0] == 52) cmd[3] = bench.clock_khz();
  const sim_test::IapResult r = bench.call(cmd);
  ASSERT_TRUE(r.ran) << r.error;
  EXPECT_EQ(r.words[0], c.status);
  // Applies to the rows with an error status as well: a command that fails is no breach by itself,
  // only going on with further commands after it is.
  if (!bench.target.violations().empty()) {
    ADD_FAILURE() << bench.target.violations().front();
  }
}

TEST(Iap, ReadPartIdAnswersThePartsId) {
  IapBench bench("LPC2148", pll_off());
  const sim_test::IapResult r = bench.call({54, 0, 0, 0, 0});
  ASSERT_TRUE(r.ran) << r.error;
  EXPECT_EQ(r.words[0], 0u);
  EXPECT_EQ(r.words[1], 0x0402FF25u);
}

// Follows one word through two copies and an erase. The byte at offset 8 is written as 0x0F and
// then as 0xF3; programming can only clear bits, so 0x0F & 0xF3 = 0x03 remains and the
// little-endian word at 0x1008 reads 0xFFFFFF03.
TEST(Iap, ProgrammingAndsIntoFlashAndBlankCheckFindsTheFirstWord) {
  IapBench bench("LPC1768");
  const uint32_t khz = bench.clock_khz();
  std::vector<uint8_t> data(256, 0xFF);
  data[8] = 0x0F;
  bench.load(0x10001000, data);
  ASSERT_EQ(bench.call({50, 1, 1, 0, 0}).words[0], 0u);
  // A successful copy uses up the preparation of its sector, which is what makes the unprepared
  // repeat below answer 9.
  ASSERT_EQ(bench.call({51, 0x1000, 0x10001000, 256, khz}).words[0], 0u);
  data[8] = 0xF3;
  bench.load(0x10001000, data);
  // A second copy without an erase: the sector needs preparing again, and
  // bits already cleared stay cleared.
  EXPECT_EQ(bench.call({51, 0x1000, 0x10001000, 256, khz}).words[0], 9u);
  bench.target.begin_operation();  // the failure was meant: forget it
  ASSERT_EQ(bench.call({50, 1, 1, 0, 0}).words[0], 0u);
  ASSERT_EQ(bench.call({51, 0x1000, 0x10001000, 256, khz}).words[0], 0u);
  EXPECT_EQ(bench.flash_word(0x1008), 0xFFFFFF03u);

  // Checks sectors 1 to 2, of which only sector 1 holds data. The two eights that follow are
  // different things: the first is the status for a sector that isn't blank, the second the byte
  // offset 0x1008 - 0x1000.
  const sim_test::IapResult blank = bench.call({53, 1, 2, 0, 0});
  EXPECT_EQ(blank.words[0], 8u);
  EXPECT_EQ(blank.words[1], 8u);  // offset from the first sector checked
  EXPECT_EQ(blank.words[2], 0xFFFFFF03u);
  // The blank check failed as intended, so its record is dropped too. Otherwise the prepare below
  // would count as a command sent after a failure.
  bench.target.begin_operation();

  ASSERT_EQ(bench.call({50, 1, 1, 0, 0}).words[0], 0u);
  ASSERT_EQ(bench.call({52, 1, 1, khz, 0}).words[0], 0u);
  // The cleared bits are ones again, which an erase can do and programming can't.
  EXPECT_EQ(bench.flash_word(0x1008), 0xFFFFFFFFu);
  EXPECT_EQ(bench.call({53, 1, 1, 0, 0}).words[0], 0u);
  EXPECT_TRUE(bench.target.violations().empty());
}

// The copy answers status 0 in both rounds. A wrong checksum shows only in the target's
// violations.
TEST(Iap, VectorChecksumRuleIsCheckedWhenSectorZeroIsProgrammed) {
  for (const bool good : {true, false}) {
    SCOPED_TRACE(good ? "words 0 to 7 add up to 0" : "a wrong checksum word");
    IapBench bench("LPC2148", pll_off());
    std::vector<uint8_t> data(256, 0);
    data[0] = 0x10;  // word 0 = 0x10, the checksum word at 0x14
    // Word 0 is 0x10 and the other words are zero, so 0x10 + 0xFFFFFFF0 wraps to 0 in 32 bits,
    // while 0x10 + 0x12345678 leaves 0x12345688.
    const uint32_t chk = good ? 0xFFFFFFF0u : 0x12345678u;
    // Stores the checksum word low byte first, as the core reads it.
    for (int i = 0; i < 4; ++i) data[0x14 + i] = static_cast<uint8_t>(chk >> (8 * i));
    bench.load(0x40001000, data);
    ASSERT_EQ(bench.call({50, 0, 0, 0, 0}).words[0], 0u);
    ASSERT_EQ(bench.call({51, 0, 0x40001000, 256, bench.clock_khz()}).words[0], 0u);
    EXPECT_EQ(bench.target.violations().empty(), good);
  }
}

// Measures on the virtual clock, so the result doesn't depend on the speed of the machine running
// the test.
TEST(Iap, EraseAndProgrammingAddTheirDataSheetTimes) {
  IapBench bench("LPC2148", pll_off());
  const int64_t t0 = bench.clock.now_ns();
  ASSERT_EQ(bench.call({50, 0, 0, 0, 0}).words[0], 0u);
  ASSERT_EQ(bench.call({52, 0, 0, bench.clock_khz(), 0}).words[0], 0u);
  const int64_t t1 = bench.clock.now_ns();
  // The erase of one sector takes 400 ms. The window of 1 ms above it leaves room for the prepare,
  // which lies inside the measured span, and for the calls themselves.
  EXPECT_GE(t1 - t0, 400'000'000);
  EXPECT_LT(t1 - t0, 401'000'000);
  ASSERT_EQ(bench.call({50, 0, 0, 0, 0}).words[0], 0u);
  ASSERT_EQ(bench.call({51, 0, 0x40001000, 4096, bench.clock_khz()}).words[0], 0u);
  // One 4096-byte copy adds 16 ms, again with less than 1 ms for the prepare and the calls.
  EXPECT_GE(bench.clock.now_ns() - t1, 16'000'000);
  EXPECT_LT(bench.clock.now_ns() - t1, 17'000'000);
}

// Covers a range of commands, among them an unknown one (49), since even that runs the ROM and
// costs the application the top of its RAM.
TEST(Iap, TopOfRamIsUsedByTheRomDuringEveryCommand) {
  const std::array<uint32_t, 5> commands[] = {
      {54, 0, 0, 0, 0}, {50, 0, 0, 0, 0}, {53, 0, 0, 0, 0}, {51, 0, 0x40001000, 256, 0}, {49, 0, 0, 0, 0}};
  for (std::array<uint32_t, 5> cmd : commands) {
    SCOPED_TRACE(cmd[0]);
    IapBench bench("LPC2148", pll_off());
    // A copy needs a prepared sector and the right clock. The prepare comes before the pattern is
    // written, because it overwrites the same bytes and would hide what the copy does.
    if (cmd[0] == 51) {
      ASSERT_EQ(bench.call({50, 0, 0, 0, 0}).words[0], 0u);
      cmd[4] = bench.clock_khz();
    }
    std::string error;
    // These are the last 32 bytes of the 32 KiB RAM, eight words from 0x40007FE0 up to 0x40008000.
    for (uint32_t a = 0x40007FE0; a < 0x40008000; a += 4) {
      ASSERT_TRUE(bench.target.write(a, 32, 0x11223344, &error)) << error;
    }
    bench.call(cmd);
    // Each of the eight words must have lost its pattern, not just some of them.
    for (uint32_t a = 0x40007FE0; a < 0x40008000; a += 4) {
      uint64_t v = 0;
      ASSERT_TRUE(bench.target.read(a, 32, &v, &error));
      EXPECT_NE(v, 0x11223344u) << a;
    }
    // Below them the RAM is the application's.
    uint64_t below = 0;
    // The last word below the 32 bytes must survive a command, which fixes the lower edge of what
    // the ROM takes.
    ASSERT_TRUE(bench.target.write(0x40007FDC, 32, 0x11223344, &error));
    bench.call({54, 0, 0, 0, 0});
    ASSERT_TRUE(bench.target.read(0x40007FDC, 32, &below, &error));
    EXPECT_EQ(below, 0x11223344u);
  }
}

TEST(Iap, CopyFromRamTheRomUsesLosesItsData) {
  // A source in the top 32 bytes is overwritten before the ROM reads it.
  IapBench bench("LPC2148", pll_off());
  // The source runs from 0x40007F00 to the end of RAM, so its first 224 bytes stay zero and its
  // last 32 belong to the ROM.
  bench.load(0x40007F00, std::vector<uint8_t>(256, 0x00));
  ASSERT_EQ(bench.call({50, 0, 0, 0, 0}).words[0], 0u);
  // The copy still answers 0, so the status gives no hint that the data was lost.
  ASSERT_EQ(bench.call({51, 0x100, 0x40007F00, 256, bench.clock_khz()}).words[0], 0u);
  EXPECT_EQ(bench.flash_word(0x100), 0u);
  // 0x1FC is the last word of the copy, taken from 0x40007FFC. It holds the ROM's pattern instead
  // of the zeros that were loaded.
  EXPECT_EQ(bench.flash_word(0x1FC), 0x5A5A5A5Au);
}

// The area is 292 = 0x124 bytes from 0x40000000 with its end excluded. A 256-byte source at
// 0x40000100 runs into it, while one at 0x40000124 starts right behind it and is allowed.
TEST(Iap, CopyFromTheDriversWorkAreaIsARuleBreach) {
  const struct {
    uint32_t source;
    bool breach;
  } cases[] = {{0x40000000, true}, {0x40000100, true}, {0x40000124, false}, {0x40001000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    IapBench bench("LPC2148", pll_off());
    // The constructor only permits writes to this area. The overlap rule is told about it
    // separately.
    bench.target.set_iap_work_area(bench.work(), 292);
    ASSERT_EQ(bench.call({50, 1, 1, 0, 0}).words[0], 0u);
    // The status is not looked at, since the breach is reported by end_operation.
    bench.call({51, 0x1000, c.source, 256, bench.clock_khz()});
    const std::vector<std::string> v = bench.target.end_operation();
    ASSERT_EQ(v.size(), c.breach ? 1u : 0u);
    if (c.breach) {
      EXPECT_NE(v[0].find("overlaps the driver's IAP work area 0x40000000-0x40000124"), std::string::npos) << v[0];
    }
  }
}

}  // namespace
