/*
 * Drives single IAP calls against a fake debug host and checks the target traffic they cause. Each
 * test sets the host up as an ARM7 or a Cortex-M, issues calls and compares the host's log,
 * memory, registers and breakpoints with what must be left behind. The engine tests go through
 * run(), which passes a fixed five-word command; the last two use the prepare, erase, blank-check
 * and copy wrappers, which take entry, RAM, clock and bank from the stored record. The host's iap
 * callback, where set, plays the ROM and supplies the result words.
 */
#include "services/flash/lpc2k_iap.h"

#include <gtest/gtest.h>

#include <string>

#include "lpc2k_fake_host.h"

namespace lpc2k_test {
namespace {

constexpr uint64_t kRam = 0x40000100;
// The stub sits 288 (0x120) bytes above the work RAM's base, here at 0x40000220. Below it lie the
// five command words at +0, the three result words at +20, and the stack, which starts at +284,
// one word under the stub.
constexpr uint64_t kStub = kRam + 288;

class Lpc2kIapEngine : public DriverTest {
 protected:
  FlashDriverEinfoBuf run(uint64_t entry = 0x7FFFFFF0, uint64_t ram = kRam) {
    const uint32_t command[5] = {54, 1, 2, 3, 4};
    FlashDriverEinfoBuf e;
    e.id = 77;  // the engine starts from a clean record
    lpc2k_run_iap(7, entry, ram, command, result, &e);
    return e;
  }
  // The register writes in order, as "name=value".
  std::vector<std::string> register_writes() const {
    std::vector<std::string> out;
    for (const Request& c : host.log) {
      if (c.name == "target_regwrite") {
        char text[64];
        std::snprintf(text, sizeof text, "%s=%llx", c.body.string("regname").value_or("").c_str(),
                      static_cast<unsigned long long>(c.body.u64("data")));
        out.push_back(text);
      }
    }
    return out;
  }
  // Recognisable filler: a failed call must leave these as they are, so untouched results can be
  // told from a returned 0.
  uint32_t result[3] = {0xAAAA, 0xBBBB, 0xCCCC};
};

TEST_F(Lpc2kIapEngine, Arm7CallSetUp) {
  make_arm7(host);
  host.iap = [](const std::vector<uint32_t>&) { return std::vector<uint32_t>{0, 0x1234, 0x56}; };
  FlashDriverEinfoBuf e = run();
  EXPECT_EQ(e.id, 0);
  EXPECT_STREQ(e.str, "");
  EXPECT_EQ(result[0], 0u);
  EXPECT_EQ(result[1], 0x1234u);
  EXPECT_EQ(result[2], 0x56u);
  ASSERT_EQ(host.iapCommands.size(), 1u);
  EXPECT_EQ(host.iapCommands[0], (std::vector<uint32_t>{54, 1, 2, 3, 4}));
  // 0xE7FE is the Thumb branch to itself: the ROM returns to it and the core spins there, so the
  // run ends at a known PC.
  EXPECT_EQ(host.memory[kStub], 0xE7FEu);
  // cpsr first: SP and LR are banked per mode.
  const std::vector<std::string> expected = {"cpsr=f3", "R0=40000100", "R1=40000114", "SP=4000021c",
                                             "LR=40000220", "cpsr=10"};
  EXPECT_EQ(register_writes(), expected);
  EXPECT_TRUE(host.breakpoints.empty());
  const Request* run = nullptr;
  for (const Request& c : host.log) {
    if (c.name == "target_run") run = &c;
    if (c.name == "target_set_bp") {
      EXPECT_EQ(c.body.u32("bits"), 16u);
    }
  }
  ASSERT_NE(run, nullptr);
  const test_host::AsciiValue* agent = run->body.find("agent");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->find("start_addr")->items[0].value.number(), 0x7FFFFFF0u);
  EXPECT_EQ(agent->find("finish_addr")->items[0].value.number(), kStub);
  // The window runs from 0x40000000 up to 0x80000000, so it holds both the work RAM and the ROM
  // entry at 0x7FFFFFF0.
  EXPECT_EQ(agent->find("safe_begin")->items[0].value.number(), 0x40000000u);
  EXPECT_EQ(agent->find("safe_length")->number(), 0x40000000u);
  EXPECT_EQ(agent->find("timeout_ms")->number(), 5000u);
  EXPECT_EQ(agent->find("agent_size")->number(), 0u);
  // cpsr masks the exceptions: no memory-mapped register is touched.
  ASSERT_EQ(host.writes.size(), 1u);
  EXPECT_EQ(host.writes[0].address, kStub);
  EXPECT_EQ(host.count("target_read"), 3);  // the result words
}

TEST_F(Lpc2kIapEngine, CortexMCallSetUpUsesThumbReturnAndEpsr) {
  for (const char* cpu : {"id1825", "id1836", "id0,maj00000018,min00000031"}) {
    SCOPED_TRACE(cpu);
    host.reset();
    make_cortex_m(host, 0x1, cpu);
    FlashDriverEinfoBuf e = run(0x1FFF1FF0, 0x10000100);
    EXPECT_EQ(e.id, 0);
    // LR is the stub address 0x10000220 with bit 0 set, since a Cortex-M return needs the Thumb
    // bit; EPSR 0x1000000 is the T bit for the call itself.
    const std::vector<std::string> expected = {"R0=10000100", "R1=10000114", "SP=1000021c",
                                               "LR=10000221", "EPSR=1000000"};
    EXPECT_EQ(register_writes(), expected);
    EXPECT_EQ(host.count("target_regread"), 1);  // PC only: no cpsr to save
  }
}

TEST_F(Lpc2kIapEngine, CortexMRunHoldsTheApplicationsExceptionsBack) {
  constexpr uint64_t kCsr = 0xE000E010, kIser = 0xE000E100, kIcer = 0xE000E180;
  constexpr uint64_t kStub16 = 0x10000100 + 288;
  const struct {
    const char* cpu;
    uint32_t words;
  } cases[] = {{"id1825", 2}, {"id1836", 2}, {"id0,maj00000018,min00000031", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu);
    host.reset();
    make_cortex_m(host, 0x1, c.cpu);
    // SysTick starts with its interrupt on (7) and is held at 5: just bit 1, the tick interrupt,
    // is cleared, so the counter keeps running.
    host.memory[kCsr] = 0x7;
    host.memory[kIser] = 0x20;
    bool held = false;
    host.iap = [&](const std::vector<uint32_t>&) {
      // Sampled inside the fake ROM call, the moment at which the hold has to be in force.
      held = host.memory[kCsr] == 0x5 && host.memory[kIcer] == 0xFFFFFFFFu &&
             (c.words == 1 || host.memory[kIcer + 4] == 0xFFFFFFFFu);
      return std::vector<uint32_t>{0, 0x77, 0};
    };
    FlashDriverEinfoBuf e = run(0x1FFF1FF0, 0x10000100);
    EXPECT_EQ(e.id, 0) << e.str;
    EXPECT_TRUE(held);
    EXPECT_EQ(result[1], 0x77u);
    // The stub, the hold, and after the run the enables and SysTick back.
    std::vector<uint64_t> writes;
    for (const Write& w : host.writes) writes.push_back(w.address);
    const std::vector<uint64_t> expected =
        c.words == 2 ? std::vector<uint64_t>{kStub16, kCsr, kIcer, kIcer + 4, kIser, kIser + 4, kCsr}
                     : std::vector<uint64_t>{kStub16, kCsr, kIcer, kIser, kCsr};
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(host.memory[kCsr], 0x7u);
    EXPECT_EQ(host.memory[kIser], 0x20u);
  }
}

TEST_F(Lpc2kIapEngine, EveryFailureExitStopsCleansUpAndKeepsTheFirstError) {
  const struct {
    const char* function;
    // Counts calls of that function within one row, so the third register write is R1, after cpsr
    // and R0. On Cortex-M the stub is write 1 and SysTick's control write 2, which makes ICER0
    // write 3 and ISER0, after ICER1, write 5.
    int32_t nth;
    bool ran;
    bool cortexM = false;
  } cases[] = {
      {"target_regread", 1, false},   // cpsr: nothing to restore from, nothing changed
      {"target_writearray32", 1, false},
      {"target_write", 1, false},      // the return stub
      {"target_regwrite", 1, false},   // cpsr
      {"target_regwrite", 3, false},   // R1
      {"target_regwrite", 5, false},   // LR
      {"target_set_bp", 1, false},
      {"target_run", 1, true},
      {"target_regread", 2, true},     // PC
      {"target_read", 2, true},        // second result word
      // The Cortex-M exception hold, with SysTick back as it was each time.
      {"target_read", 1, false, true},   // SYST_CSR: nothing saved, nothing changed
      {"target_write", 3, false, true},  // ICER0: written back, not run
      {"target_write", 5, true, true},   // ISER0 after the run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth) + (c.cortexM ? " Cortex-M" : ""));
    host.reset();
    if (c.cortexM) {
      make_cortex_m(host);
    } else {
      make_arm7(host);
    }
    host.memory[0xE000E010] = 0x7;
    host.fail(c.function, 42, "host failure", c.nth);
    FlashDriverEinfoBuf e = c.cortexM ? run(0x1FFF1FF0, 0x10000100) : run();
    EXPECT_EQ(e.id, 42);
    EXPECT_STREQ(e.str, "host failure");
    // Holds even when the second result word fails after the first was read: the words are handed
    // over together or not at all.
    EXPECT_EQ(result[0], 0xAAAAu);  // results untouched
    EXPECT_EQ(host.count("target_run"), c.ran ? 1 : 0);
    EXPECT_TRUE(host.breakpoints.empty());
    // cpsr (ARM7) and SysTick's control end as they were, whenever changed.
    EXPECT_EQ(host.registers["cpsr"], c.cortexM ? 0u : 0x10u);
    EXPECT_EQ(host.memory[0xE000E010], 0x7u);
  }
}

TEST_F(Lpc2kIapEngine, RunStoppedElsewhereIsAnUnknownError) {
  make_arm7(host);
  // The host reports no error for the run, but PC is not at the stub, so the call cannot count as
  // finished and the result words are not even read.
  host.stopAtFinish = false;
  FlashDriverEinfoBuf e = run();
  EXPECT_EQ(e.id, -1);
  EXPECT_STREQ(e.str, "Unknown error running firmware agent");
  EXPECT_EQ(result[0], 0xAAAAu);
  EXPECT_EQ(host.count("target_read"), 0);
}

TEST_F(Lpc2kIapEngine, CommandsCarryTheRecordsClockBankAndEntry) {
  make_arm7(host);
  LPC2KTargetData d;
  d.setIapEntry(0x7FFFFFF0);
  d.setRamBase(0x40000000);
  d.setMeasuredClockKhz(60000);
  d.setBankIndex(2);
  store(d);
  EXPECT_EQ(lpc2k_iap_prepare(5, 3, nullptr), 0u);
  EXPECT_EQ(lpc2k_iap_erase(5, 3, nullptr), 0u);
  EXPECT_EQ(lpc2k_iap_blank_check(5, 3, nullptr), 0u);
  EXPECT_EQ(lpc2k_iap_copy(5, 0x1000, 0x40000400, 512, nullptr), 0u);
  const std::vector<std::vector<uint32_t>> expected = {
      {50, 3, 3, 2, 0}, {52, 3, 3, 60000, 2}, {53, 3, 3, 2, 0}, {51, 0x1000, 0x40000400, 512, 60000}};
  // Counting the command code as word 0, the bank is word 3 for prepare and blank check but word 4
  // for erase, whose word 3 is the clock. Copy has the clock in word 4 and carries no bank. One
  // sector is given as both first and last.
  EXPECT_EQ(host.iapCommands, expected);
}

TEST_F(Lpc2kIapEngine, AFailedCallNeverReadsAsStatusZero) {
  make_arm7(host);
  LPC2KTargetData d;
  d.setIapEntry(0x7FFFFFF0);
  d.setRamBase(0x40000000);
  store(d);
  host.fail("target_run", 9, "lost", 1);
  // Without a record the return value is the caller's one sign of failure, so it must differ from
  // 0, the ROM's success status.
  EXPECT_EQ(lpc2k_iap_prepare(5, 0, nullptr), kIapNoStatus);
  FlashDriverEinfoBuf e = {};
  // The prepare's run counts as the first, so the erase's is the second.
  host.fail("target_run", 9, "lost", 2);
  EXPECT_EQ(lpc2k_iap_erase(5, 0, &e), kIapNoStatus);
  EXPECT_EQ(e.id, 9);
}

}  // namespace
}  // namespace lpc2k_test
