// The code-agent runner against a scripted host: what it loads, where it
// puts its breakpoint, which status registers it touches per core, and how
// it judges the pc after the run.
#include "services/flash/flash_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/flash_host/flash_seam_host.h"

namespace {

// Above 0x20000000 on purpose: variant 7 tolerates a stop slightly past the breakpoint only there,
// and the test that wants the strict rule moves the start to 0x10000000.
constexpr uint64_t kStart = 0x40000200;

// The host is built with a pointer to the core, so core has to be declared before it. gtest makes
// a new fixture per test, but the cases of one loop share log, registers and error, which is why
// the loops reset what they check.
struct Runner : ::testing::Test {
  ScriptedCore core;
  SeamHost host{&core};
  // 19 halfwords are 38 bytes and the 36 words below are 144, the sizes the tests put into their
  // descriptors.
  std::vector<uint16_t> image16 = std::vector<uint16_t>(19, 0x46C0);
  std::vector<uint32_t> image32 = std::vector<uint32_t>(36, 0x00000000);
  AgentRegister regs[AGENT_REGISTER_MAX] = {};
  FlashDriverEinfoBuf error{};

  void SetUp() override {
    host.agent_start = kStart;
    add_reg("r0", 0x11, true);
    add_reg("r3", 0xFFFFFFFF, false);
  }
  // Takes the first slot with an empty name, so the list needs one free. The copy stops one byte
  // short, and the zero-filled array supplies the terminator.
  void add_reg(const char* name, uint64_t value, bool is_addr) {
    int i = 0;
    while (regs[i].name[0] != '\0') ++i;
    std::strncpy(regs[i].name, name, sizeof regs[i].name - 1);
    regs[i].value = value;
    regs[i].is_addr = is_addr;
  }
  // Everything else stays zero: the start address is then asked from the host, and a timeout of 0
  // goes out as 20000 ms.
  AgentRunDescriptor descriptor(uint32_t size) {
    AgentRunDescriptor d{};
    d.agent_size = size;
    d.safe_length = size;
    return d;
  }
  // The runner's result lands in the fixture's error, which is not cleared here.
  void run16(AgentRunDescriptor* d, const char* flash_reg = nullptr) {
    run_agent(host.ti, image16.data(), d, 16, regs, flash_reg, &error);
  }
  // Compares whole call texts, argument included: "target_regread dfsr" does not count other
  // register reads.
  size_t count(const std::string& call) const {
    const auto calls = host.calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
  // The calls from the first one named first on.
  std::vector<std::string> calls_from(const std::string& first) const {
    // If first was never called the result is empty, and a comparison then fails with both lists
    // printed.
    auto calls = host.calls();
    auto it = std::find(calls.begin(), calls.end(), first);
    return std::vector<std::string>(it, calls.end());
  }
};

TEST_F(Runner, LoadsTheImageAndBreaksOnItsLastInstruction) {
  // The last instruction starts one unit before the end: 38 - 2 = 36 for 16-bit code and 144 - 4 =
  // 140 for 32-bit code.
  struct Case {
    uint8_t bits;
    uint32_t size;
    const char* write;
    size_t units;
    uint64_t finish;
  } cases[] = {{16, 38, "target_writearray16", 19, kStart + 36},
               {32, 144, "target_writearray32", 36, kStart + 140}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    host.log.clear();
    AgentRunDescriptor d = descriptor(c.size);
    // The cast gives both arms of the conditional the common type const void*.
    const void* image = c.bits == 16 ? static_cast<const void*>(image16.data()) : image32.data();
    run_agent(host.ti, image, &d, c.bits, regs, nullptr, &error);
    EXPECT_EQ(error.id, 0) << error.str;
    const auto writes = host.requests(c.write);
    // Asserted, not expected, because the lines below index the list.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]->data.size(), c.units);
    EXPECT_EQ(writes[0]->number("address"), kStart);
    EXPECT_EQ(writes[0]->number("instructions"), 1u);
    EXPECT_EQ(writes[0]->number("blockwrite"), 1u);
    const auto bps = host.requests("target_set_bp");
    ASSERT_EQ(bps.size(), 1u);
    EXPECT_EQ(bps[0]->number("address"), c.finish);
    EXPECT_EQ(bps[0]->number("bits"), c.bits);
    const auto run = host.requests("target_run");
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0]->number("agent.start_addr"), kStart);
    EXPECT_EQ(run[0]->number("agent.finish_addr"), c.finish);
    EXPECT_EQ(run[0]->number("agent.agent_size"), c.size);
    EXPECT_EQ(run[0]->number("agent.timeout_ms"), 20000u);
    // The runner writes the start and finish it chose back into the caller's descriptor.
    EXPECT_EQ(d.start_addr, kStart);
    EXPECT_EQ(d.finish_addr, c.finish);
    EXPECT_TRUE(host.breakpoints.empty());
  }
}

TEST_F(Runner, GivenStartAndTimeoutAreSentAsTheCallerSetThem) {
  AgentRunDescriptor d = descriptor(38);
  d.use_given_start = true;
  d.start_addr = 0x10000100;
  d.finish_addr = 0x10000500;  // the caller's, sent unchanged
  d.timeout_ms = 5000;
  // The pc is scripted to the breakpoint, 0x10000124, and not to the given finish address. No
  // error may follow, so the run is judged by where the breakpoint was, not by finish_addr.
  core.pc_after_run = 0x10000100 + 36;
  core.has_pc_after_run = true;
  run16(&d);
  EXPECT_EQ(error.id, 0) << error.str;
  EXPECT_EQ(host.requests("target_writearray16")[0]->number("address"), 0x10000100u);
  EXPECT_EQ(host.requests("target_set_bp")[0]->number("address"), 0x10000100u + 36);
  const auto* run = host.requests("target_run")[0];
  EXPECT_EQ(run->number("agent.start_addr"), 0x10000100u);
  EXPECT_EQ(run->number("agent.finish_addr"), 0x10000500u);
  EXPECT_EQ(run->number("agent.timeout_ms"), 5000u);
  EXPECT_EQ(count("get_agent_start_addr"), 0u);
}

// The calls of a list of call lists, in order.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Runner, StatusRegistersFollowTheCoreVariant) {
  // A Cortex-M run holds the application's exceptions back (two NVIC enable
  // words on the M3 and M4 parts, one on the M0 parts).
  const std::vector<std::string> two_words = {
      "target_read 0xe000e010",  "target_read 0xe000e100",  "target_read 0xe000e104",
      "target_write 0xe000e010", "target_write 0xe000e180", "target_write 0xe000e184",
      "target_run",              "target_write 0xe000e100", "target_write 0xe000e104",
      "target_write 0xe000e010"};
  const std::vector<std::string> one_word = {
      "target_read 0xe000e010",  "target_read 0xe000e100", "target_write 0xe000e010",
      "target_write 0xe000e180", "target_run",             "target_write 0xe000e100",
      "target_write 0xe000e010"};
  const std::vector<std::string> regs = {"target_regwrite r0", "target_regwrite r3"};
  const std::vector<std::string> after = {"target_clear_bp", "target_regread pc"};
  struct Case {
    const char* cpu;
    std::vector<std::string> around_run;  // calls from the first register write on
  } cases[] = {
      {"ARM7TDMI-S",
       {"target_regread CPSR", "target_regwrite CPSR", "target_regwrite r0", "target_regwrite r3",
        "target_run", "target_regwrite CPSR", "target_clear_bp", "target_regread pc"}},
      {"id1825", joined({regs, {"target_regwrite EPSR"}, two_words, after})},
      {"id1836", joined({regs, {"target_regwrite EPSR"}, two_words, after})},
      {"id00001831,maj00000018,min00000031", joined({regs, one_word, after})},
      // Another variant-12 core: no NVIC assumed.
      {"id1831", joined({regs, {"target_run"}, after})},
      {"blackfin",
       {"target_regwrite r0", "target_regwrite r3", "target_regwrite P5", "target_run",
        "target_clear_bp", "target_regread pc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu);
    host.log.clear();
    host.cpu_string = c.cpu;
    // Set again for each case, since the expected CPSR writes are worked out from this value.
    core.regs["CPSR"] = 0x600000D3;
    AgentRunDescriptor d = descriptor(38);
    run16(&d);
    EXPECT_EQ(error.id, 0) << error.str;
    const bool arm7 = std::string(c.cpu) == "ARM7TDMI-S";
    // On the ARM7 the status register is saved before the agent's registers are written, so the
    // compared stretch has to begin one step earlier there.
    EXPECT_EQ(calls_from(arm7 ? "target_regread CPSR" : "target_regwrite r0"), c.around_run);
    const auto writes = host.requests("target_regwrite");
    for (const auto* w : writes) {
      if (w->text("regname") == "EPSR") {
        // Bit 24 is the EPSR's Thumb bit.
        EXPECT_EQ(w->number("data"), 0x1000000u);
        EXPECT_EQ(w->number("is_addr"), 0u);
      }
      if (w->text("regname") == "P5") {
        // P5 gets the agent's start, marked as an address, unlike the EPSR value above.
        EXPECT_EQ(w->number("data"), kStart);
        EXPECT_EQ(w->number("is_addr"), 1u);
      }
    }
    if (arm7) {
      // 0xD3 with the Thumb bit 0x20 added is 0xF3; the other bits, flags included, stay as they
      // were read.
      EXPECT_EQ(writes.front()->number("data"), 0x600000F3u);  // supervisor, Thumb
      EXPECT_EQ(writes.back()->number("data"), 0x600000D3u);   // as it was
    }
  }
}

TEST_F(Runner, JudgesThePcAfterTheRun) {
  // For 38 bytes the breakpoint is at kStart + 36. A pc from the start up to there counts as
  // stalled, one outside as an exception. With a flash_reg the stall text also carries that
  // register's value in eight hex digits: 0x12345 becomes 0x00012345.
  struct Case {
    const char* cpu;
    uint64_t pc;
    const char* flash_reg;
    int32_t id;
    const char* text;
  } cases[] = {
      {"ARM7TDMI-S", kStart + 36, nullptr, 0, ""},
      {"ARM7TDMI-S", 0x1'00000000 + kStart + 36, nullptr, 0, ""},  // low 32 bits count
      {"ARM7TDMI-S", kStart - 2, nullptr, -1, "The target agent encountered a hardware exception"},
      {"ARM7TDMI-S", kStart + 38, nullptr, -1, "The target agent encountered a hardware exception"},
      {"ARM7TDMI-S", kStart + 10, nullptr, -1, "The target agent stalled"},
      {"ARM7TDMI-S", kStart, "r1", -1, "The target agent stalled at flash address 0x00012345"},
      // Variant 7 may stop a little past the breakpoint, above 0x20000000.
      {"id1825", kStart + 36 + 8, nullptr, 0, ""},
      {"id1825", kStart + 36 + 16, nullptr, -1, "The target agent encountered a hardware exception"},
  };
  for (const Case& c : cases) {
    // For the pc below kStart the unsigned difference wraps, so that trace shows a very large
    // number.
    SCOPED_TRACE(std::string(c.cpu) + " pc " + std::to_string(c.pc - kStart));
    host.cpu_string = c.cpu;
    core.regs["r1"] = 0x12345;
    core.pc_after_run = c.pc;
    core.has_pc_after_run = true;
    host.log.clear();
    // The fixture's record would otherwise still hold the previous case's failure.
    error = {};
    AgentRunDescriptor d = descriptor(38);
    run16(&d, c.flash_reg);
    EXPECT_EQ(error.id, c.id);
    EXPECT_STREQ(error.str, c.text);
    // One dump reads dfsr twice, as the list in FaultRegistersPerClass shows, so 2 means exactly
    // one dump.
    EXPECT_EQ(count("target_regread dfsr"), c.id != 0 ? 2u : 0u);
  }
}

TEST_F(Runner, VariantSevenBelowItsRamTakesOnlyTheBreakpoint) {
  host.agent_start = 0x10000000;
  host.cpu_string = "id1825";
  // The same 8 bytes past the breakpoint that pass at kStart, which lies above 0x20000000, are an
  // exception here.
  core.pc_after_run = 0x10000000 + 36 + 8;
  core.has_pc_after_run = true;
  AgentRunDescriptor d = descriptor(38);
  run16(&d);
  EXPECT_EQ(error.id, -1);
  EXPECT_STREQ(error.str, "The target agent encountered a hardware exception");
}

TEST_F(Runner, FaultRegistersPerClass) {
  // The order is part of the check, and dfsr and dfar come twice, so the list can't be compared as
  // a set.
  const std::vector<std::string> arm = {
      "sctlr", "cpsr", "spsr_fiq", "spsr_svc", "spsr_abt", "spsr_irq", "spsr_und", "dfsr",
      "dfar",  "ifsr", "ifar",     "dfsr",     "dfar",     "adfsr",    "aifsr",    "control",
      "ipsr",  "epsr", "cfsr",     "mmfsr",    "mmar",     "bfsr",     "bfar",     "ufsr",
      "hfsr",  "afsr", "vtor",     "rcm_srs0", "rcm_srs1"};
  const std::vector<std::string> ppc = {"msr",  "esr",  "srr0", "srr1", "csrr0", "csrr1",
                                        "ivpr", "dear", "dbsr", "tsr",  "mcsr",  "mcar"};
  // A null names pointer means that the class has no fault registers to read.
  struct Case {
    const char* cpu;
    const std::vector<std::string>* names;
  } cases[] = {{"ARM7TDMI-S", &arm}, {"PowerPC", &ppc}, {"coldfire", nullptr}, {"mips32", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu);
    host.cpu_string = c.cpu;
    host.log.clear();
    flash_dump_fault_registers(host.ti);
    std::vector<std::string> reads;
    for (const auto* r : host.requests("target_regread")) {
      // RAM_VLE reads are left out of the compared list, but the einfo_set check below still
      // covers them.
      if (r->text("regname") != "RAM_VLE") reads.push_back(r->text("regname"));
      EXPECT_EQ(r->number("einfo_set"), 0u);
    }
    EXPECT_EQ(reads, c.names != nullptr ? *c.names : std::vector<std::string>{});
  }
}

TEST_F(Runner, HostErrorsKeepTheFirstAndCleanUp) {
  // bp_set and ran tell how far the run gets before the failure stops it. A request that itself
  // fails is still logged: target_set_bp has bp_set false, yet one request is expected, which
  // bp_asked accounts for.
  struct Case {
    const char* failing;
    bool bp_set;
    bool ran;
    bool cpsr_written;  // any CPSR write at all
    const char* cpu = "ARM7TDMI-S";
  } cases[] = {
      {"target_writearray16", false, false, false},
      {"target_set_bp", false, false, false},
      // A failed read must not lead to writing CPSR and "restoring" 0.
      {"target_regread CPSR", true, false, false},
      {"target_regwrite CPSR", true, false, true},
      {"target_regwrite r3", true, false, true},
      {"target_run", true, true, true},
      {"target_regread pc", true, true, true},
      // The Cortex-M exception hold: a failed save stops before the run, a
      // failed restore after it is reported.
      {"target_read 0xe000e010", true, false, false, "id1825"},
      {"target_write 0xe000e100", true, true, false, "id1825"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // A new core and host per case, so neither a scripted failure nor changed registers reach the
    // next one.
    ScriptedCore fresh;
    fresh.regs["CPSR"] = 0x13;
    SeamHost local(&fresh);
    local.cpu_string = c.cpu;
    local.agent_start = kStart;
    local.io[0xE000E010] = 0x7;  // SysTick counting with its interrupt on
    local.fail(c.failing, 7, "host says no");
    FlashDriverEinfoBuf e{};
    AgentRunDescriptor d = descriptor(38);
    run_agent(local.ti, image16.data(), &d, 16, regs, nullptr, &e);
    // The scripted id and text have to survive the cleanup calls that follow the failure.
    EXPECT_EQ(e.id, 7);
    EXPECT_STREQ(e.str, "host says no");
    // Holds whether the breakpoint was never set or had to be cleared after the failure.
    EXPECT_TRUE(local.breakpoints.empty());
    // After the failed write to 0xe000e100 this still has to come back, so the restore goes on to
    // SysTick past its first error.
    EXPECT_EQ(local.io[0xE000E010], 0x7u);  // as the application left it
    const bool bp_asked = c.bp_set || std::string(c.failing) == "target_set_bp";
    EXPECT_EQ(local.requests("target_set_bp").size(), bp_asked ? 1u : 0u);
    EXPECT_EQ(local.requests("target_run").size(), c.ran ? 1u : 0u);
    size_t cpsr_writes = 0;
    for (const auto* w : local.requests("target_regwrite")) {
      if (w->text("regname") == "CPSR") {
        ++cpsr_writes;
        if (cpsr_writes == 2) {
          EXPECT_EQ(w->number("data"), 0x13u);  // restored
        }
      }
    }
    EXPECT_EQ(cpsr_writes > 0, c.cpsr_written);
    if (c.cpsr_written) {
      // One write to enter Thumb state and one to restore. This holds even when the first write is
      // the call that fails, because it may have taken effect.
      EXPECT_EQ(cpsr_writes, 2u);
    }
    // rcm_srs1 is the last register of the ARM dump, so finding it as the last read means a full
    // dump ran. The emptiness test guards back() for the cases that stop before any register read.
    const bool dumped = !local.requests("target_regread").empty() &&
                        local.requests("target_regread").back()->text("regname") == "rcm_srs1";
    EXPECT_EQ(dumped, std::string(c.failing) == "target_regread pc");
  }
}

TEST_F(Runner, ZeroInstructionBitsIsAnAssertionAndTouchesNothing) {
  AgentRunDescriptor d = descriptor(38);
  // The width has to be checked before the image is loaded: it chooses the write call and the
  // distance of the breakpoint from the end.
  run_agent(host.ti, image16.data(), &d, 0, regs, nullptr, &error);
  EXPECT_EQ(error.id, 4);
  EXPECT_STREQ(error.str, "Assertion failure: instruction_bits == 0 in run_agent");
  for (const char* name : {"target_writearray16", "target_writearray32", "target_set_bp",
                           "target_regwrite", "target_run"}) {
    EXPECT_TRUE(host.requests(name).empty()) << name;
  }
}

TEST_F(Runner, RegisterListEndsAtAnEmptyNameOrAfterThirtyTwo) {
  AgentRegister none[AGENT_REGISTER_MAX] = {};
  AgentRunDescriptor d = descriptor(38);
  // The first name is empty, so the list ends at once, and the r0 of the fixture's own list must
  // not appear.
  run_agent(host.ti, image16.data(), &d, 16, none, nullptr, &error);
  EXPECT_EQ(count("target_regwrite r0"), 0u);

  // One entry more than the limit and no empty name among them, so only the bound can end the
  // list: x0 to x31 are written and x32 is not.
  AgentRegister full[AGENT_REGISTER_MAX + 1] = {};
  for (int i = 0; i <= AGENT_REGISTER_MAX; ++i) {
    std::snprintf(full[i].name, sizeof full[i].name, "x%d", i);
  }
  host.log.clear();
  host.cpu_string = "id1831";  // no status registers
  // Built again because the previous run wrote its addresses into d.
  d = descriptor(38);
  run_agent(host.ti, image16.data(), &d, 16, full, nullptr, &error);
  EXPECT_EQ(host.requests("target_regwrite").size(), 32u);
  EXPECT_EQ(count("target_regwrite x32"), 0u);
}

TEST_F(Runner, WithoutAnErrorRecordNothingIsJudged) {
  core.pc_after_run = 0;  // an exception, were it judged
  core.has_pc_after_run = true;
  AgentRunDescriptor d = descriptor(38);
  // With a null error record the agent is still loaded and run; just the verdict on the pc, and
  // the register dump that goes with a bad one, are left out.
  run_agent(host.ti, image16.data(), &d, 16, regs, nullptr, nullptr);
  EXPECT_EQ(host.requests("target_run").size(), 1u);
  EXPECT_EQ(count("target_regread dfsr"), 0u);
}

}  // namespace
