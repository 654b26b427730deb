// The switch section of the built module as the ELF file shows it, and the
// hand-over of this program's switch settings to the loaded module.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "shared/gen_switch.h"
#include "shared/gen_switch_internal.h"
#include "support/message_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// The module beside this build's test programs (tests/ and src/ share a parent).
std::string module_path() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  std::string path(self, static_cast<size_t>(length));
  path = path.substr(0, path.rfind('/'));
  path = path.substr(0, path.rfind('/'));
  return path + "/src/lpc2kflash.so";
}

std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

TEST(SwitchModuleFile, SectionHoldsTheNineRecords) {
  const std::string module = module_path();
  if (access(module.c_str(), R_OK) != 0) GTEST_SKIP() << "module not built: " << module;
  // "[Nr] Name Type Address Off Size ES Flg Lk Inf Al"
  std::istringstream lines(run("readelf -SW '" + module + "'"));
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    const size_t at = line.find(" gswitch ");
    if (at == std::string::npos) continue;
    found = true;
    std::istringstream fields(line.substr(at));
    std::string name, type, address, offset, size, entry_size, flags;
    fields >> name >> type >> address >> offset >> size >> entry_size >> flags;
    EXPECT_EQ(type, "PROGBITS");
    EXPECT_EQ(std::stoul(size, nullptr, 16), 9u * 64u) << line;
    EXPECT_NE(flags.find('W'), std::string::npos) << line;
    EXPECT_NE(flags.find('A'), std::string::npos) << line;
  }
  EXPECT_TRUE(found) << "no gswitch section in " << module;
}

TEST(SwitchModuleFile, SettingsReachALoadedModule) {
  const std::string module = module_path();
  if (access(module.c_str(), R_OK) != 0) GTEST_SKIP() << "module not built: " << module;
  test_support::TempDir dir;
  test_support::ScopedEnv probe("TVK_GSW_ProbeForModule", nullptr);
  GSwitch_ResetForTests();
  GSwitch_SetModuleFileNameForTests(dir.join("module.so").c_str());
  {
    MessageSinkCapture quiet;
    char a0[] = "prog";
    char a1[] = "-TVKArgXProbeForModule";
    char* argv[] = {a0, a1, nullptr};
    int32_t argc = 2;
    GSwitch_Init(&argc, argv);
  }
  // Our own child-argument step set the variable; take it away, so that only
  // the module's own initialisation can set it again.
  test_support::set_env("TVK_GSW_ProbeForModule", nullptr);

  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  GSwitch_RegisterSharedLibrary(module.c_str(), handle);
  EXPECT_EQ(test_support::get_env("TVK_GSW_ProbeForModule"), "1");
  // The module stays loaded: its switch state is still referenced from it.

  GSwitch_ResetForTests();
  GSwitch_SetModuleFileNameForTests(nullptr);
}

}  // namespace
