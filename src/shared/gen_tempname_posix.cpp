#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "shared/gen_tempname_os.h"
#include "shared/gen_viewpath.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

int32_t tempname_os_process_id() { return static_cast<int32_t>(::getpid()); }

// In place of the root of the current drive: $TMPDIR when readable, then /tmp.
const char* tempname_os_default_temp_dir() {
  const char* tmpdir = gen_getenv("TMPDIR", nullptr);
  if (tmpdir != nullptr && V_access_nowrite(tmpdir, 3) == 0) return tmpdir;
  if (gen_raw_access("/tmp", 0) == 0) return "/tmp";
  return nullptr;
}

// mkstemp makes the name and creates the file (read-write, exclusive, 0600)
// in one step; it works on a copy with '/' separators.
int tempname_os_mkstemp_once(char* name_template) {
  char* copy = gen_strdup(name_template);
  for (char* c = copy; *c != '\0'; ++c) {
    if (*c == '\\') *c = '/';
  }
  const int fd = ::mkstemp(copy);
  if (fd >= 0) {
    const size_t length = std::strlen(copy);
    std::memcpy(name_template + length - 6, copy + length - 6, 6);
  }
  gen_free_hook(copy);
  return fd >= 0 ? fd : -1;
}

FILE* tempname_os_fdopen(int fd, const char* mode) { return ::fdopen(fd, mode); }

void tempname_os_close(int fd) { ::close(fd); }
