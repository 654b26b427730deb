// Splay-tree ordered maps: the four instances against std::map and
// std::multimap in long randomized runs, with the tree order, the threaded
// list and the count checked after every step; plus the documented shapes
// (root after insert and failed lookup, order of equal keys by node address,
// erasing one node among equals) and the string references entries hold.
#include "shared/libcxxutil/ut_splay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "shared/attrfile/macro_entry.h"

namespace {

// Reads up to the first NUL, which is enough here because the keys and values in these tests
// contain none.
std::string textOf(const UTString& s) { return std::string(s.c_str()); }

// Keys of every instance as comparable values for the checker.
int64_t plainKey(int32_t k) { return k; }
// The integer form gives addresses a defined unsigned order, whereas comparing unrelated pointers
// directly with < has an unspecified result.
uintptr_t plainKey(void* k) { return reinterpret_cast<uintptr_t>(k); }
std::string plainKey(const UTString& k) { return textOf(k); }

// Checks the list links, the sentinel, the count, the order of the list
// (strict for unique instances; by node address among equal keys) and that
// the in-order walk of the tree visits exactly the list.
template <class Tree>
void checkInvariants(Tree& tree, bool allowEqual) {
  using Node = typename Tree::Node;
  // The sentinel belongs to the list only and must have no tree children. A failing ASSERT leaves
  // just this function, so the randomized tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop
  // at the first broken step.
  ASSERT_EQ(tree.endNode.left, nullptr);
  ASSERT_EQ(tree.endNode.right, nullptr);
  // An empty container has no root and a sentinel linked to itself in both directions, so a list
  // walk from endNode.next ends at once.
  if (tree.count == 0) {
    ASSERT_EQ(tree.root, nullptr);
    ASSERT_EQ(tree.endNode.next, &tree.endNode);
    ASSERT_EQ(tree.endNode.prev, &tree.endNode);
    return;
  }
  ASSERT_NE(tree.root, nullptr);
  std::vector<Node*> list;
  // Both neighbours of each node are checked, the sentinel included, because it is the predecessor
  // of the first node and the successor of the last.
  for (Node* n = tree.endNode.next; n != &tree.endNode; n = n->next) {
    ASSERT_EQ(n->next->prev, n);
    ASSERT_EQ(n->prev->next, n);
    list.push_back(n);
    // Bounds the walk: a list that loops without coming back to the sentinel stops here after
    // count + 1 nodes instead of running on.
    ASSERT_LE(static_cast<int32_t>(list.size()), tree.count) << "list longer than count";
  }
  ASSERT_EQ(static_cast<int32_t>(list.size()), tree.count);
  ASSERT_EQ(tree.endNode.prev, list.back());
  for (size_t i = 1; i < list.size(); ++i) {
    const auto a = plainKey(list[i - 1]->key());
    const auto b = plainKey(list[i]->key());
    // Equal keys must stand in ascending order of node address. Without allowEqual they drop to
    // the strict comparison below, which fails for them.
    if (allowEqual && a == b) {
      ASSERT_LT(reinterpret_cast<uintptr_t>(list[i - 1]), reinterpret_cast<uintptr_t>(list[i]));
    } else {
      ASSERT_LT(a, b);
    }
  }
  // In-order walk without recursion.
  std::vector<Node*> stack;
  // The stack holds nodes whose left subtree is being walked, and visited is the list position
  // that the next popped node must match.
  size_t visited = 0;
  Node* t = tree.root;
  while (t != nullptr || !stack.empty()) {
    while (t != nullptr) {
      stack.push_back(t);
      // A path down the left links cannot hold more nodes than the tree has, so a larger stack
      // means that a link leads back to an earlier node.
      ASSERT_LE(stack.size(), list.size()) << "cycle in the tree";
      t = t->left;
    }
    t = stack.back();
    stack.pop_back();
    // Catches the loops that the stack bound misses, those through right links, and keeps the
    // index into list in range.
    ASSERT_LT(visited, list.size());
    ASSERT_EQ(t, list[visited]) << "tree order differs from the list at " << visited;
    ++visited;
    t = t->right;
  }
  // The loop proves only that the visited nodes match the front of the list. This also rejects a
  // tree that has lost nodes the list still holds.
  ASSERT_EQ(visited, list.size());
}

// Takes a snapshot of the node pointers in list order. A pointer in it stays usable until its own
// node is erased, which lets a test pick nodes first and then remove them one by one.
template <class Tree>
std::vector<typename Tree::Node*> nodesOf(Tree& tree) {
  std::vector<typename Tree::Node*> out;
  for (auto* n = tree.first(); n != tree.end(); n = n->next) out.push_back(n);
  return out;
}

// ---- documented shapes -------------------------------------------------------

TEST(SplayIntSet, InsertSplaysToTheRootAndRefusesDuplicates) {
  SplayIntSet set;
  EXPECT_TRUE(set.insert(5));
  EXPECT_TRUE(set.insert(1));
  EXPECT_TRUE(set.insert(3));
  ASSERT_NE(set.root, nullptr);
  EXPECT_EQ(set.root->key(), 3);
  std::vector<int32_t> keys;
  for (auto* n : nodesOf(set)) keys.push_back(n->key());
  EXPECT_EQ(keys, (std::vector<int32_t>{1, 3, 5}));
  // A refused duplicate returns false and adds no node, so the count stays at 3.
  EXPECT_FALSE(set.insert(3));
  EXPECT_EQ(set.count, 3);
  checkInvariants(set, false);
  // Negative keys sort below zero: -1 becomes the first node and 0 follows it, ahead of 1.
  EXPECT_TRUE(set.insert(-1));
  EXPECT_TRUE(set.insert(0));
  EXPECT_EQ(set.first()->key(), -1);
  EXPECT_EQ(set.first()->next->key(), 0);
}

TEST(SplayIntSet, FailedLookupLeavesANeighbourAtTheRoot) {
  SplayIntSet set;
  EXPECT_EQ(set.splay(7, nullptr), set.end());  // empty
  for (int32_t k : {10, 20, 30, 40, 50}) set.insert(k);
  EXPECT_EQ(set.splay(25, nullptr), set.end());
  // 25 lies between 20 and 30, and the search ends at one of them. Which one depends on the shape
  // the tree had before, so both are accepted.
  EXPECT_TRUE(set.root->key() == 20 || set.root->key() == 30);
  // The two lookups report a miss differently: splay returns end(), find returns a null pointer.
  // Mixing up the two checks would treat a miss as a hit.
  EXPECT_EQ(set.find(25), nullptr);
  auto* hit = set.splay(40, nullptr);
  ASSERT_NE(hit, set.end());
  EXPECT_EQ(hit, set.root);
  // A successful find moves its node to the root just as splay does, so even a lookup changes the
  // tree's shape.
  EXPECT_EQ(set.find(10), set.root);
  checkInvariants(set, false);
}

TEST(SplayIntSet, EraseOnlyNodeAndClear) {
  SplayIntSet set;
  set.clear();  // empty: nothing to do
  checkInvariants(set, false);
  set.insert(4);
  set.eraseRoot();
  EXPECT_EQ(set.count, 0);
  EXPECT_EQ(set.root, nullptr);
  EXPECT_EQ(set.endNode.next, &set.endNode);
  EXPECT_EQ(set.endNode.prev, &set.endNode);
  // 7 and 20 have no common factor, so k * 7 % 20 runs through all of 0 to 19 once in scattered
  // order: 0, 7, 14, 1, 8 and so on. No insert is refused.
  for (int32_t k = 0; k < 20; ++k) set.insert(k * 7 % 20);
  set.clear();
  checkInvariants(set, false);
  EXPECT_EQ(set.first(), set.end());
  EXPECT_TRUE(set.insert(1));  // usable again
  checkInvariants(set, false);
}

TEST(SplayPtrSet, OrdersByUnsignedAddress) {
  SplayPtrSet set;
  // With signed comparison middle would be the smallest value and high would be -16, giving
  // middle, high, low. Only unsigned order gives low, middle, high. The shift by 63 needs a 64-bit
  // uintptr_t.
  void* const high = reinterpret_cast<void*>(~uintptr_t{0} - 15);
  void* const middle = reinterpret_cast<void*>(uintptr_t{1} << 63);
  void* const low = reinterpret_cast<void*>(uintptr_t{16});
  set.insert(high);
  set.insert(low);
  set.insert(middle);
  EXPECT_FALSE(set.insert(low));
  std::vector<void*> keys;
  for (auto* n : nodesOf(set)) keys.push_back(n->key());
  EXPECT_EQ(keys, (std::vector<void*>{low, middle, high}));
  checkInvariants(set, false);
}

TEST(SplayStringDupMap, EqualKeysByNodeAddressAndErasingOneOfThem) {
  SplayStringDupMap map;
  // Only the addresses of these variables are used, as four distinct values that tell the entries
  // apart. Their contents are not read.
  int a, b, c, d;
  map.insert({UTString("k"), &a});
  map.insert({UTString("k"), &b});
  map.insert({UTString("j"), &c});
  map.insert({UTString("k"), &d});
  EXPECT_EQ(map.count, 4);
  checkInvariants(map, true);
  auto nodes = nodesOf(map);
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(textOf(nodes[0]->key()), "j");
  // The order among the three "k" nodes follows their addresses, which the allocator decides, so
  // the values are compared as a set and not by position.
  std::set<void*> kValues;
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(textOf(nodes[i]->key()), "k");
    kValues.insert(nodes[i]->entry().value);
  }
  EXPECT_EQ(kValues, (std::set<void*>{&a, &b, &d}));
  // Splaying with a node finds exactly that node; eraseRoot removes it only.
  for (size_t i : {2u, 3u, 1u}) {
    SCOPED_TRACE(i);
    auto* target = nodes[i];
    // Read before the erase, because target must not be dereferenced once eraseRoot has removed
    // its node.
    void* value = target->entry().value;
    // The key alone would match any of the equal nodes. The node passed as second argument settles
    // the tie, so the entry that reaches the root is the one to be erased.
    ASSERT_EQ(map.splay(target->key(), target), target);
    ASSERT_EQ(map.root, target);
    map.eraseRoot();
    checkInvariants(map, true);
    for (auto* n : nodesOf(map)) EXPECT_NE(n->entry().value, value);
  }
  EXPECT_EQ(map.count, 1);
  ASSERT_NE(map.find(UTString("j")), nullptr);
  EXPECT_EQ(map.find(UTString("k")), nullptr);
}

TEST(SplayStringDupMap, FindOrInsert) {
  SplayStringDupMap map;
  int x;
  // The result points at the value inside the stored entry, so writing through it changes the map.
  // A newly made entry starts with a null value, which is how a caller can tell it is new.
  void** slot = map.findOrInsert(UTString("name"));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, nullptr);
  EXPECT_EQ(map.count, 1);
  *slot = &x;
  void** again = map.findOrInsert(UTString("name"));
  EXPECT_EQ(again, slot);
  EXPECT_EQ(*again, &x);
  EXPECT_EQ(map.count, 1);
  // The caller's write went to the node's entry and not to scratch, so the next new key starts
  // with a null value again.
  EXPECT_EQ(map.scratch.value, nullptr);
  map.findOrInsert(UTString("other"));
  EXPECT_EQ(map.count, 2);
  checkInvariants(map, true);
}

// Entries share their strings; removal, clearing and destruction give every
// reference back, the scratch key's included.
TEST(SplayStringMaps, EntriesHoldAndReleaseStringReferences) {
  UTString key("macro");
  UTString value("expansion");
  // The reference count sits above the low five bits of the header word, so each further holder
  // adds 32. The test compares against these starting values and not against absolute counts.
  const uint64_t keyBase = key.headerWord();
  const uint64_t valueBase = value.headerWord();
  {
    SplayStringMap map;
    macro_entry entry{key, value, 7};
    EXPECT_TRUE(map.insert(entry));
    EXPECT_FALSE(map.insert(entry));
    // Two holders add 2 * 32 = 64. The refused second insert must leave no reference behind, or
    // the sum would be 96.
    EXPECT_EQ(key.headerWord(), keyBase + 64);  // the entry and the node
    EXPECT_EQ(value.headerWord(), valueBase + 64);
    ASSERT_NE(map.root, nullptr);
    EXPECT_EQ(map.root->entry().flag, 7);
    EXPECT_EQ(map.root->entry().key.c_str(), key.c_str());  // shared, not copied
    map.eraseRoot();
    // Removing the node gives back one reference, and the remaining 32 belongs to the local entry.
    EXPECT_EQ(key.headerWord(), keyBase + 32);
    map.insert(entry);
    map.insert(macro_entry{UTString("b"), UTString("c"), 0});
    map.clear();
    EXPECT_EQ(key.headerWord(), keyBase + 32);
    map.insert(entry);
    // Left for the destructor.
  }
  // Both the local entry and the map are gone here, so an exact return to the base shows that the
  // destructor released the node still stored.
  EXPECT_EQ(key.headerWord(), keyBase);
  EXPECT_EQ(value.headerWord(), valueBase);
  {
    SplayStringDupMap map;
    map.findOrInsert(key);
    // findOrInsert leaves the key in scratch as well as in the new node, hence 64 and not 32.
    EXPECT_EQ(key.headerWord(), keyBase + 64);  // the node and scratch
    // eraseRoot removes whatever is at the root, so the wanted key is brought there first.
    map.splay(key, nullptr);
    map.eraseRoot();
    EXPECT_EQ(key.headerWord(), keyBase + 32);  // scratch still holds it
  }
  EXPECT_EQ(key.headerWord(), keyBase);
}

TEST(MacroEntry, CopySharesStringsAndCopiesTheFlag) {
  macro_entry source{UTString("n"), UTString("v"), 0x5A};
  const uint64_t keyBase = source.key.headerWord();
  // macro_entry::copy constructs into memory supplied by the caller, which has to be large enough
  // and aligned for the type.
  alignas(macro_entry) unsigned char storage[sizeof(macro_entry)];
  macro_entry* copy = macro_entry::copy(storage, source);
  EXPECT_EQ(copy->key.c_str(), source.key.c_str());
  EXPECT_EQ(copy->value.c_str(), source.value.c_str());
  EXPECT_EQ(copy->flag, 0x5A);
  EXPECT_EQ(source.key.headerWord(), keyBase + 32);
  // The storage is a plain byte array, so no destructor runs on its own. Without this call the two
  // string references would stay counted.
  copy->~macro_entry();
  EXPECT_EQ(source.key.headerWord(), keyBase);
}

// ---- randomized runs against the standard containers ---------------------

constexpr int kSteps = 10000;

// Each step applies the same operation to the set and to the reference and then compares them
// completely. With only 601 possible keys in 10000 steps, repeated inserts and successful erases
// are frequent. The fixed seed lets a failing step be reproduced.
TEST(SplayRandomized, IntSetMatchesStdMap) {
  std::mt19937 rng(20240611);
  SplayIntSet set;
  std::map<int32_t, bool> reference;
  std::uniform_int_distribution<int32_t> key(-300, 300);
  std::uniform_int_distribution<int> op(0, 99);
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(step);
    const int32_t k = key(rng);
    const int what = op(rng);
    if (what < 45) {
      EXPECT_EQ(set.insert(k), reference.emplace(k, true).second);
      // Holds for a refused insert too: the node already there is brought to the root.
      EXPECT_EQ(set.root->key(), k);
    } else if (what < 70) {
      auto* hit = set.splay(k, nullptr);
      EXPECT_EQ(hit != set.end(), reference.count(k) == 1);
      if (hit != set.end()) {
        EXPECT_EQ(hit->key(), k);
        EXPECT_EQ(hit, set.root);
      }
    } else if (what < 99) {
      // The check is needed because a failed splay leaves a neighbour at the root, and eraseRoot
      // would then remove the wrong key.
      if (set.splay(k, nullptr) != set.end()) set.eraseRoot();
      // Erasing an absent key does nothing in std::map, which matches the skipped eraseRoot.
      reference.erase(k);
    } else if (step % 7 == 0) {
      set.clear();
      reference.clear();
    }
    ASSERT_NO_FATAL_FAILURE(checkInvariants(set, false));
    ASSERT_EQ(set.count, static_cast<int32_t>(reference.size()));
    auto it = reference.begin();
    // The sizes were found equal just above, so the iterator cannot pass the end of the reference
    // while the list is walked.
    for (auto* n = set.first(); n != set.end(); n = n->next, ++it) ASSERT_EQ(n->key(), it->first);
  }
}

TEST(SplayRandomized, PtrSetMatchesStdMap) {
  std::mt19937_64 rng(77);
  SplayPtrSet set;
  std::map<uintptr_t, bool> reference;
  std::uniform_int_distribution<int> op(0, 99);
  std::uniform_int_distribution<uintptr_t> small(0, 200);
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(step);
    // Spread over the whole address range, high bit included.
    const uintptr_t raw = small(rng) * (~uintptr_t{0} / 200);
    void* k = reinterpret_cast<void*>(raw);
    const int what = op(rng);
    if (what < 50) {
      EXPECT_EQ(set.insert(k), reference.emplace(raw, true).second);
    } else if (what < 70) {
      EXPECT_EQ(set.splay(k, nullptr) != set.end(), reference.count(raw) == 1);
    } else {
      if (set.splay(k, nullptr) != set.end()) set.eraseRoot();
      reference.erase(raw);
    }
    ASSERT_NO_FATAL_FAILURE(checkInvariants(set, false));
    ASSERT_EQ(set.count, static_cast<int32_t>(reference.size()));
    auto it = reference.begin();
    for (auto* n = set.first(); n != set.end(); n = n->next, ++it)
      ASSERT_EQ(reinterpret_cast<uintptr_t>(n->key()), it->first);
  }
}

std::string randomKey(std::mt19937& rng) {
  // Short keys over a small alphabet, the empty key included, so that keys
  // repeat often. ASCII only, where the map's order is std::string's.
  std::uniform_int_distribution<int> length(0, 3);
  // Four letters and lengths 0 to 3 allow 1 + 4 + 16 + 64 = 85 keys. The length is drawn first, so
  // about a quarter of the draws give the empty key.
  std::uniform_int_distribution<int> letter(0, 3);
  std::string k;
  for (int n = length(rng); n > 0; --n) k += static_cast<char>('a' + letter(rng));
  return k;
}

TEST(SplayRandomized, StringMapMatchesStdMap) {
  std::mt19937 rng(4242);
  SplayStringMap map;
  std::map<std::string, std::string> reference;
  std::uniform_int_distribution<int> op(0, 99);
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(step);
    const std::string k = randomKey(rng);
    const UTString key(k.c_str());
    const int what = op(rng);
    if (what < 45) {
      const std::string v = "v" + std::to_string(step);
      // emplace keeps the old value when the key exists, and the map must do the same. The value
      // carries the step number, so a wrongly replaced one would show in the comparisons below.
      const bool fresh = reference.emplace(k, v).second;
      EXPECT_EQ(map.insert(macro_entry{key, UTString(v.c_str()), 1}), fresh);
    } else if (what < 70) {
      auto* hit = map.splay(key, nullptr);
      ASSERT_EQ(hit != map.end(), reference.count(k) == 1);
      if (hit != map.end()) {
        EXPECT_EQ(textOf(hit->entry().value), reference[k]);
      }
    } else if (what < 99) {
      if (map.splay(key, nullptr) != map.end()) map.eraseRoot();
      reference.erase(k);
    } else {
      map.clear();
      reference.clear();
    }
    ASSERT_NO_FATAL_FAILURE(checkInvariants(map, false));
    ASSERT_EQ(map.count, static_cast<int32_t>(reference.size()));
    auto it = reference.begin();
    for (auto* n = map.first(); n != map.end(); n = n->next, ++it) {
      ASSERT_EQ(textOf(n->key()), it->first);
      ASSERT_EQ(textOf(n->entry().value), it->second);
    }
  }
}

TEST(SplayRandomized, StringDupMapMatchesStdMultimap) {
  std::mt19937 rng(9001);
  SplayStringDupMap map;
  std::multimap<std::string, uintptr_t> reference;
  std::uniform_int_distribution<int> op(0, 99);
  // Starts at 1 and grows with each stored entry, so no stored value is null and no two are equal.
  // A value therefore identifies one entry among equal keys.
  uintptr_t nextValue = 1;
  // Removes the single pair with this key and value. False means that the map gave up an entry the
  // reference does not have.
  auto eraseFromReference = [&](const std::string& k, uintptr_t v) {
    auto [lo, hi] = reference.equal_range(k);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == v) {
        reference.erase(it);
        return true;
      }
    }
    return false;
  };
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(step);
    const std::string k = randomKey(rng);
    const UTString key(k.c_str());
    const int what = op(rng);
    if (what < 40) {
      const uintptr_t v = nextValue++;
      EXPECT_TRUE(map.insert({key, reinterpret_cast<void*>(v)}));
      reference.emplace(k, v);
    } else if (what < 55) {
      const int32_t before = map.count;
      void** slot = map.findOrInsert(key);
      ASSERT_NE(slot, nullptr);
      // A new key must add exactly one entry with a null value. The test then fills the slot and
      // records the same number in the reference.
      if (reference.count(k) == 0) {
        ASSERT_EQ(map.count, before + 1);
        ASSERT_EQ(*slot, nullptr);
        *slot = reinterpret_cast<void*>(nextValue);
        reference.emplace(k, nextValue++);
      } else {
        ASSERT_EQ(map.count, before);
        ASSERT_EQ(textOf(map.root->key()), k);
        // With several equal keys the test does not say which entry is chosen, only that the
        // returned slot belongs to the one now at the root.
        ASSERT_EQ(slot, &map.root->entry().value);
      }
    } else if (what < 75 && map.count > 0) {
      // Erase one given node among equal keys.
      auto nodes = nodesOf(map);
      auto* target = nodes[std::uniform_int_distribution<size_t>(0, nodes.size() - 1)(rng)];
      // Key and value are copied out first, because target is gone after eraseRoot and the
      // reference still has to be updated.
      const std::string tk = textOf(target->key());
      const auto tv = reinterpret_cast<uintptr_t>(target->entry().value);
      ASSERT_EQ(map.splay(target->key(), target), target);
      map.eraseRoot();
      ASSERT_TRUE(eraseFromReference(tk, tv));
    } else if (what < 99) {
      // Also reached by a draw of 55 to 74 when the map is empty, where the lookup has to miss.
      auto* hit = map.find(key);
      ASSERT_EQ(hit != nullptr, reference.count(k) != 0);
      if (hit != nullptr) {
        ASSERT_EQ(textOf(hit->key()), k);
        const auto v = reinterpret_cast<uintptr_t>(hit->entry().value);
        // Relies on find having left its hit at the root. The value read before tells which of the
        // equal pairs to drop from the reference.
        map.eraseRoot();
        ASSERT_TRUE(eraseFromReference(k, v));
      }
    } else {
      map.clear();
      reference.clear();
    }
    ASSERT_NO_FATAL_FAILURE(checkInvariants(map, true));
    ASSERT_EQ(map.count, static_cast<int32_t>(reference.size()));
    // Same keys in the same order, and the same values under each key.
    std::multimap<std::string, uintptr_t> listed;
    for (auto* n = map.first(); n != map.end(); n = n->next)
      listed.emplace(textOf(n->key()), reinterpret_cast<uintptr_t>(n->entry().value));
    std::vector<std::string> order;
    for (auto* n = map.first(); n != map.end(); n = n->next) order.push_back(textOf(n->key()));
    std::vector<std::string> expectedOrder;
    for (auto& [rk, rv] : reference) expectedOrder.push_back(rk);
    ASSERT_EQ(order, expectedOrder);
    // std::multimap keeps equal keys in order of insertion, the map in order of node address. The
    // values under a key are therefore compared as multisets, without regard to order.
    for (auto it = reference.begin(); it != reference.end();) {
      auto [lo, hi] = reference.equal_range(it->first);
      std::multiset<uintptr_t> want, got;
      for (auto j = lo; j != hi; ++j) want.insert(j->second);
      auto [llo, lhi] = listed.equal_range(it->first);
      for (auto j = llo; j != lhi; ++j) got.insert(j->second);
      ASSERT_EQ(got, want) << "values under key '" << it->first << "'";
      // Jumps past the whole group of equal keys, so each distinct key is compared once.
      it = hi;
    }
  }
}

}  // namespace
