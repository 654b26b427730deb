/*
 * Turns a CPU string into a class and a variant, either from the numbers in an "id" string or from
 * a known processor name. Some rules also need a target register, which is fetched through a
 * callback, so the string rules themselves make no host calls. The two target-level entry points
 * fetch the string from the host and supply that callback; one of them also reports a failed read
 * and applies an extra Cortex-M0 test.
 */
#include "services/flash/flash_cpu.h"

#include <cstring>
#include <initializer_list>

#include "services/flash/flashdriver_flat.h"
#include "shared/indgen_string.h"

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool in_list(uint32_t value, std::initializer_list<uint32_t> list) {
  for (uint32_t v : list) {
    if (v == value) return true;
  }
  return false;
}

// The number after a marker (",maj" or ",min") when a hex digit follows it.
bool hex_after(const char* s, const char* marker, uint32_t* value) {
  // Only the first occurrence of the marker counts. On false the value stays untouched, so the
  // caller's default survives.
  const char* at = std::strstr(s, marker);
  if (at == nullptr) return false;
  at += std::strlen(marker);
  if (!is_hex_digit(*at)) return false;
  *value = gen_strtoul(at, nullptr, 16);
  return true;
}

// Both bounds are inclusive; a single minor has them equal.
struct ArmVariant {
  uint32_t firstMinor;
  uint32_t lastMinor;
  int32_t variant;
};

// Minor 0x12 is handled apart: its variant depends on the "ID" register.
constexpr ArmVariant kArmVariants[] = {
    {0x02, 0x02, kCpuVariantArmMinor02}, {0x0F, 0x0F, kCpuVariantArmMinor0F},
    {0x19, 0x1D, kCpuVariantArm7},       {0x21, 0x21, kCpuVariantArmMinor21},
    {0x25, 0x25, kCpuVariantCortexM3},   {0x2A, 0x2A, kCpuVariantArm7},
    {0x2D, 0x2D, kCpuVariantArmMinor2D}, {0x31, 0x31, kCpuVariantArmNoCpsr},
    {0x36, 0x36, kCpuVariantCortexM4},   {0x43, 0x43, kCpuVariantArmNoCpsr},
    {0x44, 0x44, kCpuVariantCortexM4},   {0x45, 0x45, kCpuVariantArmMinor2D},
};

int32_t arm_variant(uint32_t minor, FlashCpuRegRead readReg, void* context) {
  if (minor == 0x12) {
    // Bits 16 to 19 decide: an ID of 0x00050000 gives 5 and so the Id5 variant.
    uint64_t id = readReg(context, "ID");
    return ((id >> 16) & 0xF) == 5 ? kCpuVariantArmMinor12Id5 : kCpuVariantArmMinor12;
  }
  for (const ArmVariant& row : kArmVariants) {
    if (minor >= row.firstMinor && minor <= row.lastMinor) return row.variant;
  }
  return kCpuVariantNone;
}

// The digits after "id" pack major and minor into the low two bytes: "id1825" gives major 0x18 and
// minor 0x25, a Cortex-M3. Explicit ",maj" and ",min" fields override them and are not cut to one
// byte, so a larger value simply matches no rule.
void classify_numeric(const char* s, FlashCpuRegRead readReg, void* context, int32_t* cls,
                      int32_t* variant) {
  uint32_t id = gen_strtoul(s + 2, nullptr, 16);
  uint32_t major = (id >> 8) & 0xFF;
  uint32_t minor = id & 0xFF;
  hex_after(s, ",maj", &major);
  hex_after(s, ",min", &minor);

  *cls = kCpuClassUnknown;
  *variant = kCpuVariantNone;
  switch (major) {
    case 0x03:
      // Lower minors leave the class unknown.
      if (minor >= 8) *cls = kCpuClassColdFire;
      break;
    case 0x0A:
      *cls = in_list(minor, {0x02, 0x26, 0x29, 0x2A, 0x35, 0x38, 0x42, 0x43, 0x44})
                 ? kCpuClassMips2
                 : kCpuClassMips;
      break;
    case 0x10:
      *cls = in_list(minor, {0x80, 0x81, 0x82, 0x83, 0xCC, 0xE3, 0xE4, 0xE6, 0xE7, 0xE9, 0xEA})
                 ? kCpuClassPowerPcVle
                 : kCpuClassPowerPc;
      // These minors and the VLE ones above do not overlap, so a core classed as VLE by its minor
      // keeps the variant none.
      if (in_list(minor, {0x0D, 0x0E, 0x1D, 0x23, 0x24, 0x25, 0x26, 0x34, 0x35, 0x3D, 0x3E, 0x3F,
                          0x4F, 0x50, 0x51, 0x52})) {
        *variant = kCpuVariantPowerPcListed;
      } else if (minor == 0x48) {
        *variant = kCpuVariantPowerPcMinor48;
      }
      break;
    case 0x11:
      *cls = kCpuClassMajor11;
      break;
    case 0x18:
      // Leaves before the class is set, so these minors stay unknown although their major is
      // ARM's, and no register is read for them.
      if (in_list(minor, {0x00, 0x01, 0x03, 0x04, 0x05})) break;
      *cls = kCpuClassArm;
      *variant = arm_variant(minor, readReg, context);
      break;
    case 0x24:
      *cls = kCpuClassBlackfin;
      break;
    case 0x32:
      *cls = kCpuClassArm64;
      break;
    default:
      break;
  }
}

// Matches whole names or prefixes and always writes both results. The variant needs the full name
// "ARM7TDMI-S"; another name starting with "ARM7T" gets the ARM class with no variant.
void classify_name(const char* s, int32_t* cls, int32_t* variant) {
  if (gen_strnequal(s, "mips32", 6) || gen_strequal(s, "bcm7115")) {
    *cls = kCpuClassMips;
  } else if (gen_strequal(s, "ppc755") || gen_strequal(s, "PowerPC") || gen_strequal(s, "powerpc32")) {
    *cls = kCpuClassPowerPc;
  } else if (gen_strcaseprefix(s, "MCF5") || gen_strequal(s, "coldfire")) {
    *cls = kCpuClassColdFire;
  } else if (gen_strcaseprefix(s, "ARM920T") || gen_strcaseprefix(s, "ARM7T") ||
             gen_strcaseprefix(s, "ARM1136JF") || gen_strequal(s, "thumb")) {
    *cls = kCpuClassArm;
  } else if (gen_strcaseprefix(s, "blackfin")) {
    *cls = kCpuClassBlackfin;
  } else {
    *cls = kCpuClassUnknown;
  }
  *variant = (*cls == kCpuClassArm && gen_strequal(s, "ARM7TDMI-S")) ? kCpuVariantArm7
                                                                      : kCpuVariantNone;
}

}  // namespace

void flash_classify_cpu_string(const char* cpuString, FlashCpuRegRead readReg, void* context,
                               int32_t* cpuClass, int32_t* cpuVariant) {
  // Zero-filled and copied one byte short, so a longer string is cut at 63 characters and still
  // ends in a zero.
  char s[64] = {};
  if (cpuString != nullptr) std::strncpy(s, cpuString, sizeof s - 1);
  if (s[0] == '\0') {
    *cpuClass = kCpuClassUnknown;
    // The variant is not written here, which is why the caller has to preset it.
    return;
  }
  // The digit after "id" is required, so a name that merely begins with these letters goes to the
  // name rules.
  if (s[0] == 'i' && s[1] == 'd' && is_hex_digit(s[2])) {
    classify_numeric(s, readReg, context, cpuClass, cpuVariant);
  } else {
    classify_name(s, cpuClass, cpuVariant);
  }
  // The register is asked for only on a plain PowerPC. The variant found earlier stays when the
  // class changes to VLE.
  if (*cpuClass == kCpuClassPowerPc && readReg(context, "RAM_VLE") != 0) {
    *cpuClass = kCpuClassPowerPcVle;
  }
}

namespace {

// The context is the address of the caller's target handle, which must outlive the classification.
uint64_t read_target_register(void* context, const char* regname) {
  // The value is used as it stands, also after a failed read.
  return fd_target_regread(*static_cast<uint64_t*>(context), regname, nullptr);
}

}  // namespace

void flash_classify_cpu(uint64_t ti, int32_t* cpuClass, int32_t* cpuVariant) {
  // Starts out empty, so a host call that writes nothing ends in the unknown class.
  char cpu[64] = {};
  fd_get_cpu_string(ti, cpu, sizeof cpu);
  flash_classify_cpu_string(cpu, read_target_register, &ti, cpuClass, cpuVariant);
}

bool flash_classify_core(uint64_t ti, FlashCpuCore* core, FlashDriverEinfoBuf* link) {
  *core = FlashCpuCore{};
  // Larger than the classifier's own 63-character copy, because the ",min" field looked for below
  // may lie further back in the string.
  char cpu[256] = {};
  FlashDriverEinfoBuf read = {};
  fd_get_cpu_string(ti, cpu, sizeof cpu, &read);
  // Copied on success too, so a caller's record is overwritten with id 0 rather than keeping an
  // older failure.
  if (link != nullptr) *link = read;
  if (read.id != 0) return false;
  flash_classify_cpu_string(cpu, read_target_register, &ti, &core->cpuClass, &core->cpuVariant);
  // The variant none is accepted because a ",min" field beyond the classifier's 63 characters does
  // not reach the variant table. Minor 0x43 shares the NoCpsr variant, so the text itself has to
  // settle it.
  core->numberedCortexM0 =
      core->cpuClass == kCpuClassArm &&
      (core->cpuVariant == kCpuVariantArmNoCpsr || core->cpuVariant == kCpuVariantNone) &&
      std::strstr(cpu, ",min00000031") != nullptr;
  return true;
}
