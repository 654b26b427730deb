/*
 * Checks directory listing, searching, file times, permission bits, creation, deletion, moving,
 * copying and comparing on real files. The gen_ calls do the work, and for their effects on disk
 * the standard filesystem library or a fresh read of the content mostly gives the second opinion,
 * so a right return value with a wrong effect is noticed. Tests that touch the disk have a
 * temporary directory of their own and share nothing on it. Paths returned by the library belong
 * to the caller and go back through gen_free_hook. Where platforms differ, kWindows selects the
 * expected result.
 */
#include "shared/gen_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "shared/gen_largefile.h"
#include "shared/gen_path.h"
#include "shared/indgen_alloc.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"
#include "support/test_os.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

// Read by the tests whose expected values depend on the program suffix or on permission bits.
const bool kWindows = test_support::is_windows();

using Names = std::set<std::string>;

// Does not follow links, so a link counts even when its target is gone. The error_code form keeps
// a missing path from throwing.
bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Looks at the owner's bit alone, the one write bit that the Windows runtime keeps.
bool owner_writable(const std::string& path) {
  return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// The remove option takes just these three bits away; without it they would replace the whole
// mode.
void set_read_only(const std::string& path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

int64_t modification_time(const std::string& path) {
  // Zeroed first, so that after a failed gen_stat, which is itself recorded as a test failure, the
  // value returned is not random memory.
  gen_stat_record status{};
  EXPECT_EQ(gen_stat(path.c_str(), &status), 0) << path;
  return status.modification_time;
}

// A directory with files, subdirectories and version-control names:
//   a.txt B.TXT c.log CVS(file) ~(file) noext sub/ .svn/ tools/
class IteratorTest : public testing::Test {
 protected:
  // Each file contains its own name, which lets a test tell from the content which file a path
  // really led to.
  void SetUp() override {
    for (const char* name : {"a.txt", "B.TXT", "c.log", "CVS", "~", "noext"}) dir_.write_file(name, name);
    for (const char* name : {"sub", ".svn", "tools"}) dir_.make_dir(name);
  }

  // Names returned with the given settings; every entry's full path and
  // directory flag are checked on the way.
  Names walk(bool skip_files, const char* extension, bool skip_dirs, bool skip_dots, bool skip_vcs) {
    gen_dir_iterator it;
    EXPECT_EQ(gen_dir_iter(&it, dir_.path().c_str()), 1);
    // The settings are applied after gen_dir_iter has opened the directory and before the first
    // entry is fetched, so they hold for the whole walk.
    gen_dir_iter_set_extension(&it, skip_files, extension);
    gen_dir_iter_set_options(&it, skip_dirs, skip_dots, skip_vcs);
    Names names;
    while (const char* name = gen_dir_iter_next(&it)) {
      EXPECT_EQ(name, it.name);
      // gen_path_join allocates its result, which is released after the comparison.
      char* expected = gen_path_join(dir_.path().c_str(), name);
      EXPECT_STREQ(it.full_path, expected);
      gen_free_hook(expected);
      EXPECT_EQ(it.is_directory, fs::is_directory(it.full_path) ? 1 : 0) << name;
      // The set copies the name, so the result does not depend on the iterator, which moves on and
      // is then closed.
      names.insert(name);
    }
    // Asking again after the end gives null once more and does not start over.
    EXPECT_EQ(gen_dir_iter_next(&it), nullptr);
    gen_dir_iter_close(&it);
    // Closing resets the record to a null path and handle 0. The handle differs from the -1 that a
    // failed open leaves behind.
    EXPECT_EQ(it.path, nullptr);
    EXPECT_EQ(it.search_handle, 0);
    return names;
  }

  TempDir dir_;
};

// Each row combines the settings and lists the exact names that remain. Results are sets, so this
// table says nothing about order. The skip settings add up: with both files and directories
// skipped nothing is left.
TEST_F(IteratorTest, FiltersSelectEntries) {
  struct FilterCase {
    const char* name;
    bool skip_files;
    const char* extension;
    bool skip_dirs;
    bool skip_dots;
    bool skip_vcs;
    Names expected;
  };
  const Names all = {"a.txt", "B.TXT", "c.log", "CVS", "~", "noext", "sub", ".svn", "tools"};
  const FilterCase cases[] = {
      {"defaults", false, nullptr, false, true, false, all},
      {"dot entries too", false, nullptr, false, false, false,
       {".", "..", "a.txt", "B.TXT", "c.log", "CVS", "~", "noext", "sub", ".svn", "tools"}},
      {"directories only", true, nullptr, false, true, false, {"sub", ".svn", "tools"}},
      {"files only", false, nullptr, true, true, false, {"a.txt", "B.TXT", "c.log", "CVS", "~", "noext"}},
      // The extension filter compares without case and leaves directories alone.
      {"extension", false, "txt", false, true, false, {"a.txt", "B.TXT", "sub", ".svn", "tools"}},
      {"extension with dot", false, ".LOG", true, true, false, {"c.log"}},
      // A file named CVS is not a version-control directory.
      {"no vcs directories", false, nullptr, false, true, true,
       {"a.txt", "B.TXT", "c.log", "CVS", "~", "noext", "sub", "tools"}},
      {"nothing", true, nullptr, true, true, false, {}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.skip_files, c.extension, c.skip_dirs, c.skip_dots, c.skip_vcs), c.expected);
  }
}

// A shell reads a lone tilde as the home directory. Here it is an ordinary entry, and reading the
// full path must give the content written by SetUp.
TEST_F(IteratorTest, EntryNamedTildeStaysInsideItsDirectory) {
  gen_dir_iterator it;
  ASSERT_EQ(gen_dir_iter(&it, dir_.path().c_str()), 1);
  bool seen = false;
  while (const char* name = gen_dir_iter_next(&it)) {
    if (std::string(name) != "~") continue;
    seen = true;
    EXPECT_EQ(read_file(it.full_path), "~");
  }
  gen_dir_iter_close(&it);
  EXPECT_TRUE(seen);
}

TEST_F(IteratorTest, ListDirGivesFullPathsOfEveryEntry) {
  // Adds enough entries that the returned array holds far more than the few of the fixture.
  for (int i = 0; i < 40; ++i) dir_.write_file("many" + std::to_string(i), "");
  char** entries = nullptr;
  const int32_t count = gen_list_dir(dir_.path().c_str(), &entries);
  ASSERT_NE(entries, nullptr);
  // 9 entries of the fixture, 40 more, "." and "..".
  EXPECT_EQ(count, 51);
  Names paths;
  int32_t n = 0;
  // The array ends with a null pointer. Each path is a separate allocation and so is the array
  // itself, so both kinds have to be freed, the paths first.
  for (; entries[n] != nullptr; ++n) {
    paths.insert(entries[n]);
    gen_free_hook(entries[n]);
  }
  gen_free_hook(entries);
  EXPECT_EQ(n, count);
  char* expected = gen_path_join(dir_.path().c_str(), "many39");
  EXPECT_EQ(paths.count(expected), 1u);
  gen_free_hook(expected);
  // Without a place for the array the call just counts.
  EXPECT_EQ(gen_list_dir(dir_.path().c_str(), nullptr), 51);
}

// A failed open leaves a record that can still be passed on: next gives null at once, and closing
// it, even twice, does no harm.
TEST(DirIterator, MissingDirectoryOpensNothing) {
  TempDir dir;
  const std::string missing = dir.join("missing");
  gen_dir_iterator it;
  EXPECT_EQ(gen_dir_iter(&it, missing.c_str()), 0);
  EXPECT_EQ(it.path, nullptr);
  // A handle of -1 marks the failed open.
  EXPECT_EQ(it.search_handle, -1);
  EXPECT_EQ(gen_dir_iter_next(&it), nullptr);
  gen_dir_iter_close(&it);
  gen_dir_iter_close(&it);
  EXPECT_EQ(gen_dir_iter(&it, nullptr), 0);
  // An existing path that is not a directory fails in the same way as a missing one.
  const std::string file = dir.write_file("f", "");
  EXPECT_EQ(gen_dir_iter(&it, file.c_str()), 0);
  // Starts as a pointer that is not null, so the last check proves that gen_list_dir cleared it
  // and did not merely leave it alone.
  char** entries = reinterpret_cast<char**>(&it);
  EXPECT_EQ(gen_list_dir(missing.c_str(), &entries), 0);
  EXPECT_EQ(entries, nullptr);
}

// A subdirectory is enough to make a directory non-empty. A missing directory gives 0 as well, so
// 0 does not prove that there is something inside.
TEST(DirIterator, EmptinessIgnoresDotEntries) {
  TempDir dir;
  const std::string empty = dir.make_dir("empty");
  const std::string full = dir.make_dir("full");
  dir.make_dir("full/inner");
  EXPECT_EQ(gen_dir_is_empty(empty.c_str()), 1);
  EXPECT_EQ(gen_dir_is_empty2(empty.c_str()), 1);
  EXPECT_EQ(gen_dir_is_empty(full.c_str()), 0);
  EXPECT_EQ(gen_dir_is_empty(dir.join("missing").c_str()), 0);
}

// The whole name is compared, with case: cvs and CVS/ both fail. Null is answered with 0.
TEST(DirTests, VcsNames) {
  for (const char* name : {"CVS", "mvc.log", ".svn"}) EXPECT_EQ(gen_is_vcs_name(name), 1) << name;
  for (const char* name : {"cvs", ".git", "", "CVS/"}) EXPECT_EQ(gen_is_vcs_name(name), 0) << name;
  EXPECT_EQ(gen_is_vcs_name(nullptr), 0);
}

TEST(DirTests, FindFileInTreeWalksSubdirectories) {
  TempDir dir;
  dir.make_dir("a");
  dir.make_dir("b");
  dir.make_dir("b/deep");
  dir.make_dir("CVS");
  const std::string deep = dir.write_file("b/deep/target.cfg", "x");
  const std::string in_vcs = dir.write_file("CVS/only.cfg", "y");
  dir.make_dir("a/target.cfg");  // a directory of that name is not the file

  // The last argument allows the search to enter subdirectories. The directory a/target.cfg must
  // be passed over and the search carried on into b/deep. The caller frees the path returned.
  char* found = gen_find_file_in_tree(dir.path().c_str(), "target.cfg", 0, true);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(read_file(found), "x");
  gen_free_hook(found);
  found = gen_find_file_in_tree(dir.path().c_str(), "only.cfg", 4, true);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(read_file(found), "y");
  gen_free_hook(found);

  // With the last argument false only the top directory is searched, and the file lies two levels
  // down.
  EXPECT_EQ(gen_find_file_in_tree(dir.path().c_str(), "target.cfg", 0, false), nullptr);
  // The name is matched against single entries, so one that contains a separator finds nothing
  // even though that path exists under b.
  EXPECT_EQ(gen_find_file_in_tree(dir.path().c_str(), "deep/target.cfg", 0, true), nullptr);
  EXPECT_EQ(gen_find_file_in_tree(dir.join("missing").c_str(), "target.cfg", 0, true), nullptr);
  found = gen_find_file_in_tree(dir.join("b").c_str(), "target.cfg", 0, true);
  ASSERT_NE(found, nullptr);
  gen_free_hook(found);
}

// The answer has three values: 1 for a directory, 0 for a path that is something else or missing,
// and -1 for an empty or null name. A test for non-zero would therefore take -1 for a directory.
TEST(DirTests, IsDirAnswersForEachKindOfName) {
  TempDir dir;
  const std::string sub = dir.make_dir("sub");
  const std::string file = dir.write_file("file.txt", "");
  struct IsDirCase {
    std::string path;
    int result;
  };
  // A trailing separator of either kind does not change the answer for a directory, nor does it
  // turn a file into one.
  const IsDirCase cases[] = {
      {sub, 1},          {sub + "/", 1},        {sub + "\\", 1},    {file, 0},
      {file + "/", 0},   {dir.join("missing"), 0}, {"", -1},
      {dir.path() + "/sub/../sub", 1},
  };
  for (const IsDirCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(gen_isdir(c.path.c_str()), c.result);
    EXPECT_EQ(gen_isdir_path(c.path.c_str()), c.result);
  }
  EXPECT_EQ(gen_isdir(nullptr), -1);
  EXPECT_EQ(gen_isdir_in(dir.path().c_str(), "sub"), 1);
  EXPECT_EQ(gen_isdir_in(dir.path().c_str(), "file.txt"), 0);
}

// Here 1 means a file, 0 a directory and -1 nothing found. On Windows a name without a dot is
// looked up with .exe added, so tool finds tool.exe, while plain.d has a dot and is looked up as
// it stands.
TEST(DirTests, FileExistsAddsTheProgramSuffixWhereThePlatformUsesOne) {
  TempDir dir;
  dir.write_file(kWindows ? "tool.exe" : "tool", "");
  dir.write_file("tool.cfg", "");
  dir.make_dir("plain");
  dir.make_dir("plain.d");
  struct ExistsCase {
    const char* name;
    int result;
  };
  const ExistsCase cases[] = {{"tool", 1},        {"tool.cfg", 1},    {"plain.d", 0},
                              {"other", -1},      {"other.cfg", -1},
                              // Where ".exe" is added, a directory without a dot is not found.
                              {"plain", kWindows ? -1 : 0}};
  for (const ExistsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gen_file_exists(dir.join(c.name).c_str()), c.result);
  }
  EXPECT_EQ(gen_file_exists(nullptr), -1);
  EXPECT_EQ(gen_file_exists(""), -1);
}

// The odd value in errno must survive both a hit and a miss, so callers can test for a file while
// they still hold an earlier error.
TEST(DirTests, ExistsKeepsErrno) {
  TempDir dir;
  const std::string file = dir.write_file("f", "");
  errno = 1234;
  EXPECT_EQ(gen_exists(file.c_str()), 1);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(gen_exists(dir.join("missing").c_str()), 0);
  EXPECT_EQ(errno, 1234);
}

TEST(DirTests, TimesAreSetCopiedAndCompared) {
  TempDir dir;
  const std::string a = dir.write_file("a", "1");
  const std::string b = dir.write_file("b", "2");
  // The second of the two numbers is the modification time, which the comparisons below rely on;
  // the first is equal for both files and plays no part.
  ASSERT_EQ(gen_set_file_times(a.c_str(), 1000000000, 1100000000, false), 0);
  ASSERT_EQ(gen_set_file_times(b.c_str(), 1000000000, 1200000000, false), 0);
  EXPECT_EQ(modification_time(a), 1100000000);
  // Asks whether the first file is newer than the second. A missing first file gives -1, but a
  // missing second file gives 1, so anything that exists is newer than something absent.
  EXPECT_EQ(gen_is_newer(b.c_str(), a.c_str()), 1);
  EXPECT_EQ(gen_is_newer(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(gen_is_newer(dir.join("missing").c_str(), a.c_str()), -1);
  EXPECT_EQ(gen_is_newer(a.c_str(), dir.join("missing").c_str()), 1);
  EXPECT_EQ(gen_is_newer_than(a.c_str(), 1099999999), 1);
  // An equal time is not newer; the comparison is strict.
  EXPECT_EQ(gen_is_newer_than(a.c_str(), 1100000000), 0);
  EXPECT_EQ(gen_is_newer_than(dir.join("missing").c_str(), 0), -1);

  // Copying times must leave errno as it was, after the success and after the failure below.
  errno = 77;
  // The source comes first: a takes over the time of b, 1200000000.
  EXPECT_EQ(gen_copy_file_times(b.c_str(), a.c_str()), 0);
  EXPECT_EQ(modification_time(a), 1200000000);
  EXPECT_EQ(gen_copy_file_times(dir.join("missing").c_str(), a.c_str()), -1);
  EXPECT_EQ(errno, 77);
}

// Touching creates an empty file or renews the time of an existing one without changing its
// content. It does not create missing parent directories.
TEST(DirTests, TouchCreatesOrRefreshes) {
  TempDir dir;
  const std::string fresh = dir.join("fresh");
  EXPECT_EQ(gen_touch(fresh.c_str()), 0);
  EXPECT_TRUE(fs::is_regular_file(fresh));
  EXPECT_EQ(fs::file_size(fresh), 0u);

  const std::string old = dir.write_file("old", "keep");
  // The time is set far back, so the refresh shows up without waiting for the clock to advance.
  ASSERT_EQ(gen_set_file_times(old.c_str(), 1000000000, 1000000000, false), 0);
  EXPECT_EQ(gen_touch(old.c_str()), 0);
  EXPECT_GT(modification_time(old), 1000000000);
  EXPECT_EQ(read_file(old), "keep");
  EXPECT_EQ(gen_touch(dir.join("missing/x").c_str()), -1);
}

// The second argument is 0 throughout, which makes each setter start from the file's present mode.
// The write bit is removed again before each setter that should restore it, or its check would
// pass without it.
TEST(DirModes, WriteBitFollowsTheSetters) {
  TempDir dir;
  const std::string file = dir.write_file("f", "");
  gen_chmod_remove_write(file.c_str(), 0);
  EXPECT_FALSE(owner_writable(file));
  gen_chmod_add_write(file.c_str(), 0);
  EXPECT_TRUE(owner_writable(file));
  gen_chmod_remove_write(file.c_str(), 0);
  gen_chmod_owner_write(file.c_str(), 0);
  EXPECT_TRUE(owner_writable(file));
  gen_chmod_remove_write(file.c_str(), 0);
  gen_chmod_add_rw(file.c_str(), 0);
  EXPECT_TRUE(owner_writable(file));

  int32_t mode = 0;
  // For a missing file the call returns 0 but still fills in 0664 as a usable default.
  EXPECT_EQ(gen_get_mode(dir.join("missing").c_str(), &mode), 0);
  EXPECT_EQ(mode, 0664);
  mode = 0;
  const int32_t reported = gen_get_mode(file.c_str(), &mode);
  // The result carries the file type above the permission bits; 0x8000 under the mask 0xF000 is a
  // regular file.
  EXPECT_EQ(reported & 0xF000, 0x8000);
  EXPECT_EQ(mode, reported);
  // Only a mode of 0 is filled in, so a caller can hand over its own value and keep it.
  mode = 0123;
  gen_get_mode(file.c_str(), &mode);
  EXPECT_EQ(mode, 0123) << "a given mode is left alone";
}

// Each row puts the file at start, calls the setter and checks both the mode returned and the one
// now on disk. A given value other than 0 replaces the file's mode as the base: with 0401, adding
// write gives 0401 | 0220 = 0621, and the 0777 on disk is ignored.
TEST(DirModes, PermissionBitsOfEachSetter) {
  if (kWindows) GTEST_SKIP() << "the Windows runtime keeps only the owner-write bit";
  TempDir dir;
  const std::string file = dir.write_file("f", "");
  struct ModeCase {
    const char* name;
    int32_t (*setter)(const char*, int32_t);
    int32_t start;
    int32_t given;
    int32_t result;
  };
  const ModeCase cases[] = {
      {"remove read", gen_chmod_remove_read, 0644, 0, 0200},
      {"remove write", gen_chmod_remove_write, 0666, 0, 0444},
      {"add read", gen_chmod_add_read, 0200, 0, 0640},
      {"add write", gen_chmod_add_write, 0444, 0, 0664},
      {"add rw", gen_chmod_add_rw, 0004, 0, 0664},
      {"owner write", gen_chmod_owner_write, 0466, 0, 0644},
      {"given base", gen_chmod_add_write, 0777, 0401, 0621},
      {"given base, remove", gen_chmod_remove_write, 0000, 0777, 0555},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(file, static_cast<fs::perms>(c.start));
    const int32_t reported = c.setter(file.c_str(), c.given);
    // The setters return the mode from before the change, so a caller can restore it later.
    EXPECT_EQ(reported & 07777, c.start);
    EXPECT_EQ(static_cast<int32_t>(fs::status(file).permissions()), c.result);
  }
  fs::permissions(file, static_cast<fs::perms>(0640));
  // Execute is added for owner and group, not for others: 0640 | 0110 = 0750.
  EXPECT_EQ(gen_chmod_add_exec(file.c_str()) & 07777, 0640);
  EXPECT_EQ(static_cast<int32_t>(fs::status(file).permissions()), 0750);

  const std::string other = dir.write_file("other", "");
  // The file to change comes first and the one to copy from second. The result is the mode of the
  // second file, and when that one is missing the call returns 0 and changes nothing.
  EXPECT_EQ(gen_copy_mode(other.c_str(), file.c_str()) & 07777, 0750);
  EXPECT_EQ(static_cast<int32_t>(fs::status(other).permissions()), 0750);
  EXPECT_EQ(gen_copy_mode(other.c_str(), dir.join("missing").c_str()), 0);
  EXPECT_EQ(static_cast<int32_t>(fs::status(other).permissions()), 0750);
}

// The variants differ in what they accept. gen_mkdir fails on an existing directory,
// gen_mkdir_exist_ok takes it as success but still fails on a file of that name, and gen_mkdir_p
// also creates the parents.
TEST(DirCreate, MakesDirectoriesAndParents) {
  TempDir dir;
  const std::string file = dir.write_file("file", "");
  const std::string sub = dir.make_dir("sub");
  EXPECT_EQ(gen_mkdir_exist_ok(sub.c_str(), 0777), 0);
  EXPECT_EQ(gen_mkdir_exist_ok((sub + "/").c_str(), 0777), 0);
  EXPECT_EQ(gen_mkdir_exist_ok(file.c_str(), 0777), -1);
  EXPECT_EQ(gen_mkdir(sub.c_str(), 0777), -1);
  EXPECT_EQ(gen_mkdir(dir.join("new").c_str(), 0777), 0);
  EXPECT_TRUE(fs::is_directory(dir.join("new")));

  const std::string nested = dir.join("p/q/r");
  // The parents p and p/q do not exist yet, so the plain call fails and the next one has the whole
  // chain to create.
  EXPECT_EQ(gen_mkdir(nested.c_str(), 0777), -1);
  EXPECT_EQ(gen_mkdir_p(nested.c_str(), 0777), 0);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(gen_mkdir_p(nested.c_str(), 0777), 0);

  const std::string other = dir.join("x\\y/z/");
  // This function returns 1 for success and 0 for failure, unlike its neighbours with 0 and -1. It
  // accepts mixed separators and a trailing one.
  EXPECT_EQ(gen_mkdir_parents(other.c_str(), 0777), 1);
  EXPECT_TRUE(fs::is_directory(dir.join("x/y/z")));
  // With no path there is nothing to create, which counts as success.
  EXPECT_EQ(gen_mkdir_parents(nullptr, 0777), 1);
  EXPECT_EQ(gen_mkdir_parents("", 0777), 1);
  // A file in the middle of the path cannot become a directory, so both functions fail, each in
  // its own way.
  EXPECT_EQ(gen_mkdir_parents((file + "/below").c_str(), 0777), 0);
  EXPECT_EQ(gen_mkdir_p((file + "/below").c_str(), 0777), -1);
}

TEST(DirDelete, DeleteFileRemovesFilesOnly) {
  TempDir dir;
  const std::string file = dir.write_file("ro", "x");
  // Windows refuses to delete a read-only file, so the call has to deal with that bit by itself.
  set_read_only(file);
  EXPECT_EQ(gen_delete_file(file.c_str()), 0);
  EXPECT_FALSE(exists(file));
  const std::string sub = dir.make_dir("sub");
  // A directory is refused even when it is empty.
  EXPECT_EQ(gen_delete_file(sub.c_str()), -1);
  EXPECT_TRUE(fs::is_directory(sub));
  EXPECT_EQ(gen_delete_file(dir.join("missing").c_str()), -1);
  EXPECT_EQ(gen_delete_file(""), -1);
  EXPECT_EQ(gen_delete_file(nullptr), -1);
}

// The tree holds nested directories, a version-control directory and a read-only file, so none of
// these may stop the removal or be skipped.
TEST(DirDelete, TreesAreRemovedOrEmptied) {
  TempDir dir;
  dir.make_dir("t");
  dir.make_dir("t/a");
  dir.make_dir("t/a/CVS");
  dir.write_file("t/a/CVS/Entries", "e");
  dir.write_file("t/a/f", "f");
  set_read_only(dir.write_file("t/ro", "r"));
  const std::string tree = dir.join("t");

  EXPECT_EQ(gen_empty_tree(tree.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(tree));
  EXPECT_TRUE(fs::is_empty(tree));

  // The emptied directory is still usable, so it is filled again for the full removal.
  dir.make_dir("t/b");
  dir.write_file("t/b/g", "g");
  EXPECT_EQ(gen_rmdir_tree(tree.c_str()), 0);
  EXPECT_FALSE(exists(tree));
  // A second removal finds nothing and reports failure, not success.
  EXPECT_EQ(gen_rmdir_tree(tree.c_str()), -1);
  EXPECT_EQ(gen_delete_tree(nullptr, true), -1);
}

TEST(DirDelete, FilesDirectlyInADirectory) {
  TempDir dir;
  // Can be called before each step: create_directories accepts directories that already exist, and
  // the files are written anew.
  auto fill = [&dir] {
    fs::create_directories(dir.join("d/sub"));
    for (const char* name : {"d/a.txt", "d/b.txt", "d/c.txt", "d/e.log", "d/sub/s.txt"}) dir.write_file(name, name);
  };
  // Lists what remains as paths relative to d with forward slashes, so that one expected set
  // serves on both platforms.
  auto left = [&dir] {
    Names names;
    for (const auto& entry : fs::recursive_directory_iterator(dir.join("d"))) {
      names.insert(fs::relative(entry.path(), dir.join("d")).generic_string());
    }
    return names;
  };
  const std::string d = dir.join("d");

  fill();
  EXPECT_EQ(gen_delete_files(d.c_str()), 0);
  EXPECT_EQ(left(), (Names{"sub", "sub/s.txt"}));

  fill();
  // Kept paths match in any separator form and with "." steps.
  const std::string keep_a = d + "/./a.txt";
  const std::string keep_b = d + "\\b.txt";
  // The null between the two kept paths is an unused place and does not end the list, since b.txt
  // after it is still kept.
  EXPECT_EQ(gen_delete_files_except(d.c_str(), keep_a.c_str(), nullptr, keep_b.c_str()), 0);
  EXPECT_EQ(left(), (Names{"a.txt", "b.txt", "sub", "sub/s.txt"}));

  fill();
  // The name differs from a.txt in case only, so it protects nothing and all the files directly in
  // d go.
  const std::string wrong_case = d + "/A.TXT";
  EXPECT_EQ(gen_delete_files_except(d.c_str(), wrong_case.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(left(), (Names{"sub", "sub/s.txt"})) << "kept paths compare with case";

  fill();
  // Only files directly in d are considered, so sub/s.txt stays although its extension matches.
  EXPECT_EQ(gen_delete_files_with_ext(d.c_str(), "txt"), 0);
  EXPECT_EQ(left(), (Names{"e.log", "sub", "sub/s.txt"}));
}

// The target ends up with the content of the source and the source disappears.
TEST(DirMove, MoveReplacesAnExistingTarget) {
  TempDir dir;
  const std::string source = dir.write_file("s", "new");
  const std::string target = dir.write_file("t", "old");
  EXPECT_EQ(gen_move_file(source.c_str(), target.c_str()), 0);
  EXPECT_FALSE(exists(source));
  EXPECT_EQ(read_file(target), "new");

  const std::string again = dir.write_file("s2", "newer");
  // A read-only target must not block the replacement.
  set_read_only(target);
  EXPECT_EQ(gen_move_file(again.c_str(), target.c_str()), 0);
  EXPECT_FALSE(exists(again));
  EXPECT_EQ(read_file(target), "newer");

  const std::string third = dir.write_file("s3", "third");
  // The transacted form is held to the same visible outcome.
  EXPECT_EQ(gen_move_file_transacted(third.c_str(), target.c_str()), 0);
  EXPECT_FALSE(exists(third));
  EXPECT_EQ(read_file(target), "third");
}

// The rows share one set of files, and these are checked after each row, so a move that did damage
// is caught in the row that caused it. Falling back to a copy must not turn any of these refusals
// into a success.
TEST(DirMove, RefusedMovesLeaveTheTarget) {
  TempDir dir;
  const std::string target = dir.write_file("t", "keep");
  const std::string sub = dir.make_dir("sub");
  const std::string source = dir.write_file("s", "src");
  struct RefusedCase {
    const char* name;
    std::string source;
    std::string target;
  };
  const RefusedCase cases[] = {
      {"missing source", dir.join("missing"), target},
      {"directory source", sub, target},
      {"directory target", source, sub},
      {"empty source", "", target},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gen_move_file(c.source.c_str(), c.target.c_str()), -1);
    EXPECT_EQ(gen_move_or_copy_file(c.source.c_str(), c.target.c_str()), -1);
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_EQ(read_file(source), "src");
    EXPECT_TRUE(fs::is_directory(sub));
  }
  EXPECT_EQ(gen_move_file_transacted(dir.join("missing").c_str(), target.c_str()), -1);
  EXPECT_EQ(read_file(target), "keep");
}

TEST(DirMove, MoveFilesBetweenDirectories) {
  TempDir dir;
  dir.make_dir("from");
  dir.make_dir("from/sub");
  const std::string to = dir.make_dir("to");
  // Each file contains its original path, so reading the moved file shows where it came from.
  for (const char* name : {"from/a.o", "from/b.o", "from/c.txt"}) dir.write_file(name, name);
  const std::string from = dir.join("from");
  EXPECT_EQ(gen_move_files(from.c_str(), to.c_str(), "o"), 0);
  EXPECT_EQ(read_file(dir.join("to/a.o")), "from/a.o");
  EXPECT_EQ(read_file(dir.join("to/b.o")), "from/b.o");
  EXPECT_TRUE(exists(dir.join("from/c.txt")));
  // The star selects files of any extension, but directories are not moved.
  EXPECT_EQ(gen_move_files(from.c_str(), to.c_str(), "*"), 0);
  EXPECT_EQ(read_file(dir.join("to/c.txt")), "from/c.txt");
  EXPECT_TRUE(fs::is_directory(dir.join("from/sub")));
  EXPECT_FALSE(exists(dir.join("to/sub")));
}

TEST(DirCopy, CopiesContentAndKeepsTheMode) {
  TempDir dir;
  std::string content;
  // The values step by 7 modulo 256. Since 7 is odd they run through all 256 byte values,
  // including zero, so a copy in text mode or one that stopped at a zero byte would differ.
  for (int i = 0; i < 20000; ++i) content += static_cast<char>(i * 7);  // several blocks, CR and LF bytes
  const std::string source = dir.write_file("s.bin", content);
  // Windows can express little more than read-only, so the mode to be kept is chosen per platform.
  fs::permissions(source, kWindows ? fs::perms::owner_read : static_cast<fs::perms>(0750));
  const std::string target = dir.join("t.bin");

  EXPECT_EQ(gen_copy_file_keep_mode(source.c_str(), target.c_str()), 0);
  EXPECT_TRUE(read_file(target) == content);
  EXPECT_EQ(fs::status(target).permissions(), fs::status(source).permissions());
  // Restores the owner's rights, because a read-only file cannot be deleted on Windows.
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);

  const std::string plain = dir.write_file("plain", "previous content that is longer");
  // The target exists already and must end up with exactly the content of the source.
  EXPECT_EQ(gen_copy_file(source.c_str(), plain.c_str()), 0);
  EXPECT_TRUE(read_file(plain) == content);

  const std::string replaced = dir.join("replaced");
  // Replacing carries the mode over too, also when there was no target before.
  EXPECT_EQ(gen_copy_file_replace(source.c_str(), replaced.c_str()), 0);
  EXPECT_TRUE(read_file(replaced) == content);
  EXPECT_EQ(fs::status(replaced).permissions(), fs::status(source).permissions());
  fs::permissions(source, fs::perms::owner_all, fs::perm_options::add);
}

// Copying a file onto itself would truncate it before it was read. Each copy function has to
// notice this even when the two paths are spelled differently.
TEST(DirCopy, CopyOntoItselfIsRefusedAndKeepsTheFile) {
  TempDir dir;
  const std::string file = dir.write_file("self.txt", "precious");
  const std::string same_by_other_name = dir.path() + "/./sub/../self.txt";
  // The directory must exist before the copies run, because POSIX systems resolve sub/.. through
  // the real directory.
  dir.make_dir("sub");
  struct SelfCase {
    const char* name;
    int (*copy)(const char*, const char*);
  };
  const SelfCase cases[] = {{"copy", gen_copy_file},
                            {"keep mode", gen_copy_file_keep_mode},
                            {"replace", gen_copy_file_replace},
                            {"raw", gen_copy_file_raw}};
  for (const SelfCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.copy(file.c_str(), file.c_str()), -1);
    EXPECT_EQ(c.copy(file.c_str(), same_by_other_name.c_str()), -1);
    EXPECT_EQ(read_file(file), "precious");
  }
}

TEST(DirCopy, FailedCopiesLeaveNoTarget) {
  TempDir dir;
  const std::string target = dir.join("t");
  // Cleared first, so that a value other than 0 afterwards must come from the failed copy.
  errno = 0;
  EXPECT_EQ(gen_copy_file_replace(dir.join("missing").c_str(), target.c_str()), -1);
  EXPECT_NE(errno, 0);
  EXPECT_FALSE(exists(target));
  EXPECT_EQ(gen_copy_file(dir.join("missing").c_str(), target.c_str()), -1);
  EXPECT_FALSE(exists(target));
  // A directory cannot be read as a file: opening or the first read fails,
  // and a target created on the way is deleted again.
  const std::string sub = dir.make_dir("sub");
  EXPECT_EQ(gen_copy_file(sub.c_str(), target.c_str()), -1);
  EXPECT_FALSE(exists(target));
  const std::string source = dir.write_file("s", "x");
  // A missing target directory is a failure; copying does not create it.
  EXPECT_EQ(gen_copy_file(source.c_str(), dir.join("missing/t").c_str()), -1);
}

// The result is 0 for equal, 1 for different and -1 when a file cannot be read. Only the last case
// sends a message.
TEST(DirCompare, ComparesContentAndReportsUnreadableFiles) {
  TempDir dir;
  const std::string big(20000, 'q');
  std::string big_changed = big;
  // The changed byte lies far into the file, so comparing just the beginning would miss it.
  big_changed[17000] = 'r';
  const std::string a = dir.write_file("a", big);
  const std::string same = dir.write_file("same", big);
  const std::string changed = dir.write_file("changed", big_changed);
  // Consists of 19999 equal letters and so matches the start of the big file; only the length
  // gives the difference away.
  const std::string shorter = dir.write_file("shorter", big.substr(1));
  const std::string empty1 = dir.write_file("e1", "");
  const std::string empty2 = dir.write_file("e2", "");
  struct CompareCase {
    std::string a;
    std::string b;
    int result;
  };
  const CompareCase cases[] = {{a, same, 0},    {a, a, 0},       {a, changed, 1},
                               {a, shorter, 1}, {empty1, empty2, 0}};
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    MessageSinkCapture messages;
    EXPECT_EQ(gen_compare_files(c.a.c_str(), c.b.c_str()), c.result);
    EXPECT_TRUE(messages.messages().empty());
  }
  const std::string missing = dir.join("missing");
  // The missing file is tried in both places. The message must name that file, whichever argument
  // it was.
  for (const auto& [first, second] : {std::pair{missing, a}, std::pair{a, missing}}) {
    // A new capture for each pair, so the count of one applies to a single call.
    MessageSinkCapture messages;
    EXPECT_EQ(gen_compare_files(first.c_str(), second.c_str()), -1);
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].code, 3);
    EXPECT_EQ(messages.messages()[0].text, "Could not open file: " + missing);
  }
}

}  // namespace
