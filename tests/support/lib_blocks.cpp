/*
 * Copies library strings before releasing them, and records releases by swapping gen_free_hook for
 * a static function. The hook receives only the block, so that function finds its recorder through
 * current_ and then calls previous_ to do the release.
 */
#include "support/lib_blocks.h"

#include <algorithm>

namespace test_support {

std::optional<std::string> take(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  gen_free_hook(text);
  return copy;
}

std::string take_text(char* text) { return take(text).value_or("(null)"); }

FreeRecorder* FreeRecorder::current_ = nullptr;

FreeRecorder::FreeRecorder() : previous_(gen_free_hook) {
  current_ = this;
  gen_free_hook = &record;
}

FreeRecorder::~FreeRecorder() {
  gen_free_hook = previous_;
  current_ = nullptr;
}

bool FreeRecorder::released(const void* block) const {
  return std::find(freed.begin(), freed.end(), block) != freed.end();
}

std::vector<void*> FreeRecorder::freedAmong(const std::vector<void*>& watched) const {
  std::vector<void*> out;
  // Walking freed rather than watched keeps release order; an address released twice appears
  // twice.
  for (void* p : freed) {
    if (std::find(watched.begin(), watched.end(), p) != watched.end()) out.push_back(p);
  }
  return out;
}

void FreeRecorder::record(void* block) {
  if (block != nullptr) current_->freed.push_back(block);
  current_->previous_(block);
}

}  // namespace test_support
