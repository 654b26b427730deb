/*
 * Runs a select set through its cycle of clear, add, wait and isset on real connected sockets.
 * Clear must come first, as it creates the arrays; add then lists descriptors per flag, wait turns
 * the lists into a table of ready flags, and isset reads that table through a mask. The fixture
 * owns the socket pairs and closes them after each test, while the sets are static and outlive it.
 * The last test swaps the allocation hooks to reach the paths that end the program.
 */
#include "shared/gen_select.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "gen_select_test_os.h"
#include "shared/indgen_alloc.h"
#include "support/exit_trap.h"
#include "support/message_capture.h"

namespace {

// Sets live for the whole program (a set has no destroy operation), so each
// test keeps its own in static storage.
class SelectTest : public ::testing::Test {
 protected:
  // Closes both ends of each recorded pair, so a test that closes one itself has to overwrite its
  // entry in pairs_ first.
  void TearDown() override {
    for (const SocketPair& p : pairs_) {
      select_test_close(p.a);
      select_test_close(p.b);
    }
  }

  // n connected pairs; the test stops when the platform refuses one.
  std::vector<SocketPair> make_pairs(int n) {
    std::vector<SocketPair> made;
    for (int i = 0; i < n; ++i) {
      SocketPair p;
      if (!sockets_.make_pair(&p)) {
        // A fatal assertion cannot be used in a function that returns a value, so this records the
        // failure and returns a short vector. Callers therefore check the size before indexing.
        ADD_FAILURE() << "socket pair " << i << " could not be made";
        break;
      }
      // Recorded as soon as it is made, so the pair is closed even if a later one fails.
      pairs_.push_back(p);
      made.push_back(p);
    }
    return made;
  }

  // Makes p.a readable: one byte from its peer, and a blocking peek that
  // returns once the byte has arrived, so a zero-time wait must see it.
  static void make_readable(const SocketPair& p) {
    // A fatal failure here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_TRUE(select_test_send_byte(p.b));
    ASSERT_TRUE(select_test_peek_byte(p.a));
  }
  static void drain(const SocketPair& p) {
    // Takes the single byte sent by make_readable, after which the socket is no longer readable.
    ASSERT_TRUE(select_test_recv_byte(p.a));
  }

  // Entries are 64 bits wide; narrowing them to 32 brings a sign-extended -1 back as -1. The cast
  // away from const is there for the accessor's parameter, and nothing is written through it.
  static std::vector<int32_t> entries(const gen_select_fd_array* array) {
    const uint64_t* e = gen_select_fd_entries(const_cast<gen_select_fd_array*>(array));
    std::vector<int32_t> out;
    for (uint32_t i = 0; i < array->count; ++i) out.push_back(static_cast<int32_t>(e[i]));
    return out;
  }

  SocketSystem sockets_;
  std::vector<SocketPair> pairs_;
};

TEST_F(SelectTest, AddListsDescriptorsPerFlagAndTracksTheHighest) {
  static gen_select_set set;
  // The first clear allocates the arrays and the table header but no buckets; those come with the
  // first ready descriptor in a wait.
  gen_select_clear(&set);
  EXPECT_EQ(set.read_capacity, 64);
  EXPECT_EQ(set.write_capacity, 64);
  EXPECT_EQ(set.error_capacity, 64);
  ASSERT_NE(set.ready_table, nullptr);
  EXPECT_EQ(set.ready_table->bucket_count, 0);

  gen_select_add(40, &set, 0);
  EXPECT_EQ(set.highest_plus_one, 41) << "flags 0 still raise the highest";
  EXPECT_EQ(set.read_array->count + set.write_array->count + set.error_array->count, 0u);

  gen_select_add(7, &set, GEN_SELECT_READ | GEN_SELECT_WRITE | GEN_SELECT_ERROR);
  gen_select_add(9, &set, GEN_SELECT_WRITE);
  // Descriptor 7 is already listed for reading. Add does not look for duplicates, so the read list
  // becomes 7, 7.
  gen_select_add(7, &set, GEN_SELECT_READ);
  gen_select_add(3, &set, GEN_SELECT_ERROR);
  EXPECT_EQ(set.highest_plus_one, 41) << "smaller descriptors leave it";
  EXPECT_EQ(entries(set.read_array), (std::vector<int32_t>{7, 7}));
  EXPECT_EQ(entries(set.write_array), (std::vector<int32_t>{7, 9}));
  EXPECT_EQ(entries(set.error_array), (std::vector<int32_t>{7, 3}));

  gen_select_add(-1, &set, GEN_SELECT_READ);
  EXPECT_EQ(gen_select_fd_entries(set.read_array)[2], UINT64_MAX) << "stored sign-extended";
  // The field holds the highest descriptor plus one, and INT32_MAX + 1 does not fit in 32 bits.
  gen_select_add(INT32_MAX, &set, 0);
  EXPECT_EQ(set.highest_plus_one, INT32_MAX) << "held at the limit, not wrapped";

  // A later clear resets the counts and the highest value but keeps the arrays, so their capacity
  // stays.
  gen_select_clear(&set);
  EXPECT_EQ(set.highest_plus_one, 0);
  EXPECT_EQ(set.read_array->count + set.write_array->count + set.error_array->count, 0u);
  EXPECT_EQ(set.read_capacity, 64);
}

TEST_F(SelectTest, SixtyFiveReadAddsGrowTheArrayAndAllAreWaited) {
  static gen_select_set set;
  const std::vector<SocketPair> pairs = make_pairs(65);
  ASSERT_EQ(pairs.size(), 65u);
  gen_select_clear(&set);
  std::vector<int32_t> added;
  for (const SocketPair& p : pairs) {
    ASSERT_NO_FATAL_FAILURE(make_readable(p));
    gen_select_add(p.a, &set, GEN_SELECT_READ);
    added.push_back(p.a);
  }
  // The 65th entry finds the 64 slots full and doubles that array alone; the write array has had
  // no adds and keeps its size.
  EXPECT_EQ(set.read_capacity, 128);
  EXPECT_EQ(set.write_capacity, 64);
  EXPECT_EQ(entries(set.read_array), added) << "contents kept across the enlargement";

  SelectTimeout zero(0, 0);
  EXPECT_EQ(gen_select_wait(&set, zero.get()), 65);
  for (const SocketPair& p : pairs) {
    SCOPED_TRACE(p.a);
    // The mask asks for all three flags, but the sockets were added for reading, so only the read
    // flag is answered although they could be written to as well. The peers were not added and
    // answer 0.
    EXPECT_EQ(gen_select_isset(p.a, &set, 7), GEN_SELECT_READ);
    EXPECT_EQ(gen_select_isset(p.b, &set, 7), 0);
  }
}

TEST_F(SelectTest, AnswersPerFlagAndCountsPerArray) {
  struct Case {
    const char* name;
    bool pending_input;
    int32_t flags;
    int result;             // ready entries over the three arrays
    int32_t answers[4];     // for the masks 1, 2, 3, 7
  };
  // The result counts a socket once for each array in which it is ready, so one that is both
  // readable and writable gives 2. An answer is the ready flags cut down by the mask: with 3
  // ready, mask 2 gives 2 and mask 7 gives 3. A fresh connected socket is writable at once, having
  // nothing queued to send.
  const Case cases[] = {
      {"writable only, asked read+write", false, 3, 1, {0, 2, 2, 2}},
      {"writable only, asked read", false, 1, 0, {0, 0, 0, 0}},
      {"writable only, asked error", false, 4, 0, {0, 0, 0, 0}},
      {"readable and writable, asked read+write", true, 3, 2, {1, 2, 3, 3}},
      {"readable and writable, asked all", true, 7, 2, {1, 2, 3, 3}},
      {"readable and writable, asked read", true, 1, 1, {1, 0, 1, 1}},
  };
  const int32_t masks[4] = {1, 2, 3, 7};
  static gen_select_set set;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes a new pair, so a byte left unread by one cannot make the next one readable.
    const std::vector<SocketPair> pair = make_pairs(1);
    ASSERT_EQ(pair.size(), 1u);
    if (c.pending_input) {
      ASSERT_NO_FATAL_FAILURE(make_readable(pair[0]));
    }
    gen_select_clear(&set);
    gen_select_add(pair[0].a, &set, c.flags);
    SelectTimeout zero(0, 0);
    EXPECT_EQ(gen_select_wait(&set, zero.get()), c.result);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(gen_select_isset(pair[0].a, &set, masks[i]), c.answers[i]) << "mask " << masks[i];
    }
    EXPECT_EQ(gen_select_isset(pair[0].b, &set, 7), 0);
  }
}

// The table grows each time it is full, also when the setting only adds a
// flag to a descriptor already there, and every descriptor keeps its answer
// through each rehash. A second round over recycled entries must not inherit
// the flags of the first.
TEST_F(SelectTest, ReadyTableGrowsAndKeepsEveryAnswer) {
  struct Case {
    int sockets;
    int readable_every;  // every k-th socket has pending input (1: all)
    int32_t buckets;
  };
  // The table doubles when its entries equal its buckets. With 16 readable sockets the read flags
  // fill 16 buckets, and the first write flag, though its descriptor is already present, takes it
  // to 32. With 100 sockets it passes 32 and 64 and ends at 128.
  const Case cases[] = {{16, 1, 32}, {17, 2, 32}, {17, 3, 32}, {100, 3, 128}};
  static gen_select_set sets[4];
  for (int k = 0; k < 4; ++k) {
    const Case& c = cases[k];
    gen_select_set& set = sets[k];
    SCOPED_TRACE(testing::Message() << c.sockets << " sockets, every " << c.readable_every);
    const std::vector<SocketPair> pairs = make_pairs(c.sockets);
    ASSERT_EQ(static_cast<int>(pairs.size()), c.sockets);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first round" : "second round, readiness swapped");
      gen_select_clear(&set);
      std::vector<int32_t> expected;
      int ready_entries = 0;
      for (int i = 0; i < c.sockets; ++i) {
        const bool first_readable = i % c.readable_every == 0;
        // The second round swaps the readable and the idle sockets, so a flag carried over from
        // the first would give a wrong answer on either kind.
        const bool readable = round == 0 ? first_readable : !first_readable;
        if (readable) {
          ASSERT_NO_FATAL_FAILURE(make_readable(pairs[i]));
        }
        if (round == 1 && first_readable) {
          // The byte sent in the first round is still queued, because waiting does not read it.
          ASSERT_NO_FATAL_FAILURE(drain(pairs[i]));
        }
        gen_select_add(pairs[i].a, &set, GEN_SELECT_READ | GEN_SELECT_WRITE);
        expected.push_back(readable ? 3 : 2);
        // A readable socket is ready in both arrays, an idle one just for writing. For 17 sockets
        // with every second one readable, 9 * 2 + 8 = 26 entries in the first round and 8 * 2 + 9
        // = 25 in the second.
        ready_entries += readable ? 2 : 1;
      }
      SelectTimeout zero(0, 0);
      ASSERT_EQ(gen_select_wait(&set, zero.get()), ready_entries);
      EXPECT_EQ(set.ready_table->bucket_count, c.buckets);
      // A descriptor has one entry that holds all its flags, so this is the number of sockets and
      // not of ready entries.
      EXPECT_EQ(set.ready_table->entry_count, c.sockets);
      for (int i = 0; i < c.sockets; ++i) {
        EXPECT_EQ(gen_select_isset(pairs[i].a, &set, 7), expected[i]) << "socket " << i;
        EXPECT_EQ(gen_select_isset(pairs[i].b, &set, 7), 0) << "peer " << i;
      }
    }
  }
}

TEST_F(SelectTest, WaitThatTimesOutClearsThePreviousAnswers) {
  static gen_select_set set;
  const std::vector<SocketPair> pair = make_pairs(1);
  ASSERT_EQ(pair.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(make_readable(pair[0]));
  gen_select_clear(&set);
  gen_select_add(pair[0].a, &set, GEN_SELECT_READ);
  SelectTimeout zero(0, 0);
  ASSERT_EQ(gen_select_wait(&set, zero.get()), 1);
  ASSERT_EQ(gen_select_isset(pair[0].a, &set, 1), 1);

  // Waited again without a clear: the array still lists the socket, which no
  // longer has input.
  ASSERT_NO_FATAL_FAILURE(drain(pair[0]));
  // Nothing is ready, so nothing new is recorded; the old read flag has to be removed by the wait
  // itself.
  EXPECT_EQ(gen_select_wait(&set, zero.get()), 0);
  EXPECT_EQ(gen_select_isset(pair[0].a, &set, 7), 0);
}

// Every form of time-out lets a writable socket through at once: none, zero,
// negative, microseconds beyond a second, a very long one. Those that amount
// to no time at all (a negative one counts as 0) also end a wait on a socket
// that shows nothing.
TEST_F(SelectTest, TimeOutForms) {
  struct Case {
    const char* name;
    bool null;
    int64_t seconds;
    int64_t microseconds;
    bool no_time;
  };
  // "Negative in total" is -2 s + 1.999999 s = -1 microsecond, so the sign must be judged on the
  // sum and not on each field. "Longest" is over two million million milliseconds, far more than a
  // 32-bit count can hold.
  const Case cases[] = {
      {"no limit", true, 0, 0, false},
      {"zero", false, 0, 0, true},
      {"negative seconds", false, -1, 0, true},
      {"negative microseconds", false, 0, -1, true},
      {"negative in total", false, -2, 1999999, true},
      {"1.5 s in microseconds", false, 0, 1500000, false},
      {"longest", false, INT32_MAX, 999999, false},
  };
  static gen_select_set set;
  const std::vector<SocketPair> pair = make_pairs(1);
  ASSERT_EQ(pair.size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectTimeout tv(c.seconds, c.microseconds);
    gen_select_clear(&set);
    gen_select_add(pair[0].a, &set, GEN_SELECT_WRITE);
    EXPECT_EQ(gen_select_wait(&set, c.null ? nullptr : tv.get()), 1);
    EXPECT_EQ(gen_select_isset(pair[0].a, &set, 7), GEN_SELECT_WRITE);
    // The other forms would really block on this idle socket, for 1.5 seconds or far longer, so
    // they are tried on the writable one alone.
    if (c.no_time) {
      gen_select_clear(&set);
      gen_select_add(pair[0].a, &set, GEN_SELECT_READ);
      EXPECT_EQ(gen_select_wait(&set, tv.get()), 0);
      EXPECT_EQ(gen_select_isset(pair[0].a, &set, 7), 0);
    }
  }
}

// With nothing to watch the wait only sleeps; a negative time-out sleeps not
// at all. Answers of the wait before are gone.
TEST_F(SelectTest, NothingAddedSleepsAndAnswersNothing) {
  struct Case {
    const char* name;
    int32_t only_descriptor;  // -2: none added
    int64_t seconds;
    int64_t microseconds;
  };
  // The value -1 is itself a case, so -2 stands for "add nothing". As -1 + 1 is 0, adding -1 alone
  // leaves the highest value where an empty set has it, and the wait returns 0. "Negative in
  // total" is -3 s + 2 s = -1 s.
  const Case cases[] = {
      {"zero", -2, 0, 0},
      {"below a millisecond", -2, 0, 999},
      {"negative seconds", -2, -5, 0},
      {"negative microseconds", -2, 0, -4000},
      {"negative in total", -2, -3, 2000000},
      {"only the none descriptor", -1, 0, 0},
  };
  static gen_select_set set;
  const std::vector<SocketPair> pair = make_pairs(1);
  ASSERT_EQ(pair.size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gen_select_clear(&set);
    // Leaves a write answer in the table first, so the final check can show that the empty wait
    // removed it.
    gen_select_add(pair[0].a, &set, GEN_SELECT_WRITE);
    SelectTimeout zero(0, 0);
    ASSERT_EQ(gen_select_wait(&set, zero.get()), 1);

    gen_select_clear(&set);
    if (c.only_descriptor != -2) gen_select_add(c.only_descriptor, &set, GEN_SELECT_READ);
    SelectTimeout tv(c.seconds, c.microseconds);
    EXPECT_EQ(gen_select_wait(&set, tv.get()), 0);
    EXPECT_EQ(gen_select_isset(pair[0].a, &set, 7), 0);
  }
}

TEST_F(SelectTest, DescriptorWithNoFlagsFailsTheWaitAsInvalid) {
  static gen_select_set set;
  const std::vector<SocketPair> pair = make_pairs(1);
  ASSERT_EQ(pair.size(), 1u);
  gen_select_clear(&set);
  gen_select_add(pair[0].a, &set, GEN_SELECT_WRITE);
  SelectTimeout zero(0, 0);
  ASSERT_EQ(gen_select_wait(&set, zero.get()), 1);

  gen_select_clear(&set);
  // The descriptor raises the highest value but enters no array. That sets it apart from an empty
  // set, which would just sleep and return 0.
  gen_select_add(pair[0].a, &set, 0);
  EXPECT_EQ(gen_select_wait(&set, zero.get()), -1);
  // The error code is read right after the wait, before another system call can replace it.
  EXPECT_EQ(select_test_last_error(), select_test_invalid_argument());
  EXPECT_EQ(gen_select_isset(pair[0].a, &set, 7), 0) << "the failure clears the answers";
  // The same with no limit: the failure comes at once.
  EXPECT_EQ(gen_select_wait(&set, nullptr), -1);
}

// A descriptor that is not an open socket fails the wait instead of being
// passed over as never ready.
TEST_F(SelectTest, DescriptorThatIsNoSocketFailsTheWait) {
  static gen_select_set set;
  const std::vector<SocketPair> pair = make_pairs(2);
  ASSERT_EQ(pair.size(), 2u);
  const int32_t closed = pair[1].a;
  select_test_close(closed);
  // The number is free for reuse once closed, so TearDown must not close it again; pairs_.back()
  // is the entry of pair[1].
  pairs_.back().a = -1;
  for (int32_t bad : {closed, -1}) {
    SCOPED_TRACE(bad);
    gen_select_clear(&set);
    // A writable socket sits beside the bad one, so an implementation that skipped the bad
    // descriptor would return 1 and not fail.
    gen_select_add(pair[0].a, &set, GEN_SELECT_WRITE);
    gen_select_add(bad, &set, GEN_SELECT_READ);
    SelectTimeout zero(0, 0);
    EXPECT_LT(gen_select_wait(&set, zero.get()), 0);
  }
}

// Stand in for exhausted memory by returning null for each request.
void* refuse_realloc(void*, int64_t) { return nullptr; }
void* refuse_calloc(uint64_t, uint64_t) { return nullptr; }

// Exhausted memory in any of the set's growths ends the program with status 1.
TEST_F(SelectTest, AllocationFailureEndsWithStatusOne) {
  const std::vector<SocketPair> pair = make_pairs(1);
  ASSERT_EQ(pair.size(), 1u);
  // One set per case, since each has to start in its own state and the second is inspected after
  // the loop.
  static gen_select_set sets[3];
  struct Case {
    const char* name;
    bool refuse_calloc;
    void (*run)(gen_select_set*, int32_t);
  };
  // Each case reaches a different allocation: the first clear needs calloc, the 65th add outgrows
  // the 64 slots, and one ready socket makes the wait allocate the first buckets. The last two go
  // through the realloc hook.
  const Case cases[] = {
      {"first clear", true, [](gen_select_set* set, int32_t) { gen_select_clear(set); }},
      {"the 65th read add", false,
       [](gen_select_set* set, int32_t) {
         for (int i = 0; i < 65; ++i) gen_select_add(i, set, GEN_SELECT_READ);
       }},
      {"bucket array", false,
       [](gen_select_set* set, int32_t fd) {
         gen_select_add(fd, set, GEN_SELECT_WRITE);
         SelectTimeout zero(0, 0);
         gen_select_wait(set, zero.get());
       }},
  };
  for (int k = 0; k < 3; ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    // These cases need a working set, so it is cleared while the real hooks are still in place.
    // The first case skips this because its own clear is the call that must fail.
    if (!c.refuse_calloc) gen_select_clear(&sets[k]);
    const gen_calloc_fn saved_calloc = gen_calloc_hook;
    const gen_realloc_fn saved_realloc = gen_realloc_hook;
    MessageSinkCapture messages;
    {
      ExitTrap trap;
      if (c.refuse_calloc) gen_calloc_hook = refuse_calloc;
      gen_realloc_hook = refuse_realloc;
      // The trap turns the program's exit into an exception, so control comes back here and the
      // lines below can restore the hooks.
      EXPECT_THROW(c.run(&sets[k], pair[0].a), ExitTrapped);
      gen_calloc_hook = saved_calloc;
      gen_realloc_hook = saved_realloc;
      EXPECT_EQ(trap.calls(), 1);
      EXPECT_EQ(trap.last().status, 1);
    }
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].text, "could not allocate memory!");
  }
  EXPECT_EQ(sets[1].read_capacity, 64) << "the failed enlargement left the array as it was";
  // The 65th descriptor was not counted: the growth is attempted before the entry is added.
  EXPECT_EQ(sets[1].read_array->count, 64u);
}

}  // namespace
