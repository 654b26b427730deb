// The exception state a running application leaves on a simulated Cortex-M
// part: SysTick's control, reload and current-value words and the NVIC's
// set/clear-enable and set/clear-pending words (one per 32 interrupts of the
// family), as registers on the system bus, and whether the core takes an
// exception as soon as it runs. ARM7 parts have none of it. SysTick does not
// count here: only its control word matters, and COUNTFLAG reads 0; its own
// pending bit (in the interrupt control register) is not modelled.
//
//   sim::CortexMExceptions nvic(sim::Family::kLpc17xx);
//   nvic.write(sim::kNvicIser, 1u << 5);
//   nvic.write(sim::kNvicIspr, 1u << 5);
//   nvic.exception_due();  // true
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_parts.h"

namespace sim {

constexpr uint32_t kSystCsr = 0xE000E010;
constexpr uint32_t kSystRvr = 0xE000E014;
constexpr uint32_t kSystCvr = 0xE000E018;
constexpr uint32_t kNvicIser = 0xE000E100;
constexpr uint32_t kNvicIcer = 0xE000E180;
constexpr uint32_t kNvicIspr = 0xE000E200;
constexpr uint32_t kNvicIcpr = 0xE000E280;

// The interrupts of the family's NVIC, from the user manuals; 0 on ARM7.
uint32_t nvic_interrupts(Family family);

class CortexMExceptions {
 public:
  explicit CortexMExceptions(Family family);

  // Word addresses of the registers the part has; an NVIC word beyond the
  // family's interrupts is not among them.
  std::vector<uint32_t> addresses() const;
  uint32_t read(uint32_t address) const;
  void write(uint32_t address, uint32_t value);

  // SysTick counting with its interrupt on, or an interrupt both enabled and
  // pending.
  bool exception_due() const;

  // Remembers SysTick's control word, the enables and the pending bits;
  // changes() names each that now differs from what was remembered.
  void remember();
  std::vector<std::string> changes() const;

 private:
  struct State {
    uint32_t csr = 0;
    std::vector<uint32_t> enabled, pending;
  };
  // The bits of NVIC word w that have an interrupt behind them.
  uint32_t implemented(uint32_t w) const;

  uint32_t interrupts_;
  uint32_t words_;
  uint32_t rvr_ = 0, cvr_ = 0;
  State now_, remembered_;
};

class Target;

// Arms the part as a running application leaves it, through the bus:
// SysTick reloading every millisecond and counting with its interrupt on,
// and interrupt irq enabled and pending. False with *error when a write failed.
bool arm_application_exceptions(Target& target, uint32_t irq, std::string* error);

}  // namespace sim
