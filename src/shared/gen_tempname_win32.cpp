/*
 * Supplies the process id, the check of the drive root, the exclusive create and the stream calls
 * from the Windows C runtime.
 */
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cstring>

#include "shared/gen_tempname_os.h"
#include "shared/gen_viewpath.h"

int32_t tempname_os_process_id() { return static_cast<int32_t>(_getpid()); }

// The root of the current drive.
const char* tempname_os_default_temp_dir() { return gen_raw_access("\\", 0) == 0 ? "\\" : nullptr; }

int tempname_os_mkstemp_once(char* name_template) {
  // _mktemp_s writes the made name into the template itself; the size passed counts the
  // terminator.
  if (_mktemp_s(name_template, std::strlen(name_template) + 1) != 0) return -2;
  // _O_EXCL makes the create fail when the name already exists.
  const int fd = _open(name_template, _O_RDWR | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
  return fd >= 0 ? fd : -1;
}

FILE* tempname_os_fdopen(int fd, const char* mode) { return _fdopen(fd, mode); }

void tempname_os_close(int fd) { _close(fd); }
