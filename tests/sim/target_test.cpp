// The simulated target apart from IAP: clocks and TIMER0, the memory map and
// what lies outside it, the ARM7 register banks, the PLL feed, the LPC11xx
// and LPC546xx clock registers, the driver's rules and the injected faults.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "iap_bench.h"

namespace {

using sim_test::IapBench;

// The virtual clock counts in nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;

// Runs TIMER0 at base for two seconds of target time and returns TC.
uint32_t count_two_seconds(IapBench& b, uint32_t base) {
  // Writing 3 holds the counter at zero and writing 1 then releases it, so the count starts from 0
  // whatever the timer did before. The time passes on the virtual clock, which makes the result
  // exact.
  std::string error;
  EXPECT_TRUE(b.target.write(base + 4, 32, 3, &error)) << error;  // enable and reset
  EXPECT_TRUE(b.target.write(base + 4, 32, 1, &error)) << error;
  b.clock.advance(2 * kSecond);
  uint64_t tc = 0;
  EXPECT_TRUE(b.target.read(base + 8, 32, &tc, &error)) << error;
  return static_cast<uint32_t>(tc);
}

// The expected count is two seconds of PCLK divided by the prescaler plus one. At 12 MHz with a
// divider of 4, PCLK is 3 MHz and TC reaches 6,000,000; a prescaler of 1 halves that to 3,000,000.
TEST(Clock, Timer0CountsAtPclk) {
  struct Case {
    const char* what;
    const char* part;
    sim::TargetOptions options;
    uint32_t timer;
    uint32_t tc;
  };
  // Sets only the four options that affect the timer and leaves the rest at their defaults.
  auto opts = [](bool pll, uint32_t vpbdiv, uint32_t pclksel0, uint32_t pr) {
    sim::TargetOptions o;
    o.pllConnected = pll;
    o.vpbdiv = vpbdiv;
    o.pclksel0 = pclksel0;
    o.timerPrescale = pr;
    return o;
  };
  const Case cases[] = {
      {"FOSC 12 MHz, VPBDIV 0: CCLK/4", "LPC2148", opts(false, 0, 0, 0), 0xE0004000, 6'000'000},
      {"VPBDIV 1: CCLK", "LPC2148", opts(false, 1, 0, 0), 0xE0004000, 24'000'000},
      {"VPBDIV 2: CCLK/2", "LPC2148", opts(false, 2, 0, 0), 0xE0004000, 12'000'000},
      {"PLL at 60 MHz, VPBDIV 0", "LPC2148", opts(true, 0, 0, 0), 0xE0004000, 30'000'000},
      {"a prescaler left by user code", "LPC2148", opts(false, 0, 0, 1), 0xE0004000, 3'000'000},
      {"LPC2378 PCLKSEL0 TIMER0 CCLK/4 at 72 MHz", "LPC2378", opts(true, 0, 0, 0), 0xE0004000, 36'000'000},
      {"LPC1768 at 100 MHz, PCLKSEL0 0: CCLK/4", "LPC1768", opts(true, 0, 0, 0), 0x40004000, 50'000'000},
      {"LPC1768 PCLKSEL0 1: CCLK", "LPC1768", opts(true, 0, 1 << 2, 0), 0x40004000, 200'000'000},
      {"LPC1768 PCLKSEL0 3: CCLK/8", "LPC1768", opts(true, 0, 3 << 2, 0), 0x40004000, 25'000'000},
  };
  // Options apply when the bench is constructed, so each case needs a new one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IapBench b(c.part, c.options);
    EXPECT_EQ(count_two_seconds(b, c.timer), c.tc);
  }
}

// Checks the two ways the counter stands still: never enabled, and enabled while reset is held.
// Only the value 1 lets it run.
TEST(Clock, TimerHoldsWhileDisabledOrReset) {
  IapBench b("LPC2148");
  std::string error;
  uint64_t tc = 0;
  b.clock.advance(kSecond);
  ASSERT_TRUE(b.target.read(0xE0004008, 32, &tc, &error));
  EXPECT_EQ(tc, 0u);
  // Enable and reset are both set here, and reset wins.
  ASSERT_TRUE(b.target.write(0xE0004004, 32, 3, &error));
  b.clock.advance(kSecond);
  ASSERT_TRUE(b.target.read(0xE0004008, 32, &tc, &error));
  EXPECT_EQ(tc, 0u);
}

// The default options leave the PLL connected. The write is accepted without an error, so reading
// the register back is the only way to see that it was lost.
TEST(Clock, Lpc17xxPclkselWriteIsLostWhilePll0IsConnected) {
  IapBench b("LPC1768");
  std::string error;
  ASSERT_TRUE(b.target.write(0x400FC1A8, 32, 1 << 2, &error)) << error;
  // Starts at a value other than the expected one, so the 0 has to come from the read.
  uint64_t v = 1;
  ASSERT_TRUE(b.target.read(0x400FC1A8, 32, &v, &error));
  EXPECT_EQ(v, 0u);
}

TEST(Clock, Arm7PllChangesOnlyWithAFeedAndMustLockBeforeConnecting) {
  IapBench b("LPC2148");
  std::string error;
  // Writes PLLCON and, if asked, the feed bytes 0xAA and 0x55 in that order. A failed ASSERT
  // leaves only this lambda, not the test.
  auto set_pllcon = [&](uint32_t value, bool feed) {
    ASSERT_TRUE(b.target.write(0xE01FC080, 32, value, &error)) << error;
    if (!feed) return;
    ASSERT_TRUE(b.target.write(0xE01FC08C, 8, 0xAA, &error)) << error;
    ASSERT_TRUE(b.target.write(0xE01FC08C, 8, 0x55, &error)) << error;
  };
  // Without the feed the new value has no effect: PLLCON still acts as 3 and the core stays at 60
  // MHz.
  set_pllcon(1, false);
  EXPECT_EQ(b.target.pllcon(), 3u);
  EXPECT_EQ(b.target.cclk_hz(), 60'000'000u);
  // Clearing the connect bit puts the core back on the 12 MHz oscillator while the PLL goes on
  // running, which is why it is still locked when it is connected again next.
  set_pllcon(1, true);  // enabled, not connected
  EXPECT_EQ(b.target.cclk_hz(), 12'000'000u);
  set_pllcon(3, true);  // still locked: no complaint
  EXPECT_TRUE(b.target.violations().empty());

  // The value 2 lacks the enable bit, so the PLL stops and loses its lock. Enabling and connecting
  // it in one feed afterwards leaves no time to lock, and that is the single breach expected.
  set_pllcon(2, true);  // disconnects and disables
  set_pllcon(3, true);  // enabled and connected in one feed
  ASSERT_EQ(b.target.violations().size(), 1u);
  EXPECT_NE(b.target.violations()[0].find("before it locked"), std::string::npos);
}

// Starts with the IRC powered down and moves the main clock to it. Without power-up the core loses
// its clock and the target stops answering.
TEST(Clock, Lpc11xxCoreStopsWhenTheMainClockIsUnpowered) {
  for (const bool powerUpFirst : {true, false}) {
    SCOPED_TRACE(powerUpFirst ? "IRC powered up first" : "IRC left powered down");
    sim::TargetOptions o;
    o.ircPoweredDown = true;
    IapBench b("LPC1114/302", o);
    std::string error;
    uint64_t v = 0;
    if (powerUpFirst) {
      ASSERT_TRUE(b.target.read(0x40048238, 32, &v, &error));
      // Clears the two low bits to power the IRC and writes the others back as they were read.
      ASSERT_TRUE(b.target.write(0x40048238, 32, v & ~3u, &error));
    }
    // The new source takes effect only when the update register goes from 0 to 1, so the last of
    // these three writes is the one that can stop the core. That write itself still succeeds.
    ASSERT_TRUE(b.target.write(0x40048070, 32, 0, &error));
    ASSERT_TRUE(b.target.write(0x40048074, 32, 0, &error));
    ASSERT_TRUE(b.target.write(0x40048074, 32, 1, &error));
    EXPECT_EQ(b.target.core_stopped(), !powerUpFirst);
    // Even a plain RAM read fails once the core has stopped.
    EXPECT_EQ(b.target.read(0x10000000, 32, &v, &error), powerUpFirst);
    if (powerUpFirst) {
      EXPECT_EQ(b.target.cclk_hz(), 12'000'000u);
    }
  }
}

TEST(Clock, Lpc546xxDividerShowsItsRequestFlagOnce) {
  IapBench b("LPC54608J512");
  std::string error;
  EXPECT_EQ(b.target.cclk_hz(), 180'000'000u);
  // Puts the two clock selects and then the divider at 0, which takes the core from 180 MHz to 12
  // MHz.
  for (uint32_t a : {0x40000280u, 0x40000284u, 0x40000380u}) ASSERT_TRUE(b.target.write(a, 32, 0, &error));
  uint64_t v = 0;
  // The first read after the write shows the request flag in bit 31 and the second shows it gone,
  // so a driver has to poll the divider rather than read it once.
  ASSERT_TRUE(b.target.read(0x40000380, 32, &v, &error));
  EXPECT_EQ(v, 0x80000000u);
  ASSERT_TRUE(b.target.read(0x40000380, 32, &v, &error));
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(b.target.cclk_hz(), 12'000'000u);
}

// Every row makes one 32-bit access on a new bench. Many rows sit at an edge: the LPC2148's 32 KiB
// end at 0x40008000, so 0x40007FFC is the last word that works.
TEST(MemoryMap, RefusesWhatTheRealPartLacks) {
  struct Case {
    const char* what;
    const char* part;
    uint32_t address;
    // True for a write of 0, false for a read.
    bool write;
    bool ok;
  };
  const Case cases[] = {
      {"LPC2148 last RAM word", "LPC2148", 0x40007FFC, true, true},
      {"LPC2148 beyond its 32 KiB", "LPC2148", 0x40008000, false, false},
      {"LPC2148 boot ROM word read by detection", "LPC2148", 0x7FFFFFFC, false, true},
      {"LPC2148 reserved PCLKSEL0 reads", "LPC2148", 0xE01FC1A8, false, true},
      {"LPC2378 has no VPBDIV", "LPC2378", 0xE01FC100, false, false},
      {"LPC2148 flash is not written by the bus", "LPC2148", 0x00001000, true, false},
      {"LPC1114/102 has 4 KiB of RAM", "LPC1114/102", 0x10001000, false, false},
      {"LPC1114/302 has no MEMMAP at 0xE01FC040", "LPC1114/302", 0xE01FC040, true, false},
      {"LPC1114/302 SYSMEMREMAP", "LPC1114/302", 0x40048000, true, true},
      {"LPC1751 has 8 KiB of RAM", "LPC1751", 0x10002000, false, false},
      {"LPC1768 AHB SRAM", "LPC1768", 0x2007C000, true, true},
      {"LPC1768 local SRAM ends at 32 KiB", "LPC1768", 0x10008000, false, false},
      {"LPC54608 SRAM0 is clocked", "LPC54608J512", 0x2000FFFC, true, true},
      {"LPC54608 SRAM1 is not", "LPC54608J512", 0x20010000, false, false},
      {"LPC54608 SPIFI window is unclocked", "LPC54608J512", 0x10400100, false, false},
      {"LPC54608 DEVICE_ID0", "LPC54608J512", 0x40000FF8, false, true},
      {"an unlisted peripheral address", "LPC1768", 0x400FC100, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IapBench b(c.part);
    std::string error;
    uint64_t v = 0;
    const bool ok = c.write ? b.target.write(c.address, 32, 0, &error) : b.target.read(c.address, 32, &v, &error);
    EXPECT_EQ(ok, c.ok) << error;
    // A refusal must come with a text to pass on.
    if (!ok) {
      EXPECT_FALSE(error.empty());
    }
  }
}

// The halfword at the IAP entry must look like the start of real code: neither 0 nor 0xFFFF, and
// outside the three opcode ranges. The 0xB5F0 that the host test reads on the LPC1768 qualifies,
// since it lies below 0xBE00.
TEST(MemoryMap, IapEntryAndDeviceIdReadAsDetectionExpects) {
  for (const char* name : {"LPC2148", "LPC1768", "LPC1114/102", "LPC54608J512"}) {
    SCOPED_TRACE(name);
    IapBench b(name);
    std::string error;
    uint64_t h = 0;
    ASSERT_TRUE(b.target.read(b.target.family().iapEntry, 16, &h, &error)) << error;
    EXPECT_NE(h, 0u);
    EXPECT_NE(h, 0xFFFFu);
    EXPECT_FALSE((h >= 0xDE00 && h <= 0xDEFF) || (h >= 0xBE00 && h <= 0xBEFF) || (h >= 0xE800 && h <= 0xEFFF));
  }
  IapBench b("LPC54608J512");
  std::string error;
  uint64_t id = 0;
  ASSERT_TRUE(b.target.read(0x40000FF8, 32, &id, &error));
  // The mask drops the low byte and two other digits of the ID, so the check holds for the device
  // series and not for one exact ID.
  EXPECT_EQ(id & 0x0F0FFF00, 0x0F054600u);
}

// Address 0 shows the boot block until the remap register is set to 1. Code that reads the user's
// vectors must therefore set it first.
TEST(MemoryMap, RemapSelectsWhatAddressZeroShows) {
  IapBench b("LPC2148");
  std::string error;
  uint64_t v = 0;
  ASSERT_TRUE(b.target.read(0, 32, &v, &error));
  EXPECT_EQ(v, 0xE59FF018u);  // boot block vectors after a reset halt
  ASSERT_TRUE(b.target.write(0xE01FC040, 32, 1, &error));
  ASSERT_TRUE(b.target.read(0, 32, &v, &error));
  EXPECT_EQ(v, 0xFFFFFFFFu);  // erased user flash
}

// Makes the same register writes in two orders. SP and LR go to the mode that is current at that
// moment, so changing cpsr afterwards leaves them behind in the old mode.
TEST(Core, Arm7StackPointerAndLinkRegisterAreBankedPerMode) {
  for (const bool cpsrFirst : {true, false}) {
    SCOPED_TRACE(cpsrFirst ? "cpsr written first" : "SP and LR written in User mode");
    sim::TargetOptions o;
    o.pllConnected = false;
    IapBench b("LPC2148", o);
    std::string error;
    const uint32_t stub = b.work() + 288;
    b.target.write(b.work(), 32, 54, &error);
    b.target.write(stub, 16, 0xE7FE, &error);
    if (cpsrFirst) b.target.reg_write("cpsr", 0xF3, &error);
    b.target.reg_write("R0", b.work(), &error);
    b.target.reg_write("R1", b.work() + 20, &error);
    b.target.reg_write("SP", b.work() + 284, &error);
    b.target.reg_write("LR", stub, &error);
    if (!cpsrFirst) b.target.reg_write("cpsr", 0xF3, &error);
    // Read in the new mode, LR holds the stub only if cpsr was written first.
    uint64_t lr = 0;
    b.target.reg_read("LR", &lr, &error);
    EXPECT_EQ(lr == stub, cpsrFirst);
    const int32_t bp = b.target.set_breakpoint(stub, 16, &error);
    sim::RunRequest run;
    run.start = 0x7FFFFFF0;
    run.timeoutMs = 5000;
    // With the wrong order the ROM has no valid way back to the stub, so the run fails.
    EXPECT_EQ(b.target.run(run, &error), cpsrFirst) << error;
    b.target.clear_breakpoint(bp);
  }
}

// Each case sets up a correct call and then spoils one thing, so the failure can only come from
// that. EPSR 0 clears the Thumb bit, an even LR asks for ARM state, and 0x10010000 lies above the
// SRAM that ends at 0x10008000.
TEST(Core, IapCallSetUpFaultsEndAwayFromTheStub) {
  struct Case {
    const char* what;
    std::function<void(sim::Target&)> spoil;
  };
  const Case cases[] = {
      {"Thumb state not set", [](sim::Target& t) { std::string e; t.reg_write("EPSR", 0, &e); }},
      {"even return address", [](sim::Target& t) { std::string e; uint64_t lr; t.reg_read("LR", &lr, &e); t.reg_write("LR", lr & ~1ull, &e); }},
      {"stack outside RAM", [](sim::Target& t) { std::string e; t.reg_write("SP", 0x10010000, &e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IapBench b("LPC1768");
    std::string error;
    const uint32_t stub = b.work() + 288;
    b.target.write(b.work(), 32, 54, &error);
    b.target.write(stub, 16, 0xE7FE, &error);
    b.target.reg_write("R0", b.work(), &error);
    b.target.reg_write("R1", b.work() + 20, &error);
    b.target.reg_write("SP", b.work() + 284, &error);
    b.target.reg_write("LR", stub | 1, &error);
    // Has to come after all the register writes, or they would repair the damage.
    c.spoil(b.target);
    b.target.set_breakpoint(stub, 16, &error);
    sim::RunRequest run;
    run.start = 0x1FFF1FF0;
    // Kept short because the whole limit is spent and then compared exactly: 100 ms is 100,000,000
    // ns on the virtual clock.
    run.timeoutMs = 100;
    const int64_t t0 = b.clock.now_ns();
    EXPECT_FALSE(b.target.run(run, &error));
    EXPECT_NE(b.target.pc(), stub);
    EXPECT_EQ(b.clock.now_ns() - t0, 100'000'000);  // the probe waited out the time limit
  }
}

// Only the IAP entry is modelled. A start address elsewhere is refused unless an agent runner has
// been set, which then stands in for the code at that address.
TEST(Core, OnlyTheIapEntryRunsWithoutACpuEmulator) {
  IapBench b("LPC1768");
  std::string error;
  sim::RunRequest run;
  run.start = 0x10000400;
  EXPECT_FALSE(b.target.run(run, &error));
  EXPECT_NE(error.find("not simulated"), std::string::npos);

  // The least a runner has to do is move the PC to the finish address and report success.
  struct Runner : sim::AgentRunner {
    bool run(sim::Target& t, const sim::RunRequest& r, std::string*) override {
      t.set_pc(r.finish);
      return true;
    }
  } runner;
  // The target is handed a plain pointer, so the runner must stay alive for as long as runs may
  // use it.
  b.target.set_agent_runner(&runner);
  run.finish = 0x10000420;
  EXPECT_TRUE(b.target.run(run, &error));
  EXPECT_EQ(b.target.pc(), 0x10000420u);
}

// Leaves four things behind on purpose, a breakpoint, a changed cpsr, a changed PLLCON and a write
// to foreign RAM, and expects exactly one message for each.
TEST(Rules, EndOfOperationReportsWhatTheDriverLeftBehind) {
  IapBench b("LPC2148");
  std::string error;
  b.target.begin_operation();
  const int32_t bp = b.target.set_breakpoint(b.work() + 288, 16, &error);
  b.target.reg_write("cpsr", 0xF3, &error);
  // The PLL is connected at the start, so PLLCON goes from 3 to 1 once the two feed bytes arrive.
  b.target.write(0xE01FC080, 32, 1, &error);
  b.target.write(0xE01FC08C, 8, 0xAA, &error);
  b.target.write(0xE01FC08C, 8, 0x55, &error);
  b.target.write(0x40004000, 32, 0, &error);  // neither work area nor RAM-test word
  const std::vector<std::string> v = b.target.end_operation();
  ASSERT_EQ(v.size(), 4u);
  // Looks for a text in any message, so the test doesn't depend on their order.
  auto has = [&](const char* text) {
    return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("outside the work area"));
  EXPECT_TRUE(has("breakpoint"));
  EXPECT_TRUE(has("PLLCON"));
  EXPECT_TRUE(has("cpsr"));
  // Only the breakpoint is removed, while cpsr and PLLCON stay as they are. The next end_operation
  // is empty all the same, so changes already reported are not reported again.
  b.target.clear_breakpoint(bp);
  EXPECT_TRUE(b.target.end_operation().empty());
}

TEST(Rules, IapCommandsAfterAFailureAndWrongClocksAreReported) {
  sim::TargetOptions o;
  o.pllConnected = false;
  IapBench b("LPC2148", o);
  b.target.begin_operation();
  // The sector is not prepared, so this erase fails with 9. That is no breach yet; the breach is
  // the next command, sent in spite of the failure.
  ASSERT_EQ(b.call({52, 0, 0, 12000, 0}).words[0], 9u);
  b.call({50, 0, 0, 0, 0});
  EXPECT_EQ(b.target.end_operation().size(), 1u);

  // Once a measured clock is known, the clock word of a command is held against it. 11990 is
  // reported although it is only 10 kHz off, and 12000 passes, which leaves one message.
  b.target.set_measured_clock_khz(12000);
  b.call({50, 0, 0, 0, 0});
  b.call({52, 0, 0, 11990, 0});  // close to the core clock, not the measured one
  b.call({50, 0, 0, 0, 0});
  b.call({52, 0, 0, 12000, 0});
  const std::vector<std::string> v = b.target.end_operation();
  ASSERT_EQ(v.size(), 1u) << v[0] << " / " << v[1];
  EXPECT_NE(v[0].find("measured"), std::string::npos);
}

// An injected status waits for the given number of commands of its kind, a stray PC for the given
// number of runs of any kind.
TEST(Faults, InjectedStatusAndStrayPc) {
  sim::TargetOptions o;
  o.pllConnected = false;
  IapBench b("LPC2148", o);
  b.target.inject_iap_status(51, 10, 2);
  // Run 1 is the prepare, run 2 the copy and run 3 the part ID read, which is the one that strays.
  b.target.leave_pc_elsewhere(3);
  b.call({50, 0, 0, 0, 0});
  EXPECT_EQ(b.call({51, 0, 0x40001000, 256, 12000}).words[0], 0u);
  const sim_test::IapResult stray = b.call({54, 0, 0, 0, 0});
  EXPECT_FALSE(stray.ran);  // stopped away from the stub
  b.call({50, 0, 0, 0, 0});
  // The second copy since the fault was set, hence status 10 in place of 0.
  EXPECT_EQ(b.call({51, 0x100, 0x40001000, 256, 12000}).words[0], 10u);
  // Each fault counts the commands or runs it waits for; one never due stays
  // unfired, and two due on the same command fire on consecutive ones.
  b.target.inject_iap_status(53, 8, 1);
  // Command 0 matches any command, so this fault and the next are both due on the following
  // prepare. The first one set fires there with 11, the other on the command after it with 7.
  b.target.inject_iap_status(0, 11, 1);
  b.target.inject_iap_status(0, 7, 1);
  EXPECT_EQ(b.call({50, 0, 0, 0, 0}).words[0], 11u);
  // Forgets the failure but keeps the fault that is still waiting.
  b.target.begin_operation();
  EXPECT_EQ(b.call({50, 0, 0, 0, 0}).words[0], 7u);
  // In the order they were set: whether it fired, the count it reached, and the count it waited
  // for. The last entry reads 2 of 1 because it had to give way once, and the fault on command 53
  // stays at 0 as no such command was sent.
  const std::vector<sim::FaultState> expected = {
      {true, 2, 2}, {true, 3, 3}, {false, 0, 1}, {true, 1, 1}, {true, 2, 1}};
  EXPECT_EQ(b.target.fault_states(), expected);
}

}  // namespace
