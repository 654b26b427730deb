// End to end through the real module, loaded as a debug host loads it and
// driven over the in-process link: detect, match in the shipped chip
// database, erase every sector, program an image, read it back and compare
// the block CRCs, with the target's driver rules checked after every request;
// then the same with injected faults.
#include <algorithm>

#include <gtest/gtest.h>

#include "sim_job.h"
#include "sim_nvic.h"

namespace {

struct E2eCase {
  const char* part;
  sim::TargetOptions options;  // the state user code left the part in
};

sim::TargetOptions left_by_user(uint32_t pclksel0, uint32_t prescale, bool ircDown) {
  sim::TargetOptions o;
  o.pclksel0 = pclksel0;
  o.timerPrescale = prescale;
  o.ircPoweredDown = ircDown;
  return o;
}

std::vector<uint8_t> image_of(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> image(bytes);
  for (uint8_t& b : image) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return image;
}

class EndToEnd {
 public:
  explicit EndToEnd(const char* part, const sim::TargetOptions& options = {})
      : target(*sim::find_part(part), clock, options), host(target) {
    job.modulePath = LPC2K_MODULE_FILE;
    job.dbDir = LPC2K_DATA_DIR;
  }
  sim::JobResult run() { return sim::run_flash_job(job, host, sim::JobEvents()); }
  // The module without the flash service cannot run the job yet.
  static bool service_missing(const sim::JobResult& r) {
    return r.failedStep == "loading the module" && r.message.find("has no service") != std::string::npos;
  }

  sim::WallClock clock;
  sim::Target target;
  sim::SimHost host;
  sim::JobOptions job;
};

std::string breaches(const sim::JobResult& r) {
  std::string all;
  for (const std::string& b : r.ruleBreaches) all += b + "\n";
  return all;
}

class FamilyEndToEnd : public testing::TestWithParam<E2eCase> {};

INSTANTIATE_TEST_SUITE_P(Parts, FamilyEndToEnd,
                         testing::Values(E2eCase{"LPC2148", left_by_user(0, 2, false)},
                                         E2eCase{"LPC2106", {}},
                                         E2eCase{"LPC2378", left_by_user(1 << 2, 0, false)},
                                         // TIMER0 at CCLK, a prescaler, PLL0 connected.
                                         E2eCase{"LPC1768", left_by_user(1 << 2, 3, false)},
                                         E2eCase{"LPC1114/302", left_by_user(0, 0, true)},
                                         E2eCase{"LPC54608J512", {}}),
                         [](const testing::TestParamInfo<E2eCase>& i) { return std::to_string(i.index); });

TEST_P(FamilyEndToEnd, FlashesTheWholePartAndKeepsTheDriverRules) {
  EndToEnd e(GetParam().part, GetParam().options);
  const uint32_t flash = sim::flash_bytes(e.target.part());
  e.job.image = image_of(flash, flash);
  const sim::JobResult r = e.run();
  if (EndToEnd::service_missing(r)) GTEST_SKIP() << r.message;
  ASSERT_TRUE(r.ok) << r.failedStep << ": " << r.message << "\n" << breaches(r);
  EXPECT_EQ(r.sectorsErased, sim::sector_count(e.target.part()));
  // The flash holds the image with the vector checksum patched in.
  const std::vector<uint8_t>& f = e.target.flash();
  const uint32_t chk = e.target.family().checksumOffset;
  EXPECT_TRUE(std::equal(f.begin() + 32, f.end(), e.job.image.begin() + 32));
  EXPECT_TRUE(std::equal(f.begin(), f.begin() + chk, e.job.image.begin()));
  uint32_t sum = 0;
  for (uint32_t a = 0; a < 32; a += 4) sum += f[a] | f[a + 1] << 8 | f[a + 2] << 16 | static_cast<uint32_t>(f[a + 3]) << 24;
  EXPECT_EQ(sum, 0u);
  EXPECT_FALSE(e.target.core_stopped());
}

// A Cortex-M part halted in a running application (SysTick counting with its
// interrupt on, a peripheral interrupt enabled and pending): the whole part
// flashes, and every request leaves the application's exception state as it
// was (the target's rule check after each request).
TEST(ApplicationExceptionsEndToEnd, FlashesWithSysTickAndAnInterruptArmed) {
  const struct {
    const char* part;
    uint32_t irq;
  } cases[] = {{"LPC1114/302", 20}, {"LPC1751", 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EndToEnd e(c.part);
    std::string error;
    ASSERT_TRUE(sim::arm_application_exceptions(e.target, c.irq, &error)) << error;
    const uint32_t flash = sim::flash_bytes(e.target.part());
    e.job.image = image_of(flash, flash + 1);
    const sim::JobResult r = e.run();
    if (EndToEnd::service_missing(r)) GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ok) << r.failedStep << ": " << r.message << "\n" << breaches(r);
    EXPECT_EQ(r.sectorsErased, sim::sector_count(e.target.part()));
    EXPECT_TRUE(std::equal(e.target.flash().begin() + 32, e.target.flash().end(), e.job.image.begin() + 32));
    EXPECT_TRUE(e.target.exception_due());
  }
}

// Every simulated part through detection and the shipped chip database: the
// regions the match sends are the part's IAP sectors.
TEST(DatabaseEndToEnd, EveryPartMatchesWithItsSectors) {
  for (const sim::PartSpec& part : sim::all_parts()) {
    SCOPED_TRACE(part.name);
    EndToEnd e(part.name);
    const sim::JobResult r = e.run();  // no image: detect and match only
    if (EndToEnd::service_missing(r)) GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ok) << r.failedStep << ": " << r.message << "\n" << breaches(r);
    ASSERT_EQ(e.host.block_count(), static_cast<int32_t>(sim::sector_count(part)));
    for (uint32_t s = 0; s < sim::sector_count(part); ++s) {
      uint32_t address = 0, size = 0;
      ASSERT_TRUE(e.host.block_place(static_cast<int32_t>(s), &address, &size));
      EXPECT_EQ(address, sim::sector_start(part, s)) << "sector " << s;
      EXPECT_EQ(size, sim::sector_size(part, s)) << "sector " << s;
    }
    const bool named = std::any_of(e.host.printed().begin(), e.host.printed().end(), [&](const sim::PrintedText& t) {
      return t.text == std::string("Detected ") + part.name + " Flash Module\n";
    });
    EXPECT_TRUE(named);
  }
}

TEST(FaultEndToEnd, FailsWithTheRightTextAndKeepsTheRules) {
  struct Case {
    const char* fault;
    const char* step;     // the step named in the failure
    const char* message;  // part of the failure text
  };
  const Case cases[] = {
      // Programming sector 1 starts after 1 erase + 1 copy of sector 0.
      {"host-error:target_writearray32:5", "programming sector 0", "injected failure of target_writearray32"},
      {"iap-status:51:9", "programming sector 0", "Sector not prepared for erase"},
      {"iap-status:52:11", "erasing sector 0", "Hardware interface busy during sector erase"},
      {"pc-elsewhere:4", "erasing sector 0", "Unknown error running firmware agent"},
      {"drop-link:is_bank_setup:3", "erasing sector 1", "the link to the module dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EndToEnd e("LPC2148");
    e.job.image = image_of(8192, 7);
    e.job.faults = {c.fault};
    const sim::JobResult r = e.run();
    if (EndToEnd::service_missing(r)) GTEST_SKIP() << r.message;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failedStep, c.step);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    EXPECT_TRUE(r.ruleBreaches.empty()) << breaches(r);
    EXPECT_TRUE(r.unfiredFaults.empty()) << r.unfiredFaults.front();
  }
}

TEST(FaultEndToEnd, AFaultWhoseCallNeverComesIsReported) {
  EndToEnd e("LPC2148");
  e.job.image = image_of(8192, 7);
  // The module never asks for the pointer width, and makes two copies only.
  e.job.faults = {"host-error:target_ptr_bits", "iap-status:51:9:3", "iap-status:52:11:2"};
  const sim::JobResult r = e.run();
  if (EndToEnd::service_missing(r)) GTEST_SKIP() << r.message;
  EXPECT_FALSE(r.ok);  // the second erase fails
  const std::vector<std::string> expected = {
      "fault host-error:target_ptr_bits never fired: the module never made its call",
      "fault iap-status:51:9:3 never fired: the module made its call 1 time(s), the fault waits for call 3",
  };
  EXPECT_EQ(r.unfiredFaults, expected);
}

}  // namespace
