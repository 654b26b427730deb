// The simulated host through its ascii bodies, as the module exchanges them:
// the host-function table, target access with einfo, bank state, an IAP call
// made of host functions, and the injected host faults.
#include <algorithm>

#include <gtest/gtest.h>

#include "sim_host.h"
#include "sim_job.h"
#include "wire.h"

namespace {

using test_host::AsciiBody;
using test_host::AsciiWriter;

// Every test gets a fresh clock, target and host, so calls, breakpoints and injected faults never
// carry over from one test to the next.
class HostTest : public testing::Test {
 protected:
  // The part name must be one that find_part knows, because the result is dereferenced at once.
  // TEST_F uses the default, so these tests run on an LPC1768.
  explicit HostTest(const char* part = "LPC1768") : target_(*sim::find_part(part), clock_), host_(target_) {}

  // Sends the name and the fields as one ascii message and parses the reply. A refused exchange or
  // an unreadable reply is recorded as a failure and gives an empty body, so the test goes on and
  // its later field checks run on that empty body.
  AsciiBody call(const std::string& name, const AsciiWriter& fields = AsciiWriter()) {
    std::string reply;
    EXPECT_TRUE(host_.exchange(AsciiWriter().word(name).str() + fields.str(), &reply)) << name;
    std::optional<AsciiBody> body = test_host::parse_ascii(reply);
    EXPECT_TRUE(body.has_value()) << reply;
    return body.value_or(AsciiBody());
  }
  // Gives a struct with a single 64-bit hex number in it. Callers splice its text into a larger
  // message with text(), which is how an address travels inside a call.
  static AsciiWriter addr(const char* name, uint64_t a) {
    AsciiWriter w;
    w.begin_named_struct(name).hex64(a).end_struct();
    return w;
  }
  // Gives the id that tells success (0) from failure. A reply without an einfo, or an einfo
  // without an id, gives 0xDEAD, so a missing einfo can't pass for success in a check against 0.
  static uint32_t einfo_id(const AsciiBody& b) {
    const test_host::AsciiValue* e = b.find("einfo");
    return e != nullptr && e->find("id") != nullptr ? static_cast<uint32_t>(e->find("id")->number().value_or(0)) : 0xDEAD;
  }
  static AsciiWriter ti() { return AsciiWriter().named_u64("ti", sim::SimHost::kTargetHandle); }
  static AsciiWriter bi() { return AsciiWriter().named_u64("bi", sim::SimHost::kBankHandle); }

  // The order of these three members matters: the target is constructed with the clock and the
  // host with the target, and C++ constructs members in the order they are declared.
  sim::VirtualClock clock_;
  sim::Target target_;
  sim::SimHost host_;
};

TEST_F(HostTest, ListsTheFiftyFourHostFunctionsInByteOrder) {
  const std::vector<std::string> names = sim::SimHost::function_names();
  EXPECT_EQ(names.size(), 54u);
  // is_sorted accepts equal neighbours, so the next check is needed too. In a sorted list
  // duplicates lie side by side, where adjacent_find sees them.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  // Byte order is not numeric order: the names first differ at '1' against '8', so 16 comes before
  // 8.
  EXPECT_LT(std::find(names.begin(), names.end(), "target_writearray16"),
            std::find(names.begin(), names.end(), "target_writearray8"));
}

// A refused access is still a well-formed reply. The exchange itself succeeds and the failure
// travels in the einfo, which is why call() raises no failure for the two refused accesses below.
TEST_F(HostTest, TargetReadsAnswerTheValueOrAnEinfo) {
  AsciiWriter ok = ti();
  ok.text(addr("address", 0x1FFF1FF0).str()).named_u32("bits", 16).named_u32("einfo_set", 1);
  const AsciiBody good = call("target_read", ok);
  EXPECT_EQ(einfo_id(good), 0u);
  EXPECT_EQ(good.u64("val"), 0xB5F0u);

  // The LPC1768's local SRAM is 32 KiB from 0x10000000, so 0x10008000 is the first address past
  // its end.
  AsciiWriter bad = ti();
  bad.text(addr("address", 0x10008000).str()).named_u32("bits", 32).named_u32("einfo_set", 1);
  const AsciiBody refused = call("target_read", bad);
  EXPECT_NE(einfo_id(refused), 0u);
  // A refusal must also carry a text, not just an id.
  EXPECT_FALSE(refused.find("einfo")->find("str")->string().value_or("").empty());

  AsciiWriter reg = ti();
  reg.named_string("regname", "cpsr").named_u32("einfo_set", 1);
  EXPECT_NE(einfo_id(call("target_regread", reg)), 0u);  // a Cortex-M3 has none
}

// Each setter is followed by a getter in a later message, so the values must have been kept in the
// host between calls.
TEST_F(HostTest, KeepsTheBankState) {
  AsciiWriter words = bi();
  words.begin_named_struct("arch_info").named_u32("count", 32).begin_named_array("data", 32);
  // Each word differs from its neighbours, so a shifted or shortened array would show: word 31
  // must come back as 31 * 3 = 93.
  for (uint32_t i = 0; i < 32; ++i) words.hex(i * 3);
  words.end_array().end_struct();
  call("set_arch_info", words);
  const AsciiBody back = call("get_arch_info", bi());
  const test_host::AsciiValue* data = back.find("arch_info")->find("data");
  // This has to stop the test on a mismatch, since item 31 is indexed next.
  ASSERT_EQ(data->items.size(), 32u);
  EXPECT_EQ(data->items[31].value.number().value_or(0), 93u);

  EXPECT_EQ(call("is_bank_setup", bi()).u32("setup"), 0u);
  call("mark_bank_setup", bi());
  EXPECT_EQ(call("is_bank_setup", bi()).u32("setup"), 1u);

  // The two regions join without a gap. Region 0 has 16 blocks of 4096 bytes, which end at
  // 0x10000, where region 1 starts with block 16. Region 1 adds 14 * 0x8000 = 0x70000, giving the
  // device size of 0x80000 checked below.
  AsciiWriter r0 = bi(), r1 = bi();
  r0.named_u32("i", 0).named_u32("offset", 0).named_u32("first_block", 0).named_u32("block_count", 16)
      .named_u32("block_size", 4096).named_u32("valid", 1).named_u32("page_bytes", 0);
  r1.named_u32("i", 1).named_u32("offset", 0x10000).named_u32("first_block", 16).named_u32("block_count", 14)
      .named_u32("block_size", 0x8000).named_u32("valid", 1).named_u32("page_bytes", 0);
  call("set_ebr", r0);
  call("set_ebr", r1);
  // Block 17 is the second block of region 1: 0x10000 + (17 - 16) * 0x8000 = 0x18000. The answer
  // therefore depends on both regions having been stored.
  AsciiWriter b17 = bi();
  b17.named_u32("block", 17);
  EXPECT_EQ(test_host::parse_number(call("f2_block_address", b17).find("address")->items[0].value.text).value_or(0), 0x18000u);
  EXPECT_EQ(call("f2_block_size", b17).u32("size"), 0x8000u);
  EXPECT_EQ(call("f2_device_size", bi()).u32("size"), 0x80000u);

  // The second byte is zero on purpose: the length must come from the array, not from a
  // terminator.
  AsciiWriter set = bi();
  set.named_u32("block", 0).begin_named_struct("buffer").named_u32("count", 2).begin_named_array("data", 2)
      .hex(0x12).hex(0).end_array().end_struct();
  EXPECT_EQ(call("set_block_buffer", set).u32("bytes_copied"), 2u);
  AsciiWriter get = bi();
  get.named_u32("block", 0);
  EXPECT_EQ(call("get_block_buffer", get).u32("bytes_copied"), 2u);
  // Reads the host's buffer directly, because the call above only checks how many bytes were
  // copied and not which ones.
  EXPECT_EQ(host_.block_buffer(0), (std::vector<uint8_t>{0x12, 0}));

  AsciiWriter ports = bi();
  ports.named_u32("device_width", 128).named_u32("chip_width", 128);
  call("set_device_ports", ports);
  EXPECT_EQ(call("get_device_bits", bi()).u32("device_bits"), 128u);
  EXPECT_EQ(call("get_cpu_string", ti()).string("cpu_string").value_or(""), "id00001825,maj00000018,min00000025");
}

// Read Part ID made of host functions as the driver sends them.
TEST_F(HostTest, RunsAnIapCallMadeOfHostFunctions) {
  // The work area holds the five command words at b, the result words from b + 20, the stack top
  // at b + 284 and the return stub at b + 288. IapBench uses the same layout.
  const uint32_t b = 0x10000000, stub = b + 288;
  AsciiWriter cmd = ti();
  cmd.text(addr("address", b).str()).begin_named_struct("data").named_u32("count", 5).begin_named_array("data", 5);
  for (uint32_t w : {54u, 0u, 0u, 0u, 0u}) cmd.hex(w);
  cmd.end_array().end_struct().named_u32("instructions", 0).named_u32("blockwrite", 1).named_u32("einfo_set", 1);
  EXPECT_EQ(einfo_id(call("target_writearray32", cmd)), 0u);
  AsciiWriter st = ti();
  st.text(addr("address", stub).str()).named_u32("bits", 16).named_u64("data", 0xE7FE).named_u32("einfo_set", 1);
  EXPECT_EQ(einfo_id(call("target_write", st)), 0u);
  // LR has bit 0 set because a Cortex-M returns to Thumb code through an odd address, and EPSR bit
  // 24 is the Thumb state itself. The ROM call needs both to get back to the stub.
  for (const auto& [name, value] : std::vector<std::pair<const char*, uint64_t>>{
           {"R0", b}, {"R1", b + 20}, {"SP", b + 284}, {"LR", stub | 1}, {"EPSR", 0x01000000}}) {
    AsciiWriter w = ti();
    w.named_string("regname", name).named_u64("data", value).named_u32("is_addr", 1).named_u32("einfo_set", 1);
    EXPECT_EQ(einfo_id(call("target_regwrite", w)), 0u) << name;
  }
  // The breakpoint takes the even address of the stub. The odd form belongs only in LR.
  AsciiWriter bp = ti();
  bp.text(addr("address", stub).str()).named_u32("bits", 16).named_u32("einfo_set", 1);
  // The reply is kept because its id is needed to clear the breakpoint after the run.
  const AsciiBody set = call("target_set_bp", bp);
  ASSERT_EQ(einfo_id(set), 0u);
  AsciiWriter run = ti();
  // The run starts at the IAP entry and has to finish at the stub, where the breakpoint stops it.
  // No agent code is downloaded, hence agent_size 0.
  run.begin_named_struct("agent").text(addr("start_addr", 0x1FFF1FF0).str()).text(addr("finish_addr", stub).str())
      .named_u32("agent_size", 0).text(addr("safe_begin", 0x40000000).str()).named_u32("safe_length", 0x40000000)
      .named_u32("wait_cycle_begin_off", 0).named_u32("wait_cycle_size", 0).named_u32("timeout_ms", 5000)
      .end_struct().named_u32("einfo_set", 1);
  EXPECT_EQ(einfo_id(call("target_run", run)), 0u);
  AsciiWriter clear = ti();
  clear.named_u32("bpid", set.u32("id"));
  call("target_clear_bp", clear);
  // Asks the target itself, since the reply to target_clear_bp is not looked at.
  EXPECT_EQ(target_.breakpoint_count(), 0u);
  AsciiWriter pc = ti();
  pc.named_string("regname", "PC").named_u32("einfo_set", 1);
  EXPECT_EQ(call("target_regread", pc).u64("val"), stub);
  AsciiWriter r = ti();
  // The result block starts at b + 20 with the status word, so b + 24 is the first word after it,
  // the part ID.
  r.text(addr("address", b + 24).str()).named_u32("bits", 32).named_u32("einfo_set", 0);
  EXPECT_EQ(call("target_read", r).u64("val"), 0x26013F37u);
}

// A fault names a function and the call, counted from the moment it is set, on which it fires. It
// fires once, and calls after that are answered normally again.
TEST_F(HostTest, InjectedHostErrorAndDroppedLink) {
  // An injected error is delivered in an einfo, so a function whose reply has none is refused. The
  // refused request leaves no entry in the fault states checked at the end.
  EXPECT_FALSE(host_.fail_host_function("get_ti"));  // carries no einfo
  // With a count of 2 the first read succeeds, the second fails and the third succeeds again.
  ASSERT_TRUE(host_.fail_host_function("target_read", 2));
  AsciiWriter r = ti();
  r.text(addr("address", 0x10000000).str()).named_u32("bits", 32).named_u32("einfo_set", 1);
  EXPECT_EQ(einfo_id(call("target_read", r)), 0u);
  EXPECT_EQ(einfo_id(call("target_read", r)), static_cast<uint32_t>(sim::SimHost::kInjectedErrorId));
  EXPECT_EQ(einfo_id(call("target_read", r)), 0u);
  // Two faults on one function both fire, each on its own call.
  ASSERT_TRUE(host_.fail_host_function("target_read", 1));
  ASSERT_TRUE(host_.fail_host_function("target_read", 2));
  // No target_write follows, so this fault must still be listed as unfired at the end.
  ASSERT_TRUE(host_.fail_host_function("target_write", 1));
  EXPECT_EQ(einfo_id(call("target_read", r)), static_cast<uint32_t>(sim::SimHost::kInjectedErrorId));
  EXPECT_EQ(einfo_id(call("target_read", r)), static_cast<uint32_t>(sim::SimHost::kInjectedErrorId));
  EXPECT_EQ(einfo_id(call("target_read", r)), 0u);

  // The link drops on the get_ti call itself: the get_bi before it is answered, while the same
  // get_bi after it fails.
  host_.drop_link_at("get_ti");
  std::string reply;
  EXPECT_TRUE(host_.exchange("get_bi ti:0x71 bank:0x0 ", &reply));
  EXPECT_FALSE(host_.exchange("get_ti bi:0xb1 ", &reply));
  EXPECT_FALSE(host_.exchange("get_bi ti:0x71 bank:0x0 ", &reply));
  EXPECT_TRUE(host_.link_down());
  // A call made after the link dropped is not counted, so only the first get_bi is.
  EXPECT_EQ(host_.calls_of("get_bi"), 1);
  // One entry per fault in the order they were set: whether it fired, the calls it counted, and
  // the call it waited for. Counting stops once a fault has fired: target_read was called six
  // times, yet the first entry stays at 2.
  const std::vector<sim::FaultState> expected = {
      {true, 2, 2}, {true, 1, 1}, {true, 2, 2}, {false, 0, 1}, {true, 1, 1}};
  EXPECT_EQ(host_.fault_states(), expected);
}

// The hook gets the host as its first argument and must reach that same host, which the message
// count of 1 shows.
TEST_F(HostTest, ExchangeHookServesTheModulesSeam) {
  std::string reply;
  ASSERT_TRUE(sim::SimHost::exchange_hook(&host_, "get_ti bi:0xb1 ", &reply));
  EXPECT_EQ(test_host::parse_ascii(reply)->u64("ti"), sim::SimHost::kTargetHandle);
  EXPECT_EQ(host_.messages(), 1);
}

TEST(HostCrc, IsTheStandardCrc32) {
  const std::string check = "123456789";
  // 0xCBF43926 is the published check value of CRC-32 for these nine digits. With no bytes the
  // initial value and the final inversion cancel out to 0, and the null pointer is not read.
  EXPECT_EQ(sim::crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  EXPECT_EQ(sim::crc32(nullptr, 0), 0u);
}

}  // namespace
