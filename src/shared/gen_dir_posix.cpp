/*
 * Carries out directory listing, attribute, link, mode, rename and time operations with POSIX
 * system calls, after os_name has turned the caller's names into '/' form. A listing starts in
 * gen_dir_os_find_first, which reads the directory, gives each entry an attribute word, sorts the
 * entries and returns the heap-allocated Listing as the handle. gen_dir_os_find_next moves through
 * it and copies one entry at a time into the caller's record, from which the name and attribute
 * accessors read. gen_dir_os_find_close frees the Listing, so it must come last and only once per
 * handle. The other functions keep no state between calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_dir_os.h"

const int gen_dir_os_binary_flag = 0;
const int gen_dir_os_text_flag = 0;
const char* const gen_dir_os_program_suffix = "";

namespace {

// Names arrive in either separator form; the system knows only '/'.
std::string os_name(const char* name) {
  std::string converted(name);
  std::replace(converted.begin(), converted.end(), '\\', '/');
  return converted;
}

// The find record of this platform: the entry's name and its attribute word.
struct FindRecord {
  char name[256];
  uint32_t attributes;
};

struct Entry {
  std::string name;
  uint32_t attributes;
};

// A listing read whole at the start, so that removing entries while walking
// it is safe, and sorted so that walks visit names in the same order as on
// the Windows file systems.
struct Listing {
  std::vector<Entry> entries;
  // Index of the entry last copied into the find record, not of the one after it; it equals
  // entries.size() once the walk has ended.
  size_t next = 0;
};

uint32_t attributes_from_mode(mode_t mode) {
  return S_ISDIR(mode) ? GEN_ATTR_DIRECTORY : GEN_ATTR_NORMAL;
}

// A link reports the reparse bit, plus the directory bit when it leads to a
// directory, as a Windows directory link does.
uint32_t link_attributes(const std::string& full) {
  struct stat target {};
  uint32_t attributes = GEN_ATTR_REPARSE_POINT;
  // stat follows the link, so a dangling link fails here and keeps only the reparse bit, while a
  // link to a directory yields 0x400 | 0x10 = 0x410.
  if (::stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attributes |= GEN_ATTR_DIRECTORY;
  return attributes;
}

uint32_t entry_attributes(const std::string& dir, const dirent* entry) {
  const std::string full = dir + "/" + entry->d_name;
  // d_type usually spares a system call per entry. Some file systems report DT_UNKNOWN, and then
  // lstat decides, because stat would hide that the entry is a link.
  switch (entry->d_type) {
    case DT_DIR:
      return GEN_ATTR_DIRECTORY;
    case DT_LNK:
      return link_attributes(full);
    case DT_UNKNOWN: {
      struct stat status {};
      if (::lstat(full.c_str(), &status) != 0) return GEN_ATTR_NORMAL;
      if (S_ISLNK(status.st_mode)) return link_attributes(full);
      return attributes_from_mode(status.st_mode);
    }
    default:
      return GEN_ATTR_NORMAL;
  }
}

int dot_rank(const std::string& name) {
  if (name == ".") return 0;
  if (name == "..") return 1;
  return 2;
}

// Upper-casing decides where punctuation falls: '_' (0x5F) sorts after 'Z' (0x5A), so "ab" comes
// before "_a". A name that is a prefix of another comes first, and names differing only in case
// fall back to byte order, so that distinct names never tie.
bool entry_before(const Entry& a, const Entry& b) {
  const int rank_a = dot_rank(a.name);
  const int rank_b = dot_rank(b.name);
  if (rank_a != rank_b) return rank_a < rank_b;
  const size_t n = std::min(a.name.size(), b.name.size());
  for (size_t i = 0; i < n; ++i) {
    // toupper is undefined for negative values other than EOF, which bytes above 0x7F would give
    // where char is signed.
    const int ca = std::toupper(static_cast<unsigned char>(a.name[i]));
    const int cb = std::toupper(static_cast<unsigned char>(b.name[i]));
    if (ca != cb) return ca < cb;
  }
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

void load_entry(const Listing* listing, void* find_data) {
  const Entry& entry = listing->entries[listing->next];
  auto* record = static_cast<FindRecord*>(find_data);
  const size_t length = std::min(entry.name.size(), sizeof record->name - 1);
  std::memcpy(record->name, entry.name.data(), length);
  record->name[length] = '\0';
  record->attributes = entry.attributes;
}

}  // namespace

uint64_t gen_dir_os_find_data_size() { return sizeof(FindRecord); }

intptr_t gen_dir_os_find_first(const char* dir, void* find_data) {
  if (dir == nullptr || find_data == nullptr) return -1;
  const std::string name = os_name(dir);
  DIR* stream = ::opendir(name.c_str());
  if (stream == nullptr) return -1;
  auto* listing = new Listing;
  while (const dirent* entry = ::readdir(stream)) {
    // The name is copied into a std::string because the dirent may be overwritten by the next
    // readdir and is gone after closedir.
    listing->entries.push_back({entry->d_name, entry_attributes(name, entry)});
  }
  ::closedir(stream);
  if (listing->entries.empty()) {
    delete listing;
    errno = ENOENT;
    return -1;
  }
  std::sort(listing->entries.begin(), listing->entries.end(), entry_before);
  load_entry(listing, find_data);
  // -1 can serve as the failure value because no aligned heap pointer equals it.
  return reinterpret_cast<intptr_t>(listing);
}

bool gen_dir_os_find_next(intptr_t handle, void* find_data) {
  if (handle == -1 || find_data == nullptr) return false;
  auto* listing = reinterpret_cast<Listing*>(handle);
  // With three entries, next goes 0, 1, 2; the following call sees 3 >= 3, parks next at 3 and
  // returns false, as does each later call. The record then still holds the last entry.
  if (listing->next + 1 >= listing->entries.size()) {
    listing->next = listing->entries.size();
    return false;
  }
  ++listing->next;
  load_entry(listing, find_data);
  return true;
}

void gen_dir_os_find_close(intptr_t handle) {
  if (handle != -1) delete reinterpret_cast<Listing*>(handle);
}

const char* gen_dir_os_find_name(const void* find_data) {
  return static_cast<const FindRecord*>(find_data)->name;
}

uint32_t gen_dir_os_find_attributes(const void* find_data) {
  return static_cast<const FindRecord*>(find_data)->attributes;
}

// stat follows links, so the reparse bit never appears here and a dangling link gives -1;
// gen_dir_os_is_link answers for the link itself.
int64_t gen_dir_os_file_attributes(const char* path) {
  if (path == nullptr) return -1;
  struct stat status {};
  if (::stat(os_name(path).c_str(), &status) != 0) return -1;
  return attributes_from_mode(status.st_mode);
}

int gen_dir_os_is_link(const char* path) {
  if (path == nullptr) return 0;
  struct stat status {};
  return ::lstat(os_name(path).c_str(), &status) == 0 && S_ISLNK(status.st_mode) ? 1 : 0;
}

int gen_dir_os_remove_link(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // unlink acts on the name itself, so a link to a directory goes and the directory stays. It
  // would remove a plain file too, so the caller must already know that path is a link.
  return ::unlink(os_name(path).c_str());
}

int gen_dir_os_mkdir(const char* path, int32_t mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The mask keeps the permission, set-id and sticky bits and drops file-type bits. The process
  // umask still clears bits here, unlike in chmod.
  return ::mkdir(os_name(path).c_str(), static_cast<mode_t>(mode & 07777));
}

int gen_dir_os_rmdir(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::rmdir(os_name(path).c_str());
}

int gen_dir_os_chmod(const char* path, int32_t mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::chmod(os_name(path).c_str(), static_cast<mode_t>(mode & 07777));
}

int gen_dir_os_close(int fd) { return ::close(fd); }

void gen_dir_os_set_binary(int) {}

int gen_dir_os_rename(const char* source, const char* target) {
  if (source == nullptr || target == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return std::rename(os_name(source).c_str(), os_name(target).c_str());
}

// rename replaces an existing file by itself, so a failure here (permissions,
// another device, a missing source) is never cured by removing the target.
bool gen_dir_os_rename_blocked_by_target(const char*, int) { return false; }

// rename is already atomic; the caller falls back to it.
int gen_dir_os_move_transacted(const char*, const char*) { return -1; }

int gen_dir_os_is_same_file(int fd, const char* path) {
  if (fd < 0 || path == nullptr) return 0;
  struct stat open_status {};
  struct stat path_status {};
  if (::fstat(fd, &open_status) != 0) return 0;
  if (::stat(os_name(path).c_str(), &path_status) != 0) return 0;
  // Device and inode together identify a file, so a hard link or a symbolic link leading to the
  // open file also counts as the same.
  return open_status.st_dev == path_status.st_dev && open_status.st_ino == path_status.st_ino ? 1 : 0;
}

int gen_dir_os_set_file_times(const char* path, int64_t access_time, int64_t modification_time,
                          bool now) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(access_time);
  times[1].tv_sec = static_cast<time_t>(modification_time);
  // A null times pointer makes the system use the current time, and both given times are then
  // ignored. Flag 0 follows links, so the target's times change, not the link's.
  return ::utimensat(AT_FDCWD, os_name(path).c_str(), now ? nullptr : times, 0);
}
