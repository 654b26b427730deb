// POSIX: the shared temporary directory is open to every user, so zone
// files go into a directory of the user's own (mode 0700) inside it, and a
// file or directory that another user owns is not trusted.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

bool sr_os_owned_by_user(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}
