// UTPtrList: the module's intrusive doubly linked list of nodes whose first
// two words are the links and whose value is stored inline behind them.
//
// Owners either allocate their own nodes (zero-filled from gen_calloc_hook,
// at least sizeof(UTPtrListNode)) and use the generic node operations, or use
// the typed front end UTValueList<T>, which allocates a node of the right
// size for each element and copies the value in. The list owns its nodes,
// never the objects a value points to. Destroying a list frees nothing: the
// owner clears it first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "shared/gen_sort.h"
#include "shared/indgen_alloc.h"

struct UTPtrListNode {
  UTPtrListNode* next;
  UTPtrListNode* prev;
  // The first word of the element: a pointer, an int32 (zero-extended by the
  // zero-filled node) or the start of a larger record that continues past
  // the end of this struct inside the node's block.
  void* value;
};

// Comparator of two pointer-sized values, for compareWithValueComparator.
typedef int (*UTValueComparator)(const void* a, const void* b);

class UTPtrList {
 public:
  UTPtrListNode* head = nullptr;
  UTPtrListNode* tail = nullptr;
  int32_t count = 0;

  UTPtrList() = default;
  ~UTPtrList() {}
  // A list record owns its nodes: no implicit copies.
  UTPtrList(const UTPtrList&) = delete;
  UTPtrList& operator=(const UTPtrList&) = delete;

  // Linking; each returns the node. A null before appends.
  UTPtrListNode* append(UTPtrListNode* node);
  UTPtrListNode* prepend(UTPtrListNode* node);
  UTPtrListNode* insertBefore(UTPtrListNode* before, UTPtrListNode* node);
  // Takes the node out without freeing it; its own links stay as they were.
  void unlink(UTPtrListNode* node);

  // Unlinks and frees the node; returns the node that followed it.
  UTPtrListNode* erase(UTPtrListNode* node);
  // Erases from `from` up to, not including, `to` (null: to the end); returns to.
  UTPtrListNode* eraseRange(UTPtrListNode* from, UTPtrListNode* to);
  void clear();

  // Operations on the pointer-sized value of each node.
  void removeValue(const void* value);
  void uniqueAdjacent();
  UTPtrListNode* findValue(const void* value) const;
  UTPtrListNode* findIf(void* argument,
                        bool (*predicate)(UTPtrListNode* node, void* argument)) const;

  void reverse();
  // Sorts the nodes; the comparator receives the addresses of two node pointers.
  void sort(bool stable, void* context, gen_compare_fn comparator);
  // Moves every node of other (a different list) in front of before (null: to the end).
  void splice(UTPtrListNode* before, UTPtrList* other);

  // New nodes holding the same pointer-sized values; a null source adds nothing.
  void appendCopies(const UTPtrList* source);
  void assignCopies(const UTPtrList* source);

  // Comparators for sort. a and b are addresses of node pointers.
  static int compareByValue(void* context, const void* a, const void* b);
  // The context is a UTValueComparator applied to the two nodes' values.
  static int compareWithValueComparator(void* context, const void* a, const void* b);

  // Allocates a zero-filled node of the given size (at least a full node).
  static UTPtrListNode* allocateNode(uint64_t size);
  // Address of the element stored in the node.
  static void* elementOf(UTPtrListNode* node) {
    return reinterpret_cast<unsigned char*>(node) + offsetof(UTPtrListNode, value);
  }
  static const void* elementOf(const UTPtrListNode* node) {
    return reinterpret_cast<const unsigned char*>(node) + offsetof(UTPtrListNode, value);
  }
};

// Typed front end: one instance per element type. Elements are plain values
// (pointers, integers, records of words) copied into the node's block.
template <class T>
class UTValueList : public UTPtrList {
  static_assert(std::is_trivially_copyable_v<T>, "list elements are copied bytewise");

 public:
  static constexpr uint64_t nodeSize =
      16 + sizeof(T) < sizeof(UTPtrListNode) ? sizeof(UTPtrListNode) : 16 + sizeof(T);

  UTValueList() = default;
  // Copies every value of the source list; a null source gives an empty list.
  explicit UTValueList(const UTPtrList* source) {
    if (source == nullptr) {
      return;
    }
    for (const UTPtrListNode* node = source->head; node != nullptr; node = node->next) {
      appendValue(this, valueOf(node));
    }
  }

  static UTPtrListNode* appendValue(UTPtrList* list, const T& value) {
    return list->append(makeNode(value));
  }
  static UTPtrListNode* prependValue(UTPtrList* list, const T& value) {
    return list->prepend(makeNode(value));
  }
  static void clear(UTPtrList* list) { list->clear(); }

  UTPtrListNode* appendValue(const T& value) { return appendValue(this, value); }
  UTPtrListNode* prependValue(const T& value) { return prependValue(this, value); }
  void clear() { UTPtrList::clear(); }

  static T valueOf(const UTPtrListNode* node) {
    T value;
    std::memcpy(static_cast<void*>(&value), elementOf(node), sizeof(T));
    return value;
  }

 private:
  static UTPtrListNode* makeNode(const T& value) {
    UTPtrListNode* node = allocateNode(nodeSize);
    std::memcpy(elementOf(node), static_cast<const void*>(&value), sizeof(T));
    return node;
  }
};
