// Linking logic shared by the module's doubly linked lists.
//
// A list record has the members head, tail (node pointers) and count (int32);
// a node has the members next and prev. Where those links sit inside the node
// is the node type's own business: the pointer lists keep them in front of the
// value, the string lists behind the string. These templates only relink;
// they never allocate or free a node.
#pragma once

#include <cstdint>

namespace ut_dlink {

// Links the node after the tail (as the only node of an empty list).
template <class List, class Node>
inline Node* append(List& list, Node* node) {
  node->next = nullptr;
  node->prev = list.tail;
  if (list.tail != nullptr) {
    list.tail->next = node;
  } else {
    list.head = node;
  }
  list.tail = node;
  ++list.count;
  return node;
}

// Links the node before the head.
template <class List, class Node>
inline Node* prepend(List& list, Node* node) {
  node->prev = nullptr;
  node->next = list.head;
  if (list.head != nullptr) {
    list.head->prev = node;
  } else {
    list.tail = node;
  }
  list.head = node;
  ++list.count;
  return node;
}

// Links the node in front of before, a node of the list; a null before appends.
template <class List, class Node>
inline Node* insertBefore(List& list, Node* before, Node* node) {
  if (before == nullptr) {
    return append(list, node);
  }
  if (before == list.head) {
    return prepend(list, node);
  }
  node->next = before;
  node->prev = before->prev;
  before->prev->next = node;
  before->prev = node;
  ++list.count;
  return node;
}

// Takes the node out of the list; the node's own links are left as they were.
template <class List, class Node>
inline void unlink(List& list, Node* node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    list.head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    list.tail = node->prev;
  }
  --list.count;
}

// Reverses the order in place.
template <class List>
inline void reverse(List& list) {
  if (list.count < 2) {
    return;
  }
  auto* node = list.head;
  while (node != nullptr) {
    auto* following = node->next;
    node->next = node->prev;
    node->prev = following;
    node = following;
  }
  auto* oldHead = list.head;
  list.head = list.tail;
  list.tail = oldHead;
}

// Relinks the count nodes of the list in the order of the array.
template <class List, class Node>
inline void relink(List& list, Node* const* nodes, int32_t count) {
  if (count <= 0) {
    list.head = list.tail = nullptr;
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    nodes[i]->prev = i > 0 ? nodes[i - 1] : nullptr;
    nodes[i]->next = i + 1 < count ? nodes[i + 1] : nullptr;
  }
  list.head = nodes[0];
  list.tail = nodes[count - 1];
}

// Moves every node of other, in order, in front of before (a node of list, or
// null for the end); other becomes empty. Other must be a different list.
template <class List, class Node>
inline void splice(List& list, Node* before, List& other) {
  if (other.head == nullptr || &other == &list) {
    return;
  }
  Node* first = other.head;
  Node* last = other.tail;
  if (list.head == nullptr) {
    list.head = first;
    list.tail = last;
  } else if (before == nullptr) {
    list.tail->next = first;
    first->prev = list.tail;
    list.tail = last;
  } else if (before != list.head) {
    before->prev->next = first;
    first->prev = before->prev;
    last->next = before;
    before->prev = last;
  } else {
    last->next = list.head;
    list.head->prev = last;
    list.head = first;
  }
  list.count += other.count;
  other.head = nullptr;
  other.tail = nullptr;
  other.count = 0;
}

}  // namespace ut_dlink
