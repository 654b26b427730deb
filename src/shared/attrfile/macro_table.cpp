/*
 * Keeps macros in a string-keyed splay map that the table owns. The plain and counted text forms
 * wrap their arguments in a UTString and go through the UTString forms. After destroy with
 * deleteIt false the map is null, and from then on sets, merges and erases do nothing and lookups
 * return null.
 */
#include "shared/attrfile/macro_table.h"

macro_table::macro_table() : map(new SplayStringMap()) {}

macro_table::~macro_table() { delete map; }

void macro_table::destroy(macro_table* table, bool deleteIt) {
  if (table == nullptr) return;
  delete table->map;
  // The destructor deletes map too, so it must be null before the handle is deleted.
  table->map = nullptr;
  if (deleteIt) delete table;
}

void macro_table::set_string(const UTString& name, const UTString& value, bool flag) {
  if (map == nullptr) return;
  // A macro without a value reads as the empty text.
  UTString stored = value.isNull() ? UTString("") : value;
  // A present entry is changed in place because insert keeps the value a name already has, which
  // merge relies on.
  SplayStringMap::Node* hit = map->find(name);
  if (hit != nullptr) {
    hit->entry().value = stored;
    hit->entry().flag = flag ? 1 : 0;
    return;
  }
  map->insert(macro_entry{name, stored, static_cast<uint8_t>(flag ? 1 : 0)});
}

void macro_table::set(const char* name, const char* value, bool flag) {
  set_string(UTString(name), UTString(value != nullptr ? value : ""), flag);
}

void macro_table::set_counted(const char* name, int32_t nameLength, const char* value,
                              int32_t valueLength, bool flag) {
  UTString key = nameLength > 0 && name != nullptr ? UTString(name, nameLength) : UTString("");
  UTString text = valueLength > 0 && value != nullptr ? UTString(value, valueLength) : UTString("");
  set_string(key, text, flag);
}

void macro_table::merge(const macro_table* other) {
  if (other == nullptr || other->map == nullptr || map == nullptr || other == this) return;
  for (SplayStringMap::Node* n = other->map->first(); n != other->map->end(); n = n->next) {
    map->insert(n->entry());
  }
}

void macro_table::erase(const UTString& name) {
  // A successful find splays the entry to the root, so eraseRoot must follow it directly, with no
  // other map access between.
  if (map != nullptr && map->find(name) != nullptr) map->eraseRoot();
}

void macro_table::erase(const char* name) { erase(UTString(name)); }

void macro_table::erase(const char* name, int32_t length) {
  erase(length > 0 && name != nullptr ? UTString(name, length) : UTString(""));
}

const char* macro_table::lookup_string(const UTString& name) const {
  if (map == nullptr) return nullptr;
  SplayStringMap::Node* hit = map->find(name);
  // Null means the name is absent; a macro set without a value gives "" instead.
  return hit != nullptr ? hit->entry().value.c_str() : nullptr;
}

const char* macro_table::lookup(const char* name) const { return lookup_string(UTString(name)); }

const char* macro_table::lookup_counted(const char* name, int32_t length) const {
  return lookup_string(length > 0 && name != nullptr ? UTString(name, length) : UTString(""));
}
