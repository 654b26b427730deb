// POSIX has no registry: the default reader always fails. A browser, and
// xdg-open for the shell's open action, are started directly (no shell)
// through a short-lived intermediate process: the program is then not our
// child, so it never stays behind as a zombie, and nobody has to wait for it.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "shared/gen_spawn.h"
#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_cmdline.h"
#include "shared/libcxxutil/ut_document_os.h"

namespace {

// Runs argv[0], found along PATH, as a grandchild; true once it is running.
// The intermediate ends at once and is waited for here; the program's
// failure to start comes back through a pipe that closes when it starts.
bool start_detached(char* const* argv) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(report[0]);
    const pid_t program = ::fork();
    if (program == 0) {
      ::execvp(argv[0], argv);
      const int error = errno;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    ::_exit(program > 0 ? 0 : 1);
  }
  ::close(report[1]);
  int status = 0;
  pid_t waited = -1;
  if (middle > 0) {
    while ((waited = ::waitpid(middle, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  int error = 0;
  ssize_t got = -1;
  if (middle > 0) {
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
  }
  ::close(report[0]);
  // A host that reaps every child itself may have taken the intermediate's status.
  const bool middle_ok = waited != middle || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return middle > 0 && middle_ok && got == 0;
}

}  // namespace

bool ut_os_read_registry(const char*, char*, int32_t, bool) { return false; }

bool ut_os_start_browser(const char* command_line) {
  int32_t argc = 0;
  char** argv = ut_split_command_line(command_line, &argc, false, false);
  bool started = false;
  if (argv != nullptr && argc > 0) {
    // The program's name in the host's form.
    for (char* p = argv[0]; *p != '\0'; ++p) {
      if (*p == '\\') *p = '/';
    }
    started = start_detached(argv);
  }
  ut_free_argv(argv);
  return started;
}

bool ut_os_shell_open(const char* target) {
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(target), nullptr};
  return start_detached(argv);
}

int32_t ut_os_wait_single(int32_t process, int32_t timeout_ms) {
  int32_t code = 0;
  const int32_t ended = gen_wait_processes(&code, false, static_cast<uint32_t>(timeout_ms < 0 ? -1 : timeout_ms),
                                           &process, 1);
  if (ended == process) return 0;
  return ended == 0 ? 258 : -1;
}
