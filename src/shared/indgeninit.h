// Program identity: the program name that prefixes every message.
// The name is null until an initialisation (or a test) sets it.
#pragma once

// The program name (library-owned, not a copy), or null.
const char* gen_get_program_name();
// Releases the old name and stores a copy of the new one; null clears it.
// Returns the stored copy.
const char* gen_set_program_name(const char* name);
