// Blocks the library hands to tests: taking a returned string (its text, with
// the block released through the library's own release hook), and recording
// which blocks are released while a recorder is installed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/indgen_alloc.h"

namespace test_support {

// The text of a library string, or nothing for null; the block is released.
std::optional<std::string> take(char* text);
// The same with "(null)" standing for a null string.
std::string take_text(char* text);

// Records, in order, every non-null block released through gen_free_hook
// while it is installed, and passes each on to the hook it replaced.
class FreeRecorder {
 public:
  FreeRecorder();
  ~FreeRecorder();
  FreeRecorder(const FreeRecorder&) = delete;
  FreeRecorder& operator=(const FreeRecorder&) = delete;

  bool released(const void* block) const;
  size_t count() const { return freed.size(); }
  // The releases of the watched blocks, in the order they happened.
  std::vector<void*> freedAmong(const std::vector<void*>& watched) const;

  std::vector<void*> freed;

 private:
  static void record(void* block);
  static FreeRecorder* current_;
  gen_free_fn previous_;
};

}  // namespace test_support
