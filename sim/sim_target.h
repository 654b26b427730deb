// A simulated LPC target as a debug probe sees it: the part's memory map
// (flash changed only through IAP, RAM blocks of their true size, the boot ROM
// with the IAP entry), the system registers of its family with their effect on
// the core and peripheral clocks, TIMER0 counting at PCLK from the target's
// clock, the register file (SP and LR banked per mode on ARM7), breakpoints,
// the application's SysTick and NVIC state on the Cortex-M parts (sim_nvic.h),
// and runs of the IAP ROM with the statuses of the user manuals. Any access
// outside the map fails, as it would on a probe. It also checks what a flash
// driver must keep (see end_operation) and takes injected faults.
//
//   sim::VirtualClock clock;
//   sim::Target target(*sim::find_part("LPC2148"), clock);
//   uint64_t v = 0;
//   std::string error;
//   target.read(0x7FFFFFF0, 16, &v, &error);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_clock.h"
#include "sim_nvic.h"
#include "sim_parts.h"

namespace sim {

// The state user code left the part in when the probe halted it.
struct TargetOptions {
  uint32_t oscHz = 12'000'000;
  bool pllConnected = true;      // ARM7 and LPC17xx: the PLL drives the core
  uint32_t pclksel0 = 0;         // LPC23xx and LPC17xx: TIMER0 field in bits 3:2
  uint32_t vpbdiv = 0;           // ARM7 with VPBDIV
  uint32_t timerPrescale = 0;    // TIMER0 PR left by user code
  uint32_t arm7Mode = 0x10;      // ARM7: the mode the core halted in (User)
  bool ircPoweredDown = false;   // LPC11xx: user code runs from the system oscillator
};

// A target run as the host function target_run asks for it.
struct RunRequest {
  uint32_t start = 0;
  uint32_t finish = 0;
  uint32_t agentSize = 0;
  uint32_t safeBegin = 0;
  uint32_t safeLength = 0;
  uint32_t timeoutMs = 0;
};

class Target;

// Runs code other than the IAP ROM (a CPU emulator). Without one, such runs
// are refused. run() returns false with *error set when the run failed; on
// success the core is halted where the code stopped (set through set_pc).
class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  virtual bool run(Target& target, const RunRequest& request, std::string* error) = 0;
};

// One IAP command as the ROM saw it.
struct IapCall {
  uint32_t command[5];
  uint32_t status;
};

// An injected fault after the run: whether it fired, how many of the calls
// it waits for came (up to the one it fired on), and which of them it waits
// for (1: the first).
struct FaultState {
  bool fired;
  int seen;
  int nth;
  bool operator==(const FaultState&) const = default;
};

class Target {
 public:
  Target(const PartSpec& part, SimClock& clock, const TargetOptions& options = {});
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  const PartSpec& part() const { return part_; }
  const FamilySpec& family() const { return family_; }
  SimClock& clock() { return clock_; }

  // ---- the probe's accesses (counted against the driver's write rules) ----
  // bits 8, 16 or 32 at an address aligned to them.
  bool read(uint32_t address, int bits, uint64_t* value, std::string* error);
  bool write(uint32_t address, int bits, uint64_t value, std::string* error);
  bool read_bytes(uint32_t address, uint32_t count, std::vector<uint8_t>* out, std::string* error);
  // Elements of 1, 2 or 4 bytes to consecutive addresses.
  bool write_elements(uint32_t address, int elementBytes, const std::vector<uint32_t>& values,
                      std::string* error);
  bool reg_read(const std::string& name, uint64_t* value, std::string* error);
  bool reg_write(const std::string& name, uint64_t value, std::string* error);
  // A breakpoint id (1 and up), or -1 with *error set.
  int32_t set_breakpoint(uint32_t address, int bits, std::string* error);
  void clear_breakpoint(int32_t id);
  size_t breakpoint_count() const { return breakpoints_.size(); }
  std::vector<uint32_t> breakpoint_addresses() const {
    std::vector<uint32_t> out;
    for (const auto& bp : breakpoints_) out.push_back(bp.second.first);
    return out;
  }
  bool run(const RunRequest& request, std::string* error);

  // ---- the host's own loading (a probe's download, not the driver's) ----
  bool load_ram(uint32_t address, const uint8_t* data, uint32_t count);
  void set_pc(uint32_t pc) { pc_ = pc; }
  uint32_t pc() const { return pc_; }

  // ---- inspection ----
  const std::vector<uint8_t>& flash() const { return flash_; }
  uint32_t cclk_hz() const;
  uint32_t pclk_timer_hz() const;
  // PLLCON as the PLL works with it (after the last valid feed).
  uint32_t pllcon() const { return pllcon_; }
  uint32_t cpsr() const { return cpsr_; }
  bool core_stopped() const { return dead_; }
  // Cortex-M: the core would take an exception as soon as it ran.
  bool exception_due() const { return exceptions_.exception_due(); }
  const std::vector<IapCall>& iap_calls() const { return iapCalls_; }
  // The RAM block that starts at the family's RAM base.
  const RamBlock& main_ram() const { return part_.ram.front(); }

  // ---- the driver's rules ----
  // RAM the driver may write besides the RAM-test word (work area, agent area,
  // the checksum word of a programming buffer).
  void allow_writes(uint32_t start, uint32_t bytes);
  void clear_allowed_writes();
  // The clock the driver measured (kHz); IAP commands must be given it.
  void set_measured_clock_khz(uint32_t khz) { measuredKhz_ = khz; }
  // The driver's IAP work area (command and result words, stack, stub),
  // which no Copy RAM to Flash source may overlap: each IAP call rewrites it.
  void set_iap_work_area(uint32_t start, uint32_t bytes) { workArea_ = {start, bytes}; }
  // Starts one driver operation: remembers PLLCON, cpsr and the exception
  // state and forgets earlier IAP failures.
  void begin_operation();
  // Ends it: every breakpoint cleared, PLLCON and (ARM7) cpsr as they were,
  // (Cortex-M) SysTick's control, the NVIC enables and pending bits too.
  // Returns every rule broken since begin_operation and forgets them.
  std::vector<std::string> end_operation();
  const std::vector<std::string>& violations() const { return violations_; }

  // ---- faults ----
  // The nth IAP command from now with this code (0: any) answers status
  // without doing anything.
  void inject_iap_status(uint32_t command, uint32_t status, int nth = 1);
  // The nth IAP run from now stops away from the return stub.
  void leave_pc_elsewhere(int nth = 1);
  // The faults injected so far, in order.
  std::vector<FaultState> fault_states() const;

  void set_agent_runner(AgentRunner* runner) { agentRunner_ = runner; }

 private:
  struct Reg {
    std::function<uint32_t()> read;
    std::function<void(uint32_t)> write;  // null: writes are ignored
  };
  enum class Kind { kFlash, kRam, kRom };
  struct Region {
    uint32_t start;
    uint32_t bytes;
    Kind kind;
    size_t ram;  // index into part_.ram for kRam
  };

  // The construction's steps, in order.
  void map_memory();
  void build_boot_rom();
  void set_clock_state();
  void set_core_state();
  void build_registers();
  void add_timer(uint32_t base);
  void add_pll(uint32_t base, bool pll0Layout);
  const Region* region_at(uint32_t address, uint32_t count) const;
  bool ram_clocked(size_t block) const;
  uint8_t* bytes_at(const Region& r, uint32_t address);
  uint32_t remapped(uint32_t address) const;
  bool mem_read(uint32_t address, uint32_t count, uint8_t* out, std::string* error);
  bool check_alive(std::string* error) const;
  void violation(std::string text);
  void note_write(uint32_t address, uint32_t count);

  void sync_timer();
  void pll_feed(uint32_t value);
  void pll_apply();
  bool pll_locked() const;
  void update_11xx_clock();

  uint32_t& sp_bank();
  uint32_t& lr_bank();
  bool ram_word_range(uint32_t address, uint32_t words, bool clockedOnly) const;
  uint32_t ram_word(uint32_t address);
  void set_ram_word(uint32_t address, uint32_t value);
  bool run_iap(const RunRequest& request, std::string* error);
  uint32_t iap_command(const uint32_t cmd[5], uint32_t result[5]);
  uint32_t iap_copy(const uint32_t cmd[5]);
  void check_iap_clock(uint32_t khz);

  const PartSpec& part_;
  const FamilySpec& family_;
  SimClock& clock_;
  TargetOptions options_;

  std::vector<uint8_t> flash_;
  std::vector<uint8_t> rom_;
  std::vector<std::vector<uint8_t>> ram_;
  std::vector<Region> regions_;
  std::map<uint32_t, Reg> regs_;
  std::vector<bool> prepared_;

  // Clocks and the PLL.
  uint32_t pllcon_ = 0, pllcfg_ = 0;          // in effect
  uint32_t pllconHeld_ = 0, pllcfgHeld_ = 0;  // written, waiting for a feed
  int feedStep_ = 0;
  int64_t lockAt_ = 0;
  uint32_t cclkcfg_ = 0;
  uint32_t vpbdiv_ = 0, pclksel0_ = 0, memmap_ = 0;
  // LPC11xx
  uint32_t mainclksel_ = 0, mainclkActive_ = 0, mainclkuen_ = 1, ahbclkdiv11_ = 1;
  uint32_t pdruncfg_ = 0, syspllclksel_ = 0;
  // LPC546xx
  uint32_t mainclkselA_ = 0, mainclkselB_ = 0, ahbclkdiv_ = 0, ahbclkctrl0_ = 0;
  bool divReq_ = false;
  bool dead_ = false;

  // TIMER0
  uint32_t tcr_ = 0, tc_ = 0, pr_ = 0, pcount_ = 0, mcr_ = 0, ir_ = 0;
  uint32_t mr_[4] = {};
  int64_t timerNs_ = 0;
  uint64_t timerFrac_ = 0;

  // Core
  uint32_t r_[13] = {};
  uint32_t spBank_[6] = {}, lrBank_[6] = {};
  uint32_t pc_ = 0, cpsr_ = 0, epsr_ = 0x01000000;
  std::map<int32_t, std::pair<uint32_t, int>> breakpoints_;
  int32_t nextBp_ = 1;

  // Rules
  std::vector<std::pair<uint32_t, uint32_t>> allowed_;
  uint32_t measuredKhz_ = 0;
  uint32_t pllconAtBegin_ = 0, cpsrAtBegin_ = 0;
  bool iapFailed_ = false;
  std::vector<std::string> violations_;
  std::vector<IapCall> iapCalls_;

  std::pair<uint32_t, uint32_t> workArea_ = {0, 0};

  // Faults
  struct RunFault {
    bool strayPc;       // the run stops away from the stub; else the status
    uint32_t command;   // 0: any
    uint32_t status;
    int nth;
    int seen = 0;
    bool fired = false;
  };
  std::vector<RunFault> runFaults_;

  AgentRunner* agentRunner_ = nullptr;
  CortexMExceptions exceptions_{part_.family};
};

}  // namespace sim
