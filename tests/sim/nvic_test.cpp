// The application's exception state on the simulated Cortex-M parts: the
// SysTick and NVIC registers per family, IAP erase and write faulting while
// an exception is due, and the rule check that a driver left the state as
// it found it.
#include <gtest/gtest.h>

#include <algorithm>

#include "iap_bench.h"
#include "sim_nvic.h"

namespace {

using sim_test::IapBench;

// A refused access is recorded as a failure with the target's text, and the test goes on.
uint32_t read32(sim::Target& t, uint32_t address) {
  uint64_t v = 0;
  std::string error;
  EXPECT_TRUE(t.read(address, 32, &v, &error)) << error;
  return static_cast<uint32_t>(v);
}

void write32(sim::Target& t, uint32_t address, uint32_t value) {
  std::string error;
  EXPECT_TRUE(t.write(address, 32, value, &error)) << error;
}

// Registers exist only for the interrupts a family has. The LPC1768 has 35, so its second enable
// word holds 35 - 32 = 3 of them, bits 0x7; the LPC54608's 57 leave 25 bits, 0x1FFFFFF.
TEST(Nvic, RegistersSetAndClearTheFamilysInterrupts) {
  const struct {
    const char* part;
    uint32_t lastWord;  // the interrupts of the last enable word, as bits
    uint32_t words;
  } cases[] = {
      {"LPC1768", 0x7, 2},          // 35 interrupts
      {"LPC1114/302", 0xFFFFFFFF, 1},  // 32
      {"LPC54608J512", 0x1FFFFFF, 2},  // 57
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    IapBench b(c.part);
    // The last enable word is the interesting one, as it may be only partly filled.
    const uint32_t last = sim::kNvicIser + 4 * (c.words - 1);
    // Writing all ones enables every interrupt present. Bits without an interrupt behind them must
    // read back as 0.
    write32(b.target, last, 0xFFFFFFFF);
    EXPECT_EQ(read32(b.target, last), c.lastWord);
    EXPECT_EQ(read32(b.target, last + 0x80), c.lastWord);  // ICER reads the enables too
    // Writing a one to the clear register removes that enable, and the zeros leave the others
    // alone.
    write32(b.target, last + 0x80, 0x1);
    EXPECT_EQ(read32(b.target, last), c.lastWord & ~1u);
    // Sets bits 4 and 5 as pending, then clears bit 4, so 0x20 remains. Both the set and the clear
    // register show the same pending state.
    write32(b.target, sim::kNvicIspr, 0x30);
    write32(b.target, sim::kNvicIcpr, 0x10);
    EXPECT_EQ(read32(b.target, sim::kNvicIspr), 0x20u);
    EXPECT_EQ(read32(b.target, sim::kNvicIcpr), 0x20u);
    // SysTick's control keeps ENABLE, TICKINT and CLKSOURCE.
    write32(b.target, sim::kSystCsr, 0xFFFFFFFF);
    EXPECT_EQ(read32(b.target, sim::kSystCsr), 0x7u);
    // No enable word beyond the family's interrupts.
    uint64_t v = 0;
    std::string error;
    EXPECT_FALSE(b.target.read(sim::kNvicIser + 4 * c.words, 32, &v, &error));
  }
  // An ARM7 part has neither SysTick nor NVIC: the access is refused and no exception can be due.
  IapBench arm7("LPC2148");
  uint64_t v = 0;
  std::string error;
  EXPECT_FALSE(arm7.target.read(sim::kSystCsr, 32, &v, &error));
  EXPECT_FALSE(arm7.target.exception_due());
}

// An exception is due when SysTick has both ENABLE and TICKINT set, or when the same interrupt is
// enabled and pending. The rows meet each condition once and then miss it by one part: 0x6 lacks
// ENABLE, and enable 0x100 with pending 0x200 share no bit.
TEST(Nvic, EraseAndWriteFaultWhileAnExceptionIsDue) {
  const struct {
    const char* what;
    uint32_t csr;
    uint32_t enabled;
    uint32_t pending;
    bool due;
  } states[] = {
      {"SysTick counting with its interrupt on", 0x7, 0, 0, true},
      {"an interrupt enabled and pending", 0x5, 0x100, 0x100, true},
      {"SysTick's interrupt on, the counter stopped", 0x6, 0, 0, false},
      {"an interrupt enabled, none pending", 0x5, 0x100, 0, false},
      {"an interrupt pending, not enabled", 0x5, 0x100, 0x200, false},
  };
  for (const char* part : {"LPC1768", "LPC1114/302", "LPC54608J512"}) {
    for (const auto& s : states) {
      SCOPED_TRACE(std::string(part) + ": " + s.what);
      IapBench b(part);
      const uint32_t khz = b.clock_khz();
      // The data is all zeros, so a sector that was written can be told from an erased one, which
      // reads 0xFF.
      std::vector<uint8_t> data(256, 0x00);
      b.load(b.work() + 0x1000, data);
      // This state is left in place for all the calls that follow, as nothing in the bench masks
      // exceptions.
      write32(b.target, sim::kSystCsr, s.csr);
      write32(b.target, sim::kNvicIser, s.enabled);
      write32(b.target, sim::kNvicIspr, s.pending);
      EXPECT_EQ(b.target.exception_due(), s.due);
      // Commands that leave the flash readable run either way.
      EXPECT_TRUE(b.call({54, 0, 0, 0, 0}).ran);
      ASSERT_EQ(b.call({50, 1, 1, 0, 0}).words[0], 0u);
      const sim_test::IapResult erase = b.call({52, 1, 1, khz, 0});
      EXPECT_EQ(erase.ran, !s.due) << erase.error;
      // A finished erase uses up the preparation, so the copy needs its own. The prepare must run
      // even after an erase that faulted.
      ASSERT_TRUE(b.call({50, 1, 1, 0, 0}).ran);
      // Where sector 1 starts depends on the part, so the address is looked up.
      const uint32_t at = sim::sector_start(b.target.part(), 1);
      const sim_test::IapResult copy = b.call({51, at, b.work() + 0x1000, 256, khz});
      EXPECT_EQ(copy.ran, !s.due) << copy.error;
      if (s.due) {
        // The fault shows as a run that never reached the stub, not as an IAP status.
        EXPECT_NE(copy.error.find("did not stop"), std::string::npos) << copy.error;
        EXPECT_EQ(b.flash_word(at), 0xFFFFFFFFu);  // nothing written
      } else {
        EXPECT_EQ(b.flash_word(at), 0u);
      }
    }
  }
}

TEST(Nvic, EndOfOperationReportsTheExceptionStateChanged) {
  IapBench b("LPC54608J512");
  std::string error;
  // Interrupt 49 lies in the second word of each register set: 49 - 32 = 17, hence the offset of 4
  // and bit 17 in the checks below.
  ASSERT_TRUE(sim::arm_application_exceptions(b.target, 49, &error)) << error;
  EXPECT_TRUE(b.target.exception_due());
  EXPECT_EQ(read32(b.target, sim::kSystCsr), 0x7u);
  EXPECT_EQ(read32(b.target, sim::kNvicIser + 4), 1u << 17);
  EXPECT_EQ(read32(b.target, sim::kNvicIspr + 4), 1u << 17);
  // Does what holding the exceptions back takes: TICKINT off while the counter runs on (0x7
  // becomes 0x5), then all enables and pendings of word 1 cleared.
  auto hold_and_clear = [&] {
    write32(b.target, sim::kSystCsr, 0x5);
    write32(b.target, sim::kNvicIcer + 4, 0xFFFFFFFF);
    write32(b.target, sim::kNvicIcpr + 4, 0xFFFFFFFF);
  };
  // Held back and set as it was: nothing to report.
  b.target.begin_operation();
  // Only the state at the end of the operation is compared, so changes made in between are allowed
  // as long as they are undone.
  hold_and_clear();
  write32(b.target, sim::kSystCsr, 0x7);
  write32(b.target, sim::kNvicIser + 4, 1u << 17);
  write32(b.target, sim::kNvicIspr + 4, 1u << 17);
  EXPECT_TRUE(b.target.end_operation().empty());
  // The same changes without the restore. They are measured against the state that was just put
  // back.
  hold_and_clear();
  const std::vector<std::string> v = b.target.end_operation();
  // One message for each register that differs, with SysTick first, then enables, then pendings.
  // Word 0 didn't change and is not mentioned.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], "SYST_CSR is 0x00000005, it was 0x00000007");
  EXPECT_EQ(v[1], "NVIC enable word 1 is 0x00000000, it was 0x00020000");
  EXPECT_EQ(v[2], "NVIC pending word 1 is 0x00000000, it was 0x00020000");
}

}  // namespace
