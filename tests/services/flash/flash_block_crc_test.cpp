// The block CRC against a scripted host: which path a block takes, what the
// agent path sends, and what the host path reads.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "services/flash/flash_crc.h"
#include "services/flash/flashdriver_flat.h"
#include "support/flash_host/flash_seam_host.h"

namespace {

// Base of the agent image. The table and register addresses expected further down are offsets from
// it.
constexpr uint64_t kStart = 0x40000200;
// Two failure texts below spell this address out as 0x10000, so they change together with it.
constexpr uint64_t kBlock = 0x10000;

// The host keeps a pointer to the core, so core has to stay declared before it.
struct BlockCrc : ::testing::Test {
  ScriptedCore core;
  SeamHost host{&core};
  FlashDriverEinfoBuf error{};
  // The test's own copy of the block. The checksums are compared with this copy, not with what the
  // core holds.
  std::vector<uint8_t> contents;

  void SetUp() override {
    host.agent_start = kStart;
    host.block_address = kBlock;
  }
  // Puts pseudo-random bytes into the core at kBlock and sets the host's block size to match. The
  // size is also the seed, so a given size gives the same bytes on every call.
  void fill_block(uint32_t size) {
    std::mt19937 rng(size);
    contents.resize(size);
    for (auto& b : contents) b = static_cast<uint8_t>(rng());
    core.write(kBlock, contents.data(), contents.size());
    host.block_size = size;
  }
  // Meaningful only after fill_block, because it sums the local copy in one piece, without the
  // seam or its chunks.
  uint32_t expected() const {
    return flash_crc32(contents.data(), static_cast<int32_t>(contents.size()));
  }
  // Looks at the host's whole log, so a test that loops has to clear the log before each round.
  bool ran_agent() const { return !host.requests("target_run").empty(); }
};

// 20000 bytes split into 8192 + 8192 + 3616, which gives three reads, the last one short.
TEST_F(BlockCrc, HostPathReadsInChunksAskingTheAddressEachTime) {
  fill_block(20000);
  EXPECT_EQ(flash_block_crc_host(1, 3, &error), expected());
  EXPECT_EQ(error.id, 0);
  const auto reads = host.requests("target_readarray8");
  ASSERT_EQ(reads.size(), 3u);
  const uint64_t sizes[] = {8192, 8192, 3616};
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i]->number("address"), kBlock + 8192 * i);
    EXPECT_EQ(reads[i]->number("size"), sizes[i]);
  }
  // One address request per chunk: the block address is not kept from the first chunk.
  EXPECT_EQ(host.requests("f2_block_address").size(), 3u);
  EXPECT_EQ(host.requests("f2_block_size")[0]->number("block"), 3u);

  // Without this the three reads of the first call would still be in the log and the check for no
  // reads would fail. A block of size 0 has the CRC 0 and touches no memory.
  host.log.clear();
  host.block_size = 0;
  EXPECT_EQ(flash_block_crc_host(1, 3, &error), 0u);
  EXPECT_TRUE(host.requests("target_readarray8").empty());
}

constexpr const char* kClosed = "[awaitResponse]: connection closed while waiting to receive response";

// Every failed host call ends the CRC at once with 0, with or without a
// record of the caller's; a read that delivers fewer bytes than asked is a
// failure too, never a sum over bytes that did not come.
TEST_F(BlockCrc, HostPathFailuresEndTheCrcAtOnce) {
  struct Case {
    const char* what;
    void (*inject)(SeamHost&);
    int32_t id;
    const char* text;
    // Read requests expected in the log, the failing one included. link_lasts is the number of
    // requests answered before the link closes. The order is handle, size, then an address and a
    // read for each chunk, so with 5 answered the sixth request, the second read, fails and two
    // reads are logged.
    size_t reads;
  } cases[] = {
      {"the host reports a read error", [](SeamHost& h) { h.fail("target_readarray8", 9, "read failed"); },
       9, "read failed", 1},
      {"the link closes before the handle", [](SeamHost& h) { h.link_lasts = 0; }, -1, kClosed, 0},
      {"the link closes before the size", [](SeamHost& h) { h.link_lasts = 1; }, -1, kClosed, 0},
      {"the link closes before the address", [](SeamHost& h) { h.link_lasts = 2; }, -1, kClosed, 0},
      {"the link closes at the first read", [](SeamHost& h) { h.link_lasts = 3; }, -1, kClosed, 1},
      {"the link closes at the second chunk", [](SeamHost& h) { h.link_lasts = 5; }, -1, kClosed, 2},
      {"a reply without the size", [](SeamHost& h) { h.replies["f2_block_size"] = ""; }, -1,
       "host reply without size", 0},
      {"a reply without the address", [](SeamHost& h) { h.replies["f2_block_address"] = "x:0x1 "; }, -1,
       "host reply without address", 0},
      {"an array that claims more than it carries",
       [](SeamHost& h) {
         // The count says 0x2000, which is the 8192 bytes asked for, but only two elements follow.
         // The error has to report the 2 that came, so the claimed count cannot be what is
         // checked.
         h.replies["target_readarray8"] =
             "data:{ count:0x2000 data:(0x2000 )[ 0x1 0x2  ]  } einfo:{ id:0x0 str:\"\"  } ";
       },
       -1, "Block CRC: the host read 2 of the 8192 bytes at 0x10000", 1},
      {"fewer bytes than asked",
       [](SeamHost& h) {
         // Here the count agrees with the data, and it is the comparison with the requested size
         // that fails.
         h.replies["target_readarray8"] = "data:{ count:0x1 data:(0x1 )[ 0x1  ]  } einfo:{ id:0x0 str:\"\"  } ";
       },
       -1, "Block CRC: the host read 1 of the 8192 bytes at 0x10000", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool withRecord : {true, false}) {
      SCOPED_TRACE(withRecord ? "with a record" : "without a record");
      // A new core and host for each run, so that a failure or a used-up link from one case does
      // not carry over into the next.
      ScriptedCore fresh;
      SeamHost local(&fresh);
      local.block_address = kBlock;
      // Large enough for three chunks, which the case that fails at the second chunk depends on.
      local.block_size = 20000;
      c.inject(local);
      FlashDriverEinfoBuf e{};
      EXPECT_EQ(flash_block_crc_host(1, 0, withRecord ? &e : nullptr), 0u);
      // Without a record the function never sees e, so e must still hold its zero values. The
      // returned 0 is then the only sign of failure.
      EXPECT_EQ(e.id, withRecord ? c.id : 0);
      EXPECT_STREQ(e.str, withRecord ? c.text : "");
      EXPECT_EQ(local.requests("target_readarray8").size(), c.reads);
    }
  }
}

// A dead link and a block size near 4 GiB (or negative as a 32-bit number):
// the CRC ends at its first failed request, not after a million of them.
TEST_F(BlockCrc, ADeadLinkEndsTheCrcOfAHugeBlockAtItsFirstFailure) {
  // At 8192 bytes a chunk, 0xFFFFF000 bytes make 524288 chunks with two requests each. As signed
  // 32-bit numbers both sizes are negative, so a signed loop bound would end the CRC with no
  // request for an address.
  for (uint32_t size : {0xFFFFF000u, 0x80000000u}) {
    SCOPED_TRACE(size);
    // With 2 answered requests the first address request fails, with 3 the first read.
    for (int32_t lasts : {2, 3}) {
      ScriptedCore fresh;
      SeamHost local(&fresh);
      local.block_size = size;
      local.link_lasts = lasts;
      EXPECT_EQ(flash_block_crc_host(1, 0, nullptr), 0u);
      // The failing request is logged too, hence the + 1. One more entry would mean the loop went
      // on after the failure.
      EXPECT_EQ(local.log.size(), static_cast<size_t>(lasts) + 1);
    }
  }
}

// The agent path ends the same way when a value it depends on fails.
TEST_F(BlockCrc, AgentPathEndsWhenAValueItDependsOnFails) {
  // No id column, because each of these failures is reported with id -1.
  struct Case {
    const char* what;
    void (*inject)(SeamHost&);
    const char* text;
  } cases[] = {
      {"the link closes before the handle", [](SeamHost& h) { h.link_lasts = 0; }, kClosed},
      {"a reply without the byte order", [](SeamHost& h) { h.replies["is_big_endian"] = ""; },
       "host reply without big_endian"},
      {"a reply without the size", [](SeamHost& h) { h.replies["f2_block_size"] = ""; },
       "host reply without size"},
      {"a reply without the block address", [](SeamHost& h) { h.replies["f2_block_address"] = ""; },
       "host reply without address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedCore fresh;
    SeamHost local(&fresh);
    local.block_size = 4096;
    c.inject(local);
    FlashDriverEinfoBuf e{};
    EXPECT_EQ(flash_agent_block_crc(1, 0, &e), 0u);
    EXPECT_EQ(e.id, -1);
    EXPECT_STREQ(e.str, c.text);
    // A failed value ends the call. It does not switch to the host path the way a failed
    // breakpoint does, so neither a run nor a read may appear.
    EXPECT_TRUE(local.requests("target_run").empty());
    EXPECT_TRUE(local.requests("target_readarray8").empty());
  }
}

TEST_F(BlockCrc, ChoosesTheAgentOrTheHost) {
  struct Case {
    const char* what;
    const char* cpu;
    int32_t device_bits;
    // More than 2048 bytes are needed for the agent, and the size must be a multiple of the unit
    // the agent reads: 2050 fits halfwords and 2049 does not, 4100 fits words and 4098 leaves 2
    // bytes over.
    uint32_t size;
    // Agent RAM in bytes. The halfword ARM image occupies 40 bytes and the table 256 * 4 = 1024,
    // so 1064 bytes suffice and 1063 do not.
    int32_t ram;
    bool agent;
  } cases[] = {
      {"2048 bytes stay on the host", "ARM7TDMI-S", 16, 2048, 0x2000, false},
      {"2050 bytes take the halfword agent", "ARM7TDMI-S", 16, 2050, 0x2000, true},
      {"an odd size cannot take the halfword agent", "ARM7TDMI-S", 16, 2049, 0x2000, false},
      {"the byte agent takes an odd size", "id1821", 8, 2049, 0x2000, true},
      {"the word agent needs whole words", "mips32", 16, 4098, 0x2000, false},
      {"the word agent", "mips32", 16, 4100, 0x2000, true},
      {"no room for the table after the image", "ARM7TDMI-S", 16, 4096, 40 + 1023, false},
      {"just room for image and table", "ARM7TDMI-S", 16, 4096, 40 + 1024, true},
      {"a class without an agent", "PowerPC-e500", 16, 4096, 0x2000, false},
      {"A64 bytes", "id3200", 16, 3001, 0x2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.log.clear();
    host.cpu_string = c.cpu;
    host.device_bits = c.device_bits;
    host.ram_bytes = c.ram;
    fill_block(c.size);
    core.has_pc_after_run = false;
    // Clearing the log leaves this counter alone, so the test compares the difference. One call is
    // expected on either path.
    const int32_t hooks = host.block_crc_hook_calls;
    const uint32_t crc = flash_agent_block_crc(1, 0, &error);
    EXPECT_EQ(error.id, 0) << error.str;
    EXPECT_EQ(ran_agent(), c.agent);
    // Exactly one path may run: a block the agent handles is not read by the host as well.
    EXPECT_EQ(host.requests("target_readarray8").empty(), c.agent);
    // On the agent path the result is what the scripted core leaves in a register, not a sum over
    // the block, so only the host path can be compared with the contents.
    if (!c.agent) {
      EXPECT_EQ(crc, expected());
    }
    EXPECT_EQ(host.block_crc_hook_calls, hooks + 1);
    // Whichever path was taken, no breakpoint may stay behind on the target.
    EXPECT_TRUE(host.breakpoints.empty());
  }
}

TEST_F(BlockCrc, FailedTestBreakpointFallsBackToTheHost) {
  fill_block(4096);
  // The breakpoint is tried before anything is loaded. Its failure only selects the host path, so
  // the caller sees the right CRC and a clean error record, and the table is never written.
  host.fail("target_set_bp", 3, "no hardware breakpoints");
  EXPECT_EQ(flash_agent_block_crc(1, 0, &error), expected());
  EXPECT_EQ(error.id, 0);
  EXPECT_FALSE(ran_agent());
  EXPECT_TRUE(host.breakpoints.empty());
  EXPECT_TRUE(host.requests("target_writearray32").empty());
}

TEST_F(BlockCrc, AgentPathLoadsImageTableAndRegisters) {
  struct Case {
    const char* cpu;
    int32_t device_bits;
    const char* image_write;
    size_t units;
    // The table follows the image at the next multiple of 4. An image of 11 halfwords is 22 bytes,
    // which puts the table at kStart + 24; 36 words are 144 bytes and need no padding.
    uint64_t table;
    // The agents take the end of the block in different forms: the address past it, the address of
    // the last word (size - 4), a count of halfwords (size / 2), or the length in bytes.
    std::vector<std::pair<std::string, uint64_t>> regs;
    const char* result;
  };
  const uint64_t size = 4096;
  const Case cases[] = {
      {"id1821", 8, "target_writearray16", 11, kStart + 24,
       {{"r0", kStart + 24}, {"r1", kBlock}, {"r2", kBlock + size}, {"r3", 0xFFFFFFFF}, {"r6", 0xFF}},
       "r3"},
      {"id1821", 16, "target_writearray16", 19, kStart + 40,
       {{"r0", kStart + 40}, {"r1", kBlock}, {"r2", kBlock + size}, {"r3", 0xFFFFFFFF}, {"r6", 0xFF}},
       "r3"},
      {"mips32_24k", 32, "target_writearray32", 36, kStart + 144,
       {{"r1", kStart + 144}, {"r3", 0xFFFFFFFF}, {"r4", kBlock}, {"r5", kBlock + size - 4}},
       "r3"},
      {"coldfire", 16, "target_writearray16", 22, kStart + 44,
       {{"d0", 0xFFFFFFFF}, {"d3", 0xFF}, {"a0", kStart + 44}, {"a1", kBlock}, {"a2", kBlock + size}},
       "d0"},
      {"blackfin", 16, "target_writearray16", 26, kStart + 52,
       {{"P1", kStart + 52}, {"P0", kBlock}, {"P3", size / 2}, {"R3", 0xFFFFFFFF}, {"P5", kStart}},
       "R3"},
      {"id3200", 16, "target_writearray32", 15, kStart + 60,
       {{"r0", kBlock}, {"r1", size}, {"r2", kStart + 60}},
       "r0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cpu) + " " + std::to_string(c.device_bits));
    host.log.clear();
    host.cpu_string = c.cpu;
    host.device_bits = c.device_bits;
    fill_block(size);
    // The register holds the CRC before its final inversion, so the call has to return the
    // complement.
    core.regs_after_run[c.result] = 0x12345678;
    EXPECT_EQ(flash_agent_block_crc(1, 0, &error), ~0x12345678u);
    EXPECT_EQ(error.id, 0) << error.str;
    // Word images go out through the same call as the table. The table is sent first, so the last
    // write is the image and the first word write is the table.
    const auto images = host.requests(c.image_write);
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(images.back()->data.size(), c.units);
    EXPECT_EQ(images.back()->number("address"), kStart);
    // The table: the 256 CRC words, as data.
    const auto* table = host.requests("target_writearray32").front();
    EXPECT_EQ(table->number("address"), c.table);
    EXPECT_EQ(table->number("instructions"), 0u);
    EXPECT_EQ(table->number("blockwrite"), 1u);
    ASSERT_EQ(table->data.size(), 256u);
    EXPECT_EQ(table->data[12], 0x09B64C2Bu);
    for (const auto& [name, value] : c.regs) {
      SCOPED_TRACE(name);
      // Each write to the register must carry the expected value, and the flag catches a register
      // that was never written.
      bool seen = false;
      for (const auto* w : host.requests("target_regwrite")) {
        if (w->text("regname") == name) {
          seen = true;
          EXPECT_EQ(w->number("data"), value);
        }
      }
      EXPECT_TRUE(seen);
    }
    const auto run = host.requests("target_run");
    ASSERT_EQ(run.size(), 1u);
    // The safe range covers the whole image: it begins at 0 and is as long as the agent.
    EXPECT_EQ(run[0]->number("agent.agent_size"), run[0]->number("agent.safe_length"));
    EXPECT_EQ(run[0]->number("agent.timeout_ms"), 20000u);
    EXPECT_EQ(run[0]->number("agent.safe_begin"), 0u);
  }
}

// The units a big-endian target gets in place of the little-endian ones,
// by unit index: every other unit is the same for both byte orders.
TEST_F(BlockCrc, BigEndianTargetsGetTheReplacedUnitsOnlyForThemselves) {
  struct Replaced {
    size_t index;
    uint64_t little, big;
  };
  struct Case {
    const char* cpu;
    const char* write;
    // Must name each differing unit, since the number of differences is compared with the length
    // of this list. The big-endian values are the little-endian ones in reverse order: on mips32
    // unit 1 takes the value of unit 25, and unit 9 that of unit 17.
    std::vector<Replaced> units;
  } cases[] = {
      {"ARM7TDMI-S", "target_writearray16", {{2, 0x1C25, 0x0A25}, {9, 0x0A25, 0x1C25}}},
      {"blackfin", "target_writearray16", {{8, 0x0000, 0x4E41}, {17, 0x4E41, 0x0000}}},
      {"mips32",
       "target_writearray32",
       {{1, 0x00071002, 0x00071602},
        {9, 0x00071202, 0x00071402},
        {17, 0x00071402, 0x00071202},
        {25, 0x00071602, 0x00071002}}},
      {"PowerPC",
       "target_writearray32",
       {{1, 0x54E2003E, 0x54E2463E},
        {7, 0x54E2C23E, 0x54E2843E},
        {13, 0x54E2843E, 0x54E2C23E},
        {19, 0x54E2463E, 0x54E2003E}}},
      {"coldfire", "target_writearray16", {}},
      {"id3200", "target_writearray32", {}},
  };
  fill_block(4096);
  // The block contents are not written to this core. Only the image sent to it is compared.
  ScriptedCore big(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu);
    host.cpu_string = c.cpu;
    // Big-endian first: the stored image must not keep the replacements.
    std::vector<std::vector<uint64_t>> sent;
    for (TargetCore* target : {static_cast<TargetCore*>(&big), static_cast<TargetCore*>(&core)}) {
      host.core = target;
      host.log.clear();
      flash_agent_block_crc(1, 0, &error);
      ASSERT_FALSE(host.requests(c.write).empty());
      sent.push_back(host.requests(c.write).back()->data);  // the image comes after the table
    }
    host.core = &core;
    const std::vector<uint64_t>& be = sent[0];
    const std::vector<uint64_t>& le = sent[1];
    ASSERT_EQ(be.size(), le.size());
    size_t differing = 0;
    for (size_t i = 0; i < be.size(); ++i) differing += be[i] != le[i];
    // The count rules out a difference at an index that is not listed; the loop below then checks
    // the listed values.
    EXPECT_EQ(differing, c.units.size());
    for (const Replaced& r : c.units) {
      SCOPED_TRACE(r.index);
      EXPECT_EQ(le[r.index], r.little);
      EXPECT_EQ(be[r.index], r.big);
    }
  }
}

TEST_F(BlockCrc, AgentPathErrors) {
  struct Case {
    const char* failing;
    // A failure up to the run gives 0. A failed register read still returns a value that looks
    // like a CRC, so a caller has to check the error id and not the result.
    uint32_t crc;
  } cases[] = {
      {"target_writearray32", 0},
      {"target_writearray16", 0},
      {"target_run", 0},
      {"target_regread r3", ~0x55u},  // beside the inverse of what the read gave
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    ScriptedCore fresh;
    fresh.regs_after_run["r3"] = 0x55;
    SeamHost local(&fresh);
    local.block_size = 4096;
    local.fail(c.failing, 6, "target gone");
    FlashDriverEinfoBuf e{};
    EXPECT_EQ(flash_agent_block_crc(1, 0, &e), c.crc);
    EXPECT_EQ(e.id, 6);
    EXPECT_STREQ(e.str, "target gone");
  }
}

}  // namespace
