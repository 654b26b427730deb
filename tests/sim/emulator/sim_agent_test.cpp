// Block CRCs on simulated LPC parts whose target runs the module's CRC agent
// on the emulator: a sector is programmed through the part's IAP ROM, then
// the module's block CRC (over the host-exchange seam, answered by the
// simulated host) must equal the CRC of what was programmed, computed by the
// agent on the part's own core, with every driver rule of the part kept.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "services/flash/flash_crc.h"
#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_host_seam.h"
#include "services/flash/flashdriver_server.h"
#include "cpu_emulator_agent.h"
#include "sim_host.h"
#include "sim_job.h"
#include "sim_nvic.h"
#include "sim_target.h"

namespace {

class CurrentServer {
 public:
  CurrentServer() : server_(new FlashDriver_Server(nullptr, 0, 0)), saved_(currentFlashServer) {
    currentFlashServer = server_;
  }
  ~CurrentServer() {
    currentFlashServer = saved_;
    server_->release();
  }

 private:
  FlashDriver_Server* server_;
  FlashDriver_server_Impl* saved_;
};

// Programs count bytes of data at flash address dst through the IAP ROM, as
// a probe's own download would.
void program(sim::Target& target, uint32_t sector, uint32_t dst, const std::vector<uint8_t>& data) {
  const uint32_t base = target.main_ram().base;
  const uint32_t cmd = base + 0x100, result = base + 0x120, stub = base + 0x200, src = base + 0x1000;
  ASSERT_TRUE(target.load_ram(src, data.data(), static_cast<uint32_t>(data.size())));
  const bool arm7 = target.part().family == sim::Family::kArm7;
  std::string error;
  if (arm7) {
    ASSERT_TRUE(target.reg_write("CPSR", 0xF3, &error)) << error;
  }
  const int32_t bp = target.set_breakpoint(stub, 16, &error);
  ASSERT_GT(bp, 0) << error;
  const std::vector<std::vector<uint32_t>> commands = {
      {50, sector, sector, 0, 0},
      {51, dst, src, static_cast<uint32_t>(data.size()), target.cclk_hz() / 1000}};
  for (const auto& words : commands) {
    ASSERT_TRUE(target.write_elements(cmd, 4, words, &error)) << error;
    ASSERT_TRUE(target.reg_write("r0", cmd, &error));
    ASSERT_TRUE(target.reg_write("r1", result, &error));
    ASSERT_TRUE(target.reg_write("sp", base + 0x800, &error));
    ASSERT_TRUE(target.reg_write("lr", stub | 1, &error));
    sim::RunRequest run;
    run.start = target.family().iapEntry;
    run.finish = stub;
    run.timeoutMs = 5000;
    ASSERT_TRUE(target.run(run, &error)) << error;
    uint64_t status = 1;
    ASSERT_TRUE(target.read(result, 32, &status, &error)) << error;
    ASSERT_EQ(status, 0u) << "IAP command " << words[0];
  }
  target.clear_breakpoint(bp);
  if (arm7) {
    ASSERT_TRUE(target.reg_write("CPSR", 0x10, &error));
  }
  target.end_operation();  // the download is no driver's doing
}

// On the Cortex-M part also with the application's SysTick and an interrupt
// armed, which the agent's run must not take.
TEST(SimulatedPartAgents, BlockCrcOfAProgrammedSectorIsComputedByTheAgent) {
  const struct {
    const char* part;
    bool armed;
  } cases[] = {{"LPC1768", false}, {"LPC1768", true}, {"LPC2148", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.part) + (c.armed ? ", exceptions armed" : ""));
    sim::VirtualClock clock;
    sim::Target target(*sim::find_part(c.part), clock);
    sim::SimHost host(target);
    sim::EmulatorAgentRunner runner(host);
    std::vector<uint8_t> image(4096);
    std::mt19937 rng(1768);
    for (auto& b : image) b = static_cast<uint8_t>(rng());
    program(target, 1, 0x1000, image);
    std::string why;
    if (c.armed) {
      ASSERT_TRUE(sim::arm_application_exceptions(target, 4, &why)) << why;
    }

    CurrentServer server;
    flash_set_host_exchange(&sim::SimHost::exchange_hook, &host);
    target.begin_operation();
    fd_set_ebr(sim::SimHost::kBankHandle, 0, 0, 0, 8, 4096, true, 256);
    FlashDriverEinfoBuf error{};
    const uint32_t crc = flash_agent_block_crc(sim::SimHost::kBankHandle, 1, &error);
    const std::vector<std::string> broken = target.end_operation();
    flash_set_host_exchange(nullptr, nullptr);

    EXPECT_EQ(error.id, 0) << error.str;
    EXPECT_EQ(crc, static_cast<uint32_t>(crc32(0, image.data(), 4096)));
    EXPECT_EQ(host.calls_of("target_run"), 1);
    EXPECT_EQ(host.calls_of("target_readarray8"), 0);
    EXPECT_EQ(runner.last_run().stop, CpuEmulator::Stop::reached) << runner.last_run().what;
    EXPECT_TRUE(broken.empty()) << broken.front();
  }
}

// The whole road: the loaded module flashes a simulated LPC1768 over the
// in-process link and answers block_crc for every programmed sector; the job
// compares each with the image's CRC. The sectors are larger than 2048 bytes,
// so each CRC is the Thumb agent's, run on the emulated Cortex-M3.
TEST(SimulatedPartAgents, ModuleBlockCrcsOfAFlashedLpc1768ComeFromTheAgent) {
  sim::WallClock clock;
  sim::Target target(*sim::find_part("LPC1768"), clock);
  sim::SimHost host(target);
  sim::EmulatorAgentRunner runner(host);
  sim::JobOptions job;
  job.modulePath = LPC2K_MODULE_FILE;
  job.dbDir = LPC2K_DATA_DIR;
  job.image.resize(5 * 4096 + 100);
  std::mt19937 rng(1768);
  for (auto& b : job.image) b = static_cast<uint8_t>(rng());
  const sim::JobResult r = sim::run_flash_job(job, host, sim::JobEvents());
  ASSERT_TRUE(r.ok) << r.failedStep << ": " << r.message;
  for (const std::string& breach : r.ruleBreaches) ADD_FAILURE() << breach;
  EXPECT_EQ(runner.runs(), 6);  // one agent run per programmed sector
  EXPECT_EQ(runner.last_run().stop, CpuEmulator::Stop::reached) << runner.last_run().what;
  EXPECT_EQ(host.calls_of("target_readarray8"), 0);
}

}  // namespace
