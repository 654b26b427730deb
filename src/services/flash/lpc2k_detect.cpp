#include "services/flash/lpc2k_detect.h"

#include "services/flash/flash_cpu.h"
#include "services/flash/flashdriver_flat.h"
#include "services/flash/lpc2k_iap.h"
#include "services/flash/lpc2k_target_data.h"

namespace {

constexpr uint32_t kArm7BootWord = 0x7FFFFFFC;
constexpr uint32_t kDeviceId0 = 0x40000FF8;

struct Family {
  uint64_t iapEntry;
  uint64_t ramBase;
  uint32_t checksumOffset;
  bool pll;
  uint32_t model;
};

// The family of the bank, or false when the core or the base rules it out.
// Only the ARM7 boot word and DEVICE_ID0 are read here.
bool find_family(uint64_t ti, int32_t variant, uint32_t base, Family* family) {
  switch (variant) {
    case kCpuVariantArm7:
    case kCpuVariantArmMinor02: {
      if (base >= 0x20000) return false;
      uint32_t word = static_cast<uint32_t>(fd_target_read(ti, kArm7BootWord, 32, nullptr));
      if (word != 0xFFFFFFFF && word != 0x60000000) return false;
      *family = {0x7FFFFFF0, 0x40000000, 20, true, 0};
      return true;
    }
    case kCpuVariantCortexM3:
      if (base >= 0x20000) return false;
      *family = {0x1FFF1FF0, 0x10000000, 28, false, 0};
      return true;
    case kCpuVariantCortexM4: {
      if (base >= 0x20000 && base - 0x1A000000u >= 0x2000000u) return false;
      // DEVICE_ID0 first: the other probe word lies in a window that is not
      // clocked after reset on these parts.
      FlashDriverEinfoBuf e = {};
      uint32_t id = static_cast<uint32_t>(fd_target_read(ti, kDeviceId0, 32, &e));
      if (lpc2k_failed(&e) || (id & 0x0F0FFF00u) != 0x0F054600u) return false;
      // Even entry like the other families; Thumb state comes from EPSR.
      *family = {0x03000204, 0x20000100, 28, false, 54600 + 10 * ((id >> 4) & 15) + (id & 15)};
      return true;
    }
    default:
      return false;
  }
}

bool entry_plausible(uint64_t ti, uint64_t entry) {
  uint16_t first = static_cast<uint16_t>(fd_target_read(ti, entry, 16, nullptr));
  if (!lpc2k_is_thumb_plausible(first)) return false;
  uint16_t second = static_cast<uint16_t>(fd_target_read(ti, entry + 2, 16, nullptr));
  if (!lpc2k_is_thumb_plausible(second)) return false;
  auto blank16 = [](uint16_t h) { return h == 0 || h == 0xFFFF; };
  if (blank16(first) && blank16(second)) {
    auto blank32 = [](uint32_t w) { return w == 0 || w == 0xFFFFFFFF; };
    uint32_t w4 = static_cast<uint32_t>(fd_target_read(ti, entry + 4, 32, nullptr));
    uint32_t w8 = static_cast<uint32_t>(fd_target_read(ti, entry + 8, 32, nullptr));
    if (blank32(w4) && blank32(w8)) return false;
  }
  return true;
}

}  // namespace

bool lpc2k_is_thumb_plausible(uint16_t h) {
  if (h >= 0xDE00 && h <= 0xDEFF) return false;
  if (h >= 0xBE00 && h <= 0xBEFF) return false;
  if (h >= 0xE800 && h <= 0xEFFF) return false;
  return true;
}

bool lpc2k_detect_iap(uint32_t base, uint64_t bi, bool* algorithmsSelected, bool* geometrySelected,
                      const char* option) {
  // The handle and what is stored come with a record: detection fails when
  // one of them fails, so that a part is never reported with its record
  // half stored.
  FlashDriverEinfoBuf link = {};
  uint64_t ti = fd_get_ti(bi, &link);
  if (lpc2k_failed(&link)) return false;
  FlashCpuCore core;
  if (!flash_classify_core(ti, &core, &link)) return false;
  Family family;
  if (!find_family(ti, lpc2k_iap_variant(core), base, &family)) return false;
  if (!entry_plausible(ti, family.iapEntry)) return false;

  const uint32_t command[5] = {kIapReadPartId, 0, 0, 0, 0};
  uint32_t result[3] = {kIapNoStatus, 0, 0};
  FlashDriverEinfoBuf e = {};
  Lpc2kSavedPll savedPll;
  if (family.pll) savedPll = lpc2k_pll_disconnect(ti, &e);
  if (!lpc2k_failed(&e)) lpc2k_run_iap(ti, family.iapEntry, family.ramBase, command, result, &e);
  if (family.pll) lpc2k_pll_restore(ti, savedPll, &e);
  if (lpc2k_failed(&e) || result[0] != 0) return false;

  LPC2KTargetData data;
  lpc2k_read_target_data(bi, &data, &link);
  if (lpc2k_failed(&link)) return false;
  data.setModel(family.model);
  data.setPartId(result[1]);
  data.setPartW1(result[2]);
  data.setIapEntry(family.iapEntry);
  data.setRamBase(family.ramBase);
  data.setPllFlag(family.pll);
  data.setChecksumOffset(family.checksumOffset);
  data.setTimerBase(0xE0004000);
  data.setBankIndex(0);
  // A new detection needs a new match: the part may be another one.
  data.setState(LPC2KTargetData::kDetected);
  lpc2k_write_target_data(bi, data, &link);
  if (lpc2k_failed(&link)) return false;
  fd_set_device_ports(bi, 128, 128, &link);
  if (lpc2k_failed(&link)) return false;
  *algorithmsSelected = true;
  return true;
}
