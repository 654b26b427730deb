// A scoped temporary directory for tests: created empty under the system's
// temporary directory, removed with everything in it when the scope ends.
// Removal never follows a symbolic link or junction: a link found inside is
// removed itself, so whatever it points at survives. Removal waits a while
// for entries that another process still holds open.
//
//   test_support::TempDir dir;
//   std::string file = dir.write_file("a.txt", "hello");
//   std::string sub = dir.make_dir("sub");
#pragma once

#include <string>

namespace test_support {

class TempDir {
 public:
  // A creation failure is reported as a test failure; path() is then empty.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory itself, in the platform's form (no trailing separator).
  const std::string& path() const { return path_; }
  // path() joined with name by the platform's separator ('\\' on Windows,
  // '/' elsewhere). name may hold further separators of either kind.
  std::string join(const std::string& name) const;
  // Writes contents (binary, no newline translation) to join(name) and
  // returns that path; a failure is reported as a test failure.
  std::string write_file(const std::string& name, const std::string& contents) const;
  // Creates the directory join(name) (its parent must exist) and returns it.
  std::string make_dir(const std::string& name) const;

 private:
  std::string path_;
};

// The platform's separator character.
char native_separator();
// Whole contents of a file, read as binary; empty when it cannot be read.
std::string read_file(const std::string& path);
// Removes path and, for a directory, everything below it, without following
// links (read-only entries included). True when nothing is left.
bool remove_tree(const std::string& path);

}  // namespace test_support
