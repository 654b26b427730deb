#include "services/flash/lpc2k_program.h"

#include <gtest/gtest.h>

#include "lpc2k_fake_host.h"

namespace lpc2k_test {
namespace {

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

TEST(Lpc2kChunkSize, FromTheBytesLeft) {
  const struct {
    uint32_t left;
    uint32_t chunk;
  } cases[] = {{512, 512}, {1024, 1024}, {2048, 1024}, {4096, 4096}, {8192, 4096}, {4095, 4095}, {256, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    EXPECT_EQ(lpc2k_chunk_size(c.left), c.chunk);
  }
}

class Lpc2kFlashWork : public DriverTest {
 protected:
  Lpc2kFlashWork() {
    make_arm7(host);
    LPC2KTargetData d;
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

TEST_F(Lpc2kFlashWork, ProgrammingChunksNeverReadPastTheBuffer) {
  const struct {
    uint32_t length;
    std::vector<uint32_t> chunks;
  } cases[] = {
      {512, {512}}, {2048, {1024, 1024}}, {8192, {4096, 4096}}, {6144, {4096, 1024, 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    host.iapCommands.clear();
    FlashDriverEinfoBuf e = {};
    lpc2k_program(5, 3, 0x40001000, 0x40001000 + c.length, 0x3000, &e);
    EXPECT_EQ(e.id, 0) << e.str;
    std::vector<std::vector<uint32_t>> expected;
    uint32_t offset = 0;
    for (uint32_t chunk : c.chunks) {
      expected.push_back({0x3000 + offset, 0x40001000 + offset, chunk});
      offset += chunk;
    }
    EXPECT_EQ(copies(), expected);
    // Every copy is preceded by its own prepare of the same sector.
    for (size_t i = 0; i < host.iapCommands.size(); i += 2) {
      EXPECT_EQ(host.iapCommands[i], (std::vector<uint32_t>{50, 3, 3, 0, 0}));
    }
  }
}

TEST_F(Lpc2kFlashWork, VectorChecksumOfAnErasedBlockGoesToBufferAndRam) {
  host.blockBuffer0.assign(128, 0xFF);
  host.blockSize0 = 128;
  FlashDriverEinfoBuf e = {};
  lpc2k_program(5, 0, 0x40001000, 0x40001200, 0, &e);
  EXPECT_EQ(e.id, 0) << e.str;
  ASSERT_EQ(host.blockBuffer0.size(), 128u);
  EXPECT_EQ(host.blockBuffer0[20], 7);
  EXPECT_EQ(host.blockBuffer0[21], 0);
  EXPECT_EQ(host.blockBuffer0[22], 0);
  EXPECT_EQ(host.blockBuffer0[23], 0);
  EXPECT_EQ(host.blockBuffer0[24], 0xFF);
  EXPECT_EQ(host.memory[0x40001014], 7u);
  // Written before the first copy took the RAM.
  size_t checksumAt = 0, runAt = 0;
  for (size_t i = 0; i < host.calls.size(); ++i) {
    if (host.calls[i].name == "set_block_buffer") checksumAt = i;
    if (host.calls[i].name == "target_run" && runAt == 0 && checksumAt != 0) runAt = i;
  }
  EXPECT_LT(checksumAt, runAt);
}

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
    int32_t claimed = -1;  // the host's bytes_copied; -1: the bytes it sends
  } cases[] = {
      {"other sector", 1, 0, 512, 128, false, false, nullptr},
      {"other flash address", 0, 0x100, 512, 128, false, false, nullptr},
      {"flash start above 32 bits", 0, 0x100000000ull, 512, 128, false, false, nullptr},
      {"fewer than 32 bytes to copy", 0, 0, 16, 128, false, false, nullptr},
      {"short host block", 0, 0, 512, 16, false, false,
       "Block 0 holds 16 bytes, fewer than the 32 of the exception vectors"},
      // what the host counted but did not send would go back as zeros
      {"host block shorter than the host says", 0, 0, 512, 128, false, false,
       "Block 0 buffer holds 128 of the 4096 bytes the host reported", 4096},
      {"big-endian", 0, 0, 512, 128, true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.calls.clear();
    host.iapCommands.clear();
    host.bigEndian = c.bigEndian;
    host.blockBytesClaimed = c.claimed;
    host.blockBuffer0.assign(c.blockBytes, 0);
    host.blockBuffer0[0] = 0x12;
    host.blockBuffer0[1] = 0x34;
    host.blockBuffer0[2] = 0x56;
    host.blockBuffer0[3] = 0x78;
    FlashDriverEinfoBuf e = {};
    lpc2k_program(5, c.sector, 0x40001000, 0x40001000 + c.length, c.flash, &e);
    EXPECT_EQ(host.count("set_block_buffer"), c.fixed ? 1 : 0);
    if (c.error != nullptr) {
      EXPECT_EQ(e.id, -1);
      EXPECT_STREQ(e.str, c.error);
      EXPECT_TRUE(copies().empty());
    }
    if (c.bigEndian) {
      // The word 12 34 56 78 is 0x12345678 on a big-endian target; its
      // checksum goes back in that byte order.
      const uint32_t sum = 0u - 0x12345678u;
      EXPECT_EQ(host.blockBuffer0[20], static_cast<uint8_t>(sum >> 24));
      EXPECT_EQ(host.blockBuffer0[23], static_cast<uint8_t>(sum));
    }
  }
}

TEST_F(Lpc2kFlashWork, BlockBytesTheHostClaimsBeyondItsBlockAreNotSentBack) {
  // bytes_copied is the host's own number; the buffer sent back is never
  // longer than the block the driver read.
  host.blockSize0 = 128;
  host.blockBuffer0.assign(128, 0xFF);
  host.blockBytesClaimed = 1 << 20;
  FlashDriverEinfoBuf e = {};
  lpc2k_program(5, 0, 0x40001000, 0x40001200, 0, &e);
  EXPECT_EQ(e.id, 0) << e.str;
  ASSERT_EQ(host.blockBuffer0.size(), 128u);
  EXPECT_EQ(host.blockBuffer0[20], 7);
}

TEST_F(Lpc2kFlashWork, EraseRunsPrepareEraseBlankCheck) {
  FlashDriverEinfoBuf e = {};
  lpc2k_erase_sector(5, 4, &e);
  EXPECT_EQ(e.id, 0) << e.str;
  const std::vector<std::vector<uint32_t>> expected = {
      {50, 4, 4, 0, 0}, {52, 4, 4, 60000, 0}, {53, 4, 4, 0, 0}};
  EXPECT_EQ(host.iapCommands, expected);
  EXPECT_EQ(host.memory[0xE01FC080], 3u);
}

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
    host.calls.clear();
    host.bankSetup = c.bankSetup;
    host.timerCount = 24000000;
    host.faults["target_read"] = {c.nthRead, 4, "read failed"};
    FlashDriverEinfoBuf e = {};
    lpc2k_erase_sector(5, 3, &e);
    EXPECT_EQ(e.id, 4);
    EXPECT_STREQ(e.str, "read failed");
    EXPECT_TRUE(host.iapCommands.empty());
    EXPECT_EQ(host.marks, 0);
    for (const Write& w : host.writes) {
      EXPECT_NE(w.address, 0xE01FC080u);
      EXPECT_NE(w.address, 0xE01FC08Cu);
    }
    EXPECT_EQ(host.memory[0xE01FC080], 3u);
  }
}

TEST_F(Lpc2kFlashWork, HostErrorMidProgrammingStopsWithTheHostsText) {
  host.faults["target_run"] = {3, 12, "target lost"};
  FlashDriverEinfoBuf e = {};
  lpc2k_program(5, 3, 0x40001000, 0x40003000, 0x3000, &e);
  EXPECT_EQ(e.id, 12);
  EXPECT_STREQ(e.str, "target lost");
  EXPECT_EQ(host.count("target_run"), 3);
  EXPECT_EQ(host.memory[0xE01FC080], 3u);
}

TEST_F(Lpc2kFlashWork, WithoutARecordAFailedStepStillStopsTheRest) {
  host.iap = [](const std::vector<uint32_t>& cmd) {
    return std::vector<uint32_t>{cmd[0] == 50 ? 7u : 0u, 0, 0};
  };
  lpc2k_erase_sector(5, 3, nullptr);
  EXPECT_EQ(host.iapCommands.size(), 1u);
}

TEST_F(Lpc2kFlashWork, SetUpRunsFirstWhenTheBankIsNotSetUp) {
  host.bankSetup = false;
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
