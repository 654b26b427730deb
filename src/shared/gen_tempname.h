// Temporary files: the choice of the temporary directory (behind a
// replaceable hook), free names for temporary files (up to three related
// names from a process-specific base, a counter and caller-chosen suffixes),
// free names for temporary directories, an exclusive create from a template,
// and a short, file-name-safe unique form of a long name.
//
// A name written into a caller's buffer must fit the capacity given with it
// (terminator included); a name that does not fit makes the call fail with
// null. With a null buffer the name comes back as a new string, which the
// caller releases with gen_free_hook.
#pragma once

#include <cstdint>
#include <cstdio>

// Takes a fallback directory (or null) and returns the temporary directory.
using gen_temp_dir_fn = const char* (*)(const char* fallback);
extern gen_temp_dir_fn gen_temp_dir_hook;

// The temporary directory (library-owned): TMP, TEMP, the fallback, then the
// platform's default, each when readable; "." when none is.
const char* gen_temp_dir(const char* fallback);
// The same under the name other units know it by.
const char* gen_tmpdir(const char* fallback);

char* gen_temp_names_in(const char* dir, char* out1, int32_t capacity1, const char* suffix1,
                        char* out2, int32_t capacity2, const char* suffix2, char* out3,
                        int32_t capacity3, const char* suffix3);
char* gen_temp_names(const char* fallback, char* out1, int32_t capacity1, const char* suffix1,
                     char* out2, int32_t capacity2, const char* suffix2, char* out3,
                     int32_t capacity3, const char* suffix3);
char* gen_temp_name(const char* fallback, char* out, int32_t capacity, const char* suffix);
char* gen_temp_name_two_dirs(const char* fallback, char* out, int32_t capacity, const char* suffix,
                             const char* second_dir, const char* second_suffix);
char* gen_temp_name_beside(const char* path, const char* suffix);
char* gen_temp_subdir_name(const char* fallback);
char* gen_make_temp_dir(const char* fallback, int32_t mode);

// Creates a new file from a template ending in six 'X' (replaced in place by
// the name made): its descriptor, or -1.
int gen_mkstemp(char* name_template);
FILE* gen_mkstemp_stream(char* name_template, const char* mode);

uint32_t gen_rotating_hash(const char* text);
char* gen_short_unique_name_len(const char* name, int32_t n, bool hash_tail);
char* gen_short_unique_name(const char* name);

// Test support: forgets the cached temporary directory and restarts the name
// counter; a process id other than -1 replaces the real one in new names.
void gen_tempname_reset_for_tests(int32_t process_id);
