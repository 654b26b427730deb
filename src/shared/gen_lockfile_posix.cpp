// Lock files on POSIX. There is no delete-on-close and no share-deny: the
// holder keeps an exclusive flock on the file, a reader that cannot get a
// shared flock treats the file as held, and a release unlinks the file
// before closing it (a holder that dies without releasing leaves the file,
// which the stale-lock rules then break). Names can be removed while a file
// is open, so a new lock counts only once its name still leads to it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/gen_lockfile_os.h"
#include "shared/gen_viewpath.h"

namespace {

std::string host_name(const char* path) {
  std::string name = path;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

int flock_retrying(int fd, int operation) {
  int result;
  while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return result;
}

uint64_t fsid_of(const char* path) {
  struct statvfs info = {};
  if (::statvfs(path, &info) != 0) return 0;
  return static_cast<uint64_t>(info.f_fsid);
}

}  // namespace

GenLockCreate gen_os_lock_create(const char* path, intptr_t* handle_out) {
  *handle_out = -1;
  const std::string name = host_name(path);
  int fd;
  while ((fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644)) < 0 && errno == EINTR) {
  }
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ENOSPC || error == EDQUOT) {
      return GenLockCreate::HardError;
    }
    return GenLockCreate::Busy;
  }
  // Readers hold a shared lock only for the moment of reading the record.
  if (flock_retrying(fd, LOCK_EX) != 0) {
    ::unlink(name.c_str());
    ::close(fd);
    return GenLockCreate::Busy;
  }
  // Someone who took the new file for a stale one may have removed it by
  // name (and made another) before it was locked: then it is no lock, and
  // the name is no longer ours to remove.
  struct stat held = {};
  struct stat named = {};
  if (::fstat(fd, &held) != 0 || ::lstat(name.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    ::close(fd);
    return GenLockCreate::Lost;
  }
  *handle_out = fd;
  return GenLockCreate::Created;
}

bool gen_os_lock_write(intptr_t handle, const void* data, int32_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t written = ::write(static_cast<int>(handle), p, static_cast<size_t>(n));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    p += written;
    n -= static_cast<int32_t>(written);
  }
  return true;
}

bool gen_os_lock_release(intptr_t handle, const char* path) {
  // Unlinked while still locked, so nobody can take the old file for a stale one.
  ::unlink(host_name(path).c_str());
  return ::close(static_cast<int>(handle)) == 0;
}

// Closing a copy leaves the holder's flock in place: it belongs to the open
// file, which the holder's descriptor keeps.
bool gen_os_lock_close(intptr_t handle) { return ::close(static_cast<int>(handle)) == 0; }

int gen_os_lock_open_unheld(const char* path) {
  // A FIFO would block the open, a link could lead anywhere: neither is a
  // lock file of ours, and both count as held.
  const int fd = V_open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0660);
  if (fd < 0) return -1;
  struct stat status = {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flock_retrying(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int32_t gen_os_lock_read(int fd, void* buffer, int32_t n) {
  auto* p = static_cast<char*>(buffer);
  int32_t total = 0;
  while (total < n) {
    const ssize_t got = ::read(fd, p + total, static_cast<size_t>(n - total));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<int32_t>(got);
  }
  return total;
}

void gen_os_lock_close_read(int fd) { ::close(fd); }

uint64_t gen_os_volume_serial() {
  const uint64_t root = fsid_of("/");
  return root != 0 ? root : fsid_of(".");
}

int32_t gen_os_lock_last_error() { return errno; }
