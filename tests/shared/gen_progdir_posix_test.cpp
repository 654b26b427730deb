// POSIX side of the program-directory tests: the application-data
// directory's fallback to $HOME/.config.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shared/gen_progdir.h"
#include "support/dirsconf_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace dirsconf_test;
using test_support::ScopedEnv;

TEST(ProgdirPosix, ApplicationDataIsXdgThenHomeConfig) {
  reset_all_caches();
  test_support::TempDir tree;
  const std::string config = tree.make_dir("config");
  const std::string home = tree.make_dir("home");
  ScopedEnv home_env("HOME", home.c_str());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
    EXPECT_EQ(view(gen_app_data_dir()), config);
  }
  EXPECT_EQ(view(gen_app_data_dir()), config) << "cached";
  gen_progdir_reset_for_tests();
  {
    // A relative or missing XDG directory is passed over for $HOME/.config,
    // which is made when missing.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(view(gen_app_data_dir()), home + "/.config");
    EXPECT_TRUE(std::filesystem::is_directory(home + "/.config"));
  }
  reset_all_caches();
}

}  // namespace
