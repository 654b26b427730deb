/*
 * Runs the LPC2000 chip match against a fake debug host and small chip databases in temporary
 * directories. A test writes a database, stores the record detection would have left, runs the
 * match, and checks what the host saw: the record written back, the sector regions and the printed
 * text. The record lives in the host's arch info words. The loaded database sits in a global that
 * later matches reuse, so it has to be dropped before another one can take effect.
 */
#include "services/flash/lpc2k_chipmatch.h"

#include <gtest/gtest.h>

#include "lpc2k_fake_host.h"
#include "services/flash/flash_chipdb.h"
#include "shared/attrfile/attribute_file.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"

namespace lpc2k_test {
namespace {

class Lpc2kChipMatch : public DriverTest {
 protected:
  Lpc2kChipMatch() { drop(); }
  ~Lpc2kChipMatch() override { drop(); }
  // Deleting the global database and setting it to null makes the next match load from its own
  // directory. Without the null, that match would follow a dangling pointer.
  static void drop() {
    delete flash_chip_db;
    flash_chip_db = nullptr;
  }
  void database(const std::string& entries, const test_support::TempDir& where) {
    where.make_dir("flash");
    where.write_file("flash/flash_chips_lpc2k.odb", "lpc2k_chips {\n" + entries + "}\n");
  }
  // Starts from the stored record, so fields not set here keep what the host has. Model 0 leaves
  // the model for the match to find.
  void detected(uint32_t partId, uint32_t w1, uint32_t model = 0) {
    LPC2KTargetData d = stored();
    d.setPartId(partId);
    d.setPartW1(w1);
    d.setModel(model);
    d.setTimerBase(0xE0004000);
    d.setChecksumOffset(20);
    d.setPllFlag(true);
    d.setState(LPC2KTargetData::kDetected);
    store(d);
  }
  void find(const test_support::TempDir& where) {
    geometry = false;
    lpc2k_find_chip(7, 0, &algorithms, &geometry, where.path().c_str(), "", "");
  }
  // The part named in "Detected %s Flash Module", or "".
  std::string detected_name() const {
    for (const auto& p : host.prints) {
      // Cuts 9 characters in front and 14 behind, the newline included: "Detected LPC2148 Flash
      // Module" with its newline has 30, which leaves the 7 of LPC2148.
      if (p.text.rfind("Detected ", 0) == 0) return p.text.substr(9, p.text.size() - 9 - 14);
    }
    return "";
  }
  test_support::TempDir dir;
  bool algorithms = false;
  bool geometry = false;
};

TEST_F(Lpc2kChipMatch, FirstMatchingEntryWins) {
  // The first three entries each miss on one point: W1 is 0x13 and not 0x14, the base differs, and
  // without a mask 0x0002FF25 is compared with all of 0x0402FF25. With the mask, 0x0402FF25 &
  // 0x00FFFFFF gives 0x0002FF25, so the fourth matches. The last would match too, but comes later.
  database(
      "  other { part_id = 0x0402FF25 part_w1 = 0x14 cpu_name = \"wrong w1\" }\n"
      "  based { part_id = 0x0402FF25 base = 0x80000000 cpu_name = \"wrong base\" }\n"
      "  partial { part_id = 0x0002FF25 cpu_name = \"all 32 bits\" }\n"
      "  masked { part_id = 0x0002FF25 id_mask = 0x00FFFFFF cpu_name = \"LPC2148\" }\n"
      "  any { part_id = 0 id_mask = 0 cpu_name = \"later\" }\n",
      dir);
  detected(0x0402FF25, 0x13);
  find(dir);
  EXPECT_EQ(detected_name(), "LPC2148");
  EXPECT_EQ(stored().model(), 2148);
  EXPECT_EQ(stored().state(), LPC2KTargetData::kDetected | LPC2KTargetData::kMatched);
  EXPECT_EQ(host.count("set_arch_info"), 1);
  const Print first = {"LPC2xxx, Part ID: 0x0402ff25, Part W1: 0x13\n", false, true};
  ASSERT_FALSE(host.prints.empty());
  EXPECT_EQ(host.prints[0], first);
  EXPECT_EQ(host.prints.back(), (Print{"Detected LPC2148 Flash Module\n", false, false}));
}

TEST_F(Lpc2kChipMatch, MaskZeroMatchesEveryPart) {
  // The mask has to apply to both IDs: masking only the detected one would compare 0 with
  // 0x12345678 and miss.
  database("  any { part_id = 0x12345678 id_mask = 0 cpu_name = \"LPC1768\" }\n", dir);
  detected(0x26013F37, 0);
  find(dir);
  EXPECT_EQ(detected_name(), "LPC1768");
}

TEST_F(Lpc2kChipMatch, ModelAndRulesFromTheEntry) {
  // The timer stays at the detected 0xE0004000 unless the model is a 17xx or the entry gives a
  // base. The model is read from the digits after LPC up to the first other character, so
  // LPC11U24/401 gives 11. A size of "8KB" gives 8 * 1024 = 8192.
  const struct {
    const char* name;
    const char* entry;
    uint32_t detectedModel;
    uint32_t model;
    uint64_t timer;
    uint32_t ramSize;
  } cases[] = {
      {"model from the name", "cpu_name = \"LPC2148\"", 0, 2148, 0xE0004000, 0},
      {"name number ends at a non-digit", "cpu_name = \"LPC11U24/401\"", 0, 11, 0xE0004000, 0},
      {"name in any case", "cpu_name = \"lpc1114/302\"", 0, 1114, 0xE0004000, 0},
      {"model_num wins over the name", "model_num = 1768 cpu_name = \"LPC2148\"", 0, 1768, 0x40004000, 0},
      {"17xx timer default", "cpu_name = \"LPC1769\"", 0, 1769, 0x40004000, 0},
      {"timer_base given", "cpu_name = \"LPC1769\" timer_base = 0x40008000", 0, 1769, 0x40008000, 0},
      {"detected model kept", "cpu_name = \"LPC54608\"", 54608, 54608, 0xE0004000, 0},
      {"ram size as text", "cpu_name = \"LPC1114\" ram_size = \"8KB\"", 0, 1114, 0xE0004000, 8192},
      {"ram size as number", "cpu_name = \"LPC1751\" ram_size = 8192", 0, 1751, 0x40004000, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the second case would still be matched against the first case's entry.
    drop();
    host.reset();
    test_support::TempDir where;
    database(std::string("  e { part_id = 0x25 ") + c.entry + " }\n", where);
    detected(0x25, 0, c.detectedModel);
    LPC2KTargetData before = stored();
    before.setRamSize(0x4000);  // a stale value from an earlier match
    store(before);
    find(where);
    LPC2KTargetData d = stored();
    EXPECT_EQ(d.model(), c.model);
    EXPECT_EQ(d.timerBase(), c.timer);
    EXPECT_EQ(d.ramSize(), c.ramSize);
    EXPECT_EQ(d.minClockKhz(), 0u);
    EXPECT_TRUE(d.pllFlag());
    EXPECT_EQ(d.checksumOffset(), 20);
  }
}

TEST_F(Lpc2kChipMatch, RulesOverrideTheDetectedOnes) {
  database(
      "  e { part_id = 0x25 cclk_min_khz = 10000 disable_pll = 0 intvec_chkaddr = 28 bank_idx = 1\n"
      "    geometry {\n      s { count = 8 size = \"4KB\" }\n    }\n  }\n",
      dir);
  detected(0x25, 0);
  find(dir);
  LPC2KTargetData d = stored();
  EXPECT_EQ(d.minClockKhz(), 10000u);
  EXPECT_FALSE(d.pllFlag());
  EXPECT_EQ(d.checksumOffset(), 28);
  EXPECT_EQ(d.bankIndex(), 1);
  EXPECT_TRUE(geometry);
  // The geometry line becomes one region: 8 sectors of 4 * 1024 = 4096 bytes.
  EXPECT_EQ(host.regions, (std::vector<Region>{{0, 0, 0, 8, 4096, true, 0}}));
}

// A host call the match depends on that fails in the transport ends the
// match: no geometry is reported, and nothing more is stored (a record read
// as zeros is never written back).
TEST_F(Lpc2kChipMatch, AFailedHostCallEndsTheMatchWithoutGeometry) {
  // The counts include the call that fails and show the order. The regions go first, one set_ebr
  // for each of the two geometry lines, so a failure at the first stops at 1 with the record
  // unwritten. The record follows, so its failure comes after both regions.
  const struct {
    const char* dropped;
    int32_t regions;    // set_ebr calls made
    int32_t archWrites;  // set_arch_info calls made
  } cases[] = {
      {"", 2, 1},
      {"get_bi", 0, 0},
      {"get_arch_info", 0, 0},
      {"get_base_address", 0, 0},
      {"get_chip_bits", 0, 0},
      {"get_device_bits", 0, 0},
      {"set_ebr", 1, 0},
      {"set_arch_info", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    drop();
    host.reset();
    test_support::TempDir where;
    database("  e { part_id = 0x25 cpu_name = \"LPC2148\"\n"
             "    geometry {\n      s { count = 8 size = \"4KB\" }\n      l { count = 2 size = \"32KB\" }\n"
             "    }\n  }\n",
             where);
    detected(0x25, 0);
    host.dropped = {c.dropped};
    find(where);
    EXPECT_EQ(geometry, c.dropped[0] == '\0');
    EXPECT_EQ(host.count("set_ebr"), c.regions);
    EXPECT_EQ(host.count("set_arch_info"), c.archWrites);
  }
}

TEST_F(Lpc2kChipMatch, NoMatchStoresTheRecordBackWithoutAStaleRamSizeOrMatch) {
  database("  e { part_id = 0x99 cpu_name = \"LPC2148\" }\n", dir);
  detected(0x25, 0);
  LPC2KTargetData before = stored();
  before.setRamSize(0x4000);
  before.setState(LPC2KTargetData::kDetected | LPC2KTargetData::kMatched);  // an earlier part's
  store(before);
  find(dir);
  EXPECT_EQ(stored().ramSize(), 0u);
  EXPECT_EQ(stored().state(), LPC2KTargetData::kDetected);
  EXPECT_EQ(detected_name(), "");
  // The test's own store() calls write the host's words directly and are not counted, so this one
  // call is the match writing the record back.
  EXPECT_EQ(host.count("set_arch_info"), 1);
  EXPECT_EQ(stored().model(), 0);
  EXPECT_FALSE(geometry);
}

TEST_F(Lpc2kChipMatch, GeometryWithAnAddressIsRefused) {
  database(
      "  e { part_id = 0x25 cpu_name = \"LPC2148\"\n"
      "    geometry {\n      s { count = 8 size = \"4KB\" address = 0x1000 }\n    }\n  }\n",
      dir);
  detected(0x25, 0);
  MessageSinkCapture capture;
  find(dir);
  EXPECT_EQ(host.count("set_arch_info"), 0);
  EXPECT_EQ(host.count("set_ebr"), 0);
  bool warned = false;
  for (const auto& m : capture.messages()) {
    warned |= m.code == 4 && m.text.find("cannot carry an address") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(Lpc2kChipMatch, WithoutTheTableTheUserIsWarnedAndNothingIsStored) {
  dir.make_dir("flash");
  dir.write_file("flash/flash_chips_lpc2k.odb", "other_chips {\n}\n");
  detected(0x25, 0);
  find(dir);
  EXPECT_EQ(host.prints.back(),
            (Print{"Warning: No chip definitions found for QMV flash\n", true, false}));
  EXPECT_EQ(host.count("set_arch_info"), 0);
}

TEST_F(Lpc2kChipMatch, ALaterRequestReusesTheFirstDatabase) {
  database("  e { part_id = 0x99 cpu_name = \"LPC2148\" }\n", dir);
  detected(0x25, 0);
  find(dir);
  test_support::TempDir other;
  database("  e { part_id = 0x25 cpu_name = \"LPC1768\" }\n", other);
  // The second directory does have an entry for 0x25, but the first database, which knows only
  // 0x99, is still in use, so neither call prints a name.
  find(other);
  EXPECT_EQ(detected_name(), "");
}

}  // namespace
}  // namespace lpc2k_test
