// The switch file beside the module and the switch arguments of a command
// line, read by the start-up of the switches: the input gives up to three
// arguments (each ended by a zero byte), the rest is the switch file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/gen_switch.h"
#include "shared/gen_switch_internal.h"
#include "shared/indgen_alloc.h"
#include "support/fuzz/fuzz_support.h"

namespace {

// A private directory for the module's stand-in and its switch file.
const std::string& module_path() {
  static const std::string path = [] {
    char dir[] = "/tmp/lpc2k-fuzz-switch-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    return std::string(dir) + "/module.so";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  FuzzInput in(data, size);
  std::vector<std::string> args = {"prog"};
  const int extra = in.byte() % 4;
  for (int i = 0; i < extra; ++i) args.push_back(in.until('\0'));
  const std::string file = in.rest();

  GSwitch_ResetForTests();
  GSwitch_SetModuleFileNameForTests(module_path().c_str());
  const std::string gsw = module_path().substr(0, module_path().size() - 3) + ".gsw";
  FILE* out = std::fopen(gsw.c_str(), "wb");
  if (out == nullptr) std::abort();
  std::fwrite(file.data(), 1, file.size(), out);
  std::fclose(out);

  // The command line as the host's start-up gives it: writable strings.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int32_t argc = static_cast<int32_t>(args.size());
  GSwitch_Init(&argc, argv.data());
  int32_t count = 0;
  GSwitch** list = GSwitch_List(&count, nullptr);
  for (int32_t i = 0; i < count && list != nullptr; ++i) {
    GSwitch_Get(list[i]);
    GSwitch_SourceName(list[i]);
  }
  if (list != nullptr) gen_free_hook(list);
  GSwitch_ResetForTests();
  return 0;
}
