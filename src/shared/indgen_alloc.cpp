/*
 * Provides allocation, scratch memory, string arrays, fatal exits and assertions on top of
 * replaceable hooks. The helpers call the hooks instead of the runtime, so a replaced hook sees
 * their requests too. A fatal path reports first, through a message sink or by raw writes when
 * memory is exhausted, and then calls gen_exit_hook; as a replaced hook may return, the code after
 * it still has to deliver a failure result. Sizes are checked before they reach the realloc hook,
 * whose signed size means release when it is not positive.
 */
#include "shared/indgen_alloc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/gen_file.h"
#include "shared/gen_format.h"
#include "shared/genout.h"
#include "shared/indgen_string.h"
#include "shared/indgeninit.h"

// ---------------------------------------------------------------------------
// Hooks. Constant-initialised so that they work from the first instruction of
// any translation unit's static initialisation.

constinit gen_calloc_fn gen_calloc_hook = gen_default_calloc;
constinit gen_realloc_fn gen_realloc_hook = gen_default_realloc;
constinit gen_free_fn gen_free_hook = gen_default_free;
constinit gen_exit_fn gen_exit_hook = gen_default_exit;

namespace {

// Largest size the realloc hook can take without seeing a negative number.
constexpr uint64_t kMaxSigned64 = 0x7FFFFFFFFFFFFFFFull;
constexpr const char kAssertReason[] = "encountered an assertion failure";

// Set once the default exit hook has begun the normal exit.
constinit unsigned char exit_begun = 0;

// size is the capacity of the block, not the length last asked for; it never shrinks.
struct ScratchEntry {
  uint64_t size;
  void* block;
};

// The scratch ring only grows; it lives for the process.
constinit int32_t scratch_count = 0;
// Starts at -1 because the position is advanced before use, which makes entry 0 the first.
constinit int32_t scratch_position = -1;
constinit ScratchEntry* scratch_entries = nullptr;

// Calls a message hook with a literal format and its arguments.
void call_message_hook(gen_message_fn hook, int code, const char* format, ...) {
  // The sinks take a va_list, which only a variadic function like this one can build from plain
  // arguments.
  va_list args;
  va_start(args, format);
  hook(code, format, args);
  va_end(args);
}

}  // namespace

// ---------------------------------------------------------------------------
// Default allocation hooks

void* gen_default_calloc(uint64_t count, uint64_t size) {
  // Zero elements give null without any report, so null from this hook does not always mean
  // failure.
  if (count == 0) return nullptr;
  // Exact test: the product must fit in 64 bits. A size of 0 never overflows
  // and still yields a valid (minimal) block.
  if (size != 0 && count > UINT64_MAX / size) {
    gen_error_exit(3, "Attempt to allocate %#zx * %#zx bytes\n", count, size);
    return nullptr;
  }
  void* block = size == 0 ? std::calloc(1, 1) : std::calloc(count, size);
  // The product cannot have wrapped here, since the test above has ruled that out.
  if (block == nullptr) gen_out_of_memory(count * size);
  return block;
}

void* gen_default_realloc(void* block, int64_t size) {
  if (size <= 0) {
    // Goes through the hook, so a release during exit obeys gen_no_free as well.
    gen_free_hook(block);
    return nullptr;
  }
  // A fresh block arrives zeroed from the default calloc hook, whereas bytes gained by growing an
  // existing block are not cleared.
  if (block == nullptr) return gen_calloc_hook(1, static_cast<uint64_t>(size));
  void* resized = std::realloc(block, static_cast<size_t>(size));
  if (resized == nullptr) gen_out_of_memory(static_cast<uint64_t>(size));
  return resized;
}

void gen_default_free(void* block) {
  if (block != nullptr) std::free(block);
}

bool gen_exit_has_begun() { return exit_begun != 0; }

void gen_no_free(void*) {}

// ---------------------------------------------------------------------------
// Allocation helpers

void* gen_realloc_array(void* block, uint64_t count, uint64_t size) {
  // A product beyond the signed range would reach the hook as a negative size,
  // which releases the block; treat it as the impossible request it is.
  if (size != 0 && count > kMaxSigned64 / size) {
    // With size 16 the limit is 2^59 - 1 elements; 2^59 would make 2^63 bytes, one more than the
    // signed range holds.
    gen_error_exit(3, "Attempt to allocate %#zx * %#zx bytes\n", count, size);
    return nullptr;
  }
  // A product of 0 reaches the hook as size 0, which the default hook treats as a release with a
  // null result.
  return gen_realloc_hook(block, static_cast<int64_t>(count * size));
}

void* gen_memdup(const void* block, uint64_t size) {
  if (block == nullptr) return nullptr;
  void* copy = gen_calloc_hook(1, size);
  // Tests the copy because a replaced hook may return null; for size 0 the default hook still
  // gives a minimal block.
  if (copy != nullptr && size != 0) std::memcpy(copy, block, static_cast<size_t>(size));
  return copy;
}

void gen_free_ptr(void** variable) {
  if (variable == nullptr) return;
  gen_free_hook(*variable);
  *variable = nullptr;
}

// ---------------------------------------------------------------------------
// Scratch ring

void* gen_scratch_buffer(int32_t ring_size, uint64_t size) {
  // Returns before the ring moves, so an empty request does not use up an entry.
  if (size == 0) return nullptr;
  if (ring_size < 1) ring_size = 1;
  // No caller can hold a block beyond the signed range; refusing it here keeps
  // the hook from reading the size as a release.
  if (size > kMaxSigned64) {
    gen_out_of_memory(size);
    return nullptr;
  }
  // The ring is shared by all callers and takes the largest size asked for so far. A later call
  // with a smaller ring_size still cycles through every entry.
  if (scratch_count < ring_size) {
    auto* grown = static_cast<ScratchEntry*>(
        gen_realloc_array(scratch_entries, static_cast<uint64_t>(ring_size), sizeof(ScratchEntry)));
    if (grown == nullptr) return nullptr;
    // The resized array has undefined new entries; they must read as size 0 and null before the
    // code below looks at them.
    for (int32_t i = scratch_count; i < ring_size; ++i) grown[i] = ScratchEntry{0, nullptr};
    scratch_entries = grown;
    scratch_count = ring_size;
  }
  ++scratch_position;
  if (scratch_position >= scratch_count) scratch_position = 0;
  ScratchEntry& entry = scratch_entries[scratch_position];
  // A large enough block is reused with its old contents. Otherwise it may move, which ends the
  // life of pointers handed out for this entry earlier.
  if (entry.size < size) {
    void* block = gen_realloc_hook(entry.block, static_cast<int64_t>(size));
    // The entry is updated only after success, so a failed resize keeps the old block and its size
    // together.
    if (block == nullptr) return nullptr;
    entry.block = block;
    entry.size = size;
  }
  return entry.block;
}

void* gen_scratch_zeroed(int32_t ring_size, uint64_t size) {
  void* block = gen_scratch_buffer(ring_size, size);
  // Clears just the bytes asked for; the block may be larger and hold older data beyond them.
  if (block != nullptr) std::memset(block, 0, static_cast<size_t>(size));
  return block;
}

char* gen_scratch_strdup(int32_t ring_size, const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(gen_scratch_buffer(ring_size, length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// ---------------------------------------------------------------------------
// Counted string arrays

void gen_strarray_init(char*** items, int32_t* count) {
  *items = nullptr;
  *count = 0;
}

// Releases the strings before the array that holds them; a null array leaves the count as it is.
void gen_strarray_free(char*** items, int32_t* count) {
  if (*items == nullptr) return;
  for (int32_t i = 0; i < *count; ++i) gen_free_hook((*items)[i]);
  gen_free_hook(*items);
  *items = nullptr;
  *count = 0;
}

namespace {

// Grows the array by one slot and stores the given copy there.
char* strarray_push(char*** items, int32_t* count, char* copy) {
  auto* grown = static_cast<char**>(
      gen_realloc_array(*items, static_cast<uint64_t>(*count) + 1, sizeof(char*)));
  // On failure the caller's array and count are untouched and the copy is released, so nothing is
  // half added.
  if (grown == nullptr) {
    gen_free_hook(copy);
    return nullptr;
  }
  grown[*count] = copy;
  *items = grown;
  ++*count;
  return copy;
}

}  // namespace

// The returned pointer is the element now owned by the array, not a second copy.
char* gen_strarray_append(char*** items, int32_t* count, const char* text) {
  return strarray_push(items, count, gen_strdup(text));
}

char* gen_strarray_append_n(char*** items, int32_t* count, const char* text, int64_t n) {
  return strarray_push(items, count, gen_strndup(text, n));
}

// The old *out_items is overwritten without being released. A negative n other than -1 counts as
// 0.
void gen_strarray_copy(char*** out_items, int32_t* out_count, const char* const* source, int32_t n,
                       bool terminate) {
  *out_items = nullptr;
  if (out_count != nullptr) *out_count = 0;
  if (source == nullptr) return;
  if (n == -1) {
    n = 0;
    while (source[n] != nullptr) ++n;
  }
  if (n < 0) n = 0;
  // The extra slot is null because the default calloc hook zeroes the block, and it is not
  // counted: n = 3 with terminate gives 4 slots and a count of 3.
  uint64_t slots = static_cast<uint64_t>(n) + (terminate ? 1 : 0);
  auto* copy = static_cast<char**>(gen_calloc_hook(slots, sizeof(char*)));
  if (copy != nullptr) {
    for (int32_t i = 0; i < n; ++i) copy[i] = gen_strdup(source[i]);
  }
  *out_items = copy;
  if (out_count != nullptr) *out_count = copy != nullptr ? n : 0;
}

int32_t gen_find_string(const char* const* items, int32_t count, const char* text, bool exact) {
  if (items == nullptr || text == nullptr) return -1;
  for (int32_t i = 0; i < count; ++i) {
    if (exact ? gen_streq(items[i], text) : gen_strequal(items[i], text)) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Out of memory. Allocates nothing and formats nothing: the heap may be gone.

int32_t gen_stderr_write_raw(const void* data, uint64_t size) {
  // A short write is not continued; the caller gets the number of bytes that went out.
  int32_t written;
  do {
    errno = 0;
    written = gen_write(2, data, size);
  } while (written < 0 && errno == EINTR);
  return written;
}

void gen_out_of_memory(uint64_t size) {
  const char* name = gen_get_program_name();
  if (name != nullptr) {
    gen_stderr_write_raw(name, std::strlen(name));
    gen_stderr_write_raw(": ", 2);
  }
  static constexpr char kHead[] = "fatal: Out of memory (0x";
  static constexpr char kTail[] = " bytes requested)\n";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char hex[16];
  // Fills from the last digit backwards and keeps leading zeros, so 4096 bytes appear as
  // 0000000000001000.
  for (int i = 15; i >= 0; --i) {
    hex[i] = kDigits[size & 0xF];
    size >>= 4;
  }
  gen_stderr_write_raw(kHead, sizeof kHead - 1);
  gen_stderr_write_raw(hex, sizeof hex);
  gen_stderr_write_raw(kTail, sizeof kTail - 1);
  gen_exit_marker("OUT_OF_MEM", 0);
  gen_exit_hook(3, nullptr);
}

// ---------------------------------------------------------------------------
// Exiting front ends

void gen_error_exit(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Any failing status is reported as fatal (code 2), while status 0 prints without a severity.
  gen_message_sink(status != 0 ? 2 : 0, format, args);
  va_end(args);
  gen_exit_hook(status, nullptr);
}

void gen_perror_exit(int status, const char* format, ...) {
  gen_exit_marker("PERROR_EXIT", 0);
  va_list args;
  va_start(args, format);
  // 102 is fatal, code 2, plus 100 for the system error text.
  gen_message_sink(102, format, args);
  va_end(args);
  gen_exit_hook(status, nullptr);
}

void gen_exit_ok() { gen_exit_hook(0, nullptr); }

char* gen_str64(char* buffer, int64_t value, char kind) {
  if (buffer == nullptr) {
    gen_error_exit(1, "gen_str64(): Buffer to fill is NULL");
    return nullptr;
  }
  uint64_t magnitude = static_cast<uint64_t>(value);
  unsigned radix;
  bool negative = false;
  // Hexadecimal shows the two's complement bits, so -1 becomes sixteen f digits with no sign.
  if (kind == 'x') {
    radix = 16;
  } else if (kind == 'd') {
    radix = 10;
    if (value < 0) {
      negative = true;
      magnitude = 0 - magnitude;  // exact also for the most negative value
    }
  } else {
    buffer[0] = '\0';
    gen_error_exit(1, "gen_str64(): Unrecognized format character");
    return buffer;
  }
  // Large enough for both radices: 2^63 has 19 decimal digits, and hexadecimal needs at most 16.
  char digits[20];
  int n = 0;
  // Digits come out lowest first and are reversed below. Testing at the end makes 0 print as "0".
  do {
    digits[n++] = "0123456789abcdef"[magnitude % radix];
    magnitude /= radix;
  } while (magnitude != 0);
  char* out = buffer;
  // The longest result, -9223372036854775808, takes 20 characters plus the terminator.
  if (negative) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
  return buffer;
}

int gen_exit_marker(const char*, int) { return 0; }

// ---------------------------------------------------------------------------
// Assertions

void gen_crash_report(char** out, const char*) {
  if (out != nullptr) *out = nullptr;
}

void gen_assert(bool condition, const char* expression, const char* file, int32_t line, int32_t id) {
  if (condition) return;
  gen_exit_marker("ASSERT", 0);
  char id_part[32] = "";
  if (id != 0) gen_snprintf(id_part, sizeof id_part, "[%d] ", id);
  const char* name = gen_get_program_name();
  if (name == nullptr) name = "";
  const char* separator = name[0] != '\0' ? " in " : "";
  if (expression != nullptr && std::strcmp(expression, "x") != 0) {
    call_message_hook(gen_assert_sink, 6, "Assertion (%s) %sfailed in '%s' on line %d%s%s", expression,
                      id_part, file, line, separator, name);
  } else {
    call_message_hook(gen_assert_sink, 6, "Assertion %sfailed in '%s' on line %d%s%s", id_part, file,
                      line, separator, name);
  }
  gen_crash_report(nullptr, kAssertReason);
  gen_exit_hook(1, kAssertReason);
}

void gen_assert_msg(bool condition, const char* format, ...) {
  if (condition) return;
  gen_exit_marker("GEN_ASSERT", 0);
  // The prefix is joined to the format rather than printed apart, so one sink call carries the
  // whole line and the arguments still match their placeholders.
  char* full_format = gen_strcat2("assertion: ", format);
  va_list args;
  va_start(args, format);
  gen_message_sink(0, full_format, args);
  va_end(args);
  // Released only after the sink has returned, since the sink reads the format.
  gen_free_hook(full_format);
  gen_crash_report(nullptr, kAssertReason);
  gen_exit_hook(1, kAssertReason);
}

// ---------------------------------------------------------------------------
// Default exit hook

void gen_default_exit(int status, const char*) {
  if (exit_begun) {
    // Entered again from an exit handler or destructor: end at once, running
    // no further exit handlers (the quick exit of the runtime).
    std::_Exit(status);
  }
  // Must be set before std::exit, whose handlers may call the exit hook again and need the branch
  // above.
  exit_begun = 1;
  // Blocks released by exit handlers and static destructors stay allocated.
  gen_free_hook = gen_no_free;
  std::exit(status);
}
