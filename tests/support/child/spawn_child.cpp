// A child program for the process tests; it uses nothing of the module, so
// what it reports is what its own C runtime made of its command line.
//
//   spawn_child print ARG...    writes "argc=N" and one line "|" + hex bytes per ARG to stdout
//   spawn_child exit N          ends with status N
//   spawn_child sleep SECONDS   sleeps, then ends with status 0
//   spawn_child create NAME     creates the empty file NAME in its working directory
//   spawn_child env NAME        writes the value of NAME (or "<unset>") to stdout
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* mode = argv[1];
  if (std::strcmp(mode, "print") == 0) {
    std::printf("argc=%d\n", argc - 2);
    for (int i = 2; i < argc; ++i) {
      std::printf("|");
      for (const unsigned char* p = reinterpret_cast<const unsigned char*>(argv[i]); *p != 0; ++p) {
        std::printf("%02x", *p);
      }
      std::printf("\n");
    }
    return std::fflush(stdout) == 0 ? 0 : 101;
  }
  if (argc < 3) return 100;
  if (std::strcmp(mode, "exit") == 0) return std::atoi(argv[2]);
  if (std::strcmp(mode, "sleep") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    return 0;
  }
  if (std::strcmp(mode, "create") == 0) {
    FILE* file = std::fopen(argv[2], "w");
    return (file != nullptr && std::fclose(file) == 0) ? 0 : 102;
  }
  if (std::strcmp(mode, "env") == 0) {
    const char* value = std::getenv(argv[2]);
    std::printf("%s\n", value != nullptr ? value : "<unset>");
    return std::fflush(stdout) == 0 ? 0 : 101;
  }
  return 100;
}
