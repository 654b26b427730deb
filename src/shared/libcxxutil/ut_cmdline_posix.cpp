/*
 * Creates the command file exclusively and wraps its descriptor in a stream, trying again when a
 * signal interrupts the open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shared/libcxxutil/ut_cmdline_os.h"

FILE* ut_os_create_command_file(const char* path) {
  int fd = -1;
  while ((fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)) < 0 &&
         errno == EINTR) {
  }
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, "w");
  if (stream == nullptr) ::close(fd);
  return stream;
}
