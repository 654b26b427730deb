// Zone-file cases that need a process of another user, which only POSIX
// lets a test make (as root) or find (pid 1, when not root).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "services/servicerouter_proxy/sr_zonefile.h"
#include "shared/indgen_alloc.h"
#include "shared/indgensys.h"

namespace {

uid_t owner_of(pid_t pid) {
  struct stat st;
  const std::string entry = "/proc/" + std::to_string(pid);
  return ::stat(entry.c_str(), &st) == 0 ? st.st_uid : ::geteuid();
}

// A running process of another user: a child that gives up root, or the
// init process of a user who is not root. -1 when there is none.
class ForeignProcess {
 public:
  ForeignProcess() {
    if (::geteuid() != 0) {
      if (owner_of(1) != ::geteuid()) pid = 1;
      return;
    }
    child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
      for (;;) ::pause();
    }
    // Once its /proc entry shows the other user, the child has switched.
    for (int i = 0; i < 2000 && child > 0 && owner_of(child) == ::geteuid(); ++i) ::usleep(1000);
    if (child > 0 && owner_of(child) != ::geteuid()) pid = child;
  }
  ~ForeignProcess() {
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ForeignProcess(const ForeignProcess&) = delete;
  ForeignProcess& operator=(const ForeignProcess&) = delete;

  pid_t pid = -1;

 private:
  pid_t child = -1;
};

TEST(SrZoneFilePosixTest, APidOfAnotherUsersProcessIsNoRouterOfOurs) {
  ForeignProcess foreign;
  if (foreign.pid <= 0) GTEST_SKIP() << "no process of another user to be had";
  const std::string zone = std::string("srtest_") + std::to_string(gen_getpid()) + "_foreign";
  char* file = serviceRouterFileName(zone.c_str());
  ASSERT_NE(file, nullptr);
  struct Case {
    const char* name;
    int32_t pid;
    int32_t port;
  };
  for (const Case& c : {Case{"this process", gen_getpid(), 77},
                        Case{"a running process of another user", foreign.pid, 0}}) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(file, std::ios::binary);
      out << "Port = 77\nPid = " << c.pid << "\n";
    }
    EXPECT_EQ(readServiceRouterPort(zone.c_str(), nullptr, nullptr), c.port);
  }
  removeServiceRouterFiles(zone.c_str(), nullptr, nullptr);
  gen_free_hook(file);
}

}  // namespace
