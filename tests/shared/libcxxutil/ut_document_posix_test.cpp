// Shell open on POSIX: xdg-open is started directly, with the target as its
// one argument, never through a shell.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "shared/libcxxutil/ut_document.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

TEST(UtDocumentPosixTest, ShellOpenHandsTheTargetToXdgOpenAsOneArgument) {
  test_support::TempDir dir;
  const std::string args = dir.join("args");
  const std::string script = dir.write_file("xdg-open", "#!/bin/sh\nprintf '[%s]\\n' \"$@\" > '" + args + "'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  test_support::ScopedEnv path("PATH", dir.path().c_str());
  const std::string target = "a b.html; touch " + dir.join("planted");
  ASSERT_TRUE(ut_shell_open(target.c_str()));
  std::string text;
  for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
    text = test_support::read_file(args);
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(text, "[" + target + "]\n");
  EXPECT_FALSE(std::filesystem::exists(dir.join("planted")));
  EXPECT_FALSE(ut_shell_open(nullptr));
}

}  // namespace
