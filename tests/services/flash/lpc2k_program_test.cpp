/*
 * Checks erasing and programming as built from IAP steps: the texts for ROM statuses, the choice
 * of copy size, and the order of work around the calls. A request that fails the checks on bank
 * state, RAM range, buffer length or buffer place must leave the target unchanged. Otherwise the
 * bank is set up if needed, and the ROM gets prepare, erase and blank check, or a prepare and a
 * copy per chunk. For sector 0 at flash address 0 the vector checksum is patched in before the
 * first copy. The first failure ends the work, and the PLL's setting must survive it.
 */
#include "services/flash/lpc2k_program.h"

#include <gtest/gtest.h>

#include "lpc2k_fake_host.h"

namespace lpc2k_test {
namespace {

// The addresses are fixed for the whole table: a buffer at 0x40000402, flash at 0x1080 and 512
// bytes, so the ranges end at 0x40000602 and 0x1280, one past the last byte. A status without a
// text of its own is named by number, except for copy, which names the flash range instead.
TEST(Lpc2kStatusTexts, EveryRow) {
  const struct {
    Lpc2kIapStep step;
    uint32_t status;
    const char* text;
  } cases[] = {
      {Lpc2kIapStep::kPrepare, 7, "Invalid sector for prepare sector"},
      {Lpc2kIapStep::kPrepare, 11, "Hardware interface busy during prepare sector"},
      {Lpc2kIapStep::kPrepare, 9, "Unhandled error 9 during prepare sector"},
      {Lpc2kIapStep::kErase, 7, "Invalid sector for erase"},
      {Lpc2kIapStep::kErase, 9, "Sector not prepared for erase"},
      {Lpc2kIapStep::kErase, 11, "Hardware interface busy during sector erase"},
      {Lpc2kIapStep::kErase, 19, "Unhandled error 19 during sector erase"},
      {Lpc2kIapStep::kBlankCheck, 7, "Invalid sector for blank check"},
      {Lpc2kIapStep::kBlankCheck, 8, "Erase failed blank check"},
      {Lpc2kIapStep::kBlankCheck, 11, "Hardware interface busy during blank check"},
      {Lpc2kIapStep::kBlankCheck, 1, "Unhandled error 1 during blank check"},
      {Lpc2kIapStep::kCopy, 2, "Buffer address 0x40000402 not word aligned"},
      {Lpc2kIapStep::kCopy, 3, "Programming address 0x1080 not on a 256 byte boundary"},
      {Lpc2kIapStep::kCopy, 4, "Buffer range 0x40000402-0x40000602 is not in internal memory"},
      {Lpc2kIapStep::kCopy, 5, "Programming range 0x1080-0x1280 is not in memory"},
      {Lpc2kIapStep::kCopy, 6, "Programming size 512 not supported in firmware"},
      {Lpc2kIapStep::kCopy, 9, "Sector not prepared for erase"},
      {Lpc2kIapStep::kCopy, 21, "Invalid checksum for 0x1080-0x1280"},
      {Lpc2kIapStep::kCopy, 10, "Unhandled error programming range 0x1080-0x1280"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FlashDriverEinfoBuf e = {};
    lpc2k_map_iap_status(c.step, c.status, 0x40000402, 0x1080, 512, &e);
    EXPECT_EQ(e.id, -1);
    EXPECT_STREQ(e.str, c.text);
  }
  FlashDriverEinfoBuf e = {};
  lpc2k_map_iap_status(Lpc2kIapStep::kCopy, 0, 0, 0, 0, &e);
  EXPECT_EQ(e.id, 0);
}

// Some parts start at copies of 256 bytes, others, such as 2106 and 4357, at 512. The function
// looks at one step only: 768 bytes on a 2106 give 512, although the 256 left over can then not be
// copied. A caller therefore has to check the whole length first, as lpc2k_program does.
TEST(Lpc2kChunkSize, LargestCopySizeOfThePartThatFits) {
  const struct {
    uint32_t model;
    uint32_t left;
    uint32_t chunk;  // 0: no copy size fits
  } cases[] = {
      {2148, 512, 512},   {2148, 768, 512},   {2148, 256, 256},   {2148, 2048, 1024}, {2148, 4095, 1024},
      {2148, 8192, 4096}, {2148, 255, 0},     {0, 256, 256},      {2106, 256, 0},     {2106, 768, 512},
      {2106, 8192, 4096}, {2129, 1024, 1024}, {2378, 256, 256},   {1768, 300, 256},   {11, 512, 512},
      {4357, 256, 0},     {4357, 512, 512},   {54608, 768, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.model) + ": " + std::to_string(c.left));
    EXPECT_EQ(lpc2k_chunk_size(c.model, c.left), c.chunk);
  }
}

class Lpc2kFlashWork : public DriverTest {
 protected:
  // The record describes a bank that is detected, matched and already measured at 60000 kHz. A
  // test that wants the checks or the set-up to act has to change the record or clear
  // host.bank_setup.
  Lpc2kFlashWork() {
    make_arm7(host);
    LPC2KTargetData d;
    d.setModel(2148);
    d.setPartId(0x0402FF25);  // 32 KiB of RAM
    d.setState(LPC2KTargetData::kDetected | LPC2KTargetData::kMatched);
    d.setIapEntry(0x7FFFFFF0);
    d.setRamBase(0x40000000);
    d.setPllFlag(true);
    d.setMeasuredClockKhz(60000);
    d.setChecksumOffset(20);
    d.setTimerBase(0xE0004000);
    store(d);
  }
  // The copies' {destination, source, count}, in order.
  std::vector<std::vector<uint32_t>> copies() const {
    std::vector<std::vector<uint32_t>> out;
    for (const auto& c : host.iapCommands) {
      if (c[0] == 51) out.push_back({c[1], c[2], c[3]});
    }
    return out;
  }
};

// Each step takes the largest size that still fits: 6144 becomes 4096 + 1024 + 1024, since 2048 is
// not a copy size. On a 2106, 1536 splits into 1024 + 512, but 768 would leave 256 over and is
// refused whole.
TEST_F(Lpc2kFlashWork, ChunksAreCopySizesOfThePartLargestFirst) {
  const struct {
    uint32_t model;
    uint32_t length;
    std::vector<uint32_t> chunks;
    const char* error;  // a length no copy sizes make: refused before any IAP call
  } cases[] = {
      {2148, 512, {512}, nullptr},
      {2148, 2048, {1024, 1024}, nullptr},
      {2148, 8192, {4096, 4096}, nullptr},
      {2148, 6144, {4096, 1024, 1024}, nullptr},
      {2148, 768, {512, 256}, nullptr},
      {2148, 1536, {1024, 512}, nullptr},
      {2148, 3072, {1024, 1024, 1024}, nullptr},
      {2106, 1536, {1024, 512}, nullptr},
      {2148, 100, {}, "Buffer of 100 bytes cannot be programmed in copies of 256, 512, 1024 or 4096 bytes"},
      {2106, 256, {}, "Buffer of 256 bytes cannot be programmed in copies of 512, 1024 or 4096 bytes"},
      {2106, 768, {}, "Buffer of 768 bytes cannot be programmed in copies of 512, 1024 or 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.model) + ": " + std::to_string(c.length));
    LPC2KTargetData d = stored();
    d.setModel(c.model);
    store(d);
    host.iapCommands.clear();
    host.writes.clear();
    FlashDriverEinfoBuf e = {};
    lpc2k_program(5, 3, 0x40001000, 0x40001000 + c.length, 0x3000, &e);
    std::vector<std::vector<uint32_t>> expected;
    uint32_t offset = 0;
    for (uint32_t chunk : c.chunks) {
      expected.push_back({0x3000 + offset, 0x40001000 + offset, chunk});
      offset += chunk;
    }
    EXPECT_EQ(copies(), expected);
    if (c.error != nullptr) {
      EXPECT_EQ(e.id, -1);
      EXPECT_STREQ(e.str, c.error);
      EXPECT_TRUE(host.iapCommands.empty());
      // The refusal has to come before the PLL is touched as well, hence no writes at all.
      EXPECT_TRUE(host.writes.empty());
      continue;
    }
    EXPECT_EQ(e.id, 0) << e.str;
    // Every copy is preceded by its own prepare of the same sector.
    for (size_t i = 0; i < host.iapCommands.size(); i += 2) {
      // The ROM protects a sector again after a successful copy, so one prepare would not carry a
      // second chunk. Even entries are prepares, odd ones copies.
      EXPECT_EQ(host.iapCommands[i], (std::vector<uint32_t>{50, 3, 3, 0, 0}));
    }
  }
}

// Both ranges exclude their end. The work area ends at 0x40000122, the stub's offset of 288 plus
// its 2 bytes, so 0x40000124 is the first word-aligned buffer above it. At the top, 0x40007EE0 +
// 256 is exactly 0x40007FE0, where the ROM's bytes begin, and still passes.
TEST_F(Lpc2kFlashWork, BufferInTheRamEveryIapCallUsesIsRefusedBeforeAnythingIsWritten) {
  // RAM base 0x40000000 (work area up to the stub's end at +0x122), 32 KiB of
  // RAM whose top 32 bytes the ROM works in.
  const struct {
    uint32_t start;
    uint32_t length;
    const char* error;  // null: programmed
  } cases[] = {
      {0x40000000, 512, "Buffer range 0x40000000-0x40000200 overlaps the IAP work area 0x40000000-0x40000122"},
      {0x40000100, 256, "Buffer range 0x40000100-0x40000200 overlaps the IAP work area 0x40000000-0x40000122"},
      {0x40000124, 256, nullptr},
      {0x40007F00, 256,
       "Buffer range 0x40007f00-0x40008000 overlaps the RAM the IAP ROM uses at 0x40007fe0-0x40008000"},
      {0x40007EE0, 256, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    host.log.clear();
    host.writes.clear();
    host.iapCommands.clear();
    FlashDriverEinfoBuf e = {};
    lpc2k_program(5, 3, c.start, c.start + c.length, 0x3000, &e);
    if (c.error == nullptr) {
      EXPECT_EQ(e.id, 0) << e.str;
      EXPECT_EQ(copies().size(), 1u);
      continue;
    }
    EXPECT_EQ(e.id, -1);
    EXPECT_STREQ(e.str, c.error);
    EXPECT_TRUE(host.writes.empty());
    EXPECT_EQ(host.count("target_writearray32"), 0);
    EXPECT_EQ(host.count("set_block_buffer"), 0);
  }
}

// The checks come in order: detected, matched, then the work RAM against the window of the model's
// family. State 3 takes the last four rows past the first two. The RAM's end in the text lies on a
// 4 KiB boundary: 0x9a5a5a5a + 0x8000 is 0x9a5ada5a, shown as 0x9a5ad000.
TEST_F(Lpc2kFlashWork, BankNeverDetectedAndMatchedOrWithRamOutsideThePartIsRefused) {
  const struct {
    const char* name;
    uint32_t state;
    uint64_t ramBase;
    uint32_t partId;
    uint32_t model;
    const char* error;
  } cases[] = {
      {"never detected", 0, 0x40000000, 0x0402FF25, 2148, "The bank was never detected as LPC flash"},
      {"detected, never matched", LPC2KTargetData::kDetected, 0x40000000, 0x0402FF25, 2148,
       "The bank's part was never matched in the chip database"},
      {"RAM base in flash", 3, 0, 0, 2148,
       "IAP RAM 0x00000000-0x00002000 lies outside the RAM of this part (0x40000000-0x40010000)"},
      {"RAM base from a bad host", 3, 0x9A5A5A5A, 0x0402FF25, 2148,
       "IAP RAM 0x9a5a5a5a-0x9a5ad000 lies outside the RAM of this part (0x40000000-0x40010000)"},
      {"RAM size code beyond the part's RAM", 3, 0x40000000, 0x000000F0, 2148,
       "IAP RAM 0x40000000-0x50000000 lies outside the RAM of this part (0x40000000-0x40010000)"},
      {"RAM of another family", 3, 0x40000000, 0x26013F37, 1768,
       "IAP RAM 0x40000000-0x40008000 lies outside the RAM of this part (0x10000000-0x10010000)"},
  };
  for (const auto& c : cases) {
    for (const bool erase : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (erase ? ", erase" : ", copy"));
      LPC2KTargetData d = stored();
      d.setState(c.state);
      d.setRamBase(c.ramBase);
      d.setPartId(c.partId);
      d.setModel(c.model);
      store(d);
      // With the bank not set up, a check made too late would show as set-up traffic in the log.
      host.bank_setup = false;
      host.log.clear();
      FlashDriverEinfoBuf e = {};
      if (erase) {
        lpc2k_erase_sector(5, 1, &e);
      } else {
        lpc2k_program(5, 1, 0x40001000, 0x40001200, 0x1000, &e);
      }
      EXPECT_EQ(e.id, -1);
      EXPECT_STREQ(e.str, c.error);
      // No set-up, no RAM-test word, nothing on the target at all.
      EXPECT_EQ(host.names(), (std::vector<std::string>{"get_arch_info"}));
      EXPECT_EQ(host.marks, 0);
    }
  }
}

// The eight vector words must add up to 0 modulo 2^32, which is how the boot ROM recognises valid
// code. In an erased block the other seven are 0xFFFFFFFF, that is -1 each, so the word at offset
// 20 becomes 7. It is needed twice: in the host's block buffer, and in the RAM the copy is made
// from, at 0x40001000 + 20 = 0x40001014.
TEST_F(Lpc2kFlashWork, VectorChecksumOfAnErasedBlockGoesToBufferAndRam) {
  host.block_buffer.assign(128, 0xFF);
  host.block_size = 128;
  FlashDriverEinfoBuf e = {};
  lpc2k_program(5, 0, 0x40001000, 0x40001200, 0, &e);
  EXPECT_EQ(e.id, 0) << e.str;
  ASSERT_EQ(host.block_buffer.size(), 128u);
  EXPECT_EQ(host.block_buffer[20], 7);
  EXPECT_EQ(host.block_buffer[21], 0);
  EXPECT_EQ(host.block_buffer[22], 0);
  EXPECT_EQ(host.block_buffer[23], 0);
  EXPECT_EQ(host.block_buffer[24], 0xFF);
  EXPECT_EQ(host.memory[0x40001014], 7u);
  // Written before the first copy took the RAM.
  size_t checksumAt = 0, runAt = 0;
  for (size_t i = 0; i < host.log.size(); ++i) {
    if (host.log[i].name == "set_block_buffer") checksumAt = i;
    if (host.log[i].name == "target_run" && runAt == 0 && checksumAt != 0) runAt = i;
  }
  EXPECT_LT(checksumAt, runAt);
}

// Rows with an error must stop before the first copy and leave the host's block as it was; the
// others program normally, with the checksum written just where fixed is set. It applies to sector
// 0 at flash address 0, and the address is compared in full: the low 32 bits of 0x100000000 are 0,
// yet it does not count.
TEST_F(Lpc2kFlashWork, ChecksumRules) {
  const struct {
    const char* name;
    int32_t sector;
    uint64_t flash;
    uint32_t length;
    size_t blockBytes;
    bool bigEndian;
    bool fixed;
    const char* error;
    uint8_t offset = 20;
    const char* dropOn = "";
    int32_t claimed = -1;  // the host's bytes_copied; -1: the bytes it sends
  } cases[] = {
      {"other sector", 1, 0, 512, 128, false, false, nullptr},
      {"other flash address", 0, 0x100, 512, 128, false, false, nullptr},
      {"flash start above 32 bits", 0, 0x100000000ull, 512, 128, false, false, nullptr},
      {"fewer than 32 bytes to copy", 0, 0, 16, 128, false, false,
       "Buffer of 16 bytes cannot be programmed in copies of 256, 512, 1024 or 4096 bytes"},
      {"short host block", 0, 0, 512, 16, false, false,
       "Block 0 holds 16 bytes, fewer than the 32 of the exception vectors"},
      // what the host counted but did not send would go back as zeros
      {"host block shorter than the host says", 0, 0, 512, 128, false, false,
       "Block 0 buffer holds 128 of the 4096 bytes the host reported", 20, "", 4096},
      {"big-endian", 0, 0, 512, 128, true, true, nullptr},
      {"offset not a word's", 0, 0, 512, 128, false, false, "Vector checksum offset 21 is not a multiple of 4", 21},
      {"link fails while the block is read", 0, 0, 512, 128, false, false, "[awaitResponse]: connection closed while waiting to receive response", 20,
       "get_block_buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LPC2KTargetData d = stored();
    d.setChecksumOffset(c.offset);
    store(d);
    host.log.clear();
    host.iapCommands.clear();
    host.dropped = {c.dropOn};
    host.bigEndian = c.bigEndian;
    host.block_bytes_claimed = c.claimed;
    host.block_buffer.assign(c.blockBytes, 0);
    host.block_buffer[0] = 0x12;
    host.block_buffer[1] = 0x34;
    host.block_buffer[2] = 0x56;
    host.block_buffer[3] = 0x78;
    FlashDriverEinfoBuf e = {};
    lpc2k_program(5, c.sector, 0x40001000, 0x40001000 + c.length, c.flash, &e);
    EXPECT_EQ(host.count("set_block_buffer"), c.fixed ? 1 : 0);
    if (c.error != nullptr) {
      EXPECT_EQ(e.id, -1);
      EXPECT_STREQ(e.str, c.error);
      EXPECT_TRUE(copies().empty());
      EXPECT_EQ(host.block_buffer[0], 0x12);
    } else {
      EXPECT_EQ(e.id, 0) << e.str;
    }
    if (c.bigEndian) {
      // The word 12 34 56 78 is 0x12345678 on a big-endian target; its
      // checksum goes back in that byte order.
      const uint32_t sum = 0u - 0x12345678u;
      EXPECT_EQ(host.block_buffer[20], static_cast<uint8_t>(sum >> 24));
      EXPECT_EQ(host.block_buffer[23], static_cast<uint8_t>(sum));
    }
  }
}

// The claim of 1 << 20 bytes is cut to the block size of 128, and as 128 bytes did arrive, the
// checksum goes ahead. Without the cut the claim would exceed the data and stop the work, as the
// claim of 4096 does in ChecksumRules.
TEST_F(Lpc2kFlashWork, BlockBytesTheHostClaimsBeyondItsBlockAreNotSentBack) {
  // bytes_copied is the host's own number; the buffer sent back is never
  // longer than the block the driver read.
  host.block_size = 128;
  host.block_buffer.assign(128, 0xFF);
  host.block_bytes_claimed = 1 << 20;
  FlashDriverEinfoBuf e = {};
  lpc2k_program(5, 0, 0x40001000, 0x40001200, 0, &e);
  EXPECT_EQ(e.id, 0) << e.str;
  ASSERT_EQ(host.block_buffer.size(), 128u);
  EXPECT_EQ(host.block_buffer[20], 7);
}

// The blank check belongs to the erase, so three commands go out, each naming sector 4 as first
// and last. Erase alone carries the clock, here the record's 60000 kHz.
TEST_F(Lpc2kFlashWork, EraseRunsPrepareEraseBlankCheck) {
  FlashDriverEinfoBuf e = {};
  lpc2k_erase_sector(5, 4, &e);
  EXPECT_EQ(e.id, 0) << e.str;
  const std::vector<std::vector<uint32_t>> expected = {
      {50, 4, 4, 0, 0}, {52, 4, 4, 60000, 0}, {53, 4, 4, 0, 0}};
  EXPECT_EQ(host.iapCommands, expected);
  // PLLCON 3 is enabled and connected, the setting the host starts with.
  EXPECT_EQ(host.memory[0xE01FC080], 3u);
}

// The commands column counts what reached the ROM, the failing one included: an erase refused with
// 9 had its prepare, so 2. The copy rows ask for 8192 bytes in two chunks, yet their texts name
// 0x3000-0x4000 and 4096, the chunk that failed.
TEST_F(Lpc2kFlashWork, FirstFailureEndsTheOperationAndThePllComesBack) {
  const struct {
    const char* name;
    bool erase;
    uint32_t failingCommand;
    uint32_t status;
    const char* text;
    size_t commands;
  } cases[] = {
      {"blank check fails after the erase", true, 53, 8, "Erase failed blank check", 3},
      {"prepare status not in the table", true, 50, 1, "Unhandled error 1 during prepare sector", 1},
      {"erase not prepared", true, 52, 9, "Sector not prepared for erase", 2},
      {"copy checksum", false, 51, 21, "Invalid checksum for 0x3000-0x4000", 2},
      {"copy count", false, 51, 6, "Programming size 4096 not supported in firmware", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.iapCommands.clear();
    const uint32_t failing = c.failingCommand, status = c.status;
    // Captures copies, as the host keeps this function after the row's locals are gone.
    host.iap = [failing, status](const std::vector<uint32_t>& cmd) {
      return std::vector<uint32_t>{cmd[0] == failing ? status : 0u, 0, 0};
    };
    FlashDriverEinfoBuf e = {};
    if (c.erase) {
      lpc2k_erase_sector(5, 3, &e);
    } else {
      lpc2k_program(5, 3, 0x40001000, 0x40003000, 0x3000, &e);
    }
    EXPECT_EQ(e.id, -1);
    EXPECT_STREQ(e.str, c.text);
    EXPECT_EQ(host.iapCommands.size(), c.commands);
    EXPECT_EQ(host.memory[0xE01FC080], 3u);
  }
}

TEST_F(Lpc2kFlashWork, PllconThatCannotBeReadIsNeverWritten) {
  // A value the host did not give must not become the PLL's setting.
  const struct {
    const char* name;
    bool bankSetup;
    int32_t nthRead;  // the PLLCON read among the target reads
  } cases[] = {
      {"erase of a set-up bank", true, 1},
      {"set-up before the erase (after the RAM test's two reads)", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.writes.clear();
    host.iapCommands.clear();
    host.log.clear();
    host.bank_setup = c.bankSetup;
    host.timerCount = 24000000;
    host.fail("target_read", 4, "read failed", c.nthRead);
    FlashDriverEinfoBuf e = {};
    lpc2k_erase_sector(5, 3, &e);
    EXPECT_EQ(e.id, 4);
    EXPECT_STREQ(e.str, "read failed");
    EXPECT_TRUE(host.iapCommands.empty());
    // The bank must not be marked as set up after a set-up that broke off, so that a later
    // operation runs it again.
    EXPECT_EQ(host.marks, 0);
    for (const Write& w : host.writes) {
      EXPECT_NE(w.address, 0xE01FC080u);
      // This register takes the feed sequence that makes a PLL change effective, so it has to stay
      // unwritten too.
      EXPECT_NE(w.address, 0xE01FC08Cu);
    }
    EXPECT_EQ(host.memory[0xE01FC080], 3u);
  }
}

// 8192 bytes need four runs: prepare and copy, twice. The third is the second chunk's prepare, so
// the first chunk is already copied when the target is lost, and nothing runs after that. The
// host's own id and text are passed on instead of a status text.
TEST_F(Lpc2kFlashWork, HostErrorMidProgrammingStopsWithTheHostsText) {
  host.fail("target_run", 12, "target lost", 3);
  FlashDriverEinfoBuf e = {};
  lpc2k_program(5, 3, 0x40001000, 0x40003000, 0x3000, &e);
  EXPECT_EQ(e.id, 12);
  EXPECT_STREQ(e.str, "target lost");
  EXPECT_EQ(host.count("target_run"), 3);
  EXPECT_EQ(host.memory[0xE01FC080], 3u);
}

// With no error record to look at, the steps have to stop on the returned status itself: prepare
// gives 7, so erase and blank check are not sent.
TEST_F(Lpc2kFlashWork, WithoutARecordAFailedStepStillStopsTheRest) {
  host.iap = [](const std::vector<uint32_t>& cmd) {
    return std::vector<uint32_t>{cmd[0] == 50 ? 7u : 0u, 0, 0};
  };
  lpc2k_erase_sector(5, 3, nullptr);
  EXPECT_EQ(host.iapCommands.size(), 1u);
}

// The clock measured during set-up replaces the record's 60000: a timer count of 24000000 comes
// out as 48000 kHz. Erase has to use the record as it stands after set-up, or the ROM would get
// the old clock; word 3 of the second command shows which one went out.
TEST_F(Lpc2kFlashWork, SetUpRunsFirstWhenTheBankIsNotSetUp) {
  host.bank_setup = false;
  host.timerCount = 24000000;
  FlashDriverEinfoBuf e = {};
  lpc2k_erase_sector(5, 0, &e);
  EXPECT_EQ(e.id, 0) << e.str;
  EXPECT_EQ(host.marks, 1);
  ASSERT_EQ(host.iapCommands.size(), 3u);
  EXPECT_EQ(host.iapCommands[1][3], 48000u);  // the clock just measured
}

}  // namespace
}  // namespace lpc2k_test
