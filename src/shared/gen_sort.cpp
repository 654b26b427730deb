// Quicksort with a caller's context, its stable twin, binary search (see
// gen_sort.h). No recursion: pending ranges live on a fixed stack in the
// frame, and the larger part is always the one deferred, so 64 entries cover
// any 64-bit count.
#include "shared/gen_sort.h"

#include <cstddef>
#include <cstring>

#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

namespace {

constexpr int k_stack_entries = 64;
constexpr uint64_t k_small_range = 6;   // ranges below this end in exchange sorting
// The limit itself still uses three samples; 36 elements are the first to use nine.
constexpr uint64_t k_ninther_above = 35;
constexpr uint64_t k_frame_positions = 64;

// Sorts one array in place. With positions_ null the sort is plain; otherwise positions_[k] holds
// the starting index of the element now in slot k, and each move of an element must move its
// position too.
class Sorter {
 public:
  Sorter(void* context, char* base, uint64_t size, gen_compare_fn compare, gen_swap_fn swap,
         int32_t* positions)
      : context_(context),
        base_(base),
        size_(size),
        compare_(compare),
        swap_(swap != nullptr ? swap : gen_swap_elements),
        positions_(positions) {}

  void sort(uint64_t count);

 private:
  // Maps an element's address to its slot, so element must point at the start of an element of the
  // array and positions_ must not be null.
  int32_t& position(const char* element) const {
    return positions_[static_cast<uint64_t>(element - base_) / size_];
  }

  // The comparison of the exchange sort and the partition: in the stable
  // variant ties go by starting position, so no two elements are equal.
  int order(const char* a, const char* b) const {
    const int r = compare_(context_, a, b);
    if (r != 0 || positions_ == nullptr) return r;
    return position(a) < position(b) ? -1 : (position(a) > position(b) ? 1 : 0);
  }

  void exchange(char* a, char* b) const {
    swap_(a, b, size_);
    // The positions travel with the elements; left behind, they would make later ties go by the
    // wrong starting order.
    if (positions_ != nullptr) {
      const int32_t t = position(a);
      position(a) = position(b);
      position(b) = t;
    }
  }

  // Returns the address of the middle one of three by the caller's comparison alone. Ties need no
  // positions here, since whichever element is chosen serves as a pivot. For 5, 1, 3 it returns
  // the address of the 3.
  const char* median(const char* a, const char* b, const char* c) const {
    if (compare_(context_, a, b) > 0) {
      if (compare_(context_, b, c) >= 0) return b;
      return compare_(context_, a, c) > 0 ? c : a;
    }
    if (compare_(context_, b, c) <= 0) return b;
    return compare_(context_, a, c) > 0 ? a : c;
  }

  char* choose_pivot(char* first, uint64_t n) const {
    char* last = first + (n - 1) * size_;
    const char* lo = first;
    const char* mid = first + ((n + 1) / 2) * size_;
    const char* hi = last;
    if (n > k_ninther_above) {
      // Each sample becomes the median of three elements d apart. With n = 40, d spans 5 elements
      // and the slots read are 0, 5, 10, then 15, 20, 25, then 29, 34, 39.
      const uint64_t d = (n / 8) * size_;
      lo = median(first, first + d, first + 2 * d);
      mid = median(mid - d, mid, mid + d);
      hi = median(last - 2 * d, last - d, last);
    }
    return const_cast<char*>(median(lo, mid, hi));
  }

  void exchange_sort(char* first, char* end) const {
    // Fewer than two elements are already in order; leaving here also keeps last from falling
    // before first on an empty range.
    if (end - first < static_cast<ptrdiff_t>(2 * size_)) return;
    char* last = end - size_;
    for (char* i = first; i < last; i += size_) {
      for (char* j = i + size_; j <= last; j += size_) {
        if (order(i, j) > 0) exchange(i, j);
      }
    }
  }

  // Returns the pivot's final place: nothing before it sorts after it, and nothing behind it sorts
  // before it. For 4 1 5 2 6 3 the pivot is the 3; the exchanges give 3 1 5 2 6 4, then 2 1 5 3 6
  // 4, then 2 1 3 5 6 4, and slot 2 is returned.
  char* partition(char* first, char* end) const {
    char* pivot = choose_pivot(first, static_cast<uint64_t>(end - first) / size_);
    char* i = first;
    char* j = end - size_;
    while (i < j) {
      while (i < pivot && order(i, pivot) <= 0) i += size_;
      while (j > pivot && order(pivot, j) <= 0) j -= size_;
      if (i == j) break;
      exchange(i, j);
      // If one scan stopped on the pivot, the exchange carried it to the other side. The pointer
      // follows it, and the index now standing on the pivot stays there while the other moves on.
      if (i == pivot) {
        pivot = j;
        i += size_;
      } else if (j == pivot) {
        pivot = i;
        j -= size_;
      } else {
        i += size_;
        j -= size_;
      }
    }
    return pivot;
  }

  void* context_;
  char* base_;
  uint64_t size_;
  gen_compare_fn compare_;
  gen_swap_fn swap_;
  int32_t* positions_;
};

void Sorter::sort(uint64_t count) {
  struct Range {
    char* first;
    char* end;
  };
  Range stack[k_stack_entries];
  int depth = 0;
  char* first = base_;
  char* end = base_ + count * size_;
  for (;;) {
    const uint64_t n = static_cast<uint64_t>(end - first) / size_;
    if (n >= k_small_range) {
      char* pivot = partition(first, end);
      // The pivot is in its final place and belongs to neither part, so both parts together are
      // shorter than the range and the loop ends.
      char* right = pivot + size_;
      const uint64_t left_n = static_cast<uint64_t>(pivot - first) / size_;
      const uint64_t right_n = static_cast<uint64_t>(end - right) / size_;
      // A part with fewer than two elements is finished and is never stored. After 2 1 3 5 6 4 the
      // parts hold 2 and 3 elements, so the right one is stored and the left one sorted next.
      if (left_n >= 2 && right_n >= 2) {
        if (left_n >= right_n) {
          stack[depth++] = {first, pivot};
          first = right;
        } else {
          stack[depth++] = {right, end};
          end = pivot;
        }
        continue;
      }
      if (left_n >= 2) {
        end = pivot;
        continue;
      }
      if (right_n >= 2) {
        first = right;
        continue;
      }
    } else {
      exchange_sort(first, end);
    }
    if (depth == 0) return;
    --depth;
    first = stack[depth].first;
    end = stack[depth].end;
  }
}

}  // namespace

void gen_qsort_ctx(void* context, void* base, uint64_t count, uint64_t size, gen_compare_fn compare,
                   gen_swap_fn swap) {
  // A size of 0 has to stop here because the sorter divides by it.
  if (count == 0 || size == 0) return;
  Sorter(context, static_cast<char*>(base), size, compare, swap, nullptr).sort(count);
}

void gen_index_sort_ctx(void* context, void* base, uint64_t count, uint64_t size,
                        gen_compare_fn compare, gen_swap_fn swap) {
  if (count == 0 || size == 0) return;
  int32_t frame_positions[k_frame_positions];
  int32_t* positions = frame_positions;
  // Up to 64 positions fit in the frame; only a larger count needs an allocation, which is
  // released after the sort.
  if (count > k_frame_positions) {
    positions = static_cast<int32_t*>(gen_calloc_hook(count, sizeof(int32_t)));
  }
  // Positions are 32-bit, so starting indexes must fit in int32_t for ties to keep their order.
  for (uint64_t k = 0; k < count; ++k) positions[k] = static_cast<int32_t>(k);
  Sorter(context, static_cast<char*>(base), size, compare, swap, positions).sort(count);
  if (positions != frame_positions) gen_free_hook(positions);
}

void gen_swap_elements(void* a, void* b, uint64_t size) {
  auto* pa = static_cast<unsigned char*>(a);
  auto* pb = static_cast<unsigned char*>(b);
  // Words are used only if both addresses and the size are multiples of 4: aligned 12-byte
  // elements take three steps, while 6-byte ones go byte by byte.
  if (((reinterpret_cast<uintptr_t>(pa) | reinterpret_cast<uintptr_t>(pb) | size) & 3) == 0) {
    for (uint64_t k = 0; k < size; k += 4) {
      uint32_t wa;
      uint32_t wb;
      std::memcpy(&wa, pa + k, 4);
      std::memcpy(&wb, pb + k, 4);
      std::memcpy(pa + k, &wb, 4);
      std::memcpy(pb + k, &wa, 4);
    }
    return;
  }
  for (uint64_t k = 0; k < size; ++k) {
    const unsigned char t = pa[k];
    pa[k] = pb[k];
    pb[k] = t;
  }
}

// The array must already be ascending under the same comparison, which receives the key first and
// the element second. Among equal elements it returns whichever the halving meets first, not
// necessarily the lowest; a count of 0 gives null without a comparison.
void* gen_bsearch_ctx(void* context, const void* key, const void* base, uint64_t count,
                      uint64_t size, gen_compare_fn compare) {
  const char* lo = static_cast<const char*>(base);
  while (count >= 1) {
    const uint64_t half = count / 2;
    const char* middle = lo + half * size;
    const int r = compare(context, key, middle);
    if (r < 0) {
      count = half;
    } else if (r > 0) {
      lo = middle + size;
      // The middle element is ruled out as well: from 7 elements half is 3, and 7 - 3 - 1 = 3
      // remain on the right.
      count = count - half - 1;
    } else {
      return const_cast<char*>(middle);
    }
  }
  return nullptr;
}

int gen_compare_string_ptrs(void* /*context*/, const void* a, const void* b) {
  // The array elements are themselves string pointers, so a and b are addresses of pointers and
  // are read once to reach the text.
  return gen_strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}
