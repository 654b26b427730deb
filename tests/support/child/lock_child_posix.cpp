// POSIX side of the lock child: the fork mode.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lock_child_os.h"
#include "shared/gen_lockfile.h"

int lock_and_fork(const char* path, const char* dir) {
  gen_lock_handle* handle = nullptr;
  if (!gen_lockfile_simple(path, &handle, 0, -1)) return 2;
  const pid_t child = ::fork();
  if (child < 0) return 4;
  if (child == 0) return 0;  // main returns in the child: the inherited exit handler runs there
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 5;
  const bool held = std::filesystem::exists(handle->name);
  std::ofstream(std::filesystem::path(dir) / "after_fork") << (held ? "held" : "gone");
  return 0;
}
