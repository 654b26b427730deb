// ScopedChdir: changes the process's working directory for the lifetime of
// one object (creating the directory with its missing parents when asked)
// and changes back to the directory that was current at construction when
// it is destroyed. Nested objects restore correctly when destroyed in the
// reverse order of construction. Also UTNumberedString, a value record of a
// number and a counted string.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_string.h"

class ScopedChdir {
 public:
  ScopedChdir();
  ScopedChdir(const char* directory, bool create);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

  // Null does nothing. Otherwise the directory is expanded against the
  // current one ("~" forms too), created with its parents when create is
  // set, and entered; failed() tells whether entering it failed.
  void change(const char* directory, bool create);
  bool failed() const { return failed_; }

 private:
  char* saved_ = nullptr;  // null when the working directory could not be read
  bool failed_ = false;
};

class UTNumberedString {
 public:
  int32_t number = 0;
  UTString text;
  bool flag = false;
  int32_t count = 0;

  UTNumberedString() = default;
  UTNumberedString(const UTString& text, int32_t number) : number(number), text(text) {}
  UTNumberedString(const char* text, int32_t number) : number(number), text(text) {}
};
