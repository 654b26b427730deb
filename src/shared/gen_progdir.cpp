/*
 * Finds the running program's directory and answers questions that hang on it or on the platform:
 * build tree or not, per-user directories, user, host and system names, and the expansion and
 * comparison of paths. Answers land in file-level caches filled on first use, and a lookup that
 * fails leaves its cache empty so that a later call tries again. gen_getprogdir is the centre: the
 * build-tree test, the PATH change and the application-data fallback all ask it, while it relies
 * on the program search. Platform differences sit behind the progdir_os_ calls.
 */
#include "shared/gen_progdir.h"

#include <cstring>

#include "shared/gen_dir.h"
#include "shared/gen_path.h"
#include "shared/gen_progdir_os.h"
#include "shared/gen_readfile.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgeninit.h"
#include "shared/indgensys.h"
#include "shared/indgensys_os.h"
#include "shared/libcxxutil/ut_tvklog.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
char fold_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Path identity: ASCII letters fold, '/' and '\\' are the same character.
bool path_char_equal(char a, char b) {
  // fold_lower leaves separators alone, so without this test C:/a and C:\a would differ.
  if (is_separator(a) && is_separator(b)) return true;
  return fold_lower(a) == fold_lower(b);
}

constexpr int32_t kUserNameCapacity = 257;
constexpr int32_t kCwdCapacity = 4096 + 1;
constexpr int32_t kShortHostCapacity = 256;
constexpr int32_t kFullHostCapacity = 1024;

constinit char* progdir_cache = nullptr;
constinit bool progdir_warned = false;
// -1 means not yet answered; a stored 0 or 1 survives a later gen_setprogdir.
constinit int build_tree_answer = -1;
constinit int build_tree_answer_cached = -1;
constinit char* user_name_cache = nullptr;
constinit char* app_data_cache = nullptr;
constinit char* home_cache = nullptr;
// Shared by successive gen_getcwd calls: a pointer from one call shows the text of the next.
constinit char cwd_buffer[kCwdCapacity] = {};
constinit char short_host_cache[kShortHostCapacity] = {};
constinit char full_host_cache[kFullHostCapacity] = {};
constinit char* os_name_cache[2] = {nullptr, nullptr};

// A "~" alone or followed by a separator (a user name after "~" is not one).
bool is_home_form(const char* name) {
  return name[0] == '~' && (name[1] == '\0' || is_separator(name[1]));
}

char* normalized_copy(const char* name) { return gen_path_normalize(gen_strdup(name)); }

bool found_program(const char* candidate) { return candidate != nullptr && gen_file_exists(candidate) == 1; }

int compute_build_tree_answer() {
  const char* dir = gen_getprogdir();
  return dir != nullptr ? gen_is_build_tree_dir(dir) : 0;
}

}  // namespace

// Program location.

const char* gen_getprogdir() {
  if (progdir_cache != nullptr) return progdir_cache;
  const char* program_path = gen_get_program_path();
  // look_in_progdir has to stay false here: gen_find_program would otherwise call gen_getprogdir
  // again while the cache is still empty, and recurse without end.
  progdir_cache = gen_find_program_dir(program_path, false, true);
  if (progdir_cache == nullptr && !progdir_warned) {
    progdir_warned = true;
    gen_warning(
        "gen_getprogdir(): for %s returns NULL\n\tmost likely gen_init() was not called with the "
        "correct argv[0] value",
        program_path);
  }
  return progdir_cache;
}

void gen_setprogdir(const char* dir) {
  // The full path is made before the old string is released, so dir may be the pointer that
  // gen_getprogdir returned. Pointers handed out earlier are dead after this call.
  char* full = gen_full_path(dir);
  gen_free_hook(progdir_cache);
  progdir_cache = full;
}

// A name with a directory part is only expanded and tested. A bare name is tried in the program
// directory, if asked, and then along PATH in order, where the first existing file wins. With
// resolve, the directory part of the hit becomes a full path. The result is a new string, or null
// when nothing was found.
char* gen_find_program(const char* name, bool look_in_progdir, bool resolve) {
  char* found = nullptr;
  // Relies on gen_basename pointing into name: it equals name just when no directory part comes
  // first.
  if (name == nullptr || name[0] == '\0' || gen_basename(name) != name) {
    found = gen_path_expand(name);
    if (!found_program(found)) {
      gen_free_hook(found);
      return nullptr;
    }
  } else {
    if (look_in_progdir) {
      const char* dir = gen_getprogdir();
      if (dir != nullptr) {
        char* candidate = gen_path_join(dir, name);
        if (found_program(candidate)) {
          found = candidate;
        } else {
          gen_free_hook(candidate);
        }
      }
    }
    const char* path = found == nullptr ? gen_getenv("PATH", nullptr) : nullptr;
    if (path != nullptr) {
      const char list_separator = progdir_os_path_list_separator();
      // The loop overwrites separators with terminators, which must not happen to the
      // environment's own text.
      char* copy = gen_strdup(path);
      char* element = copy;
      while (element != nullptr && found == nullptr) {
        char* next = std::strchr(element, list_separator);
        // With ':' as separator, "/bin:/usr/bin" leaves element as "/bin" and next at "/usr/bin";
        // after the last element next is null and the loop ends.
        if (next != nullptr) *next++ = '\0';
        char* candidate = gen_path_join(element, name);
        if (found_program(candidate)) {
          found = candidate;
        } else {
          gen_free_hook(candidate);
        }
        element = next;
      }
      gen_free_hook(copy);
    }
  }
  if (found != nullptr && resolve) {
    char* dir = gen_dirname(found);
    if (dir == nullptr) {
      // Found in the current directory (an empty PATH element): its full
      // form is the resolved one.
      char* full = gen_full_path(found);
      gen_free_hook(found);
      found = full;
    } else {
      char* full_dir = gen_full_path(dir);
      // Must come before found is released, since gen_basename points into it.
      char* joined = gen_path_join(full_dir, gen_basename(found));
      gen_free_hook(full_dir);
      gen_free_hook(dir);
      gen_free_hook(found);
      found = joined;
    }
  }
  return found;
}

char* gen_find_program_dir(const char* name, bool look_in_progdir, bool resolve) {
  char* found = gen_find_program(name, look_in_progdir, resolve);
  char* dir = gen_dirname(found);
  gen_free_hook(found);
  return dir;
}

int gen_path_prepend_progdir() {
  const char* dir = gen_getprogdir();
  if (dir == nullptr) return 0;
  const char* old = gen_getenv("PATH", nullptr);
  // The platform's separator is used: with ':' a directory /opt/x and a PATH of /bin give
  // /opt/x:/bin. Repeated calls add the directory again.
  char* value = old != nullptr ? gen_strjoin_char(dir, progdir_os_path_list_separator(), old) : gen_strdup(dir);
  const int result = gen_setenv("PATH", value);
  gen_free_hook(value);
  return result;
}

// Called in a loop with the pointer it returned last. For ";;ab;c" the first call skips the
// leading separators, copies "ab" and returns a pointer to ";c"; the second copies "c" and returns
// the end of the text; the third copies nothing and returns null. With n of 1, "abc;d" yields "a"
// and the rest of that element is dropped.
const char* gen_path_list_next(const char* position, char* buffer, int32_t n) {
  if (position == nullptr || buffer == nullptr) return nullptr;
  const char* p = position;
  while (*p == ';') ++p;
  int32_t copied = 0;
  while (*p != '\0' && *p != ';' && copied < n) buffer[copied++] = *p++;
  buffer[copied] = '\0';
  if (copied == 0) return nullptr;
  while (*p != '\0' && *p != ';') ++p;  // the part of a long element that did not fit
  return p;
}

char* gen_read_redirect(const char* dir, const char* file_name) {
  char* line = gen_read_first_line(dir, nullptr, file_name, nullptr);
  // An empty first line names no directory; taking it would move the
  // installation to the current directory.
  if (line == nullptr || line[0] == '\0') {
    gen_free_hook(line);
    return nullptr;
  }
  // A relative line counts from dir, not from the current directory: "x" read in /opt/a gives
  // /opt/a/x.
  char* result = gen_path_expand_in(dir, line);
  gen_free_hook(line);
  return result;
}

int gen_is_build_tree() {
  // The answer is stored only once the program directory is known, so a call made too early
  // returns 0 without fixing that answer.
  if (build_tree_answer < 0 && gen_getprogdir() != nullptr) build_tree_answer = compute_build_tree_answer();
  return build_tree_answer > 0 ? 1 : 0;
}

int gen_is_build_tree_cached() {
  if (build_tree_answer_cached < 0 && gen_getprogdir() != nullptr) {
    build_tree_answer_cached = compute_build_tree_answer();
  }
  return build_tree_answer_cached > 0 ? 1 : 0;
}

int gen_is_build_tree_dir(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') return 0;
  char* p = gen_read_redirect(dir, ".redirect_host32");
  if (p == nullptr) p = gen_strdup(dir);
  int answer = 0;
  // A directory with its own target or defaults is never a build tree; only when both are missing
  // do the two directories under ../src decide.
  if (gen_isdir_in(p, "target") != 1 && gen_isdir_in(p, "defaults") != 1 &&
      gen_isdir_in(p, "../src/target") == 1) {
    answer = gen_isdir_in(p, "../src/configuration") == 1 ? 1 : 0;
  }
  gen_free_hook(p);
  return answer;
}

// User and host.

char* gen_user_name() {
  if (user_name_cache == nullptr) {
    char* buffer = static_cast<char*>(gen_calloc_hook(kUserNameCapacity, 1));
    // The buffer becomes the cache only when a non-empty name arrived; callers get a copy of it,
    // which they free.
    if (progdir_os_user_name(buffer, kUserNameCapacity) && buffer[0] != '\0') {
      user_name_cache = buffer;
    } else {
      gen_free_hook(buffer);
    }
  }
  return gen_strdup(user_name_cache);
}

const char* gen_app_data_dir() {
  if (app_data_cache != nullptr) return app_data_cache;
  app_data_cache = progdir_os_app_data_dir();
  if (app_data_cache != nullptr) return app_data_cache;
  // Last resort: a per-user directory in a "Users" directory beside the
  // program's directory.
  const char* progdir = gen_getprogdir();
  if (progdir == nullptr) return nullptr;
  char* users = gen_path_resolve(progdir, "../Users");
  if (gen_mkdir_exist_ok(users, 0755) == 0) {
    char* name = gen_user_name();
    char* dir = gen_path_join(users, name != nullptr ? name : "default");
    gen_free_hook(name);
    if (gen_mkdir_exist_ok(dir, 0755) == 0) {
      app_data_cache = dir;
    } else {
      gen_free_hook(dir);
    }
  }
  gen_free_hook(users);
  return app_data_cache;
}

const char* gen_home_dir() {
  // Copied at first success, so a later change of HOME is seen by gen_path_expand, which reads the
  // variable itself, but not here.
  if (home_cache == nullptr) home_cache = gen_strdup(gen_getenv("HOME", nullptr));
  return home_cache;
}

const char* gen_gethostname() {
  if (short_host_cache[0] == '\0') {
    if (!progdir_os_short_host_name(short_host_cache, kShortHostCapacity)) short_host_cache[0] = '\0';
    short_host_cache[kShortHostCapacity - 1] = '\0';
  }
  return short_host_cache;
}

// Passing false repeats the lookup of the official name, but the short name under it still comes
// from gen_gethostname's cache. The returned buffer is rewritten in place by such a call.
const char* gen_host_name(bool use_cache) {
  if (use_cache && full_host_cache[0] != '\0') return full_host_cache;
  const char* short_name = gen_gethostname();
  const size_t length = std::strlen(short_name);
  const size_t kept = length < kFullHostCapacity - 1 ? length : kFullHostCapacity - 1;
  std::memcpy(full_host_cache, short_name, kept);
  full_host_cache[kept] = '\0';
  if (full_host_cache[0] != '\0' && std::strchr(full_host_cache, '.') == nullptr) {
    // The answer needs its own buffer because the name being looked up is full_host_cache itself.
    // If the lookup fails, the short name stays as the result.
    char official[kFullHostCapacity] = {};
    if (progdir_os_official_host_name(full_host_cache, official, kFullHostCapacity) && official[0] != '\0') {
      official[kFullHostCapacity - 1] = '\0';
      std::memcpy(full_host_cache, official, std::strlen(official) + 1);
    }
  }
  return full_host_cache;
}

const char* gen_os_name(int slot) {
  if (slot != 0 && slot != 1) return nullptr;
  if (os_name_cache[slot] == nullptr) os_name_cache[slot] = progdir_os_system_name();
  return os_name_cache[slot];
}

void* gen_thread_data() { return KestoLog_thread_buffer(); }

// Joins the non-empty parts with single spaces: platform 2, version 5.1 and "Service Pack 3" give
// "Windows XP Service Pack 3", while an unlisted version such as 6.2 leaves out the middle word.
// One byte is kept for the terminator, so a capacity of 10 cuts "Windows XP" to "Windows X".
const char* gen_windows_os_name(char* buffer, int32_t capacity, uint32_t platform, uint32_t major,
                                uint32_t minor, const char* service_pack) {
  if (buffer == nullptr || capacity <= 0) return buffer;
  const char* word = nullptr;
  if (platform == 1 && major == 4) {
    word = minor == 0 ? "95" : "98";
  } else if (platform == 2) {
    static constexpr const char* kFive[] = {"2000", "XP", "Server2003"};
    static constexpr const char* kSix[] = {"Vista", "7"};
    if (major == 4) {
      word = "NT";
    } else if (major == 5 && minor <= 2) {
      word = kFive[minor];
    } else if (major == 6 && minor <= 1) {
      word = kSix[minor];
    }
  }
  const char* parts[] = {"Windows", word, service_pack};
  int32_t used = 0;
  for (const char* part : parts) {
    if (part == nullptr || part[0] == '\0') continue;
    if (used > 0 && used < capacity - 1) buffer[used++] = ' ';
    for (const char* c = part; *c != '\0' && used < capacity - 1; ++c) buffer[used++] = *c;
  }
  buffer[used] = '\0';
  return buffer;
}

char* gen_host_executable_path() { return progdir_os_host_executable(); }

// Paths.

char* gen_path_expand(const char* name) {
  if (name == nullptr) return nullptr;
  if (name[0] == '\0' || gen_is_url(name) != 0) return gen_strdup(name);
  if (is_home_form(name)) {
    const char* home = gen_getenv("HOME", nullptr);
    if (home != nullptr) {
      const char* rest = name + 1;
      while (is_separator(*rest)) ++rest;
      return rest[0] != '\0' ? gen_path_join(home, rest) : normalized_copy(home);
    }
    return normalized_copy(name);
  }
  if (gen_is_absolute_path(name) != 0) return normalized_copy(name);
  return gen_path_join(gen_getcwd(), name);
}

char* gen_path_expand_in(const char* dir, const char* name) {
  if (name == nullptr) return nullptr;
  if (name[0] == '\0') return gen_strdup(name);
  // A home form wins over dir, and a null dir means the current directory.
  if (dir == nullptr || is_home_form(name)) return gen_path_expand(name);
  if (gen_is_absolute_path(name) != 0) return normalized_copy(name);
  return gen_path_join(dir, name);
}

int gen_path_is_within(const char* path, const char* dir) {
  if (gen_streq(path, dir) != 0) return 1;
  if (path == nullptr || dir == nullptr) return 0;
  char* p = normalized_copy(path);
  char* d = normalized_copy(dir);
  size_t dir_length = std::strlen(d);
  // A trailing separator is no part of the directory's name: C:\a\ holds
  // C:\a, and a root such as C:\ holds C:\x.
  while (dir_length > 1 && is_separator(d[dir_length - 1])) d[--dir_length] = '\0';
  bool prefix = std::strlen(p) >= dir_length;
  for (size_t i = 0; prefix && i < dir_length; ++i) prefix = path_char_equal(p[i], d[i]);
  const bool boundary = dir_length == 1 || p[dir_length] == '\0' || is_separator(p[dir_length]);
  const int answer = (prefix && boundary) ? 1 : 0;
  gen_free_hook(p);
  gen_free_hook(d);
  return answer;
}

namespace {

// The full form of name with one trailing separator removed, or null.
char* full_path_for_comparison(const char* name) {
  const size_t length = std::strlen(name);
  // The bound keeps length * 5 + 1024 inside 32 bits: the longest accepted name, 429495705
  // characters, asks for 2147479549 bytes.
  if (length == 0 || length > 0x7FFFFFFF / 5 - 1024) return nullptr;
  const int32_t capacity = static_cast<int32_t>(length * 5 + 1024);
  char* buffer = static_cast<char*>(gen_calloc_hook(capacity, 1));
  const int32_t got = gen_os_full_path(name, buffer, capacity);
  if (got <= 0 || got >= capacity) {
    gen_free_hook(buffer);
    return nullptr;
  }
  // Lets "/a/" and "/a" compare equal.
  if (is_separator(buffer[got - 1])) buffer[got - 1] = '\0';
  return buffer;
}

}  // namespace

// Compares names, first as given and then as full paths, ignoring ASCII case and the kind of
// separator on every platform. Two nulls are the same, one null is not, and a name whose full path
// cannot be had matches only by the first comparison.
int gen_same_file(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return (a == nullptr && b == nullptr) ? 1 : 0;
  if (gen_strcasecmp(a, b) == 0) return 1;
  char* full_a = full_path_for_comparison(a);
  char* full_b = full_path_for_comparison(b);
  int answer = 0;
  if (full_a != nullptr && full_b != nullptr && std::strlen(full_a) == std::strlen(full_b)) {
    answer = 1;
    for (size_t i = 0; full_a[i] != '\0'; ++i) {
      if (!path_char_equal(full_a[i], full_b[i])) {
        answer = 0;
        break;
      }
    }
  }
  gen_free_hook(full_a);
  gen_free_hook(full_b);
  return answer;
}

bool gen_same_file_bool(const char* a, const char* b) { return gen_same_file(a, b) != 0; }

int gen_same_file_quick(const char* a, const char* b) {
  const char* base_a = gen_basename(a);
  const char* base_b = gen_basename(b);
  // Different last components settle the answer without building full paths. An empty one, as may
  // follow a trailing separator, proves nothing and goes on to the full comparison.
  if (base_a != nullptr && base_b != nullptr && base_a[0] != '\0' && base_b[0] != '\0' &&
      gen_strcasecmp(base_a, base_b) != 0) {
    return 0;
  }
  return gen_same_file(a, b);
}

// Current directory.

const char* gen_getcwd() {
  if (progdir_os_current_dir(cwd_buffer, kCwdCapacity)) return cwd_buffer;
  const char* fallback = gen_app_data_dir();
  if (fallback == nullptr) {
    // Emptied first, so that if gen_error_exit returns the caller gets an empty string and not an
    // older directory.
    cwd_buffer[0] = '\0';
    gen_error_exit(1, "Could not get current working directory.");
    return cwd_buffer;
  }
  const size_t length = std::strlen(fallback);
  const size_t kept = length < kCwdCapacity - 1 ? length : kCwdCapacity - 1;
  std::memcpy(cwd_buffer, fallback, kept);
  cwd_buffer[kept] = '\0';
  return cwd_buffer;
}

const char* gen_dot() { return "."; }

// Strings handed out from the caches earlier must not be used after this call.
void gen_progdir_reset_for_tests() {
  gen_free_ptr(&progdir_cache);
  progdir_warned = false;
  build_tree_answer = -1;
  build_tree_answer_cached = -1;
  gen_free_ptr(&user_name_cache);
  gen_free_ptr(&app_data_cache);
  gen_free_ptr(&home_cache);
  cwd_buffer[0] = '\0';
  short_host_cache[0] = '\0';
  full_host_cache[0] = '\0';
  gen_free_ptr(&os_name_cache[0]);
  gen_free_ptr(&os_name_cache[1]);
}
