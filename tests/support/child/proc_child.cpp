// A child program for the process-runner tests.
//
//   proc_child out TEXT          writes TEXT to standard output
//   proc_child err TEXT          writes TEXT to standard error
//   proc_child both OUT ERR      OUT to standard output, then ERR to standard error
//   proc_child big N             N bytes of CR LF-ended lines to standard output, untranslated
//   proc_child env NAME...       "NAME=value" (or "NAME unset") per name, then the first
//                                two entries of its environment, one per line
//   proc_child envall NAME       every entry of its environment named NAME, one per line
//   proc_child stdin [N]         the bytes of its standard input (at most N) as hexadecimal pairs
//   proc_child lines             "one", "two" and "rest" without a final line feed
//   proc_child exit N            ends with status N
//   proc_child sleep SECONDS     sleeps, then ends with status 0
//   proc_child grandchild S      starts "proc_child sleep S" on its own standard
//                                handles and ends at once
//   proc_child cwd               its working directory
//   proc_child args FILE ...     writes its further arguments, one per line, to FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "proc_child_os.h"
#include "shared/gen_spawn.h"

extern char** environ;

int main(int argc, char** argv) {
  untranslated_standard_streams();
  if (argc < 2) return 100;
  const std::string mode = argv[1];
  if (mode == "stdin") {
    long limit = argc >= 3 ? std::atol(argv[2]) : -1;
    int c;
    while (limit-- != 0 && (c = std::getchar()) != EOF) std::printf("%02x", c);
    return 0;
  }
  if (mode == "lines") {
    std::fputs("one\ntwo\nrest", stdout);
    return 0;
  }
  if (mode == "cwd") {
    std::printf("%s", std::filesystem::current_path().string().c_str());
    return 0;
  }
  if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* v = std::getenv(argv[i]);
      if (v != nullptr) {
        std::printf("%s=%s\n", argv[i], v);
      } else {
        std::printf("%s unset\n", argv[i]);
      }
    }
    for (int i = 0; i < 2 && environ[i] != nullptr; ++i) std::printf("%s\n", environ[i]);
    return 0;
  }
  if (argc < 3) return 100;
  if (mode == "envall") {
    const std::string prefix = std::string(argv[2]) + "=";
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) std::printf("%s\n", *e);
    }
    return 0;
  }
  if (mode == "out") return std::fputs(argv[2], stdout) >= 0 ? 0 : 101;
  if (mode == "err") return std::fputs(argv[2], stderr) >= 0 ? 0 : 101;
  if (mode == "both" && argc >= 4) {
    std::fputs(argv[2], stdout);
    std::fflush(stdout);
    std::fputs(argv[3], stderr);
    return 0;
  }
  if (mode == "big") {
    const long n = std::atol(argv[2]);
    std::string text;
    for (long i = 0; static_cast<long>(text.size()) < n; ++i) text += "line " + std::to_string(i) + "\r\n";
    text.resize(static_cast<size_t>(n));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "grandchild") {
    const char* child[] = {argv[0], "sleep", argv[2], nullptr};
    int32_t handle = 0;
    return gen_spawn_argv_simple(argv[0], child, &handle, -1, -1, -1, 0) ? 0 : 102;
  }
  if (mode == "args") {
    std::ofstream file(argv[2]);
    for (int i = 3; i < argc; ++i) file << argv[i] << "\n";
    return 0;
  }
  return 100;
}
