/*
 * Checks a doubly linked list of pointer-sized values and its typed front end, first by running
 * random operations on it and on std::list side by side, then by fixed edge cases. Nodes are
 * allocated apart from the list and belong to it once inserted; unlinking hands a node back to the
 * caller, while erasing frees it. The helpers read a list by walking forward from its head, so the
 * backward links and the stored count are checked separately. Lists have to be cleared by their
 * owners, which the OwnedList wrapper does on destruction and the typed tests do by hand.
 */
#include "shared/libcxxutil/ut_ptrlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <list>
#include <random>
#include <vector>

#include "support/ut_dlink_check.h"

namespace {

// Values are plain integers carried in pointer form. They are compared and read back as numbers
// and are not followed as addresses.
void* V(uintptr_t value) { return reinterpret_cast<void*>(value); }
uintptr_t W(const UTPtrListNode* node) { return reinterpret_cast<uintptr_t>(node->value); }

// A list whose owner clears it, as every owner of a UTPtrList must.
struct OwnedList : UTPtrList {
  OwnedList() = default;
  // Goes through the static append of the typed front end, which works on a plain UTPtrList and
  // allocates the node for the value.
  explicit OwnedList(std::initializer_list<uintptr_t> values) {
    for (uintptr_t v : values) {
      UTValueList<void*>::appendValue(this, V(v));
    }
  }
  ~OwnedList() { clear(); }
};

// Follows the next links alone, so a wrong prev, tail or count does not show in the result; the
// tests check those with LinksValid and count.
std::vector<uintptr_t> Values(const UTPtrList& list) {
  std::vector<uintptr_t> values;
  for (const UTPtrListNode* node = list.head; node != nullptr; node = node->next) {
    values.push_back(W(node));
  }
  return values;
}

// Returns the nodes themselves, for tests where equal values would hide that nodes were reordered
// or replaced.
std::vector<UTPtrListNode*> Nodes(const UTPtrList& list) {
  std::vector<UTPtrListNode*> nodes;
  for (UTPtrListNode* node = list.head; node != nullptr; node = node->next) {
    nodes.push_back(node);
  }
  return nodes;
}

// The node at index k; null for k == count (the end).
UTPtrListNode* NodeAt(const UTPtrList& list, int k) {
  // k must lie between 0 and count. With three nodes, k = 3 steps past the tail and gives null,
  // while k = 4 would follow that null.
  UTPtrListNode* node = list.head;
  while (k-- > 0) {
    node = node->next;
  }
  return node;
}

// Sets the value and leaves linking to the insert call. The node must be handed to a list, or be
// freed through gen_free_hook.
UTPtrListNode* MakeNode(uintptr_t value) {
  UTPtrListNode* node = UTPtrList::allocateNode(sizeof(UTPtrListNode));
  node->value = V(value);
  return node;
}

// Orders values by their quotient by 4, so 5 and 6 both give 1 and count as equal, while 3 gives 0
// and comes before them. Such ties between different values are what makes a lost stable order
// visible.
int ByQuarter(const void* a, const void* b) {
  uintptr_t x = reinterpret_cast<uintptr_t>(a) / 4;
  uintptr_t y = reinterpret_cast<uintptr_t>(b) / 4;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The three-argument form is the one that sort calls directly, with the caller's argument first;
// ByQuarter has two and needs an adapter.
int AllEqual(void*, const void*, const void*) { return 0; }

using Ref = std::list<uintptr_t>;

std::vector<uintptr_t> Vec(const Ref& ref) { return {ref.begin(), ref.end()}; }

}  // namespace

// Every generic operation against std::list, checking order, count and the
// links after each step.
TEST(UTPtrListRandom, TenThousandOperationsAgreeWithStdList) {
  // The fixed seed repeats the same steps, so a reported step number can be reached again. The
  // distribution is left to the standard library, so another library may draw a different
  // sequence.
  std::mt19937 rng(2103);
  // Gives 0 to n - 1, so n must be at least 1. Callers pass size + 1 or check for an empty list
  // first.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  OwnedList list;
  Ref ref;
  for (int step = 0; step < 10000; ++step) {
    int op = pick(16);
    // Twelve possible values make duplicates common, which removal, the merging of neighbours and
    // the sorts need in order to do real work.
    uintptr_t v = static_cast<uintptr_t>(pick(12));
    int size = static_cast<int>(ref.size());
    SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op << " size " << size);
    switch (op) {
      case 0:
        EXPECT_EQ(W(list.append(MakeNode(v))), v);
        ref.push_back(v);
        break;
      case 1:
        UTValueList<void*>::prependValue(&list, V(v));
        ref.push_front(v);
        break;
      case 2: {
        // k may equal size; NodeAt then gives null and the node goes in at the end, as std::list
        // does with end().
        int k = pick(size + 1);
        UTPtrListNode* node = MakeNode(v);
        EXPECT_EQ(list.insertBefore(NodeAt(list, k), node), node);
        ref.insert(std::next(ref.begin(), k), v);
        break;
      }
      case 3:
        if (size > 0) {
          int k = pick(size);
          UTPtrListNode* node = NodeAt(list, k);
          // The successor is read before the call, because erase frees the node and its links are
          // gone afterwards.
          UTPtrListNode* following = node->next;
          EXPECT_EQ(list.erase(node), following);
          ref.erase(std::next(ref.begin(), k));
        }
        break;
      case 4:
        if (size > 0) {
          int k = pick(size);
          UTPtrListNode* node = NodeAt(list, k);
          UTPtrListNode* next = node->next;
          UTPtrListNode* prev = node->prev;
          list.unlink(node);
          EXPECT_EQ(node->next, next);  // its own links stay as they were
          EXPECT_EQ(node->prev, prev);
          // unlink leaves ownership with the caller, so the node is freed here; clearing the list
          // later no longer reaches it.
          gen_free_hook(node);
          ref.erase(std::next(ref.begin(), k));
        }
        break;
      case 5: {
        int a = pick(size + 1);
        // Picks the end between a and size. With size 5 and a = 2, pick(4) adds 0 to 3, so b runs
        // from 2, an empty range, to 5, where the end node is null.
        int b = a + pick(size - a + 1);
        UTPtrListNode* to = NodeAt(list, b);
        EXPECT_EQ(list.eraseRange(NodeAt(list, a), to), to);
        ref.erase(std::next(ref.begin(), a), std::next(ref.begin(), b));
        break;
      }
      case 6:
        list.removeValue(V(v));
        ref.remove(v);
        break;
      case 7:
        list.uniqueAdjacent();
        ref.unique();
        break;
      case 8:
        list.reverse();
        ref.reverse();
        break;
      case 9:  // stable: equal quarters keep their order (std::list::sort is stable)
        // The two-argument comparator travels as the sort's opaque argument, and the library's own
        // adapter applies it to the node values. The reference list divides by 4 in the same way.
        list.sort(true, reinterpret_cast<void*>(&ByQuarter),
                  &UTPtrList::compareWithValueComparator);
        ref.sort([](uintptr_t x, uintptr_t y) { return x / 4 < y / 4; });
        break;
      case 10:
        // The unstable sort is enough here: nodes with equal values cannot be told apart in a
        // comparison of values.
        list.sort(false, nullptr, &UTPtrList::compareByValue);
        ref.sort();
        break;
      case 11: {
        // Splicing moves the nodes over and leaves this list empty, so its destructor has nothing
        // to clear and no node is freed twice.
        OwnedList other;
        Ref otherRef;
        for (int i = pick(5); i > 0; --i) {
          uintptr_t w = static_cast<uintptr_t>(pick(12));
          other.append(MakeNode(w));
          otherRef.push_back(w);
        }
        int k = pick(size + 1);
        list.splice(NodeAt(list, k), &other);
        ref.splice(std::next(ref.begin(), k), otherRef);
        EXPECT_EQ(other.head, nullptr);
        EXPECT_EQ(other.tail, nullptr);
        EXPECT_EQ(other.count, 0);
        break;
      }
      case 12:
        // Appending a list to itself doubles it, so this is limited to fewer than 120 nodes and to
        // about half of those draws. Otherwise the length would grow exponentially over the steps.
        if (size < 120 && pick(2) == 0) {
          list.appendCopies(&list);
          // std::list needs a separate copy here, because splicing a list into itself is not
          // allowed.
          Ref copy = ref;
          ref.splice(ref.end(), copy);
        } else {
          OwnedList other{v, v + 1};
          list.appendCopies(&other);
          ref.push_back(v);
          ref.push_back(v + 1);
        }
        break;
      case 13: {
        UTPtrListNode* found = list.findValue(V(v));
        auto it = std::find(ref.begin(), ref.end(), v);
        if (it == ref.end()) {
          EXPECT_EQ(found, nullptr);
        } else {
          // The node is compared by address with the first match in the reference, so finding a
          // later duplicate counts as an error.
          EXPECT_EQ(found, NodeAt(list, static_cast<int>(std::distance(ref.begin(), it))));
        }
        break;
      }
      case 14:
        // Clears whenever this case meets more than 200 nodes, and otherwise about once in 40
        // times, so that lists can grow and still start over now and then.
        if (size > 200 || pick(40) == 0) {
          list.clear();
          ref.clear();
        }
        break;
      case 15:
        // Assignment shrinks the list to three values, so it runs in one of eight draws to leave
        // longer lists for the other cases.
        if (pick(8) == 0) {
          OwnedList other{v, 0, v};
          list.assignCopies(&other);
          ref = {v, 0, v};
        }
        break;
    }
    // These are assertions that end the test, since further steps on a list that has already gone
    // wrong would report only follow-up errors.
    ASSERT_TRUE(LinksValid(list));
    ASSERT_EQ(list.count, static_cast<int32_t>(ref.size()));
    ASSERT_EQ(Values(list), Vec(ref));
  }
}

TEST(UTPtrList, InsertBeforeHeadMakesHeadAndNullMakesTail) {
  OwnedList list{2};
  UTPtrListNode* first = list.insertBefore(list.head, MakeNode(1));
  UTPtrListNode* last = list.insertBefore(nullptr, MakeNode(3));
  EXPECT_EQ(list.head, first);
  EXPECT_EQ(list.tail, last);
  EXPECT_EQ(Values(list), (std::vector<uintptr_t>{1, 2, 3}));
  EXPECT_TRUE(LinksValid(list));
}

TEST(UTPtrList, UniqueAdjacentAndRemoveValue) {
  // Merging neighbours shortens runs and no more: 1, 1, 2, 1 becomes 1, 2, 1. Removing a value
  // takes out its occurrences wherever they stand, so the same input loses all three ones and
  // leaves 2.
  struct Case {
    std::vector<uintptr_t> input;
    std::vector<uintptr_t> unique;
    uintptr_t removed;
    std::vector<uintptr_t> afterRemove;
  };
  const Case cases[] = {
      {{7, 7}, {7}, 7, {}},
      {{1, 1, 2, 1}, {1, 2, 1}, 1, {2}},
      {{1, 2, 1, 3, 1}, {1, 2, 1, 3, 1}, 1, {2, 3}},
      {{5}, {5}, 4, {5}},
      {{}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input size " << c.input.size() << " first "
                                      << (c.input.empty() ? 0 : c.input[0]));
    // Two lists are built from one input because both operations change the list they work on.
    OwnedList unique;
    OwnedList removing;
    for (uintptr_t v : c.input) {
      unique.append(MakeNode(v));
      removing.append(MakeNode(v));
    }
    unique.uniqueAdjacent();
    EXPECT_EQ(Values(unique), c.unique);
    EXPECT_TRUE(LinksValid(unique));
    removing.removeValue(V(c.removed));
    EXPECT_EQ(Values(removing), c.afterRemove);
    EXPECT_TRUE(LinksValid(removing));
  }
}

TEST(UTPtrList, SortOrdersValuesAsUnsignedAndStableSortKeepsEqualNodes) {
  const uintptr_t high = ~static_cast<uintptr_t>(0);
  // On a 64-bit platform high / 2 + 1 has just the top bit set. A signed comparison would read it
  // and high as negative and put both before 0.
  OwnedList list{high, 1, high / 2 + 1, 0};
  list.sort(false, nullptr, &UTPtrList::compareByValue);
  EXPECT_EQ(Values(list), (std::vector<uintptr_t>{0, 1, high / 2 + 1, high}));

  // Both sizes around the stable sort's in-frame limit of positions.
  for (int n : {5, 64, 65, 200}) {
    SCOPED_TRACE(n);
    OwnedList equal;
    for (int i = 0; i < n; ++i) {
      // The stored values differ while the comparator calls them equal, so a sort that looked at
      // the values or moved tied nodes would change the node order.
      equal.append(MakeNode(static_cast<uintptr_t>(i % 3)));
    }
    std::vector<UTPtrListNode*> before = Nodes(equal);
    equal.sort(true, nullptr, &AllEqual);
    EXPECT_EQ(Nodes(equal), before);
    EXPECT_TRUE(LinksValid(equal));
  }
}

TEST(UTPtrList, SpliceEdges) {
  {
    SCOPED_TRACE("empty other changes nothing");
    OwnedList list{1, 2};
    OwnedList other;
    // With nothing to insert the head must stay; linking the other list's null head in front would
    // lose both nodes.
    list.splice(list.head, &other);
    EXPECT_EQ(Values(list), (std::vector<uintptr_t>{1, 2}));
    EXPECT_TRUE(LinksValid(list));
  }
  {
    SCOPED_TRACE("before the head puts the whole other list in front");
    OwnedList list{3, 4};
    OwnedList other{1, 2};
    // Inserting before the head has to replace the head pointer as well as the neighbour links,
    // and the count goes from 2 to 4.
    list.splice(list.head, &other);
    EXPECT_EQ(Values(list), (std::vector<uintptr_t>{1, 2, 3, 4}));
    EXPECT_EQ(list.count, 4);
    EXPECT_TRUE(LinksValid(list));
    EXPECT_TRUE(LinksValid(other));
    EXPECT_EQ(other.count, 0);
  }
  {
    SCOPED_TRACE("into an empty list");
    OwnedList list;
    OwnedList other{1, 2};
    // A null position in an empty list means both head and tail have to come from the other list.
    list.splice(nullptr, &other);
    EXPECT_EQ(Values(list), (std::vector<uintptr_t>{1, 2}));
    EXPECT_TRUE(LinksValid(list));
  }
  {
    SCOPED_TRACE("a list spliced into itself stays as it was");
    OwnedList list{1, 2, 3};
    // Emptying the source after the move would wipe out this list, as both are the same object, so
    // this case has to be left alone.
    list.splice(list.tail, &list);
    EXPECT_EQ(Values(list), (std::vector<uintptr_t>{1, 2, 3}));
    EXPECT_TRUE(LinksValid(list));
  }
}

TEST(UTPtrList, ReverseOfOneNodeAndEmptyEraseRange) {
  OwnedList one{9};
  one.reverse();
  EXPECT_EQ(one.head, one.tail);
  EXPECT_TRUE(LinksValid(one));

  OwnedList list{1, 2, 3};
  UTPtrListNode* middle = list.head->next;
  // An empty range returns its end without erasing, while a null end, as in the next call, runs
  // through the tail.
  EXPECT_EQ(list.eraseRange(middle, middle), middle);
  EXPECT_EQ(list.count, 3);
  EXPECT_EQ(list.eraseRange(list.head, nullptr), nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_TRUE(LinksValid(list));
}

TEST(UTPtrList, CopiesOfItsOwnNodes) {
  OwnedList list{1, 2};
  list.appendCopies(&list);  // ends at the old tail instead of chasing its own copies
  EXPECT_EQ(Values(list), (std::vector<uintptr_t>{1, 2, 1, 2}));
  list.assignCopies(&list);  // keeps the list instead of clearing its own source
  EXPECT_EQ(Values(list), (std::vector<uintptr_t>{1, 2, 1, 2}));
  // A null source adds nothing on append, but on assignment it counts as an empty list and clears
  // the target.
  list.appendCopies(nullptr);
  EXPECT_EQ(list.count, 4);
  list.assignCopies(nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_TRUE(LinksValid(list));
}

TEST(UTPtrList, FindIfPassesTheArgument) {
  OwnedList list{4, 9, 16};
  // With a limit of 5 the first node holds 4 and fails, and the second holds 9 and matches. With
  // 16 the strict comparison rejects 16 itself, so the result is null.
  uintptr_t limit = 5;
  auto above = [](UTPtrListNode* node, void* argument) {
    return W(node) > *static_cast<uintptr_t*>(argument);
  };
  EXPECT_EQ(list.findIf(&limit, above), list.head->next);
  limit = 16;
  EXPECT_EQ(list.findIf(&limit, above), nullptr);
}

// The typed front end sizes each node for its element; ASan reports a node
// too small for the record copied into it.
TEST(UTValueList, ElementsRoundTripThroughTheirNodes) {
  struct Three {
    uint64_t w[3];
  };
  struct Seven {
    uint64_t w[7];
  };
  // On a 64-bit platform the two links take 16 bytes. Three adds 24 for 40 and Seven adds 56 for
  // 72; an int32_t ends at 20, which alignment rounds up to 24.
  static_assert(UTValueList<int32_t>::nodeSize == 24);
  static_assert(UTValueList<Three>::nodeSize == 40);
  static_assert(UTValueList<Seven>::nodeSize == 72);

  UTValueList<Three> threes;
  UTValueList<Seven> sevens;
  for (uint64_t i = 0; i < 4; ++i) {
    threes.appendValue(Three{{i, i + 10, i + 20}});
    // The last word changes with i because it is the first to be lost or overwritten when a node
    // is too short. In the tail i is 3, which gives the 63 expected below.
    sevens.appendValue(Seven{{i, 1, 2, 3, 4, 5, i + 60}});
  }
  uint64_t i = 0;
  for (UTPtrListNode* node = threes.head; node != nullptr; node = node->next, ++i) {
    Three t = UTValueList<Three>::valueOf(node);
    EXPECT_EQ(t.w[0], i);
    EXPECT_EQ(t.w[2], i + 20);
  }
  EXPECT_EQ(UTValueList<Seven>::valueOf(sevens.tail).w[6], 63u);
  // Both forms of clear are used, the static one that takes a list and the member.
  UTValueList<Three>::clear(&threes);
  sevens.clear();
  EXPECT_EQ(threes.count, 0);
  EXPECT_EQ(sevens.head, nullptr);

  UTValueList<int32_t> numbers;
  numbers.appendValue(-1);
  numbers.appendValue(7);
  UTValueList<int32_t>::prependValue(&numbers, 3);
  // Building from a pointer copies the elements into new nodes, and a null pointer gives an empty
  // list. The original and its copy therefore both have to be cleared.
  UTValueList<int32_t> copy(&numbers);
  UTValueList<int32_t> none(nullptr);
  std::vector<int32_t> copied;
  for (UTPtrListNode* node = copy.head; node != nullptr; node = node->next) {
    copied.push_back(UTValueList<int32_t>::valueOf(node));
  }
  EXPECT_EQ(copied, (std::vector<int32_t>{3, -1, 7}));
  EXPECT_NE(copy.head, numbers.head);
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(LinksValid(copy));
  numbers.clear();
  copy.clear();

  // Both integers are 0, so a search that compared what the pointers refer to would stop at b,
  // which is the head, and not at the tail.
  int a = 0;
  int b = 0;
  UTValueList<int*> pointers;
  pointers.appendValue(&a);
  pointers.prependValue(&b);
  EXPECT_EQ(pointers.findValue(&a), pointers.tail);
  EXPECT_EQ(UTValueList<int*>::valueOf(pointers.head), &b);
  pointers.clear();
}
