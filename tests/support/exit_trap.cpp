/*
 * Nests exit traps as a stack: each trap saves the hooks and outer trap it finds and puts them
 * back when destroyed, so traps must end in reverse order of creation.
 */
#include "support/exit_trap.h"

ExitTrap* ExitTrap::current_ = nullptr;

ExitTrap::ExitTrap() : outer_(current_), previous_exit_(gen_exit_hook), previous_free_(gen_free_hook) {
  current_ = this;
  gen_exit_hook = hook;
}

ExitTrap::~ExitTrap() {
  gen_exit_hook = previous_exit_;
  gen_free_hook = previous_free_;
  current_ = outer_;
}

void ExitTrap::hook(int status, const char* reason) {
  ExitTrapped record;
  record.status = status;
  record.has_reason = reason != nullptr;
  if (reason != nullptr) record.reason = reason;
  // Recorded before the throw, so the trap still reports the exit after the exception is caught.
  ++current_->calls_;
  current_->last_ = record;
  throw record;
}

std::optional<ExitTrapped> run_trapped(const std::function<void()>& f) {
  ExitTrap trap;
  try {
    f();
  } catch (const ExitTrapped& ended) {
    return ended;
  }
  return std::nullopt;
}
