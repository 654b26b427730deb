// The senders and the flat call-back functions over the host-exchange seam:
// exact request bodies and log lines, and the flat functions' rules for
// copying, cutting and failing.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/flash/flash_test_util.h"
#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_server.h"
#include "support/flash_host/flash_host_double.h"

namespace {

// Puts a server object with no transport behind the global that the fd_ functions work through,
// scripts the host's side as text, and checks what comes back. A test stores reply bodies by
// function name in host.replies, or puts names in host.dropped to make those calls fail, then
// calls fd_ functions. It compares the returned value, the caller's buffers and error record, the
// body in host.log and the lines in sendLog and recvLog. Replies, drops and logs last for a whole
// test, so loops that look at log[0] or reuse a dropped name clear them first.
class Driver : public FlashDriver_Server {
 public:
  Driver() : FlashDriver_Server(nullptr, 0, 0) {}
};

// Besides the shared setup, the fixture gives every test a closing check: TearDown expects one
// reference and handler depth 0, so a call that takes a reference or enters a handler without
// undoing it fails its test, even on the error paths.
class FlashFlat : public testing::Test {
 protected:
  void SetUp() override {
    server = new Driver();
    server->setSendLog(&sendLog);
    server->setRecvLog(&recvLog);
    // Only the replies a test sets: every other host function answers an
    // empty body.
    host.answers.clear();
    // The fd_ functions take no server argument, so this must be set before the first call. The
    // logs are attached by then, which means no exchange goes unlogged.
    currentFlashServer = server;
  }
  void TearDown() override {
    // Cleared before the release below, so the global does not go on pointing at a server this
    // fixture has given up.
    currentFlashServer = nullptr;
    // The one reference left is the fixture's own from new. A count of 2 would mean that some call
    // kept one.
    EXPECT_EQ(server->getRefCount(), 1);
    EXPECT_EQ(server->getHandlerDepth(), 0u);
    server->release();
  }

  Driver* server = nullptr;
  flash_host::FlashHostDouble host{nullptr};
  // The server holds pointers to both logs. As fixture members they are destroyed only after
  // TearDown has released the server.
  flash_test::LineLog sendLog;
  flash_test::LineLog recvLog;
};

TEST_F(FlashFlat, TargetReadSendsItsExactBodyAndLogsBothDirections) {
  host.replies["target_read"] = "einfo:{ id:0x0 str:null  } val:0x0deadbeef ";
  FlashDriverEinfoBuf einfo;
  // A non-zero id and an old text are preset so that the later check for 0 and "" proves the
  // successful call wrote the record.
  einfo.id = 7;
  std::strcpy(einfo.str, "stale");
  EXPECT_EQ(fd_target_read(3, 0x40000000, 32, &einfo), 0xdeadbeefu);
  ASSERT_EQ(host.log.size(), 1u);
  // The body and the log line show the same request in different forms: the body pads ti and the
  // address to nine hex digits, while the log prints ti as 0x3 and the address with sixteen
  // digits. The 32 bits appear as 0x20 in both.
  EXPECT_EQ(host.log[0].sent,
            "target_read ti:0x000000003 address:{ 0x040000000  } bits:0x20 einfo_set:0x1 ");
  EXPECT_EQ(sendLog.lines, std::vector<std::string>{
                               "SEND: target_read: ti:0x3, address:0000000040000000, bits:0x20, "
                               "einfo_set:0x1\n"});
  // The null text of the reply is logged as an empty quoted string, just as it arrives as "" in
  // the caller's record.
  EXPECT_EQ(recvLog.lines, std::vector<std::string>{
                               "RECV: target_read: einfo:{id:0x0 str:\"\"}, val:0xdeadbeef\n"});
  // a call that went well leaves {0, ""}
  EXPECT_EQ(einfo.id, 0);
  EXPECT_STREQ(einfo.str, "");

  // With a null record the request carries einfo_set:0x0, so the host is told whether error
  // information is wanted. The log was not cleared, which is why this request is log[1].
  fd_target_read(3, 0x40000000, 16, nullptr);
  EXPECT_EQ(host.log[1].sent,
            "target_read ti:0x000000003 address:{ 0x040000000  } bits:0x10 einfo_set:0x0 ");
}

TEST_F(FlashFlat, RequestBodiesOfTheShortForms) {
  struct Case {
    // The lambdas capture nothing and so convert to plain function pointers. That lets calls with
    // quite different arguments share one table.
    void (*call)();
    const char* body;
  } cases[] = {
      {[] { fd_print_plain_string("hi"); },
       "print_string ti:0x000000000 bank:0xffffffff str:\"hi\" error:0x0 verbose_only:0x0 "},
      {[] { fd_print_target_string(5, true, nullptr, true); },
       "print_string ti:0x000000005 bank:0xffffffff str:null error:0x1 verbose_only:0x1 "},
      {[] { fd_svc_flash_version(); }, "svc_flash_version "},
      {[] { fd_mark_bank_setup(9); }, "mark_bank_setup bi:0x000000009 "},
      {[] { fd_set_erased_val(1, 0xff); }, "set_erased_val bi:0x000000001 e_val:0xff "},
      {[] {
         // The halfword count is sent twice, as count and in the brackets before the elements, and
         // the two flags follow as instructions and blockwrite.
         uint16_t halves[] = {0x4770, 0xbf00};
         fd_target_writearray16(1, 0x40000000, halves, 2, true, true, nullptr);
       },
       "target_writearray16 ti:0x000000001 address:{ 0x040000000  } data:{ count:0x2 data:(0x2 )[ "
       "0x4770 0xbf00  ]  } instructions:0x1 blockwrite:0x1 einfo_set:0x0 "},
      {[] {
         // The braces zero the descriptor, so the fields not set below, such as agent_size, go out
         // as 0x0. The timeout of 5000 is sent as 0x1388. use_given_start has no field of its own
         // in the expected body.
         AgentRunDescriptor d{};
         d.start_addr = 0x40000200;
         d.finish_addr = 0x40000210;
         d.safe_begin = 0x40000000;
         d.safe_length = 0x40000000;
         d.timeout_ms = 5000;
         d.use_given_start = true;
         fd_target_run(2, &d, nullptr);
       },
       "target_run ti:0x000000002 agent:{ start_addr:{ 0x040000200  } finish_addr:{ 0x040000210  } "
       "agent_size:0x0 safe_begin:{ 0x040000000  } safe_length:0x40000000 wait_cycle_begin_off:0x0 "
       "wait_cycle_size:0x0 timeout_ms:0x1388  } einfo_set:0x0 "},
      {[] {
         // The record and the buffer need no values here: the request carries only the size 4 and,
         // because the record pointer is not null, einfo_set:0x1.
         FlashDriverEinfoBuf e;
         uint8_t b[4];
         fd_target_readarray8(1, 0x100, b, 4, &e);
       },
       // einfo_set stands after the bar but is a request field
       "target_readarray8 ti:0x000000001 address:{ 0x000000100  } size:0x4 einfo_set:0x1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Starting from an empty log makes the size check below mean exactly one request for this
    // call.
    host.log.clear();
    c.call();
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_EQ(host.log[0].sent, c.body);
  }
}

TEST_F(FlashFlat, FunctionsWithoutReplyFieldsStillWaitAndLogAnEmptyReceive) {
  // The host answers this with an empty body. The RECV line with nothing after the name shows that
  // the reply was still received.
  fd_mark_bank_setup(1);
  EXPECT_EQ(recvLog.lines, std::vector<std::string>{"RECV: mark_bank_setup: \n"});
}

TEST_F(FlashFlat, ReceivedArraysAndTextsAreCutToTheCallersRoom) {
  std::string eight = "arch_info:{ count:0x8 data:(0x8 )[";
  // to_string writes decimal digits after the 0x, which is right only because the values stop at
  // 8. From 10 on, the text would be read as a different number.
  for (int i = 0; i < 8; ++i) eight += " 0x" + std::to_string(i + 1);
  host.replies["get_arch_info"] = eight + "  ]  } ";
  uint32_t words[32];
  // The fill pattern makes untouched words visible: eight words arrive, and words 8 to 31 must
  // still hold it.
  std::fill(std::begin(words), std::end(words), 0xeeeeeeee);
  EXPECT_EQ(fd_get_arch_info(1, words, 32), 8);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(words[i], i < 8 ? uint32_t(i + 1) : 0xeeeeeeeeu) << i;
  // a count beyond the words carried delivers only those
  host.replies["get_arch_info"] = "arch_info:{ count:0x20 data:(0x20 )[ 0x7  ]  } ";
  // The reply claims 0x20 words but carries one, so the result is 1. words[1] still holds the 2
  // from the call before, so missing elements are not filled with zeros.
  EXPECT_EQ(fd_get_arch_info(1, words, 32), 1);
  EXPECT_EQ(words[1], 2u);

  std::string forty = "arch_info:{ count:0x28 data:(0x28 )[";
  for (int i = 0; i < 40; ++i) forty += " 0x7";
  host.replies["get_arch_info"] = forty + "  ]  } ";
  // One word more than the capacity passed below. The reply carries 40 words, 32 are stored, and
  // room[32] shows whether a 33rd was written.
  uint32_t room[33];
  std::fill(std::begin(room), std::end(room), 0);
  EXPECT_EQ(fd_get_arch_info(1, room, 32), 32);
  EXPECT_EQ(room[31], 7u);
  EXPECT_EQ(room[32], 0u);  // never beyond the capacity

  std::string twenty = "data:{ count:0x14 data:(0x14 )[";
  for (int i = 0; i < 20; ++i) twenty += " 0xab";
  host.replies["target_readarray8"] = twenty + "  ]  } einfo:{ id:0x0 str:null  } ";
  uint8_t buffer[20] = {};
  // The reply carries 20 bytes and the size passed is 16, so buffer[16] must keep its zero
  // although the array itself has room for 20.
  fd_target_readarray8(1, 0, buffer, 16, nullptr);
  EXPECT_EQ(buffer[15], 0xab);
  EXPECT_EQ(buffer[16], 0);

  char cpu[12];
  host.replies["get_cpu_string"] = "cpu_string:\"ARM7TDMI-S\" ";
  // The room of 8 includes the terminating zero, so seven characters of the ten-character name
  // remain.
  fd_get_cpu_string(1, cpu, 8);
  EXPECT_STREQ(cpu, "ARM7TDM");
  host.replies["get_cpu_string"] = "cpu_string:null ";
  fd_get_cpu_string(1, cpu, 12);
  EXPECT_STREQ(cpu, "");
  std::strcpy(cpu, "kept");
  fd_get_cpu_string(1, cpu, 0);  // no room: nothing written
  EXPECT_STREQ(cpu, "kept");

  host.replies["get_block_buffer"] =
      "buffer:{ count:0x3 data:(0x3 )[ 0x1 0x2 0x3  ]  } bytes_copied:0x3 ";
  uint8_t block[2] = {};
  int32_t copied = -1;
  // Three elements came but the block holds two, so the result is 2, while copied receives the 3
  // from the host's bytes_copied field.
  EXPECT_EQ(fd_get_block_buffer(1, 0, block, 2, &copied), 2);
  EXPECT_EQ(copied, 3);
  EXPECT_EQ(block[1], 2);
  // bytes_copied is the host's own number; what came is the result
  host.replies["get_block_buffer"] =
      "buffer:{ count:0x20 data:(0x20 )[ 0x1 0x2 0x3  ]  } bytes_copied:0x20 ";
  uint8_t more[32];
  // A non-zero pattern, so that more[3] shows the difference between a byte left alone and one set
  // to zero.
  std::memset(more, 0xcc, sizeof more);
  EXPECT_EQ(fd_get_block_buffer(1, 0, more, 32, &copied), 3);
  EXPECT_EQ(copied, 0x20);
  EXPECT_EQ(more[2], 3);
  EXPECT_EQ(more[3], 0xcc);
}

// Host functions without an error record of their own take a link record
// where results depend on them: it tells a failed call and a reply without
// its result from a success, and nothing more goes to the host.
TEST_F(FlashFlat, LinkRecordsTellFailedCallsAndRepliesWithoutTheirResult) {
  // The text expected in the record for the cases whose reply is null, where the call is dropped
  // and no reply body exists.
  constexpr const char* kClosed =
      "[awaitResponse]: connection closed while waiting to receive response";
  struct Case {
    const char* name;
    const char* reply;  // null: the call fails in the transport
    // The record is a parameter so that the loop can run the same call twice, with a record and
    // with null.
    uint64_t (*call)(FlashDriverEinfoBuf*);
    // Expected with and without a record. For f2_block_address a reply lacking its field gives 0
    // but a failed call gives all ones. For f2_block_size both give 0, so only the record's text
    // tells them apart.
    uint64_t result;
    int32_t id;
    const char* text;
  } cases[] = {
      {"f2_block_size", "size:0x1000 ", [](FlashDriverEinfoBuf* e) { return uint64_t(fd_f2_block_size(1, 3, e)); },
       0x1000, 0, ""},
      {"f2_block_size", "", [](FlashDriverEinfoBuf* e) { return uint64_t(fd_f2_block_size(1, 3, e)); }, 0, -1,
       "host reply without size"},
      {"f2_block_size", nullptr, [](FlashDriverEinfoBuf* e) { return uint64_t(fd_f2_block_size(1, 3, e)); }, 0,
       -1, kClosed},
      {"f2_block_address", "address:{ 0x10000  } ",
       [](FlashDriverEinfoBuf* e) { return fd_f2_block_address(1, 3, e); }, 0x10000, 0, ""},
      {"f2_block_address", "size:0x1 ", [](FlashDriverEinfoBuf* e) { return fd_f2_block_address(1, 3, e); }, 0,
       -1, "host reply without address"},
      {"f2_block_address", nullptr, [](FlashDriverEinfoBuf* e) { return fd_f2_block_address(1, 3, e); },
       0xffffffffffffffffull, -1, kClosed},
      {"get_ti", "ti:0x000000007 ", [](FlashDriverEinfoBuf* e) { return fd_get_ti(1, e); }, 7, 0, ""},
      {"get_ti", "bi:0x7 ", [](FlashDriverEinfoBuf* e) { return fd_get_ti(1, e); }, 0, -1, "host reply without ti"},
      {"get_base_address", nullptr, [](FlashDriverEinfoBuf* e) { return fd_get_base_address(1, e); },
       0xffffffffffffffffull, -1, kClosed},
      {"set_ebr", "",
       [](FlashDriverEinfoBuf* e) {
         // This function has no result to compare, so the lambda returns a constant 0 and the
         // record alone shows the outcome. An empty reply counts as success here, since no reply
         // field is expected.
         fd_set_ebr(1, 0, 0, 0, 8, 4096, true, 0, e);
         return uint64_t{0};
       },
       0, 0, ""},
      {"set_ebr", nullptr,
       [](FlashDriverEinfoBuf* e) {
         fd_set_ebr(1, 0, 0, 0, 8, 4096, true, 0, e);
         return uint64_t{0};
       },
       0, -1, kClosed},
      {"set_arch_info", nullptr,
       [](FlashDriverEinfoBuf* e) {
         const uint32_t words[2] = {1, 2};
         fd_set_arch_info(1, words, 2, e);
         return uint64_t{0};
       },
       0, -1, kClosed},
      {"get_arch_info", "",
       [](FlashDriverEinfoBuf* e) {
         // The reply without arch_info must give a count of 0 and also an error in the record,
         // because a count of 0 alone could pass for an empty list.
         uint32_t words[2] = {};
         return uint64_t(fd_get_arch_info(1, words, 2, e));
       },
       0, -1, "host reply without arch_info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.reply != nullptr ? c.reply : "(closed)"));
    // The dropped names last from case to case. Without this, a function dropped once would go on
    // failing when a later case gives it a reply.
    host.dropped.clear();
    host.log.clear();
    if (c.reply != nullptr) {
      host.replies[c.name] = c.reply;
    } else {
      host.dropped.insert(c.name);
    }
    FlashDriverEinfoBuf link;
    // The stale values prove that the link record is written on success too, as the cases that
    // expect 0 and "" need.
    link.id = 7;
    std::strcpy(link.str, "stale");
    EXPECT_EQ(c.call(&link), c.result);
    EXPECT_EQ(link.id, c.id);
    EXPECT_STREQ(link.str, c.text);
    ASSERT_EQ(host.log.size(), 1u);
    // The link record stays on the caller's side: the request has no einfo_set field, unlike that
    // of target_read.
    EXPECT_EQ(host.log[0].sent.find("einfo_set"), std::string::npos);
    // Without the record the same call reads as it always did.
    host.log.clear();
    EXPECT_EQ(c.call(nullptr), c.result);
  }
}

TEST_F(FlashFlat, HostErrorsArriveInTheRecordCutTo255Characters) {
  const std::string long_text(300, 'x');
  // The val field stands after the overlong text and must still be read, so the cut applies to the
  // copy in the record and not to the parsing of the reply.
  host.replies["target_read"] = "einfo:{ id:0x5 str:\"" + long_text + "\"  } val:0x2a ";
  FlashDriverEinfoBuf einfo;
  EXPECT_EQ(fd_target_read(1, 0, 32, &einfo), 0x2au);
  EXPECT_EQ(einfo.id, 5);
  // 255 characters and the terminating zero. strlen also relies on that zero having been written.
  EXPECT_EQ(std::strlen(einfo.str), 255u);
  EXPECT_EQ(std::string(einfo.str), long_text.substr(0, 255));
}

TEST_F(FlashFlat, ReplyValuesAreConvertedByTheirTypes) {
  struct Case {
    const char* name;
    const char* reply;
    // Results are widened to 64 bits so one column fits all cases, but only after each function
    // has converted to its own type: 0x12345 is already 0x2345 and setup:0x2 is already 1 when the
    // cast is made.
    uint64_t (*call)();
    uint64_t expected;
  } cases[] = {
      {"is_bank_setup", "setup:0x2 ", [] { return uint64_t(fd_is_bank_setup(1)); }, 1},
      {"f2_block_count", "count:0x12345 ", [] { return uint64_t(fd_f2_block_count(1)); }, 0x2345},
      {"get_page_bytes", "page_bytes:0x10200 ", [] { return uint64_t(fd_get_page_bytes(1, 0)); },
       0x200},
      {"svc_flash_version", "version:0x2 ", [] { return uint64_t(fd_svc_flash_version()); }, 2},
      {"get_base_address", "base_address:{ 0x100000000  } ",
       [] { return fd_get_base_address(1); }, 0x100000000ull},
      {"f2_block_size", "size:0x1000 ", [] { return uint64_t(fd_f2_block_size(1, 3)); }, 0x1000},
      {"target_set_bp", "einfo:{ id:0x0 str:null  } id:0x4 ",
       [] { return uint64_t(fd_target_set_bp(1, 0x40000010, 16, nullptr)); }, 4},
      // a reply id beside the einfo's own id is found at its own level
      {"target_set_bp", "einfo:{ id:0x9 str:null  } ",
       [] { return uint64_t(fd_target_set_bp(1, 0x40000010, 16, nullptr)); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    host.replies[c.name] = c.reply;
    EXPECT_EQ(c.call(), c.expected);
  }
}

TEST_F(FlashFlat, PaddedAddressIsTakenOnlyForA32BitAddressExtendedWithOnes) {
  // In the first case the reply keeps the low 32 bits and fills the upper half with ones, so it is
  // taken. In the last case the address itself is above 32 bits, so it comes back unchanged
  // although the reply is the same.
  struct Case {
    uint64_t address;
    const char* reply;
    uint64_t expected;
  } cases[] = {
      {0x80000000, "address:{ 0xffffffff80000000  } ", 0xffffffff80000000ull},
      {0x80000000, "address:{ 0x080000000  } ", 0x80000000},
      {0x100000000ull, "address:{ 0xffffffff80000000  } ", 0x100000000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    host.replies["target_pad_addr32"] = c.reply;
    EXPECT_EQ(fd_target_pad_addr32(1, c.address), c.expected);
  }
  host.log.clear();
  fd_target_pad_addr32(1, 0x80000000);
  // The address goes out in eight digits as a 32-bit field, while ti keeps its nine.
  EXPECT_EQ(host.log[0].sent, "target_pad_addr32 ti:0x000000001 addr32:0x80000000 ");
  // a failed call keeps the preset invalid address, which passes the test
  host.dropped.insert("target_pad_addr32");
  EXPECT_EQ(fd_target_pad_addr32(1, 0x80000000), 0xffffffffffffffffull);
}

// A transport failure is a failure in the error record, never {0, ""}.
TEST_F(FlashFlat, TransportFailuresLeaveResetResultsAndMarkTheRecord) {
  // Reset values differ by function: the address functions return all ones, so a failure cannot be
  // taken for address 0, while target_read and get_ti return 0.
  host.dropped = {"target_read", "get_base_address", "get_agent_start_addr", "f2_block_address",
               "get_ti", "get_block_buffer"};
  FlashDriverEinfoBuf einfo{};
  EXPECT_EQ(fd_target_read(1, 0, 32, &einfo), 0u);
  EXPECT_EQ(einfo.id, -1);
  EXPECT_STREQ(einfo.str, "[awaitResponse]: connection closed while waiting to receive response");
  EXPECT_EQ(fd_get_base_address(1), 0xffffffffffffffffull);
  EXPECT_EQ(fd_get_agent_start_addr(1), 0xffffffffffffffffull);
  EXPECT_EQ(fd_f2_block_address(1, 0), 0xffffffffffffffffull);
  EXPECT_EQ(fd_get_ti(1), 0u);
  uint8_t block[2] = {9, 9};
  int32_t copied = 5;
  fd_get_block_buffer(1, 0, block, 2, &copied);
  // The count is reset to 0 but the block keeps its nines, so a caller must go by the count and
  // not by the buffer.
  EXPECT_EQ(copied, 0);
  EXPECT_EQ(block[0], 9);
  // A RECV line is written only once a reply has come, so none of the failed calls above leaves
  // one.
  EXPECT_TRUE(recvLog.lines.empty());

  // No current server: a failed call as well, not a crash.
  currentFlashServer = nullptr;
  // Emptied so that the check at the end covers only the calls made without a server.
  host.log.clear();
  EXPECT_EQ(fd_target_read(1, 0, 32, &einfo), 0u);
  EXPECT_EQ(einfo.id, -1);
  EXPECT_STRNE(einfo.str, "");
  EXPECT_EQ(fd_get_base_address(1), 0xffffffffffffffffull);
  EXPECT_EQ(fd_svc_flash_version(), 0);
  EXPECT_TRUE(host.log.empty());
}

constexpr const char* kNoEinfo = "host reply without error information";

// Hostile replies give only the elements they carry, never an over-read, a
// large block or zeros in place of missing elements (the rest of the
// buffer stays as it was); a reply that lacks the error record asked for is
// a failed call.
TEST_F(FlashFlat, HostileRepliesGiveOnlyWhatTheyCarry) {
  std::string twenty = "data:{ count:0x14 data:(0x14 )[";
  // The elements are written without 0x and read as decimal, so the tenth is 10. With the prefix
  // it would be 16 and break the loop's rule that byte i holds i + 1.
  for (int i = 0; i < 20; ++i) twenty += " " + std::to_string(i + 1);
  struct Case {
    std::string reply;
    int32_t id;
    // Both the returned count and the number of leading buffer bytes that change. It can be above
    // 0 beside an id of -1, as when the reply breaks off after its first element.
    int32_t got;
  } cases[] = {
      {"data:{ count:0x40000000 data:(0x40000000 )[ 0x1  ]  } einfo:{ id:0x0 str:null  } ", 0, 1},
      {"data:{ count:0x40000000 data:(0x40000000 )[ 0x1 0x2 0x3  ]  } einfo:{ id:0x0 str:null  } ", 0, 3},
      {"data:{ count:0x10 data:(0x10 )[ 0x1 0x2  ]  } einfo:{ id:0x0 str:null  } ", 0, 2},
      {"data:{ count:0x10 data:(0x2 )[ 0x1 0x2  ]  } einfo:{ id:0x0 str:null  } ", 0, 2},
      {twenty + "  ]  } einfo:{ id:0x0 str:null  } ", 0, 16},  // never beyond size
      {"data:{ count:0x3 data:(0x3 )[ 0x1 0x", -1, 1},
      {"data:{ count:0x2 data:(0x2 )[ 0x1 0x2  ]  } ", -1, 2},  // no einfo at all
      {"einfo:{ id:0x0 str:\"unterminated", 0, 0},
      {"", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    host.replies["target_readarray8"] = c.reply;
    // Four bytes longer than the size of 16 passed below, so a write beyond that size shows up in
    // the pattern.
    uint8_t buffer[20];
    std::memset(buffer, 0xcc, sizeof buffer);
    FlashDriverEinfoBuf einfo;
    EXPECT_EQ(fd_target_readarray8(1, 0, buffer, 16, &einfo), c.got);
    for (int32_t i = 0; i < 20; ++i) EXPECT_EQ(buffer[i], i < c.got ? i + 1 : 0xcc) << i;
    EXPECT_EQ(einfo.id, c.id);
    // The text must be terminated within its 256 bytes even when the reply's own string never
    // closes.
    EXPECT_LT(std::strlen(einfo.str), 256u);
    if (c.id == -1) {
      EXPECT_STREQ(einfo.str, kNoEinfo);
    }
  }
}

// A reply without its einfo must not read as success to a caller that asked
// for error information (a status read of zeros would pass as done); the
// results stay what the reply carried.
TEST_F(FlashFlat, RepliesWithoutTheirErrorRecordFailOnlyWhenOneWasAskedFor) {
  struct Case {
    const char* reply;
    bool withRecord;
    uint64_t val;
    int32_t id;
    const char* text;
  } cases[] = {
      {"", true, 0, -1, kNoEinfo},  // neither val nor einfo
      {"val:0x2a ", true, 0x2a, -1, kNoEinfo},
      {"val:0x2a ", false, 0x2a, 0, "untouched"},
      {"einfo:{ id:0x0  } val:0x2a ", true, 0x2a, 0, ""},  // einfo without its text
      {"einfo:{ } ", true, 0, 0, ""},
      // the record's id is looked for in the record only
      {"einfo:{ 0x0  } val:0x2a id:0x5 ", true, 0x2a, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    host.replies["target_read"] = c.reply;
    host.log.clear();
    FlashDriverEinfoBuf einfo;
    // In the case without a record the call gets a null pointer, so these presets are exactly what
    // that case expects to find afterwards.
    einfo.id = 0;
    std::strcpy(einfo.str, "untouched");
    // The value is delivered even when the record reports a failure: val:0x2a without einfo gives
    // 0x2a together with id -1.
    EXPECT_EQ(fd_target_read(1, 0, 32, c.withRecord ? &einfo : nullptr), c.val);
    EXPECT_EQ(einfo.id, c.id);
    EXPECT_STREQ(einfo.str, c.text);
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_NE(host.log[0].sent.find(c.withRecord ? "einfo_set:0x1 " : "einfo_set:0x0 "),
              std::string::npos);
  }
}

}  // namespace
