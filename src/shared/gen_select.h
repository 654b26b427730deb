// Descriptor sets for one wait over many sockets.
//
// A set gathers the sockets a wait watches for read, write and error
// readiness, waits on all of them at once and afterwards answers, per
// descriptor, which readiness it showed. The three descriptor arrays grow
// without bound (no 64-socket limit); the answers come from a small hash
// table keyed by descriptor. A set is cleared and filled again before every
// wait, because the wait leaves only the ready descriptors in its arrays.
//
//   static gen_select_set set;            // zero-filled: valid after a clear
//   gen_select_clear(&set);
//   gen_select_add(fd, &set, GEN_SELECT_READ | GEN_SELECT_WRITE);
//   if (gen_select_wait(&set, &timeout) > 0 && gen_select_isset(fd, &set, GEN_SELECT_READ)) ...
//
// The time-out is the platform's timeval ({seconds, microseconds}); null
// waits without limit and a negative time-out counts as 0. A negative result
// is a failure whose detail the platform keeps (errno on POSIX,
// WSAGetLastError on Windows). A set has no destroy operation: its memory
// lives as long as the program.
#pragma once

#include <cstdint>

struct timeval;

// Ready flags.
constexpr int32_t GEN_SELECT_READ = 1;
constexpr int32_t GEN_SELECT_WRITE = 2;
constexpr int32_t GEN_SELECT_ERROR = 4;

// A descriptor array has the layout of the platform's fd_set, only longer: a
// 32-bit count aligned as the socket entries are, then room for `capacity`
// 64-bit entries. A descriptor is stored sign-extended to 64 bits and read
// back as its low 32 bits.
struct alignas(8) gen_select_fd_array {
  uint32_t count;
};

inline uint64_t* gen_select_fd_entries(gen_select_fd_array* array) {
  return reinterpret_cast<uint64_t*>(array + 1);
}

struct gen_select_ready_entry {
  int32_t descriptor;
  int32_t flags;
  gen_select_ready_entry* next;
};

// Descriptor -> ready flags. Entries are never released: clearing moves them
// to the free chain, from which new entries are taken first.
struct gen_select_ready_table {
  int32_t bucket_count;  // 0 before first use, then 16, 32, 64, ...
  int32_t entry_count;
  gen_select_ready_entry** buckets;
  gen_select_ready_entry* free_entries;
};

struct gen_select_set {
  int32_t highest_plus_one;  // one more than the largest descriptor added; 0 when none
  int32_t read_capacity;
  gen_select_fd_array* read_array;
  int32_t write_capacity;
  gen_select_fd_array* write_array;
  int32_t error_capacity;
  gen_select_fd_array* error_array;
  gen_select_ready_table* ready_table;
};

// Empties the set for a new wait; creates the arrays (capacity 64) and the
// ready table on first use. Must come before the first add, wait or query.
void gen_select_clear(gen_select_set* set);
// Lists the descriptor in each array its flags name (1 read, 2 write, 4 error).
void gen_select_add(int32_t descriptor, gen_select_set* set, int32_t flags);
// Waits; > 0 the number of ready entries over the three arrays, 0 a time-out
// (or the sleep of a set with nothing added), < 0 a failure.
int gen_select_wait(gen_select_set* set, const struct timeval* timeout);
// The descriptor's ready flags from the last wait, masked with mask.
int32_t gen_select_isset(int32_t descriptor, const gen_select_set* set, int32_t mask);
