// The element of the macro table: a name, its value and a flag byte kept for
// the macro reader. The string-keyed splay map orders entries by the key and
// builds each new node's entry with macro_entry::copy.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_string.h"

struct macro_entry {
  UTString key;
  UTString value;
  uint8_t flag = 0;

  // Builds an entry in the raw storage at dst from src: key and value are
  // shared (one more reference each) and the flag is copied. Cannot fail.
  static macro_entry* copy(void* dst, const macro_entry& src);
};
