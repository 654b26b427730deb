/*
 * Builds the table of simulated parts on first use and answers name lookups and flash-geometry
 * questions against it. Flash is held as runs of equal sectors, and sector numbers count upward
 * through the runs from address 0. sector_start, sector_size and sector_of walk the runs in that
 * same order, so a sector number from one is valid in the others. The table is not changed after
 * it is built, so the pointers and references handed out stay valid.
 */
#include "sim_parts.h"

#include <cctype>

namespace sim {

namespace {

constexpr uint32_t K = 1024;

// Copy counts of Copy RAM to Flash (user manuals): LPC2104/5/6 and LPC212x
// take 512 to 8192 bytes on 512-byte boundaries, the later parts 256 to 4096
// on 256-byte boundaries.
const std::vector<uint32_t> kCounts512 = {512, 1024, 4096, 8192};
const std::vector<uint32_t> kCounts256 = {256, 512, 1024, 4096};

// Data-sheet timings: LPC2000 erase a sector in 400 ms and program 256 bytes in
// 1 ms; the Cortex-M parts erase in 100 ms.
std::vector<PartSpec> make_parts() {
  // Each run is {sectors, bytes per sector} in ascending address order. lpc213x gives 32 + 448 +
  // 20 = 500 KB in 27 sectors; lpc212x gives 64 + 128 + 56 = 248 KB in 17.
  const std::vector<SectorRun> lpc213x = {{8, 4 * K}, {14, 32 * K}, {5, 4 * K}};
  const std::vector<SectorRun> lpc23xx = {{8, 4 * K}, {14, 32 * K}, {6, 4 * K}};
  const std::vector<SectorRun> lpc212x = {{8, 8 * K}, {2, 64 * K}, {7, 8 * K}};
  const std::vector<SectorRun> lpc176x = {{16, 4 * K}, {14, 32 * K}};
  const std::vector<SectorRun> k32 = {{8, 4 * K}};
  const std::vector<RamBlock> lpc176xRam = {
      {0x10000000, 32 * K, true}, {0x2007C000, 16 * K, true}, {0x20080000, 16 * K, true}};
  // Block order matters: the target model derives a block's clock enable bit from its index here,
  // so swapping the last two would swap their bits.
  const std::vector<RamBlock> lpc546xxRam = {
      {0x20000000, 64 * K, true}, {0x20010000, 64 * K, false}, {0x20020000, 32 * K, false}};
  auto ram = [](uint32_t base, uint32_t bytes) { return std::vector<RamBlock>{{base, bytes, true}}; };
  // The rows fill PartSpec by position. The two flags and the two times stand side by side with
  // the same types, so swapped values would still compile.
  return {
      {"LPC2106", Family::kArm7, 0xFFF0FF32, {{15, 8 * K}}, ram(0x40000000, 64 * K), 512, kCounts512, true, false, 400, 1},
      {"LPC2124", Family::kArm7, 0x0101FF13, lpc212x, ram(0x40000000, 16 * K), 512, kCounts512, true, false, 400, 1},
      {"LPC2129", Family::kArm7, 0x0201FF13, lpc212x, ram(0x40000000, 16 * K), 512, kCounts512, true, false, 400, 1},
      {"LPC2138", Family::kArm7, 0x0002FF25, lpc213x, ram(0x40000000, 32 * K), 256, kCounts256, true, false, 400, 1},
      {"LPC2148", Family::kArm7, 0x0402FF25, lpc213x, ram(0x40000000, 32 * K), 256, kCounts256, true, false, 400, 1},
      {"LPC2368", Family::kArm7, 0x1600F925, lpc23xx, ram(0x40000000, 32 * K), 256, kCounts256, false, false, 400, 1},
      {"LPC2378", Family::kArm7, 0x1700FD25, lpc23xx, ram(0x40000000, 32 * K), 256, kCounts256, false, false, 400, 1},
      {"LPC1751", Family::kLpc17xx, 0x25001118, k32, ram(0x10000000, 8 * K), 256, kCounts256, false, true, 100, 1},
      {"LPC1768", Family::kLpc17xx, 0x26013F37, lpc176x, lpc176xRam, 256, kCounts256, false, true, 100, 1},
      {"LPC1769", Family::kLpc17xx, 0x26113F37, lpc176x, lpc176xRam, 256, kCounts256, false, true, 100, 1},
      {"LPC1114/102", Family::kLpc11xx, 0x0A40902B, k32, ram(0x10000000, 4 * K), 256, kCounts256, false, false, 100, 1},
      {"LPC1114/301", Family::kLpc11xx, 0x0444102B, k32, ram(0x10000000, 8 * K), 256, kCounts256, false, false, 100, 1},
      {"LPC1114/302", Family::kLpc11xx, 0x2540102B, k32, ram(0x10000000, 8 * K), 256, kCounts256, false, false, 100, 1},
      {"LPC11U24/401", Family::kLpc11xx, 0x2980002B, k32, ram(0x10000000, 8 * K), 256, kCounts256, false, false, 100, 1},
      {"LPC54608J512", Family::kLpc546xx, 0xFFF54608, {{16, 32 * K}}, lpc546xxRam, 256, {}, false, false, 100, 1},
  };
}

// The CPU strings in the probe's numeric form: major 0x18 (ARM) with the
// minor of the core.
const FamilySpec kFamilies[] = {
    {Family::kArm7, "ARM7TDMI-S", 0x7FFFE000, 8 * K, 0x7FFFFFF0, 0x40000000, 20, 64},
    {Family::kLpc17xx, "id00001825,maj00000018,min00000025", 0x1FFF0000, 8 * K, 0x1FFF1FF0, 0x10000000, 28, 64},
    {Family::kLpc11xx, "id00001831,maj00000018,min00000031", 0x1FFF0000, 16 * K, 0x1FFF1FF0, 0x10000000, 28, 512},
    {Family::kLpc546xx, "id00001836,maj00000018,min00000036", 0x03000000, 64 * K, 0x03000204, 0x20000000, 28, 0},
};

// The cast to unsigned char is needed because tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// The first call copies the count lists above, so it must come after this file's globals are
// initialised.
const std::vector<PartSpec>& all_parts() {
  static const std::vector<PartSpec> parts = make_parts();
  return parts;
}

// Each Family value has a row, so the fallback to the ARM7 row only gives an unlisted value a
// defined result.
const FamilySpec& family_spec(Family family) {
  for (const FamilySpec& f : kFamilies)
    if (f.family == family) return f;
  return kFamilies[0];
}

// The whole name must match: "lpc1768" finds LPC1768, but "LPC1114" finds nothing because its rows
// carry a suffix.
const PartSpec* find_part(std::string_view name) {
  for (const PartSpec& p : all_parts())
    if (same_name(p.name, name)) return &p;
  return nullptr;
}

uint32_t flash_bytes(const PartSpec& part) {
  uint32_t total = 0;
  for (const SectorRun& r : part.sectors) total += r.count * r.bytes;
  return total;
}

uint32_t sector_count(const PartSpec& part) {
  uint32_t n = 0;
  for (const SectorRun& r : part.sectors) n += r.count;
  return n;
}

// For LPC2138 sector 10, the first run takes off 8 sectors and 0x8000 bytes, leaving 2 * 0x8000,
// so the result is 0x18000. A number past the last sector yields the flash size.
uint32_t sector_start(const PartSpec& part, uint32_t sector) {
  uint32_t address = 0;
  for (const SectorRun& r : part.sectors) {
    if (sector < r.count) return address + sector * r.bytes;
    sector -= r.count;
    address += r.count * r.bytes;
  }
  return address;
}

// Returns 0 for a number past the last sector.
uint32_t sector_size(const PartSpec& part, uint32_t sector) {
  for (const SectorRun& r : part.sectors) {
    if (sector < r.count) return r.bytes;
    sector -= r.count;
  }
  return 0;
}

// The inverse of sector_start: any address from 0x18000 to 0x1FFFF on the LPC2138 gives 10. The
// result is signed to leave room for -1.
int32_t sector_of(const PartSpec& part, uint32_t address) {
  uint32_t start = 0;
  int32_t sector = 0;
  for (const SectorRun& r : part.sectors) {
    for (uint32_t i = 0; i < r.count; ++i, ++sector) {
      if (address >= start && address - start < r.bytes) return sector;
      start += r.bytes;
    }
  }
  return -1;
}

}  // namespace sim
