// Makes fatal paths testable in-process: while an ExitTrap lives, the exit
// hook records the status and reason and throws ExitTrapped instead of ending
// the process. The destructor restores the previous exit hook and also
// gen_free_hook, in case the code under test replaced it.
//
//   ExitTrap trap;
//   EXPECT_THROW(gen_error_exit(2, "bad"), ExitTrapped);
//   EXPECT_EQ(trap.last().status, 2);
// or in one step:
//   std::optional<ExitTrapped> ended = run_trapped([] { gen_exit_ok(); });
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shared/indgen_alloc.h"

// Thrown by the trap's exit hook (test-only).
struct ExitTrapped {
  int status = 0;
  bool has_reason = false;  // false when the hook got a null reason
  std::string reason;
};

class ExitTrap {
 public:
  ExitTrap();
  ~ExitTrap();
  ExitTrap(const ExitTrap&) = delete;
  ExitTrap& operator=(const ExitTrap&) = delete;

  int calls() const { return calls_; }
  const ExitTrapped& last() const { return last_; }

 private:
  static void hook(int status, const char* reason);

  static ExitTrap* current_;
  ExitTrap* outer_;
  gen_exit_fn previous_exit_;
  gen_free_fn previous_free_;
  int calls_ = 0;
  ExitTrapped last_;
};

// Runs f under an ExitTrap; the record of the trapped exit, or nullopt when f
// returned normally.
std::optional<ExitTrapped> run_trapped(const std::function<void()>& f);
