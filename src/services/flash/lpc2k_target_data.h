// LPC2KTargetData: what the LPC2000 driver knows about one flash bank (part,
// IAP entry, RAM work area, clock and PLL rules, checksum word, IAP bank). The
// host keeps it as the bank's architecture information, 32 words whose bytes
// in little-endian order are the record; the driver reads it whole, changes
// its own fields and writes it whole, so bytes it does not use keep what the
// host held.
#pragma once

#include <cstdint>

struct FlashDriverEinfoBuf;

struct LPC2KTargetData {
  static constexpr int32_t kWords = 32;
  uint32_t words[kWords] = {};

  uint16_t model() const { return static_cast<uint16_t>(get(0, 2)); }
  void setModel(uint32_t v) { put(0, 2, v & 0xFFFF); }
  uint32_t partId() const { return static_cast<uint32_t>(get(4, 4)); }
  void setPartId(uint32_t v) { put(4, 4, v); }
  uint64_t iapEntry() const { return get(8, 8); }
  void setIapEntry(uint64_t v) { put(8, 8, v); }
  uint64_t ramBase() const { return get(16, 8); }
  void setRamBase(uint64_t v) { put(16, 8, v); }
  bool pllFlag() const { return get(24, 1) != 0; }
  void setPllFlag(bool v) { put(24, 1, v ? 1 : 0); }
  uint32_t measuredClockKhz() const { return static_cast<uint32_t>(get(28, 4)); }
  void setMeasuredClockKhz(uint32_t v) { put(28, 4, v); }
  uint32_t minClockKhz() const { return static_cast<uint32_t>(get(32, 4)); }
  void setMinClockKhz(uint32_t v) { put(32, 4, v); }
  uint64_t timerBase() const { return get(40, 8); }
  void setTimerBase(uint64_t v) { put(40, 8, v); }
  uint8_t checksumOffset() const { return static_cast<uint8_t>(get(48, 1)); }
  void setChecksumOffset(uint32_t v) { put(48, 1, v & 0xFF); }
  uint8_t partW1() const { return static_cast<uint8_t>(get(49, 1)); }
  void setPartW1(uint32_t v) { put(49, 1, v & 0xFF); }
  uint8_t bankIndex() const { return static_cast<uint8_t>(get(50, 1)); }
  void setBankIndex(uint32_t v) { put(50, 1, v & 0xFF); }
  // What this driver has established about the bank: detection found the
  // part (and wrote the fields above), the chip database named it. Erase and
  // programming run only on a bank with both; any other record is whatever
  // the host held.
  static constexpr uint8_t kDetected = 1;
  static constexpr uint8_t kMatched = 2;
  uint8_t state() const { return static_cast<uint8_t>(get(51, 1)); }
  void setState(uint32_t v) { put(51, 1, v & 0xFF); }
  // Size in bytes of the RAM block at the family's RAM base, from the chip
  // database; 0 when the entry gave none (the part ID's size code rules then).
  uint32_t ramSize() const { return static_cast<uint32_t>(get(52, 4)); }
  void setRamSize(uint32_t v) { put(52, 4, v); }

  // Little-endian bytes [offset, offset + size) of the record.
  uint64_t get(int32_t offset, int32_t size) const {
    uint64_t value = 0;
    for (int32_t i = size - 1; i >= 0; --i) {
      int32_t at = offset + i;
      value = (value << 8) | ((words[at / 4] >> (8 * (at % 4))) & 0xFF);
    }
    return value;
  }
  void put(int32_t offset, int32_t size, uint64_t value) {
    for (int32_t i = 0; i < size; ++i) {
      int32_t at = offset + i;
      uint32_t shift = 8 * (at % 4);
      words[at / 4] = (words[at / 4] & ~(0xFFu << shift)) | (static_cast<uint32_t>(value & 0xFF) << shift);
      value >>= 8;
    }
  }
};

// Fetches the bank's record from the host; the record is zeroed first, so a
// short reply leaves zeros, never stale bytes. link, when given, receives
// the outcome of the host call (flat link record).
void lpc2k_read_target_data(uint64_t bi, LPC2KTargetData* data, FlashDriverEinfoBuf* link = nullptr);
// Sends all 32 words as the bank's record.
void lpc2k_write_target_data(uint64_t bi, const LPC2KTargetData& data,
                             FlashDriverEinfoBuf* link = nullptr);
