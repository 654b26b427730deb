// Viewpathing behaviour that only POSIX systems show: permission bits of
// copied-up files, '\\' in names, close-on-exec streams and changing into a
// directory that only a lower node holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "shared/gen_viewpath.h"
#include "support/viewpath_tree.h"

namespace {

// The process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

mode_t permissions(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(ViewpathTree, CopiedUpFilesGainOnlyOwnerWrite) {
  // No umask to hide extra bits: the copy's mode is exactly what copy-up asks.
  ScopedUmask no_mask(0);
  struct ModeCase {
    mode_t lower;
    mode_t copied;
  } cases[] = {{0444, 0644}, {0400, 0600}, {0640, 0640}, {0755, 0755}, {0604, 0604}};
  activate(2);
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.lower);
    const std::string name = "m" + std::to_string(c.lower) + ".txt";
    dir_.write_file("base/" + name, "lower");
    ASSERT_EQ(::chmod(base(name).c_str(), c.lower), 0);
    const int fd = V_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(permissions(top(name)), c.copied);
    EXPECT_EQ(permissions(top(name)) & 022, 0u);
    EXPECT_EQ(permissions(base(name)), c.lower);
  }
}

TEST_F(ViewpathTree, BackslashesInNamesAreSeparators) {
  dir_.make_dir("top/sub");
  dir_.write_file("top/sub/y.txt", "yy");
  dir_.make_dir("base/low");
  dir_.write_file("base/low/z.txt", "zz");
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    reset();
    if (mode != 0) activate(mode);
    const int fd = V_open("sub\\y.txt", O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(V_access("sub\\y.txt", 4), 0);
    FILE* stream = V_fopen("sub\\y.txt", "rb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(gen_fclose(stream), 0);
  }
  // Through the viewpath the lower copy is found with either separator.
  EXPECT_EQ(V_access("low\\z.txt", 4), 0);
}

TEST_F(ViewpathTree, StreamsAreNotInheritedUnlessAskedFor) {
  dir_.write_file("top/s.txt", "s");
  FILE* streams[] = {V_fopen("s.txt", "rb"), gen_raw_fopen("s.txt", "rb")};
  for (FILE* stream : streams) {
    ASSERT_NE(stream, nullptr);
    const int fd = fileno(stream);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    gen_set_stream_inherit(stream, true);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    gen_set_stream_inherit(stream, false);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(gen_fclose(stream), 0);
  }
}

TEST_F(ViewpathTree, ChangingIntoALowerDirectoryMakesItInNodeZero) {
  dir_.make_dir("base/d");
  dir_.write_file("base/d/w.txt", "deep");
  dir_.write_file("base/plain.txt", "p");
  activate(2);

  ASSERT_EQ(V_chdir("d"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(top("d")));
  EXPECT_EQ(std::filesystem::current_path().string(), top("d"));
  // The layer follows the change: a relative name is now below d.
  const int fd = V_open("w.txt", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(V_chdir(".."), 0);
  EXPECT_EQ(std::filesystem::current_path().string(), top_);

  struct FailCase {
    const char* name;
    int error;
  } cases[] = {{"plain.txt", ENOTDIR}, {"nowhere", ENOENT}, {"", ENOENT}};
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(V_chdir(c.name), -1);
    if (c.name[0] != '\0') {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(std::filesystem::current_path().string(), top_);
  }
  EXPECT_FALSE(std::filesystem::exists(top("plain.txt")));
}

}  // namespace
