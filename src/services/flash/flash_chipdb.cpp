/*
 * Loads chip descriptions from up to three directories into one shared attribute tree, and turns a
 * chip entry's geometry node into erase-block regions on the host. The load must come before any
 * lookup in the tree. The geometry walk keeps a running region number, byte offset and block
 * number, so each region sent starts where the previous one ended.
 */
#include "services/flash/flash_chipdb.h"

#include <cstring>
#include <initializer_list>

#include "services/flash/flashdriver_flat.h"
#include "shared/attrfile/attribute_file.h"
#include "shared/gen_path.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_deleteable.h"

AttributeFile* flash_chip_db = nullptr;

void flash_load_chip_db(const char* fileName, const char* userdir, const char* sitedir,
                        const char* sitedefaultdir) {
  flash_chip_db = new AttributeFile("flash chips", new FileAccessHooks(), true);
  AutoFreeSet paths;
  // The order sets precedence: the site default is read last, so its entries win over those of the
  // user directory. A null directory is joined as an empty one.
  for (const char* dir : {userdir, sitedir, sitedefaultdir}) {
    char* path = gen_path_join(dir != nullptr ? dir : "", fileName);
    if (path == nullptr) continue;
    paths.add(path);
    // Mode 4 asks for read permission, so a directory without a readable copy of the file is
    // passed over.
    if (V_access(path, 4) == 0) flash_chip_db->readFile(path);
  }
}

uint32_t flash_chip_size_text(const char* text) {
  uint32_t size = gen_strtoul(text, nullptr, 0);
  // "KB" is tested first. "64KB" gives 64 * 1024 = 65536, and the product wraps at 32 bits.
  if (std::strstr(text, "KB") != nullptr) return size * 1024u;
  if (std::strstr(text, "MB") != nullptr) return size * 1048576u;
  return size;
}

void flash_apply_geometry(AttributeNode* chip, uint64_t bi, bool* geometrySelected,
                          int32_t defaultPageBytes, FlashDriverEinfoBuf* error) {
  AttributeNode* geometry = chip->findChild("geometry");
  if (geometry == nullptr) return;
  // Every host call with a record: regions that did not all reach the host
  // are no geometry.
  FlashDriverEinfoBuf own{};
  // Has side effects: on a failure it clears the selection and copies the record out. It has to
  // follow each host call directly, before the next one reuses the record.
  auto failed = [&]() {
    if (own.id == 0) return false;
    *geometrySelected = false;
    if (error != nullptr) *error = own;
    return true;
  };
  // Region arithmetic is unsigned 32-bit, as the host's regions are.
  const uint32_t base = static_cast<uint32_t>(fd_get_base_address(bi, &own));
  if (failed()) return;
  const int32_t chipBits = fd_get_chip_bits(bi, &own);
  if (failed()) return;
  const int32_t deviceBits = fd_get_device_bits(bi, &own);
  if (failed()) return;
  // Widths are the host's numbers: one that is not positive counts as no
  // interleave (and keeps INT32_MIN / -1 from trapping).
  uint32_t interleave =
      chipBits <= 0 || deviceBits <= 0 ? 1u : static_cast<uint32_t>(deviceBits / chipBits);
  // A chip wider than the device divides to 0, which would make all block sizes 0. A 16-bit device
  // of 8-bit chips gives 2.
  if (interleave == 0) interleave = 1;

  int32_t region = 0;
  uint32_t offset = 0;
  uint32_t firstBlock = 0;
  for (AttributeNode* entry = geometry->firstChild(false); entry != nullptr;
       entry = entry->nextSibling(false)) {
    const uint32_t count = static_cast<uint32_t>(entry->getInt32Required("count", -1));
    uint32_t size;
    if (const char* text = entry->getStr("size", nullptr)) {
      size = flash_chip_size_text(text);
    } else {
      size = static_cast<uint32_t>(entry->getInt32Required("size", -1));
    }
    const bool hasAddress = entry->hasAttribute("address");
    const bool valid = entry->getBool("valid", true);
    const int32_t pageBytes = entry->getInt32("page_bytes", defaultPageBytes);
    if (hasAddress) {
      const uint32_t address = static_cast<uint32_t>(entry->getInt32Required("address", -1));
      // The signed view of the unsigned difference shows the order. With base 0x08000000, offset
      // 0x2000 and address 0x08004000 the gap is 0x2000; address 0x08001000 gives -0x1000 and
      // stops the walk.
      const int32_t gap = static_cast<int32_t>((address - base) - offset);
      if (gap < 0) {
        char* name = entry->fullName(true);
        gen_warning("\"%s\": cannot process geometry entries out of order", name != nullptr ? name : "");
        gen_free_ptr(&name);
        *geometrySelected = false;
        return;
      }
      // The gap takes a region number and one block number of its own, even when it is 0 bytes
      // long, so later block numbers shift by one.
      fd_set_ebr(bi, region, static_cast<int32_t>(offset), static_cast<int32_t>(firstBlock), 1, gap,
                 false, 0, &own);
      if (failed()) return;
      offset = address - base;
      ++region;
      ++firstBlock;
    }
    // The entry's size is per chip: 64 KB on two interleaved chips erases as 128 KB. Addresses and
    // gaps are not scaled.
    const uint32_t blockSize = size * interleave;
    fd_set_ebr(bi, region, static_cast<int32_t>(offset), static_cast<int32_t>(firstBlock),
               static_cast<int32_t>(count), static_cast<int32_t>(blockSize), valid, pageBytes, &own);
    if (failed()) return;
    offset += count * blockSize;
    firstBlock += count;
    ++region;
    *geometrySelected = true;
  }
}
