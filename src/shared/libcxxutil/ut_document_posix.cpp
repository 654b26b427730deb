// POSIX has no registry: the default reader always fails, and opening goes
// to xdg-open, started directly (no shell) with the target as its one argument.
#include <spawn.h>
#include <sys/types.h>

#include "shared/gen_spawn.h"
#include "shared/libcxxutil/ut_document_os.h"

extern char** environ;

bool ut_os_read_registry(const char*, char*, int32_t, bool) { return false; }

bool ut_os_shell_open(const char* target) {
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(target), nullptr};
  pid_t pid = 0;
  return ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0;
}

int32_t ut_os_wait_single(int32_t process, int32_t timeout_ms) {
  int32_t code = 0;
  const int32_t ended = gen_wait_processes(&code, false, static_cast<uint32_t>(timeout_ms < 0 ? -1 : timeout_ms),
                                           &process, 1);
  if (ended == process) return 0;
  return ended == 0 ? 258 : -1;
}
