// Directories and file-system operations above the raw platform calls: a
// directory iterator with filters, directory and program-file tests, mode
// setters, directory creation with parents, deletion of files and trees,
// moving (also transacted), copying and comparing files, and file times.
//
// Names go through the viewpathing layer wherever a file is opened, tested or
// removed. New strings belong to the caller (release with gen_free_hook).
// On POSIX a listing is sorted as the Windows file systems sort it ("." and
// ".." first, then names without regard to case), so that "first match" and
// include order are the same on both platforms.
#pragma once

#include <cstdint>

// The caller's iterator record; gen_dir_iter fills it, gen_dir_iter_close
// releases what it holds.
struct gen_dir_iterator {
  char* path;                    // directory being listed; null when opening failed
  const char* name;              // current entry, inside find_data; valid until the next step
  char* full_path;               // path joined with name; replaced at each step
  uint8_t is_directory;          // 1 when the current entry is a directory
  void* find_data;               // the platform's find record, allocated at the first step
  uint8_t skip_files;
  uint8_t skip_directories;
  uint8_t skip_dot_entries;      // "." and ".."; set by gen_dir_iter
  uint8_t skip_vcs_directories;  // directories named "CVS" or ".svn"
  char* extension;               // files must have this extension when set
  intptr_t search_handle;        // -1 while no listing is open
};

// Iteration.
int gen_dir_iter(gen_dir_iterator* it, const char* dir);
void gen_dir_iter_set_extension(gen_dir_iterator* it, bool skip_files, const char* extension);
void gen_dir_iter_set_options(gen_dir_iterator* it, bool skip_directories, bool skip_dot_entries,
                              bool skip_vcs_directories);
const char* gen_dir_iter_next(gen_dir_iterator* it);
void gen_dir_iter_close(gen_dir_iterator* it);
// Number of entries ("." and ".." included); with array_out, a new
// null-terminated array of new full paths.
int32_t gen_list_dir(const char* dir, char*** array_out);
char* gen_find_file_in_tree(const char* dir, const char* name, int access_mode, bool below);
int gen_dir_is_empty(const char* dir);
int gen_dir_is_empty2(const char* dir);
int gen_is_vcs_name(const char* name);

// Tests.
int gen_isdir(const char* path);  // 1 directory, 0 not, -1 null or empty
int gen_isdir_in(const char* dir, const char* name);
int gen_isdir_path(const char* path);
int gen_file_exists(const char* program_path);  // 1 file, 0 plain directory, -1 absent
int gen_exists(const char* path);
int gen_is_newer(const char* path_a, const char* path_b);
int gen_is_newer_than(const char* path, int64_t time);
int gen_has_symlinks(const char* path);
int gen_readlink();
int gen_resolve_links(const char* path, char* buffer, int32_t capacity);

// Modes: each setter returns the mode gen_get_mode reported; a mode of 0
// starts from the file's current mode (0664 when missing).
int32_t gen_get_mode(const char* path, int32_t* mode_inout);
int32_t gen_chmod_remove_read(const char* path, int32_t mode);
int32_t gen_chmod_remove_write(const char* path, int32_t mode);
int32_t gen_chmod_add_read(const char* path, int32_t mode);
int32_t gen_chmod_add_write(const char* path, int32_t mode);
int32_t gen_chmod_add_exec(const char* path);
int32_t gen_chmod_add_rw(const char* path, int32_t mode);
int32_t gen_chmod_owner_write(const char* path, int32_t mode);
int32_t gen_copy_mode(const char* target, const char* source);

// Directories: 0 or -1, except gen_mkdir_parents (1 when the directory exists
// afterwards, else 0).
int gen_mkdir(const char* path, int32_t mode);
int gen_mkdir_exist_ok(const char* path, int32_t mode);
int gen_mkdir_p(const char* path, int32_t mode);
int gen_mkdir_parents(const char* path, int32_t mode);

// Deletion, moving, copying, comparing, times. Symbolic links and junctions
// met inside a tree are removed themselves, never followed; a tree to be
// removed that is itself a link loses only the link. A copy onto the source
// itself fails (-1) and leaves it untouched. A failed move deletes the target
// only when the target alone was in the way.
int gen_delete_file(const char* path);
int gen_delete_tree(const char* dir, bool remove_dir);
int gen_rmdir_tree(const char* dir);
int gen_empty_tree(const char* dir);
int gen_delete_files(const char* dir);
int gen_delete_files_except(const char* dir, const char* keep1, const char* keep2,
                            const char* keep3);
int gen_delete_files_with_ext(const char* dir, const char* extension);
int gen_move_file(const char* source, const char* target);
int gen_move_file_transacted(const char* source, const char* target);
int gen_move_or_copy_file(const char* source, const char* target);
int gen_move_files(const char* source_dir, const char* target_dir, const char* extension);
int gen_copy_file(const char* source, const char* target);
int gen_copy_file_keep_mode(const char* source, const char* target);
int gen_copy_file_replace(const char* source, const char* target);
int gen_compare_files(const char* path_a, const char* path_b);  // 0 equal, 1 different, -1 error
int gen_touch(const char* path);
int gen_set_file_times(const char* path, int64_t access_time, int64_t modification_time, bool now);
int gen_copy_file_times(const char* source, const char* target);
