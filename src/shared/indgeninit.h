// Module initialisation and program identity: gen_init (from the program's
// argument vector) and gen_init_from_path (from one path, inside a host) record
// the program path and the program name that prefixes every message, start the
// platform's sockets, run the feature-switch initialisation once, set the path
// separator and select the viewpathing mode; gen_destruct shuts the library
// down once.
#pragma once

#include <cstdint>

// Full initialisation from the argument vector, then the "PROGRAM_ARGS" record
// of the command line. The switch initialisation may remove arguments.
void gen_init(int32_t* argc, char*** argv, int extra, int viewpathing_mode);
// The same initialisation for a single path; no start-up record.
void gen_init_from_path(const char* path, int extra, int viewpathing_mode);
// Shuts the library down once; later calls only record that they returned.
void gen_destruct();

// The program name (library-owned, not a copy), or null.
const char* gen_get_program_name();
// Releases the old name and stores a copy of the new one; null clears it.
// Returns the stored copy.
const char* gen_set_program_name(const char* name);
// The program path recorded by the last initialisation (library-owned), or null.
const char* gen_get_program_path();

// Marks the calling thread's log buffer as obtained, so that the following
// initialisation does not ask the logging client for one (the service export
// does this for the host's thread).
void gen_set_thread_data_obtained();

// Extension points, empty in this module.
void gen_init_hook(const char* program_path, int extra);
void gen_destruct_tvk();
const char* gen_get_product_stamp();

// Test support: clears the once-flags of this unit (switches initialised here,
// thread log buffer obtained, library destructed) and forgets the program
// path, as at load. The program name is left to its own setter.
void gen_init_reset_for_tests();
