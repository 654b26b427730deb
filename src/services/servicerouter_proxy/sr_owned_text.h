// OwnedText: the owner of one NUL-terminated text from the base library's
// allocation hooks (gen_strdup and its kin). The text is released through
// gen_free_hook when its owner goes or takes another; owners move, they are
// never copied.
#pragma once

#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

class OwnedText {
 public:
  OwnedText() = default;
  // Takes text (null: none).
  explicit OwnedText(char* text) : text_(text) {}
  // Keeps a copy of text (null: none).
  static OwnedText copyOf(const char* text) { return OwnedText(gen_strdup(text)); }
  ~OwnedText() { reset(); }
  OwnedText(OwnedText&& other) noexcept : text_(other.release()) {}
  OwnedText& operator=(OwnedText&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;

  const char* get() const { return text_; }
  explicit operator bool() const { return text_ != nullptr; }
  // Takes text in place of the one held, which is released.
  void reset(char* text = nullptr) {
    char* old = text_;
    text_ = text;
    if (old != nullptr) gen_free_hook(old);
  }
  // Keeps a copy of text in place of the one held.
  void assign(const char* text) { reset(gen_strdup(text)); }
  // Hands the text to the caller, who releases it.
  char* release() {
    char* text = text_;
    text_ = nullptr;
    return text;
  }

 private:
  char* text_ = nullptr;
};
