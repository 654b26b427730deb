// POSIX: the shared temporary directory is open to every user, so zone
// files go into a directory of the user's own (mode 0700) inside it, and a
// file or directory that another user owns is not trusted.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "services/servicerouter_proxy/sr_zonefile_os.h"
#include "shared/gen_format.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"

char* sr_os_zone_directory(const char* tmpdir) {
  char* dir = gen_asprintf("%s/svc_router.%u", tmpdir, static_cast<unsigned>(::geteuid()));
  if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
    gen_error("Cannot create the service-router directory %s", dir);
    gen_free_hook(dir);
    return nullptr;
  }
  struct stat st;
  if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    gen_error("Refusing the service-router directory %s: not a private directory of this user",
              dir);
    gen_free_hook(dir);
    return nullptr;
  }
  return dir;
}

SrZoneFileKind sr_os_zone_file_kind(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return SrZoneFileKind::kMissing;
  if (S_ISLNK(st.st_mode)) return SrZoneFileKind::kLink;
  if (!S_ISREG(st.st_mode)) return SrZoneFileKind::kNotAFile;
  return st.st_uid == ::geteuid() ? SrZoneFileKind::kOwnFile : SrZoneFileKind::kOtherUsers;
}

bool sr_os_process_of_user(int32_t pid) {
  if (pid <= 0) return false;
  // A process's /proc entry belongs to its user. The permission to signal
  // it is no answer: root may signal every process.
  struct stat st;
  const std::string entry = "/proc/" + std::to_string(pid);
  if (::stat(entry.c_str(), &st) == 0) return st.st_uid == ::geteuid();
  if (::stat("/proc/self", &st) == 0) return false;  // /proc is there: no such process
  return ::kill(pid, 0) == 0;
}
