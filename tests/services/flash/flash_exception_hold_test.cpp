// Holding a Cortex-M application's exceptions back around a run, against a
// scripted host: which cores have how many NVIC enable words, the accesses
// around the run with their values, and every failure of a save, a hold or a
// restore.
#include "services/flash/flash_exception_hold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "services/flash/flash_agent.h"
#include "services/flash/lpc2k_iap.h"
#include "support/flash_host/flash_seam_host.h"

namespace {

constexpr uint64_t kCsr = 0xE000E010;
constexpr uint64_t kIser = 0xE000E100;

// The memory accesses as "read address" and "write address=value" (all of
// them 32-bit) and the run as "run", in order; only the writes when asked.
std::vector<std::string> traffic(const SeamHost& host, bool writesOnly = false) {
  std::vector<std::string> out;
  for (const auto* r : host.requests()) {
    const auto address = static_cast<unsigned long long>(r->number("address"));
    char text[64];
    if (r->name == "target_read" && !writesOnly) {
      std::snprintf(text, sizeof text, "read %llx", address);
    } else if (r->name == "target_write") {
      std::snprintf(text, sizeof text, "write %llx=%llx", address,
                    static_cast<unsigned long long>(r->number("data")));
    } else if (r->name == "target_run" && !writesOnly) {
      std::snprintf(text, sizeof text, "run");
    } else {
      continue;
    }
    if (r->name != "target_run") {
      EXPECT_EQ(r->number("bits"), 32u) << text;
    }
    out.push_back(text);
  }
  return out;
}

struct Hold : ::testing::Test {
  ScriptedCore core;
  SeamHost host{&core};
  AgentRunDescriptor run{};

  void SetUp() override {
    // SysTick counting with its interrupt on and a wrap seen (COUNTFLAG),
    // and one interrupt enabled in each word.
    host.io[kCsr] = 0x00010007;
    host.io[kIser] = 0x00000020;
    host.io[kIser + 4] = 0x00000004;
  }
};

TEST_F(Hold, EnableWordsFollowTheCore) {
  const struct {
    const char* cpu;
    uint32_t words;
  } cases[] = {
      {"id1825", 2},                               // Cortex-M3: LPC17xx
      {"id1836", 2},                               // Cortex-M4: LPC546xx
      {"id0,maj00000018,min00000031", 1},          // Cortex-M0: LPC11xx
      {"id00001831,maj00000018,min00000031", 1},
      {"id1831", 0},  // not recognised as a Cortex-M0, as the IAP engine decides
      {"ARM7TDMI-S", 0},
      {"PowerPC", 0},
      {"mips32", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu);
    host.log.clear();
    host.cpu_string = c.cpu;
    FlashCpuCore core;
    ASSERT_TRUE(flash_classify_core(host.ti, &core, nullptr));
    EXPECT_EQ(flash_nvic_enable_words(core), c.words);
    // One read of the CPU string serves the classification and the hold.
    EXPECT_EQ(host.requests("get_cpu_string").size(), 1u);
  }
}

TEST_F(Hold, SavesHoldsBackAndRestoresAroundTheRun) {
  const std::vector<std::string> two = {
      "read e000e010",  "read e000e100",  "read e000e104",
      // TICKINT cleared, the rest as it was; every enable cleared.
      "write e000e010=10005", "write e000e180=ffffffff", "write e000e184=ffffffff",
      "run",
      "write e000e100=20", "write e000e104=4", "write e000e010=10007"};
  const std::vector<std::string> one = {
      "read e000e010", "read e000e100", "write e000e010=10005", "write e000e180=ffffffff",
      "run", "write e000e100=20", "write e000e010=10007"};
  const struct {
    uint32_t words;
    const std::vector<std::string>* expected;
  } cases[] = {{2, &two}, {1, &one}, {0, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    host.log.clear();
    FlashDriverEinfoBuf e{};
    e.id = 5;  // the run's outcome replaces it
    flash_run_exceptions_held(host.ti, c.words, &run, &e);
    EXPECT_EQ(e.id, 0) << e.str;
    EXPECT_EQ(traffic(host), c.expected != nullptr ? *c.expected : std::vector<std::string>{"run"});
    // Pending bits are the application's: never touched.
    for (const auto* w : host.requests("target_write")) {
      EXPECT_LT(w->number("address"), 0xE000E200u);
    }
  }
}

TEST_F(Hold, FailuresStopBeforeTheRunOrAreReportedAfterIt) {
  const std::vector<std::string> held = {"write e000e010=10005", "write e000e180=ffffffff",
                                         "write e000e184=ffffffff"};
  const std::vector<std::string> restored = {"write e000e100=20", "write e000e104=4",
                                             "write e000e010=10007"};
  std::vector<std::string> all = held;
  all.insert(all.end(), restored.begin(), restored.end());
  const struct {
    const char* failing;
    bool ran;
    std::vector<std::string> writes;  // all writes, in order
  } cases[] = {
      // A failed save: nothing written, no run.
      {"target_read 0xe000e010", false, {}},
      {"target_read 0xe000e104", false, {}},
      // A failed hold: what it tried is written back, no run.
      {"target_write 0xe000e010", false, {held[0], restored[2]}},
      {"target_write 0xe000e184", false, all},
      // A failed restore after a good run: the rest is still restored.
      {"target_write 0xe000e100", true, all},
      {"target_run", true, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    ScriptedCore fresh;
    SeamHost local(&fresh);
    local.io = host.io;
    local.fail(c.failing, 7, "host says no");
    FlashDriverEinfoBuf e{};
    flash_run_exceptions_held(local.ti, 2, &run, &e);
    EXPECT_EQ(e.id, 7);
    EXPECT_STREQ(e.str, "host says no");
    EXPECT_EQ(local.requests("target_run").size(), c.ran ? 1u : 0u);
    EXPECT_EQ(traffic(local, true), c.writes);
  }

  // The run's own failure comes first, a restore's after it; without an
  // error record a failed save still keeps the target from running.
  SeamHost both(&core);
  both.io = host.io;
  both.fail("target_run", 8, "run lost");
  both.fail("target_write 0xe000e104", 9, "restore refused");
  FlashDriverEinfoBuf e{};
  flash_run_exceptions_held(both.ti, 2, &run, &e);
  EXPECT_EQ(e.id, 8);
  EXPECT_STREQ(e.str, "run lost");
  both.log.clear();
  both.fail("target_read 0xe000e010", 9, "no access");
  flash_run_exceptions_held(both.ti, 2, &run, nullptr);
  EXPECT_TRUE(both.requests("target_run").empty());
  EXPECT_TRUE(both.requests("target_write").empty());
}

// A core whose host stops answering get_cpu_string (its replies lack the
// text) once the register named is written: for a run, the last step before
// the hold.
class CpuStringLostAt : public ScriptedCore {
 public:
  explicit CpuStringLostAt(std::string reg) : reg_(std::move(reg)) {}
  bool reg_write(const std::string& name, uint64_t value) override {
    if (name == reg_ && host != nullptr) host->replies["get_cpu_string"] = "";
    return ScriptedCore::reg_write(name, value);
  }
  SeamHost* host = nullptr;

 private:
  std::string reg_;
};

// The hold stands or falls with the runner's own classification of the core:
// a CPU string the host stops giving in the middle of a run cannot skip it,
// and one it never gives stops the run before anything on the target is
// changed.
TEST_F(Hold, ACpuStringTheHostFailsCannotSkipTheHold) {
  constexpr uint64_t kRamBase = 0x10000000;
  using RunOn = void (*)(uint64_t ti, FlashDriverEinfoBuf* e);
  const struct {
    const char* runner;
    RunOn run;
  } runners[] = {
      {"agent",
       [](uint64_t ti, FlashDriverEinfoBuf* e) {
         static const uint16_t kImage[19] = {};
         AgentRunDescriptor d{};
         d.agent_size = sizeof kImage;
         d.safe_length = sizeof kImage;
         const AgentRegister none[AGENT_REGISTER_MAX] = {};
         run_agent(ti, kImage, &d, 16, none, nullptr, e);
       }},
      {"IAP",
       [](uint64_t ti, FlashDriverEinfoBuf* e) {
         const uint32_t command[5] = {kIapReadPartId, 0, 0, 0, 0};
         uint32_t result[3] = {};
         lpc2k_run_iap(ti, 0x1FFF1FF0, kRamBase, command, result, e);
       }},
  };
  for (const auto& r : runners) {
    for (const bool fromTheStart : {false, true}) {
      SCOPED_TRACE(std::string(r.runner) + (fromTheStart ? ", never given" : ", lost in the run"));
      CpuStringLostAt core("EPSR");
      core.regs_after_run["PC"] = kRamBase + kIapStubOffset;  // where the IAP call returns
      SeamHost local(&core);
      local.io = host.io;
      local.cpu_string = "id1825";  // Cortex-M3: two enable words
      if (fromTheStart) {
        local.replies["get_cpu_string"] = "";
      } else {
        core.host = &local;
      }
      FlashDriverEinfoBuf e{};
      r.run(local.ti, &e);
      const std::vector<std::string> calls = local.calls();
      if (fromTheStart) {
        EXPECT_EQ(e.id, -1);
        EXPECT_STREQ(e.str, "host reply without cpu_string");
        for (const std::string& call : calls) EXPECT_NE(call.rfind("target_", 0), 0u) << call;
      } else {
        EXPECT_EQ(e.id, 0) << e.str;
        auto run = std::find(calls.begin(), calls.end(), "target_run");
        ASSERT_NE(run, calls.end());
        EXPECT_NE(std::find(calls.begin(), run, "target_write 0xe000e184"), run);  // held back
        EXPECT_NE(std::find(run, calls.end(), "target_write 0xe000e104"), calls.end());  // restored
      }
    }
  }
}

}  // namespace
