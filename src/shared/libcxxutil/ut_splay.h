// Ordered containers on top-down splay trees. Every node is also threaded, in
// key order, on a circular doubly linked list through the end sentinel
// `endNode` embedded in the container, so ordered iteration never walks the
// tree: ascending from endNode.next along `next` until &endNode, descending
// from endNode.prev along `prev`.
//
// A search moves the last node it visits to the root, so even lookups change
// the tree: a container belongs to one thread. No recursion, no parent links.
//
// Instances: SplayIntSet (int32, signed order), SplayPtrSet (pointers,
// unsigned address order), SplayStringMap (macro_entry by UTString::less),
// SplayStringDupMap (UTString key to one pointer; equal keys allowed and
// ordered by node address).
#pragma once

#include <cstdint>
#include <new>

#include "shared/attrfile/macro_entry.h"
#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_string.h"

template <class Traits>
class SplayTree {
 public:
  using Entry = typename Traits::Entry;
  using Key = typename Traits::Key;

  // Entry first, then the tree children, then the ordered list. Nodes are
  // zero-filled blocks from gen_calloc_hook; the entry is built in place.
  struct Node {
    alignas(Entry) unsigned char storage[sizeof(Entry)];
    Node* left;
    Node* right;
    Node* next;
    Node* prev;

    Entry& entry() { return *std::launder(reinterpret_cast<Entry*>(storage)); }
    const Entry& entry() const { return *std::launder(reinterpret_cast<const Entry*>(storage)); }
    const Key& key() const { return Traits::key(entry()); }
  };

  Node* root;
  Node endNode;
  int32_t count;

  SplayTree();
  ~SplayTree();
  SplayTree(const SplayTree&) = delete;
  SplayTree& operator=(const SplayTree&) = delete;

  // Top-down splay. Returns the node holding the key (exactly `node` when
  // one is given) or &endNode; the last node visited becomes the root.
  Node* splay(const Key& key, Node* node);
  // The root after a successful splay(key, null), else null.
  Node* find(const Key& key);
  // Unique instances: false without inserting when the key is present.
  bool insert(const Entry& entry);
  // Removes the root; the caller brings the node there with splay first.
  void eraseRoot();
  // Releases every node; nothing when already empty.
  void clear();

  Node* end() { return &endNode; }
  const Node* end() const { return &endNode; }
  Node* first() const { return endNode.next; }
  Node* last() const { return endNode.prev; }
  bool empty() const { return root == nullptr; }

 protected:
  Node* insertNode(const Entry& entry);

 private:
  static bool keyLess(const Key& a, const Key& b) { return Traits::less(a, b); }
  static bool addressLess(const Node* a, const Node* b) {
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
  }
  void freeNode(Node* node);
  void resetSentinel();
};

// ---------------------------------------------------------------------------
// The four instances

struct SplayIntTraits {
  using Entry = int32_t;
  using Key = int32_t;
  static constexpr bool kAllowEqual = false;
  static const Key& key(const Entry& entry) { return entry; }
  static bool less(Key a, Key b) { return a < b; }
  static void copy(void* dst, const Entry& src) { new (dst) Entry(src); }
  static void destroy(Entry&) {}
};

struct SplayPtrTraits {
  using Entry = void*;
  using Key = void*;
  static constexpr bool kAllowEqual = false;
  static const Key& key(const Entry& entry) { return entry; }
  static bool less(Key a, Key b) {
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
  }
  static void copy(void* dst, const Entry& src) { new (dst) Entry(src); }
  static void destroy(Entry&) {}
};

struct SplayStringMapTraits {
  using Entry = macro_entry;
  using Key = UTString;
  static constexpr bool kAllowEqual = false;
  static const Key& key(const Entry& entry) { return entry.key; }
  static bool less(const Key& a, const Key& b) { return UTString::less(a, b); }
  static void copy(void* dst, const Entry& src) { macro_entry::copy(dst, src); }
  static void destroy(Entry& entry) { entry.~Entry(); }
};

struct SplayStringDupEntry {
  UTString key;
  void* value = nullptr;
};

struct SplayStringDupTraits {
  using Entry = SplayStringDupEntry;
  using Key = UTString;
  static constexpr bool kAllowEqual = true;
  static const Key& key(const Entry& entry) { return entry.key; }
  static bool less(const Key& a, const Key& b) { return UTString::less(a, b); }
  static void copy(void* dst, const Entry& src) { new (dst) Entry{src.key, src.value}; }
  static void destroy(Entry& entry) { entry.~Entry(); }
};

using SplayIntSet = SplayTree<SplayIntTraits>;
using SplayPtrSet = SplayTree<SplayPtrTraits>;
using SplayStringMap = SplayTree<SplayStringMapTraits>;

class SplayStringDupMap : public SplayTree<SplayStringDupTraits> {
 public:
  // Search key and template entry of findOrInsert; its value stays null. Its
  // key reference is released with the container.
  SplayStringDupEntry scratch;

  SplayStringDupMap() = default;
  // The value slot of a node holding the key, after inserting {key, null}
  // when there is none.
  void** findOrInsert(const UTString& key);
};

// ---------------------------------------------------------------------------
// Generic operations

template <class Traits>
SplayTree<Traits>::SplayTree() : root(nullptr), count(0) {
  Traits::copy(endNode.storage, Entry{});
  resetSentinel();
}

template <class Traits>
SplayTree<Traits>::~SplayTree() {
  clear();
  Traits::destroy(endNode.entry());
}

template <class Traits>
void SplayTree<Traits>::resetSentinel() {
  endNode.left = nullptr;
  endNode.right = nullptr;
  endNode.next = &endNode;
  endNode.prev = &endNode;
}

template <class Traits>
void SplayTree<Traits>::freeNode(Node* node) {
  Traits::destroy(node->entry());
  gen_free_hook(node);
}

template <class Traits>
typename SplayTree<Traits>::Node* SplayTree<Traits>::splay(const Key& key, Node* node) {
  if (root == nullptr) return &endNode;
  // Local headers of the two partial chains: L (smaller, linked through
  // right children) hangs off header.right, R (larger, through left
  // children) off header.left.
  Node header;
  header.left = nullptr;
  header.right = nullptr;
  Node* l = &header;
  Node* r = &header;
  Node* t = root;
  bool found = false;
  for (;;) {
    bool go_left;
    if (keyLess(key, t->key())) {
      go_left = true;
    } else if (keyLess(t->key(), key)) {
      go_left = false;
    } else if (node == nullptr || node == t) {
      found = true;
      break;
    } else {
      go_left = addressLess(node, t);
    }
    if (go_left) {
      if (t->left == nullptr) break;
      if (keyLess(key, t->left->key())) {
        Node* y = t->left;  // rotate right
        t->left = y->right;
        y->right = t;
        t = y;
        if (t->left == nullptr) break;
      }
      r->left = t;
      r = t;
      t = t->left;
    } else {
      if (t->right == nullptr) break;
      if (keyLess(t->right->key(), key)) {
        Node* y = t->right;  // rotate left
        t->right = y->left;
        y->left = t;
        t = y;
        if (t->right == nullptr) break;
      }
      l->right = t;
      l = t;
      t = t->right;
    }
  }
  l->right = t->left;
  r->left = t->right;
  t->left = header.right;
  t->right = header.left;
  root = t;
  return found ? t : &endNode;
}

template <class Traits>
typename SplayTree<Traits>::Node* SplayTree<Traits>::find(const Key& key) {
  Node* hit = splay(key, nullptr);
  return hit == &endNode ? nullptr : hit;
}

template <class Traits>
typename SplayTree<Traits>::Node* SplayTree<Traits>::insertNode(const Entry& entry) {
  auto* n = static_cast<Node*>(gen_calloc_hook(1, sizeof(Node)));
  Traits::copy(n->storage, entry);
  ++count;
  if constexpr (Traits::kAllowEqual) splay(n->key(), n);  // among equal keys, by address
  if (root == nullptr) {
    n->left = nullptr;
    n->right = nullptr;
    n->next = &endNode;
    n->prev = &endNode;
    endNode.next = n;
    endNode.prev = n;
    root = n;
    return n;
  }
  Node* r = root;
  bool after = keyLess(r->key(), n->key());
  if constexpr (Traits::kAllowEqual) {
    if (!after && !keyLess(n->key(), r->key())) after = addressLess(r, n);
  }
  if (after) {
    n->left = r;
    n->right = r->right;
    r->right = nullptr;
    n->prev = r;
    n->next = r->next;
    r->next->prev = n;
    r->next = n;
  } else {
    n->right = r;
    n->left = r->left;
    r->left = nullptr;
    n->next = r;
    n->prev = r->prev;
    r->prev->next = n;
    r->prev = n;
  }
  root = n;
  return n;
}

template <class Traits>
bool SplayTree<Traits>::insert(const Entry& entry) {
  if constexpr (!Traits::kAllowEqual) {
    if (splay(Traits::key(entry), nullptr) != &endNode) return false;
  }
  insertNode(entry);
  return true;
}

template <class Traits>
void SplayTree<Traits>::eraseRoot() {
  Node* x = root;
  if (x == nullptr) return;
  --count;
  x->prev->next = x->next;
  x->next->prev = x->prev;
  if (x->left != nullptr) {
    // Everything on the left sorts before x, so its largest node comes up
    // with no right child.
    root = x->left;
    splay(x->key(), x);
    root->right = x->right;
  } else {
    root = x->right;
  }
  freeNode(x);
}

template <class Traits>
void SplayTree<Traits>::clear() {
  if (root == nullptr) return;
  Node* n = endNode.next;
  while (n != &endNode) {
    Node* next = n->next;
    freeNode(n);
    n = next;
  }
  root = nullptr;
  count = 0;
  resetSentinel();
}

extern template class SplayTree<SplayIntTraits>;
extern template class SplayTree<SplayPtrTraits>;
extern template class SplayTree<SplayStringMapTraits>;
extern template class SplayTree<SplayStringDupTraits>;
