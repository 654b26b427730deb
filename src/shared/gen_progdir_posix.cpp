/*
 * Answers the platform questions of gen_progdir on POSIX systems, using /proc, the password
 * database, the environment and the resolver. Each function stands alone and keeps no state
 * between calls. Functions returning a pointer give a new string the caller frees; the ones
 * filling a buffer return false on failure, after which the buffer's content is not to be used.
 */
#include <netdb.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/gen_dir.h"
#include "shared/gen_progdir_os.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

namespace {

// Copies all or nothing: a text of 256 characters needs a capacity of 257, and a smaller one gives
// false.
bool copy_into(const char* text, char* buffer, int32_t capacity) {
  const size_t length = std::strlen(text);
  if (capacity <= 0 || length + 1 > static_cast<size_t>(capacity)) return false;
  std::memcpy(buffer, text, length + 1);
  return true;
}

}  // namespace

char progdir_os_path_list_separator() { return ':'; }

char* progdir_os_host_executable() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t got = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (got < 0) return nullptr;
    // readlink adds no terminator and cuts a long target silently, so a completely filled buffer
    // may be a cut one; it is doubled and the link read again.
    if (static_cast<size_t>(got) < buffer.size()) return gen_strndup(buffer.data(), got);
    buffer.resize(buffer.size() * 2);
  }
}

bool progdir_os_user_name(char* buffer, int32_t capacity) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int status = ::getpwuid_r(::geteuid(), &entry, scratch.data(), scratch.size(), &result);
    // ERANGE means the scratch space was too small. Doubling from 16384 stops once 1048576 bytes
    // have been tried, and the error then counts as a failure.
    if (status == ERANGE && scratch.size() < (1u << 20)) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    if (status != 0 || result == nullptr || result->pw_name == nullptr) return false;
    // pw_name points into scratch, so it has to be copied before scratch goes away.
    return copy_into(result->pw_name, buffer, capacity);
  }
}

// The per-user configuration directory of the desktop conventions:
// $XDG_CONFIG_HOME when it is an absolute directory, else $HOME/.config,
// created when missing.
char* progdir_os_app_data_dir() {
  const char* xdg = gen_getenv("XDG_CONFIG_HOME", nullptr);
  if (xdg != nullptr && xdg[0] == '/' && gen_isdir(xdg) == 1) return gen_strdup(xdg);
  const char* home = gen_getenv("HOME", nullptr);
  if (home == nullptr) return nullptr;
  const size_t length = std::strlen(home);
  char* dir = (length > 0 && home[length - 1] == '/') ? gen_strcat2(home, ".config")
                                                      : gen_strcat2(home, "/.config");
  // 0700 keeps a newly made directory private to its owner.
  if (gen_mkdir_exist_ok(dir, 0700) != 0 || gen_isdir(dir) != 1) {
    gen_free_hook(dir);
    return nullptr;
  }
  return dir;
}

bool progdir_os_short_host_name(char* buffer, int32_t capacity) {
  if (capacity <= 0) return false;
  if (::gethostname(buffer, static_cast<size_t>(capacity)) != 0) return false;
  // A name that was cut to fit may arrive without a terminator.
  buffer[capacity - 1] = '\0';
  return true;
}

bool progdir_os_official_host_name(const char* name, char* buffer, int32_t capacity) {
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return false;
  // AI_CANONNAME puts the official name in the first entry; it belongs to the list and must be
  // copied before freeaddrinfo.
  const bool ok = list->ai_canonname != nullptr && copy_into(list->ai_canonname, buffer, capacity);
  ::freeaddrinfo(list);
  return ok;
}

char* progdir_os_system_name() {
  utsname names{};
  if (::uname(&names) != 0) return gen_strdup("Unix");
  return gen_strjoin_char(names.sysname, ' ', names.release);
}

bool progdir_os_current_dir(char* buffer, int32_t capacity) {
  return capacity > 0 && ::getcwd(buffer, static_cast<size_t>(capacity)) != nullptr;
}
