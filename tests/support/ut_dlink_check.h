// Test helper: checks the link invariants of a doubly linked list record
// {head, tail, count} whose nodes have next and prev, walking it both ways.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

// Tests the two ends first, then walks forward to check the back links, the tail and the count,
// and last walks backward to compare the number of nodes; the first broken rule returns a failure
// that describes it.
template <class List>
::testing::AssertionResult LinksValid(const List& list) {
  if ((list.head == nullptr) != (list.tail == nullptr)) {
    return ::testing::AssertionFailure() << "head and tail disagree on emptiness";
  }
  if (list.head != nullptr && list.head->prev != nullptr) {
    return ::testing::AssertionFailure() << "head.prev is not null";
  }
  if (list.tail != nullptr && list.tail->next != nullptr) {
    return ::testing::AssertionFailure() << "tail.next is not null";
  }
  int64_t forward = 0;
  // Stays null for an empty list, and so matches its null tail.
  auto* last = list.head;
  for (auto* node = list.head; node != nullptr; node = node->next) {
    // Ends the walk on a cycle: with count 3 a fourth node still passes, left to the checks after
    // the loop, and a fifth fails here.
    if (++forward > static_cast<int64_t>(list.count) + 1) {
      return ::testing::AssertionFailure()
             << "more nodes than count " << list.count << " (or a cycle)";
    }
    if (node->next != nullptr && node->next->prev != node) {
      return ::testing::AssertionFailure() << "node " << forward << ": next.prev is not the node";
    }
    last = node;
  }
  if (last != list.tail) {
    return ::testing::AssertionFailure() << "walking forward does not end at tail";
  }
  if (forward != list.count) {
    return ::testing::AssertionFailure()
           << "count " << list.count << " but " << forward << " nodes";
  }
  int64_t backward = 0;
  // The bound ends a looping prev chain: after 3 nodes forward it stops at 4, a mismatch.
  for (auto* node = list.tail; node != nullptr && backward <= forward; node = node->prev) {
    ++backward;
  }
  if (backward != forward) {
    return ::testing::AssertionFailure() << "walking backward finds " << backward << " nodes";
  }
  return ::testing::AssertionSuccess();
}
