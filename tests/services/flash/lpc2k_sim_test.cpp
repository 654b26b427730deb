// The driver against the simulated target through the host-exchange seam:
// per family, detection, the chip match, erasing every sector and
// programming an image, with the simulator checking the driver's rules on
// the target after each operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "services/flash/flash_chipdb.h"
#include "services/flash/flashdriver_host_seam.h"
#include "services/flash/flashdriver_server.h"
#include "services/flash/lpc2k_chipmatch.h"
#include "services/flash/lpc2k_clock.h"
#include "services/flash/lpc2k_detect.h"
#include "services/flash/lpc2k_program.h"
#include "shared/attrfile/attribute_file.h"
#include "shared/stp_transport/stp_transport.h"
#include "sim_host.h"
#include "sim_nvic.h"
#include "sim_parts.h"
#include "sim_target.h"
#include "lpc2k_endpoint.h"
#include "lpc2k_sim_db.h"
#include "support/temp_dir.h"

namespace {


// One simulated part behind the seam, with the driver's endpoint current.
class SimRig {
 public:
  // dbDir: where flash/flash_chips_lpc2k.odb lies; empty: a database of
  // this part alone, written from the simulator's facts.
  explicit SimRig(const char* partName, const sim::TargetOptions& options = {}, std::string dbDir = "")
      : dbPath_(std::move(dbDir)) {
    part_ = sim::find_part(partName);
    EXPECT_NE(part_, nullptr) << partName;
    target_ = std::make_unique<sim::Target>(*part_, clock_, options);
    host_ = std::make_unique<sim::SimHost>(*target_);
    flash_set_host_exchange(&sim::SimHost::exchange_hook, host_.get());
    Lpc2kClockSource source = {&sim::clock_seconds, &sim::clock_pause, &clock_};
    lpc2k_set_clock_source(&source);
    delete flash_chip_db;
    flash_chip_db = nullptr;
    if (dbPath_.empty()) {
      dbDir_.make_dir("flash");
      dbDir_.write_file("flash/flash_chips_lpc2k.odb", lpc2k_test::sim_chip_db(*part_));
      dbPath_ = dbDir_.path();
    }
  }
  ~SimRig() {
    flash_set_host_exchange(nullptr, nullptr);
    lpc2k_set_clock_source(nullptr);
    delete flash_chip_db;
    flash_chip_db = nullptr;
  }
  SimRig(const SimRig&) = delete;
  SimRig& operator=(const SimRig&) = delete;

  // Runs one driver operation between the simulator's rule checks.
  template <class F>
  void operation(const std::string& what, F f) {
    SCOPED_TRACE(what);
    target_->begin_operation();
    f();
    for (const std::string& v : target_->end_operation()) ADD_FAILURE() << what << ": " << v;
  }
  bool detect_and_match() {
    bool algorithms = false, geometry = false, detected = false;
    operation("detect", [&] { detected = lpc2k_detect_iap(0, sim::SimHost::kBankHandle, &algorithms, &geometry, nullptr); });
    if (!detected) return false;
    operation("match", [&] {
      lpc2k_find_chip(sim::SimHost::kTargetHandle, 0, &algorithms, &geometry, dbPath_.c_str(), "", "");
    });
    return geometry;
  }

  const sim::PartSpec* part_ = nullptr;
  sim::VirtualClock clock_;
  std::unique_ptr<sim::Target> target_;
  std::unique_ptr<sim::SimHost> host_;
  test_support::TempDir dbDir_;
  std::string dbPath_;
  lpc2k_test::ScopedEndpoint<> endpoint_;
};

class Lpc2kOnSimulator : public ::testing::TestWithParam<const char*> {};

TEST_P(Lpc2kOnSimulator, DetectMatchEraseAndProgram) {
  SimRig rig(GetParam());
  const sim::PartSpec* part_ = rig.part_;
  sim::Target* target_ = rig.target_.get();
  sim::SimHost* host_ = rig.host_.get();
  const uint64_t bi = sim::SimHost::kBankHandle;
  ASSERT_TRUE(rig.detect_and_match());
  EXPECT_EQ(host_->arch_info()[1], part_->partId);
  EXPECT_EQ(host_->device_width(), 128);
  ASSERT_EQ(static_cast<uint32_t>(host_->block_count()), sim::sector_count(*part_));

  for (int32_t s = 0; s < host_->block_count(); ++s) {
    FlashDriverEinfoBuf e = {};
    rig.operation("erase " + std::to_string(s), [&] { lpc2k_erase_sector(bi, s, &e); });
    ASSERT_EQ(e.id, 0) << "sector " << s << ": " << e.str;
  }
  EXPECT_TRUE(host_->bank_setup());

  // An image over the first three sectors, programmed from the host's RAM
  // buffer as a host would.
  uint32_t imageBytes = 0;
  for (uint32_t s = 0; s < 3; ++s) imageBytes += sim::sector_size(*part_, s);
  std::vector<uint8_t> image(imageBytes);
  for (uint32_t i = 0; i < imageBytes; ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  for (int32_t s = 0; s < 3; ++s) {
    uint32_t address = 0, size = 0;
    ASSERT_TRUE(host_->block_place(s, &address, &size));
    host_->set_block_buffer(s, std::vector<uint8_t>(image.begin() + address, image.begin() + address + size));
    for (uint32_t off = 0; off < size; off += host_->buffer_bytes()) {
      const uint32_t chunk = std::min(host_->buffer_bytes(), size - off);
      const std::vector<uint8_t>& buffer = host_->block_buffer(s);
      ASSERT_TRUE(target_->load_ram(host_->buffer_address(), buffer.data() + off, chunk));
      FlashDriverEinfoBuf e = {};
      rig.operation("program " + std::to_string(s), [&] {
        lpc2k_program(bi, s, host_->buffer_address(), host_->buffer_address() + chunk, address + off, &e);
      });
      ASSERT_EQ(e.id, 0) << "sector " << s << " + " << off << ": " << e.str;
    }
  }
  // Flash holds the image, but for the vector checksum the driver put into
  // block 0's buffer; the first eight words now add up to 0.
  std::vector<uint8_t> expected = image;
  const std::vector<uint8_t>& block0 = host_->block_buffer(0);
  std::copy(block0.begin(), block0.begin() + 32, expected.begin());
  const std::vector<uint8_t>& flash = target_->flash();
  ASSERT_GE(flash.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
  uint32_t sum = 0;
  for (int w = 0; w < 8; ++w) {
    sum += static_cast<uint32_t>(flash[4 * w]) | (static_cast<uint32_t>(flash[4 * w + 1]) << 8) |
           (static_cast<uint32_t>(flash[4 * w + 2]) << 16) | (static_cast<uint32_t>(flash[4 * w + 3]) << 24);
  }
  EXPECT_EQ(sum, 0u);
}

INSTANTIATE_TEST_SUITE_P(Parts, Lpc2kOnSimulator,
                         ::testing::Values("LPC2106", "LPC2148", "LPC2378", "LPC1751", "LPC1768", "LPC1114/102",
                                           "LPC11U24/401", "LPC54608J512"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace

// State that user code may leave behind, which the driver must cope with:
// ARM7 halted in IRQ mode (banked SP and LR), a TIMER0 prescaler, LPC17xx
// with another TIMER0 divider, LPC11xx with its IRC powered down.
TEST(Lpc2kOnSimulatorState, SetUpAndEraseWorkWhateverUserCodeLeft) {
  const struct {
    const char* part;
    sim::TargetOptions options;
  } cases[] = {
      {"LPC2148", {.timerPrescale = 5, .arm7Mode = 0x12}},
      {"LPC2148", {.vpbdiv = 2}},
      {"LPC2378", {.pclksel0 = 0x8}},
      {"LPC1768", {.pclksel0 = 0x4, .timerPrescale = 3}},
      {"LPC1768", {.pclksel0 = 0xC}},
      {"LPC1114/301", {.ircPoweredDown = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    SimRig rig(c.part, c.options);
    ASSERT_TRUE(rig.detect_and_match());
    FlashDriverEinfoBuf e = {};
    rig.operation("erase", [&] { lpc2k_erase_sector(sim::SimHost::kBankHandle, 0, &e); });
    EXPECT_EQ(e.id, 0) << e.str;
    EXPECT_FALSE(rig.target_->core_stopped());
    // The simulator checks each IAP command's clock against the core's.
    EXPECT_NE(rig.host_->arch_info()[7], 0u);
    EXPECT_EQ(rig.target_->iap_calls().size(), 4u);  // part ID, prepare, erase, blank check
  }
}

// A Cortex-M part halted in a running application: SysTick counting with its
// interrupt on and a peripheral interrupt enabled and pending. Every IAP
// erase and write would take an exception from the busy flash; the driver
// holds them back, and each operation leaves SysTick's control, the enables
// and the pending bits as the application had them.
TEST(Lpc2kOnSimulatorState, EraseAndProgramWithTheApplicationsExceptionsArmed) {
  const struct {
    const char* part;
    uint32_t irq;  // in the last enable word where the family has two
  } cases[] = {{"LPC1768", 33}, {"LPC1114/302", 20}, {"LPC54608J512", 49}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    SimRig rig(c.part);
    sim::Target& target = *rig.target_;
    std::string error;
    ASSERT_TRUE(sim::arm_application_exceptions(target, c.irq, &error)) << error;
    auto state = [&] {
      std::vector<uint64_t> words;
      for (uint32_t a : {sim::kSystCsr, sim::kNvicIser, sim::kNvicIser + 4 * (c.irq / 32),
                         sim::kNvicIspr + 4 * (c.irq / 32)}) {
        uint64_t v = 0;
        EXPECT_TRUE(target.read(a, 32, &v, &error)) << error;
        words.push_back(v);
      }
      return words;
    };
    const std::vector<uint64_t> armed = state();
    ASSERT_TRUE(rig.detect_and_match());
    const uint64_t bi = sim::SimHost::kBankHandle;
    FlashDriverEinfoBuf e = {};
    rig.operation("erase", [&] { lpc2k_erase_sector(bi, 0, &e); });
    ASSERT_EQ(e.id, 0) << e.str;

    uint32_t address = 0, size = 0;
    ASSERT_TRUE(rig.host_->block_place(0, &address, &size));
    const uint32_t chunk = std::min(rig.host_->buffer_bytes(), size);
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
    rig.host_->set_block_buffer(0, image);
    ASSERT_TRUE(target.load_ram(rig.host_->buffer_address(), image.data(), chunk));
    rig.operation("program", [&] {
      lpc2k_program(bi, 0, rig.host_->buffer_address(), rig.host_->buffer_address() + chunk, 0, &e);
    });
    ASSERT_EQ(e.id, 0) << e.str;
    // Past the vector words the flash holds the image.
    EXPECT_TRUE(std::equal(image.begin() + 32, image.begin() + chunk, target.flash().begin() + 32));
    EXPECT_EQ(state(), armed);
    EXPECT_TRUE(target.exception_due());  // the application takes them when it resumes
  }
}

// Programming buffers as a host may place them: in RAM that each IAP call
// rewrites (the driver's work area, the ROM's top 32 bytes) they are refused
// before anything is written; lengths are made of the copy sizes the part's
// ROM takes, and a length none make is refused before any IAP call.
TEST(Lpc2kOnSimulatorBuffers, PlacesAndLengths) {
  const struct {
    const char* part;
    uint32_t buffer;  // 0: the host's buffer area
    uint32_t length;
    const char* error;  // part of the refusal; null: programmed
  } cases[] = {
      {"LPC2148", 0x40000000, 512, "overlaps the IAP work area 0x40000000-0x40000122"},
      {"LPC2148", 0x40007F00, 256, "overlaps the RAM the IAP ROM uses at 0x40007fe0-0x40008000"},
      {"LPC2148", 0, 768, nullptr},
      {"LPC2148", 0, 1536, nullptr},
      {"LPC2148", 0, 3072, nullptr},
      {"LPC2106", 0, 1536, nullptr},
      {"LPC2106", 0, 256, "Buffer of 256 bytes cannot be programmed in copies of 512, 1024 or 4096 bytes"},
      {"LPC1768", 0x10007F00, 256, "overlaps the RAM the IAP ROM uses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.length));
    SimRig rig(c.part);
    ASSERT_TRUE(rig.detect_and_match());
    const uint64_t bi = sim::SimHost::kBankHandle;
    const uint32_t flash = sim::sector_start(*rig.part_, 1);
    FlashDriverEinfoBuf e = {};
    rig.operation("erase", [&] { lpc2k_erase_sector(bi, 1, &e); });
    ASSERT_EQ(e.id, 0) << e.str;
    const uint32_t buffer = c.buffer != 0 ? c.buffer : rig.host_->buffer_address();
    std::vector<uint8_t> data(c.length);
    for (uint32_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_TRUE(rig.target_->load_ram(buffer, data.data(), c.length));
    const size_t callsBefore = rig.target_->iap_calls().size();
    rig.operation("program", [&] { lpc2k_program(bi, 1, buffer, buffer + c.length, flash, &e); });
    const std::vector<uint8_t>& f = rig.target_->flash();
    if (c.error == nullptr) {
      EXPECT_EQ(e.id, 0) << e.str;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), f.begin() + flash));
      continue;
    }
    EXPECT_EQ(e.id, -1);
    EXPECT_NE(std::string(e.str).find(c.error), std::string::npos) << e.str;
    EXPECT_EQ(rig.target_->iap_calls().size(), callsBefore);
    EXPECT_TRUE(std::all_of(f.begin() + flash, f.begin() + flash + c.length, [](uint8_t b) { return b == 0xFF; }));
  }
}

// An LPC11xx whose IRC was powered down: when the write that powers it up
// fails, the main clock must not move to it (the core would stop) and the
// reply carries that write's failure.
TEST(Lpc2kOnSimulatorState, FailedIrcPowerUpEndsTheSetUp) {
  sim::TargetOptions options;
  options.ircPoweredDown = true;
  SimRig rig("LPC1114/301", options);
  ASSERT_TRUE(rig.detect_and_match());
  ASSERT_TRUE(rig.host_->fail_host_function("target_write", 2));  // after the RAM test's
  FlashDriverEinfoBuf e = {};
  rig.operation("erase", [&] { lpc2k_erase_sector(sim::SimHost::kBankHandle, 0, &e); });
  EXPECT_EQ(e.id, sim::SimHost::kInjectedErrorId);
  EXPECT_STREQ(e.str, "injected failure of target_write");
  EXPECT_FALSE(rig.target_->core_stopped());
  EXPECT_FALSE(rig.host_->bank_setup());
}

// The shipped chip database names every simulated part with its true sector
// layout, and its RAM sizes let the set-up's RAM test and IAP work area lie
// in the part's real RAM.
TEST(Lpc2kShippedDatabase, EveryPartMatchesWithItsSectorsAndSetsUp) {
  for (const sim::PartSpec& part : sim::all_parts()) {
    SCOPED_TRACE(part.name);
    SimRig rig(part.name, {}, LPC2K_DATA_DIR);
    ASSERT_TRUE(rig.detect_and_match());
    ASSERT_EQ(static_cast<uint32_t>(rig.host_->block_count()), sim::sector_count(part));
    for (uint32_t s = 0; s < sim::sector_count(part); ++s) {
      uint32_t address = 0, size = 0;
      ASSERT_TRUE(rig.host_->block_place(static_cast<int32_t>(s), &address, &size));
      EXPECT_EQ(address, sim::sector_start(part, s)) << "sector " << s;
      EXPECT_EQ(size, sim::sector_size(part, s)) << "sector " << s;
    }
    bool named = false;
    for (const sim::PrintedText& t : rig.host_->printed()) {
      named |= t.text == std::string("Detected ") + part.name + " Flash Module\n";
    }
    EXPECT_TRUE(named);
    FlashDriverEinfoBuf e = {};
    rig.operation("erase", [&] { lpc2k_erase_sector(sim::SimHost::kBankHandle, 0, &e); });
    EXPECT_EQ(e.id, 0) << e.str;
  }
}
