// Tests of the quicksort, its stable twin and the binary search, against
// std::stable_sort, std::sort and std::binary_search on random arrays with
// many duplicates (fixed seeds), plus the counted properties of the algorithm.
#include "shared/gen_sort.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/indgen_alloc.h"

namespace {

// Drives the sorts and the search with tagged elements and instrumented callbacks. An Item carries
// its key and its starting position, so a sorted array shows both the order and where its elements
// came from. The comparator receives its Probe as the context argument; the swap callback has no
// such argument and finds the Probe through g_probe, which SortTest sets before a test and clears
// after it. Tests that watch positions or allocations record them in static locals, which lambdas
// without captures can reach.
struct Item {
  int32_t key;
  int32_t id;  // starting position, to see stability
};

bool operator==(const Item& a, const Item& b) { return a.key == b.key && a.id == b.id; }

// Comparator state: counts calls and checks that the context arrives untouched.
struct Probe {
  int calls = 0;
  int swaps = 0;
  // Set by compare_items on the Probe behind g_probe, not on the one it was handed, since a wrong
  // context cannot be relied on to point to a Probe.
  bool bad_context = false;
};

Probe* g_probe = nullptr;

int compare_items(void* context, const void* a, const void* b) {
  auto* probe = static_cast<Probe*>(context);
  // A null context differs from g_probe too and sets the flag, so bad_context means something only
  // in tests that pass &probe_ to every sort.
  if (probe != g_probe) {
    if (g_probe != nullptr) g_probe->bad_context = true;
  }
  if (probe != nullptr) ++probe->calls;
  const int32_t ka = static_cast<const Item*>(a)->key;
  const int32_t kb = static_cast<const Item*>(b)->key;
  // Comparing instead of subtracting keeps the sign right for any two keys; a difference of
  // int32_t values could overflow.
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

void counting_swap(void* a, void* b, uint64_t size) {
  if (g_probe != nullptr) ++g_probe->swaps;
  gen_swap_elements(a, b, size);
}

using SortFn = void (*)(void*, void*, uint64_t, uint64_t, gen_compare_fn, gen_swap_fn);

class SortTest : public testing::Test {
 protected:
  void SetUp() override { g_probe = &probe_; }
  void TearDown() override { g_probe = nullptr; }
  // The test framework builds a new fixture for each test, so the counts start at zero.
  Probe probe_;
};

std::vector<Item> random_items(std::mt19937& rng, size_t n, int32_t distinct) {
  std::vector<Item> v(n);
  for (size_t k = 0; k < n; ++k) {
    // Keys fall in 0 to distinct - 1, so distinct = 1 makes them all equal, while 1000 leaves few
    // duplicates in 200 elements.
    v[k] = {static_cast<int32_t>(rng() % static_cast<uint32_t>(distinct)), static_cast<int32_t>(k)};
  }
  return v;
}

// Shapes that stress the pivot choice, beside random keys.
std::vector<Item> shaped_items(int shape, size_t n) {
  std::vector<Item> v(n);
  for (size_t k = 0; k < n; ++k) {
    int32_t key = 0;
    const auto i = static_cast<int32_t>(k);
    const auto m = static_cast<int32_t>(n);
    switch (shape) {
      case 0: key = i; break;                          // sorted
      case 1: key = m - i; break;                      // reversed
      case 2: key = 7; break;                          // all equal
      // For n = 6 this gives 0, 1, 2, 3, 2, 1: rising to the middle, then falling.
      case 3: key = i < m / 2 ? i : m - i; break;      // organ pipe
      case 4: key = i % 3; break;                      // saw tooth
    }
    v[k] = {key, i};
  }
  return v;
}

TEST_F(SortTest, IndexSortMatchesStableSort) {
  std::mt19937 rng(1234);
  for (size_t n = 0; n <= 200; ++n) {
    for (int32_t distinct : {1, 3, 10, 1000}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " distinct=" << distinct);
      std::vector<Item> v = random_items(rng, n, distinct);
      std::vector<Item> expected = v;
      std::stable_sort(expected.begin(), expected.end(),
                       [](const Item& a, const Item& b) { return a.key < b.key; });
      // A stable order is unique, so the whole items, ids included, must equal the result of
      // std::stable_sort.
      gen_index_sort_ctx(&probe_, v.data(), n, sizeof(Item), compare_items, nullptr);
      ASSERT_EQ(v, expected);
    }
  }
  EXPECT_FALSE(probe_.bad_context);
}

TEST_F(SortTest, QuicksortMatchesSortAndPermutes) {
  std::mt19937 rng(99);
  for (size_t n = 0; n <= 200; ++n) {
    for (int32_t distinct : {1, 3, 10, 1000}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " distinct=" << distinct);
      std::vector<Item> v = random_items(rng, n, distinct);
      // The plain sort may reorder equal keys, so the items cannot be compared with one expected
      // array. The keys are checked as a sorted list and the ids separately.
      std::vector<int32_t> keys;
      for (const Item& it : v) keys.push_back(it.key);
      std::sort(keys.begin(), keys.end());
      gen_qsort_ctx(&probe_, v.data(), n, sizeof(Item), compare_items, nullptr);
      std::vector<int32_t> got_keys;
      std::vector<int32_t> ids;
      for (const Item& it : v) {
        got_keys.push_back(it.key);
        ids.push_back(it.id);
      }
      ASSERT_EQ(got_keys, keys);
      std::sort(ids.begin(), ids.end());
      // Sorted ids that read 0, 1, 2 up to n - 1 show that no element was lost or doubled.
      for (size_t k = 0; k < n; ++k) ASSERT_EQ(ids[k], static_cast<int32_t>(k));
    }
  }
  EXPECT_FALSE(probe_.bad_context);
}

TEST_F(SortTest, ShapedAndLargeInputs) {
  for (int shape = 0; shape < 5; ++shape) {
    // The sizes sit on both sides of two limits: 35 and 36, where the pivot candidates go from
    // three to nine, and 64 and 65, where the index sort starts to allocate its positions.
    for (size_t n : {6u, 35u, 36u, 64u, 65u, 1000u, 100000u}) {
      // Equal keys never move in the plain partition, so with a few distinct
      // keys its parts are lopsided and the work grows with n squared.
      if (shape == 4 && n > 1000) continue;
      SCOPED_TRACE(testing::Message() << "shape " << shape << " n=" << n);
      const std::vector<Item> input = shaped_items(shape, n);
      std::vector<Item> expected = input;
      std::stable_sort(expected.begin(), expected.end(),
                       [](const Item& a, const Item& b) { return a.key < b.key; });
      std::vector<Item> stable = input;
      gen_index_sort_ctx(nullptr, stable.data(), n, sizeof(Item), compare_items, nullptr);
      ASSERT_EQ(stable, expected);
      std::vector<Item> plain = input;
      gen_qsort_ctx(nullptr, plain.data(), n, sizeof(Item), compare_items, nullptr);
      // Only keys are compared here, because the ids of equal keys may come out in any order.
      for (size_t k = 0; k < n; ++k) ASSERT_EQ(plain[k].key, expected[k].key);
    }
  }
}

// Elements of 3 bytes (byte swaps), an odd base address, and a caller's swap.
TEST_F(SortTest, OddSizesBasesAndCallerSwap) {
  std::mt19937 rng(7);
  for (size_t n : {0u, 1u, 5u, 6u, 37u, 150u}) {
    SCOPED_TRACE(n);
    // The extra byte in front moves the elements one byte off the start of the buffer and doubles
    // as a guard, checked after each sort.
    std::vector<unsigned char> storage(n * 3 + 1);
    unsigned char* base = storage.data() + 1;
    std::vector<std::array<unsigned char, 3>> expected(n);
    for (size_t k = 0; k < n; ++k) {
      // The first byte is the key, 0 to 4, and the other two hold the starting position, low byte
      // first. Equal keys thus stay distinguishable, and comparing all 3 bytes also checks
      // stability.
      expected[k] = {static_cast<unsigned char>(rng() % 5), static_cast<unsigned char>(k),
                     static_cast<unsigned char>(k >> 8)};
      std::memcpy(base + 3 * k, expected[k].data(), 3);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a[0] < b[0]; });
    auto by_first_byte = [](void*, const void* a, const void* b) {
      // Both values lie in 0 to 255, so the difference cannot overflow an int.
      return static_cast<int>(*static_cast<const unsigned char*>(a)) -
             static_cast<int>(*static_cast<const unsigned char*>(b));
    };
    // The same input is sorted once with no swap function given and once with the caller's; both
    // results must match.
    for (gen_swap_fn swap : {static_cast<gen_swap_fn>(nullptr), counting_swap}) {
      std::vector<unsigned char> copy(storage);
      gen_index_sort_ctx(nullptr, copy.data() + 1, n, 3, by_first_byte, swap);
      for (size_t k = 0; k < n; ++k) {
        ASSERT_EQ(std::memcmp(copy.data() + 1 + 3 * k, expected[k].data(), 3), 0) << k;
      }
      EXPECT_EQ(copy[0], storage[0]);
    }
  }
  // Only counting_swap raises this count, so a positive value proves that the caller's function
  // was used.
  EXPECT_GT(probe_.swaps, 0);
}

TEST_F(SortTest, CountsZeroAndOneCallNothing) {
  Item one[1] = {{5, 0}};
  for (SortFn sort : {gen_qsort_ctx, gen_index_sort_ctx}) {
    sort(&probe_, one, 0, sizeof(Item), compare_items, counting_swap);
    sort(&probe_, one, 1, sizeof(Item), compare_items, counting_swap);
    // With a count of zero the base may be null.
    sort(&probe_, nullptr, 0, sizeof(Item), compare_items, counting_swap);
  }
  EXPECT_EQ(probe_.calls, 0);
  EXPECT_EQ(probe_.swaps, 0);
}

TEST_F(SortTest, FiveElementsTakeTenComparisons) {
  // next_permutation visits every order only when it starts from the sorted one. The doubled 2
  // leaves 5! / 2 = 60 distinct orders.
  std::array<int32_t, 5> keys = {1, 2, 2, 4, 5};
  do {
    for (SortFn sort : {gen_qsort_ctx, gen_index_sort_ctx}) {
      std::array<Item, 5> v;
      for (int k = 0; k < 5; ++k) v[k] = {keys[k], k};
      // Both sorts count into the same Probe, so it is reset before each run.
      probe_.calls = 0;
      sort(&probe_, v.data(), 5, sizeof(Item), compare_items, nullptr);
      // Ten is 4 + 3 + 2 + 1, the number of pairs among five elements, and is expected whatever
      // the starting order.
      EXPECT_EQ(probe_.calls, 10);
      for (int k = 0; k + 1 < 5; ++k) EXPECT_LE(v[k].key, v[k + 1].key);
    }
  } while (std::next_permutation(keys.begin(), keys.end()));
}

TEST_F(SortTest, StableOrderOfEqualKeys) {
  std::vector<Item> v = {{2, 'a'}, {1, 'b'}, {2, 'c'}, {1, 'd'}};
  gen_index_sort_ctx(nullptr, v.data(), v.size(), sizeof(Item), compare_items, nullptr);
  EXPECT_EQ(v, (std::vector<Item>{{1, 'b'}, {1, 'd'}, {2, 'a'}, {2, 'c'}}));
  // All equal, below and above the size kept in the frame.
  for (size_t n : {64u, 65u, 300u}) {
    std::vector<Item> same = shaped_items(2, n);
    gen_index_sort_ctx(nullptr, same.data(), n, sizeof(Item), compare_items, nullptr);
    // Shape 2 gives every item the key 7 and its index as id, so a stable sort must leave the
    // array exactly as it was.
    EXPECT_EQ(same, shaped_items(2, n)) << n;
  }
}

// The index sort keeps positions in its frame up to 64 elements and takes
// them from the allocation hooks beyond; the plain sort never allocates.
TEST_F(SortTest, PositionsAllocatedOnlyAboveSixtyFour) {
  // The hooks are plain function pointers, so the lambdas below cannot capture and the counters
  // must be static. Statics outlive a run of the test, hence the reset that follows.
  static int callocs;
  static int frees;
  static uint64_t bytes;
  callocs = frees = 0;
  bytes = 0;
  const gen_calloc_fn old_calloc = gen_calloc_hook;
  const gen_free_fn old_free = gen_free_hook;
  static gen_calloc_fn real_calloc;
  static gen_free_fn real_free;
  real_calloc = old_calloc;
  real_free = old_free;
  gen_calloc_hook = [](uint64_t count, uint64_t size) {
    ++callocs;
    bytes += count * size;
    // The request still goes to the hook that was installed before, so the sort gets usable
    // memory.
    return real_calloc(count, size);
  };
  gen_free_hook = [](void* p) {
    ++frees;
    real_free(p);
  };
  std::vector<Item> v64 = shaped_items(1, 64);
  std::vector<Item> v65 = shaped_items(1, 65);
  gen_index_sort_ctx(nullptr, v64.data(), v64.size(), sizeof(Item), compare_items, nullptr);
  // The counts are copied between the sorts so that each size can be judged on its own after the
  // hooks are back.
  const int after64 = callocs;
  gen_index_sort_ctx(nullptr, v65.data(), v65.size(), sizeof(Item), compare_items, nullptr);
  const int after65 = callocs;
  const uint64_t bytes65 = bytes;
  std::vector<Item> big = shaped_items(3, 1000);
  gen_qsort_ctx(nullptr, big.data(), big.size(), sizeof(Item), compare_items, nullptr);
  // The hooks are global, so they are put back before the checks and later tests find the original
  // ones.
  gen_calloc_hook = old_calloc;
  gen_free_hook = old_free;
  EXPECT_EQ(after64, 0);
  EXPECT_EQ(after65, 1);
  // One 4-byte position for each of the 65 elements, 260 bytes in all.
  EXPECT_EQ(bytes65, 65u * 4u);
  // Still one after the plain sort of 1000 elements, which therefore allocated nothing.
  EXPECT_EQ(callocs, 1);
  EXPECT_EQ(frees, 1);
}

// The first comparisons show where the pivot candidates come from: three for
// up to 35 elements, nine (steps of n / 8) above.
TEST_F(SortTest, PivotCandidates) {
  struct Call {
    int64_t a;
    int64_t b;
  };
  static std::vector<Call> calls;
  static const Item* base;
  auto recorder = [](void*, const void* a, const void* b) {
    // Subtracting the base turns the two pointers into element indices. base must therefore point
    // to the array being sorted before each run.
    calls.push_back({static_cast<const Item*>(a) - base, static_cast<const Item*>(b) - base});
    return compare_items(nullptr, a, b);
  };
  struct Case {
    size_t n;
    std::vector<std::pair<int64_t, int64_t>> first_calls;
  };
  // The middle index is n / 2 rounded up: 3 for 6, 4 for 7, 18 for 35. From 36 on the first
  // candidates are n / 8 apart: 36 / 8 = 4 gives 0, 4, 8 and 80 / 8 = 10 gives 0, 10, 20.
  const Case cases[] = {
      {6, {{0, 3}}},            // first, middle (index 3 of 6), last
      {7, {{0, 4}}},
      {35, {{0, 18}}},
      {36, {{0, 4}, {4, 8}}},   // median of (0, 4, 8) first
      {80, {{0, 10}, {10, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<Item> v = shaped_items(0, c.n);
    calls.clear();
    base = v.data();
    gen_qsort_ctx(nullptr, v.data(), c.n, sizeof(Item), recorder, nullptr);
    ASSERT_GE(calls.size(), c.first_calls.size());
    for (size_t k = 0; k < c.first_calls.size(); ++k) {
      EXPECT_EQ(calls[k].a, c.first_calls[k].first) << k;
      EXPECT_EQ(calls[k].b, c.first_calls[k].second) << k;
    }
  }
  // With 36 sorted elements the nine candidates are 0,4,8 / 14,18,22 / 27,31,35.
  std::vector<Item> v = shaped_items(0, 36);
  calls.clear();
  base = v.data();
  gen_qsort_ctx(nullptr, v.data(), 36, sizeof(Item), recorder, nullptr);
  // On sorted keys two comparisons settle a median of three: the first against the second, then
  // the second against the third. Calls 0 and 1 thus belong to the first triple, 2 and 3 to the
  // middle one and 4 and 5 to the last, which leaves 6 and 7 for the three medians.
  ASSERT_GE(calls.size(), 8u);
  EXPECT_EQ(calls[2].a, 14);  // median of (middle - d, middle, middle + d)
  EXPECT_EQ(calls[2].b, 18);
  EXPECT_EQ(calls[4].a, 27);  // median of (last - 2d, last - d, last)
  EXPECT_EQ(calls[4].b, 31);
}

TEST(SwapElements, BytesAndWords) {
  struct Case {
    size_t offset;  // of both elements from an aligned base
    size_t size;
  };
  // The sizes include multiples of 8, multiples of 4 only, and neither; offsets 1 and 2 take both
  // elements off their alignment. Size 0 must change nothing.
  const Case cases[] = {{0, 8}, {0, 4}, {0, 3}, {1, 8}, {2, 4}, {0, 12}, {0, 1}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
    alignas(8) unsigned char block[64];
    for (size_t k = 0; k < sizeof block; ++k) block[k] = static_cast<unsigned char>(k);
    unsigned char expected[64];
    std::memcpy(expected, block, sizeof block);
    unsigned char* a = block + c.offset;
    // The elements start 32 bytes apart and the largest size is 12, so they never overlap.
    unsigned char* b = block + 32 + c.offset;
    std::swap_ranges(expected + c.offset, expected + c.offset + c.size, expected + 32 + c.offset);
    gen_swap_elements(a, b, c.size);
    // The whole block is compared, so a write outside the two elements fails as well.
    EXPECT_EQ(std::memcmp(block, expected, sizeof block), 0);
  }
}

TEST_F(SortTest, BinarySearch) {
  // The two arguments differ in type: a bare int32_t key comes first, then an Item. The search has
  // to keep that order, as the sign of the result depends on it.
  auto key_vs_item = [](void* context, const void* key, const void* element) {
    auto* probe = static_cast<Probe*>(context);
    if (probe != nullptr) ++probe->calls;
    const int32_t k = *static_cast<const int32_t*>(key);
    const int32_t e = static_cast<const Item*>(element)->key;
    return k < e ? -1 : (k > e ? 1 : 0);
  };
  const int32_t two = 2;
  EXPECT_EQ(gen_bsearch_ctx(&probe_, &two, nullptr, 0, sizeof(Item), key_vs_item), nullptr);
  // An empty array gives null without a single comparison, even with a null base.
  EXPECT_EQ(probe_.calls, 0);

  // With duplicates the halving decides which match is returned.
  struct Case {
    std::vector<int32_t> keys;
    int32_t key;
    int64_t index;  // -1: not found
  };
  // In the cases with duplicates the element at n / 2 already matches and is the one returned:
  // index 2 of 5, 2 of 4, 3 of 6 and 4 of 8. A search for the first match would give 1, 0, 2 and 1
  // instead.
  const Case cases[] = {
      {{1, 2, 2, 2, 3}, 2, 2}, {{2, 2, 2, 2}, 2, 2}, {{1, 1, 2, 2, 2, 2}, 2, 3},
      {{1, 2, 2, 2, 2, 2, 2, 9}, 2, 4}, {{1, 3}, 2, -1}, {{1, 3}, 0, -1},
      {{1, 3}, 4, -1}, {{5}, 5, 0}, {{1, 2, 3, 4, 5, 6, 7}, 7, 6},
  };
  for (const Case& c : cases) {
    std::vector<Item> v;
    for (int32_t k : c.keys) v.push_back({k, 0});
    SCOPED_TRACE(testing::Message() << "key " << c.key << " in " << v.size());
    const void* found = gen_bsearch_ctx(nullptr, &c.key, v.data(), v.size(), sizeof(Item), key_vs_item);
    EXPECT_EQ(found == nullptr ? -1 : static_cast<const Item*>(found) - v.data(), c.index);
  }

  std::mt19937 rng(3);
  for (int round = 0; round < 500; ++round) {
    std::vector<Item> v = random_items(rng, rng() % 40, 12);
    std::sort(v.begin(), v.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    // The elements have keys 0 to 11 and the searched key runs from 0 to 13, so 12 and 13 are sure
    // misses past the end. Lengths run from 0 to 39, empty arrays included.
    const auto key = static_cast<int32_t>(rng() % 14);
    const void* found = gen_bsearch_ctx(nullptr, &key, v.data(), v.size(), sizeof(Item), key_vs_item);
    const bool present = std::binary_search(
        v.begin(), v.end(), Item{key, 0}, [](const Item& a, const Item& b) { return a.key < b.key; });
    // Only presence and the key of the match are compared, since std::binary_search does not tell
    // which duplicate it met.
    ASSERT_EQ(found != nullptr, present);
    if (found != nullptr) {
      EXPECT_EQ(static_cast<const Item*>(found)->key, key);
    }
  }
}

TEST(CompareStringPtrs, NullSortsLikeEmpty) {
  const char* texts[] = {"b", nullptr, "a", "", "ab", nullptr};
  // The elements are themselves pointers, so the comparator receives pointers to them. Null and
  // the empty text compare equal, and the stable sort keeps their starting order: null, empty,
  // null from indices 1, 3 and 5.
  gen_index_sort_ctx(nullptr, texts, 6, sizeof(texts[0]), gen_compare_string_ptrs, nullptr);
  EXPECT_EQ(texts[0], nullptr);
  EXPECT_STREQ(texts[1], "");
  EXPECT_EQ(texts[2], nullptr);
  EXPECT_STREQ(texts[3], "a");
  EXPECT_STREQ(texts[4], "ab");
  EXPECT_STREQ(texts[5], "b");
  const char* x = "x";
  const char* empty = "";
  const char* none = nullptr;
  EXPECT_EQ(gen_compare_string_ptrs(nullptr, &none, &empty), 0);
  EXPECT_LT(gen_compare_string_ptrs(nullptr, &none, &x), 0);
  EXPECT_GT(gen_compare_string_ptrs(nullptr, &x, &empty), 0);
}

}  // namespace
