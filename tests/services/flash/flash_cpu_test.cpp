/*
 * Runs CPU description strings through flash_classify_cpu_string and checks the class and variant
 * numbers it gives. The classifier fetches register values through a callback, which here reads
 * from a map and counts each request. That lets the tests check the result and also which
 * registers were asked for. Class 9 and variant 13 are what an unrecognised string ends up with.
 */
#include "services/flash/flash_cpu.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Register values a classification may ask for; every read is counted.
struct Registers {
  std::map<std::string, uint64_t> values;
  std::map<std::string, int> reads;
};

// The context must point to a Registers. A name without a value reads as 0 but is still counted.
uint64_t read_register(void* context, const char* name) {
  auto* regs = static_cast<Registers*>(context);
  ++regs->reads[name];
  auto it = regs->values.find(name);
  return it == regs->values.end() ? 0 : it->second;
}

struct Case {
  const char* cpu;
  // A non-zero value moves a PowerPC from class 1 to class 2. id1080 is class 2 even with 0 here.
  uint64_t ramVle;
  // Tells apart parts with the same id string: id1812 is variant 5 with 0 and variant 6 with
  // 0x50000.
  uint64_t id;
  int32_t cls;
  int32_t variant;
};

TEST(FlashClassifyCpu, NumericAndNameForms) {
  // The digits are hexadecimal, with the major in the high byte and the minor in the low one. maj
  // and min replace those bytes, so "id0,maj18,min25" is classified as 0x1825.
  const Case cases[] = {
      {"id1803", 0, 0, 9, 13},
      {"id1819", 0, 0, 4, 0},
      {"id1831", 0, 0, 4, 12},
      {"id0,maj18,min25", 0, 0, 4, 7},
      {"id123456789,min25,maj18", 0, 0, 4, 7},  // overrides also beyond 16 id bits
      {"id1812", 0, 0, 4, 5},
      {"id1812", 0, 0x50000, 4, 6},
      {"id1821", 0, 0, 4, 9},
      {"id1836", 0, 0, 4, 10},
      {"id1844", 0, 0, 4, 10},
      {"id1899", 0, 0, 4, 13},
      {"id0,maj18,min00000031", 0, 0, 4, 12},
      {"id0308", 0, 0, 3, 13},
      {"id0307", 0, 0, 9, 13},
      {"id0A26", 0, 0, 7, 13},
      {"id0A27", 0, 0, 0, 13},
      {"id1048", 0, 0, 1, 2},
      {"id1048", 1, 0, 2, 2},
      {"id1080", 0, 0, 2, 13},
      {"id100D", 0, 0, 1, 8},
      {"id1100", 0, 0, 6, 13},
      {"id2400", 0, 0, 5, 13},
      {"id3200", 0, 0, 8, 13},
      {"id0,maj118", 0, 0, 9, 13},  // a major above 0xFF is no known family
      {"idx", 0, 0, 9, 13},
      {"ID1819", 0, 0, 9, 13},
      {"ARM7TDMI-S", 0, 0, 4, 0},
      {"arm7tdmi-s", 0, 0, 4, 0},
      {"arm7tdmi", 0, 0, 4, 13},
      {"ARM920T", 0, 0, 4, 13},
      {"thumb", 0, 0, 4, 13},
      {"MIPS32_24K", 0, 0, 0, 13},
      {"mips3", 0, 0, 9, 13},
      {"bcm7115", 0, 0, 0, 13},
      {"PowerPC", 0, 0, 1, 13},
      {"PowerPC", 5, 0, 2, 13},
      {"mcf5282", 0, 0, 3, 13},
      {"Blackfin533", 0, 0, 5, 13},
      {"cortex", 0, 0, 9, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu);
    Registers regs;
    regs.values["RAM_VLE"] = c.ramVle;
    regs.values["ID"] = c.id;
    int32_t cls = 9;
    int32_t variant = 13;
    flash_classify_cpu_string(c.cpu, read_register, &regs, &cls, &variant);
    EXPECT_EQ(cls, c.cls);
    EXPECT_EQ(variant, c.variant);
  }
}

TEST(FlashClassifyCpu, RegistersAreReadOnlyWhereTheRulesNeedThem) {
  Registers regs;
  int32_t cls = 9, variant = 13;
  flash_classify_cpu_string("id1831", read_register, &regs, &cls, &variant);
  // A lookup with [] would add an entry, so an empty map proves that no register was read.
  EXPECT_TRUE(regs.reads.empty());
  flash_classify_cpu_string("ppc755", read_register, &regs, &cls, &variant);
  EXPECT_EQ(regs.reads["RAM_VLE"], 1);
}

TEST(FlashClassifyCpu, EmptyStringSetsOnlyTheClass) {
  Registers regs;
  // Values other than the defaults, to show that the class is overwritten with 9 while the variant
  // is left alone.
  int32_t cls = 4, variant = 3;
  flash_classify_cpu_string("", read_register, &regs, &cls, &variant);
  EXPECT_EQ(cls, 9);
  EXPECT_EQ(variant, 3);
}

TEST(FlashClassifyCpu, OnlyTheFirst63CharactersCount) {
  Registers regs;
  // Exactly 63 characters, so the appended ",min25" starts just past the limit. If it counted, the
  // variant would be 7.
  std::string cpu = "id1899" + std::string(63 - 6, 'x');
  int32_t cls = 9, variant = 13;
  flash_classify_cpu_string((cpu + ",min25").c_str(), read_register, &regs, &cls, &variant);
  EXPECT_EQ(cls, 4);
  EXPECT_EQ(variant, 13);  // ",min25" lies beyond character 63: minor 0x99 stays
}

}  // namespace
