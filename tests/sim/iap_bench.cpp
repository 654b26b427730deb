/*
 * Makes one IAP call on a simulated part and hands back what the ROM answered. The constructor
 * picks the work area and permits writes to it; each call then fills it with the command and the
 * stub, sets the registers, runs to the breakpoint on the stub and reads three result words.
 * Target and clock live on between calls, so a prepare made in one call counts for the next.
 */
#include "iap_bench.h"

#include <gtest/gtest.h>

namespace sim_test {

IapBench::IapBench(const char* part, const sim::TargetOptions& options)
    : target(*sim::find_part(part), clock, options) {
  const sim::FamilySpec& f = target.family();
  work_ = f.family == sim::Family::kLpc546xx ? f.ramBase + 0x100 : f.ramBase;
  // 292 bytes reach from the command words to the end of the four bytes kept for the stub at
  // offset 288.
  target.allow_writes(work_, 292);
}

IapResult IapBench::call(std::array<uint32_t, 5> command) {
  IapResult r;
  std::string error;
  const bool arm7 = target.part().family == sim::Family::kArm7;
  const uint32_t stub = work_ + 288;
  for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(target.write(work_ + 4 * i, 32, command[i], &error)) << error;
  EXPECT_TRUE(target.write(stub, 16, 0xE7FE, &error)) << error;
  uint64_t cpsr = 0;
  // On ARM7 the mode must change before SP and LR are written, as each mode has its own pair. The
  // old cpsr is put back after the run.
  if (arm7) {
    target.reg_read("cpsr", &cpsr, &error);
    target.reg_write("cpsr", 0xF3, &error);
  }
  target.reg_write("R0", work_, &error);
  target.reg_write("R1", work_ + 20, &error);
  target.reg_write("SP", work_ + 284, &error);
  target.reg_write("LR", arm7 ? stub : stub | 1, &error);
  if (!arm7) target.reg_write("EPSR", 0x01000000, &error);
  const int32_t bp = target.set_breakpoint(stub, 16, &error);
  sim::RunRequest run;
  run.start = target.family().iapEntry;
  run.finish = stub;
  run.timeoutMs = 5000;
  // Both conditions count: a run may stop somewhere other than the stub.
  r.ran = target.run(run, &r.error) && target.pc() == stub;
  target.clear_breakpoint(bp);
  if (arm7) target.reg_write("cpsr", cpsr, &error);
  for (uint32_t i = 0; i < 3; ++i) {
    uint64_t v = 0;
    target.read(work_ + 20 + 4 * i, 32, &v, &error);
    r.words[i] = static_cast<uint32_t>(v);
  }
  return r;
}

uint32_t IapBench::flash_word(uint32_t address) const {
  const std::vector<uint8_t>& f = target.flash();
  // The top byte is widened first, because shifting a byte of 0x80 or more by 24 would overflow a
  // signed int.
  return f[address] | f[address + 1] << 8 | f[address + 2] << 16 | static_cast<uint32_t>(f[address + 3]) << 24;
}

}  // namespace sim_test
