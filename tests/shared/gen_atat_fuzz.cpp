// "@@" argument files: a command line whose arguments name files of
// further arguments, expanded the way a program's start-up expands them.
// The input is the file's contents.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/gen_spawn.h"
#include "shared/indgen_alloc.h"
#include "support/fuzz/fuzz_support.h"

namespace {

const std::string& file_path() {
  static const std::string path = [] {
    char dir[] = "/tmp/lpc2k-fuzz-atat-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    return std::string(dir) + "/args";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  FILE* out = std::fopen(file_path().c_str(), "wb");
  if (out == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);

  std::string prog = "prog";
  std::string atat = "@@" + file_path();
  std::string tail = "tail";
  char* argv[] = {prog.data(), atat.data(), tail.data(), nullptr};
  int32_t count = 0;
  char** expanded = gen_expand_atat_args(argv, 3, &count);
  if (expanded == nullptr || count < 1 || expanded[count] != nullptr) std::abort();
  for (int32_t i = 0; i < count; ++i) {
    if (expanded[i] == nullptr) std::abort();
    fuzz_touch(expanded[i], std::string(expanded[i]).size());
  }
  if (expanded != argv) gen_free_hook(expanded);
  return 0;
}
