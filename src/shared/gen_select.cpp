#include "shared/gen_select.h"

#include <initializer_list>
#include <limits>

#include "shared/gen_select_os.h"
#include "shared/indgen_alloc.h"

namespace {

constexpr int32_t kFirstArrayCapacity = 64;
constexpr int32_t kFirstBucketCount = 16;

void allocation_failed() { gen_error_exit(1, "could not allocate memory!"); }

int64_t array_bytes(int32_t capacity) {
  return static_cast<int64_t>(sizeof(gen_select_fd_array)) +
         static_cast<int64_t>(capacity) * static_cast<int64_t>(sizeof(uint64_t));
}

// Appends one descriptor, doubling the array when the new count exceeds its
// room. On a failed enlargement (only when a replaced exit hook returns) the
// descriptor is left out and the array keeps what it had.
void append(int32_t* capacity, gen_select_fd_array** array, int32_t descriptor) {
  if (*array == nullptr) return;  // the set was never cleared
  const uint32_t count = (*array)->count + 1;
  if (count > static_cast<uint32_t>(*capacity)) {
    if (*capacity > std::numeric_limits<int32_t>::max() / 2) {
      allocation_failed();
      return;
    }
    const int32_t doubled = *capacity * 2;
    void* grown = gen_realloc_hook(*array, array_bytes(doubled));
    if (grown == nullptr) {
      allocation_failed();
      return;
    }
    *array = static_cast<gen_select_fd_array*>(grown);
    *capacity = doubled;
  }
  (*array)->count = count;
  gen_select_fd_entries(*array)[count - 1] =
      static_cast<uint64_t>(static_cast<int64_t>(descriptor));
}

void create_array(int32_t* capacity, gen_select_fd_array** array) {
  if (*capacity != 0 && *array != nullptr) return;
  void* block = gen_calloc_hook(1, static_cast<uint64_t>(array_bytes(kFirstArrayCapacity)));
  if (block == nullptr) {
    allocation_failed();
    return;
  }
  *array = static_cast<gen_select_fd_array*>(block);
  *capacity = kFirstArrayCapacity;
}

// Thomas Wang's 64-bit integer mix over the sign-extended descriptor.
uint64_t hash_descriptor(int32_t descriptor) {
  uint64_t k = static_cast<uint64_t>(static_cast<int64_t>(descriptor));
  k = k + ~(k << 15);
  k = k ^ (k >> 10);
  k = k + (k << 3);
  k = k ^ (k >> 6);
  k = k + ~(k << 11);
  k = k ^ (k >> 16);
  return k;
}

gen_select_ready_entry** bucket_of(gen_select_ready_table* table, int32_t descriptor) {
  const uint64_t mask = static_cast<uint64_t>(table->bucket_count) - 1;
  return &table->buckets[hash_descriptor(descriptor) & mask];
}

// The link holding the descriptor's entry, or the null link at the end of its
// chain where a new entry belongs.
gen_select_ready_entry** find_link(gen_select_ready_table* table, int32_t descriptor) {
  gen_select_ready_entry** link = bucket_of(table, descriptor);
  while (*link != nullptr && (*link)->descriptor != descriptor) link = &(*link)->next;
  return link;
}

// Doubles the bucket array. Each old bucket's chain is detached (its head
// cleared first, so the entries that rehash into the same bucket start a fresh
// chain) and every entry is moved whole, descriptor and flags kept, to the end
// of its new bucket's chain. False when the bucket array could not be had.
bool grow(gen_select_ready_table* table) {
  const int32_t old_count = table->bucket_count;
  if (old_count > std::numeric_limits<int32_t>::max() / 2) {
    allocation_failed();
    return false;
  }
  const int32_t new_count = old_count == 0 ? kFirstBucketCount : old_count * 2;
  void* grown = gen_realloc_hook(
      table->buckets,
      static_cast<int64_t>(new_count) * static_cast<int64_t>(sizeof(gen_select_ready_entry*)));
  if (grown == nullptr) {
    allocation_failed();
    return false;
  }
  table->buckets = static_cast<gen_select_ready_entry**>(grown);
  table->bucket_count = new_count;
  for (int32_t i = old_count; i < new_count; ++i) table->buckets[i] = nullptr;
  if (old_count == 0) return true;

  table->entry_count = 0;
  for (int32_t i = 0; i < old_count; ++i) {
    gen_select_ready_entry* chain = table->buckets[i];
    table->buckets[i] = nullptr;
    while (chain != nullptr) {
      gen_select_ready_entry* entry = chain;
      chain = entry->next;
      entry->next = nullptr;
      *find_link(table, entry->descriptor) = entry;
      ++table->entry_count;
    }
  }
  return true;
}

gen_select_ready_entry* take_entry(gen_select_ready_table* table) {
  gen_select_ready_entry* entry = table->free_entries;
  if (entry != nullptr) {
    table->free_entries = entry->next;
    return entry;
  }
  entry = static_cast<gen_select_ready_entry*>(gen_calloc_hook(1, sizeof(gen_select_ready_entry)));
  if (entry == nullptr) allocation_failed();
  return entry;
}

void set_flags(gen_select_ready_table* table, int32_t descriptor, int32_t flags) {
  // The table grows whenever it is full, also for a descriptor already in it.
  if (table->entry_count == table->bucket_count && !grow(table) && table->bucket_count == 0) return;
  gen_select_ready_entry** link = find_link(table, descriptor);
  if (*link == nullptr) {
    gen_select_ready_entry* entry = take_entry(table);
    if (entry == nullptr) return;
    entry->descriptor = descriptor;
    entry->flags = 0;
    entry->next = nullptr;
    *link = entry;
    ++table->entry_count;
  }
  (*link)->flags |= flags;
}

void clear_table(gen_select_ready_table* table) {
  for (int32_t i = 0; i < table->bucket_count; ++i) {
    gen_select_ready_entry* chain = table->buckets[i];
    while (chain != nullptr) {
      gen_select_ready_entry* entry = chain;
      chain = entry->next;
      entry->next = table->free_entries;
      table->free_entries = entry;
    }
    table->buckets[i] = nullptr;
  }
  table->entry_count = 0;
}

void mark_ready(gen_select_ready_table* table, gen_select_fd_array* array, int32_t flag) {
  if (array == nullptr) return;
  const uint64_t* entries = gen_select_fd_entries(array);
  for (uint32_t i = 0; i < array->count; ++i) {
    set_flags(table, static_cast<int32_t>(static_cast<uint32_t>(entries[i])), flag);
  }
}

gen_select_fd_array* watched(gen_select_fd_array* array) {
  return array != nullptr && array->count != 0 ? array : nullptr;
}

// a * b + c with the result held at the int64 limits instead of wrapping.
int64_t saturated(int64_t a, int64_t b, int64_t c) {
  int64_t product = 0;
  int64_t sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
    const bool negative = (a < 0) != (b < 0) && a != 0 && b != 0;
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return sum;
}

}  // namespace

void gen_select_clear(gen_select_set* set) {
  set->highest_plus_one = 0;
  create_array(&set->read_capacity, &set->read_array);
  create_array(&set->write_capacity, &set->write_array);
  create_array(&set->error_capacity, &set->error_array);
  for (gen_select_fd_array* array : {set->read_array, set->write_array, set->error_array}) {
    if (array != nullptr) array->count = 0;
  }
  if (set->ready_table == nullptr) {
    set->ready_table =
        static_cast<gen_select_ready_table*>(gen_calloc_hook(1, sizeof(gen_select_ready_table)));
    if (set->ready_table == nullptr) {
      allocation_failed();
      return;
    }
  }
  clear_table(set->ready_table);
}

void gen_select_add(int32_t descriptor, gen_select_set* set, int32_t flags) {
  const int64_t above = static_cast<int64_t>(descriptor) + 1;
  if (above > set->highest_plus_one) {
    set->highest_plus_one = above > std::numeric_limits<int32_t>::max()
                                ? std::numeric_limits<int32_t>::max()
                                : static_cast<int32_t>(above);
  }
  if (flags & GEN_SELECT_READ) append(&set->read_capacity, &set->read_array, descriptor);
  if (flags & GEN_SELECT_WRITE) append(&set->write_capacity, &set->write_array, descriptor);
  if (flags & GEN_SELECT_ERROR) append(&set->error_capacity, &set->error_array, descriptor);
}

int gen_select_wait(gen_select_set* set, const struct timeval* timeout) {
  int64_t seconds = 0;
  int64_t microseconds = 0;
  if (timeout != nullptr) gen_select_os_read_timeout(timeout, &seconds, &microseconds);

  int result = 0;
  if (set->highest_plus_one <= 0) {
    // Nothing to watch: just sleep. A negative time-out is no time at all.
    int64_t milliseconds = -1;
    if (timeout != nullptr) {
      milliseconds = saturated(seconds, 1000, microseconds / 1000);
      if (milliseconds < 0) milliseconds = 0;
    }
    gen_select_os_sleep(milliseconds);
  } else {
    int64_t timeout_us = -1;
    if (timeout != nullptr) {
      timeout_us = saturated(seconds, 1000000, microseconds);
      if (timeout_us < 0) timeout_us = 0;
    }
    result = gen_select_os_wait(set->highest_plus_one, watched(set->read_array),
                                watched(set->write_array), watched(set->error_array), timeout_us);
  }

  gen_select_ready_table* table = set->ready_table;
  if (table != nullptr) {
    clear_table(table);
    if (result > 0) {
      mark_ready(table, watched(set->read_array), GEN_SELECT_READ);
      mark_ready(table, watched(set->write_array), GEN_SELECT_WRITE);
      mark_ready(table, watched(set->error_array), GEN_SELECT_ERROR);
    }
  }
  return result;
}

int32_t gen_select_isset(int32_t descriptor, const gen_select_set* set, int32_t mask) {
  gen_select_ready_table* table = set->ready_table;
  if (table == nullptr || table->bucket_count == 0) return 0;
  const gen_select_ready_entry* entry = *find_link(table, descriptor);
  return entry != nullptr ? entry->flags & mask : 0;
}
