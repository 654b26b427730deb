// Module initialisation: the program name and path, one switch initialisation
// per process, the "PROGRAM_ARGS" record, the path separator and the
// shut-down records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/gen_path.h"
#include "shared/gen_switch.h"
#include "shared/gen_switch_internal.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "support/fake_log_host.h"
#include "support/message_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_os.h"

namespace {

using test_support::ScopedEnv;

// This program's own file, as the platform names it.
std::string self_path() { return test_support::executable_path(); }

// Owns a writable argc/argv pair for gen_init, which receives pointers to both the count and the
// vector and can therefore shorten the list or replace it. A copy would still have vector_
// pointing into the source's pointers_, so use each instance where it was built.
class ArgVector {
 public:
  explicit ArgVector(std::vector<std::string> args) : storage_(std::move(args)) {
    // The pointers are taken after the strings have moved into storage_, because a short string
    // keeps its characters inside the string object and a move changes their address.
    for (std::string& s : storage_) pointers_.push_back(s.data());
    // The closing null is not part of count_: {"/p/first", "a"} gives a count of 2 and three
    // pointers, as for main.
    pointers_.push_back(nullptr);
    count_ = static_cast<int32_t>(storage_.size());
    vector_ = pointers_.data();
  }
  int32_t* argc() { return &count_; }
  char*** argv() { return &vector_; }
  // Reads through count_ and vector_ rather than storage_, so the result shows the list as
  // gen_init left it.
  std::vector<std::string> current() const {
    std::vector<std::string> out;
    for (int32_t i = 0; i < count_; ++i) out.emplace_back(vector_[i]);
    return out;
  }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
  int32_t count_;
  char** vector_;
};

// Puts the once-flags of initialisation and switches back before and after
// each test and keeps the program name, separator and environment as found.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before a test can run initialisation, which sets the separator itself.
    separator_ = gen_get_path_separator();
    GSwitch_ResetForTests();
    gen_init_reset_for_tests();
    // No switch file of the test program's name is ever read.
    GSwitch_SetModuleFileNameForTests(dir_.join("module.so").c_str());
  }
  void TearDown() override {
    GSwitch_ResetForTests();
    GSwitch_SetModuleFileNameForTests(nullptr);
    gen_init_reset_for_tests();
    vp_reset_for_tests();
    gen_set_path_separator(separator_);
  }

  // These members are built before SetUp and destroyed after TearDown, so both switch resets
  // happen while the three switch variables are still under the fixture's control.
  test_support::TempDir dir_;
  ScopedProgramName name_{nullptr};
  ScopedEnv log_switch_{"TVK_GSW_KestoLogArgsOnStartup", nullptr};
  ScopedEnv ref_switch_{"TVK_GSW_RefTransportForDeliver", nullptr};
  ScopedEnv probe_switch_{"TVK_GSW_Probe", nullptr};
  char separator_ = '/';
};

// The name is the part after the last slash or backslash, less a final ".exe" in whatever case.
// "archive.exe.gz" keeps its whole name because the extension is not at the end, and a path ending
// in a separator gives an empty name, not null. The path itself is kept unchanged.
TEST_F(InitTest, ProgramNameFromThePath) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"C:\\tools\\bin\\PROG.EXE", "PROG"},
      {"/opt/bin/app.Exe", "app"},
      {"/opt/bin/tool.bat", "tool.bat"},
      {"/opt/bin/archive.exe.gz", "archive.exe.gz"},
      {"/opt/bin/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // There is no reset between rows, so each call must replace the name and path of the one
    // before.
    gen_init_from_path(c.path, 0, 2);
    ASSERT_NE(gen_get_program_name(), nullptr);
    EXPECT_STREQ(gen_get_program_name(), c.name);
    EXPECT_STREQ(gen_get_program_path(), c.path);
  }
}

// A path without a directory cannot locate the program, so both "prog" and the empty path are
// replaced by the running executable's own path, and the name is derived from that.
TEST_F(InitTest, RelativeOrEmptyPathGivesTheHostExecutable) {
  const std::string self = self_path();
  std::string name = self.substr(self.find_last_of("/\\") + 1);
  // The length test comes first because size() - 4 would wrap for a shorter name and compare would
  // throw.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  for (const char* path : {"prog", ""}) {
    SCOPED_TRACE(path);
    gen_init_from_path(path, 0, 2);
    ASSERT_NE(gen_get_program_path(), nullptr);
    EXPECT_EQ(gen_get_program_path(), self);
    EXPECT_EQ(gen_get_program_name(), name);
  }
}

// Issues the same warning with a null name and then with an empty one. The two captured texts must
// be equal, so an empty name leaves no stray prefix.
TEST_F(InitTest, EmptyProgramNameGivesNoMessagePrefix) {
  gen_message_fn saved = gen_message_sink;
  // The sink is global; the default handler is installed so that the text reaches stderr, where
  // the capture can see it, and the saved sink goes back at the end.
  gen_message_sink = genout_default_handler;
  std::string without_name;
  {
    ScopedProgramName none(nullptr);
    StderrCapture capture;
    gen_warning("%s\n", "text");
    without_name = capture.stop();
  }
  gen_init_from_path("/opt/bin/", 0, 2);
  StderrCapture capture;
  gen_warning("%s\n", "text");
  EXPECT_EQ(capture.stop(), without_name);
  gen_message_sink = saved;
}

// The first gen_init removes its switch argument from the list and applies it. The second leaves
// its own switch argument in the list and the value unchanged, yet still replaces the program name
// and path.
TEST_F(InitTest, SwitchInitialisationRunsOnce) {
  ArgVector first({"/p/first", "-TVKZRefTransportForDeliver", "a"});
  gen_init(first.argc(), first.argv(), 0, 2);
  EXPECT_EQ(first.current(), (std::vector<std::string>{"/p/first", "a"}));
  EXPECT_FALSE(GSwitch_Get(&RefTransportForDeliver));

  ArgVector second({"/p/second", "-TVKXRefTransportForDeliver"});
  gen_init(second.argc(), second.argv(), 0, 2);
  EXPECT_EQ(second.current(), (std::vector<std::string>{"/p/second", "-TVKXRefTransportForDeliver"}));
  EXPECT_FALSE(GSwitch_Get(&RefTransportForDeliver));
  EXPECT_STREQ(gen_get_program_name(), "second");
  EXPECT_STREQ(gen_get_program_path(), "/p/second");

  // The host's export after the module's own initialisation changes nothing.
  char a0[] = "host";
  char a1[] = "-TVKXRefTransportForDeliver";
  char* argv[] = {a0, a1, nullptr};
  GSwitch_SORegistrationCallback("/host/path", 2, argv);
  EXPECT_FALSE(GSwitch_Get(&RefTransportForDeliver));
  // The source still names the command line, so the late callback altered neither the value nor
  // its origin.
  EXPECT_STREQ(GSwitch_SourceName(&RefTransportForDeliver), "Command Line");
}

TEST_F(InitTest, InitialisationSetsThePlatformSeparator) {
  // Starting from '/' makes the change visible on Windows, where a backslash must replace it.
  gen_set_path_separator('/');
  gen_init_from_path("/p/x", 0, 2);
  EXPECT_EQ(gen_get_path_separator(), test_support::is_windows() ? '\\' : '/');
}

// Arguments are joined with single spaces. One holding a space is quoted, one holding a tab is
// not, and an empty one adds nothing after its space, so {"p", ""} gives "p ". Switch arguments
// are gone before the record is made. The log switch at "0" or an empty program argument gives no
// record.
TEST_F(InitTest, ProgramArgsRecord) {
  // Two such runs and a space make one argument of 201 characters, which must arrive uncut.
  const std::string long_arg(100, 'x');
  struct Case {
    std::vector<std::string> args;
    const char* log_switch;  // TVK_GSW_KestoLogArgsOnStartup, or null
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"a.exe", "x y", "z"}, nullptr, {"a.exe \"x y\" z"}},
      {{"/bin/tool", "tab\there"}, nullptr, {"/bin/tool tab\there"}},
      {{"p", long_arg + " " + long_arg, "q"}, nullptr, {"p \"" + long_arg + " " + long_arg + "\" q"}},
      {{"p", ""}, nullptr, {"p "}},
      {{"prog", "-TVKArgXProbe", "b"}, nullptr, {"prog b"}},
      {{"a.exe", "x y", "z"}, "0", {}},
      {{"", "x"}, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " of " + std::to_string(c.args.size()));
    // Switch initialisation runs once per process, so without both resets a later row would ignore
    // its own arguments and environment value.
    GSwitch_ResetForTests();
    gen_init_reset_for_tests();
    ScopedEnv env("TVK_GSW_KestoLogArgsOnStartup", c.log_switch);
    FakeLogHost host;
    host.register_table();
    ArgVector v(c.args);
    gen_init(v.argc(), v.argv(), 0, 2);
    std::vector<std::string> logged;
    for (const DecodedLogRecord& r : host.records_with_category("PROGRAM_ARGS")) {
      EXPECT_EQ(r.type, KESTO_TYPE_MESSAGE);
      logged.push_back(r.text);
    }
    // Comparing whole lists also checks the number of records: one, or none where the row expects
    // an empty list.
    EXPECT_EQ(logged, c.expected);
  }
}

// The first six records come from the first call and the last two from the second, which stops
// right after entering. The WSACleanup records are expected on every platform.
TEST_F(InitTest, DestructRunsOnce) {
  FakeLogHost host;
  host.register_table();
  gen_init_from_path("/p/x", 0, 2);
  gen_destruct();
  gen_destruct();
  std::vector<std::string> logged;
  for (const DecodedLogRecord& r : host.records_with_category("indgeninit")) logged.push_back(r.text);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "gen_destruct: entered", "gen_destruct: calling gen_destruct_tvk",
                        "gen_destruct: returned from gen_destruct_tvk", "gen_destruct: calling WSACleanup",
                        "gen_destruct: returned from WSACleanup", "gen_destruct: returning",
                        "gen_destruct: entered", "gen_destruct: returning early"}));
  // Name and path stay valid.
  EXPECT_STREQ(gen_get_program_name(), "x");
  EXPECT_STREQ(gen_get_program_path(), "/p/x");
}

}  // namespace
