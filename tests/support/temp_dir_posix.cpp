// POSIX side of the scoped temporary directories.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"
#include "support/temp_dir_os.h"

namespace test_support {

char native_separator() { return '/'; }

// The pattern passed to mkdtemp must be writable, because the six X characters are replaced in
// place and the same string is then returned as the path.
std::string make_unique_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp. A value such as "/var/tmp//" is trimmed
  // to "/var/tmp" before the name is added.
  std::string pattern = (base != nullptr && base[0] != '\0') ? base : "/tmp";
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  pattern += "/lpc2k-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

bool remove_tree(const std::string& path) {
  struct stat status;
  // lstat looks at a link itself, so a link to a directory takes the unlink path below and is not
  // descended into.
  if (lstat(path.c_str(), &status) != 0) return true;
  if (S_ISDIR(status.st_mode)) {
    // Tests make directories unreadable or unwritable on purpose.
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The nested result is dropped on purpose: an entry that stays behind makes the rmdir
        // below fail, which reports it.
        remove_tree(path + "/" + name);
      }
      closedir(dir);
    }
    return rmdir(path.c_str()) == 0;
  }
  // Links, files, FIFOs: the entry itself goes.
  return unlink(path.c_str()) == 0;
}

bool make_one_dir(const std::string& dir) { return mkdir(dir.c_str(), 0777) == 0; }

}  // namespace test_support
