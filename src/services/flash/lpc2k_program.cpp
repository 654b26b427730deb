#include "services/flash/lpc2k_program.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <vector>

#include "services/flash/lpc2k_iap.h"
#include "services/flash/lpc2k_setup.h"
#include "services/flash/lpc2k_target_data.h"
#include "shared/gen_format.h"

namespace {

// How a status text takes the chunk's values.
enum class Args { kNone, kSource, kDestination, kSourceRange, kDestinationRange, kCount, kStatus };

struct StatusText {
  Lpc2kIapStep step;
  uint32_t status;  // kAnyStatus: every status the step lists no text for
  Args args;
  const char* text;
};

constexpr uint32_t kAnyStatus = 0xFFFFFFFFu;

// No copy moves more than this, whatever the ROM would take.
constexpr uint32_t kMaxCopyBytes = 4096;

constexpr StatusText kStatusTexts[] = {
    {Lpc2kIapStep::kPrepare, 7, Args::kNone, "Invalid sector for prepare sector"},
    {Lpc2kIapStep::kPrepare, 11, Args::kNone, "Hardware interface busy during prepare sector"},
    {Lpc2kIapStep::kPrepare, kAnyStatus, Args::kStatus, "Unhandled error %d during prepare sector"},
    {Lpc2kIapStep::kErase, 7, Args::kNone, "Invalid sector for erase"},
    {Lpc2kIapStep::kErase, 9, Args::kNone, "Sector not prepared for erase"},
    {Lpc2kIapStep::kErase, 11, Args::kNone, "Hardware interface busy during sector erase"},
    {Lpc2kIapStep::kErase, kAnyStatus, Args::kStatus, "Unhandled error %d during sector erase"},
    {Lpc2kIapStep::kBlankCheck, 7, Args::kNone, "Invalid sector for blank check"},
    {Lpc2kIapStep::kBlankCheck, 8, Args::kNone, "Erase failed blank check"},
    {Lpc2kIapStep::kBlankCheck, 11, Args::kNone, "Hardware interface busy during blank check"},
    {Lpc2kIapStep::kBlankCheck, kAnyStatus, Args::kStatus, "Unhandled error %d during blank check"},
    {Lpc2kIapStep::kCopy, 2, Args::kSource, "Buffer address 0x%x not word aligned"},
    {Lpc2kIapStep::kCopy, 3, Args::kDestination, "Programming address 0x%x not on a 256 byte boundary"},
    {Lpc2kIapStep::kCopy, 4, Args::kSourceRange, "Buffer range 0x%x-0x%x is not in internal memory"},
    {Lpc2kIapStep::kCopy, 5, Args::kDestinationRange, "Programming range 0x%x-0x%x is not in memory"},
    {Lpc2kIapStep::kCopy, 6, Args::kCount, "Programming size %d not supported in firmware"},
    {Lpc2kIapStep::kCopy, 9, Args::kNone, "Sector not prepared for erase"},
    {Lpc2kIapStep::kCopy, 21, Args::kDestinationRange, "Invalid checksum for 0x%x-0x%x"},
    {Lpc2kIapStep::kCopy, kAnyStatus, Args::kDestinationRange, "Unhandled error programming range 0x%x-0x%x"},
};

uint32_t to_target_order(uint64_t ti, uint32_t word) {
  if (!fd_is_big_endian(ti)) return word;
  return (word >> 24) | ((word >> 8) & 0xFF00u) | ((word << 8) & 0xFF0000u) | (word << 24);
}

// Erase and programming on the bank the record describes: its part was
// detected and matched, and its IAP RAM lies in the part's RAM. Nothing is
// written before this holds.
bool bank_ready(uint64_t bi, const LPC2KTargetData& data, FlashDriverEinfoBuf* error) {
  if ((data.state() & LPC2KTargetData::kDetected) == 0) {
    lpc2k_set_error(error, "The bank was never detected as LPC flash");
    return false;
  }
  if ((data.state() & LPC2KTargetData::kMatched) == 0) {
    lpc2k_set_error(error, "The bank's part was never matched in the chip database");
    return false;
  }
  return lpc2k_check_iap_ram(bi, data, error);
}

// A programming buffer must stay clear of the RAM that each IAP call
// overwrites: the driver's command block, results, stack and stub, and the
// reserve the ROM works in at the RAM top.
bool buffer_clear_of_iap_ram(uint64_t bi, const LPC2KTargetData& data, uint32_t start, uint32_t length,
                             FlashDriverEinfoBuf* error) {
  if (length == 0) return true;
  uint32_t ramTop = 0;
  uint32_t reserve = 0;
  lpc2k_iap_ram_area(bi, data, &ramTop, &reserve);
  const uint32_t work = static_cast<uint32_t>(data.ramBase());
  const uint64_t end = static_cast<uint64_t>(start) + length;
  const struct {
    uint32_t begin;
    uint32_t bytes;
    const char* text;
  } areas[] = {
      {work, kIapWorkAreaBytes, "Buffer range 0x%x-0x%x overlaps the IAP work area 0x%x-0x%x"},
      {ramTop, reserve, "Buffer range 0x%x-0x%x overlaps the RAM the IAP ROM uses at 0x%x-0x%x"},
  };
  for (const auto& a : areas) {
    if (start < static_cast<uint64_t>(a.begin) + a.bytes && a.begin < end) {
      lpc2k_set_error(error, a.text, start, static_cast<uint32_t>(end), a.begin, a.begin + a.bytes);
      return false;
    }
  }
  return true;
}

// Copy RAM to Flash byte counts the ROM takes, largest first.
std::span<const uint32_t> copy_sizes(uint32_t model) {
  // LPC2104/5/6, LPC211x/212x/2194 and LPC22xx: 512-byte flash lines.
  static constexpr uint32_t kLines512[] = {8192, 4096, 1024, 512};
  static constexpr uint32_t kLpc43xx[] = {4096, 1024, 512};
  static constexpr uint32_t kOthers[] = {4096, 1024, 512, 256};
  static constexpr uint32_t kOldArm7[] = {2104, 2105, 2106, 2114, 2119, 2124, 2129, 2194, 2212, 2214, 2292, 2294};
  if (std::find(std::begin(kOldArm7), std::end(kOldArm7), model) != std::end(kOldArm7)) return kLines512;
  if (lpc2k_model_family(model) == Lpc2kModelFamily::k43xx) return kLpc43xx;
  return kOthers;
}

// A length the copies can be made of; else an error naming the sizes.
bool length_fits_copies(uint32_t model, uint32_t length, FlashDriverEinfoBuf* error) {
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t chunk = lpc2k_chunk_size(model, length - offset);
    if (chunk != 0) {
      offset += chunk;
      continue;
    }
    // The sizes used, smallest first: "256, 512, 1024 or 4096".
    std::vector<uint32_t> used;
    for (uint32_t size : copy_sizes(model)) {
      if (size <= kMaxCopyBytes) used.insert(used.begin(), size);
    }
    char sizes[64] = {};
    size_t at = 0;
    for (size_t i = 0; i < used.size() && at < sizeof sizes; ++i) {
      const char* separator = i == 0 ? "" : i + 1 == used.size() ? " or " : ", ";
      at += static_cast<size_t>(gen_snprintf(sizes + at, sizeof sizes - at, "%s%u", separator, used[i]));
    }
    lpc2k_set_error(error, "Buffer of %u bytes cannot be programmed in copies of %s bytes", length, sizes);
    return false;
  }
  return true;
}

// The common start of erase and programming, once the request's own checks
// passed: the set-up when the bank has none, then the record and the PLL
// disconnected. False when it failed.
struct Session {
  uint64_t ti = 0;
  LPC2KTargetData data;
  Lpc2kSavedPll savedPll;
};

bool begin(uint64_t bi, Session* s, FlashDriverEinfoBuf* error) {
  if (!fd_is_bank_setup(bi)) {
    lpc2k_setup_clock(bi, error);
    if (lpc2k_failed(error)) return false;
  }
  s->ti = fd_get_ti(bi);
  lpc2k_read_target_data(bi, &s->data);
  if (s->data.pllFlag()) s->savedPll = lpc2k_pll_disconnect(s->ti, error);
  return true;
}

void end(const Session& s, FlashDriverEinfoBuf* error) {
  if (s.data.pllFlag()) lpc2k_pll_restore(s.ti, s.savedPll, error);
}

}  // namespace

void lpc2k_map_iap_status(Lpc2kIapStep step, uint32_t status, uint32_t source, uint32_t destination,
                          uint32_t count, FlashDriverEinfoBuf* error) {
  if (status == 0 || error == nullptr) return;
  for (const StatusText& row : kStatusTexts) {
    if (row.step != step || (row.status != status && row.status != kAnyStatus)) continue;
    switch (row.args) {
      case Args::kNone:
        lpc2k_set_error(error, row.text);
        break;
      case Args::kSource:
        lpc2k_set_error(error, row.text, source);
        break;
      case Args::kDestination:
        lpc2k_set_error(error, row.text, destination);
        break;
      case Args::kSourceRange:
        lpc2k_set_error(error, row.text, source, source + count);
        break;
      case Args::kDestinationRange:
        lpc2k_set_error(error, row.text, destination, destination + count);
        break;
      case Args::kCount:
        lpc2k_set_error(error, row.text, count);
        break;
      case Args::kStatus:
        lpc2k_set_error(error, row.text, static_cast<int32_t>(status));
        break;
    }
    return;
  }
}

uint32_t lpc2k_chunk_size(uint32_t model, uint32_t bytesLeft) {
  for (uint32_t size : copy_sizes(model)) {
    if (size <= kMaxCopyBytes && size <= bytesLeft) return size;
  }
  return 0;
}

void lpc2k_erase_sector(uint64_t bi, int32_t sector, FlashDriverEinfoBuf* error) {
  // A record even when the caller wants no text: a failed step must stop the
  // steps after it.
  FlashDriverEinfoBuf own = {};
  if (error == nullptr) error = &own;
  LPC2KTargetData data;
  lpc2k_read_target_data(bi, &data);
  if (!bank_ready(bi, data, error)) return;
  Session s;
  if (!begin(bi, &s, error)) return;
  const uint32_t sec = static_cast<uint32_t>(sector);
  struct {
    Lpc2kIapStep step;
    uint32_t (*run)(uint64_t, uint32_t, FlashDriverEinfoBuf*);
  } steps[] = {
      {Lpc2kIapStep::kPrepare, lpc2k_iap_prepare},
      {Lpc2kIapStep::kErase, lpc2k_iap_erase},
      {Lpc2kIapStep::kBlankCheck, lpc2k_iap_blank_check},
  };
  for (const auto& step : steps) {
    if (lpc2k_failed(error)) break;
    uint32_t status = step.run(bi, sec, error);
    if (!lpc2k_failed(error)) lpc2k_map_iap_status(step.step, status, 0, 0, 0, error);
  }
  end(s, error);
}

void lpc2k_program(uint64_t bi, int32_t sector, uint64_t bufferStart, uint64_t bufferEnd,
                   uint64_t flashStart, FlashDriverEinfoBuf* error) {
  FlashDriverEinfoBuf own = {};
  if (error == nullptr) error = &own;
  const uint32_t start = static_cast<uint32_t>(bufferStart);
  const uint32_t flash = static_cast<uint32_t>(flashStart);
  const uint32_t length = static_cast<uint32_t>(bufferEnd) - start;
  const uint32_t sec = static_cast<uint32_t>(sector);
  LPC2KTargetData data;
  lpc2k_read_target_data(bi, &data);
  if (!bank_ready(bi, data, error) || !buffer_clear_of_iap_ram(bi, data, start, length, error) ||
      !length_fits_copies(data.model(), length, error)) {
    return;
  }
  Session s;
  if (!begin(bi, &s, error)) return;
  uint32_t offset = 0;
  while (offset < length && !lpc2k_failed(error)) {
    // Each chunk from the bytes left, so that no copy reads past the buffer,
    // and of a size the ROM takes (the checked record's: the length fits).
    const uint32_t chunk = lpc2k_chunk_size(data.model(), length - offset);
    uint32_t status = lpc2k_iap_prepare(bi, sec, error);
    if (lpc2k_failed(error)) break;
    lpc2k_map_iap_status(Lpc2kIapStep::kPrepare, status, 0, 0, 0, error);
    if (lpc2k_failed(error)) break;
    if (sector == 0 && offset == 0 && flashStart == 0 && chunk >= 32) {
      lpc2k_fix_vector_checksum(bi, s.data.checksumOffset(), bufferStart, error);
      if (lpc2k_failed(error)) break;
    }
    const uint32_t source = start + offset;
    const uint32_t destination = flash + offset;
    status = lpc2k_iap_copy(bi, destination, source, chunk, error);
    if (lpc2k_failed(error)) break;
    lpc2k_map_iap_status(Lpc2kIapStep::kCopy, status, source, destination, chunk, error);
    offset += chunk;
  }
  end(s, error);
}

void lpc2k_fix_vector_checksum(uint64_t bi, uint8_t checksumOffset, uint64_t bufferStart,
                               FlashDriverEinfoBuf* error) {
  // Block 0 of every LPC part is far below the bound; the bound keeps the
  // scratch buffer from following a host's number.
  constexpr uint32_t kMaxScratch = 1u << 20;
  constexpr uint32_t kVectorBytes = 32;
  if (checksumOffset > kVectorBytes - 4) {
    lpc2k_set_error(error, "Vector checksum offset %d lies outside the exception vectors", checksumOffset);
    return;
  }
  if (checksumOffset % 4 != 0) {
    lpc2k_set_error(error, "Vector checksum offset %d is not a multiple of 4", checksumOffset);
    return;
  }
  // Each of these host calls has no error record of its own: the link
  // record tells a failed call from an empty answer.
  FlashDriverEinfoBuf link = {};
  const uint64_t ti = fd_get_ti(bi, &link);
  const uint32_t blockSize = lpc2k_failed(&link) ? 0 : fd_f2_block_size(bi, 0, &link);
  if (lpc2k_failed(&link)) {
    lpc2k_keep_first(error, link);
    return;
  }
  uint32_t scratchSize = std::clamp(blockSize, kVectorBytes, kMaxScratch);
  std::vector<uint8_t> scratch(scratchSize, 0);
  int32_t copied = 0;
  const int32_t got =
      fd_get_block_buffer(bi, 0, scratch.data(), static_cast<int32_t>(scratchSize), &copied, &link);
  if (lpc2k_failed(&link)) {
    lpc2k_keep_first(error, link);
    return;
  }
  // bytes_copied is the host's own number: what goes back is never more than
  // the scratch buffer holds.
  copied = std::min(copied, static_cast<int32_t>(scratchSize));
  if (copied < static_cast<int32_t>(kVectorBytes)) {
    lpc2k_set_error(error, "Block 0 holds %d bytes, fewer than the 32 of the exception vectors", copied);
    return;
  }
  // Bytes the host counted but did not send would go back to it as zeros.
  if (got < copied) {
    lpc2k_set_error(error, "Block 0 buffer holds %d of the %d bytes the host reported", got, copied);
    return;
  }
  auto word_at = [&](uint32_t index) {
    const uint8_t* b = &scratch[4 * index];
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  };
  const uint32_t checksumIndex = checksumOffset / 4;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    if (i != checksumIndex) sum += to_target_order(ti, word_at(i));
  }
  const uint32_t checksum = to_target_order(ti, 0u - sum);
  for (uint32_t i = 0; i < 4; ++i) scratch[4 * checksumIndex + i] = static_cast<uint8_t>(checksum >> (8 * i));
  int32_t written = 0;
  fd_set_block_buffer(bi, 0, scratch.data(), copied, &written);
  FlashDriverEinfoBuf own = {};
  fd_target_write(ti, bufferStart + checksumOffset, 32, checksum, error != nullptr ? error : &own);
}
