/*
 * Finds unused names for temporary files and directories, creates some of them, and derives short
 * hashed names from long ones. A name search takes a directory, adds process digits and a counter,
 * and probes candidates until each requested one does not exist; it only tests, so the caller
 * still has to create the file. The gen_mkstemp and gen_make_temp_dir paths do create what they
 * name. The cached directory, the counter and the second directory are plain process-wide
 * variables with no locking, and the second directory lasts for a single search.
 */
#include "shared/gen_tempname.h"

#include <cstring>
#include <initializer_list>

#include "shared/gen_dir.h"
#include "shared/gen_largefile.h"
#include "shared/gen_path.h"
#include "shared/gen_progdir.h"
#include "shared/gen_tempname_os.h"
#include "shared/gen_viewpath.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

// The name searches that need a default directory call through this pointer, so replacing it
// redirects them; direct calls of gen_temp_dir and gen_tmpdir bypass it.
constinit gen_temp_dir_fn gen_temp_dir_hook = gen_temp_dir;

namespace {

constexpr char kDigits32[] = "0123456789abcdefghijklmnopqrstuv";
constexpr char kNameTemplate[] = "tv_XXXXXXXxxxx.yyy";
constexpr uint32_t kCounterLimit = 0xFFFFF;
constexpr int32_t kPidDigits = 7;

// An owned copy, so that a later change of the environment cannot pull the
// text away under a caller.
constinit char* temp_dir_cache = nullptr;
constinit uint32_t name_counter = 0;
constinit const char* second_dir = nullptr;
constinit int32_t process_id_override = -1;

int32_t process_id() { return process_id_override != -1 ? process_id_override : tempname_os_process_id(); }

bool readable(const char* dir) { return dir != nullptr && dir[0] != '\0' && V_access_nowrite(dir, 3) == 0; }

uint32_t next_counter() {
  ++name_counter;
  // Wraps to 1, so 0 is never handed out. The limit is 20 bits, exactly the four base-32 digits
  // counter_text can write.
  if (name_counter > kCounterLimit) name_counter = 1;
  return name_counter;
}

// The counter text already ends in '.', so ".txt" and "txt" must give the same name.
const char* skip_dot(const char* suffix) { return (suffix != nullptr && suffix[0] == '.') ? suffix + 1 : suffix; }

// One family of names in one directory: the text up to the counter, and the
// whole first base (used once, before any counter, for a builder's name).
struct NameBase {
  // Both strings are owned but there is no destructor, so release has to be called. A null prefix
  // marks a family that is not in use.
  char* prefix = nullptr;      // up to where the counter goes
  char* first_base = nullptr;  // the first candidate's base, or null: counter at once

  void release() {
    gen_free_ptr(&prefix);
    gen_free_ptr(&first_base);
  }
};

// The part of joined before its base name.
char* up_to_base_name(const char* joined, size_t extra) {
  const size_t start = static_cast<size_t>(gen_basename(joined) - joined);
  return gen_strndup(joined, static_cast<int64_t>(start + extra));
}

NameBase make_base(const char* dir, const char* builder_name, bool add_dot, int32_t pid) {
  NameBase base;
  if (builder_name != nullptr) {
    char* joined = gen_path_join(dir, builder_name);
    const size_t length = std::strlen(joined);
    base.first_base = (add_dot && (length == 0 || joined[length - 1] != '.')) ? gen_strcat2(joined, ".")
                                                                              : gen_strdup(joined);
    // Only the directory part is kept here: once the builder's own name is found to exist, later
    // candidates are the directory followed directly by the counter.
    base.prefix = up_to_base_name(joined, 0);
    gen_free_hook(joined);
    return base;
  }
  char* joined = gen_path_join(dir, kNameTemplate);
  // Steps over "tv_" to the first placeholder; the pointer lies inside joined, which is owned here
  // and so may be written.
  char* digits = const_cast<char*>(gen_basename(joined)) + 3;
  for (int32_t i = 0; i < kPidDigits; ++i) {
    // Seven digits of 5 bits, highest first. Process 1234 is 1*1024 + 6*32 + 18 and gives
    // "000016i", so with counter 1 and suffix "txt" the base name is "tv_000016i1.txt".
    const int shift = 30 - 5 * i;
    digits[i] = kDigits32[(pid >> shift) & 31];
  }
  base.prefix = up_to_base_name(joined, 3 + kPidDigits);
  gen_free_hook(joined);
  return base;
}

// The counter in base 32 without leading zeros, then '.'.
void counter_text(uint32_t value, char* out) {
  int32_t used = 0;
  for (int shift = 15; shift >= 0; shift -= 5) {
    const uint32_t digit = (value >> shift) & 31;
    // Zeros are dropped until a digit has been written, but the last place is always kept: 33
    // gives "11." and 1024 gives "100.". The longest text is four digits, the dot and the
    // terminator, within the caller's 8 bytes.
    if (digit != 0 || used > 0 || shift == 0) out[used++] = kDigits32[digit];
  }
  out[used++] = '.';
  out[used] = '\0';
}

// One requested name: where it goes and whether it has been found free.
struct NameSlot {
  char* out;
  int32_t capacity;
  const char* suffix;
  bool wanted;
  bool taken = false;
  char* made = nullptr;  // the new string when out is null
};

// Exists sends the slot on to the next counter; DoesNotFit ends the whole search.
enum class Offer { Taken, Exists, DoesNotFit };

Offer offer(NameSlot& slot, const char* base, const char* counter) {
  char* name = gen_strcat3(base, counter, slot.suffix);
  if (gen_exists(name) != 0) {
    gen_free_hook(name);
    return Offer::Exists;
  }
  Offer result = Offer::Taken;
  if (slot.out == nullptr) {
    slot.made = name;
    // The slot owns the string now; clearing name keeps the release below from freeing it.
    name = nullptr;
  } else if (static_cast<int64_t>(std::strlen(name)) + 1 > slot.capacity) {
    result = Offer::DoesNotFit;
  } else {
    std::memcpy(slot.out, name, std::strlen(name) + 1);
  }
  gen_free_hook(name);
  if (result == Offer::Taken) slot.taken = true;
  return result;
}

}  // namespace

// The result belongs to the cache and stays valid until a later call with a fallback, or a reset,
// replaces it. A fallback forces a fresh choice, in which TMP beats TEMP and both beat the
// fallback. It must not be a pointer returned earlier, as the cache is released before the
// fallback is read.
const char* gen_temp_dir(const char* fallback) {
  if (temp_dir_cache != nullptr && fallback == nullptr) return temp_dir_cache;
  gen_free_ptr(&temp_dir_cache);
  const char* chosen = nullptr;
  for (const char* variable : {"TMP", "TEMP"}) {
    const char* value = gen_getenv(variable, nullptr);
    if (chosen == nullptr && readable(value)) chosen = value;
  }
  if (chosen == nullptr && readable(fallback)) chosen = fallback;
  if (chosen == nullptr) chosen = tempname_os_default_temp_dir();
  if (chosen == nullptr) chosen = gen_dot();
  temp_dir_cache = gen_strdup(chosen);
  return temp_dir_cache;
}

const char* gen_tmpdir(const char* fallback) { return gen_temp_dir(fallback); }

// The first name is always sought, the second and third only when they have a buffer. With a null
// out1 the result is a new string the caller must free; otherwise it is out1 itself.
char* gen_temp_names_in(const char* dir, char* out1, int32_t capacity1, const char* suffix1,
                        char* out2, int32_t capacity2, const char* suffix2, char* out3,
                        int32_t capacity3, const char* suffix3) {
  NameSlot slots[3] = {
      {out1, capacity1, skip_dot(suffix1), true},
      {out2, capacity2, skip_dot(suffix2), out2 != nullptr},
      {out3, capacity3, skip_dot(suffix3), out3 != nullptr},
  };
  const char* builder = gen_getenv("BUILDER_TEMPORARY_NAME", nullptr);
  const int32_t pid = process_id();
  NameBase own = make_base(dir, builder, true, pid);
  NameBase other = second_dir != nullptr ? make_base(second_dir, builder, false, pid) : NameBase{};
  bool failed = false;
  bool first_round = true;
  for (uint32_t tries = 0; !failed && tries < kCounterLimit;) {
    // The builder's name is tried once with an empty counter and does not count as a try.
    const bool unchanged_base = first_round && own.first_base != nullptr;
    first_round = false;
    char counter[8] = "";
    if (!unchanged_base) {
      counter_text(next_counter(), counter);
      ++tries;
    }
    bool all_taken = true;
    for (int32_t i = 0; i < 3 && !failed; ++i) {
      NameSlot& slot = slots[i];
      // A filled slot keeps its name while the others move on, so names from one call may carry
      // different counters.
      if (!slot.wanted || slot.taken) continue;
      const NameBase& family = (i == 1 && other.prefix != nullptr) ? other : own;
      const char* base = unchanged_base ? family.first_base : family.prefix;
      const Offer got = offer(slot, base, counter);
      if (got == Offer::DoesNotFit) failed = true;
      if (got != Offer::Taken) all_taken = false;
    }
    if (all_taken) break;
  }
  own.release();
  other.release();
  second_dir = nullptr;
  if (failed || !slots[0].taken) {
    // Only the first slot can hold a string of its own, since the others are skipped without a
    // buffer.
    gen_free_hook(slots[0].made);
    return nullptr;
  }
  return out1 != nullptr ? out1 : slots[0].made;
}

char* gen_temp_names(const char* fallback, char* out1, int32_t capacity1, const char* suffix1,
                     char* out2, int32_t capacity2, const char* suffix2, char* out3,
                     int32_t capacity3, const char* suffix3) {
  return gen_temp_names_in(gen_temp_dir_hook(fallback), out1, capacity1, suffix1, out2, capacity2,
                           suffix2, out3, capacity3, suffix3);
}

char* gen_temp_name(const char* fallback, char* out, int32_t capacity, const char* suffix) {
  return gen_temp_names(fallback, out, capacity, suffix, nullptr, 0, nullptr, nullptr, 0, nullptr);
}

char* gen_temp_name_two_dirs(const char* fallback, char* out, int32_t capacity, const char* suffix,
                             const char* second_directory, const char* second_suffix) {
  // Room for the second directory, any base name, the counter and the suffix.
  const char* builder = gen_getenv("BUILDER_TEMPORARY_NAME", nullptr);
  const size_t room = std::strlen(second_directory != nullptr ? second_directory : "") +
                      std::strlen(builder != nullptr ? builder : kNameTemplate) +
                      std::strlen(second_suffix != nullptr ? second_suffix : "") + 16;
  // The counterpart name is discarded; asking for it makes the search probe the second directory
  // too.
  char* counterpart = static_cast<char*>(gen_calloc_hook(room, 1));
  second_dir = second_directory;
  char* result = gen_temp_names(fallback, out, capacity, suffix, counterpart,
                                static_cast<int32_t>(room), second_suffix, nullptr, 0, nullptr);
  second_dir = nullptr;
  gen_free_hook(counterpart);
  return result;
}

char* gen_temp_name_beside(const char* path, const char* suffix) {
  if (path == nullptr) return gen_temp_names(nullptr, nullptr, 0, suffix, nullptr, 0, nullptr, nullptr, 0, nullptr);
  char* dir = gen_dirname(path);
  char* result = gen_temp_names_in(dir, nullptr, 0, suffix, nullptr, 0, nullptr, nullptr, 0, nullptr);
  gen_free_hook(dir);
  return result;
}

char* gen_temp_subdir_name(const char* fallback) {
  char leaf[16] = {};
  // Only the low 16 bits of the process number are used: 0x12AB4 gives "tv2AB4aa" as the first
  // leaf.
  const uint32_t low = static_cast<uint32_t>(process_id()) & 0xFFFF;
  static constexpr char kHex[] = "0123456789ABCDEF";
  leaf[0] = 't';
  leaf[1] = 'v';
  for (int i = 0; i < 4; ++i) leaf[2 + i] = kHex[(low >> (12 - 4 * i)) & 15];
  leaf[6] = 'a';
  leaf[7] = 'a';
  char* name = gen_path_join(gen_temp_dir_hook(fallback), leaf);
  const size_t length = std::strlen(name);
  // The last two characters run a..z then 0..9, the last one fastest.
  auto advance = [](char& c) {
    // Returns false only on the wrap from '9' to 'a', which tells the loop to carry into the
    // character before.
    if (c == 'z') {
      c = '0';
      return true;
    }
    if (c == '9') {
      c = 'a';
      return false;
    }
    ++c;
    return true;
  };
  for (int32_t tries = 0; tries < 36 * 36; ++tries) {
    gen_stat_record status{};
    // A failing gen_stat is taken to mean that the name is free.
    if (gen_stat(name, &status) != 0) return name;
    // Runs aa..az, a0..a9, then ba, and stops after 99, so at most 1296 names are probed.
    if (!advance(name[length - 1]) && (name[length - 2] == '9' || !advance(name[length - 2]))) break;
  }
  gen_free_hook(name);
  return nullptr;
}

char* gen_make_temp_dir(const char* fallback, int32_t mode) {
  char* name = gen_temp_subdir_name(fallback);
  // A failed gen_mkdir gives null at once; no further name is tried.
  if (name != nullptr && gen_mkdir(name, mode) != 0) gen_free_ptr(&name);
  return name;
}

// The template must end in "XXXXXX" and is rewritten in place: it holds the file's name on success
// and its original text on failure.
int gen_mkstemp(char* name_template) {
  if (name_template == nullptr) return -1;
  const size_t length = std::strlen(name_template);
  if (length < 6 || std::strcmp(name_template + length - 6, "XXXXXX") != 0) return -1;
  char* saved = gen_strdup(name_template);
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = tempname_os_mkstemp_once(name_template);
    if (fd >= 0) break;
    // The attempt may have altered the template, and the next one needs the placeholders back. A
    // result of -2 ends the retries and reaches the caller as -1.
    std::memcpy(name_template, saved, length + 1);
    if (fd == -2) break;
  }
  gen_free_hook(saved);
  return fd >= 0 ? fd : -1;
}

FILE* gen_mkstemp_stream(char* name_template, const char* mode) {
  const int fd = gen_mkstemp(name_template);
  if (fd < 0) return nullptr;
  FILE* stream = tempname_os_fdopen(fd, mode);
  // The caller never sees the descriptor, so it has to be closed here when no stream takes it
  // over.
  if (stream == nullptr) tempname_os_close(fd);
  return stream;
}

uint32_t gen_rotating_hash(const char* text) {
  uint32_t h = 0;
  if (text == nullptr) return h;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
    // Rotates left by 7 bits, then mixes in the byte: "ab" goes from 0x61 to 0x3080 ^ 0x62 =
    // 0x30e2. Null and empty text both give 0.
    h = ((h << 7) | (h >> 25)) ^ *c;
  }
  return h;
}

// Here n is the full buffer size: 8 hash digits, up to n - 9 trailing characters of the name and
// the terminator. With n = 64, "ab" becomes "000030e2ab". The caller frees the result.
char* gen_short_unique_name_len(const char* name, int32_t n, bool hash_tail) {
  if (n <= 9) return nullptr;
  if (name == nullptr) name = "";
  const size_t length = std::strlen(name);
  const size_t tail_length = static_cast<size_t>(n - 9);
  const char* tail = length > tail_length ? name + (length - tail_length) : name;
  const uint32_t hash = gen_rotating_hash(hash_tail ? tail : name);
  char* text = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(n), 1));
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) text[i] = kHex[(hash >> (28 - 4 * i)) & 15];
  std::memcpy(text + 8, tail, std::strlen(tail));
  // Separators are replaced after hashing, so "a/b" and "a:b" look alike in the tail but still
  // differ in their hash digits.
  for (char* c = text; *c != '\0'; ++c) {
    if (*c == '/' || *c == '\\' || *c == ':') *c = '@';
  }
  return text;
}

char* gen_short_unique_name(const char* name) { return gen_short_unique_name_len(name, 64, true); }

// Passing -1 brings the real process number back.
void gen_tempname_reset_for_tests(int32_t process_id) {
  gen_free_ptr(&temp_dir_cache);
  name_counter = 0;
  second_dir = nullptr;
  process_id_override = process_id;
}
