#include "services/flash/lpc2k_chipmatch.h"

#include <cstring>

#include "services/flash/flash_chipdb.h"
#include "services/flash/flashdriver_flat.h"
#include "shared/attrfile/attribute_file.h"
#include "shared/gen_format.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

namespace {

// An `address` in the geometry inserts a gap region, which shifts every later
// block number away from its IAP sector number: erasing one block would erase
// another block's sector.
bool geometry_has_address(AttributeNode* chip) {
  AttributeNode* geometry = chip->findChild("geometry");
  if (geometry == nullptr) return false;
  for (AttributeNode* e = geometry->firstChild(false); e != nullptr; e = e->nextSibling(false)) {
    if (e->hasAttribute("address")) {
      char* name = e->fullName(true);
      gen_warning("\"%s\": LPC geometry entries cannot carry an address", name != nullptr ? name : "");
      gen_free_ptr(&name);
      return true;
    }
  }
  return false;
}

uint32_t model_from_name(const char* name) {
  const char* at = gen_strcasestr(name, "LPC");
  if (at == nullptr) return 0;
  uint32_t model = 0;
  for (at += 3; *at >= '0' && *at <= '9'; ++at) model = model * 10 + static_cast<uint32_t>(*at - '0');
  return model & 0xFFFF;
}

}  // namespace

bool lpc2k_entry_valid(uint64_t bi, char message[256], const LPC2KTargetData& data) { return true; }

void lpc2k_find_chip(uint64_t ti, int32_t bank, bool* algorithmsSelected, bool* geometrySelected,
                     const char* userdir, const char* sitedir, const char* sitedefaultdir) {
  if (flash_chip_db == nullptr) flash_load_chip_db(kLpc2kChipDbFile, userdir, sitedir, sitedefaultdir);
  // The bank, its record, its base and its regions come with a record of
  // their own: when one of them fails the match ends, with no geometry and
  // nothing more stored (a record read as zeros must not be written back).
  FlashDriverEinfoBuf link = {};
  auto failed = [&]() {
    if (link.id == 0) return false;
    *geometrySelected = false;
    return true;
  };
  const uint64_t bi = fd_get_bi(ti, bank, &link);
  if (failed()) return;
  LPC2KTargetData data;
  lpc2k_read_target_data(bi, &data, &link);
  if (failed()) return;

  char line[320];
  gen_snprintf(line, sizeof line, "LPC2xxx, Part ID: 0x%.8x, Part W1: 0x%.2x\n", data.partId(),
               data.partW1());
  fd_print_string(ti, bank, line, false, true);

  AttributeNode* table = flash_chip_db != nullptr ? flash_chip_db->findChild("lpc2k_chips") : nullptr;
  if (table == nullptr) {
    fd_print_string(ti, bank, "Warning: No chip definitions found for QMV flash\n", true, false);
    return;
  }
  const uint32_t base = static_cast<uint32_t>(fd_get_base_address(bi, &link));
  if (failed()) return;
  AttributeNode* match = nullptr;
  for (AttributeNode* entry = table->firstChild(false); entry != nullptr;
       entry = entry->nextSibling(false)) {
    const uint32_t partId = static_cast<uint32_t>(entry->getInt32Required("part_id", -1));
    const uint32_t mask = static_cast<uint32_t>(entry->getInt32("id_mask", -1));
    if ((partId & mask) != (data.partId() & mask)) continue;
    if ((entry->getInt32("part_w1", data.partW1()) & 0xFF) != data.partW1()) continue;
    if (static_cast<uint32_t>(entry->getInt32("base", static_cast<int32_t>(base))) != base) continue;
    if (geometry_has_address(entry)) return;

    data.setModel(static_cast<uint32_t>(entry->getInt32("model_num", data.model())));
    flash_apply_geometry(entry, bi, geometrySelected, 0, &link);
    if (failed()) return;
    char message[256] = {};
    const bool valid = lpc2k_entry_valid(bi, message, data);
    if (const char* name = entry->getStr("cpu_name", nullptr)) {
      gen_snprintf(line, sizeof line, "Detected %s Flash Module\n", name);
      fd_print_string(ti, bank, line, false, !valid);
      if (data.model() == 0) data.setModel(model_from_name(name));
    }
    if (valid) {
      match = entry;
      break;
    }
    if (message[0] != '\0') {
      gen_snprintf(line, sizeof line, "%s\n", message);
      fd_print_string(ti, bank, line, true, true);
    }
    *geometrySelected = false;
  }
  if (match != nullptr) {
    data.setMinClockKhz(static_cast<uint32_t>(match->getInt32("cclk_min_khz", 0)));
    data.setPllFlag(match->getBool("disable_pll", data.pllFlag()));
    uint32_t timer = static_cast<uint32_t>(
        match->getInt32("timer_base", static_cast<int32_t>(static_cast<uint32_t>(data.timerBase()))));
    if (!match->hasAttribute("timer_base") && data.model() >= 1700 && data.model() <= 1799) {
      timer = 0x40004000;
    }
    data.setTimerBase(timer);
    data.setChecksumOffset(static_cast<uint32_t>(match->getInt32("intvec_chkaddr", data.checksumOffset())));
    data.setBankIndex(static_cast<uint32_t>(match->getInt32("bank_idx", data.bankIndex())));
  }
  // The RAM block size always comes from the matched entry (0 without one),
  // never from an earlier record.
  uint32_t ramSize = 0;
  if (match != nullptr && match->hasAttribute("ram_size")) {
    if (const char* text = match->getStr("ram_size", nullptr)) {
      ramSize = flash_chip_size_text(text);
    } else {
      ramSize = static_cast<uint32_t>(match->getInt32("ram_size", 0));
    }
  }
  data.setRamSize(ramSize);
  data.setState(match != nullptr ? (data.state() | LPC2KTargetData::kMatched)
                                 : (data.state() & ~LPC2KTargetData::kMatched));
  lpc2k_write_target_data(bi, data, &link);
  failed();  // a record the host did not take leaves no geometry either
}
