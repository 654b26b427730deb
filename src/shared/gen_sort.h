// Sorting of arrays of fixed-size elements with a caller's context: an
// in-place quicksort (gen_qsort_ctx) and its stable twin (gen_index_sort_ctx),
// both with an optional caller-supplied swap, a binary search with the same
// comparator convention, and a comparator for arrays of string pointers.
#pragma once

#include <cstdint>

// Negative when a sorts before b, 0 when equal, positive after.
typedef int (*gen_compare_fn)(void* context, const void* a, const void* b);
typedef void (*gen_swap_fn)(void* a, void* b, uint64_t size);

void gen_qsort_ctx(void* context, void* base, uint64_t count, uint64_t size, gen_compare_fn compare,
                   gen_swap_fn swap);
void gen_index_sort_ctx(void* context, void* base, uint64_t count, uint64_t size,
                        gen_compare_fn compare, gen_swap_fn swap);
void gen_swap_elements(void* a, void* b, uint64_t size);
void* gen_bsearch_ctx(void* context, const void* key, const void* base, uint64_t count,
                      uint64_t size, gen_compare_fn compare);
int gen_compare_string_ptrs(void* context, const void* a, const void* b);
