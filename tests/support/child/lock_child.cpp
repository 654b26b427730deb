// A child program for the lock-file tests, built on the module's core.
//
//   lock_child hold PATH DIR   takes the lock on PATH, creates DIR/ready, waits
//                              until DIR/stop exists (at most a minute) and
//                              returns from main without releasing the lock
//   lock_child pid DIR         writes its process id to DIR/pid and ends
//   lock_child fork PATH DIR   (POSIX) takes the lock on PATH, forks a child
//                              that returns from main at once, waits for it,
//                              writes "held" or "gone" (is the lock file
//                              still there?) to DIR/after_fork and returns
//                              from main without releasing the lock
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lock_child_os.h"
#include "shared/gen_lockfile.h"
#include "shared/indgensys.h"

#if defined(__SANITIZE_ADDRESS__)
// The exit handler of the lock files stops releasing blocks on purpose, so
// the blocks still held at exit are not leaks.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return 1; }
#endif

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string mode = argv[1];
  if (mode == "pid") {
    std::ofstream(std::filesystem::path(argv[2]) / "pid") << gen_getpid();
    return 0;
  }
  if (mode == "hold" && argc >= 4) {
    gen_lock_handle* handle = nullptr;
    bool hard = false;
    if (!gen_lockfile(argv[2], &handle, 0, -1, &hard)) return hard ? 3 : 2;
    const std::filesystem::path dir = argv[3];
    std::ofstream(dir / "ready") << "1";
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir / "stop"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;  // the exit handler releases the lock
  }
  if (mode == "fork" && argc >= 4) return lock_and_fork(argv[2], argv[3]);
  return 100;
}
