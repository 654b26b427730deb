// The switch section of the built DLL as its loaded image shows it, and the
// hand-over of this program's switch settings to the loaded module.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shared/gen_switch.h"
#include "shared/gen_switch_internal.h"
#include "support/message_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// The module beside this build's test programs (tests\ and src\ share a parent).
std::string module_path() {
  char self[MAX_PATH] = {};
  if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) return "";
  std::string path(self);
  path = path.substr(0, path.find_last_of("\\/"));
  path = path.substr(0, path.find_last_of("\\/"));
  return path + "\\src\\lpc2kflash.dll";
}

HMODULE load_module(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
  return LoadLibraryA(path.c_str());
}

TEST(SwitchModuleFile, SectionHoldsTheNineRecords) {
  const std::string module = module_path();
  HMODULE handle = load_module(module);
  if (handle == nullptr) GTEST_SKIP() << "module not built: " << module;
  const auto* start = static_cast<const GSwitch*>(GSwitch_FindPeSection(handle, "gswitch", false));
  const auto* end = static_cast<const GSwitch*>(GSwitch_FindPeSection(handle, "gswitch", true));
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(reinterpret_cast<const char*>(end) - reinterpret_cast<const char*>(start), 9 * 64);
  std::set<std::string> names;
  for (const GSwitch* g = start; g < end; ++g) names.insert(g->name);
  EXPECT_EQ(names.size(), 9u);
  EXPECT_EQ(names.count("RefTransportForDeliver"), 1u);
  EXPECT_EQ(names.count("SampleGSwitch"), 1u);
}

TEST(SwitchModuleFile, SettingsReachALoadedModule) {
  const std::string module = module_path();
  HMODULE handle = load_module(module);
  if (handle == nullptr) GTEST_SKIP() << "module not built: " << module;
  test_support::TempDir dir;
  test_support::ScopedEnv probe("TVK_GSW_ProbeForModule", nullptr);
  GSwitch_ResetForTests();
  GSwitch_SetModuleFileNameForTests(dir.join("module.dll").c_str());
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
  GSwitch_RegisterSharedLibrary(module.c_str(), handle);
  EXPECT_EQ(test_support::get_env("TVK_GSW_ProbeForModule"), "1");

  GSwitch_ResetForTests();
  GSwitch_SetModuleFileNameForTests(nullptr);
}

}  // namespace
