/*
 * Covers the replaceable allocation hooks, the helpers built on them and the calls that end the
 * process with a message. Calls that would exit run inside run_trapped, which hands back the
 * status and reason, while a capture collects what was written to standard error. The hooks are
 * global function pointers, so the fixture saves them and puts them back. The scratch ring has no
 * such reset, and its test depends on the exact sequence of calls. The default exit hook really
 * ends the process and is therefore tested in child processes.
 */
#include "shared/indgen_alloc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "support/exit_trap.h"
#include "support/message_capture.h"

namespace {

using testing::HasSubstr;

// Counts releases while delegating to the default; restored by the fixture.
int free_calls = 0;
void counting_free(void* block) {
  ++free_calls;
  gen_default_free(block);
}

// Fails every request; for proving that a path allocates nothing.
int alloc_calls = 0;
void* refusing_calloc(uint64_t, uint64_t) {
  ++alloc_calls;
  return nullptr;
}
void* refusing_realloc(void*, int64_t) {
  ++alloc_calls;
  return nullptr;
}

// The hooks are saved by member initializers, which run before SetUp and before a test body can
// replace them. TearDown also runs after a failed ASSERT, so a test that stops early does not
// leave its hook behind.
class AllocTest : public testing::Test {
 protected:
  void SetUp() override {
    // The counters are globals and would otherwise carry over from the test before.
    free_calls = 0;
    alloc_calls = 0;
  }
  void TearDown() override {
    gen_calloc_hook = saved_calloc_;
    gen_realloc_hook = saved_realloc_;
    gen_free_hook = saved_free_;
  }

 private:
  gen_calloc_fn saved_calloc_ = gen_calloc_hook;
  gen_realloc_fn saved_realloc_ = gen_realloc_hook;
  gen_free_fn saved_free_ = gen_free_hook;
};

// A size of 0 gives true without reading the block, which the zero-size allocation below relies
// on.
bool all_zero(const void* block, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Default hooks

TEST_F(AllocTest, HooksStartAtTheirDefaults) {
  EXPECT_EQ(gen_calloc_hook, &gen_default_calloc);
  EXPECT_EQ(gen_realloc_hook, &gen_default_realloc);
  EXPECT_EQ(gen_free_hook, &gen_default_free);
  EXPECT_EQ(gen_exit_hook, &gen_default_exit);
  EXPECT_EQ(gen_message_sink, &genout_default_handler);
  EXPECT_EQ(gen_assert_sink, &genout_default_handler);
  EXPECT_EQ(gen_print_sink, &gen_default_print);
}

// The two zeros are not alike: a count of 0 gives null, while a size of 0 with a nonzero count
// gives a real block that has to be released.
TEST_F(AllocTest, CallocEdgeCases) {
  EXPECT_EQ(gen_default_calloc(0, 100), nullptr);
  EXPECT_EQ(gen_default_calloc(0, 0), nullptr);

  struct Case {
    uint64_t count, size;
  } cases[] = {{1, 0}, {3, 4}, {4096, 1}, {1, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
    void* block = gen_default_calloc(c.count, c.size);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(all_zero(block, c.count * c.size));
    gen_default_free(block);
  }
  // A size of 0 never overflows, whatever the count.
  void* block = gen_default_calloc(UINT64_MAX, 0);
  EXPECT_NE(block, nullptr);
  gen_default_free(block);
}

// Without the check, these products would wrap and a small request would succeed: 2 *
// 0x8000000000000000 is 2 to the power 64, which leaves 0 in 64 bits. The message therefore shows
// the two factors and not their product.
TEST_F(AllocTest, CallocOverflowIsFatal) {
  ScopedProgramName program("prog");
  struct Case {
    uint64_t count, size;
    const char* text;
  } cases[] = {
      {0x100000000ull, 0x100000000ull,
       "prog: fatal: Attempt to allocate 0x100000000 * 0x100000000 bytes\n"},
      {UINT64_MAX, 2, "prog: fatal: Attempt to allocate 0xffffffffffffffff * 0x2 bytes\n"},
      {2, 0x8000000000000000ull,
       "prog: fatal: Attempt to allocate 0x2 * 0x8000000000000000 bytes\n"},
      // One past the largest product that fits.
      {0x100000001ull, 0x100000000ull,
       "prog: fatal: Attempt to allocate 0x100000001 * 0x100000000 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StderrCapture capture;
    auto ended = run_trapped([&] { gen_default_calloc(c.count, c.size); });
    EXPECT_EQ(capture.stop(), c.text);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 3);
    EXPECT_FALSE(ended->has_reason);
  }
}

TEST_F(AllocTest, ExhaustionReportsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer ends the process on impossible allocation sizes";
#else
  // The sizes pass the overflow checks, so the system allocator itself has to refuse. For calloc,
  // 0x100000001 * 0xFFFFFFFF is (2^32 + 1) * (2^32 - 1) = 2^64 - 1, the largest 64-bit value.
  ScopedProgramName program("prog");
  struct Case {
    const char* what;
    std::function<void()> request;
    const char* text;
  } cases[] = {
      // The exact product fits in 64 bits, so it is a real (failing) request.
      {"calloc", [] { gen_default_calloc(0x100000001ull, 0xFFFFFFFFull); },
       "prog: fatal: Out of memory (0xFFFFFFFFFFFFFFFF bytes requested)\n"},
      {"realloc", [] {
         void* block = gen_default_calloc(1, 8);
         // A failed realloc leaves the old block allocated. The trapped exit arrives here as an
         // exception, so the block is released and the exception passed on for run_trapped to see.
         try {
           gen_default_realloc(block, INT64_C(0x4000000000000000));
         } catch (...) {
           gen_default_free(block);
           throw;
         }
       },
       "prog: fatal: Out of memory (0x4000000000000000 bytes requested)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StderrCapture capture;
    auto ended = run_trapped(c.request);
    EXPECT_EQ(capture.stop(), c.text);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 3);
  }
#endif
}

// The size is signed, and a value of 0 or below means release, not an error. The count shows that
// the release goes through gen_free_hook, so a replaced hook sees it.
TEST_F(AllocTest, ReallocReleasesForSizesUpToZero) {
  gen_free_hook = counting_free;
  for (int64_t size : {INT64_C(0), INT64_C(-5), INT64_MIN}) {
    SCOPED_TRACE(size);
    free_calls = 0;
    void* block = gen_default_calloc(1, 32);
    EXPECT_EQ(gen_default_realloc(block, size), nullptr);
    EXPECT_EQ(free_calls, 1);
  }
}

// A null block makes this an allocation, with the same zeroed contents calloc gives. The text
// fills the 16 bytes exactly, without a terminator, so the comparison after growing covers the
// whole old block.
TEST_F(AllocTest, ReallocGrowsAndAllocatesZeroed) {
  auto* fresh = static_cast<unsigned char*>(gen_default_realloc(nullptr, 16));
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(all_zero(fresh, 16));
  std::memcpy(fresh, "0123456789abcdef", 16);
  auto* grown = static_cast<unsigned char*>(gen_default_realloc(fresh, 100000));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "0123456789abcdef", 16), 0);
  gen_default_free(grown);
  gen_default_free(nullptr);  // ignored
}

TEST_F(AllocTest, ReallocArrayResizesAndRefusesOverflowWithoutReleasing) {
  auto* block = static_cast<uint32_t*>(gen_realloc_array(nullptr, 4, sizeof(uint32_t)));
  ASSERT_NE(block, nullptr);
  block[3] = 0xDEADBEEF;
  block = static_cast<uint32_t*>(gen_realloc_array(block, 1000, sizeof(uint32_t)));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[3], 0xDEADBEEFu);

  ScopedProgramName program("prog");
  // Installed after the two successful resizes, so that the count concerns the refused calls and
  // the final release.
  gen_free_hook = counting_free;
  struct Case {
    uint64_t count, size;
    const char* text;
  } cases[] = {
      // Wraps around 64 bits.
      {0x4000000000000000ull, 4,
       "prog: fatal: Attempt to allocate 0x4000000000000000 * 0x4 bytes\n"},
      // Fits 64 bits but would reach the hook as a negative size.
      {0x4000000000000000ull, 2,
       "prog: fatal: Attempt to allocate 0x4000000000000000 * 0x2 bytes\n"},
      {0x80000000ull, 0x100000000ull,
       "prog: fatal: Attempt to allocate 0x80000000 * 0x100000000 bytes\n"},
  };
  // An unchecked product would do worse than fail. 2^62 * 4 wraps to 0, and 2^62 * 2 is 2^63,
  // negative as a signed size; the hook takes both as a release, and the caller would be left with
  // a dangling pointer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StderrCapture capture;
    auto ended = run_trapped([&] { gen_realloc_array(block, c.count, c.size); });
    EXPECT_EQ(capture.stop(), c.text);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 3);
    // The counter is not reset between the cases, so 0 here means that none of the calls so far
    // released the block.
    EXPECT_EQ(free_calls, 0);
    EXPECT_EQ(block[3], 0xDEADBEEFu);  // still ours
  }
  // A zero product is a release, as for the hook itself.
  EXPECT_EQ(gen_realloc_array(block, 0, sizeof(uint32_t)), nullptr);
  EXPECT_EQ(free_calls, 1);
}

// The source holds zero bytes in its middle, so the copy has to go by length and not stop at the
// first one. A null source gives null even with a length of 10.
TEST_F(AllocTest, MemdupAndFreePtr) {
  EXPECT_EQ(gen_memdup(nullptr, 10), nullptr);
  const char source[] = "a\0b\0c";
  auto* copy = static_cast<char*>(gen_memdup(source, sizeof source));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, source);
  EXPECT_EQ(std::memcmp(copy, source, sizeof source), 0);

  gen_free_hook = counting_free;
  // Takes the address of the pointer, so that it can release the block and also set the caller's
  // variable to null.
  gen_free_ptr(&copy);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(free_calls, 1);
  void* untyped = gen_memdup(source, 1);
  gen_free_ptr(&untyped);
  EXPECT_EQ(untyped, nullptr);
  gen_free_ptr(static_cast<void**>(nullptr));  // a null address is ignored
  EXPECT_EQ(free_calls, 2);
}

// ---------------------------------------------------------------------------
// Scratch ring. The ring is process state that only grows; this is the only
// test of this program that uses it, and it relies on starting with none.

TEST_F(AllocTest, ScratchRingOrderGrowthAndReuse) {
  // A request for 0 bytes must neither add an entry nor move the position, or the entries counted
  // below would be off by one.
  EXPECT_EQ(gen_scratch_buffer(4, 0), nullptr);  // changes nothing

  // A ring size below 1 acts as 1: one entry, handed out again and again.
  void* first = gen_scratch_buffer(0, 16);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(all_zero(first, 16));
  EXPECT_EQ(gen_scratch_buffer(-3, 16), first);

  // Growing to 4 adds entries 1 to 3; the position carries on from entry 0.
  void* seen[9];
  // With the position at entry 0, the nine calls give entries 1, 2, 3, 0, 1, 2, 3, 0, 1. Entry 0
  // already has 16 bytes, enough for 8, so its block stays at the same address and can be compared
  // with the first one.
  for (void*& block : seen) block = gen_scratch_buffer(4, 8);
  std::set<void*> distinct(seen, seen + 4);
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_EQ(seen[3], first);  // entries 1, 2, 3, 0 ...
  for (int i = 4; i < 9; ++i) EXPECT_EQ(seen[i], seen[i - 4]) << i;

  // A smaller ring size later keeps the larger ring; a block big enough is
  // reused with its old contents.
  std::strcpy(static_cast<char*>(seen[0]), "kept");
  void* next[4];
  // The position goes on from entry 1, so these calls give entries 2, 3, 0 and 1. Asking for a
  // ring of 1 shrinks nothing; otherwise the same block would come back four times.
  for (void*& block : next) block = gen_scratch_buffer(1, 5);
  EXPECT_EQ(next[0], seen[1]);
  EXPECT_EQ(next[3], seen[0]);
  EXPECT_STREQ(static_cast<char*>(next[3]), "kept");

  // A larger request resizes the entry.
  auto* big = static_cast<char*>(gen_scratch_buffer(4, 100000));
  ASSERT_NE(big, nullptr);
  // Writes the full length, so that a block that was not really enlarged is likely to be noticed,
  // above all under a memory checker.
  std::memset(big, 'x', 100000);

  // Unlike the plain buffer, which may hand back old contents as shown above, this one has to be
  // cleared for its whole length.
  auto* zeroed = static_cast<unsigned char*>(gen_scratch_zeroed(4, 64));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(all_zero(zeroed, 64));

  EXPECT_EQ(gen_scratch_strdup(4, nullptr), nullptr);
  char* copy = gen_scratch_strdup(4, "scratch text");
  EXPECT_STREQ(copy, "scratch text");
}

// ---------------------------------------------------------------------------
// Counted string arrays

TEST_F(AllocTest, StringArrayAppendFindAndFree) {
  // Starts from an invalid pointer and a wrong count, because init must overwrite both without
  // reading or releasing what was there.
  char** items = reinterpret_cast<char**>(1);
  int32_t count = 9;
  gen_strarray_init(&items, &count);
  EXPECT_EQ(items, nullptr);
  EXPECT_EQ(count, 0);

  const char* first_text = "Alpha";
  char* stored = gen_strarray_append(&items, &count, first_text);
  EXPECT_STREQ(stored, "Alpha");
  EXPECT_NE(stored, first_text);
  // The length limits the copy to the first four characters of "betamax", and the result gets its
  // own terminator.
  EXPECT_STREQ(gen_strarray_append_n(&items, &count, "betamax", 4), "beta");
  EXPECT_STREQ(gen_strarray_append(&items, &count, "alpha"), "alpha");
  ASSERT_EQ(count, 3);
  // Growing may move the array of pointers, but the texts are separate blocks, so a pointer
  // returned by an earlier append stays valid.
  EXPECT_EQ(items[0], stored);

  // Without exact, case is ignored and the first match wins: "alpha" finds "Alpha" at 0. With
  // exact it has to pass that one and gives 2, while "ALPHA" finds nothing.
  struct Case {
    const char* text;
    bool exact;
    int32_t index;
  } cases[] = {{"alpha", false, 0}, {"alpha", true, 2}, {"ALPHA", true, -1}, {"BETA", false, 1},
               {"gamma", false, -1}, {nullptr, false, -1}, {"", false, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.text ? c.text : "(null)") << " exact " << c.exact);
    EXPECT_EQ(gen_find_string(items, count, c.text, c.exact), c.index);
  }
  // A null array gives -1 even though the count claims three entries.
  EXPECT_EQ(gen_find_string(nullptr, 3, "alpha", false), -1);
  EXPECT_EQ(gen_find_string(items, 0, "alpha", false), -1);

  gen_free_hook = counting_free;
  gen_strarray_free(&items, &count);
  EXPECT_EQ(items, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(free_calls, 4);  // three texts and the array
  // The first call left null and 0 behind, so a second one finds nothing to release and the count
  // stays at 4.
  gen_strarray_free(&items, &count);
  EXPECT_EQ(free_calls, 4);
}

// A negative n copies up to the null in the source, which gives 3 and never reaches "ignored"; n
// of 2 stops earlier. The terminating null takes a slot of its own but is not counted.
TEST_F(AllocTest, StringArrayCopy) {
  const char* source[] = {"a", "bb", "ccc", nullptr, "ignored"};
  struct Case {
    int32_t n;
    bool terminate;
    int32_t count;
  } cases[] = {{-1, false, 3}, {-1, true, 3}, {2, false, 2}, {2, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " terminate " << c.terminate);
    char** items = nullptr;
    int32_t count = -7;
    gen_strarray_copy(&items, &count, source, c.n, c.terminate);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(count, c.count);
    for (int32_t i = 0; i < c.count; ++i) {
      EXPECT_STREQ(items[i], source[i]);
      EXPECT_NE(items[i], source[i]);
    }
    if (c.terminate) {
      EXPECT_EQ(items[c.count], nullptr);
    }
    gen_strarray_free(&items, &count);
  }
  char** items = reinterpret_cast<char**>(1);
  int32_t count = 5;
  // A null source gives an empty result in spite of n being 3, and no array is allocated for the
  // terminator alone.
  gen_strarray_copy(&items, &count, nullptr, 3, true);
  EXPECT_EQ(items, nullptr);
  EXPECT_EQ(count, 0);
  gen_strarray_copy(&items, nullptr, source, 1, false);  // the count is optional
  ASSERT_NE(items, nullptr);
  EXPECT_STREQ(items[0], "a");
  // The copy above had no count to fill in, so the variable still holds 0 from the call before. It
  // is set to 1 by hand, or the text would not be released along with the array.
  count = 1;
  gen_strarray_free(&items, &count);
}

// ---------------------------------------------------------------------------
// Out of memory

TEST_F(AllocTest, OutOfMemoryReportIsRawAndExact) {
  struct Case {
    const char* name;
    uint64_t size;
    const char* text;
  } cases[] = {
      {"prog", 4096, "prog: fatal: Out of memory (0x0000000000001000 bytes requested)\n"},
      {nullptr, 4096, "fatal: Out of memory (0x0000000000001000 bytes requested)\n"},
      // Any name that is set, also an empty one, is written with its separator.
      {"", 4096, ": fatal: Out of memory (0x0000000000001000 bytes requested)\n"},
      {"prog", 0xFEDCBA9876543210ull,
       "prog: fatal: Out of memory (0xFEDCBA9876543210 bytes requested)\n"},
      {"prog", 0, "prog: fatal: Out of memory (0x0000000000000000 bytes requested)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScopedProgramName program(c.name);
    // Memory is already exhausted when this report is made, so it must not ask for more. Both
    // hooks refuse and count, and a total of 0 proves that neither was called.
    gen_calloc_hook = refusing_calloc;
    gen_realloc_hook = refusing_realloc;
    StderrCapture capture;
    auto ended = run_trapped([&] { gen_out_of_memory(c.size); });
    EXPECT_EQ(capture.stop(), c.text);
    gen_calloc_hook = gen_default_calloc;
    gen_realloc_hook = gen_default_realloc;
    ASSERT_TRUE(ended.has_value());
    // The size is written as 16 upper-case hexadecimal digits with leading zeros, so 4096, which
    // is 0x1000, appears as 0x0000000000001000.
    EXPECT_EQ(ended->status, 3);
    EXPECT_FALSE(ended->has_reason);
    EXPECT_EQ(alloc_calls, 0);
  }
}

// The text has a zero byte inside, so the length decides what is written: 3 + 1 + 5 = 9 bytes. The
// error number is set beforehand, because a value of 0 would otherwise prove nothing.
TEST_F(AllocTest, RawStandardErrorWriteClearsTheErrorNumber) {
  StderrCapture capture;
  errno = ENOENT;
  EXPECT_EQ(gen_stderr_write_raw("raw\0bytes", 9), 9);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(capture.stop(), std::string("raw\0bytes", 9));
}

// ---------------------------------------------------------------------------
// Exiting front ends

TEST_F(AllocTest, ExitingFrontEndsPrintAndPassTheirStatus) {
  ScopedProgramName program("prog");
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string text;
    int status;
  } cases[] = {
      {"error_exit 0", [] { gen_error_exit(0, "done %d", 1); }, "prog: done 1\n", 0},
      {"error_exit 2", [] { gen_error_exit(2, "bad %s", "thing"); }, "prog: fatal: bad thing\n", 2},
      {"error_exit -1", [] { gen_error_exit(-1, "neg\n"); }, "prog: fatal: neg\n", -1},
      {"perror_exit",
       [] {
         // Set inside the call and right before it, since starting the capture and the trap could
         // change the error number.
         errno = ENOENT;
         gen_perror_exit(1, "open %s", "a.txt");
       },
       std::string("prog: fatal: open a.txt: ") + std::strerror(ENOENT) + "\n", 1},
      {"perror_exit without error number",
       [] {
         errno = 0;
         gen_perror_exit(4, "open");
       },
       "prog: fatal: open\n", 4},
      {"exit_ok", [] { gen_exit_ok(); }, "", 0},
      {"str64 null buffer", [] { gen_str64(nullptr, 1, 'x'); },
       "prog: fatal: gen_str64(): Buffer to fill is NULL\n", 1},
      {"str64 bad kind",
       [] {
         char buffer[21];
         gen_str64(buffer, 1, 'o');
       },
       "prog: fatal: gen_str64(): Unrecognized format character\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StderrCapture capture;
    // A front end that returned would leave this empty, so the checks on the status come after the
    // ASSERT.
    auto ended = run_trapped(c.call);
    EXPECT_EQ(capture.stop(), c.text);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, c.status);
    EXPECT_FALSE(ended->has_reason);
  }
}

// The hexadecimal form shows the bits as unsigned, so -1 becomes sixteen f's, while the decimal
// form keeps the sign. INT64_MIN matters because its positive value does not fit the type.
TEST_F(AllocTest, Str64AgreesWithTheRuntime) {
  const int64_t values[] = {0,         1,         -1,        255,       -255,
                            INT64_MAX, INT64_MIN, 0x1234567, -1000000, INT64_C(0x7FFFFFFF00000001)};
  for (int64_t v : values) {
    SCOPED_TRACE(v);
    // The longest result is the decimal INT64_MIN, with 20 characters including the sign; the
    // terminator makes it 21.
    char buffer[21];
    char expected[32];
    std::snprintf(expected, sizeof expected, "%" PRIx64, static_cast<uint64_t>(v));
    EXPECT_EQ(gen_str64(buffer, v, 'x'), buffer);
    EXPECT_STREQ(buffer, expected);
    std::snprintf(expected, sizeof expected, "%" PRId64, v);
    EXPECT_EQ(gen_str64(buffer, v, 'd'), buffer);
    EXPECT_STREQ(buffer, expected);
  }
  char buffer[21];
  EXPECT_STREQ(gen_str64(buffer, 255, 'x'), "ff");
  EXPECT_STREQ(gen_str64(buffer, -1, 'd'), "-1");
}

TEST_F(AllocTest, ExtensionPointsDoNothing) {
  EXPECT_EQ(gen_exit_marker("OUT_OF_MEM", 0), 0);
  char* report = reinterpret_cast<char*>(1);
  // Stores null through the pointer, which starts out invalid so that the write can be seen. The
  // call after the check passes a null address, which must be accepted too.
  gen_crash_report(&report, "why");
  EXPECT_EQ(report, nullptr);
  gen_crash_report(nullptr, "why");
  // This array is on the stack, so passing it to a function that really released it would be an
  // error.
  char block[8] = "keep";
  gen_no_free(block);
  EXPECT_STREQ(block, "keep");
}

// ---------------------------------------------------------------------------
// Assertions

TEST_F(AllocTest, AssertionTexts) {
  // An id of 0 is left out. A one-character expression gives way to a nonzero id, so "x" with 3
  // prints [3] alone, while "p != 0" with -4 prints both. Here an empty program name is treated
  // like none, unlike in the out-of-memory report.
  struct Case {
    const char* name;
    const char* expression;
    int32_t id;
    const char* text;
  } cases[] = {
      {"prog", "p != 0", 0, "Assertion (p != 0) failed in 'unit1' on line 12 in prog\n"},
      {"prog", "x", 3, "Assertion [3] failed in 'unit1' on line 12 in prog\n"},
      {"prog", nullptr, 0, "Assertion failed in 'unit1' on line 12 in prog\n"},
      {"prog", "p != 0", -4, "Assertion (p != 0) [-4] failed in 'unit1' on line 12 in prog\n"},
      {"prog", "xx", 0, "Assertion (xx) failed in 'unit1' on line 12 in prog\n"},
      {nullptr, "p != 0", 0, "Assertion (p != 0) failed in 'unit1' on line 12\n"},
      {"", "x", 7, "Assertion [7] failed in 'unit1' on line 12\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScopedProgramName program(c.name);
    StderrCapture capture;
    auto ended = run_trapped([&] { gen_assert(false, c.expression, "unit1", 12, c.id); });
    EXPECT_EQ(capture.stop(), c.text);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 1);
    EXPECT_TRUE(ended->has_reason);
    EXPECT_EQ(ended->reason, "encountered an assertion failure");
  }
}

// A condition that holds must neither end the call nor send a message. The two failing forms
// differ in route: gen_assert uses the assert sink with code 6, gen_assert_msg the message sink
// with code 0. Capturing the message does not stop the exit that follows.
TEST_F(AllocTest, AssertionsGoThroughTheirSinks) {
  ScopedProgramName program("prog");
  MessageSinkCapture sink;
  auto ended = run_trapped([] { gen_assert(true, "p", "f", 1, 0); });
  EXPECT_FALSE(ended.has_value());
  ended = run_trapped([] { gen_assert_msg(true, "never %d", 1); });
  EXPECT_FALSE(ended.has_value());
  EXPECT_TRUE(sink.messages().empty());

  ended = run_trapped([] { gen_assert(false, "p", "f.cpp", 9, 0); });
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(sink.messages()[0].code, 6);
  EXPECT_TRUE(sink.messages()[0].from_assert_sink);
  // The sink gets the text without a line end; the default output on standard error, checked in
  // the previous test, has one.
  EXPECT_EQ(sink.messages()[0].text, "Assertion (p) failed in 'f.cpp' on line 9 in prog");

  sink.clear();
  ended = run_trapped([] { gen_assert_msg(false, "bad %s %d", "value", 5); });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 1);
  EXPECT_EQ(ended->reason, "encountered an assertion failure");
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(sink.messages()[0].code, 0);
  EXPECT_FALSE(sink.messages()[0].from_assert_sink);
  EXPECT_EQ(sink.messages()[0].text, "assertion: bad value 5");
}

// With no sink installed, the default handler adds the program name in front and the line end
// after the text.
TEST_F(AllocTest, AssertMessageOnStandardError) {
  ScopedProgramName program("prog");
  StderrCapture capture;
  auto ended = run_trapped([] { gen_assert_msg(false, "count %d", 3); });
  EXPECT_EQ(capture.stop(), "prog: assertion: count 3\n");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 1);
}

// ---------------------------------------------------------------------------
// Default exit hook: these really end the process.

void report_release_hook() {
  // Runs as an exit handler and reports which release hook is in place at that moment. The parent
  // process sees it through the child's standard error.
  std::fprintf(stderr, "handler ran, release kept=%d\n", gen_free_hook == gen_no_free ? 1 : 0);
  std::fflush(stderr);
}

void late_handler() {
  std::fprintf(stderr, "late handler ran\n");
  std::fflush(stderr);
}

// Calls the exit hook again while the first exit is still running its handlers, which is the case
// the second test below is about.
void reentering_handler() {
  std::fprintf(stderr, "reentering\n");
  // Has to come before the next call, which ends the process at once and may leave no later chance
  // to write the text out.
  std::fflush(stderr);
  gen_default_exit(7, nullptr);
}

// EXPECT_EXIT runs the block in a child process, so the registered handler and the changed release
// hook do not affect the other tests. Releases are disabled before the handlers run, and the
// reason does not change the status.
TEST(DefaultExitDeathTest, RunsExitHandlersWithReleaseDisabled) {
  EXPECT_EXIT(
      {
        std::atexit(report_release_hook);
        gen_default_exit(4, "reason ignored");
      },
      testing::ExitedWithCode(4), HasSubstr("handler ran, release kept=1"));
}

// Exit handlers run in reverse order of registration, so reentering_handler comes first and
// late_handler would follow. The second entry must end the process without it, and with its own
// status 7 in place of 5.
TEST(DefaultExitDeathTest, SecondEntryEndsAtOnce) {
  EXPECT_EXIT(
      {
        std::atexit(late_handler);
        std::atexit(reentering_handler);
        gen_default_exit(5, nullptr);
      },
      testing::ExitedWithCode(7),
      testing::AllOf(HasSubstr("reentering"), testing::Not(HasSubstr("late handler ran"))));
}

}  // namespace
