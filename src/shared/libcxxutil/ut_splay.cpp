#include "shared/libcxxutil/ut_splay.h"

template class SplayTree<SplayIntTraits>;
template class SplayTree<SplayPtrTraits>;
template class SplayTree<SplayStringMapTraits>;
template class SplayTree<SplayStringDupTraits>;

void** SplayStringDupMap::findOrInsert(const UTString& key) {
  // scratch is both the search key and the entry copied into a new node.
  scratch.key.assign(key);
  scratch.value = nullptr;
  Node* hit = splay(scratch.key, nullptr);
  if (hit == &endNode) hit = insertNode(scratch);
  return &hit->entry().value;
}
