#include <unistd.h>

#include <cstring>

#include "shared/gen_path.h"
#include "shared/indgen_alloc.h"
#include "shared/indgensys_os.h"

// POSIX has no full-path call that leaves links alone, so the full form is
// made lexically: the current directory joined with a relative name, then
// normalised. Like the Windows call it neither resolves links nor asks
// whether the file exists.
int32_t gen_os_full_path(const char* name, char* buffer, int32_t capacity) {
  const size_t name_length = std::strlen(name);
  char* joined = nullptr;
  if (name[0] == '/' || name[0] == '\\') {
    joined = static_cast<char*>(gen_calloc_hook(name_length + 1, 1));
    std::memcpy(joined, name, name_length);
  } else {
    char cwd[4096 + 1];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return 0;
    const size_t cwd_length = std::strlen(cwd);
    // A root cwd must not make "//name", which would read as a network root.
    const bool insert = cwd_length == 0 || cwd[cwd_length - 1] != '/';
    joined = static_cast<char*>(gen_calloc_hook(cwd_length + (insert ? 1 : 0) + name_length + 1, 1));
    std::memcpy(joined, cwd, cwd_length);
    if (insert) joined[cwd_length] = '/';
    std::memcpy(joined + cwd_length + (insert ? 1 : 0), name, name_length);
  }
  gen_path_normalize(joined);
  const size_t length = std::strlen(joined);
  int32_t result = 0;
  if (length + 1 > static_cast<size_t>(capacity)) {
    result = length + 1 > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(length + 1);
  } else {
    std::memcpy(buffer, joined, length + 1);
    result = static_cast<int32_t>(length);
  }
  gen_free_hook(joined);
  return result;
}
