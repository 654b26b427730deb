// POSIX behaviour of the directory functions: symbolic links inside trees,
// the sorted listing, names written with backslashes, other devices.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/gen_dir.h"
#include "shared/indgen_alloc.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

// Uses lstat so that a link is looked at itself. A dangling link counts as present here, where a
// check that follows links would call it missing.
bool present(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// An outside directory with a file, and a tree that links to both in
// several ways:
//   outside/keep.txt
//   tree/dir_link -> outside      tree/file_link -> outside/keep.txt
//   tree/dangling -> nowhere      tree/real/inner_link -> outside
//   tree/real/plain.txt
class LinkTreeTest : public testing::Test {
 protected:
  // The link targets are built from the temporary directory's path, since a relative target would
  // be resolved from the directory holding the link. A failed ASSERT here keeps the test body from
  // running on half a tree.
  void SetUp() override {
    outside_ = dir_.make_dir("outside");
    keep_ = dir_.write_file("outside/keep.txt", "keep");
    tree_ = dir_.make_dir("tree");
    dir_.make_dir("tree/real");
    dir_.write_file("tree/real/plain.txt", "p");
    ASSERT_EQ(::symlink(outside_.c_str(), dir_.join("tree/dir_link").c_str()), 0);
    ASSERT_EQ(::symlink(keep_.c_str(), dir_.join("tree/file_link").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.join("nowhere").c_str(), dir_.join("tree/dangling").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), dir_.join("tree/real/inner_link").c_str()), 0);
  }

  // Reads the content too, so a file that was emptied or rewritten through a link is noticed as
  // well as a deleted one.
  void expect_outside_intact() {
    EXPECT_TRUE(fs::is_directory(outside_));
    EXPECT_EQ(read_file(keep_), "keep");
  }

  TempDir dir_;
  std::string outside_;
  std::string keep_;
  std::string tree_;
};

// The link in tree/real matters as much as the top ones: a removal that descended through either
// directory link would delete keep.txt.
TEST_F(LinkTreeTest, RemovingTheTreeRemovesLinksNotTheirTargets) {
  EXPECT_EQ(gen_rmdir_tree(tree_.c_str()), 0);
  EXPECT_FALSE(present(tree_));
  expect_outside_intact();
}

TEST_F(LinkTreeTest, EmptyingTheTreeRemovesLinksNotTheirTargets) {
  EXPECT_EQ(gen_empty_tree(tree_.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(tree_));
  EXPECT_TRUE(fs::is_empty(tree_));
  expect_outside_intact();
}

// When the path given is itself a link to a directory, the link is deleted and the call still
// returns 0.
TEST_F(LinkTreeTest, TreeNamedByALinkRemovesOnlyTheLink) {
  const std::string link = dir_.join("tree/dir_link");
  EXPECT_EQ(gen_rmdir_tree(link.c_str()), 0);
  EXPECT_FALSE(present(link));
  expect_outside_intact();
}

// The directory flag comes from the link's target, so dir_link gives 1. A dangling link has no
// target to ask and gives 0, but is still listed.
TEST_F(LinkTreeTest, IteratorReportsLinksAsWhatTheyLeadTo) {
  gen_dir_iterator it;
  ASSERT_EQ(gen_dir_iter(&it, tree_.c_str()), 1);
  std::vector<std::pair<std::string, int>> seen;
  while (const char* name = gen_dir_iter_next(&it)) seen.emplace_back(name, it.is_directory);
  gen_dir_iter_close(&it);
  // Order is part of the comparison, and the dot entries are absent because the default settings
  // leave them out.
  const std::vector<std::pair<std::string, int>> expected = {
      {"dangling", 0}, {"dir_link", 1}, {"file_link", 0}, {"real", 1}};
  EXPECT_EQ(seen, expected);
}

// A link to a directory counts as a directory and stays, while file_link and dangling are deleted
// as files.
TEST_F(LinkTreeTest, DeletingFilesRemovesFileLinksOnly) {
  EXPECT_EQ(gen_delete_files(tree_.c_str()), 0);
  EXPECT_FALSE(present(dir_.join("tree/file_link")));
  EXPECT_FALSE(present(dir_.join("tree/dangling")));
  EXPECT_TRUE(present(dir_.join("tree/dir_link")));
  EXPECT_TRUE(present(dir_.join("tree/real/plain.txt")));
  expect_outside_intact();
}

TEST(DirPosix, ListingIsSortedAsTheWindowsFileSystemsSortIt) {
  TempDir dir;
  for (const char* name : {"b", "_x", "Ab", "A", "a2"}) dir.write_file(name, "");
  gen_dir_iterator it;
  ASSERT_EQ(gen_dir_iter(&it, dir.path().c_str()), 1);
  // With the three options off, the dot entries are returned too.
  gen_dir_iter_set_options(&it, false, false, false);
  std::vector<std::string> names;
  while (const char* name = gen_dir_iter_next(&it)) names.emplace_back(name);
  gen_dir_iter_close(&it);
  // "." and ".." come first, then names compared upper-cased ('_' after letters).
  const std::vector<std::string> expected = {".", "..", "A", "a2", "Ab", "b", "_x"};
  EXPECT_EQ(names, expected);
}

// On POSIX a backslash is an ordinary character in a file name. Looking up each result by its
// slash path shows that the file landed inside sub, not beside it under a name containing
// backslashes.
TEST(DirPosix, BackslashNamesReachTheSystemWithSlashes) {
  TempDir dir;
  dir.make_dir("sub");
  dir.write_file("sub/f.txt", "data");
  const std::string sub = dir.path() + "\\sub";
  const std::string file = sub + "\\f.txt";
  EXPECT_EQ(gen_isdir(sub.c_str()), 1);
  EXPECT_EQ(gen_file_exists(file.c_str()), 1);
  const std::string copy = sub + "\\copy.txt";
  EXPECT_EQ(gen_copy_file(file.c_str(), copy.c_str()), 0);
  EXPECT_EQ(read_file(dir.join("sub/copy.txt")), "data");
  const std::string moved = sub + "\\moved.txt";
  EXPECT_EQ(gen_move_file(copy.c_str(), moved.c_str()), 0);
  EXPECT_EQ(read_file(dir.join("sub/moved.txt")), "data");
  EXPECT_EQ(gen_mkdir_p((dir.path() + "\\p\\q").c_str(), 0777), 0);
  EXPECT_TRUE(fs::is_directory(dir.join("p/q")));
  EXPECT_EQ(gen_rmdir_tree(sub.c_str()), 0);
  EXPECT_FALSE(present(dir.join("sub")));
}

// The two paths differ as text but lead to the same file, so comparing names is not enough to
// refuse the copy. Opening the target for writing would truncate the source before it was read.
TEST(DirPosix, CopyOntoAHardLinkOfItselfIsRefused) {
  TempDir dir;
  const std::string file = dir.write_file("f", "precious");
  const std::string other_name = dir.join("g");
  ASSERT_EQ(::link(file.c_str(), other_name.c_str()), 0);
  EXPECT_EQ(gen_copy_file(file.c_str(), other_name.c_str()), -1);
  EXPECT_EQ(gen_copy_file_replace(file.c_str(), other_name.c_str()), -1);
  EXPECT_EQ(read_file(file), "precious");
}

TEST(DirPosix, MoveToAnotherDeviceLeavesTheTargetAndCopyFinishesIt) {
  TempDir dir;
  const char* other_root = "/dev/shm";
  struct stat here {};
  struct stat there {};
  // The test needs a second file system that can be written to; equal device numbers would make
  // the move an ordinary rename.
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat(other_root, &there) != 0 || here.st_dev == there.st_dev ||
      ::access(other_root, W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system at " << other_root;
  }
  std::string source = std::string(other_root) + "/lpc2k-move-XXXXXX";
  // mkstemp replaces the X characters in place, so source holds the real name from here on.
  const int fd = ::mkstemp(source.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "moved", 5), 5);
  ::close(fd);
  const std::string target = dir.write_file("t", "old");

  // A rename cannot cross file systems. The plain move reports that and leaves both files as they
  // were, so the caller can choose to copy.
  EXPECT_EQ(gen_move_file(source.c_str(), target.c_str()), -1);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(read_file(source), "moved");

  // This variant falls back to copying and then deletes the source, so the outcome is the same as
  // that of a move.
  EXPECT_EQ(gen_move_or_copy_file(source.c_str(), target.c_str()), 0);
  EXPECT_EQ(read_file(target), "moved");
  EXPECT_FALSE(present(source));
  ::unlink(source.c_str());
}

}  // namespace
