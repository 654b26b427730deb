// The code-agent runner: loads a short routine into target RAM, sets a
// breakpoint on its last instruction and its argument registers, has the
// host run the target, and judges from the program counter whether the
// agent finished, stalled or hit an exception. Every target access is a
// flat call-back to the host.
#pragma once

#include <cstdint>

#include "services/flash/flashdriver_flat.h"

// One register setting; a list holds at most 32 and ends at the first empty
// name (a full list has no end mark).
struct AgentRegister {
  char name[16];
  uint64_t value;
  uint8_t is_addr;
};

constexpr int32_t AGENT_REGISTER_MAX = 32;

// Runs image (descriptor->agent_size bytes of units of instruction_bits, 16
// or 32, in host order) on target ti; on a Cortex-M core with the
// application's exceptions held back (flash_exception_hold.h). Success leaves
// error->id 0; failures land in error (id 4, -1 or the host's). Without an
// error record nothing is judged. A CPU string that cannot be read ends the
// run before anything on the target is changed, with or without a record.
// flash_address_register, when given, names the register whose value a
// stalled agent's message shows.
void run_agent(uint64_t ti, const void* image, AgentRunDescriptor* descriptor,
               uint8_t instruction_bits, const AgentRegister* registers,
               const char* flash_address_register, FlashDriverEinfoBuf* error);

// Reads the fault registers of ti's processor (their values show only in
// the host traffic log) and discards them.
void flash_dump_fault_registers(uint64_t ti);
