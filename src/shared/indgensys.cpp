#include "shared/indgensys.h"

#include <cctype>
#include <cstdlib>

#include "shared/gen_largefile.h"
#include "shared/gen_switch.h"
#include "shared/gen_viewpath.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys_host_os.h"
#include "shared/indgensys_os.h"

// Switch read by the host processor count.
GSWITCH_DEFINE(HostProcessorsEnvVariable, 1);

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The current-directory cache: the first character NUL means "ask again".
// The directory query that fills it builds on this buffer.
constinit char cwd_cache[4096 + 1] = {};

constexpr int32_t kFullPathCapacity = 1024;

}  // namespace

const char* gen_getenv(const char* name, const char* default_value) {
  if (name == nullptr) return default_value;
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : default_value;
}

char* gen_full_path(const char* name) {
  if (name == nullptr || name[0] == '\0') return gen_strdup(name);
  char buffer[kFullPathCapacity];
  const int32_t length = gen_os_full_path(name, buffer, kFullPathCapacity);
  if (length <= 0 || length > kFullPathCapacity - 1) return gen_strdup(name);
  if (length > 2 && is_ascii_letter(buffer[0]) && buffer[1] == ':') {
    buffer[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(buffer[0])));
  }
  return gen_strndup(buffer, length);
}

int gen_is_root_dir(const char* text, int32_t length) {
  if (text == nullptr) return 0;
  // The caller's length, but never past the terminator.
  int32_t n = 0;
  while (n < length && text[n] != '\0') ++n;
  if (n >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    // "C:x" names a file relative to the drive's directory, not its root.
    return (n == 2 || (n == 3 && is_separator(text[2]))) ? 1 : 0;
  }
  if (n < 2 || !is_separator(text[0]) || !is_separator(text[1])) return 0;
  int32_t first = -1;
  int32_t second = -1;
  for (int32_t i = 2; i < n; ++i) {
    if (!is_separator(text[i])) continue;
    if (first < 0) {
      first = i;
    } else if (second < 0) {
      second = i;
    } else {
      return 0;
    }
  }
  if (first < 0 || first + 1 >= n) return 0;
  return (second < 0 || second == n - 1) ? 1 : 0;
}

void gen_reset_cwd() { cwd_cache[0] = '\0'; }

namespace {
// -1 until asked, then 0 or 1.
constinit int vista_or_later_cache = -1;
}  // namespace

int gen_os_is_vista_or_later() {
  if (vista_or_later_cache < 0) {
    int32_t platform = 0;
    int32_t major = 0;
    int32_t minor = 0;
    vista_or_later_cache = gen_os_windows_version(&platform, &major, &minor)
                               ? gen_os_version_is_vista_or_later(platform, major, minor)
                               : 0;
  }
  return vista_or_later_cache;
}

int32_t gen_file_size(const char* path) {
  gen_stat_record status;
  if (V_stat(path, &status) != 0) return -1;
  // The size goes back as 32 bits signed: from 2^31 on it would read as negative.
  if (status.size < 0 || status.size > INT32_MAX) return -1;
  return static_cast<int32_t>(status.size);
}
