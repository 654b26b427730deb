/*
 * Checks how the driver recognises an LPC2000 part on a fake target and finds the entry of its IAP
 * routines. Detection goes by the CPU string, the base address and probe words, looks at the code
 * at the expected entry, and only then runs an IAP call to read the part ID. A part that answers
 * has its record stored in the host, followed by the device ports. The failure tests break that
 * path at one point per case and check what is left in the host and on the target.
 */
#include "services/flash/lpc2k_detect.h"

#include <gtest/gtest.h>

#include "lpc2k_fake_host.h"

namespace lpc2k_test {
namespace {

TEST(Lpc2kThumbPlausible, RejectsUndefinedBreakpointAndLongBranchSpace) {
  // Each rejected range is tried at its first and last value and at the neighbours on both sides,
  // such as 0xDDFF, 0xDE00, 0xDEFF and 0xDF00. 0x0000 and 0xFFFF pass as halfwords, so blank
  // memory has to be caught by a separate check of the entry.
  const struct {
    uint16_t halfword;
    bool plausible;
  } cases[] = {
      {0x0000, true},  {0xFFFF, true},  {0x4770, true},  {0xDDFF, true}, {0xDE00, false},
      {0xDEFF, false}, {0xDF00, true},  {0xBDFF, true},  {0xBE00, false}, {0xBEFF, false},
      {0xBF00, true},  {0xE7FF, true},  {0xE800, false}, {0xEFFF, false}, {0xF000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.halfword);
    EXPECT_EQ(lpc2k_is_thumb_plausible(c.halfword), c.plausible);
  }
}

class Lpc2kDetect : public DriverTest {
 protected:
  bool detect(uint32_t base) {
    algorithms = false;
    geometry = false;
    return lpc2k_detect_iap(base, 5, &algorithms, &geometry, nullptr);
  }
  bool algorithms = false;
  bool geometry = false;
};

TEST_F(Lpc2kDetect, Arm7PartIsDetectedAndRecorded) {
  make_arm7(host);
  host.arch_info[9] = 0xA5A5A5A5;  // bytes no field uses stay as the host had them
  host.arch_info[7] = 12345;        // and so does the measured clock
  host.arch_info[12] = 0x03000000;  // an earlier part's match, which no longer holds
  ASSERT_TRUE(detect(0));
  EXPECT_TRUE(algorithms);
  EXPECT_FALSE(geometry);
  LPC2KTargetData d = stored();
  // Detection leaves the model open for an ARM7 part; the chip match fills it in from the
  // database.
  EXPECT_EQ(d.model(), 0);
  EXPECT_EQ(d.partId(), 0x0402FF25u);
  EXPECT_EQ(d.partW1(), 0x13);
  EXPECT_EQ(d.iapEntry(), 0x7FFFFFF0u);
  EXPECT_EQ(d.ramBase(), 0x40000000u);
  EXPECT_TRUE(d.pllFlag());
  EXPECT_EQ(d.checksumOffset(), 20);
  EXPECT_EQ(d.timerBase(), 0xE0004000u);
  EXPECT_EQ(d.bankIndex(), 0);
  EXPECT_EQ(d.state(), LPC2KTargetData::kDetected);
  EXPECT_EQ(d.measuredClockKhz(), 12345u);
  EXPECT_EQ(host.arch_info[9], 0xA5A5A5A5u);
  EXPECT_EQ(host.device_ports[0], 128);
  EXPECT_EQ(host.device_ports[1], 128);
  ASSERT_EQ(host.iapCommands.size(), 1u);
  EXPECT_EQ(host.iapCommands[0], (std::vector<uint32_t>{54, 0, 0, 0, 0}));
}

TEST_F(Lpc2kDetect, PartW1ThatTheRomDoesNotWriteReadsZero) {
  make_arm7(host);
  // The ROM answers the status and the part ID only; the application left a
  // word where the second result goes.
  host.iap = [](const std::vector<uint32_t>&) { return std::vector<uint32_t>{0, 0x0402FF25}; };
  // The results start at offset 20, so status, part ID and W1 sit at 20, 24 and 28. Unless that
  // last word is cleared before the run, 0x77 would be reported as W1.
  host.memory[0x40000000 + 28] = 0x77;
  ASSERT_TRUE(detect(0));
  EXPECT_EQ(stored().partId(), 0x0402FF25u);
  EXPECT_EQ(stored().partW1(), 0);
}

TEST_F(Lpc2kDetect, FamiliesAndProbeRanges) {
  const struct {
    const char* name;
    // A plain function pointer, so the presets are wrapped in lambdas: make_arm7 has a second
    // parameter, and its default value is not part of its type.
    void (*make)(FakeLpcHost&);
    const char* cpu;  // null: the preset's
    uint32_t base;
    bool detected;
    uint64_t entry;
    uint32_t model;
  } cases[] = {
      {"ARM7 base 0", [](FakeLpcHost& h) { make_arm7(h); }, nullptr, 0, true, 0x7FFFFFF0, 0},
      {"ARM7 base 0x1FFFF", [](FakeLpcHost& h) { make_arm7(h); }, nullptr, 0x1FFFF, true, 0x7FFFFFF0, 0},
      {"ARM7 base 0x20000", [](FakeLpcHost& h) { make_arm7(h); }, nullptr, 0x20000, false, 0, 0},
      {"ARM7 boot word 0x60000000",
       [](FakeLpcHost& h) {
         make_arm7(h);
         h.memory[0x7FFFFFFC] = 0x60000000;
       },
       nullptr, 0, true, 0x7FFFFFF0, 0},
      {"ARM7 other boot word",
       [](FakeLpcHost& h) {
         make_arm7(h);
         h.memory[0x7FFFFFFC] = 0x12345678;
       },
       nullptr, 0, false, 0, 0},
      {"ARM7 numeric variant 1", [](FakeLpcHost& h) { make_arm7(h); }, "id1802", 0, true, 0x7FFFFFF0, 0},
      {"Cortex-M3", [](FakeLpcHost& h) { make_cortex_m(h); }, nullptr, 0, true, 0x1FFF1FF0, 0},
      {"Cortex-M3 at 0x1A000000", [](FakeLpcHost& h) { make_cortex_m(h); }, nullptr, 0x1A000000, false, 0, 0},
      // A Cortex-M0 named by its numbers classifies as variant 12.
      {"Cortex-M0 numeric", [](FakeLpcHost& h) { make_cortex_m(h, 0x0444102B); },
       "id0,maj00000018,min00000031", 0, true, 0x1FFF1FF0, 0},
      {"Cortex-M0 plain id", [](FakeLpcHost& h) { make_cortex_m(h, 0x0444102B); }, "id1831", 0, false, 0, 0},
      {"LPC54608", [](FakeLpcHost& h) { make_546xx(h); }, nullptr, 0, true, 0x03000204, 54608},
      {"LPC546xx at 0x1A000000", [](FakeLpcHost& h) { make_546xx(h); }, nullptr, 0x1A000000, true, 0x03000204, 54608},
      {"LPC546xx above its window", [](FakeLpcHost& h) { make_546xx(h); }, nullptr, 0x1C000000, false, 0, 0},
      {"LPC546xx id bits 4-7", [](FakeLpcHost& h) { make_546xx(h, 0xFFF54618); }, nullptr, 0, true, 0x03000204, 54618},
      {"not an LPC546xx",
       [](FakeLpcHost& h) {
         make_546xx(h);
         // The model's digits are the last five hex digits of this word, so 0xFFF54608 gives
         // 54608; 0xFFF43300 has to be turned down.
         h.memory[0x40000FF8] = 0xFFF43300;
       },
       nullptr, 0, false, 0, 0},
      {"DEVICE_ID0 refused",
       [](FakeLpcHost& h) {
         make_546xx(h);
         h.refused.push_back({0x40000000, 0x40001000});
       },
       nullptr, 0, false, 0, 0},
      {"unknown core", [](FakeLpcHost& h) { make_arm7(h); }, "mips32", 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.reset();
    // The preset sets a CPU string of its own, so the case's string has to go in after it.
    c.make(host);
    if (c.cpu != nullptr) host.cpu_string = c.cpu;
    EXPECT_EQ(detect(c.base), c.detected);
    EXPECT_EQ(host.count("set_arch_info"), c.detected ? 1 : 0);
    if (c.detected) {
      EXPECT_EQ(stored().iapEntry(), c.entry);
      EXPECT_EQ(stored().model(), c.model);
    } else {
      // No code on the target may be run for a part that was ruled out.
      EXPECT_EQ(host.count("target_run"), 0);
    }
  }
}

TEST_F(Lpc2kDetect, OutOfRangeBaseTouchesNoTarget) {
  make_arm7(host);
  EXPECT_FALSE(detect(0x20000));
  // The base is checked before the first access, so not even the boot word is read.
  EXPECT_EQ(host.count("target_read"), 0);
  EXPECT_EQ(host.count("target_write"), 0);
}

TEST_F(Lpc2kDetect, ImplausibleOrErasedEntryIsNeverCalled) {
  // Zero memory is judged on the first 8 bytes: the zeros case is refused although +8 holds
  // 0xFFFFFFFF, while a nonzero word at +4 allows the call. The erased check reaches further,
  // since 0x12345678 at +8 is enough to make the entry count as code.
  const struct {
    const char* name;
    uint16_t h0, h2;
    uint32_t w4, w8;
    bool called;
  } cases[] = {
      {"breakpoint", 0xBE00, 0x4770, 0, 0, false},
      {"undefined second halfword", 0x4770, 0xDE01, 0, 0, false},
      {"erased", 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false},
      {"zeros", 0, 0, 0, 0xFFFFFFFF, false},
      {"zero halfwords, code after", 0, 0, 0x4770B510, 0, true},
      {"erased halfwords, code at +8", 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0x12345678, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.reset();
    make_arm7(host);
    // The fake memory answers by exact address, so each halfword and word is set at the address it
    // is read from.
    host.memory[0x7FFFFFF0] = c.h0;
    host.memory[0x7FFFFFF2] = c.h2;
    host.memory[0x7FFFFFF4] = c.w4;
    host.memory[0x7FFFFFF8] = c.w8;
    detect(0);
    EXPECT_EQ(host.count("target_run"), c.called ? 1 : 0);
  }
}

TEST_F(Lpc2kDetect, FailuresStoreNothingAndAlwaysRestoreThePll) {
  // The last argument of fail() selects which call fails, counted from 1, so the 7 picks the
  // seventh target_read, the one for the results.
  const struct {
    const char* name;
    void (*inject)(FakeLpcHost&);
  } cases[] = {
      {"IAP status", [](FakeLpcHost& h) {
         h.iap = [](const std::vector<uint32_t>&) { return std::vector<uint32_t>{1, 0, 0}; };
       }},
      {"PC elsewhere", [](FakeLpcHost& h) { h.stopAtFinish = false; }},
      {"run fails", [](FakeLpcHost& h) { h.fail("target_run", 9, "target did not halt", 1); }},
      {"result read fails", [](FakeLpcHost& h) { h.fail("target_read", 4, "read failed", 7); }},
      {"command write fails", [](FakeLpcHost& h) { h.fail("target_writearray32", 4, "write failed", 1); }},
      // The fourth read, after the boot word and the two entry halfwords.
      {"PLLCON read fails", [](FakeLpcHost& h) { h.fail("target_read", 4, "read failed", 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.reset();
    make_arm7(host);
    c.inject(host);
    EXPECT_FALSE(detect(0));
    EXPECT_EQ(host.count("set_arch_info"), 0);
    EXPECT_EQ(host.count("set_device_ports"), 0);
    EXPECT_FALSE(algorithms);
    // Detection disconnects the PLL by writing 1, so a path that left early without restoring it
    // would show 1 here.
    EXPECT_EQ(host.memory[0xE01FC080], 3u);  // PLLCON written back
    EXPECT_TRUE(host.breakpoints.empty());
  }
}

// A host call that detection depends on, failing in the transport, fails
// detection: a part is never reported with its record half stored.
TEST_F(Lpc2kDetect, AFailedHostCallFailsDetection) {
  // The ports are set after the record, so when that call fails one record write has already been
  // made, yet the algorithms flag stays false.
  const struct {
    const char* dropped;
    int32_t archWrites;  // set_arch_info calls made
  } cases[] = {
      {"get_ti", 0},
      {"get_arch_info", 0},
      {"set_arch_info", 1},
      {"set_device_ports", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    host.reset();
    make_arm7(host);
    host.dropped = {c.dropped};
    EXPECT_FALSE(detect(0));
    EXPECT_FALSE(algorithms);
    EXPECT_EQ(host.count("set_arch_info"), c.archWrites);
  }
}

TEST_F(Lpc2kDetect, PllIsDisconnectedKeepingItEnabledAndRestoredWithFeeds) {
  make_arm7(host);
  ASSERT_TRUE(detect(0));
  std::vector<std::pair<uint64_t, uint64_t>> pll;
  for (const Write& w : host.writes) {
    if (w.address == 0xE01FC080 || w.address == 0xE01FC08C) pll.emplace_back(w.address, w.value);
  }
  // 3 has the enable and connect bits set, and writing 1 clears only connect. The hardware takes a
  // new PLLCON value only once 0xAA and then 0x55 are written to the feed register, so both the
  // change and the restore need that pair, in that order.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {0xE01FC080, 1}, {0xE01FC08C, 0xAA}, {0xE01FC08C, 0x55},
      {0xE01FC080, 3}, {0xE01FC08C, 0xAA}, {0xE01FC08C, 0x55},
  };
  EXPECT_EQ(pll, expected);
}

}  // namespace
}  // namespace lpc2k_test
