// Internals of the feature switches, shared by gen_switch.cpp, its platform
// files and its tests: the registry, registration, the switch file, the
// module's own file and section, and a reset that puts every once-flag back
// for tests (the state is process-wide).
#pragma once

#include <cstdint>

#include "shared/gen_switch.h"

inline constexpr uint32_t GSWITCH_DB_BUCKETS = 8419;  // a prime

struct GSwitchEntry {
  uint64_t key;  // GSwitch_Hash of the name
  GSwitch* gsw;
  GSwitchEntry* next;
};

struct GSwitchDb {
  GSwitchEntry* buckets[GSWITCH_DB_BUCKETS];
};

// hash * 37 + lower-case character, wrapping in 64 bits.
uint64_t GSwitch_Hash(const char* name);
GSwitch* GSwitch_DbFind(GSwitchDb* db, const char* name);
void GSwitch_DbInsert(GSwitchDb* db, GSwitch* gsw);
void GSwitch_Register(GSwitch* gsw);
void GSwitch_RegisterCompiledIn();
void GSwitch_ReadGswFile();
void GSwitch_AddChildArg(const char* name, bool value);
// Equal up to ASCII letter case, '/' and '\\' counting as equal.
int GSwitch_SameFile(const char* a, const char* b);
// The path of the module holding the switch code (cached), or
// "UNABLE_TO_LOAD_MODULE_FILENAME".
const char* GSwitch_GetModuleFileName();
// Start (end false) or end of the named section of the module's own image, or
// null when the image has no such section.
const void* GSwitch_FindSection(const char* name, bool end);
// The same walk over a PE image in memory at base: image base + virtual
// address (or + virtual size for the end), null when not found.
const void* GSwitch_FindPeSection(const void* image_base, const char* name, bool end);

// Test support. The reset releases the registry, the pending switch-file
// entries and the child arguments, gives every record that was registered its
// compiled-in state back and clears all once-flags. The module file name
// override (null: the real one) lets a test put the switch file elsewhere.
void GSwitch_ResetForTests();
void GSwitch_SetModuleFileNameForTests(const char* path);
