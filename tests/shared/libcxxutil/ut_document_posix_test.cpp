// Shell open on POSIX: xdg-open is started directly, with the target as its
// one argument, never through a shell; it and the browser are not left as
// children of ours.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "shared/libcxxutil/ut_document.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// Each test writes a shell script named xdg-open into a temporary directory and points PATH at it,
// so the code under test starts that script. The script answers through a file, which the test
// polls until a newline shows that the answer is complete. The second test runs both ways of
// opening over one script: the shell open finds it by name, the browser open through
// browser_reader, which needs g_browser set first.
TEST(UtDocumentPosixTest, ShellOpenHandsTheTargetToXdgOpenAsOneArgument) {
  test_support::TempDir dir;
  const std::string args = dir.join("args");
  // printf repeats its format for each argument, so a target split at its space would give several
  // bracketed lines instead of one.
  const std::string script = dir.write_file("xdg-open", "#!/bin/sh\nprintf '[%s]\\n' \"$@\" > '" + args + "'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  test_support::ScopedEnv path("PATH", dir.path().c_str());
  const std::string target = "a b.html; touch " + dir.join("planted");
  ASSERT_TRUE(ut_shell_open(target.c_str()));
  std::string text;
  // The open call does not wait for the script, so the file may not exist yet; 500 tries of 20 ms
  // allow about ten seconds.
  for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
    text = test_support::read_file(args);
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(text, "[" + target + "]\n");
  EXPECT_FALSE(std::filesystem::exists(dir.join("planted")));
  EXPECT_FALSE(ut_shell_open(nullptr));
}

// A stand-in registry whose browser is the given program, with the document last.
std::string g_browser;

// Any key but ".html" yields the command line. A value that does not fit with its terminator is
// refused, not cut.
bool browser_reader(const char* key, char* buffer, int32_t capacity, bool) {
  const std::string value = std::strcmp(key, ".html") == 0 ? "htmlfile" : g_browser + " %1";
  if (value.size() + 1 > static_cast<size_t>(capacity)) return false;
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return true;
}

TEST(UtDocumentPosixTest, OpenedProgramsAreNotLeftAsOurChildren) {
  struct Row {
    const char* what;
    bool (*open)(const char* target);
  };
  const Row rows[] = {
      {"shell open", [](const char* target) { return ut_shell_open(target); }},
      {"browser", [](const char* target) { return ut_open_in_default_browser(target, nullptr, nullptr); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test_support::TempDir dir;
    const std::string pid_file = dir.join("pid");
    // It ends as soon as it has said who it is.
    const std::string script = dir.write_file("xdg-open", "#!/bin/sh\necho $$ > '" + pid_file + "'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    test_support::ScopedEnv path("PATH", dir.path().c_str());
    g_browser = script;
    ut_set_registry_reader(browser_reader);
    const bool opened = row.open("page.html");
    // Removed before the assertion, which would leave the test with the reader still installed.
    ut_set_registry_reader(nullptr);
    ASSERT_TRUE(opened);
    std::string text;
    for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
      text = test_support::read_file(pid_file);
      if (text.find('\n') == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(text.find('\n'), std::string::npos);
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    int status = 0;
    errno = 0;
    // With WNOHANG a running child would give 0 and a zombie its pid; only a process that is not
    // our child gives -1 with ECHILD.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "neither running nor a zombie child of ours";
    EXPECT_EQ(errno, ECHILD);
  }
  ut_set_registry_reader(nullptr);
  EXPECT_FALSE(ut_shell_open("x")) << "no xdg-open along the path";
}

}  // namespace
