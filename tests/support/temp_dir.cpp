#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/temp_dir_os.h"

namespace test_support {

TempDir::TempDir() : path_(make_unique_temp_dir()) {
  if (path_.empty()) ADD_FAILURE() << "cannot create a temporary directory";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // A child that has ended can leave a helper behind for a moment: under
  // wine, the console host of a child started with a hidden console inherits
  // the child's handles and working directory and ends a little after it, so
  // its files and directories stay in use until then. Keep trying for a
  // generous while; only a tree still in use after that is a failure.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!remove_tree(path_)) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ADD_FAILURE() << "cannot remove temporary directory " << path_;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string TempDir::join(const std::string& name) const { return path_ + native_separator() + name; }

std::string TempDir::write_file(const std::string& name, const std::string& contents) const {
  std::string file = join(name);
  FILE* stream = std::fopen(file.c_str(), "wb");
  if (stream == nullptr) {
    ADD_FAILURE() << "cannot create " << file;
    return file;
  }
  if (!contents.empty() && std::fwrite(contents.data(), 1, contents.size(), stream) != contents.size()) {
    ADD_FAILURE() << "cannot write " << file;
  }
  if (std::fclose(stream) != 0) ADD_FAILURE() << "cannot close " << file;
  return file;
}

std::string TempDir::make_dir(const std::string& name) const {
  std::string dir = join(name);
  const bool made = make_one_dir(dir);
  if (!made) ADD_FAILURE() << "cannot create directory " << dir;
  return dir;
}

std::string read_file(const std::string& path) {
  std::string contents;
  FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) return contents;
  char block[8192];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, stream)) > 0) contents.append(block, got);
  std::fclose(stream);
  return contents;
}

}  // namespace test_support
