/*
 * Checks how the program directory is worked out and used, along with program search, redirect
 * files, build-tree detection, path expansion and comparison, and the user, host and system names.
 * Many tests run a table of inputs through one function; where text comes back it is compared as
 * an optional value, so a null answer is just another expected result. Some functions remember an
 * answer for the whole process, so the fixtures clear the caches before and after each of their
 * tests and only then set the program directory a test needs. Tests that change the current
 * directory put it back, because it too belongs to the whole process.
 */
#include "shared/gen_progdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_path.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"
#include "support/dirsconf_test_support.h"
#include "support/message_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_os.h"

namespace {

using namespace dirsconf_test;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

std::string real_cwd() { return test_support::current_dir(); }
using test_support::change_dir;

// The optional is dereferenced unchecked, so path must be one that gen_full_path can answer.
std::string full(const std::string& path) { return *take(gen_full_path(path.c_str())); }

// The current directory the platform reports after changing into dir.
std::string real_cwd_of(const std::string& dir) {
  // A directory can be reported under another spelling than the one used to enter it, for instance
  // when a symbolic link lies on the way. Entering it and asking gives the spelling that can be
  // compared with gen_getcwd.
  const std::string saved = real_cwd();
  // When the directory cannot be entered nothing has changed yet, so there is nothing to restore
  // and the empty string marks the failure.
  if (change_dir(dir) != 0) return {};
  const std::string result = real_cwd();
  change_dir(saved);
  return result;
}

class ProgdirTest : public testing::Test {
 protected:
  // Without this reset a program directory or build-tree answer remembered by an earlier test
  // would be returned here, and the result would depend on test order.
  void SetUp() override { reset_all_caches(); }
  void TearDown() override { reset_all_caches(); }
  TempDir tree_;
};

TEST_F(ProgdirTest, ProgramDirectoryComesFromTheRecordedProgramPath) {
  const std::string bin = tree_.make_dir("bin");
  tree_.write_file("bin/" + program_file("tool"), "x");
  {
    // A path with a "." and a ".." in it still gives the directory's full form.
    ScopedProgramPath program(joined(tree_, "bin/../bin/./" + program_file("tool")));
    EXPECT_EQ(view(gen_getprogdir()), full(bin));
    // This compares pointers, not text: the second call has to hand back the very block the first
    // one gave.
    EXPECT_EQ(gen_getprogdir(), gen_getprogdir()) << "cached";
    EXPECT_EQ(view(gen_getprogdir2()), full(bin));
  }
  // An explicit directory replaces the one already derived from the program path, even though that
  // answer was cached just above.
  gen_setprogdir(tree_.path().c_str());
  EXPECT_EQ(view(gen_getprogdir()), full(tree_.path()));
}

TEST_F(ProgdirTest, MissingProgramWarnsOnceAndIsRetried) {
  const std::string missing = joined(tree_, "nowhere/" + program_file("prog"));
  ScopedProgramPath program(missing);
  MessageSinkCapture sink;
  EXPECT_EQ(gen_getprogdir(), nullptr);
  // The repeated call fails again but must stay silent, which is why exactly one message is
  // expected after two failures.
  EXPECT_EQ(gen_getprogdir(), nullptr);
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(sink.messages()[0].code, 4);
  EXPECT_EQ(sink.messages()[0].text, "gen_getprogdir(): for " + missing +
                                         " returns NULL\n\tmost likely gen_init() was not called "
                                         "with the correct argv[0] value");
  // Not cached: once the program is there it is found.
  tree_.make_dir("nowhere");
  // Only now does the recorded path name a real file. The next call therefore has to look at the
  // disk again instead of repeating the earlier null, and it adds no message.
  tree_.write_file("nowhere/" + program_file("prog"), "x");
  EXPECT_EQ(view(gen_getprogdir()), full(joined(tree_, "nowhere")));
  EXPECT_EQ(sink.messages().size(), 1u);
}

// progdir/ holds tool, pathdir/ holds tool and other, progdir/sub/ holds
// nested, and progdir/dirprog.exe is a directory.
class FindProgramTest : public ProgdirTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: its cache reset would otherwise undo the gen_setprogdir
    // call at the end of this method.
    ProgdirTest::SetUp();
    progdir_ = tree_.make_dir("progdir");
    pathdir_ = tree_.make_dir("pathdir");
    tree_.make_dir("progdir/sub");
    // The name looks like a program but belongs to a directory, so a search that only asked
    // whether the path exists would wrongly accept it.
    tree_.make_dir("progdir/dirprog.exe");
    tree_.write_file("progdir/" + program_file("tool"), "x");
    tree_.write_file("pathdir/" + program_file("tool"), "x");
    tree_.write_file("pathdir/" + program_file("other"), "x");
    tree_.write_file("progdir/sub/" + program_file("nested"), "x");
    gen_setprogdir(progdir_.c_str());
  }
  std::string progdir_;
  std::string pathdir_;
};

TEST_F(FindProgramTest, SearchesProgramDirectoryThenPath) {
  // PATH starts with a directory this test does not create, so the search has to pass over a
  // missing element and go on to pathdir_.
  ScopedEnv path("PATH", (joined(tree_, "empty") + kListSep + pathdir_).c_str());
  struct Case {
    const char* name;
    bool look_in_progdir;
    Text expected;
  };
  // The name found is the one asked for; on Windows the file has ".exe" added.
  const Case cases[] = {
      {"tool", true, progdir_ + kSep + "tool"},
      {"tool", false, pathdir_ + kSep + "tool"},
      {"other", true, pathdir_ + kSep + "other"},
      {"missing", true, std::nullopt},
      {"dirprog.exe", true, std::nullopt},
      {"", true, std::nullopt},
      {nullptr, true, std::nullopt},
  };
  // "tool" exists in both directories, so its two rows show the order: progdir_ wins when the flag
  // is set, and with the flag off the search goes straight to PATH. "other" is only in pathdir_,
  // which shows that a miss in the program directory falls through to PATH.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(take(gen_find_program(c.name, c.look_in_progdir, false)), c.expected);
  }
  // The directory form runs the same kind of search but returns the place without the program's
  // name.
  EXPECT_EQ(take(gen_find_program_dir("tool", false, true)), pathdir_);
}

TEST_F(FindProgramTest, NameWithDirectoryIsNeverSearchedAlongPath) {
  ScopedEnv path("PATH", (progdir_ + kListSep + pathdir_).c_str());
  const std::string cwd = real_cwd();
  // A name with a directory part is resolved against the current directory, so both searches must
  // run before the directory is put back. The results are kept in locals and judged afterwards.
  ASSERT_EQ(change_dir(progdir_), 0);
  const Text nested = take(gen_find_program(native("sub/nested").c_str(), false, true));
  const Text tool_elsewhere = take(gen_find_program(native("sub/tool").c_str(), true, true));
  ASSERT_EQ(change_dir(cwd), 0);
  EXPECT_EQ(nested, full(progdir_) + kSep + "sub" + kSep + "nested");
  // A file called tool lies directly in progdir_ and pathdir_, yet "sub/tool" names neither of
  // them. Dropping the directory part, or joining only the base name to a PATH element, would find
  // one by mistake.
  EXPECT_EQ(tool_elsewhere, std::nullopt);
}

TEST_F(FindProgramTest, EmptyPathElementMeansCurrentDirectory) {
  // The list begins with its separator, so the first element is empty. "other" can only be found
  // through that element, since the second one names a directory that is not created here.
  ScopedEnv path("PATH", (std::string(1, kListSep) + joined(tree_, "empty")).c_str());
  const std::string cwd = real_cwd();
  ASSERT_EQ(change_dir(pathdir_), 0);
  const Text found = take(gen_find_program("other", false, true));
  ASSERT_EQ(change_dir(cwd), 0);
  EXPECT_EQ(found, full(pathdir_) + kSep + "other");
}

// The new entry goes in front of the old value. With PATH unset the result is the directory alone,
// without a trailing separator, because that would add an empty element and so bring the current
// directory into the search.
TEST_F(FindProgramTest, PrependProgramDirectoryToPath) {
  {
    ScopedEnv path("PATH", "old");
    EXPECT_EQ(gen_path_prepend_progdir(), 1);
    EXPECT_EQ(test_support::get_env("PATH"), full(progdir_) + kListSep + "old");
  }
  ScopedEnv path("PATH", nullptr);
  EXPECT_EQ(gen_path_prepend_progdir(), 1);
  EXPECT_EQ(test_support::get_env("PATH"), full(progdir_));
}

// The separator is a semicolon on every platform here, not kListSep. Leading and repeated
// separators are skipped, and the returned position points just behind the element, at the next
// separator or at the end of the string.
TEST(PathListNext, SplitsAtSemicolonsAndCutsLongElements) {
  struct Step {
    std::string element;
    std::string rest;  // what the returned position points at
  };
  struct Case {
    const char* list;
    int32_t capacity;
    std::vector<Step> steps;
  };
  // Capacity counts characters without the terminator. In ";;abc;d" with capacity 2 the two
  // separators are skipped, "ab" is stored, the "c" is dropped, and the position moves to ";d", so
  // a cut element never continues in the next step. Capacity 0 gives null at once.
  const Case cases[] = {
      {";;abc;d", 2, {{"ab", ";d"}, {"d", ""}}},
      {"one;two", 16, {{"one", ";two"}, {"two", ""}}},
      {";;;", 8, {}},
      {"", 8, {}},
      {"x", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    char buffer[32];
    const char* position = c.list;
    for (const Step& step : c.steps) {
      position = gen_path_list_next(position, buffer, c.capacity);
      ASSERT_NE(position, nullptr);
      EXPECT_EQ(std::string(buffer), step.element);
      EXPECT_EQ(std::string(position), step.rest);
    }
    // After the listed steps the next call must answer null. For rows without steps this is the
    // first call, made on the list itself.
    EXPECT_EQ(gen_path_list_next(position, buffer, c.capacity), nullptr);
  }
  // Four bytes go with a capacity of 3, which leaves the extra byte for the terminator.
  char buffer[4];
  EXPECT_EQ(gen_path_list_next(nullptr, buffer, 3), nullptr);
}

// Only the first line counts, without its line end. A relative target starts at the directory that
// holds the file: "../other" read in inst becomes the tree's "other". Backslashes work as
// separators on every platform, and "." parts are removed from absolute targets too.
TEST_F(ProgdirTest, RedirectFileIsResolvedAgainstItsDirectory) {
  const std::string dir = tree_.make_dir("inst");
  const std::string home = tree_.make_dir("home");
  ScopedEnv home_env("HOME", home.c_str());
  const std::string absolute = joined(tree_, "abs/./x");
  struct Case {
    const char* label;
    Text contents;  // nothing: no file
    Text expected;
  };
  const Case cases[] = {
      {"relative", "../other\n", joined(tree_, "other")},
      {"relative, backslashes", "..\\other\\sub\r\n", joined(tree_, "other/sub")},
      {"home", "~/tools", home + kSep + "tools"},
      {"absolute", absolute + "\n", joined(tree_, "abs/x")},
      {"no file", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt},
      {"empty first line", "\nsecond\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases share one file name, so the previous case's file has to go first; otherwise "no
    // file" would read old contents.
    test_support::remove_tree(joined(tree_, "inst/.redirect_host32"));
    // An optional holding "" still writes a file, which keeps the "empty file" case distinct from
    // "no file".
    if (c.contents) tree_.write_file("inst/.redirect_host32", *c.contents);
    EXPECT_EQ(take(gen_read_redirect(dir.c_str(), ".redirect_host32")), c.expected);
  }
}

// The answer is 1 when the directory has neither target nor defaults in it and its parent holds
// both src/target and src/configuration. A redirect file moves the question to the directory it
// names.
TEST_F(ProgdirTest, BuildTreeAnswerFollowsTheMarkerDirectories) {
  struct Case {
    const char* label;
    std::vector<const char*> dirs;  // made below the case's root
    const char* bin;                // the directory tested
    const char* redirect;           // first line of its .redirect_host32, or null
    int expected;
  };
  // In the redirect rows the starting directory alone would give the opposite answer. From x/bin,
  // "..\\..\\other" leads to other, whose parent holds the sources, so the answer is 1. From bin,
  // "../x/other" leads to x/other, and x has no src, so the answer is 0.
  const Case cases[] = {
      {"build tree", {"bin", "src/target", "src/configuration"}, "bin", nullptr, 1},
      {"with target", {"bin/target", "src/target", "src/configuration"}, "bin", nullptr, 0},
      {"with defaults", {"bin/defaults", "src/target", "src/configuration"}, "bin", nullptr, 0},
      {"no sources", {"bin"}, "bin", nullptr, 0},
      {"no configuration sources", {"bin", "src/target"}, "bin", nullptr, 0},
      {"redirect into a build tree", {"x/bin", "other", "src/target", "src/configuration"}, "x/bin",
       "..\\..\\other", 1},
      {"redirect out of a build tree", {"bin", "x/other", "src/target", "src/configuration"}, "bin",
       "../x/other", 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own root, case0, case1 and so on, so marker directories made for one row
    // cannot change the answer of the next.
    const std::string root = "case" + std::to_string(index++) + "/";
    for (const char* dir : c.dirs) fs::create_directories(joined(tree_, root + dir));
    const std::string bin = joined(tree_, root + c.bin);
    if (c.redirect != nullptr) tree_.write_file(root + c.bin + "/.redirect_host32", c.redirect);
    EXPECT_EQ(gen_is_build_tree_dir(bin.c_str()), c.expected);
  }
  EXPECT_EQ(gen_is_build_tree_dir(nullptr), 0);
}

TEST_F(ProgdirTest, BuildTreeAnswersForTheProgramDirectoryAreCached) {
  fs::create_directories(joined(tree_, "bin"));
  fs::create_directories(joined(tree_, "src/target"));
  fs::create_directories(joined(tree_, "src/configuration"));
  gen_setprogdir(joined(tree_, "bin").c_str());
  EXPECT_EQ(gen_is_build_tree(), 1);
  EXPECT_EQ(gen_is_build_tree_cached(), 1);
  // This marker would turn the answer to 0, as the uncached query at the end confirms. The two
  // calls in between still say 1 because they repeat what was remembered for the program
  // directory.
  fs::create_directories(joined(tree_, "bin/target"));
  EXPECT_EQ(gen_is_build_tree(), 1);
  EXPECT_EQ(gen_is_build_tree_cached(), 1);
  EXPECT_EQ(gen_is_build_tree_dir(joined(tree_, "bin").c_str()), 0);
}

TEST_F(ProgdirTest, PathExpansion) {
  const std::string cwd = real_cwd();
  const std::string home = kWindows ? "C:\\home" : "/home/u";
  ScopedEnv home_env("HOME", home.c_str());
  struct Case {
    const char* name;
    Text expected;
  };
  // Only a tilde that stands alone or is followed by a separator means HOME, so "~user/x" is
  // treated as an ordinary relative name below the current directory. A URL comes back untouched,
  // since removing its ".." or changing its slashes would alter its meaning. Empty stays empty and
  // null stays null.
  const Case cases[] = {
      {"~", home},
      {"~/", home},
      {"~//x/./y", home + kSep + "x" + kSep + "y"},
      {"~user/x", cwd + kSep + native("~user/x")},
      {"rel/../file", cwd + kSep + "file"},
      {"/abs/./x/../y", native("/abs/y")},
      {"http://host/a/../b", "http://host/a/../b"},
      {"", ""},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(take(gen_path_expand(c.name)), c.expected);
  }
  {
    // Without HOME the tilde is kept and the name is not placed below the current directory; only
    // the separators take the platform's form.
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(take(gen_path_expand("~")), "~");
    EXPECT_EQ(take(gen_path_expand("~/x")), native("~/x"));
  }
  struct InCase {
    const char* dir;
    const char* name;
    Text expected;
  };
  // A relative name is joined to dir and tidied, but dir itself is not made absolute: "base" with
  // "x/../y" gives "base/y". A null dir stands for the current directory. Names that are absolute
  // or start with the tilde ignore dir, and an empty name does not turn into dir.
  const InCase in_cases[] = {
      {"base", "x/../y", native("base/y")},
      {nullptr, "x", cwd + kSep + "x"},
      {"base", "~/z", home + kSep + "z"},
      {"base", "/abs/./q", native("/abs/q")},
      {"base", "", ""},
      {"base", nullptr, std::nullopt},
  };
  for (const InCase& c : in_cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(take(gen_path_expand_in(c.dir, c.name)), c.expected);
  }
}

TEST(PathIsWithin, PrefixEndsAtAComponentBoundary) {
  struct Case {
    const char* path;
    const char* dir;
    int expected;
  };
  // "C:\\ab" begins with the text "C:\\a", but the match stops inside a component, so it is not
  // within. Case and separator style are ignored, and ".." is resolved first: "C:\\a\\..\\b" is
  // really "C:\\b". A root such as "/" already ends at a boundary, and a path lies within itself.
  const Case cases[] = {
      {"C:\\ab", "C:\\a", 0},
      {"C:\\a\\b", "c:/a", 1},
      {"C:\\a", "c:/a/", 1},
      {"C:\\a\\..\\b", "C:\\a", 0},
      {"/x/y", "/", 1},
      {"C:\\x", "C:\\", 1},
      {"same", "same", 1},
      {"a", nullptr, 0},
      {nullptr, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path != nullptr ? c.path : "(null)") + " in " + (c.dir != nullptr ? c.dir : "(null)"));
    EXPECT_EQ(gen_path_is_within(c.path, c.dir), c.expected);
  }
}

TEST(SameFile, ComparesFullPathsWithoutRegardToCaseOrSeparators) {
  const std::string cwd = real_cwd();
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // The table stores bare pointers, so this string must be a named variable that outlives it.
  const std::string here = cwd + kSep + "x";
  const Case cases[] = {
      {"C:\\a\\", "c:/A", 1},
      {nullptr, nullptr, 1},
      {"a", nullptr, 0},
      {nullptr, "a", 0},
      {"x", here.c_str(), 1},
      {"d/../x", "x", 1},
      {"a", "b", 0},
      {"", "x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a != nullptr ? c.a : "(null)") + " vs " + (c.b != nullptr ? c.b : "(null)"));
    EXPECT_EQ(gen_same_file(c.a, c.b), c.expected);
    EXPECT_EQ(gen_same_file_bool(c.a, c.b), c.expected != 0);
    EXPECT_EQ(gen_same_file_quick(c.a, c.b), c.expected);
  }
  // The quick form gives up on differing base names alone.
  EXPECT_EQ(gen_same_file_quick("d1/a", "d2/b"), 0);
  // "a/b/.." resolves to "a", but its last component is "..", so the quick form answers 0 where
  // gen_same_file answers 1. The two are interchangeable only when equal files also end in the
  // same name.
  EXPECT_EQ(gen_same_file_quick("a/b/..", "a"), 0) << "base names differ, so no full-path check";
  EXPECT_EQ(gen_same_file("a/b/..", "a"), 1);
}

TEST_F(ProgdirTest, CurrentDirectoryFollowsChanges) {
  const std::string cwd = real_cwd();
  EXPECT_EQ(view(gen_getcwd()), cwd);
  ASSERT_EQ(change_dir(tree_.path()), 0);
  // The query is made while the process is inside the tree, and the one after the return must
  // differ again, so a remembered directory would fail here.
  const Text moved = view(gen_getcwd());
  ASSERT_EQ(change_dir(cwd), 0);
  EXPECT_EQ(moved, real_cwd_of(tree_.path()));
  EXPECT_EQ(view(gen_getcwd()), cwd);
  EXPECT_STREQ(gen_dot(), ".");
}

TEST_F(ProgdirTest, UserNameIsTheLoginName) {
  const Text name = take(gen_user_name());
  EXPECT_EQ(name, test_support::login_name());
  EXPECT_EQ(take(gen_user_name()), name) << "a new copy each time";
}

TEST_F(ProgdirTest, ApplicationDataDirectory) {
  const std::string config = tree_.make_dir("config");
  ScopedEnv app_data(test_support::app_data_variable(), config.c_str());
  EXPECT_EQ(view(gen_app_data_dir()), config);
}

TEST_F(ProgdirTest, ApplicationDataFallsBackToUsersBesideTheProgram) {
  if (kWindows) GTEST_SKIP() << "the shell's own folder always answers on Windows";
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  const std::string bin = tree_.make_dir("bin");
  // With neither variable set the result is built from the program directory's parent: bin gives
  // Users beside it, then the login name, or "default" when there is none. The program directory
  // must therefore be set before the query.
  gen_setprogdir(bin.c_str());
  char* user = gen_user_name();
  const std::string expected = joined(tree_, "Users") + kSep + (user != nullptr ? user : "default");
  gen_free_hook(user);
  EXPECT_EQ(view(gen_app_data_dir()), expected);
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST_F(ProgdirTest, HomeDirectoryIsTheVariable) {
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(gen_home_dir(), nullptr);
  }
  // An unset variable gave null just before, and that null must not stick. The value comes back
  // exactly as it was set.
  ScopedEnv home("HOME", "/some/home");
  EXPECT_EQ(view(gen_home_dir()), "/some/home");
}

TEST(WindowsOsName, WordsForPlatformAndVersion) {
  struct Case {
    uint32_t platform, major, minor;
    const char* service_pack;
    const char* expected;
  };
  // The service pack follows the name after one space, and null or "" adds nothing. Versions
  // without a name of their own, such as 5.3 or 10.0 on platform 2, give plain "Windows" but still
  // keep the service pack text.
  const Case cases[] = {
      {1, 4, 0, "", "Windows 95"},
      {1, 4, 10, "", "Windows 98"},
      {1, 5, 0, "", "Windows"},
      {2, 4, 0, "Service Pack 6", "Windows NT Service Pack 6"},
      {2, 5, 0, nullptr, "Windows 2000"},
      {2, 5, 1, "Service Pack 3", "Windows XP Service Pack 3"},
      {2, 5, 2, "", "Windows Server2003"},
      {2, 5, 3, "", "Windows"},
      {2, 6, 0, "", "Windows Vista"},
      {2, 6, 1, "Service Pack 1", "Windows 7 Service Pack 1"},
      {2, 6, 2, "", "Windows"},
      {2, 10, 0, "SP", "Windows SP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    char buffer[64];
    EXPECT_STREQ(gen_windows_os_name(buffer, sizeof buffer, c.platform, c.major, c.minor, c.service_pack),
                 c.expected);
  }
  // Eight bytes hold the seven letters of "Windows" and the terminator, so " XP" is dropped and
  // the text stays terminated.
  char small[8];
  EXPECT_STREQ(gen_windows_os_name(small, sizeof small, 2, 5, 1, ""), "Windows") << "cut to fit";
}

TEST_F(ProgdirTest, OsNameSlots) {
  ASSERT_NE(gen_os_name(0), nullptr);
  // Slots 0 and 1 hold equal text at different addresses; the indexes just outside that range give
  // null.
  EXPECT_STREQ(gen_os_name(0), gen_os_name(1));
  EXPECT_NE(gen_os_name(0), gen_os_name(1)) << "each slot has its own copy";
  EXPECT_EQ(gen_os_name(2), nullptr);
  EXPECT_EQ(gen_os_name(-1), nullptr);
  if (kWindows) {
    EXPECT_EQ(std::strncmp(gen_os_name(0), "Windows", 7), 0);
  }
}

TEST_F(ProgdirTest, HostNames) {
  const std::string expected = test_support::host_name();
  ASSERT_FALSE(expected.empty());
  EXPECT_STREQ(gen_gethostname(), expected.c_str());
  const char* full_name = gen_host_name(true);
  ASSERT_NE(full_name, nullptr);
  // The full name depends on the machine's network set-up, so the test only asks that it is not
  // empty and that a second call returns the same pointer.
  EXPECT_NE(full_name[0], '\0');
  EXPECT_EQ(gen_host_name(true), full_name);
  EXPECT_STREQ(gen_host_name(true), full_name);
}

TEST(HostExecutable, IsThisTestProgram) {
  const Text path = take(gen_host_executable_path());
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(gen_is_absolute_path(path->c_str()));
  // The expected name is the test binary's own, so renaming the build target means changing it
  // here. Case is ignored in the comparison.
  EXPECT_EQ(gen_strcasecmp(gen_basename(path->c_str()), kWindows ? "test_shared.exe" : "test_shared"), 0) << *path;
}

}  // namespace
