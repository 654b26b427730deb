// Where things are: the directory of the running program and the search for a
// program by name, redirect files and the build-tree test, the user's name and
// per-user directories, path expansion ("~" and relative names), sameness and
// nesting of paths, the current directory, and the host and system names.
//
// Directories and names computed here are cached process-wide on first use
// and belong to the library; strings described as new belong to the caller,
// who releases them with gen_free_hook. Full paths, the root test and the
// current-directory reset live in indgensys.
#pragma once

#include <cstdint>

// Program location.
const char* gen_getprogdir();
void gen_setprogdir(const char* dir);
char* gen_find_program(const char* name, bool look_in_progdir, bool resolve);
char* gen_find_program_dir(const char* name, bool look_in_progdir, bool resolve);
// PATH becomes the program directory, ';' and the old value. 1 on success.
int gen_path_prepend_progdir();
// Copies the next element of a ';'-separated list (at most n characters; the
// buffer holds n + 1) and returns where the following call continues, or null
// when no element is left.
const char* gen_path_list_next(const char* position, char* buffer, int32_t n);
char* gen_read_redirect(const char* dir, const char* file_name);
int gen_is_build_tree();
int gen_is_build_tree_cached();
int gen_is_build_tree_dir(const char* dir);

// User and host.
char* gen_user_name();
const char* gen_app_data_dir();
const char* gen_home_dir();
const char* gen_gethostname();
const char* gen_host_name(bool use_cache);
const char* gen_os_name(int slot);
void* gen_thread_data();
// The text naming a Windows version from its platform id, version numbers
// and service-pack text (null or empty for none), into buffer.
const char* gen_windows_os_name(char* buffer, int32_t capacity, uint32_t platform, uint32_t major,
                                uint32_t minor, const char* service_pack);

// The file of the host executable: a new string, or null when the platform
// cannot tell.
char* gen_host_executable_path();

// Paths.
char* gen_path_expand(const char* name);
char* gen_path_expand_in(const char* dir, const char* name);
int gen_path_is_within(const char* path, const char* dir);
int gen_same_file(const char* a, const char* b);
bool gen_same_file_bool(const char* a, const char* b);
int gen_same_file_quick(const char* a, const char* b);

// Current directory: asked of the platform on every call, so that a change of
// directory by any route is seen; the text stays in a library buffer.
const char* gen_getcwd();
const char* gen_dot();

// Test support: forgets every cache of this unit and the warned-once flag.
void gen_progdir_reset_for_tests();
