// A table of macros: names (unique, compared byte for byte) mapped to text
// values with a flag byte, kept in name order. A macro set without a value
// holds the empty text. Lookups return the table's own text, valid until that
// entry is set again or erased or the table is destroyed.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_splay.h"
#include "shared/libcxxutil/ut_string.h"

class macro_table {
 public:
  macro_table();
  ~macro_table();
  macro_table(const macro_table&) = delete;
  macro_table& operator=(const macro_table&) = delete;

  // Destroys every entry and the map; with deleteIt also the handle (from new).
  static void destroy(macro_table* table, bool deleteIt);

  void set(const char* name, const char* value, bool flag);
  void set_counted(const char* name, int32_t nameLength, const char* value, int32_t valueLength,
                   bool flag);
  void set_string(const UTString& name, const UTString& value, bool flag);
  // Copies every entry of other in its name order; present names keep theirs.
  void merge(const macro_table* other);
  void erase(const UTString& name);
  void erase(const char* name);
  void erase(const char* name, int32_t length);
  const char* lookup(const char* name) const;
  const char* lookup_string(const UTString& name) const;
  const char* lookup_counted(const char* name, int32_t length) const;

  SplayStringMap* map;
};
