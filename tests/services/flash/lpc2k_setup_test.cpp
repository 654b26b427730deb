/*
 * Checks how the flash driver prepares an LPC2000-type part for IAP calls: where the IAP RAM area
 * lies, which family a model number belongs to, and how the clock is set or measured. The first
 * two tests call plain functions; the rest go through a fixture that stores target data in a fake
 * host, runs lpc2k_setup_clock and inspects what it left behind. Success shows as reply id 0, a
 * stored clock rate and one host mark; a failure shows as its error reply and no mark. Expected
 * rates follow from the fake timer's count over two seconds, times the peripheral divider. Loops
 * reset the host before they fill it, so no case inherits registers or logs from the one before.
 */
#include "services/flash/lpc2k_setup.h"

#include <gtest/gtest.h>

#include "lpc2k_fake_host.h"

namespace lpc2k_test {
namespace {

// The area's end is found first and the reserve is taken off it. A non-zero ramSize is used as it
// stands; with 0 the size comes from the model and part ID. The base is rounded down, so
// 0x40000100 counts as 0x40000000, and 8 KiB less 32 bytes gives a top of 0x40001FE0.
TEST(Lpc2kIapRamArea, RulesByModel) {
  const struct {
    const char* name;
    uint32_t model;
    uint32_t partId;
    uint64_t ramBase;
    uint32_t ramSize;
    // Address where the reserved bytes begin, not the end of RAM: top + reserve is the end.
    uint32_t top;
    uint32_t reserve;
  } cases[] = {
      {"ARM7 code 0: 8 KiB", 0, 0x00000000, 0x40000000, 0, 0x40000000 + 8192 - 32, 32},
      {"ARM7 code 2 (LPC2148)", 0, 0x0402FF25, 0x40000000, 0, 0x40000000 + 0x8000 - 32, 32},
      {"RAM base not 4 KiB aligned", 0, 0, 0x40000100, 0, 0x40000000 + 8192 - 32, 32},
      {"17xx code 3: 64 KiB less 32", 1768, 0x00000030, 0x10000000, 0, 0x10000000 + 0x8000 - 32, 32},
      {"17xx code 2: 32 KiB less 16", 1768, 0x00000020, 0x10000000, 0, 0x10000000 + 0x4000 - 32, 32},
      {"17xx code 1: 16 KiB", 1751, 0x00000010, 0x10000000, 0, 0x10000000 + 0x4000 - 32, 32},
      {"43xx capped at 32 KiB", 4357, 0x00000040, 0x10000000, 0, 0x10000000 + 0x8000 - 32, 32},
      {"11xx size code", 11, 0x0444102B, 0x10000000, 0, 0x10000000 + 0x8000 - 32, 32},
      {"546xx SRAM0 only", 54608, 0xFFF54608, 0x20000100, 0, 0x20000000 + 0x10000 - 128, 128},
      {"database RAM size wins (LPC1114)", 11, 0x0444102B, 0x10000000, 8192, 0x10000000 + 8192 - 32, 32},
      {"database RAM size wins (17xx)", 1751, 0x25001118, 0x10000000, 8192, 0x10000000 + 8192 - 32, 32},
      {"model 1114 follows model 11", 1114, 0x0444102B, 0x10000000, 4096, 0x10000000 + 4096 - 32, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LPC2KTargetData d;
    d.setModel(c.model);
    d.setPartId(c.partId);
    d.setRamBase(c.ramBase);
    d.setRamSize(c.ramSize);
    uint32_t top = 0, reserve = 0;
    lpc2k_iap_ram_area(5, d, &top, &reserve);
    EXPECT_EQ(top, c.top);
    EXPECT_EQ(reserve, c.reserve);
  }
}

// The 17xx and 546xx ranges are tested at both ends, which belong to the family. Model 0, as when
// no model number is given, counts as ARM7, and the short number 11 and the full number 1114 give
// the same family.
TEST(Lpc2kModelFamily, Columns) {
  EXPECT_EQ(lpc2k_model_family(0), Lpc2kModelFamily::kArm7);
  EXPECT_EQ(lpc2k_model_family(2148), Lpc2kModelFamily::kArm7);
  EXPECT_EQ(lpc2k_model_family(1700), Lpc2kModelFamily::k17xx);
  EXPECT_EQ(lpc2k_model_family(1799), Lpc2kModelFamily::k17xx);
  EXPECT_EQ(lpc2k_model_family(4300), Lpc2kModelFamily::k43xx);
  EXPECT_EQ(lpc2k_model_family(11), Lpc2kModelFamily::k11xx);
  EXPECT_EQ(lpc2k_model_family(1114), Lpc2kModelFamily::k11xx);
  EXPECT_EQ(lpc2k_model_family(54600), Lpc2kModelFamily::k546xx);
  EXPECT_EQ(lpc2k_model_family(54699), Lpc2kModelFamily::k546xx);
}

class Lpc2kSetup : public DriverTest {
 protected:
  // timerCount is what the fake timer shows after the two-second measurement: 24000000 means a
  // 12000 kHz peripheral clock, so 48000 kHz for the core with a divider of 4. A minKhz of 0 lets
  // the lowest rates through.
  void arm7(uint32_t timerCount, uint32_t minKhz = 0) {
    make_arm7(host);
    LPC2KTargetData d;
    d.setPartId(0x0402FF25);
    d.setRamBase(0x40000000);
    d.setPllFlag(true);
    d.setTimerBase(0xE0004000);
    d.setMinClockKhz(minKhz);
    store(d);
    host.timerCount = timerCount;
    host.bank_setup = false;
  }
  // The reply starts zeroed, so id 0 afterwards means that no error was reported.
  FlashDriverEinfoBuf setup() {
    FlashDriverEinfoBuf e = {};
    lpc2k_setup_clock(5, &e);
    return e;
  }
};

TEST_F(Lpc2kSetup, Arm7FactorFromPclksel0OrVpbdivByThePart) {
  // The register the part lacks reads as junk: only the part's own counts.
  const struct {
    const char* name;
    uint32_t model;
    // The timer's divider is the field in bits 2 and 3, hence the steps of 4 in the values; 0x1
    // lies outside it and must change nothing.
    uint32_t pclksel0;
    uint32_t vpbdiv;
    uint32_t khz;
  } cases[] = {
      {"LPC2368 PCLKSEL0 field 0 (reset): /4", 2368, 0x00000000, 1, 48000},
      {"LPC2368 PCLKSEL0 field 0, other bits: /4", 2368, 0x00000001, 1, 48000},
      {"LPC2378 PCLKSEL0 field 1: /1", 2378, 0x00000004, 2, 12000},
      {"LPC2468 PCLKSEL0 field 2: /2", 2468, 0x00000008, 1, 24000},
      {"LPC2388 PCLKSEL0 field 3: /8", 2388, 0x0000000C, 1, 96000},
      {"LPC2148 VPBDIV 0: /4", 2148, 0x00000004, 0, 48000},
      {"LPC2148 VPBDIV 1: /1", 2148, 0x0000000C, 1, 12000},
      {"LPC2106 VPBDIV 2: /2", 2106, 0x00000004, 2, 24000},
      {"model 0 VPBDIV upper bits ignored", 0, 0x00000004, 0x12, 24000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.reset();
    arm7(24000000);
    // The model decides which divider register is read, so it has to be in the stored data before
    // setup() runs.
    LPC2KTargetData d = stored();
    d.setModel(c.model);
    store(d);
    host.memory[0xE01FC1A8] = c.pclksel0;
    // For model 2148 with VPBDIV 1 the rate is 12000 x 1; had the 0xC in PCLKSEL0 been used, it
    // would come out as 96000.
    host.memory[0xE01FC100] = c.vpbdiv;
    FlashDriverEinfoBuf e = setup();
    EXPECT_EQ(e.id, 0) << e.str;
    EXPECT_EQ(stored().measuredClockKhz(), c.khz);
    EXPECT_EQ(host.marks, 1);
  }
}

// The result in Hz, 240000000, still fits 32 bits, so what this guards is the intermediate
// product.
TEST_F(Lpc2kSetup, Arm7LargeCountsAreComputedIn64Bits) {
  arm7(120000000);  // 60 MHz peripheral clock, CCLK 240 MHz with /4
  FlashDriverEinfoBuf e = setup();
  EXPECT_EQ(e.id, 0) << e.str;
  EXPECT_EQ(stored().measuredClockKhz(), 240000u);
}

// Each read is compared with the one just before it: in 1, 2, 1, 1 the third read matches the
// first but does not count, and the fourth settles it. Four reads without such a pair is the
// limit. The fake repeats the last value of a sequence, so {3} agrees at once and is then refused
// as a divider.
TEST_F(Lpc2kSetup, Arm7VpbdivReadsUntilTwoAgree) {
  const struct {
    std::vector<uint32_t> reads;
    const char* error;  // null: success
    uint32_t khz;
    int32_t readsMade;
  } cases[] = {
      {{2, 2}, nullptr, 24000, 2},
      {{1, 2, 2}, nullptr, 24000, 3},
      {{1, 2, 1, 1}, nullptr, 12000, 4},
      {{1, 2, 3, 0}, "Unstable VPBDIV value", 0, 4},
      {{3}, "Invalid VPBDIV value 0x 3", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reads.size());
    host.reset();
    arm7(24000000);
    host.sequences[0xE01FC100] = c.reads;
    FlashDriverEinfoBuf e = setup();
    int32_t reads = 0;
    for (const Request& call : host.log) {
      if (call.name == "target_read") {
        const test_host::AsciiValue* a = call.body.find("address");
        // Adds 1 only for reads of VPBDIV; the set-up reads other addresses too, and the null
        // check skips requests that carry no address.
        reads += a != nullptr && a->items[0].value.number() == 0xE01FC100u;
      }
    }
    EXPECT_EQ(reads, c.readsMade);
    if (c.error == nullptr) {
      EXPECT_EQ(e.id, 0) << e.str;
      EXPECT_EQ(stored().measuredClockKhz(), c.khz);
    } else {
      EXPECT_EQ(e.id, -1);
      EXPECT_STREQ(e.str, c.error);
      EXPECT_EQ(host.marks, 0);
      EXPECT_EQ(host.count("set_arch_info"), 0);
      EXPECT_EQ(host.memory[0xE01FC080], 3u);  // PLL restored
    }
  }
}

TEST_F(Lpc2kSetup, Arm7CannotControlTimer) {
  arm7(1);  // halves to 0
  FlashDriverEinfoBuf e = setup();
  EXPECT_EQ(e.id, -1);
  EXPECT_STREQ(e.str, "Cannot control TIMER0");
}

// Starting on a fresh second keeps a partly elapsed one out of the count, so the whole run takes
// at least three seconds.
TEST_F(Lpc2kSetup, MeasurementCountsTwoSecondsAfterAOneSecondStart) {
  arm7(24000000);
  const int64_t start = host.now;
  setup();
  EXPECT_GE(host.now, start + 3);
  // TCR = 1 (count) comes after the start second has passed.
  std::vector<uint64_t> tcr;
  for (const Write& w : host.writes) {
    if (w.address == 0xE0004004) tcr.push_back(w.value);
  }
  // 3 enables the timer and holds it in reset, 1 lets it count from zero, and 0 stops it.
  EXPECT_EQ(tcr, (std::vector<uint64_t>{3, 1, 0}));
  bool prCleared = false;
  // A prescaler left by user code would slow the count and make the clock look too low.
  for (const Write& w : host.writes) prCleared |= w.address == 0xE000400C && w.value == 0;
  EXPECT_TRUE(prCleared);
}

// The limit itself passes. 28500000 counts halve to 14250 kHz, times 4 is 57000, which equals 95%
// of 60000; 500 counts fewer give 56999 and the refusal.
TEST_F(Lpc2kSetup, MinimumClockAllowsFivePercentBelow) {
  const struct {
    uint32_t count;
    uint32_t khz;
    bool ok;
  } cases[] = {
      {28500000, 57000, true},   // 0.95 x 60000 exactly
      {28499500, 56999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.khz);
    host.reset();
    arm7(c.count, 60000);
    FlashDriverEinfoBuf e = setup();
    if (c.ok) {
      EXPECT_EQ(e.id, 0) << e.str;
      EXPECT_EQ(stored().measuredClockKhz(), c.khz);
    } else {
      EXPECT_EQ(e.id, -1);
      EXPECT_STREQ(e.str, "Calculated clock speed of 56.999 MHz is less than the minimum for this CPU");
      EXPECT_EQ(host.marks, 0);
    }
  }
}

TEST_F(Lpc2kSetup, RamTestFailureStopsBeforeAnyClockWork) {
  arm7(24000000);
  // Refuses the last word of the 32 KiB that the part ID stands for, which is where the RAM test
  // goes.
  host.refused.push_back({0x40007FFC, 0x40008000});
  FlashDriverEinfoBuf e = setup();
  EXPECT_EQ(e.id, 3);
  EXPECT_EQ(host.marks, 0);
  EXPECT_EQ(host.count("set_arch_info"), 0);
  for (const Write& w : host.writes) EXPECT_NE(w.address, 0xE01FC080u);
}

// Every case describes the same 100 MHz core, seen through another divider: 50000000 / 2 x 4 and
// 25000000 / 2 x 8 both give 100000 kHz. The divider is taken as found, so the register must not
// be written.
TEST_F(Lpc2kSetup, Lpc17xxReadsThePeripheralDividerAndWritesNoPclksel) {
  const struct {
    uint32_t pclksel0;
    uint32_t count;
    uint32_t khz;
  } cases[] = {
      {0x0, 50000000, 100000},  // CCLK/4: 25 MHz counts
      {0x4, 200000000, 100000}, // CCLK
      {0x8, 100000000, 100000}, // CCLK/2
      {0xC, 25000000, 100000},  // CCLK/8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pclksel0);
    host.reset();
    make_cortex_m(host);
    LPC2KTargetData d;
    d.setModel(1768);
    d.setPartId(0x26013F37);
    d.setRamBase(0x10000000);
    d.setRamSize(0x8000);
    d.setTimerBase(0x40004000);
    store(d);
    host.timerAt = 0x40004000;
    host.timerCount = c.count;
    host.memory[0x400FC1A8] = c.pclksel0;
    FlashDriverEinfoBuf e = setup();
    EXPECT_EQ(e.id, 0) << e.str;
    EXPECT_EQ(stored().measuredClockKhz(), c.khz);
    bool pclkselWritten = false, prCleared = false, pcCleared = false, memmap = false;
    for (const Write& w : host.writes) {
      pclkselWritten |= w.address == 0x400FC1A8;
      prCleared |= w.address == 0x4000400C && w.value == 0;
      pcCleared |= w.address == 0x40004010 && w.value == 0;
      memmap |= w.address == 0x400FC040 && w.value == 1;
    }
    EXPECT_FALSE(pclkselWritten);
    EXPECT_TRUE(prCleared);
    EXPECT_TRUE(pcCleared);
    EXPECT_TRUE(memmap);
  }
}

// No timer is set up here: the part is switched to its internal oscillator and the fixed 12000 kHz
// is stored.
TEST_F(Lpc2kSetup, Lpc11xxPowersTheIrcAndRemapsUserFlash) {
  make_cortex_m(host, 0x0444102B, "id0,maj18,min00000031");
  LPC2KTargetData d;
  d.setModel(1114);
  d.setPartId(0x0444102B);
  d.setRamBase(0x10000000);
  d.setRamSize(8192);
  store(d);
  host.memory[0x40048238] = 0xEDF3;  // IRC powered down
  FlashDriverEinfoBuf e = setup();
  EXPECT_EQ(e.id, 0) << e.str;
  EXPECT_EQ(stored().measuredClockKhz(), 12000u);
  std::vector<std::pair<uint64_t, uint64_t>> sys;
  for (const Write& w : host.writes) {
    if (w.address >= 0x40048000 && w.address < 0x40049000) sys.emplace_back(w.address, w.value);
  }
  // The order matters. The oscillator gets power first, by clearing the low two bits of 0xEDF3 and
  // keeping the rest; then it is selected, and the 0-then-1 pair makes the selection take effect.
  // The divider and the flash remap follow.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {0x40048238, 0xEDF0}, {0x40048070, 0}, {0x40048074, 0}, {0x40048074, 1},
      {0x40048078, 1},      {0x40048000, 2},
  };
  EXPECT_EQ(sys, expected);
  for (const Write& w : host.writes) EXPECT_NE(w.address, 0xE01FC040u);
}

TEST_F(Lpc2kSetup, ClockSwitchStopsAtTheFirstFailedAccess) {
  // A later write that works must not hide an earlier failure: the IAP would
  // run with a clock that was never set, or the main clock would move to an
  // IRC that was never powered. Accesses counted from the RAM test's.
  const struct {
    const char* name;
    bool lpc11xx;
    const char* function;
    // The RAM test makes two reads and one write, so the clock code's first read is number 3 and
    // its first write number 2.
    int32_t nth;
  } cases[] = {
      {"11xx PDRUNCFG read", true, "target_read", 3},
      {"11xx PDRUNCFG write (IRC power)", true, "target_write", 2},
      {"11xx MAINCLKSEL", true, "target_write", 3},
      {"11xx MAINCLKUEN 0", true, "target_write", 4},
      {"11xx MAINCLKUEN 1", true, "target_write", 5},
      {"11xx SYSAHBCLKDIV", true, "target_write", 6},
      {"546xx MAINCLKSELA", false, "target_write", 2},
      {"546xx MAINCLKSELB", false, "target_write", 3},
      {"546xx AHBCLKDIV", false, "target_write", 4},
      {"546xx AHBCLKDIV poll", false, "target_read", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.reset();
    LPC2KTargetData d;
    if (c.lpc11xx) {
      make_cortex_m(host, 0x0444102B, "id0,maj18,min00000031");
      d.setModel(11);
      d.setPartId(0x0444102B);
      d.setRamBase(0x10000000);
      d.setRamSize(8192);
      host.memory[0x40048238] = 0xEDF3;  // IRC powered down
    } else {
      make_546xx(host);
      d.setModel(54608);
      d.setRamBase(0x20000100);
    }
    d.setMeasuredClockKhz(48000);
    store(d);
    host.fail(c.function, 4, "access failed", c.nth);
    FlashDriverEinfoBuf e = setup();
    EXPECT_EQ(e.id, 4);
    EXPECT_STREQ(e.str, "access failed");
    // Nothing after the failed access: the writes that worked come before it.
    const size_t writesBefore = std::string(c.function) == "target_write" ? c.nth - 1 : c.lpc11xx ? 1 : 4;
    EXPECT_EQ(host.writes.size(), writesBefore);
    EXPECT_EQ(host.count("set_arch_info"), 0);
    EXPECT_EQ(host.marks, 0);
  }
}

TEST_F(Lpc2kSetup, Lpc546xxSelectsTheFroAndWritesNoMemmap) {
  make_546xx(host);
  LPC2KTargetData d;
  d.setModel(54608);
  d.setPartId(0xFFF54608);
  d.setRamBase(0x20000100);
  store(d);
  FlashDriverEinfoBuf e = setup();
  EXPECT_EQ(e.id, 0) << e.str;
  EXPECT_EQ(stored().measuredClockKhz(), 12000u);
  EXPECT_EQ(host.marks, 1);
  bool ramTest = false;
  // 0x2000FFFC is the last word of 64 KiB counted from 0x20000000, so the stored base of
  // 0x20000100 was rounded down here too.
  for (const Write& w : host.writes) ramTest |= w.address == 0x2000FFFC;
  EXPECT_TRUE(ramTest);
}

TEST_F(Lpc2kSetup, Lpc546xxDividerThatNeverSettlesTimesOut) {
  make_546xx(host);
  LPC2KTargetData d;
  d.setModel(54608);
  d.setRamBase(0x20000100);
  store(d);
  // The divider register keeps reading 1, so the poll can end only by its time limit, which lies
  // beyond five seconds on the fake clock.
  host.sequences[0x40000380] = {1};
  const int64_t start = host.now;
  FlashDriverEinfoBuf e = setup();
  EXPECT_EQ(e.id, -1);
  EXPECT_STREQ(e.str, "Timeout setting main clock divider");
  EXPECT_GT(host.now - start, 5);
  EXPECT_EQ(host.marks, 0);
}

}  // namespace
}  // namespace lpc2k_test
