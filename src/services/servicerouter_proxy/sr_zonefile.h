// The service router's zone file and its lock. A running router makes itself
// findable through a small attribute file, "svc" or "svc_" and the zone name,
// whose root holds the int32 attributes Port and Pid; a plugin takes the
// file's lock, reads the port, checks that the process still runs and
// releases the lock. ServiceRouterFile is the router's side: it writes its
// port and its own process id, can lock the file (nested holds counted) and
// removes it.
//
// The file lives in the temporary directory; on POSIX in a directory of the
// user's own inside it (mode 0700, owned by the user), and a zone file that
// another user owns is ignored, so no other local user can plant a router.
// A zone name holding '/', '\' or ".." is refused.
#pragma once

#include <cstdint>

struct gen_lock_handle;

// Zone and shared variant of the file name.
constexpr int32_t kSRZoneVariant = 0;
constexpr int32_t kSRSharedVariant = 1;

// A copy of the zone name (both variants give the same); null, with an
// error, for a null or refused zone name.
char* zoneNameToFileName(const char* zone, const char* startupPath, const char* routerDir,
                         int32_t variant);
// The temporary directory's zone file for a name from zoneNameToFileName
// ("svc" without a name); null when the directory cannot be used.
char* serviceRouterFileName(const char* name);

struct ServiceRouterFileLock {
  bool locked = false;
  bool sharedLocked = false;
  gen_lock_handle* lockHandle = nullptr;
  gen_lock_handle* sharedLockHandle = nullptr;
};

// Waits up to 20 s for each lock; a lock older than 60 s is stale.
bool lockServiceRouterFile(ServiceRouterFileLock* lock, const char* zone, const char* startupPath,
                           const char* routerDir);
// True when every lock that was taken was released.
bool unlockServiceRouterFile(ServiceRouterFileLock* lock);
// The port of a live router, or 0.
int32_t readServiceRouterPort(const char* zone, const char* startupPath, const char* routerDir);
void removeServiceRouterFiles(const char* zone, const char* startupPath, const char* routerDir);

class ServiceRouterFile {
 public:
  // Writes port and this process's id to the zone file; locks nothing.
  ServiceRouterFile(int32_t port, const char* zone, const char* startupPath, const char* routerDir);
  // Frees the names; neither unlocks nor removes.
  ~ServiceRouterFile();
  ServiceRouterFile(const ServiceRouterFile&) = delete;
  ServiceRouterFile& operator=(const ServiceRouterFile&) = delete;

  // One try; nested calls count. *hardError (may be null) tells a lock that
  // could not be created from one that another process holds.
  bool lock(bool* hardError);
  // Only the unlock that matches the first lock releases it.
  bool unlock();
  void remove();

  int32_t getHolds() const { return holds; }
  const char* getZoneFile() const { return zoneFile; }

 private:
  gen_lock_handle* lockHandle = nullptr;
  gen_lock_handle* sharedLockHandle = nullptr;
  int32_t holds = 0;
  char* zoneFile;    // the zone variant's file
  char* sharedFile;  // the shared variant's, null when it is the same file
};
