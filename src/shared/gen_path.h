// Path functions on plain strings in the host's form: '/' and '\\' both
// separate components, a letter and ':' begin a drive path, two leading
// separators begin a network path with its server name. Joining, in-place
// normalisation, absolute-path tests, directory, base-name and extension
// operations, relative paths and trailing-component matching.
//
// One library-wide separator character is inserted wherever these functions
// add a separator or convert separators after normalising. New strings come
// from the allocation hooks and belong to the caller; functions ending in
// _free release their first argument after building the result. Nothing
// here touches the file system, except that gen_path_relative may ask for
// full paths.
#pragma once

#include <cstdint>

// The separator character: set when ch is '/' or '\\', anything else is
// ignored. Returns ch.
char gen_set_path_separator(char ch);
// The separator character now in force.
char gen_get_path_separator();

// Joining and resolving (new strings).
char* gen_path_join(const char* dir, const char* name);
char* gen_path_join_free(char* dir, const char* name);
char* gen_path_resolve(const char* dir, const char* name);
char* gen_path_resolve_free(char* dir, const char* name);
char* gen_path_resolve3(const char* a, const char* b, const char* c);
char* gen_path_join3(const char* a, const char* b, const char* c);
char* gen_path_join4(const char* a, const char* b, const char* c, const char* d);

// Normalising in place (the string never grows); a null path is left alone.
// Each returns its argument.
char* gen_path_normalize(char* path);          // host form
char* gen_path_normalize_slashes(char* path);  // '/' alone, no roots, no conversion
char* gen_path_clean(char* path, bool host_form);

// Absolute paths and components.
int gen_is_absolute_path(const char* p);
bool gen_path_is_absolute(const char* p);
int gen_is_absolute_path_loose(const char* p);
char* gen_path_first_component(const char* p);
const char* gen_path_after_first(const char* p);
int32_t gen_path_depth(const char* p);
inline char* gen_path_after_first(char* p) {
  return const_cast<char*>(gen_path_after_first(static_cast<const char*>(p)));
}

// Directory and base name.
char* gen_dirname(const char* path);
const char* gen_basename(const char* path);
const char* gen_basename_colon(const char* path);
inline char* gen_basename(char* path) {
  return const_cast<char*>(gen_basename(static_cast<const char*>(path)));
}
inline char* gen_basename_colon(char* path) {
  return const_cast<char*>(gen_basename_colon(static_cast<const char*>(path)));
}
int gen_is_bare_name(const char* name);
int gen_is_bare_name_colon(const char* name);
int gen_basename_equals(const char* path, const char* name);

// Comparing paths: 1 or 0.
int gen_path_same(const char* a, const char* b);
int gen_path_equal(const char* a, const char* b);
int gen_path_is_inside(const char* dir, const char* path);
int gen_path_is_child(const char* dir, const char* path);
int gen_path_suffix_match(const char* path, const char* suffix, bool case_sensitive);

// The relative path leading from the directory from to target, at most
// max_up levels up; null when there is none.
char* gen_path_relative(const char* from, const char* target, bool try_full, int32_t max_up);

// Extensions. gen_get_extension points into path, or at the static text "so"
// or "sa" for a versioned shared-object name.
const char* gen_get_extension(const char* path);
int gen_has_extension(const char* path, const char* ext);
int32_t gen_stem_length(const char* name);
int gen_same_stem(const char* a, const char* b);
char* gen_replace_extension(const char* path, const char* ext);
char* gen_add_extension(const char* path, const char* ext);
char* gen_basename_replace_extension(const char* path, const char* ext);
char* gen_symbol_file_name(const char* path);
char* gen_path_derive(const char* dir, const char* file, const char* suffix, const char* ext);
