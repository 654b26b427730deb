#include "shared/gen_file.h"

#include "shared/gen_file_os.h"
#include "shared/genout.h"

namespace {
// The largest count one platform call may take: its result is a signed 32-bit value.
constexpr uint64_t kMaxTransfer = 0x7FFFFFFF;
}  // namespace

int32_t gen_write(int fd, const void* data, uint64_t count) {
  if (count > 0xFFFFFFFFu) gen_error("gen_write(): count exceeds unsigned 32-bit range");
  return gen_os_write(fd, data, static_cast<uint32_t>(count > kMaxTransfer ? kMaxTransfer : count));
}
