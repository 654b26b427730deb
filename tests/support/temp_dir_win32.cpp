// Windows side of the scoped temporary directories.
#include <windows.h>

#include <string>

#include "support/temp_dir.h"
#include "support/temp_dir_os.h"

namespace test_support {

char native_separator() { return '\\'; }

std::string make_unique_temp_dir() {
  char base[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof base, base);
  // On success the length excludes the terminator; when the buffer is too small it is the size
  // needed, so a value above MAX_PATH means base holds no usable path.
  if (length == 0 || length > MAX_PATH) return {};
  std::string root(base, length);
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  // The counter outlives the call, so two directories made by one process within the same tick
  // still get different names. Only a name that is already taken leads to another attempt; another
  // error ends the search at once.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = root + "\\lpc2k-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(GetTickCount()) + "-" + std::to_string(++counter);
    if (CreateDirectoryA(candidate.c_str(), nullptr)) return candidate;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

bool remove_tree(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  // Windows refuses to delete a read-only entry, so the attribute is cleared before the removal
  // below.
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
        // In a do-while loop, continue jumps to the condition, so FindNextFileA still advances
        // past the two dot entries.
        if (name == "." || name == "..") continue;
        remove_tree(path + "\\" + name);
      } while (FindNextFileA(search, &entry));
      // An open search handle keeps the directory in use, so it is closed before RemoveDirectoryA
      // runs.
      FindClose(search);
    }
  }
  // RemoveDirectoryA fails on a directory that is not empty, so a nested removal that failed shows
  // up here.
  if (is_directory) return RemoveDirectoryA(path.c_str()) != 0;
  return DeleteFileA(path.c_str()) != 0;
}

bool make_one_dir(const std::string& dir) { return CreateDirectoryA(dir.c_str(), nullptr) != 0; }

}  // namespace test_support
