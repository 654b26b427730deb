/*
 * Walks directories and tests, creates, deletes, moves, copies and compares files on top of the
 * gen_dir_os_ layer. The iterator is the common base: start it with gen_dir_iter, set the filters,
 * call gen_dir_iter_next until it gives null, then close it; listing, searching and bulk deletion
 * run this loop. Deletion and moving build on gen_isdir and the mode helpers, which make a
 * protected file writable for a second try. Return conventions differ: many operations give 0 for
 * success, whereas the tests and gen_mkdir_parents give 1.
 */
#include "shared/gen_dir.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "shared/gen_dir_os.h"
#include "shared/gen_file.h"
#include "shared/gen_largefile.h"
#include "shared/gen_path.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

namespace {

constexpr int32_t kMissingFileMode = 0664;
constexpr int kCopyBlock = 8192;
// A read that fails with EINVAL is tried this many times in all.
constexpr int kInvalidReadTries = 3;

// Without this filter a recursive walk would enter the directory itself again and climb into its
// parent.
bool is_dot_entry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool is_vcs_directory(const char* name) {
  return std::strcmp(name, "CVS") == 0 || std::strcmp(name, ".svn") == 0;
}

// The name as the directory tests and creation use it: a drive or share root
// gets its separator, any other name loses one trailing separator.
char* adjusted_dir_name(const char* path) {
  const size_t length = std::strlen(path);
  if (length >= 2) {
    const char last = path[length - 1];
    const bool trailing = last == '/' || last == '\\';
    // Returns a new string in each case, which the caller frees. Only one separator goes, so
    // "src//" becomes "src/", and a single "/" is too short to be changed.
    if (gen_is_root_dir(path, static_cast<int32_t>(length)) != 0) {
      if (!trailing) return gen_strcat2(path, "\\");
    } else if (trailing) {
      return gen_strndup(path, static_cast<int64_t>(length - 1));
    }
  }
  return gen_strdup(path);
}

// Reads with the bounded EINVAL retry.
int32_t read_block(int fd, char* buffer, int32_t count) {
  int32_t result = -1;
  for (int attempt = 0; attempt < kInvalidReadTries; ++attempt) {
    result = gen_read(fd, buffer, static_cast<uint64_t>(count));
    // Any error other than EINVAL ends the tries at once, and the result of the last try is
    // returned.
    if (result >= 0 || errno != EINVAL) break;
  }
  return result;
}

// The mode setters' common step: the base is mode, or the file's current mode
// (0664 when missing) for 0; the bits in clear are removed and those in set
// added. Returns the mode gen_get_mode reported.
int32_t change_mode(const char* path, int32_t mode, int32_t clear, int32_t set) {
  int32_t base = mode;
  // gen_get_mode fills base only when it is 0, so a mode given by the caller is used as it is.
  // Clearing 0222 from 0644 gives 0444, and setting 0440 on 0200 gives 0640.
  const int32_t reported = gen_get_mode(path, &base);
  gen_dir_os_chmod(path, (base & ~clear) | set);
  return reported;
}

// Where a copy stopped.
enum class CopyFailure { None, Source, Target, Transfer };

// Copies source onto target through viewpathing. With replace, a target that
// cannot be created is deleted and created once more. A target that is the
// source itself is refused before anything is created, so it is never emptied.
CopyFailure copy_file(const char* source, const char* target, bool replace) {
  // The source is opened and checked completely before the target is touched, because creating the
  // target empties it.
  const int in = V_open(source, O_RDONLY | gen_dir_os_binary_flag, 0);
  if (in < 0) return CopyFailure::Source;
  // Some platforms open a directory for reading; it must fail here, before
  // the target is created (and truncated), as it does where it cannot open.
  gen_stat_record status;
  if (gen_fstat(in, &status) == 0 && (status.mode & 0xF000) == 0x4000) {
    gen_dir_os_close(in);
    errno = EISDIR;
    return CopyFailure::Source;
  }
  if (gen_dir_os_is_same_file(in, target) != 0) {
    gen_dir_os_close(in);
    errno = EINVAL;
    return CopyFailure::Target;
  }
  int out = V_creat(target, 0666);
  if (out < 0 && replace) {
    // A target that exists but cannot be written blocks its creation; deleting it clears the way
    // for one more try.
    gen_delete_file(target);
    out = V_creat(target, 0666);
  }
  if (out < 0) {
    // Closing may overwrite errno, which has to tell the caller why the target could not be
    // created.
    const int saved = errno;
    gen_dir_os_close(in);
    errno = saved;
    return CopyFailure::Target;
  }
  // Created in the runtime's default mode, which may translate line ends.
  gen_dir_os_set_binary(out);
  char* block = static_cast<char*>(gen_calloc_hook(kCopyBlock, 1));
  CopyFailure failure = CopyFailure::None;
  for (;;) {
    const int32_t count = gen_read(in, block, kCopyBlock);
    if (count == 0) break;
    // A write that takes fewer bytes than were read counts as a failure, the same as a read error.
    if (count < 0 || gen_write(out, block, static_cast<uint64_t>(count)) != count) {
      failure = CopyFailure::Transfer;
      break;
    }
  }
  gen_free_hook(block);
  const int saved = errno;
  gen_dir_os_close(in);
  gen_dir_os_close(out);
  // A partly written target is deleted so that it is not taken for a finished copy. The delete
  // comes after both closes, since some systems refuse to remove an open file.
  if (failure != CopyFailure::None) gen_delete_file(target);
  errno = saved;
  return failure;
}

// Deletes the files directly in dir for which keep(name, full path) is false.
template <class Keep>
void delete_files_where(const char* dir, Keep keep) {
  gen_dir_iterator it;
  // A failed start has allocated nothing, so there is nothing to close.
  if (gen_dir_iter(&it, dir) == 0) return;
  gen_dir_iter_set_options(&it, true, true, false);
  while (const char* name = gen_dir_iter_next(&it)) {
    // Failures to delete a single file are passed over and the walk goes on.
    if (!keep(name, it.full_path)) gen_delete_file(it.full_path);
  }
  gen_dir_iter_close(&it);
}

// Whether the iterator's current entry is a symbolic link or junction.
bool current_is_link(const gen_dir_iterator& it) {
  return it.find_data != nullptr && (gen_dir_os_find_attributes(it.find_data) & GEN_ATTR_REPARSE_POINT) != 0;
}

}  // namespace

// ---- iteration ----

int gen_dir_iter(gen_dir_iterator* it, const char* dir) {
  if (it == nullptr) return 0;
  // The record is overwritten without being read, so an iterator still in use must be closed
  // before it is started again.
  std::memset(it, 0, sizeof *it);
  // The search itself begins in the first gen_dir_iter_next, so the filters can be set in between.
  // Unless changed, only the "." and ".." entries are left out.
  it->search_handle = -1;
  it->skip_dot_entries = 1;
  if (dir == nullptr || gen_isdir(dir) != 1) return 0;
  it->path = gen_strdup(dir);
  return 1;
}

// The extension filters files only; directories are returned whatever their name unless they are
// skipped by option. A null extension lets every file through.
void gen_dir_iter_set_extension(gen_dir_iterator* it, bool skip_files, const char* extension) {
  if (it == nullptr) return;
  it->skip_files = skip_files ? 1 : 0;
  gen_strassign(&it->extension, extension);
}

// Sets all three options at once, so a caller that wants the dot entries left out must say so
// again.
void gen_dir_iter_set_options(gen_dir_iterator* it, bool skip_directories, bool skip_dot_entries,
                              bool skip_vcs_directories) {
  if (it == nullptr) return;
  it->skip_directories = skip_directories ? 1 : 0;
  it->skip_dot_entries = skip_dot_entries ? 1 : 0;
  it->skip_vcs_directories = skip_vcs_directories ? 1 : 0;
}

// Advances to the next entry that passes the filters, or returns null at the end. The full_path of
// the previous entry is freed first, so a caller that wants to keep it must copy it, as
// gen_list_dir does.
const char* gen_dir_iter_next(gen_dir_iterator* it) {
  if (it == nullptr) return nullptr;
  for (;;) {
    it->name = nullptr;
    gen_free_ptr(&it->full_path);
    it->is_directory = 0;
    if (it->path == nullptr) return nullptr;
    // A missing find_data means that the search has not begun. If the first search fails,
    // find_data stays set with the handle at -1, so later calls return null without searching
    // again.
    if (it->find_data == nullptr) {
      it->find_data = gen_calloc_hook(1, gen_dir_os_find_data_size());
      it->search_handle = gen_dir_os_find_first(it->path, it->find_data);
      if (it->search_handle == -1) return nullptr;
    } else if (it->search_handle == -1 || !gen_dir_os_find_next(it->search_handle, it->find_data)) {
      return nullptr;
    }
    const char* name = gen_dir_os_find_name(it->find_data);
    it->name = name;
    // Joined, not resolved: an entry named "~" stays inside the directory.
    it->full_path = gen_path_join(it->path, name);
    it->is_directory = (gen_dir_os_find_attributes(it->find_data) & GEN_ATTR_DIRECTORY) != 0 ? 1 : 0;
    if (it->is_directory != 0) {
      // Tested before the dot entries, which are directories as well, so skipping directories
      // leaves those out too.
      if (it->skip_directories != 0) continue;
      if (it->skip_dot_entries != 0 && is_dot_entry(name)) continue;
      if (it->skip_vcs_directories != 0 && is_vcs_directory(name)) continue;
    } else {
      if (it->skip_files != 0) continue;
      if (it->extension != nullptr && gen_has_extension(name, it->extension) == 0) continue;
    }
    return name;
  }
}

void gen_dir_iter_close(gen_dir_iterator* it) {
  if (it == nullptr) return;
  gen_free_hook(it->path);
  gen_free_hook(it->extension);
  gen_free_hook(it->find_data);
  gen_free_hook(it->full_path);
  // A zero-filled (already closed) record holds no search either.
  if (it->search_handle != -1 && it->search_handle != 0) gen_dir_os_find_close(it->search_handle);
  // Zeroing clears the pointers just freed, so a second close does not free them again, and
  // gen_dir_iter_next finds no path and returns null.
  std::memset(it, 0, sizeof *it);
}

// Returns the number of entries and, if array_out is given, a null-terminated array of full paths;
// the array and its strings belong to the caller. With a null array_out it only counts. The dot
// entries are not filtered out.
int32_t gen_list_dir(const char* dir, char*** array_out) {
  if (array_out != nullptr) *array_out = nullptr;
  gen_dir_iterator it;
  if (gen_dir_iter(&it, dir) == 0) return 0;
  gen_dir_iter_set_options(&it, false, false, false);
  int32_t count = 0;
  int32_t capacity = 0;
  char** entries = nullptr;
  if (array_out != nullptr) {
    capacity = 32;
    entries = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(capacity), sizeof(char*)));
  }
  while (gen_dir_iter_next(&it) != nullptr) {
    if (entries != nullptr) {
      // One slot always stays free for the closing null entry.
      if (count + 1 >= capacity) {
        entries = static_cast<char**>(
            gen_realloc_array(entries, static_cast<uint64_t>(capacity) * 2, sizeof(char*)));
        // The new half is not zeroed by the reallocation, and the closing null entry relies on it
        // being zero.
        std::memset(entries + capacity, 0, static_cast<size_t>(capacity) * sizeof(char*));
        capacity *= 2;
      }
      entries[count] = gen_strdup(it.full_path);
    }
    ++count;
  }
  gen_dir_iter_close(&it);
  if (array_out != nullptr) *array_out = entries;
  return count;
}

// Looks in dir itself first and then, if below is set, through each subdirectory in turn down to
// its end, stopping at the first hit. With several matches the order of the directory listing
// decides. The caller frees the result.
char* gen_find_file_in_tree(const char* dir, const char* name, int access_mode, bool below) {
  if (gen_is_bare_name(name) == 0 || gen_isdir(dir) != 1) return nullptr;
  char* candidate = gen_path_join(dir, name);
  // A directory of the wanted name does not count as a hit, and the search then goes on below.
  if (V_access(candidate, access_mode) == 0 && gen_isdir(candidate) == 0) return candidate;
  gen_free_hook(candidate);
  if (!below) return nullptr;
  gen_dir_iterator it;
  if (gen_dir_iter(&it, dir) == 0) return nullptr;
  // Only directories are of interest here, since the file was already looked for by name.
  gen_dir_iter_set_extension(&it, true, nullptr);
  gen_dir_iter_set_options(&it, false, true, false);
  char* found = nullptr;
  while (found == nullptr && gen_dir_iter_next(&it) != nullptr) {
    found = gen_find_file_in_tree(it.full_path, name, access_mode, true);
  }
  gen_dir_iter_close(&it);
  return found;
}

int gen_dir_is_empty(const char* dir) {
  gen_dir_iterator it;
  // A path that is not a directory gives 0, the same answer as a directory with something in it.
  if (gen_dir_iter(&it, dir) == 0) return 0;
  const bool empty = gen_dir_iter_next(&it) == nullptr;
  gen_dir_iter_close(&it);
  return empty ? 1 : 0;
}

int gen_dir_is_empty2(const char* dir) { return gen_dir_is_empty(dir); }

int gen_is_vcs_name(const char* name) {
  if (name == nullptr) return 0;
  return std::strcmp(name, "CVS") == 0 || std::strcmp(name, "mvc.log") == 0 ||
                 std::strcmp(name, ".svn") == 0
             ? 1
             : 0;
}

// ---- tests ----

int gen_isdir(const char* path) {
  // The -1 for a null or empty path is a third answer, so callers compare with 1 to ask for a
  // directory and with 0 to ask for anything else; a plain truth test would take -1 for yes.
  if (path == nullptr || *path == '\0') return -1;
  char* name = adjusted_dir_name(path);
  int result = 0;
  // The quick attribute query knows nothing of viewpathing, so it is left out while that is
  // active. A -1, from there or from a failed query, leads to gen_stat.
  const int64_t attributes = vp_is_active() == 0 ? gen_dir_os_file_attributes(name) : -1;
  if (attributes != -1) {
    result = (attributes & GEN_ATTR_DIRECTORY) != 0 ? 1 : 0;
  } else {
    gen_stat_record status;
    result = gen_stat(name, &status) == 0 && (status.mode & 0xF000) == 0x4000 ? 1 : 0;
  }
  gen_free_hook(name);
  return result;
}

int gen_isdir_in(const char* dir, const char* name) {
  char* path = gen_path_resolve(dir, name);
  const int result = gen_isdir(path);
  gen_free_hook(path);
  return result;
}

int gen_isdir_path(const char* path) { return gen_isdir(path); }

int gen_file_exists(const char* program_path) {
  if (program_path == nullptr || *program_path == '\0') return -1;
  // Only the last part of the path is searched for a dot, so one in a directory name does not keep
  // the program suffix from being added.
  const bool has_dot = std::strchr(gen_basename(program_path), '.') != nullptr;
  char* name = has_dot ? gen_strdup(program_path) : gen_strcat2(program_path, gen_dir_os_program_suffix);
  const int64_t attributes = gen_dir_os_file_attributes(name);
  gen_free_hook(name);
  if (attributes == -1) return -1;
  return attributes == GEN_ATTR_DIRECTORY ? 0 : 1;
}

int gen_exists(const char* path) {
  // Keeps errno, so the test can be made between a failure and its report.
  const int saved = errno;
  const int result = V_access(path, 0) == 0 ? 1 : 0;
  errno = saved;
  return result;
}

int gen_is_newer(const char* path_a, const char* path_b) {
  gen_stat_record a;
  gen_stat_record b;
  // The first path is tested first, so if both are missing the answer is -1. A missing second path
  // counts as older, and equal times give 0.
  if (gen_stat(path_a, &a) != 0) return -1;
  if (gen_stat(path_b, &b) != 0) return 1;
  return a.modification_time > b.modification_time ? 1 : 0;
}

int gen_is_newer_than(const char* path, int64_t time) {
  gen_stat_record status;
  if (gen_stat(path, &status) != 0) return -1;
  return status.modification_time > time ? 1 : 0;
}

// The library's callers are written for a platform without links; these keep
// that answer everywhere.
int gen_has_symlinks(const char*) { return 0; }
int gen_readlink() { return -1; }
int gen_resolve_links(const char*, char*, int32_t) { return -1; }

// ---- modes ----

int32_t gen_get_mode(const char* path, int32_t* mode_inout) {
  gen_stat_record status;
  const bool present = gen_stat(path, &status) == 0;
  const int32_t mode = present ? status.mode : 0;
  // An in-out value other than 0 is left alone, which is how change_mode lets a given mode win
  // over the file's own. A missing file yields 0664 here but 0 as the return value, and
  // gen_delete_file uses that 0 to see that there is no mode to restore.
  if (mode_inout != nullptr && *mode_inout == 0) *mode_inout = present ? mode : kMissingFileMode;
  return mode;
}

int32_t gen_chmod_remove_read(const char* path, int32_t mode) { return change_mode(path, mode, 0444, 0); }
int32_t gen_chmod_remove_write(const char* path, int32_t mode) { return change_mode(path, mode, 0222, 0); }
int32_t gen_chmod_add_read(const char* path, int32_t mode) { return change_mode(path, mode, 0, 0440); }
int32_t gen_chmod_add_write(const char* path, int32_t mode) { return change_mode(path, mode, 0, 0220); }
// Starts from the file's present mode: 0644 becomes 0754, with nothing added for others.
int32_t gen_chmod_add_exec(const char* path) { return change_mode(path, 0, 0, 0110); }
int32_t gen_chmod_add_rw(const char* path, int32_t mode) { return change_mode(path, mode, 0, 0660); }
// Takes write permission from group and others and makes sure that the owner has it: both 0666 and
// 0444 become 0644.
int32_t gen_chmod_owner_write(const char* path, int32_t mode) { return change_mode(path, mode, 0022, 0200); }

int32_t gen_copy_mode(const char* target, const char* source) {
  gen_stat_record status;
  if (gen_stat(source, &status) != 0) return 0;
  gen_dir_os_chmod(target, status.mode);
  return status.mode;
}

// ---- directories ----

int gen_mkdir(const char* path, int32_t mode) { return gen_dir_os_mkdir(path, mode); }

int gen_mkdir_exist_ok(const char* path, int32_t mode) {
  if (path == nullptr || *path == '\0') return -1;
  char* name = adjusted_dir_name(path);
  int result = 0;
  // An existing directory counts as success, but a file of that name does not, hence the second
  // test after EEXIST.
  if (gen_dir_os_mkdir(name, mode) != 0) result = errno == EEXIST && gen_isdir(name) == 1 ? 0 : -1;
  gen_free_hook(name);
  return result;
}

int gen_mkdir_p(const char* path, int32_t mode) {
  if (path == nullptr || *path == '\0') return -1;
  char* parent = gen_dirname(path);
  // The recursion stops at an empty parent, at an existing one, or at a path that is its own
  // parent, such as a root.
  if (parent != nullptr && *parent != '\0' && std::strcmp(parent, path) != 0 && gen_isdir(parent) != 1) {
    // The parent's result is not looked at: if it could not be made, creating the last directory
    // fails as well and reports it.
    gen_mkdir_p(parent, mode);
  }
  gen_free_hook(parent);
  return gen_mkdir_exist_ok(path, mode);
}

int gen_mkdir_parents(const char* path, int32_t mode) {
  // Gives 1 for success, unlike gen_mkdir_p, which gives 0. The empty path counts as success
  // because it ends the recursion for a relative name without a directory part.
  if (path == nullptr || *path == '\0' || gen_isdir(path) == 1) return 1;
  char* parent = gen_dirname(path);
  bool parent_ok = true;
  if (parent != nullptr && std::strcmp(parent, path) != 0) parent_ok = gen_mkdir_parents(parent, mode) == 1;
  gen_free_hook(parent);
  // If a parent failed, the directory itself is not tried.
  return parent_ok && gen_mkdir_exist_ok(path, mode) == 0 ? 1 : 0;
}

// ---- deletion ----

int gen_delete_file(const char* path) {
  // Refuses directories and also null or empty paths, for which gen_isdir gives -1.
  if (gen_isdir(path) != 0) return -1;
  if (V_unlink(path) == 0) return 0;
  // The second try is made with read and write permission added. If that fails too, the old mode
  // is put back and errno is kept from the failed unlink.
  const int32_t before = gen_chmod_add_rw(path, 0);
  if (V_unlink(path) == 0) return 0;
  const int saved = errno;
  if (before != 0) gen_dir_os_chmod(path, before);
  errno = saved;
  return -1;
}

int gen_delete_tree(const char* dir, bool remove_dir) {
  // A link named as the tree is removed itself; nothing behind it is touched.
  if (remove_dir && gen_dir_os_is_link(dir) != 0) return gen_dir_os_remove_link(dir);
  gen_dir_iterator it;
  if (gen_dir_iter(&it, dir) != 0) {
    // The dot entries must stay out, since the recursion below would otherwise leave the tree
    // through "..".
    gen_dir_iter_set_options(&it, false, true, false);
    while (gen_dir_iter_next(&it) != nullptr) {
      // Tested before is_directory, because a link to a directory can carry both marks, and going
      // into it would delete files outside the tree.
      if (current_is_link(it)) {
        gen_dir_os_remove_link(it.full_path);
      } else if (it.is_directory != 0) {
        gen_rmdir_tree(it.full_path);
      } else {
        gen_delete_file(it.full_path);
      }
    }
    // Closed before the directory is removed, as an open search can keep a directory in use.
    gen_dir_iter_close(&it);
  }
  // Failures on single entries are not collected. Anything left behind makes the final rmdir fail,
  // while with remove_dir false the result is 0 in any case.
  return remove_dir ? gen_dir_os_rmdir(dir) : 0;
}

int gen_rmdir_tree(const char* dir) { return gen_delete_tree(dir, true); }
int gen_empty_tree(const char* dir) { return gen_delete_tree(dir, false); }

int gen_delete_files(const char* dir) {
  delete_files_where(dir, [](const char*, const char*) { return false; });
  return 0;
}

int gen_delete_files_except(const char* dir, const char* keep1, const char* keep2, const char* keep3) {
  // Both sides in normalised form, so that separators and "." steps do not
  // make a kept file look different.
  char* kept[3] = {gen_path_normalize(gen_strdup(keep1)), gen_path_normalize(gen_strdup(keep2)),
                   gen_path_normalize(gen_strdup(keep3))};
  delete_files_where(dir, [&kept](const char*, const char* full_path) {
    char* candidate = gen_path_normalize(gen_strdup(full_path));
    bool keep = false;
    // Whole paths are compared, so a kept file has to be given with its directory: when dir is
    // "out", "out/a.txt" is kept and a bare "a.txt" matches nothing.
    for (const char* k : kept) keep = keep || (k != nullptr && std::strcmp(k, candidate) == 0);
    gen_free_hook(candidate);
    return keep;
  });
  for (char* k : kept) gen_free_hook(k);
  return 0;
}

int gen_delete_files_with_ext(const char* dir, const char* extension) {
  delete_files_where(dir, [extension](const char* name, const char*) {
    // The callback answers whether to keep a file, so the extension test is turned round: a file
    // without the extension stays.
    return gen_has_extension(name, extension) == 0;
  });
  return 0;
}

// ---- moving ----

int gen_move_file(const char* source, const char* target) {
  // An existing directory as target is refused, and so is a source that is a directory or an empty
  // path.
  if (gen_isdir(target) == 1 || gen_isdir(source) != 0) return -1;
  if (gen_dir_os_rename(source, target) == 0) return 0;
  // Saved because the checks below may change errno, and the caller should see why the first
  // rename failed.
  const int error = errno;
  // The target is removed only when it alone is in the way: a missing source
  // or a move to another device must leave it as it is.
  if (gen_dir_os_rename_blocked_by_target(target, error) && gen_dir_os_file_attributes(source) != -1 &&
      gen_dir_os_file_attributes(target) != -1) {
    gen_delete_file(target);
    return gen_dir_os_rename(source, target);
  }
  errno = error;
  return -1;
}

int gen_move_file_transacted(const char* source, const char* target) {
  // The plain move is the fallback when the transacted one does not succeed, whatever the reason.
  if (gen_dir_os_move_transacted(source, target) == 0) return 0;
  return gen_move_file(source, target);
}

int gen_move_or_copy_file(const char* source, const char* target) {
  if (gen_move_file(source, target) == 0) return 0;
  // What the move refuses (a directory on either side) is not copied either:
  // the copy would create the target before finding out.
  if (gen_isdir(target) == 1 || gen_isdir(source) != 0) return -1;
  if (gen_copy_file_raw(source, target) != 0) return -1;
  // The source is deleted only after the copy reported success. If that delete fails the result is
  // -1 although the target is there, so both files may exist after a failure.
  return gen_delete_file(source) == 0 ? 0 : -1;
}

int gen_move_files(const char* source_dir, const char* target_dir, const char* extension) {
  // The extension "*" stands for all files and bypasses the extension test.
  const bool all = extension != nullptr && std::strcmp(extension, "*") == 0;
  gen_dir_iterator it;
  if (gen_dir_iter(&it, source_dir) == 0) return 0;
  gen_dir_iter_set_options(&it, true, true, false);
  while (const char* name = gen_dir_iter_next(&it)) {
    if (!all && gen_has_extension(name, extension) == 0) continue;
    char* target = gen_path_join(target_dir, name);
    // A file that cannot be moved is passed over, and the function returns 0 all the same.
    gen_move_or_copy_file(it.full_path, target);
    gen_free_hook(target);
  }
  gen_dir_iter_close(&it);
  return 0;
}

// ---- copying, comparing ----

int gen_copy_file(const char* source, const char* target) {
  return copy_file(source, target, false) == CopyFailure::None ? 0 : -1;
}

int gen_copy_file_keep_mode(const char* source, const char* target) {
  if (gen_copy_file(source, target) != 0) return -1;
  // Done after the copy, when the target is closed. A mode that cannot be copied does not make the
  // copy fail.
  gen_copy_mode(target, source);
  return 0;
}

int gen_copy_file_replace(const char* source, const char* target) {
  // Cleared so that a failure which sets no errno can be recognised below and given a fitting
  // value: ENOENT for the source, EPERM for the rest.
  errno = 0;
  const CopyFailure failure = copy_file(source, target, true);
  if (failure == CopyFailure::None) {
    gen_copy_mode(target, source);
    return 0;
  }
  if (errno == 0) errno = failure == CopyFailure::Source ? ENOENT : EPERM;
  return -1;
}

// Gives 0 for equal contents, 1 for different ones and -1 when a file cannot be opened or read.
int gen_compare_files(const char* path_a, const char* path_b) {
  const char* paths[2] = {path_a, path_b};
  int fds[2] = {-1, -1};
  gen_stat_record status[2];
  for (int i = 0; i < 2; ++i) {
    // Opened only if its status could be read, because the sizes are compared before the contents.
    if (gen_stat(paths[i], &status[i]) == 0) fds[i] = gen_open(paths[i], O_RDONLY | gen_dir_os_binary_flag, 0);
    if (fds[i] < 0) {
      gen_error("Could not open file: %s", paths[i] != nullptr ? paths[i] : "(null)");
      // When the second file fails, the first one is already open and has to be closed.
      if (i == 1) gen_dir_os_close(fds[0]);
      return -1;
    }
  }
  int result = 0;
  if (status[0].size != status[1].size) {
    result = 1;
  } else {
    // One allocation holds both blocks, the second file's starting at kCopyBlock.
    char* blocks = static_cast<char*>(gen_calloc_hook(2, kCopyBlock));
    for (;;) {
      const int32_t count = read_block(fds[0], blocks, kCopyBlock);
      if (count < 0) {
        result = -1;
        break;
      }
      if (count == 0) break;
      // Asks for as many bytes as the first file gave. The sizes are equal at this point, so a
      // shorter read is treated as an error and not as a difference.
      if (read_block(fds[1], blocks + kCopyBlock, count) != count) {
        result = -1;
        break;
      }
      if (std::memcmp(blocks, blocks + kCopyBlock, static_cast<size_t>(count)) != 0) {
        result = 1;
        break;
      }
    }
    gen_free_hook(blocks);
  }
  gen_dir_os_close(fds[0]);
  gen_dir_os_close(fds[1]);
  return result;
}

// ---- times ----

int gen_touch(const char* path) {
  // O_EXCL makes the open succeed only for a new file, which needs no further time setting. EEXIST
  // leads to the branch that sets the times of the existing one.
  const int fd = V_open(path, O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    gen_dir_os_close(fd);
    return 0;
  }
  if (errno != EEXIST) return -1;
  errno = 0;
  int result = gen_set_file_times(path, 0, 0, true);
  // Refused for lack of permission: read and write are added for one more try, and the former mode
  // is put back whatever its result.
  if (result != 0 && errno == EACCES) {
    const int32_t before = gen_chmod_add_rw(path, 0);
    result = gen_set_file_times(path, 0, 0, true);
    const int saved = errno;
    gen_dir_os_chmod(path, before);
    errno = saved;
  }
  return result;
}

int gen_set_file_times(const char* path, int64_t access_time, int64_t modification_time, bool now) {
  return gen_dir_os_set_file_times(path, access_time, modification_time, now);
}

int gen_copy_file_times(const char* source, const char* target) {
  const int saved = errno;
  gen_stat_record status;
  int result = -1;
  if (gen_stat(source, &status) == 0) {
    result = gen_set_file_times(target, status.access_time, status.modification_time, false);
  }
  // errno is restored even after a failure, so the return value is the only sign of one.
  errno = saved;
  return result;
}
