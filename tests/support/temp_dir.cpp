#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace test_support {

#ifdef _WIN32

char native_separator() { return '\\'; }

namespace {

std::string make_unique_dir() {
  char base[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof base, base);
  if (length == 0 || length > MAX_PATH) return {};
  std::string root(base, length);
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = root + "\\lpc2k-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(GetTickCount()) + "-" + std::to_string(++counter);
    if (CreateDirectoryA(candidate.c_str(), nullptr)) return candidate;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

}  // namespace

bool remove_tree(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  const bool is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A junction or directory link is removed as itself; its target is left alone.
  if (is_directory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::string name = entry.cFileName;
        if (name == "." || name == "..") continue;
        remove_tree(path + "\\" + name);
      } while (FindNextFileA(search, &entry));
      FindClose(search);
    }
  }
  if (is_directory) return RemoveDirectoryA(path.c_str()) != 0;
  return DeleteFileA(path.c_str()) != 0;
}

#else

char native_separator() { return '/'; }

namespace {

std::string make_unique_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && base[0] != '\0') ? base : "/tmp";
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  pattern += "/lpc2k-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

bool remove_tree(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return true;
  if (S_ISDIR(status.st_mode)) {
    // Tests make directories unreadable or unwritable on purpose.
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        remove_tree(path + "/" + name);
      }
      closedir(dir);
    }
    return rmdir(path.c_str()) == 0;
  }
  // Links, files, FIFOs: the entry itself goes.
  return unlink(path.c_str()) == 0;
}

#endif

TempDir::TempDir() : path_(make_unique_dir()) {
  if (path_.empty()) ADD_FAILURE() << "cannot create a temporary directory";
}

TempDir::~TempDir() {
  if (!path_.empty() && !remove_tree(path_)) {
    ADD_FAILURE() << "cannot remove temporary directory " << path_;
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
#ifdef _WIN32
  const bool made = CreateDirectoryA(dir.c_str(), nullptr) != 0;
#else
  const bool made = mkdir(dir.c_str(), 0777) == 0;
#endif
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
