// CPU classification of a target: the host's CPU string becomes a CPU class
// (the processor family) and a CPU variant (the core within it), by which the
// flash code picks its agents, register names and calling rules. Class 9 and
// variant 13 mean "none".
#pragma once

#include <cstdint>

struct FlashDriverEinfoBuf;

// The CPU classes. The values travel as plain 32-bit integers.
enum FlashCpuClass : int32_t {
  kCpuClassMips = 0,        // MIPS32 cores
  kCpuClassPowerPc = 1,
  kCpuClassPowerPcVle = 2,  // PowerPC whose target reports VLE RAM, and the listed minors
  kCpuClassColdFire = 3,
  kCpuClassArm = 4,
  kCpuClassBlackfin = 5,
  kCpuClassMajor11 = 6,     // numeric major 0x11
  kCpuClassMips2 = 7,       // a second MIPS class, served by the MIPS agent
  kCpuClassArm64 = 8,       // numeric major 0x32, served by the 64-bit ARM agent
  kCpuClassUnknown = 9,
};

// The CPU variants: the ARM cores and two PowerPC groups. Where no rule of
// the flash code tells a variant apart, it is named by the numbers that give
// it.
enum FlashCpuVariant : int32_t {
  kCpuVariantArm7 = 0,           // ARM7TDMI-S by name, minors 0x19 to 0x1D and 0x2A
  kCpuVariantArmMinor02 = 1,     // detected as an ARM7 as well
  kCpuVariantPowerPcMinor48 = 2,
  kCpuVariantArmByteLoop = 3,    // given by no rule here; takes the byte-loop CRC agent
  kCpuVariantArmMinor0F = 4,
  kCpuVariantArmMinor12 = 5,
  kCpuVariantArmMinor12Id5 = 6,  // minor 0x12 whose "ID" register holds 5 in bits 16 to 19
  kCpuVariantCortexM3 = 7,       // minor 0x25
  kCpuVariantPowerPcListed = 8,
  kCpuVariantArmMinor21 = 9,     // takes the byte-loop CRC agent on 8-bit devices
  kCpuVariantCortexM4 = 10,      // minors 0x36 and 0x44
  kCpuVariantArmMinor2D = 11,    // minors 0x2D and 0x45
  kCpuVariantArmNoCpsr = 12,     // minors 0x31 and 0x43: neither CPSR nor EPSR is set
  kCpuVariantNone = 13,
};

// Reads a target register for the classification (the "ID" and "RAM_VLE"
// tests); the value is used as the host returns it.
using FlashCpuRegRead = uint64_t (*)(void* context, const char* regname);

// Classifies a CPU string (at most its first 63 characters count). The caller
// presets *cpuClass = kCpuClassUnknown and *cpuVariant = kCpuVariantNone; an
// empty string sets only the class. readReg is asked only where the rules
// need a register.
void flash_classify_cpu_string(const char* cpuString, FlashCpuRegRead readReg, void* context,
                               int32_t* cpuClass, int32_t* cpuVariant);

// Classifies the CPU of target ti from the host's CPU string, reading the
// registers it needs through the host. Same contract as above.
void flash_classify_cpu(uint64_t ti, int32_t* cpuClass, int32_t* cpuVariant);

// A classified core with what the run rules need beyond its class and
// variant: whether the CPU string names a Cortex-M0 by its numbers
// (",min00000031" on an ARM core of variant kCpuVariantArmNoCpsr or none),
// which the tables alone do not tell.
struct FlashCpuCore {
  int32_t cpuClass = kCpuClassUnknown;
  int32_t cpuVariant = kCpuVariantNone;
  bool numberedCortexM0 = false;
};

// Classifies target ti as flash_classify_cpu does, from one read of its CPU
// string (up to 255 characters count for the Cortex-M0 rule). false, with the
// failure in link (when given), when the string could not be read: the core
// is then unknown, and code that must know it cannot run.
bool flash_classify_core(uint64_t ti, FlashCpuCore* core, FlashDriverEinfoBuf* link);
