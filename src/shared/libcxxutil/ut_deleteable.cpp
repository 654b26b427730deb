#include "shared/libcxxutil/ut_deleteable.h"

#include <cstdlib>
#include <map>

#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_tvklog.h"

namespace {

// Ascending priority; a pair goes after the pairs of equal priority already
// there, so equal priorities keep the order of registration.
using DeleteRegistry = std::multimap<float, DeleteAble*>;

DeleteRegistry* registry = nullptr;
bool zap_registered = false;

constexpr const char* kCategory = "deleteable";

}  // namespace

DeleteAble::~DeleteAble() = default;

void DeleteAble::deleteAtExit(DeleteAble* object, float priority) {
  if (!zap_registered) {
    zap_registered = true;
    std::atexit(zap_them);
  }
  if (registry == nullptr) registry = new DeleteRegistry;
  registry->emplace(priority, object);
}

void zap_them() {
  KestoLog_message_impl(kCategory, "zap_them: called");
  if (registry == nullptr) {
    KestoLog_message_impl(kCategory, "zap_them: returning early");
    return;
  }
  // Detached first: the registry is not expected to change while the objects
  // go, and a registration from a destructor must not touch the one we walk.
  DeleteRegistry* doomed = registry;
  registry = nullptr;
  for (auto& [priority, object] : *doomed) {
    (void)priority;
    if (object != nullptr) delete object;
  }
  delete doomed;
  KestoLog_message_impl(kCategory, "zap_them: returning");
}

AutoFreeSet::~AutoFreeSet() {
  for (auto* n = blocks.first(); n != blocks.end(); n = n->next) gen_free_hook(n->entry());
  blocks.clear();
}

void* AutoFreeSet::add(void* block) {
  if (block == nullptr) return nullptr;
  blocks.insert(block);
  return block;
}

void** AutoFreeSet::addArray(void** array, int32_t count) {
  if (array == nullptr) return nullptr;
  if (count == -1) {
    for (int32_t i = 0; array[i] != nullptr; ++i) add(array[i]);
  } else {
    for (int32_t i = 0; i < count; ++i) add(array[i]);
  }
  add(array);
  return array;
}

void AutoFreeSet::remove(void* block) {
  if (block == nullptr) return;
  if (blocks.splay(block, nullptr) != blocks.end()) blocks.eraseRoot();
}

void AutoFreeSet::forgetAll() { blocks.clear(); }

bool AutoFreeSet::contains(void* block) { return blocks.splay(block, nullptr) != blocks.end(); }
