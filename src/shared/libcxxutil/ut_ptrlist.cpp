// Generic node operations of UTPtrList.
#include "shared/libcxxutil/ut_ptrlist.h"

#include "shared/libcxxutil/ut_dlink.h"

UTPtrListNode* UTPtrList::allocateNode(uint64_t size) {
  if (size < sizeof(UTPtrListNode)) {
    size = sizeof(UTPtrListNode);
  }
  // The zero fill matters for elements narrower than a pointer: findValue and the other value
  // operations compare the whole word.
  return static_cast<UTPtrListNode*>(gen_calloc_hook(1, size));
}

UTPtrListNode* UTPtrList::append(UTPtrListNode* node) { return ut_dlink::append(*this, node); }

UTPtrListNode* UTPtrList::prepend(UTPtrListNode* node) { return ut_dlink::prepend(*this, node); }

UTPtrListNode* UTPtrList::insertBefore(UTPtrListNode* before, UTPtrListNode* node) {
  return ut_dlink::insertBefore(*this, before, node);
}

void UTPtrList::unlink(UTPtrListNode* node) { ut_dlink::unlink(*this, node); }

UTPtrListNode* UTPtrList::erase(UTPtrListNode* node) {
  // The successor has to be read before the node is freed.
  UTPtrListNode* following = node->next;
  ut_dlink::unlink(*this, node);
  gen_free_hook(node);
  return following;
}

// The node `to` must be null or come after `from`; otherwise the walk misses it and erases through
// to the tail.
UTPtrListNode* UTPtrList::eraseRange(UTPtrListNode* from, UTPtrListNode* to) {
  while (from != nullptr && from != to) {
    from = erase(from);
  }
  return to;
}

// Frees the nodes without unlinking each one, so the list is inconsistent until the head, tail and
// count are reset at the end.
void UTPtrList::clear() {
  UTPtrListNode* node = head;
  while (node != nullptr) {
    UTPtrListNode* following = node->next;
    gen_free_hook(node);
    node = following;
  }
  head = tail = nullptr;
  count = 0;
}

void UTPtrList::removeValue(const void* value) {
  UTPtrListNode* node = head;
  while (node != nullptr) {
    node = node->value == value ? erase(node) : node->next;
  }
}

// Keeps the first node of each run of equal values: 5 5 7 5 becomes 5 7 5. Removing all duplicates
// takes a sort by value first.
void UTPtrList::uniqueAdjacent() {
  if (count < 2) {
    return;
  }
  UTPtrListNode* kept = head;
  UTPtrListNode* node = head->next;
  while (node != nullptr) {
    if (node->value == kept->value) {
      node = erase(node);
    } else {
      kept = node;
      node = node->next;
    }
  }
}

UTPtrListNode* UTPtrList::findValue(const void* value) const {
  for (UTPtrListNode* node = head; node != nullptr; node = node->next) {
    if (node->value == value) {
      return node;
    }
  }
  return nullptr;
}

UTPtrListNode* UTPtrList::findIf(void* argument,
                                 bool (*predicate)(UTPtrListNode* node, void* argument)) const {
  for (UTPtrListNode* node = head; node != nullptr; node = node->next) {
    if (predicate(node, argument)) {
      return node;
    }
  }
  return nullptr;
}

void UTPtrList::reverse() { ut_dlink::reverse(*this); }

// Sorts an array of node pointers and then relinks the nodes in that order. Nodes neither move nor
// get copied, so node pointers held elsewhere stay valid. With stable set, nodes that compare
// equal keep their order.
void UTPtrList::sort(bool stable, void* context, gen_compare_fn comparator) {
  if (count < 2) {
    return;
  }
  auto** nodes = static_cast<UTPtrListNode**>(gen_calloc_hook(static_cast<uint64_t>(count), 8));
  int32_t n = 0;
  for (UTPtrListNode* node = head; node != nullptr && n < count; node = node->next) {
    nodes[n++] = node;
  }
  if (stable) {
    gen_index_sort_ctx(context, nodes, static_cast<uint64_t>(n), 8, comparator, nullptr);
  } else {
    gen_qsort_ctx(context, nodes, static_cast<uint64_t>(n), 8, comparator, nullptr);
  }
  ut_dlink::relink(*this, nodes, n);
  gen_free_hook(nodes);
}

void UTPtrList::splice(UTPtrListNode* before, UTPtrList* other) {
  if (other != nullptr) {
    ut_dlink::splice(*this, before, *other);
  }
}

// Copies only the first word of each element into a minimum-size node, so it suits lists whose
// elements fit in a pointer.
void UTPtrList::appendCopies(const UTPtrList* source) {
  if (source == nullptr) {
    return;
  }
  // Counted, so that copying a list onto its own end stops at its old tail.
  int32_t remaining = source->count;
  for (const UTPtrListNode* node = source->head; node != nullptr && remaining > 0;
       node = node->next, --remaining) {
    UTPtrListNode* copy = allocateNode(sizeof(UTPtrListNode));
    copy->value = node->value;
    append(copy);
  }
}

void UTPtrList::assignCopies(const UTPtrList* source) {
  // Without this test, assigning a list to itself would clear the source before it is copied. A
  // null source just leaves the list empty.
  if (source == this) {
    return;
  }
  clear();
  appendCopies(source);
}

// The sort passes addresses of array slots, hence the double indirection. Values are ordered as
// unsigned addresses, by comparison because a 64-bit difference may not fit the int result.
int UTPtrList::compareByValue(void*, const void* a, const void* b) {
  auto x = reinterpret_cast<uintptr_t>((*static_cast<UTPtrListNode* const*>(a))->value);
  auto y = reinterpret_cast<uintptr_t>((*static_cast<UTPtrListNode* const*>(b))->value);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int UTPtrList::compareWithValueComparator(void* context, const void* a, const void* b) {
  auto compare = reinterpret_cast<UTValueComparator>(context);
  return compare((*static_cast<UTPtrListNode* const*>(a))->value,
                 (*static_cast<UTPtrListNode* const*>(b))->value);
}
