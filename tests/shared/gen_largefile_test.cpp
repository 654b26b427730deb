// File status, 64-bit sizes and positions, mappings and the plain copy, on
// real files in a temporary directory. The runtime's own status call and C
// stream reads serve as the independent reference.
#include "shared/gen_largefile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "shared/gen_file.h"
#include "shared/indgensys.h"
#include "support/temp_dir.h"
#include "support/test_os.h"


namespace {

using test_support::TempDir;

// ORed into the flags of the gen_open_plain calls below, so each of them opens the file in the
// same mode.
const int kBinary = test_support::binary_open_flag();
using test_support::RuntimeStatus;
// Turns the helper's true or false into the 0 or -1 of a status call, so the tests can assert it
// the same way as gen_stat.
int runtime_stat(const std::string& path, RuntimeStatus* status) {
  return test_support::runtime_status(path, status) ? 0 : -1;
}
int close_fd(int fd) { return test_support::close_descriptor(fd); }

constexpr int64_t kGiB = int64_t{1} << 30;

// Bytes that differ from their neighbours and from a shifted copy.
std::string pattern(size_t size) {
  // Neighbours differ by 7 or 8 modulo 256. The i / 251 term keeps the bytes from simply repeating
  // every 256: byte 0 is 0, byte 256 is (1792 + 1) & 0xFF = 1, and byte 8192 is 32, so a block
  // copied or mapped from the wrong place shows up.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// The reference: length bytes at offset, read by the C runtime's stream calls.
std::string read_at(const std::string& path, int64_t offset, int64_t length) {
  // A failed open, a failed seek and a short read give an empty string, which cannot equal the
  // non-empty text the callers expect.
  std::string bytes(static_cast<size_t>(length), '\0');
  FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) return {};
  // fseek takes a long, which has 32 bits on Windows, so this helper suits small offsets. The
  // largest one used here is 200089; the tests beyond 2 GiB use the functions under test instead.
  if (std::fseek(stream, static_cast<long>(offset), SEEK_SET) != 0 ||
      std::fread(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
    bytes.clear();
  }
  std::fclose(stream);
  return bytes;
}

// A file of the given size whose only data is its last byte.
void make_sparse(const std::string& path, int64_t size) {
  // O_TRUNC matters when a name is reused: without it a 1-byte file written over a 5 GiB one would
  // keep the old length.
  const int fd = gen_open_plain(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | kBinary, 0666);
  ASSERT_GE(fd, 0);
  // Writing one byte at size - 1 sets the length without writing the gap before it. The size must
  // be at least 1, since 0 would mean a seek to -1.
  ASSERT_EQ(gen_lseek64(fd, size - 1, 0), size - 1);
  ASSERT_EQ(gen_write(fd, "x", 1), 1);
  ASSERT_EQ(close_fd(fd), 0);
}

// The descriptor number the next open gets: the lowest free one.
int next_descriptor(const std::string& path) {
  // The path must name an existing file, or the answer is -1. Equal answers before and after an
  // operation show that it did not keep that descriptor open.
  const int fd = gen_open_plain(path.c_str(), O_RDONLY | kBinary, 0);
  if (fd >= 0) close_fd(fd);
  return fd;
}

// Fills the record with non-zero bytes, so a field the function under test forgets to set cannot
// pass for a 0 or for a correct value.
gen_stat_record poisoned_record() {
  gen_stat_record record;
  std::memset(&record, 0xAB, sizeof record);
  return record;
}

// Every field 0 (the record has padding, so it is compared field by field).
bool all_zero(const gen_stat_record& r) {
  // A field added to the record has to be added here as well, or a leftover value in it would go
  // unnoticed.
  return r.device == 0 && r.mode == 0 && r.link_count == 0 && r.user_id == 0 && r.group_id == 0 &&
         r.raw_device == 0 && r.size32 == 0 && r.reserved1 == 0 && r.reserved2 == 0 &&
         r.access_time == 0 && r.modification_time == 0 && r.change_time == 0 &&
         r.file_number == 0 && r.size == 0 && r.reserved3 == 0;
}

// GoogleTest builds a new fixture object for each test, so each test works in its own temporary
// directory and file names can repeat between tests.
class LargeFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(LargeFileTest, StatOfAFileMatchesTheRuntime) {
  const std::string path = dir_.write_file("file.bin", pattern(12345));
  RuntimeStatus reference;
  ASSERT_EQ(runtime_stat(path, &reference), 0);
  gen_stat_record record = poisoned_record();
  ASSERT_EQ(gen_stat(path.c_str(), &record), 0);

  // The mask keeps the file type bits of the mode: 0x8000 is a regular file, 0x4000 a directory.
  EXPECT_EQ(record.mode & 0xF000, 0x8000);
  EXPECT_EQ(record.mode, static_cast<int32_t>(reference.mode));
  EXPECT_EQ(record.device, static_cast<uint64_t>(reference.device));
  EXPECT_EQ(record.link_count, static_cast<int32_t>(reference.link_count));
  EXPECT_EQ(record.user_id, static_cast<int32_t>(reference.user_id));
  EXPECT_EQ(record.group_id, static_cast<int32_t>(reference.group_id));
  EXPECT_EQ(record.file_number, static_cast<uint64_t>(reference.file_number));
  EXPECT_EQ(record.size, 12345);
  EXPECT_EQ(record.size32, 12345u);
  EXPECT_EQ(record.modification_time, static_cast<int64_t>(reference.modification_time));
  // Both status calls come before the file is opened again below, so the access time has no reason
  // to move between them.
  EXPECT_EQ(record.access_time, static_cast<int64_t>(reference.access_time));
  EXPECT_EQ(record.change_time, static_cast<int64_t>(reference.change_time));
  EXPECT_EQ(record.reserved1, 0u);
  EXPECT_EQ(record.reserved2, 0u);
  EXPECT_EQ(record.reserved3, 0);

  // The descriptor form reads the same file.
  const int fd = gen_open_plain(path.c_str(), O_RDONLY | kBinary, 0);
  ASSERT_GE(fd, 0);
  // A second poisoned record, so that values left by the path form cannot make the descriptor form
  // look right.
  gen_stat_record by_fd = poisoned_record();
  EXPECT_EQ(gen_fstat(fd, &by_fd), 0);
  close_fd(fd);
  EXPECT_EQ(by_fd.size, 12345);
  EXPECT_EQ(by_fd.mode, record.mode);
  EXPECT_EQ(by_fd.file_number, record.file_number);
  // Windows separators are accepted on every platform.
  const std::string backslashed = dir_.path() + "\\file.bin";
  // On POSIX a backslash is an ordinary character in a name, so the size is found only if the path
  // is converted before the file is looked up.
  EXPECT_EQ(gen_file_size64(backslashed.c_str()), 12345);
}

TEST_F(LargeFileTest, StatOfADirectoryKeepsTheRuntimeSize) {
  dir_.write_file("child", "content");
  RuntimeStatus reference;
  ASSERT_EQ(runtime_stat(dir_.path(), &reference), 0);
  gen_stat_record record = poisoned_record();
  ASSERT_EQ(gen_stat(dir_.path().c_str(), &record), 0);
  EXPECT_EQ(record.mode & 0xF000, 0x4000);
  // A directory's size is up to the file system, so it is compared with the runtime's answer and
  // not with a fixed number. The child is written before both calls so that the directory stays
  // unchanged between them.
  EXPECT_EQ(record.size, static_cast<int64_t>(reference.size));
}

TEST_F(LargeFileTest, FailedStatLeavesZeros) {
  const std::string missing = dir_.join("missing");
  gen_stat_record record = poisoned_record();
  // Cleared first, so that ENOENT must come from the call below.
  errno = 0;
  EXPECT_EQ(gen_stat(missing.c_str(), &record), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(all_zero(record));
  // Both size functions answer -1 for a missing file, which keeps it apart from an empty file of
  // size 0.
  EXPECT_EQ(gen_file_size64(missing.c_str()), -1);
  EXPECT_EQ(gen_file_size(missing.c_str()), -1);

  // The failed call above has zeroed the record, so it is poisoned again before the descriptor
  // form is tried.
  record = poisoned_record();
  EXPECT_EQ(gen_fstat(-1, &record), -1);
  EXPECT_TRUE(all_zero(record));
}

TEST_F(LargeFileTest, SizesBeyondThirtyTwoBits) {
  struct Case {
    int64_t size;
    // The limit is the largest positive int32_t: 2 GiB - 1 is answered as it is, and from 2 GiB on
    // the answer is -1. Cutting off the high bits would instead turn 4 GiB into 0 and 5 GiB into a
    // believable 1 GiB.
    int32_t size_32;  // what gen_file_size answers
  } cases[] = {
      {5 * kGiB, -1},
      {4 * kGiB, -1},
      {2 * kGiB, -1},  // would read as a negative 32-bit size
      {2 * kGiB - 1, 0x7FFFFFFF},
      {1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = dir_.join("sparse.bin");
    make_sparse(path, c.size);
    EXPECT_EQ(gen_file_size64(path.c_str()), c.size);
    gen_stat_record record;
    ASSERT_EQ(gen_stat(path.c_str(), &record), 0);
    EXPECT_EQ(record.size, c.size);
    // Unlike gen_file_size, this field keeps the low 32 bits without reporting an error: 5 GiB
    // gives 0x40000000 and 4 GiB gives 0.
    EXPECT_EQ(record.size32, static_cast<uint32_t>(c.size));
    EXPECT_EQ(gen_file_size(path.c_str()), c.size_32);
  }
}

TEST_F(LargeFileTest, PositionsBeyondThirtyTwoBits) {
  const std::string path = dir_.join("positions.bin");
  make_sparse(path, 5 * kGiB);

  const int fd = gen_open_plain(path.c_str(), O_RDONLY | kBinary, 0);
  ASSERT_GE(fd, 0);
  // The origins are 0 for the start, 1 for the current position and 2 for the end. This call
  // leaves the position at 5 GiB, from which the next one steps back to 4 GiB.
  EXPECT_EQ(gen_lseek64(fd, 0, 2), 5 * kGiB);
  EXPECT_EQ(gen_lseek64(fd, -kGiB, 1), 4 * kGiB);
  EXPECT_EQ(gen_lseek64(fd, 0x123456789ll, 0), 0x123456789ll);
  // Linux knows 3 as SEEK_DATA and would accept it, so gen_lseek64 has to refuse origins other
  // than 0, 1 and 2 itself.
  EXPECT_EQ(gen_lseek64(fd, 0, 3), -1);
  EXPECT_EQ(gen_lseek64(fd, -1, 0), -1);
  close_fd(fd);

  FILE* stream = gen_fopen_plain(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  // The stream steps build on each other: one byte before the end is 5 GiB - 1, reading the 'x'
  // moves to 5 GiB, and going back 2 GiB from there gives 3 GiB.
  EXPECT_EQ(gen_fseek64(stream, -1, 2), 0);
  EXPECT_EQ(gen_ftell64(stream), 5 * kGiB - 1);
  EXPECT_EQ(std::fgetc(stream), 'x');
  EXPECT_EQ(gen_fseek64(stream, -2 * kGiB, 1), 0);
  EXPECT_EQ(gen_ftell64(stream), 3 * kGiB);
  EXPECT_EQ(gen_fseek64(stream, -1, 0), -1);
  EXPECT_EQ(gen_fseek64(stream, 0, 7), -1);
  std::fclose(stream);
  EXPECT_EQ(gen_fseek64(nullptr, 0, 0), -1);
  EXPECT_EQ(gen_ftell64(nullptr), -1);
}

class MapTest : public LargeFileTest {
 protected:
  // A little more than three units of 64 KiB (196608 bytes), so offsets fall into different units
  // with either common granularity.
  static constexpr int64_t kFileSize = 200000;
  // Runs before each test, so a test that writes to or grows the file does not affect the next
  // one.
  void SetUp() override { path_ = dir_.write_file("map.bin", pattern(kFileSize)); }
  std::string path_;
};

TEST_F(MapTest, ViewsStartAtTheGranularityAndAnswerTheRequestedByte) {
  const int64_t granularity = gen_map_granularity();
  ASSERT_GT(granularity, 0);
  struct Case {
    int64_t offset;
    int64_t length;  // 0: up to the end of the file
    bool read_only;
    bool copy_on_write;
  } cases[] = {
      {70000, 10, true, false},        {0, 0, true, false},
      {70000, 0, true, false},         {granularity, 5, true, false},
      {kFileSize - 1, 1, false, false}, {123457, 4000, true, true},
      {1, kFileSize - 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    // The view has to start at a multiple of the granularity, and delta is how far the requested
    // byte lies behind that start. With 4096, offset 123457 maps from 122880, delta is 577, and
    // the 4000 bytes asked for make a handle length of 4577.
    const int64_t delta = c.offset % granularity;
    // Length 0 stands for the rest of the file: 130000 bytes from offset 70000.
    const int64_t length = c.length != 0 ? c.length : kFileSize - c.offset;
    gen_map_handle* handle = nullptr;
    auto* data = static_cast<const char*>(
        gen_map_file(path_.c_str(), c.length, c.offset, c.read_only, c.copy_on_write, &handle));
    ASSERT_NE(data, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(data - static_cast<const char*>(handle->base), delta);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle->base) % granularity, 0u);
    EXPECT_EQ(handle->length, length + delta);
    EXPECT_TRUE(std::string(data, static_cast<size_t>(length)) == read_at(path_, c.offset, length));
    EXPECT_EQ(gen_unmap(handle), 0);
  }
  // The writable views above end at or before the end of the file, so none of them may have
  // changed its size.
  EXPECT_EQ(gen_file_size64(path_.c_str()), kFileSize);
}

TEST_F(MapTest, UnalignedOffsetOfTheExample) {
  // Offset 70000 with a granularity of 4 KiB maps from 69632 and answers the
  // base plus 368; with 64 KiB, from 65536 and the base plus 4464.
  const int64_t granularity = gen_map_granularity();
  if (granularity != 4096 && granularity != 65536) GTEST_SKIP() << "granularity " << granularity;
  const int64_t expected_delta = granularity == 4096 ? 368 : 4464;
  const intptr_t fd = gen_open_plain(path_.c_str(), O_RDONLY | kBinary, 0);
  ASSERT_GE(fd, 0);
  // gen_map_fd takes the system's own file handle, so the C descriptor is converted first.
  const intptr_t file_handle = test_support::system_file_handle(static_cast<int>(fd));
  gen_map_handle* handle = nullptr;
  auto* data = static_cast<const char*>(gen_map_fd(file_handle, 10, 70000, true, false, &handle));
  // Closed before the view is read: the mapping has to stay usable without the descriptor it was
  // made from.
  close_fd(static_cast<int>(fd));
  ASSERT_NE(data, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->length, 10 + expected_delta);
  EXPECT_EQ(data, static_cast<const char*>(handle->base) + expected_delta);
  EXPECT_EQ(std::string(data, 10), read_at(path_, 70000, 10));
  EXPECT_EQ(gen_unmap(handle), 0);
}

TEST_F(MapTest, WritesReachTheFileOnlyWithoutCopyOnWrite) {
  struct Case {
    bool copy_on_write;
    bool reaches_file;
  } cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy_on_write);
    gen_map_handle* handle = nullptr;
    auto* data = static_cast<char*>(gen_map_file(path_.c_str(), 4, 100001, false, c.copy_on_write, &handle));
    ASSERT_NE(data, nullptr);
    const std::string before = read_at(path_, 100001, 4);
    std::memcpy(data, "WXYZ", 4);
    // The view is released before the file is read back, so the comparison is about what the file
    // holds.
    EXPECT_EQ(gen_unmap(handle), 0);
    EXPECT_EQ(read_at(path_, 100001, 4), c.reaches_file ? std::string("WXYZ") : before);
  }
}

TEST_F(MapTest, PastTheEndGrowsAWritableFileAndFailsAReadOnlyOne) {
  // The handle's own address serves as a non-null junk value that is not dereferenced. Finding
  // nullptr afterwards proves that the failing call cleared it.
  gen_map_handle* handle = reinterpret_cast<gen_map_handle*>(&handle);
  // The range ends at kFileSize + 90. A read-only mapping cannot grow the file, so it fails, and
  // the size must stay as it was.
  EXPECT_EQ(gen_map_file(path_.c_str(), 100, kFileSize - 10, true, false, &handle), nullptr);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(gen_file_size64(path_.c_str()), kFileSize);

  auto* data = static_cast<char*>(gen_map_file(path_.c_str(), 100, kFileSize - 10, false, false, &handle));
  ASSERT_NE(data, nullptr);
  // The file has grown as soon as the mapping exists, before anything is written through it. The
  // view then shows the 10 old bytes followed by 90 zeros.
  EXPECT_EQ(gen_file_size64(path_.c_str()), kFileSize + 90);
  EXPECT_EQ(std::string(data, 10), pattern(kFileSize).substr(kFileSize - 10));
  EXPECT_EQ(std::string(data + 10, 90), std::string(90, '\0'));
  // Index 99 from offset kFileSize - 10 is file offset kFileSize + 89, the last byte of the grown
  // file.
  data[99] = 'E';
  EXPECT_EQ(gen_unmap(handle), 0);
  EXPECT_EQ(read_at(path_, kFileSize + 89, 1), "E");
}

TEST_F(MapTest, FailuresAnswerNullAndReleaseTheDescriptor) {
  // Taken before any mapping as the baseline for the leak checks below.
  const int free_before = next_descriptor(path_);
  ASSERT_GE(free_before, 0);

  gen_map_handle* handle = reinterpret_cast<gen_map_handle*>(&handle);
  EXPECT_EQ(gen_map_file(dir_.join("missing").c_str(), 10, 0, true, false, &handle), nullptr);
  EXPECT_EQ(handle, nullptr);
  // The file opens, the mapping step fails: the descriptor is closed all the same.
  handle = reinterpret_cast<gen_map_handle*>(&handle);
  // Offset kFileSize is just past the last byte, so even one byte lies outside a file that
  // read-only access cannot grow.
  EXPECT_EQ(gen_map_file(path_.c_str(), 1, kFileSize, true, false, &handle), nullptr);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(gen_map_file(path_.c_str(), 10, -1, true, false, &handle), nullptr);
  // A successful mapping keeps the file through its view only.
  ASSERT_NE(gen_map_file(path_.c_str(), 10, 0, true, false, &handle), nullptr);
  // Checked while the view is still mapped, so a descriptor held until gen_unmap would show here,
  // as would one leaked by the failures above.
  EXPECT_EQ(next_descriptor(path_), free_before);
  EXPECT_EQ(gen_unmap(handle), 0);

  EXPECT_EQ(next_descriptor(path_), free_before);
  handle = reinterpret_cast<gen_map_handle*>(&handle);
  EXPECT_EQ(gen_map_fd(-1, 10, 0, true, false, &handle), nullptr);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(gen_unmap(nullptr), -1);
}

TEST_F(MapTest, EmptyFileHasNothingToMapWhole) {
  const std::string empty = dir_.write_file("empty.bin", "");
  gen_map_handle* handle = nullptr;
  // Length 0 asks for the rest of the file, which is 0 bytes here; that counts as a failure and
  // not as an empty view.
  EXPECT_EQ(gen_map_file(empty.c_str(), 0, 0, true, false, &handle), nullptr);
  EXPECT_EQ(handle, nullptr);
}

class CopyTest : public LargeFileTest {
 protected:
  // Spans several copy blocks and ends in a partial one.
  const std::string content_ = pattern(3 * 8192 + 123);
};

TEST_F(CopyTest, CopiesContentAndModeOverAnyTarget) {
  const std::string source = dir_.write_file("source.bin", content_);
  // The answer is the set of mode bits to compare after the copy, or -1 if the mode could not be
  // set.
  const int permission_mask = test_support::set_copied_mode(source);
  ASSERT_NE(permission_mask, -1);
  struct Case {
    const char* name;
    // nullopt means that the target does not exist yet, while an empty string means that it exists
    // with no bytes. The longer target holds the content twice, so a copy that does not cut off
    // the old tail is caught.
    std::optional<std::string> existing;  // the target's content before the copy
  } cases[] = {
      {"new.bin", std::nullopt},
      {"longer.bin", content_ + content_},
      {"emptied.bin", std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.existing ? dir_.write_file(c.name, *c.existing) : dir_.join(c.name);
    ASSERT_EQ(gen_copy_file_raw(source.c_str(), target.c_str()), 0);
    EXPECT_TRUE(test_support::read_file(target) == content_);
    RuntimeStatus source_status;
    RuntimeStatus target_status;
    ASSERT_EQ(runtime_stat(source, &source_status), 0);
    ASSERT_EQ(runtime_stat(target, &target_status), 0);
    EXPECT_EQ(target_status.mode & permission_mask, source_status.mode & permission_mask);
  }

  const std::string empty_source = dir_.write_file("nothing.bin", "");
  const std::string empty_target = dir_.join("nothing-copy.bin");
  ASSERT_EQ(gen_copy_file_raw(empty_source.c_str(), empty_target.c_str()), 0);
  // Size 0 also proves that the target was made, since a missing file would answer -1.
  EXPECT_EQ(gen_file_size64(empty_target.c_str()), 0);
}

TEST_F(CopyTest, CopyOntoItselfIsRefusedAndKeepsTheData) {
  const std::string source = dir_.write_file("self.bin", content_);
  const char separator = test_support::native_separator();
  // The second name leads through "." to the same file, so comparing the two paths as text would
  // not be enough to refuse the copy.
  std::string same_names[] = {
      source,
      dir_.path() + separator + "." + separator + "self.bin",
  };
  for (const std::string& target : same_names) {
    SCOPED_TRACE(target);
    EXPECT_EQ(gen_copy_file_raw(source.c_str(), target.c_str()), -1);
    // The refusal has to come before the target is truncated, because truncating it would empty
    // the source as well.
    EXPECT_TRUE(test_support::read_file(source) == content_);
  }
}

TEST_F(CopyTest, FailuresLeaveNoTargetAndKeepAProtectedOne) {
  const std::string source = dir_.write_file("source.bin", content_);
  const std::string missing_target = dir_.join("never.bin");
  EXPECT_EQ(gen_copy_file_raw(dir_.join("missing.bin").c_str(), missing_target.c_str()), -1);
  // -1 here means that no target exists: a source that cannot be opened must not leave an empty
  // file behind.
  EXPECT_EQ(gen_file_size64(missing_target.c_str()), -1);

  // A directory opens for reading on POSIX: it is refused before any target
  // is made, and an existing target keeps its content.
  const std::string from_dir = dir_.join("from-dir.bin");
  EXPECT_EQ(gen_copy_file_raw(dir_.path().c_str(), from_dir.c_str()), -1);
  EXPECT_EQ(gen_file_size64(from_dir.c_str()), -1);
  const std::string kept = dir_.write_file("kept.bin", "keep me");
  EXPECT_EQ(gen_copy_file_raw(dir_.path().c_str(), kept.c_str()), -1);
  // 7 is the length of "keep me", so the target was not truncated either.
  EXPECT_EQ(gen_file_size64(kept.c_str()), 7);

  const std::string in_missing_dir =
      dir_.join("no-dir") + test_support::native_separator() + "target.bin";
  EXPECT_EQ(gen_copy_file_raw(source.c_str(), in_missing_dir.c_str()), -1);

  const std::string protected_target = dir_.write_file("protected.bin", "old");
  ASSERT_EQ(test_support::make_read_only(protected_target), 0);
  // "r+b" asks for write access without truncating, so the probe leaves the content alone. It
  // succeeds where permissions do not bind the user, and the check is then skipped; it stands last
  // so that the checks above have already run.
  if (FILE* probe = std::fopen(protected_target.c_str(), "r+b")) {
    std::fclose(probe);
    GTEST_SKIP() << "this user may write read-only files (superuser)";
  }
  EXPECT_EQ(gen_copy_file_raw(source.c_str(), protected_target.c_str()), -1);
  EXPECT_TRUE(test_support::read_file(protected_target) == "old");
}

TEST(HostQueries, VistaOrLaterIsAWindowsVersionTest) {
  // Every Windows this module runs on is 6.0 or later; elsewhere there is
  // no Windows version to read.
  EXPECT_EQ(gen_os_is_vista_or_later(), test_support::is_windows() ? 1 : 0);
  // A repeated call has to give the same answer as the first.
  EXPECT_EQ(gen_os_is_vista_or_later(), gen_os_is_vista_or_later());
}

}  // namespace
