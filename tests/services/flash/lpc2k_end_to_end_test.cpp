// The built module end to end, loaded by the simulated debug host over the
// real in-process link: detect, match in the chip database, erase and program
// an image, read it back and compare every sector's block CRC, with the
// simulator checking the driver's rules after each operation; and the same
// job with faults injected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_host.h"
#include "sim_job.h"
#include "sim_parts.h"
#include "sim_target.h"
#include "lpc2k_sim_db.h"
#include "support/temp_dir.h"

namespace {


struct Case {
  const char* part;
  std::vector<std::string> faults;
  const char* failedStep;  // null: the job succeeds
  const char* message;     // a part of the failure's text
};

TEST(Lpc2kEndToEnd, FlashesEachFamilyThroughTheLoadedModule) {
  const Case cases[] = {
      {"LPC2148", {}, nullptr, nullptr},
      {"LPC1768", {}, nullptr, nullptr},
      {"LPC1114/302", {}, nullptr, nullptr},
      {"LPC54608J512", {}, nullptr, nullptr},
      // Detection, the erase of sector 0, then the third chunk's prepare.
      {"LPC1114/302", {"host-error:target_writearray32:8"}, "programming sector 0",
       "injected failure of target_writearray32"},
      {"LPC1114/302", {"iap-status:51:9"}, "programming sector 0", "Sector not prepared for erase"},
      {"LPC54608J512", {"iap-status:53:8"}, "erasing sector 0", "Erase failed blank check"},
      // Between two IAP calls, so that nothing is left on the target.
      {"LPC1114/302", {"drop-link:is_bank_setup:2"}, "programming sector 0", ""},
  };
  // A loaded module reads its chip database once, from the first request's
  // directories: one database holds every part.
  test_support::TempDir db;
  db.make_dir("flash");
  std::string entries;
  for (const Case& c : cases) {
    if (entries.find(std::string("\"") + c.part + "\"") == std::string::npos) {
      entries += lpc2k_test::sim_chip_entry(*sim::find_part(c.part));
    }
  }
  db.write_file("flash/flash_chips_lpc2k.odb", "lpc2k_chips {\n" + entries + "}\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + (c.faults.empty() ? "" : " " + c.faults[0]));
    const sim::PartSpec* part = sim::find_part(c.part);
    ASSERT_NE(part, nullptr);

    sim::WallClock clock;
    sim::Target target(*part, clock);
    sim::SimHost host(target);
    // The simulator takes the IAP work area it allows from the bank's record,
    // which detection has yet to store: seed it with the family's work area.
    std::vector<uint32_t> seed(32, 0);
    seed[4] = sim::family_spec(part->family).ramBase + (part->family == sim::Family::kLpc546xx ? 0x100 : 0);
    host.set_arch_info(seed);
    sim::JobOptions options;
    options.modulePath = LPC2K_MODULE_FILE;
    options.dbDir = db.path();
    options.faults = c.faults;
    uint32_t imageBytes = 0;
    for (uint32_t s = 0; s < 3; ++s) imageBytes += sim::sector_size(*part, s);
    options.image.resize(imageBytes - 100);  // the last sector partly used
    for (size_t i = 0; i < options.image.size(); ++i) options.image[i] = static_cast<uint8_t>(i ^ (i >> 9));

    const sim::JobResult r = sim::run_flash_job(options, host, {});
    for (const std::string& breach : r.ruleBreaches) ADD_FAILURE() << breach;
    if (c.failedStep == nullptr) {
      EXPECT_TRUE(r.ok) << r.failedStep << ": " << r.message;
      EXPECT_EQ(r.sectorsErased, 3u);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.failedStep, c.failedStep) << r.message;
      EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    }
  }
}

}  // namespace
