/*
 * Checks how chip geometry from attribute files becomes sector regions on a fake host, and how the
 * chip database is put together from several directories. The geometry tests write a small text to
 * a temporary file, parse it, hand the chip node to flash_apply_geometry and compare the regions
 * the host received. The database tests call flash_load_chip_db, which leaves its tree in the
 * global flash_chip_db. That global is shared by all tests in the process, so the fixture deletes
 * it before and after each one.
 */
#include "services/flash/flash_chipdb.h"

#include <gtest/gtest.h>

#include "lpc2k_fake_host.h"
#include "services/flash/lpc2k_chipmatch.h"
#include "shared/attrfile/attribute_file.h"
#include "shared/gen_path.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"

namespace lpc2k_test {
namespace {

// A fresh module-wide database for each test.
class ChipDbTest : public DriverTest {
 protected:
  ChipDbTest() { drop(); }
  ~ChipDbTest() override { drop(); }
  // Also right when nothing was loaded, as deleting a null pointer does nothing. The reset to null
  // keeps the next drop from deleting the same tree twice.
  static void drop() {
    delete flash_chip_db;
    flash_chip_db = nullptr;
  }
  // Reads text as an attribute file of its own.
  AttributeFile* parse(const std::string& text) {
    // Each call overwrites the same file, which is fine because it has been read by the time parse
    // returns.
    std::string path = dir.write_file("geometry.odb", text);
    files_.push_back(std::make_unique<AttributeFile>("test", nullptr, false));
    EXPECT_TRUE(files_.back()->readFile(path.c_str()));
    return files_.back().get();
  }
  test_support::TempDir dir;

 private:
  // Owns the parsed trees until the test ends. parse hands out a plain pointer, and the tests go
  // on to use nodes found through it.
  std::vector<std::unique_ptr<AttributeFile>> files_;
};

TEST_F(ChipDbTest, GeometryRegions) {
  const struct {
    const char* name;
    // The unit suffix counts in upper case: "4KB" is 4096, while "2kb" comes out as 2.
    const char* geometry;
    // Device width divided by chip width, at least 1, multiplies the sector sizes. 16 over 8 turns
    // 4096 into 8192, so after 8 sectors the second region starts at 65536 instead of 32768.
    int32_t deviceBits, chipBits;
    uint64_t base;
    // Each row holds the region index, offset from the base, first sector, sector count, sector
    // size, valid flag and page bytes. An entry with an address gets an invalid one-sector region
    // in front of it, even when the gap is 0 bytes long, and that region uses up an index and a
    // sector number.
    std::vector<Region> regions;
    bool selected;
  } cases[] = {
      {"consecutive entries", "a { count = 8 size = \"4KB\" }\n b { count = 2 size = \"32KB\" }", 8, 8, 0,
       {{0, 0, 0, 8, 4096, true, 0}, {1, 32768, 8, 2, 32768, true, 0}}, true},
      {"interleave doubles sizes and steps", "a { count = 8 size = \"4KB\" }\n b { count = 2 size = 4096 }", 16, 8, 0,
       {{0, 0, 0, 8, 8192, true, 0}, {1, 65536, 8, 2, 8192, true, 0}}, true},
      {"chip width 0 counts as 1", "a { count = 1 size = 4096 }", 16, 0, 0, {{0, 0, 0, 1, 4096, true, 0}}, true},
      {"device narrower than chip counts as 1", "a { count = 1 size = 4096 }", 8, 16, 0,
       {{0, 0, 0, 1, 4096, true, 0}}, true},
      {"address at the base", "a { count = 2 size = 4096 address = 0x10000 }", 8, 8, 0x10000,
       {{0, 0, 0, 1, 0, false, 0}, {1, 0, 1, 2, 4096, true, 0}}, true},
      {"address leaves a gap",
       "a { count = 1 size = 4096 }\n b { count = 1 size = 4096 address = 0x2000 valid = 0 page_bytes = 256 }", 8, 8,
       0, {{0, 0, 0, 1, 4096, true, 0}, {1, 4096, 1, 1, 4096, false, 0}, {2, 8192, 2, 1, 4096, false, 256}}, true},
      {"address out of order", "a { count = 2 size = 4096 }\n b { count = 1 size = 4096 address = 0x1000 }", 8, 8, 0,
       {{0, 0, 0, 2, 4096, true, 0}}, false},
      {"size forms", "a { count = 1 size = \"0x1000\" }\n b { count = 1 size = \"1MB\" }\n c { count = 1 size = \"2kb\" }",
       8, 8, 0, {{0, 0, 0, 1, 4096, true, 0}, {1, 4096, 1, 1, 1048576, true, 0}, {2, 1052672, 2, 1, 2, true, 0}},
       true},
      {"negative widths count as 1", "a { count = 1 size = 4096 }", INT32_MIN, -1, 0,
       {{0, 0, 0, 1, 4096, true, 0}}, true},
      {"no entries", "", 8, 8, 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host collects regions across calls, so each case starts from an empty list.
    host.regions.clear();
    host.device_bits = c.deviceBits;
    host.chip_bits = c.chipBits;
    host.base_address = c.base;
    ::MessageSinkCapture capture;
    AttributeFile* file = parse(std::string("chip {\n geometry {\n ") + c.geometry + "\n }\n}\n");
    bool selected = false;
    flash_apply_geometry(file->findChild("chip"), 5, &selected, 0);
    EXPECT_EQ(host.regions, c.regions);
    EXPECT_EQ(selected, c.selected);
    bool warned = false;
    for (const auto& m : capture.messages()) {
      warned |= m.text.find("cannot process geometry entries out of order") != std::string::npos;
    }
    // Both failing cases leave the flag false, but only entries out of order produce the warning.
    // A non-empty region list tells that case from the one without entries.
    EXPECT_EQ(warned, !c.selected && !c.regions.empty());
  }
}

TEST_F(ChipDbTest, GeometryWithoutNodeKeepsTheCallersFlag) {
  AttributeFile* file = parse("chip {\n part_id = 1\n}\n");
  // Starts as true so that a call which reset the flag would be noticed.
  bool selected = true;
  flash_apply_geometry(file->findChild("chip"), 5, &selected, 0);
  EXPECT_TRUE(selected);
  EXPECT_EQ(host.count("set_ebr"), 0);
  EXPECT_EQ(host.count("get_base_address"), 0);
}

TEST_F(ChipDbTest, LoadsEveryDirectoryIntoOneTreeTheBackslashNameIncluded) {
  test_support::TempDir user, site, siteDefault;
  user.make_dir("flash");
  // This directory stays without a database file, which must not stop the load from going on to
  // the next one.
  site.make_dir("flash");
  siteDefault.make_dir("flash");
  user.write_file("flash/flash_chips_lpc2k.odb", "lpc2k_chips {\n a {\n part_id = 1\n }\n}\n");
  siteDefault.write_file("flash/flash_chips_lpc2k.odb",
                         "lpc2k_chips {\n a {\n part_id = 3\n }\n b {\n part_id = 2\n }\n}\n");
  // The argument order is the reading order, so siteDefault comes last and its part_id 3 for "a"
  // wins over the user's 1.
  flash_load_chip_db(kLpc2kChipDbFile, user.path().c_str(), site.path().c_str(), siteDefault.path().c_str());
  ASSERT_NE(flash_chip_db, nullptr);
  AttributeNode* table = flash_chip_db->findChild("lpc2k_chips");
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table->findChild("b"), nullptr);
  // The later file's entry of the same name is the one found.
  EXPECT_EQ(table->findChild("a")->getInt32("part_id", 0), 3);
}

TEST_F(ChipDbTest, NoReadableFileLeavesAnEmptyTree) {
  // None of the three places yields a file, and one of them is null. The tree must exist all the
  // same, so a lookup in it finds nothing instead of going through a null pointer.
  flash_load_chip_db(kLpc2kChipDbFile, dir.path().c_str(), "", nullptr);
  ASSERT_NE(flash_chip_db, nullptr);
  EXPECT_EQ(flash_chip_db->findChild("lpc2k_chips"), nullptr);
}

}  // namespace
}  // namespace lpc2k_test
