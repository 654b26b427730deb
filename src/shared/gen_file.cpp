/*
 * Puts failure reporting around stream and descriptor I/O. Stream calls go to the C runtime or the
 * 64-bit helpers, and a failed result is turned into a message; failed opens and seeks use the
 * exiting report, while reads, writes and closes report and return. Descriptor transfers check the
 * count and descriptor, then pass a clamped count to the platform layer. The reports add the
 * system text for errno, so errno has to survive from the failing call to the report.
 */
#include "shared/gen_file.h"

#include <cerrno>

#include "shared/gen_dir.h"
#include "shared/gen_file_os.h"
#include "shared/gen_largefile.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"

namespace {

// The largest count one platform call may take: its result is a signed 32-bit value.
constexpr uint64_t kMaxTransfer = 0x7FFFFFFF;

// A count of 3,000,000,000 becomes 2,147,483,647. Clamping before narrowing matters: 0x100000000
// cast directly would turn into 0.
uint32_t clamp_transfer(uint64_t count) {
  return static_cast<uint32_t>(count > kMaxTransfer ? kMaxTransfer : count);
}

// The Windows runtime treats a negative descriptor as a fatal parameter
// fault; every platform answers it as a bad descriptor instead.
int32_t bad_descriptor() {
  errno = EBADF;
  return -1;
}

void report_read_failure(const char* name) {
  if (name != nullptr) {
    gen_perror("Error reading from '%s'", name);
  } else {
    gen_perror("Error reading from file");
  }
}

void report_write_failure(const char* name) {
  if (name != nullptr) {
    gen_perror("Error writing to '%s'", name);
  } else {
    gen_perror("Error writing to file");
  }
}

// The runtime's block transfers, with a missing stream read as a failed
// transfer instead of a crash.
size_t read_items(void* buffer, uint64_t item_size, uint64_t item_count, FILE* stream) {
  if (stream == nullptr) {
    errno = EBADF;
    return 0;
  }
  return std::fread(buffer, static_cast<size_t>(item_size), static_cast<size_t>(item_count), stream);
}

size_t write_items(const void* data, uint64_t item_size, uint64_t item_count, FILE* stream) {
  if (stream == nullptr) {
    errno = EBADF;
    return 0;
  }
  return std::fwrite(data, static_cast<size_t>(item_size), static_cast<size_t>(item_count), stream);
}

}  // namespace

FILE* gen_safe_fopen(const char* path, const char* description, const char* mode) {
  // The first direction letter decides; later characters are not looked at.
  const char* direction = nullptr;
  bool append = false;
  // The loop stops at the first r, w or a, so "rw" is described as input and "wa" is not treated
  // as append.
  for (const char* p = mode; p != nullptr && *p != '\0' && direction == nullptr; ++p) {
    if (*p == 'r') {
      direction = "input";
    } else if (*p == 'w') {
      direction = "output";
    } else if (*p == 'a') {
      direction = "output";
      append = true;
    }
  }

  FILE* stream = nullptr;
  // Testing for a directory before opening gives one fixed error, EISDIR, instead of whatever an
  // attempted open would leave in errno.
  if (gen_isdir(path) == 1) {
    errno = EISDIR;
  } else {
    stream = gen_fopen(path, mode);
    // Origin 2 is the end of the file. An append stream may otherwise report position 0 until its
    // first write.
    if (stream != nullptr && append) gen_fseek64(stream, 0, 2);
  }
  if (stream != nullptr) return stream;

  if (description != nullptr) {
    gen_perror_exit(1, "Unable to open %s '%s' for %s", description, path, direction);
  } else {
    gen_perror_exit(1, "Unable to open %s for %s", path, direction);
  }
  return nullptr;
}

int32_t gen_safe_fread(const char* name, void* buffer, uint32_t item_size, uint32_t item_count,
                       FILE* stream) {
  if (buffer == nullptr) {
    gen_error("internal: null buffer passed to gen_safe_fread");
    return -1;
  }
  const size_t got = read_items(buffer, item_size, item_count, stream);
  // End of file and a read error both give 0 and are reported alike. With 10 items asked and 4
  // read, the 4 is returned silently, so callers that need all items must compare.
  if (got > 0) return static_cast<int32_t>(got);
  report_read_failure(name);
  return 0;
}

int64_t gen_safe_fread64(const char* name, void* buffer, uint64_t item_size, uint64_t item_count,
                         FILE* stream) {
  if (buffer == nullptr) {
    gen_error("internal: null buffer passed to gen_safe_fread64");
    return -1;
  }
  const size_t got = read_items(buffer, item_size, item_count, stream);
  if (got > 0) return static_cast<int64_t>(got);
  report_read_failure(name);
  return 0;
}

void* gen_safe_fread_alloc(const char* name, FILE* stream, void* buffer, uint32_t size) {
  // A block allocated here passes to the caller, who must free it even after a failed read.
  if (buffer == nullptr) buffer = gen_calloc_hook(1, size);
  // Asking for one item of the full size makes a partial read count as zero: a 60-byte file read
  // with size 100 is reported.
  if (read_items(buffer, size, 1, stream) == 0) report_read_failure(name);
  return buffer;
}

int32_t gen_safe_fwrite(const char* name, const void* data, uint32_t item_size, uint32_t item_count,
                        FILE* stream) {
  const size_t written = write_items(data, item_size, item_count, stream);
  // A request for zero items writes nothing and is not reported, since 0 is not less than 0.
  if (written < item_count) report_write_failure(name);
  return static_cast<int32_t>(written);
}

int64_t gen_safe_fwrite64(const char* name, const void* data, uint64_t item_size,
                          uint64_t item_count, FILE* stream) {
  const size_t written = write_items(data, item_size, item_count, stream);
  if (written < item_count) report_write_failure(name);
  return static_cast<int64_t>(written);
}

int gen_safe_fclose(const char* path, const char* description, FILE* stream) {
  // Keeps -1 for a null stream; a failed close replaces it with its own result. The null case
  // below is reported without system text, as no call has set errno.
  int result = -1;
  if (stream != nullptr) {
    result = gen_fclose(stream);
    if (result == 0) return 0;
  }
  if (description != nullptr) {
    if (stream == nullptr) {
      gen_error("Attempt to close NULL file %s '%s'", description, path);
    } else {
      gen_perror("Error closing %s '%s'", description, path);
    }
  } else if (stream == nullptr) {
    gen_error("Attempt to close NULL file %s", path);
  } else {
    gen_perror("Error closing %s", path);
  }
  return result;
}

int gen_safe_fseek(const char* name, FILE* stream, int32_t offset, int origin) {
  int result = -1;
  if (stream != nullptr) {
    // The null test above keeps a missing stream out of fseek and sends it to the same fatal
    // report with EBADF.
    result = std::fseek(stream, offset, origin);
  } else {
    errno = EBADF;
  }
  if (result >= 0) return result;
  if (name != nullptr) {
    gen_perror_exit(1, "seek failed to %d in '%s'", offset, name);
  } else {
    gen_perror_exit(1, "seek failed to %d in file", offset);
  }
  return result;
}

int gen_safe_fseek64(const char* name, FILE* stream, int64_t offset, int origin) {
  // The stream goes to gen_fseek64 unchecked here, unlike in gen_safe_fseek. The messages show the
  // offset in hexadecimal, not decimal.
  const int result = gen_fseek64(stream, offset, origin);
  if (result >= 0) return result;
  if (name != nullptr) {
    gen_perror_exit(1, "seek failed to 0x%I64x in '%s'", offset, name);
  } else {
    gen_perror_exit(1, "seek failed to 0x%I64x in file", offset);
  }
  return result;
}

int32_t gen_read(int fd, void* buffer, uint64_t count) {
  // The report does not stop the transfer: a count of 0x100000000 is reported and then clamped to
  // 0x7FFFFFFF. Counts from 0x80000000 to 0xFFFFFFFF are clamped without a report.
  if (count > 0xFFFFFFFFu) gen_error("gen_read(): count exceeds unsigned 32-bit range");
  if (fd < 0) return bad_descriptor();
  return gen_os_read(fd, buffer, clamp_transfer(count));
}

int32_t gen_write(int fd, const void* data, uint64_t count) {
  if (count > 0xFFFFFFFFu) gen_error("gen_write(): count exceeds unsigned 32-bit range");
  if (fd < 0) return bad_descriptor();
  // The result may be smaller than count, through clamping or a short write, so callers must loop
  // to move everything.
  return gen_os_write(fd, data, clamp_transfer(count));
}
