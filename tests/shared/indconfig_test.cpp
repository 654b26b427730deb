/*
 * Checks how the installation, user and tool directories are found and in which order
 * configuration files are searched, against real files in a temporary tree. The fixture names
 * "prog" in that tree as the program directory, and a test then lays down marker files and
 * directories before it asks its questions. That order matters, because answers are cached in
 * process-wide state, which the fixture clears before and after a test. A second fixture moves the
 * type 2 installation away from the program directory, so that the places searched become distinct
 * and their order can be observed.
 */
#include "shared/indconfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shared/gen_path.h"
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

// A temporary tree with the program directory "prog" in it; the user
// configuration directory is fixed through TVK_VAL_CFG_DIR.
class ConfigTest : public testing::Test {
 protected:
  // The reset comes first, so that the program directory set in the last step is not touched by it
  // and no answer from an earlier test is left over.
  void SetUp() override {
    reset_all_caches();
    prog_ = tree_.make_dir("prog");
    // This is a path and nothing more: the directory is not made here, and a test that needs it to
    // exist creates it.
    user_ = joined(tree_, "user");
    gen_setprogdir(prog_.c_str());
  }
  // Clears the caches once more, so that later tests in the same process, also those outside this
  // fixture, do not meet paths that point into this tree.
  void TearDown() override { reset_all_caches(); }

  std::string dir(const std::string& relative) const { return joined(tree_, relative); }
  void make(const std::string& relative) const { fs::create_directories(joined(tree_, relative)); }
  // Makes the parent directories first, so that a test can name a nested file without preparing
  // its directory. The default contents serve where a file just has to exist.
  void write(const std::string& relative, const std::string& contents = "x") const {
    fs::create_directories(fs::path(joined(tree_, relative)).parent_path());
    tree_.write_file(relative, contents);
  }

  TempDir tree_;
  std::string prog_;
  std::string user_;
  // A null value leaves the variable unset, so settings in the environment of whoever runs the
  // tests do not reach the code. As members, both take effect before SetUp runs; a test that wants
  // a value nests its own ScopedEnv.
  ScopedEnv user_env_{"TVK_VAL_CFG_DIR", nullptr};
  ScopedEnv tools_env_{"TVK_REDIRECT_TOOLS_PATH", nullptr};
};

// The expected values do not depend on the platform the tests are built for: "win64" is the answer
// elsewhere too.
TEST_F(ConfigTest, ConstantAnswers) {
  EXPECT_STREQ(gen_host_platform_name(), "win64");
  EXPECT_EQ(gen_use_host64_dir(), 1);
  EXPECT_STREQ(gen_redirect_tools_var(), "TVK_REDIRECT_TOOLS_PATH");
  gen_noop_config();
}

// The plain case: with no redirect file, source tree or RTOS marker, types 2, 3 and 4 share the
// program directory, and the derived directories are that path with a fixed name appended.
TEST_F(ConfigTest, InstallDirectoriesAreTheProgramDirectory) {
  for (int type : {2, 3, 4}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(view(gen_getinstalldir(type)), prog_);
    // Both sides are char pointers, so this compares addresses, not texts: the second call has to
    // return the same stored string.
    EXPECT_EQ(gen_getinstalldir(type), gen_getinstalldir(type)) << "cached";
    EXPECT_EQ(view(gen_getinstallconfigdir(type)), native(prog_ + "/config"));
    EXPECT_EQ(view(gen_getsitedefaultconfigdir(type)), native(prog_ + "/defaults"));
    // Another address comparison: for a given type the two functions must answer from the same
    // stored string.
    EXPECT_EQ(gen_site_defaults_dir(type), gen_getsitedefaultconfigdir(type));
  }
  EXPECT_EQ(view(gen_install_config_dir4()), native(prog_ + "/config"));
  EXPECT_EQ(gen_install_config_dir4(), gen_getinstallconfigdir(4)) << "one shared slot";
  EXPECT_EQ(view(gen_gettargetdir()), native(prog_ + "/target"));
  EXPECT_EQ(take(gen_progdir_file("x.cfg")), native(prog_ + "/x.cfg"));
}

// The relative path in the file is taken from the program directory and normalized, with the line
// end dropped: prog/../elsewhere/tools becomes elsewhere/tools. The derived directories must
// follow the move as well.
TEST_F(ConfigTest, RedirectFileMovesTheInstallation) {
  make("elsewhere/tools");
  write("prog/.redirect_host32", "../elsewhere/tools\n");
  const std::string moved = dir("elsewhere/tools");
  for (int type : {2, 3, 4}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(view(gen_getinstalldir(type)), moved);
  }
  EXPECT_EQ(view(gen_getinstallconfigdir(2)), moved + kSep + "config");
  EXPECT_EQ(view(gen_getsitedefaultconfigdir(3)), moved + kSep + "defaults");
  EXPECT_EQ(view(gen_gettargetdir()), moved + kSep + "target");
}

// With a "src" tree beside the program directory, the derived directories come from there instead
// of from "prog". The names differ from an installation: the install configuration is in
// configuration/tvk_internal, not in "config".
TEST_F(ConfigTest, BuildTreeTakesTheSourceDirectories) {
  make("src/target");
  make("src/configuration");
  EXPECT_EQ(view(gen_getsitedefaultconfigdir(2)), dir("src/configuration/defaults"));
  EXPECT_EQ(view(gen_getinstallconfigdir(3)), dir("src/configuration/tvk_internal"));
  EXPECT_EQ(view(gen_install_config_dir4()), dir("src/configuration/tvk_internal"));
  EXPECT_EQ(view(gen_gettargetdir()), dir("src/target"));
}

// The once-only state belongs to a function, not to a type: three bad types in a row give one
// message, and the next function still gives its own.
TEST_F(ConfigTest, UnsupportedTypesWarnOncePerFunction) {
  MessageSinkCapture sink;
  struct Case {
    const char* (*query)(int);
    const char* warning;
  };
  const Case cases[] = {
      {gen_getinstalldir, "gen_getinstalldir(): Unsupported install type"},
      {gen_getinstallconfigdir, "gen_getinstallconfigdir(): Unsupported install type"},
      {gen_getsitedefaultconfigdir, "gen_getsitedefaultconfigdir(): Unsupported install type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    // Drops the message of the previous function, so that the count below belongs to this one
    // alone.
    sink.clear();
    EXPECT_EQ(c.query(5), nullptr);
    EXPECT_EQ(c.query(1), nullptr);
    EXPECT_EQ(c.query(0), nullptr);
    // Has to be an ASSERT, since the next two lines read element 0 and must not run on an empty
    // list.
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_EQ(sink.messages()[0].code, 4);
    EXPECT_EQ(sink.messages()[0].text, c.warning);
  }
}

// The program path lies in "gone", which is never created, so no program directory can be derived
// from it, and whatever builds on it must answer null.
TEST_F(ConfigTest, NoProgramDirectoryWarnsOnce) {
  const std::string missing = dir("gone/" + program_file("prog"));
  ScopedProgramPath program(missing);
  MessageSinkCapture sink;
  EXPECT_EQ(gen_getinstalldir(4), nullptr);
  EXPECT_EQ(gen_getinstalldir(2), nullptr);
  EXPECT_EQ(gen_getinstallconfigdir(2), nullptr);
  EXPECT_EQ(gen_gettargetdir(), nullptr);
  // Four failing queries leave two messages. The inner lookup of the program directory reports
  // first, then gen_getinstalldir; its second call and the two derived queries stay silent.
  std::vector<std::string> texts;
  for (const CapturedMessage& m : sink.messages()) texts.push_back(m.text);
  const std::string tail = " returns NULL\n\tmost likely gen_init() was not called with the correct argv[0] value";
  EXPECT_EQ(texts, (std::vector<std::string>{"gen_getprogdir(): for " + missing + tail,
                                             "gen_getinstalldir(): for " + missing + tail}));
}

// Every directory the configuration search looks in, in its order, on an
// installation whose type-2 directory was set apart from the program
// directory (only possible with the RTOS marker).
class ConfigSearchTest : public ConfigTest {
 protected:
  // The base part must run first because it clears the caches and names the program directory. The
  // marker file has to be there before the install directory is set, as the setter returns 0
  // without it.
  void SetUp() override {
    ConfigTest::SetUp();
    write("prog/.rtos_is_velmorant", "yes\n");
    inst2_ = tree_.make_dir("inst2");
    // A fatal failure in SetUp keeps the test body from running, so the tests below can rely on
    // two separate installation directories.
    ASSERT_EQ(gen_set_rtos_install_dir(inst2_.c_str()), 1);
    gen_set_user_config_dir(user_.c_str());
  }

  // The directories in search order, by role.
  std::vector<std::string> all_dirs() const {
    // Sixteen bytes are enough for any 32-bit int: "v", up to 11 characters for the number and the
    // terminator make 13.
    char version[16];
    std::snprintf(version, sizeof version, "v%d", gen_version_major_only());
    // The tests pick entries by index, so the positions are fixed: 0 and 1 are the user
    // directories, 2 and 3 the install configuration of types 2 and 4, and 4 and 5 their defaults.
    return {user_ + kSep + version,
            user_,
            inst2_ + kSep + "config",
            prog_ + kSep + "config",
            inst2_ + kSep + "defaults",
            prog_ + kSep + "defaults"};
  }

  // Puts name into every directory, then checks that the search finds them
  // one after another as each found copy is removed.
  void expect_order(const std::vector<std::string>& order, const std::function<Text()>& search) {
    // Copies go into all six directories, also those missing from the given order. A directory
    // that should be skipped but is searched then shows up as a wrong hit instead of going
    // unnoticed.
    for (const std::string& d : all_dirs()) {
      fs::create_directories(d);
      // write_file takes a path relative to the tree, so the tree's path and one separator are cut
      // off the front: with a tree at /t, /t/user becomes "user".
      tree_.write_file(d.substr(tree_.path().size() + 1) + kSep + "board.cfg", "x");
    }
    for (const std::string& d : order) {
      SCOPED_TRACE(d);
      EXPECT_EQ(search(), d + kSep + "board.cfg");
      // Removing the copy just found uncovers the next directory in the order; without this, every
      // pass would find the first one again.
      fs::remove(d + kSep + "board.cfg");
    }
  }

  std::string inst2_;
};

// The type list ends at 0. Both configuration directories come before both defaults directories,
// so the search goes through the types once for each kind of directory, not through both kinds for
// one type.
TEST_F(ConfigSearchTest, FromTheMostPersonalDirectoryToTheSiteDefaults) {
  const int types[] = {2, 4, 0};
  const std::vector<std::string> dirs = all_dirs();
  expect_order(dirs, [&] { return take(gen_find_config_file(types, false, "board.cfg", 4)); });
  EXPECT_EQ(take(gen_find_config_file(types, false, "board.cfg", 4)), std::nullopt);
}

TEST_F(ConfigSearchTest, DefaultsOnlySkipsUserAndInstallConfiguration) {
  const int types[] = {2, 4, 0};
  const std::vector<std::string> dirs = all_dirs();
  expect_order({dirs[4], dirs[5]}, [&] { return take(gen_find_config_file(types, true, "board.cfg", 4)); });
  // The four copies in the user and install configuration directories still exist here, so finding
  // nothing shows that they are not looked at.
  EXPECT_EQ(take(gen_find_config_file(types, true, "board.cfg", 4)), std::nullopt);
}

// Type 7 contributes no directory but does not stop the search. Type 2 is not in the list, so its
// directories, entries 2 and 4, are left out of the expected order although they hold copies.
TEST_F(ConfigSearchTest, UnsupportedTypeInTheListIsSkipped) {
  MessageSinkCapture sink;
  const int types[] = {7, 4, 0};
  const std::vector<std::string> dirs = all_dirs();
  expect_order({dirs[0], dirs[1], dirs[3], dirs[5]},
               [&] { return take(gen_find_config_file(types, false, "board.cfg", 4)); });
  EXPECT_EQ(take(gen_find_config_file(types, false, "board.cfg", 4)), std::nullopt);
  // Five searches have run by now, four in expect_order and one above. The two messages come from
  // the first of them, one for the configuration directory and one for the defaults directory.
  EXPECT_EQ(sink.messages().size(), 2u) << "one warning from each derived-directory query";
}

// The extra directory ranks between the user directories and the installation. Type 4 is not
// listed, so the copies under the program directory must not be found.
TEST_F(ConfigSearchTest, GivenDirectoryComesAfterTheUserDirectories) {
  const int types[] = {2, 0};
  const std::string extra = dir("extra");
  std::vector<std::string> dirs = all_dirs();
  fs::create_directories(extra);
  tree_.write_file("extra/board.cfg", "x");
  expect_order({dirs[0], dirs[1], extra, dirs[2], dirs[4]},
               [&] { return take(gen_find_config_file_in(types, extra.c_str(), false, "board.cfg", 4)); });
}

// This variant takes no type list and works with type 4 alone. The null-terminated extra
// directories are searched before its configuration directory, the extra defaults after its
// defaults directory.
TEST_F(ConfigSearchTest, ListsSearchAroundTypeFour) {
  const std::string extra = dir("extra");
  const std::string extra_defaults = dir("extra_defaults");
  for (const std::string& d : {extra, extra_defaults}) {
    fs::create_directories(d);
    tree_.write_file(d.substr(tree_.path().size() + 1) + kSep + "board.cfg", "x");
  }
  const char* extras[] = {extra.c_str(), nullptr};
  const char* defaults[] = {extra_defaults.c_str(), nullptr};
  std::vector<std::string> dirs = all_dirs();
  expect_order({dirs[0], dirs[1], extra, dirs[3], dirs[5], extra_defaults}, [&] {
    // The invalid start value proves that the function itself stores null when there is nothing to
    // report; a null start value could not show that.
    char* error = reinterpret_cast<char*>(1);
    Text found = take(gen_find_config_file_lists("board.cfg", 4, false, extras, defaults, &error));
    EXPECT_EQ(error, nullptr);
    return found;
  });
  // The type 4 defaults copy was removed by expect_order, while the type 2 copies still exist, so
  // a null result also shows that type 2 is not consulted here.
  EXPECT_EQ(take(gen_find_config_file_lists("board.cfg", 4, true, nullptr, nullptr, nullptr)), std::nullopt);
}

// An entry counts only if it is not a directory: the one in the versioned user directory is passed
// over and the plain user directory answers. With defaults only, that file is skipped too and the
// program's defaults answer.
TEST_F(ConfigSearchTest, ListsRejectDirectoriesAndDefaultsOnlySkipsUserDirectories) {
  const std::vector<std::string> dirs = all_dirs();
  fs::create_directories(dirs[0] + kSep + "board.cfg");  // a directory of that name
  write("user/board.cfg");
  write("prog/defaults/board.cfg");
  EXPECT_EQ(take(gen_find_config_file_lists("board.cfg", 4, false, nullptr, nullptr, nullptr)),
            dirs[1] + kSep + "board.cfg");
  EXPECT_EQ(take(gen_find_config_file_lists("board.cfg", 4, true, nullptr, nullptr, nullptr)),
            dirs[5] + kSep + "board.cfg");
  EXPECT_EQ(take(gen_find_config_file_lists(nullptr, 4, false, nullptr, nullptr, nullptr)), std::nullopt);
}

TEST_F(ConfigSearchTest, InstallDirectorySearch) {
  write("inst2/tool.exe");
  write("prog/tool.exe");
  const int types[] = {3, 2, 4, 0};
  // Type 3 is not cached on this installation and stays the program directory.
  EXPECT_EQ(take(gen_find_in_install_dirs(types, "tool.exe", 0)), prog_ + kSep + "tool.exe");
  // The same two files with type 3 left out: type 2 now leads the list, so the copy in "inst2"
  // wins. List order decides, not the number of the type.
  const int types2[] = {2, 4, 0};
  EXPECT_EQ(take(gen_find_in_install_dirs(types2, "tool.exe", 0)), inst2_ + kSep + "tool.exe");
  EXPECT_EQ(take(gen_find_in_install_dirs(nullptr, "tool.exe", 0)), std::nullopt);
  EXPECT_EQ(take(gen_find_in_install_dirs(types2, "missing.exe", 0)), std::nullopt);
}

// An absolute name bypasses the directory lists, which is why null lists and the defaults-only
// flag make no difference. The file is still checked: a directory or a missing file gives null.
TEST_F(ConfigTest, AbsoluteNamesAreTakenAsTheyAre) {
  write("abs/board.cfg");
  make("abs/dir.cfg");
  const std::string file = dir("abs/board.cfg");
  const std::string directory = dir("abs/dir.cfg");
  const std::string missing = dir("abs/missing.cfg");
  const int types[] = {2, 0};
  const char* extras[] = {nullptr};
  struct Case {
    const std::string* name;
    Text expected;
  };
  const Case cases[] = {{&file, file}, {&directory, std::nullopt}, {&missing, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.name);
    EXPECT_EQ(take(gen_find_config_file(types, false, c.name->c_str(), 4)), c.expected);
    EXPECT_EQ(take(gen_find_config_file(nullptr, true, c.name->c_str(), 4)), c.expected);
    EXPECT_EQ(take(gen_find_config_file_in(types, prog_.c_str(), false, c.name->c_str(), 4)), c.expected);
    EXPECT_EQ(take(gen_find_in_install_dirs(nullptr, c.name->c_str(), 0)), c.expected);
    EXPECT_EQ(take(gen_find_config_file_lists(c.name->c_str(), 4, false, extras, nullptr, nullptr)), c.expected);
  }
  // The contrast to the loop above: a relative name needs directories to search, and a null type
  // list supplies no installation directory.
  EXPECT_EQ(take(gen_find_config_file(nullptr, false, "board.cfg", 4)), std::nullopt);
}

// Mode 1 accepts "tool" when "tool.exe" exists, whereas mode 4 wants the exact name.
TEST_F(ConfigTest, ProgramNamedWithoutExtensionPassesModeOne) {
  if (!kWindows) GTEST_SKIP() << "the \".exe\" default exists on Windows only";
  write("prog/defaults/tool.exe");
  const int types[] = {4, 0};
  EXPECT_EQ(gen_config_access_ok(native(prog_ + "/defaults/tool").c_str(), 1), 1);
  EXPECT_EQ(gen_config_access_ok(native(prog_ + "/defaults/tool").c_str(), 4), 0);
  // The path comes back with the name as it was asked for; ".exe" helps to decide whether the file
  // is there but is not added to the result.
  EXPECT_EQ(take(gen_find_config_file(types, true, "tool", 1)), native(prog_ + "/defaults/tool"));
}

// The name passed in is "board.xyz" and the answer "board.cfg", so the extension is replaced.
// Without fallback the answer is tvk.cfg, whether or not it exists; an override wins over both,
// but only when asked for.
TEST_F(ConfigTest, ConfigurationFileNameInADirectory) {
  const std::string d = tree_.make_dir("d");
  struct Case {
    const char* label;
    std::vector<const char*> files;  // present in d
    bool fall_back;
    bool try_override;
    const char* expected;  // relative to d
  };
  const Case cases[] = {
      {"no fallback takes tvk.cfg even when missing", {}, false, false, "tvk.cfg"},
      {"fallback without tvk.cfg", {}, true, false, "board.cfg"},
      {"fallback with tvk.cfg", {"tvk.cfg"}, true, false, "tvk.cfg"},
      {"override present", {"tvk.cfg", "override/board.cfg"}, true, true, "override/board.cfg"},
      {"override asked but missing", {}, true, true, "board.cfg"},
      {"override present but not asked", {"override/board.cfg"}, false, false, "tvk.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from an empty directory, since a tvk.cfg or override file left by the previous case
    // would change the answer.
    test_support::remove_tree(d);
    fs::create_directories(d);
    for (const char* file : c.files) write(std::string("d/") + file);
    EXPECT_EQ(take(gen_config_file_name(d.c_str(), "board.xyz", c.fall_back, c.try_override)),
              native(d + "/" + c.expected));
  }
}

// The fixture has unset TVK_VAL_CFG_DIR, so the application data directory decides. The queries
// that do not create must return the paths and leave the disk as it was.
TEST_F(ConfigTest, UserDirectoriesUnderApplicationData) {
  const std::string app_data = tree_.make_dir("appdata");
  ScopedEnv app_env(test_support::app_data_variable(), app_data.c_str());
  const std::string user = app_data + kSep + "TVK";
  const std::string versioned = user + kSep + "v" + std::to_string(gen_version_major_only());
  EXPECT_EQ(view(gen_user_config_dir(false, nullptr)), user);
  EXPECT_EQ(view(gen_user_versioned_config_dir(false, nullptr)), versioned);
  EXPECT_FALSE(fs::exists(user));
  // Asked for once without creating, the directories are made by the next
  // creating call, the parent first.
  char* error = reinterpret_cast<char*>(1);
  // The error pointer starts at an invalid address, so the check below proves that success sets it
  // to null.
  EXPECT_EQ(view(gen_user_versioned_config_dir(true, &error)), versioned);
  EXPECT_EQ(take(error), std::nullopt);
  EXPECT_TRUE(fs::is_directory(versioned));
}

TEST_F(ConfigTest, UserDirectoriesStayNullWithoutApplicationData) {
  if (kWindows) GTEST_SKIP() << "the shell's own folder always answers on Windows";
  // Both variables have to go: either one would give the code a place for the user directory.
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  // No program directory either, so no Users directory beside it.
  ScopedProgramPath program(dir("gone/prog"));
  MessageSinkCapture sink;
  EXPECT_EQ(gen_user_config_dir(true, nullptr), nullptr);
  EXPECT_EQ(gen_user_versioned_config_dir(true, nullptr), nullptr);
  EXPECT_FALSE(fs::exists("TVK")) << "nothing made in the current directory";
  // The search must cope with null for the user directories and for the installation, and report
  // "not found" instead of building paths from them.
  const int types[] = {4, 0};
  EXPECT_EQ(take(gen_find_config_file(types, false, "board.cfg", 4)), std::nullopt);
}

// The first query settles the answer. The inner ScopedEnv ends before the second value is set, yet
// the first directory stays in force.
TEST_F(ConfigTest, UserDirectoryFromTheEnvironmentIsTakenOnce) {
  const std::string first = dir("first");
  const std::string second = dir("second");
  {
    ScopedEnv env("TVK_VAL_CFG_DIR", first.c_str());
    EXPECT_EQ(view(gen_user_config_dir(false, nullptr)), first);
  }
  ScopedEnv env("TVK_VAL_CFG_DIR", second.c_str());
  EXPECT_EQ(view(gen_user_config_dir(false, nullptr)), first) << "later changes are not seen";
  // After this reset the variable is read again, and the versioned directory is derived anew from
  // the second value.
  gen_reset_config_dirs();
  EXPECT_EQ(view(gen_user_config_dir(false, nullptr)), second);
  EXPECT_EQ(view(gen_user_versioned_config_dir(false, nullptr)),
            second + kSep + "v" + std::to_string(gen_version_major_only()));
  gen_set_user_config_dir("");
  gen_set_user_config_dir(nullptr);
  EXPECT_EQ(view(gen_user_config_dir(false, nullptr)), second) << "empty and null are ignored";
}

// A regular file stands where a parent directory is needed, so creation fails whatever rights the
// user has. The path is still returned; the failure is told through the error text alone.
TEST_F(ConfigTest, UserDirectoryThatCannotBeMadeIsReported) {
  write("blocker");
  const std::string impossible = dir("blocker/cfg");
  gen_set_user_config_dir(impossible.c_str());
  char* error = nullptr;
  EXPECT_EQ(view(gen_user_config_dir(true, &error)), impossible);
  EXPECT_EQ(take(error), "Couldn't create user config directory: " + impossible);
  char* versioned_error = nullptr;
  const Text versioned = view(gen_user_versioned_config_dir(true, &versioned_error));
  ASSERT_TRUE(versioned.has_value());
  EXPECT_EQ(take(versioned_error), "Couldn't create user config directory: " + *versioned);
}

// The variable has an effect only if the file exists, as the first case shows. Relative values are
// taken from the directory passed in: tools_here/../tools becomes "tools". Neither target is
// created, so the result is a path that has not been checked for existence.
TEST_F(ConfigTest, ToolsRedirect) {
  const std::string d = tree_.make_dir("tools_here");
  const std::string from_var = dir("from_var");
  struct Case {
    const char* label;
    Text file;       // first line of .redirect_tools
    Text variable;   // TVK_REDIRECT_TOOLS_PATH
    bool ignore_variable;
    Text expected;
  };
  const Case cases[] = {
      {"variable without file", std::nullopt, from_var, false, std::nullopt},
      {"file", "../tools\n", std::nullopt, false, dir("tools")},
      {"variable wins", "../tools\n", "../from_var", false, from_var},
      {"variable ignored", "../tools\n", "../from_var", true, dir("tools")},
      {"absolute variable", "../tools\n", from_var, false, from_var},
      {"empty line", "\n", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Takes away the file of the previous case; fs::remove does not mind if there is none.
    fs::remove(d + kSep + ".redirect_tools");
    if (c.file) write("tools_here/.redirect_tools", *c.file);
    ScopedEnv env("TVK_REDIRECT_TOOLS_PATH", c.variable ? c.variable->c_str() : nullptr);
    EXPECT_EQ(take(gen_read_tools_redirect(d.c_str(), c.ignore_variable)), c.expected);
  }
}

// The host64 copy is chosen when it is asked for and exists; otherwise the plain path is built.
TEST_F(ConfigTest, ToolPathPrefersHost64) {
  const std::string tools = tree_.make_dir("tools");
  write("tools/host64/fast.exe");
  write("tools/slow.exe");
  EXPECT_EQ(take(gen_tool_path("fast.exe", tools.c_str(), true)), native(tools + "/host64/fast.exe"));
  // No fast.exe exists directly in "tools", but the path is returned all the same, so a caller
  // cannot take the result as proof that the file is there.
  EXPECT_EQ(take(gen_tool_path("fast.exe", tools.c_str(), false)), native(tools + "/fast.exe"));
  EXPECT_EQ(take(gen_tool_path("slow.exe", tools.c_str(), true)), native(tools + "/slow.exe"));
  // A null directory stands for the installation, here the program directory.
  EXPECT_EQ(take(gen_tool_path("slow.exe", nullptr, false)), native(prog_ + "/slow.exe"));
}

TEST_F(ConfigTest, RtosInstallDirectory) {
  EXPECT_EQ(gen_set_rtos_install_dir(dir("other").c_str()), 0) << "no marker";
  // The refused call above may have cached that there is no marker, so the caches are cleared
  // before the marker is written, and the program directory is then set again.
  reset_all_caches();
  gen_setprogdir(prog_.c_str());
  write("prog/.rtos_is_velmorant", "yes\n");
  EXPECT_EQ(gen_rtos_marker(), 1);
  EXPECT_EQ(gen_set_rtos_install_dir(nullptr), 0);
  // Types 2 and 3 stay open: each call answers the program directory afresh.
  EXPECT_EQ(view(gen_getinstalldir(2)), prog_);
  // Asks for a derived directory before the install directory is set, so that the check further
  // down can show that the old answer is dropped.
  EXPECT_EQ(view(gen_getsitedefaultconfigdir(2)), prog_ + kSep + "defaults");
  const std::string other = tree_.make_dir("other");
  EXPECT_EQ(gen_set_rtos_install_dir(other.c_str()), 1);
  EXPECT_EQ(view(gen_getinstalldir(2)), other);
  EXPECT_EQ(view(gen_getsitedefaultconfigdir(2)), other + kSep + "defaults") << "derived ones forgotten";
  EXPECT_EQ(view(gen_gettargetdir()), other + kSep + "target");
  EXPECT_EQ(view(gen_getinstalldir(4)), prog_);
  // A trailing separator does not make it a different directory, so the call counts as a repeat
  // and succeeds.
  EXPECT_EQ(gen_set_rtos_install_dir((other + kSep).c_str()), 1) << "the same directory";
  // Once set, the directory is fixed: a different one is refused with 0, and the next line shows
  // that the first stays in force.
  EXPECT_EQ(gen_set_rtos_install_dir(prog_.c_str()), 0);
  EXPECT_EQ(view(gen_getinstalldir(2)), other);
}

// The marker is defaults/.ide_sequence below the directory of the running program, so the program
// path is moved to "bin", where the marker was written.
TEST_F(ConfigTest, IdeInstallationAndProgramFile) {
  write("bin/" + program_file("prog"));
  write("bin/defaults/.ide_sequence");
  ScopedProgramPath program(dir("bin/" + program_file("prog")));
  EXPECT_EQ(gen_is_ide_install(), 1);
  // The result is the program's path without an extension: "bin/prog", also where program_file
  // adds one to the name on disk.
  EXPECT_EQ(view(gen_progdir_program_file()), native(dir("bin/prog")));
  fs::remove(dir("bin/defaults/.ide_sequence"));
  EXPECT_EQ(gen_is_ide_install(), 1) << "cached";
  gen_config_reset_for_tests();
  EXPECT_EQ(gen_is_ide_install(), 0);
}

}  // namespace
