// Two ownership tools. DeleteAble is the root of classes whose objects may be
// handed to a process-wide registry that deletes them, in ascending priority
// (equal priorities in order of registration), when the exit-time function
// zap_them runs. AutoFreeSet collects heap blocks from the allocation hooks
// and releases all of them, in address order, when it is destroyed.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_splay.h"

class DeleteAble {
 public:
  DeleteAble() = default;
  virtual ~DeleteAble();

  // Registers the object for deletion at exit; the first call registers
  // zap_them with the runtime's exit-time functions.
  static void deleteAtExit(DeleteAble* object, float priority);
};

// Deletes every registered object and destroys the registry; logs under the
// category "deleteable". Runs at exit; callable directly by tests.
void zap_them();

class AutoFreeSet {
 public:
  AutoFreeSet() = default;
  ~AutoFreeSet();
  AutoFreeSet(const AutoFreeSet&) = delete;
  AutoFreeSet& operator=(const AutoFreeSet&) = delete;

  // Adds a block (once) and returns it; null is not added.
  void* add(void* block);
  template <class T>
  T* add(T* block) {
    return static_cast<T*>(add(const_cast<void*>(static_cast<const void*>(block))));
  }
  // Adds the elements (count -1: those before the first null element) and
  // then the array block itself; returns the array.
  void** addArray(void** array, int32_t count);
  template <class T>
  T** addArray(T** array, int32_t count) {
    return reinterpret_cast<T**>(addArray(reinterpret_cast<void**>(array), count));
  }
  // Takes the block out without releasing it.
  void remove(void* block);
  // Empties the set without releasing anything.
  void forgetAll();

  bool contains(void* block);
  int32_t size() const { return blocks.count; }

 private:
  SplayPtrSet blocks;
};
