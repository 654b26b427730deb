/*
 * Publishes a service router's port and process id in a small attribute file per zone, and finds,
 * locks and removes that file. Each entry point turns the zone name into paths through zone_files,
 * which checks the name and places the file in the zone directory. ServiceRouterFile serves the
 * process that announces its own port, with locks that do not wait, while the free functions work
 * from a zone name alone and wait for their locks.
 */
#include "services/servicerouter_proxy/sr_zonefile.h"

#include <cstring>

#include "services/servicerouter_proxy/sr_zonefile_os.h"
#include "shared/attrfile/attribute_file.h"
#include "shared/gen_dir.h"
#include "shared/gen_lockfile.h"
#include "shared/gen_path.h"
#include "shared/gen_tempname.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

namespace {

constexpr const char* kContextName = "Service Router";
constexpr int32_t kLockWaitSeconds = 20;
constexpr int32_t kStaleSeconds = 60;

// A zone name names a file in the zone directory, never a path out of it.
bool zone_name_allowed(const char* zone) {
  // Two dots are refused anywhere, so "a..b" fails as "../a" does, while "a.b" passes.
  return std::strchr(zone, '/') == nullptr && std::strchr(zone, '\\') == nullptr &&
         std::strstr(zone, "..") == nullptr;
}

// The file of one variant, or null when the zone name is refused or the
// directory cannot be used. A null zone gives the file without a zone.
char* zone_file(const char* zone, const char* startupPath, const char* routerDir, int32_t variant) {
  char* name = zoneNameToFileName(zone, startupPath, routerDir, variant);
  // A null name is an error only if a zone was given. Without one the code goes on and yields the
  // plain "svc" file.
  if (zone != nullptr && name == nullptr) return nullptr;
  char* file = serviceRouterFileName(name);
  gen_free_ptr(&name);
  return file;
}

// The zone variant's file and, when it names another one, the shared
// variant's (else null). False when there is no zone file to use.
bool zone_files(const char* zone, const char* startupPath, const char* routerDir, char** zoneOut,
                char** sharedOut) {
  *zoneOut = zone_file(zone, startupPath, routerDir, kSRZoneVariant);
  *sharedOut = zone_file(zone, startupPath, routerDir, kSRSharedVariant);
  // zoneNameToFileName ignores the variant, so the two paths come out equal and the second is
  // dropped. Keeping both would make the callers lock, write and unlink the same file twice.
  if (*sharedOut != nullptr && *zoneOut != nullptr && std::strcmp(*sharedOut, *zoneOut) == 0) {
    gen_free_ptr(sharedOut);
  }
  // A shared path is of no use without a zone path; releasing it here lets callers return on false
  // with nothing to free.
  if (*zoneOut == nullptr) gen_free_ptr(sharedOut);
  return *zoneOut != nullptr;
}

// Reads the file into attributes when it is a plain file of this user.
bool read_zone_file(AttributeFile* attributes, const char* file) {
  const char* why = nullptr;
  // A missing file is an ordinary case and stays silent. The kinds that are present but not
  // accepted are named in a warning, and neither they nor a missing file are opened.
  switch (sr_os_zone_file_kind(file)) {
    case SrZoneFileKind::kMissing:
      return false;
    case SrZoneFileKind::kOwnFile:
      return attributes->readFile(file);
    case SrZoneFileKind::kLink:
      why = "it is a symbolic link";
      break;
    case SrZoneFileKind::kNotAFile:
      why = "it is not a regular file";
      break;
    case SrZoneFileKind::kOtherUsers:
      why = "it belongs to another user";
      break;
  }
  gen_warning("Ignoring the service-router file %s: %s", file, why);
  return false;
}

int32_t or_zero(int32_t value) { return value == -1 ? 0 : value; }

}  // namespace

char* zoneNameToFileName(const char* zone, const char* /*startupPath*/, const char* /*routerDir*/,
                         int32_t /*variant*/) {
  if (zone == nullptr) {
    gen_error("Non-IDE app attemp to call zoneNameToFileName");
    return nullptr;
  }
  if (!zone_name_allowed(zone)) {
    gen_error("Refusing the service-router zone name \"%s\"", zone);
    return nullptr;
  }
  return gen_strdup(zone);
}

// Zone "z1" gives svc_z1 in the zone directory; a null or empty name gives svc. The caller owns
// the result, which is null when there is no temporary or zone directory.
char* serviceRouterFileName(const char* name) {
  const char* tmp = gen_tmpdir(nullptr);
  if (tmp == nullptr) return nullptr;
  char* dir = sr_os_zone_directory(tmp);
  if (dir == nullptr) return nullptr;
  char* file = gen_path_join(dir, "svc");
  gen_free_hook(dir);
  if (name != nullptr && name[0] != '\0') file = gen_strcat3_free(file, "_", name);
  return file;
}

// The zone file is locked before the shared one, each with its own wait limit. A false result can
// leave the zone lock held if only the shared lock failed; the lock record shows this, and
// unlockServiceRouterFile releases it.
bool lockServiceRouterFile(ServiceRouterFileLock* lock, const char* zone, const char* startupPath,
                           const char* routerDir) {
  *lock = ServiceRouterFileLock();
  char* zoneFile = nullptr;
  char* sharedFile = nullptr;
  if (!zone_files(zone, startupPath, routerDir, &zoneFile, &sharedFile)) return false;
  lock->locked =
      gen_lockfile(zoneFile, &lock->lockHandle, kLockWaitSeconds, kStaleSeconds, nullptr);
  bool result = lock->locked;
  if (result && sharedFile != nullptr) {
    lock->sharedLocked =
        gen_lockfile(sharedFile, &lock->sharedLockHandle, kLockWaitSeconds, kStaleSeconds, nullptr);
    result = lock->sharedLocked;
  }
  gen_free_ptr(&zoneFile);
  gen_free_ptr(&sharedFile);
  return result;
}

bool unlockServiceRouterFile(ServiceRouterFileLock* lock) {
  bool ok = true;
  // The unlock call stands before "&& ok" so that the second lock is released even if the first
  // release failed. The record is then reset, which makes a repeated call do nothing and return
  // true.
  if (lock->locked) ok = gen_unlockfile(lock->lockHandle) && ok;
  if (lock->sharedLocked) ok = gen_unlockfile(lock->sharedLockHandle) && ok;
  *lock = ServiceRouterFileLock();
  return ok;
}

// Returns 0 when there is no usable file, no port in it, or no matching process.
int32_t readServiceRouterPort(const char* zone, const char* startupPath, const char* routerDir) {
  char* zoneFile = nullptr;
  char* sharedFile = nullptr;
  if (!zone_files(zone, startupPath, routerDir, &zoneFile, &sharedFile)) return 0;
  auto* attributes = new AttributeFile(kContextName, nullptr, false);
  bool read = read_zone_file(attributes, zoneFile);
  // The shared file is tried only if the zone file could not be read, not if its process is gone.
  // A new attribute object keeps anything left from the failed read out of the result.
  if (!read && sharedFile != nullptr) {
    delete attributes;
    attributes = new AttributeFile(kContextName, nullptr, false);
    read = read_zone_file(attributes, sharedFile);
  }
  int32_t result = 0;
  if (read) {
    const int32_t port = or_zero(attributes->root()->getInt32Required("Port", -1));
    const int32_t pid = or_zero(attributes->root()->getInt32Required("Pid", -1));
    // A file can outlive the router that wrote it, so the port counts only while the recorded id
    // is accepted as a process of this user.
    if (sr_os_process_of_user(pid)) result = port;
  }
  delete attributes;
  gen_free_ptr(&zoneFile);
  gen_free_ptr(&sharedFile);
  return result;
}

void removeServiceRouterFiles(const char* zone, const char* startupPath, const char* routerDir) {
  char* zoneFile = nullptr;
  char* sharedFile = nullptr;
  if (!zone_files(zone, startupPath, routerDir, &zoneFile, &sharedFile)) return;
  (void)V_unlink(zoneFile);
  if (sharedFile != nullptr) (void)V_unlink(sharedFile);
  gen_free_ptr(&zoneFile);
  gen_free_ptr(&sharedFile);
}

ServiceRouterFile::ServiceRouterFile(int32_t port, const char* zone, const char* startupPath,
                                     const char* routerDir)
    : zoneFile(nullptr), sharedFile(nullptr) {
  const char* tmp = gen_tmpdir(nullptr);
  // Comes before zone_files because the zone directory is derived from this one.
  if (tmp != nullptr) (void)gen_mkdir_p(tmp, 0750);
  // On failure both paths stay null; lock() then returns false and remove() does nothing.
  if (!zone_files(zone, startupPath, routerDir, &zoneFile, &sharedFile)) return;
  auto* attributes = new AttributeFile(kContextName, nullptr, false);
  attributes->root()->addInt32("Port", port);
  // Records the calling process, so the object has to be created in the process that serves the
  // port.
  attributes->root()->addInt32("Pid", gen_getpid());
  (void)attributes->writeFile(zoneFile);
  if (sharedFile != nullptr) (void)attributes->writeFile(sharedFile);
  delete attributes;
}

// Frees only the path strings. The files stay on disk and a held lock is not given up, so unlock()
// and remove() must be called beforehand where they are wanted.
ServiceRouterFile::~ServiceRouterFile() {
  gen_free_ptr(&zoneFile);
  gen_free_ptr(&sharedFile);
}

// Locks nest by counting: the first call takes the files and later ones only raise holds. The wait
// is 0, so a file locked elsewhere makes the call fail at once.
bool ServiceRouterFile::lock(bool* hardError) {
  if (hardError != nullptr) *hardError = false;
  if (holds++ > 0) return true;
  lockHandle = nullptr;
  sharedLockHandle = nullptr;
  bool ok = zoneFile != nullptr && gen_lockfile(zoneFile, &lockHandle, 0, kStaleSeconds, hardError);
  if (ok && sharedFile != nullptr) {
    ok = gen_lockfile(sharedFile, &sharedLockHandle, 0, kStaleSeconds, hardError);
    // Both locks or neither: a failed shared lock gives the zone lock back.
    if (!ok) {
      (void)gen_unlockfile(lockHandle);
      lockHandle = nullptr;
    }
  }
  if (!ok) {
    // Undoes the increment above; otherwise the next call would report a lock that nobody holds.
    holds = 0;
    lockHandle = nullptr;
    sharedLockHandle = nullptr;
  }
  return ok;
}

bool ServiceRouterFile::unlock() {
  // After two lock() calls the first unlock() takes holds from 2 to 1 and keeps the files locked;
  // the second releases them. A call without a lock goes to -1, is set back to 0 and finds null
  // handles.
  if (--holds > 0) return true;
  holds = 0;
  bool ok = true;
  if (lockHandle != nullptr) ok = gen_unlockfile(lockHandle) && ok;
  if (sharedLockHandle != nullptr) ok = gen_unlockfile(sharedLockHandle) && ok;
  lockHandle = nullptr;
  sharedLockHandle = nullptr;
  return ok;
}

void ServiceRouterFile::remove() {
  if (zoneFile != nullptr) (void)V_unlink(zoneFile);
  if (sharedFile != nullptr) (void)V_unlink(sharedFile);
}
