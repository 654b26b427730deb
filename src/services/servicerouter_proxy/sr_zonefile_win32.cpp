// Windows: the temporary directory is the user's own already.
#include <windows.h>

#include "services/servicerouter_proxy/sr_zonefile_os.h"
#include "shared/indgen_string.h"

char* sr_os_zone_directory(const char* tmpdir) { return gen_strdup(tmpdir); }

bool sr_os_owned_by_user(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
