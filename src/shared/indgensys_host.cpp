// The host queries of indgensys: sleeping, priority, readable descriptors,
// truncation, process ids and liveness, path identities, the environment,
// volumes, memory, processors, the Windows version tests and the time.
#include <cstring>
#include <ctime>

#include "shared/gen_number.h"
#include "shared/gen_switch.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"
#include "shared/indgensys_host_os.h"

namespace {

// Sizes the stack array in gen_wait_readable; the POSIX wait uses an array of the same size, so
// the two limits must change together.
constexpr int32_t kMaxWaitDescriptors = 64;

// -1 not yet asked, else the cached answer.
constinit int win98_cache = -1;
constinit int xp_cache = -1;
constinit int win8_cache = -1;

// Shared by all callers of gen_path_identity. Comparing two of its results directly compares this
// record with itself and yields 1, so the first must be copied before the second path is asked
// for.
constinit gen_path_identity_record identity_record = {};

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Runs the test once per cache variable. A version that cannot be read is stored as 0, so it is
// not asked for again; a test must return 0 or more, since a negative answer would count as not
// yet asked.
int cached_version_test(int* cache, int (*test)(int32_t, int32_t, int32_t)) {
  if (*cache < 0) {
    int32_t platform = 0;
    int32_t major = 0;
    int32_t minor = 0;
    *cache = gen_os_windows_version(&platform, &major, &minor) ? test(platform, major, minor) : 0;
  }
  return *cache;
}

}  // namespace

int gen_sleep(int32_t seconds) {
  // Widening comes before the multiplication: 5000000 seconds are 5000000000 ms, which would wrap
  // in 32 bits.
  if (seconds > 0) gen_os_sleep_ms(static_cast<uint64_t>(seconds) * 1000u);
  return 0;
}

int gen_sleep_ms(int32_t milliseconds) {
  // A negative value must stop here, because the unsigned cast would turn it into an enormous
  // sleep.
  if (milliseconds > 0) gen_os_sleep_ms(static_cast<uint64_t>(milliseconds));
  return 0;
}

int gen_yield() {
  gen_os_yield();
  return 0;
}

int gen_set_low_priority(int flag) { return gen_os_set_low_priority(flag > 0) ? 1 : 0; }

uint32_t gen_wait_readable(uint32_t timeout_ms, int32_t count, const int* descriptors) {
  int collected[kMaxWaitDescriptors];
  int32_t used = 0;
  int highest = -1;
  // A null array skips the loop and so ends up in the plain sleep below, like a list holding only
  // -1 entries.
  for (int32_t i = 0; descriptors != nullptr && i < count; ++i) {
    const int fd = descriptors[i];
    if (fd == -1) continue;
    // Descriptors past the limit are dropped but still count for the highest one.
    if (fd > highest) highest = fd;
    if (used < kMaxWaitDescriptors) collected[used++] = fd;
  }
  if (used == 0) {
    gen_os_sleep_ms(timeout_ms);
    return timeout_ms;
  }
  const uint32_t start = gen_os_tick_ms();
  const int ready = gen_os_wait_readable(collected, used, highest, timeout_ms);
  if (ready == 0) return timeout_ms;
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x00000010
  // gives 32.
  uint32_t elapsed = gen_os_tick_ms() - start;
  if (elapsed < 1) elapsed = 1;
  // The upper bound comes last, so a timeout of 0 returns 0 even after the line above raised the
  // value to 1. A result equal to timeout_ms therefore does not prove a time-out.
  if (elapsed > timeout_ms) elapsed = timeout_ms;
  return elapsed;
}

int gen_truncate_file(const char* path, int32_t length) {
  if (path == nullptr || path[0] == '\0' || length < 0) return -1;
  return gen_os_truncate_file(path, length) == 0 ? 0 : -1;
}

int gen_truncate_fd(int fd, int32_t length) {
  if (fd < 0 || length < 0) return -1;
  return gen_os_truncate_fd(fd, length) == 0 ? 0 : -1;
}

int32_t gen_getpid() { return gen_os_getpid(); }

int gen_process_alive(int32_t pid) {
  if (pid <= 0) return 0;
  return gen_os_process_alive(pid) ? 1 : 0;
}

// Three polynomial hashes in one pass, wrapping modulo 2^32; full_name must not be null. For "AB"
// (65, 66) they are a = 65*47+66 = 3121, b = 65*53+66 = 3511 and c = 65*97+66 = 6371.
gen_path_identity_record gen_path_identity_hash(const char* full_name) {
  gen_path_identity_record r = {0, 0, 0};
  for (size_t i = 0; full_name[i] != '\0'; ++i) {
    const uint32_t byte = static_cast<unsigned char>(full_name[i]);
    // Names that agree in their first 15 bytes share this value, so only b and c can tell them
    // apart.
    if (i < 15) r.a = r.a * 47u + byte;
    r.b = r.b * 53u + byte;
    r.c = r.c * 97u + byte;
  }
  return r;
}

// Hashing the full name rather than the text given lets different spellings that resolve to the
// same full name compare equal.
gen_path_identity_record* gen_path_identity(const char* path) {
  char* full = gen_full_path(path);
  if (full == nullptr) return nullptr;
  identity_record = gen_path_identity_hash(full);
  gen_free_hook(full);
  return &identity_record;
}

gen_path_identity_record* gen_path_identity_of(const char* path) { return gen_path_identity(path); }

// The duplicate keeps its values when a later gen_path_identity call overwrites the shared record.
gen_path_identity_record* gen_path_identity_copy(const gen_path_identity_record* record) {
  if (record == nullptr) return nullptr;
  return static_cast<gen_path_identity_record*>(gen_memdup(record, sizeof *record));
}

// A null on either side means not equal, even when both are null. Equal hashes stand for the same
// file without the names being compared.
int gen_path_identity_equal(const gen_path_identity_record* a, const gen_path_identity_record* b) {
  if (a == nullptr || b == nullptr) return 0;
  return (a->a == b->a && a->b == b->b && a->c == b->c) ? 1 : 0;
}

const char* gen_getenv_nonempty(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  return gen_getenv(name, nullptr);
}

// A null value does not remove the variable but stores an empty one, which gen_getenv then treats
// like an unset variable and answers with its default.
int gen_setenv(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0') return 0;
  return gen_os_setenv(name, value != nullptr ? value : "") == 0 ? 1 : 0;
}

uint64_t gen_disk_free(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  return gen_os_disk_free(path);
}

uint64_t gen_total_memory() { return gen_os_total_memory(); }

// The variable is read anew on each call, so a change takes effect at once. Zero, negative and
// oversized values fall through to the host's count; without the upper check 4294967297 would be
// cut down to 1.
int32_t gen_num_host_processors() {
  if (GSwitch_Get(&HostProcessorsEnvVariable)) {
    const char* text = gen_getenv("TVK_NUM_HOST_PROCESSORS", nullptr);
    if (text != nullptr) {
      const int64_t value = gen_strtoll(text, nullptr, 0);
      // A count that does not fit the answer is no better than text.
      if (value > 0 && value <= INT32_MAX) return static_cast<int32_t>(value);
    }
  }
  return gen_os_processor_count();
}

// Copies the root and turns its separators into backslashes: "//srv/share/dir/" has its share end
// at index 11, so 12 characters are written, "\\srv\share\". On false, root_out is left unwritten.
bool gen_volume_root_of(const char* directory, char* root_out, int32_t capacity) {
  if (directory == nullptr || root_out == nullptr) return false;
  const size_t length = std::strlen(directory);
  size_t root_length = 0;
  if (length >= 2 && is_ascii_letter(directory[0]) && directory[1] == ':') {
    // Three characters even for a bare "C:"; the copy loop supplies the final backslash itself.
    root_length = 3;
  } else if (length >= 2 && is_separator(directory[0]) && is_separator(directory[1])) {
    size_t i = 2;
    while (i < length && !is_separator(directory[i])) ++i;
    if (i == 2 || i >= length) return false;  // no server, or nothing after it
    size_t j = i + 1;
    while (j < length && !is_separator(directory[j])) ++j;
    if (j == i + 1) return false;  // no share
    // Counts the separator after the share, whether or not the directory has one there.
    root_length = j + 1;
  } else {
    return false;
  }
  // The extra one is for the terminator: "C:\" needs a capacity of 4.
  if (root_length + 1 > static_cast<size_t>(capacity)) return false;
  for (size_t i = 0; i < root_length; ++i) {
    // The last position is tested first, so it becomes a backslash whatever the input holds there.
    root_out[i] = (i + 1 == root_length || is_separator(directory[i])) ? '\\' : directory[i];
  }
  root_out[root_length] = '\0';
  return true;
}

// Asks about the directory containing the path, not the path itself: a full name of "/a/b" is cut
// to "/a/". A full name that ends in a separator, or has none, gives 0 without a query.
int gen_is_mvfs(const char* path) {
  char* full = gen_full_path(path);
  if (full == nullptr) return 0;
  // Keep the directory part with its final separator; a name without a file
  // part has nothing to ask about.
  char* last = nullptr;
  for (char* p = full; *p != '\0'; ++p) {
    if (is_separator(*p)) last = p;
  }
  int result = 0;
  if (last != nullptr && last[1] != '\0') {
    // Cutting in place is possible because full is this function's own copy.
    last[1] = '\0';
    result = gen_os_directory_is_mvfs(full);
  }
  gen_free_hook(full);
  return result;
}

// Minor 0 is Windows 95 and is excluded; 98 (4.10) passes, and so does Me (4.90).
int gen_os_version_is_win98(int32_t platform, int32_t major, int32_t minor) {
  return (platform == 1 && major == 4 && minor != 0) ? 1 : 0;
}

// Version 5.0, Windows 2000, gives 0 and 5.1 gives 1. Platform ids above 2 count as later than
// everything tested for, here and in the two tests below.
int gen_os_version_is_xp_or_later(int32_t platform, int32_t major, int32_t minor) {
  if (platform > 2) return 1;
  return (platform == 2 && (major > 5 || (major == 5 && minor >= 1))) ? 1 : 0;
}

// Its cached caller, gen_os_is_vista_or_later, is in indgensys.cpp and keeps its own cache there.
int gen_os_version_is_vista_or_later(int32_t platform, int32_t major, int32_t minor) {
  if (platform > 2) return 1;
  return (platform == 2 && major >= 6) ? 1 : 0;
}

// The minor number matters only for major 6: 6.1, Windows 7, gives 0, while 6.2 and 10.0 give 1.
int gen_os_version_is_win8_or_later(int32_t platform, int32_t major, int32_t minor) {
  if (platform > 2) return 1;
  return (platform == 2 && (major > 6 || (major == 6 && minor >= 2))) ? 1 : 0;
}

int gen_os_is_win98() { return cached_version_test(&win98_cache, gen_os_version_is_win98); }
int gen_os_is_xp_or_later() { return cached_version_test(&xp_cache, gen_os_version_is_xp_or_later); }
int gen_os_is_win8_or_later() {
  return cached_version_test(&win8_cache, gen_os_version_is_win8_or_later);
}

int64_t gen_time(int64_t* out) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (out != nullptr) *out = now;
  return now;
}

int64_t gen_time64(int64_t* out) { return gen_time(out); }

int32_t gen_identity(int32_t value) { return value; }
uint32_t gen_identity_uint(uint32_t value) { return value; }
int gen_zero() { return 0; }
