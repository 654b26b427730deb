// The process-wide list of root directories and the relative form of a path
// under the first root that contains it. Roots on drive-letter paths match
// without regard to ASCII letter case; each root may carry an alias (the
// absolute form it was given in, when that differs from its full form), and
// a path matches under either. When told to follow viewpathing, relative
// forms come from the viewpath layer while it is active.
//
// The arrays returned by gen_get_root_list stay owned by the list; every
// other new string belongs to the caller (release with gen_free_hook).
#pragma once

#include <cstdint>

// Replaces the list with the roots of text (separated by ';' or ','), each
// stored as a full path; returns the number of roots.
int32_t gen_set_root_list(const char* text, bool normalise);
// Adds the entries of text unchanged (keep false empties the list first);
// returns the number of roots added. With index_map_out, *index_map_out
// receives a new array (caller's) of one slot per entry: -2 empty, -1 added,
// or the index of the existing root the entry repeats.
int32_t gen_add_root_list(const char* text, bool normalise, bool keep, int32_t** index_map_out,
                          int32_t* map_length_out);
void gen_free_root_list();
// The count; the null-terminated arrays of names and aliases when asked for.
int32_t gen_get_root_list(char*** names_out, char*** aliases_out);
// New string: path relative to the first matching root (index in
// *index_out), or null (index -1).
char* gen_relative_to_roots(const char* path, int32_t* index_out);
void gen_root_list_use_viewpath();
// New string: path relative to the one root, "." for the root itself, or null.
char* gen_relative_to_root(const char* root, const char* path);
bool gen_root_is_drive_path(const char* text);
