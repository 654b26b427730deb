// The simulated LPC parts: for each one the facts of its data sheet and user
// manual that the target model needs (IAP part ID, flash sectors, RAM blocks,
// boot ROM, IAP copy rules, erase and programming times, the CPU string a probe
// reports). Looked up by name, ignoring case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class Family {
  kArm7,      // LPC2000: ARM7TDMI-S, PLL with feed, VPBDIV or PCLKSEL0, TIMER0
  kLpc17xx,   // Cortex-M3
  kLpc11xx,   // Cortex-M0
  kLpc546xx,  // Cortex-M4
};

struct SectorRun {
  uint32_t count;
  uint32_t bytes;
};

struct RamBlock {
  uint32_t base;
  uint32_t bytes;
  bool clockedAtReset;  // false: access is refused until its clock is enabled
};

struct PartSpec {
  const char* name;
  Family family;
  uint32_t partId;            // what IAP Read Part ID answers
  std::vector<SectorRun> sectors;
  std::vector<RamBlock> ram;  // the first block starts at the family's RAM base
  uint32_t copyBoundary;      // destination alignment of Copy RAM to Flash
  std::vector<uint32_t> copyCounts;  // empty: any multiple of 256 up to 32768
  bool hasVpbdiv;             // ARM7: VPBDIV at 0xE01FC100 (LPC23xx has PCLKSEL0 instead)
  bool pclkselErratum;        // LPC17xx: PCLKSEL0 writes are lost while PLL0 is connected
  uint32_t eraseMs;           // one erase command
  uint32_t programMsPer256;   // programming time per 256 bytes
};

struct FamilySpec {
  Family family;
  const char* cpuString;   // what the probe reports for get_cpu_string
  uint32_t bootRomBase;
  uint32_t bootRomBytes;
  uint32_t iapEntry;       // even address of the IAP entry (called in Thumb state)
  uint32_t ramBase;
  uint32_t checksumOffset; // vector checksum word within the first 32 bytes
  uint32_t remapBytes;     // bytes at address 0 that the remap register selects
};

const std::vector<PartSpec>& all_parts();
const FamilySpec& family_spec(Family family);
// The part of that name (any case), or null.
const PartSpec* find_part(std::string_view name);

uint32_t flash_bytes(const PartSpec& part);
uint32_t sector_count(const PartSpec& part);
// Start address and size of a sector (sector < sector_count).
uint32_t sector_start(const PartSpec& part, uint32_t sector);
uint32_t sector_size(const PartSpec& part, uint32_t sector);
// The sector holding a flash address, or -1.
int32_t sector_of(const PartSpec& part, uint32_t address);

}  // namespace sim
