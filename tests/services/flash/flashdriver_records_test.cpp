// The protocol records: their exact print and pack forms, and unpacking of
// well-formed and hostile bodies.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/flash/flashdriver_records.h"
#include "services/flash/flash_test_util.h"
#include "shared/libcxxutil/ut_marshal.h"

namespace {

using flash_test::body;
using flash_test::incoming;
using flash_test::outgoing;

// Drives the record functions through text in both directions. printed collects what record_print
// writes to a LineLog, packedAs writes a record as a named struct into an outgoing message and
// returns its body, and unpackedFrom reads a named struct out of an incoming one. The tests
// compare these texts exactly, feed packed text back for round trips, and hand unpackedFrom
// damaged bodies. Text and arrays gained by unpacking are released with record_free.
template <class Record>
std::string printed(const Record& r) {
  flash_test::LineLog log;
  record_print(&r, &log);
  return log.getText();
}

// record_pack is given no name: the name in the text comes from the begin call, so the begin and
// end calls must enclose it.
template <class Record>
std::string packedAs(const char* name, const Record& r) {
  auto msg = outgoing();
  asciiBeginNamedStruct(msg.get(), name);
  record_pack(&r, msg.get());
  asciiEndStruct(msg.get());
  return body(msg.get());
}

// The end call takes the value that the get call stored in saved, so the two must stay paired
// around record_unpack. The record is returned with its pointers, and the caller frees them.
template <class Record>
Record unpackedFrom(const std::string& text, const char* name) {
  auto msg = incoming(text);
  Record r;
  int32_t saved = 0;
  asciiGetNamedStruct(msg.get(), &saved, name);
  record_unpack(&r, msg.get());
  asciiEndGetStruct(msg.get(), saved);
  return r;
}

TEST(FlashRecords, CountedArraysPrintAndPackInTheirExactForms) {
  uint8_t bytes[] = {0x12, 0x00};
  CountedU1Array two{2, bytes};
  // Elements are written in hex without padding, and the length appears twice: as the count field
  // and in parentheses as the array's own length.
  EXPECT_EQ(packedAs("buffer", two), "buffer:{ count:0x2 data:(0x2 )[ 0x12 0x0  ]  } ");
  EXPECT_EQ(printed(two), "{count:0x2 data:0x12, 0x0, }");

  CountedU4Array empty;
  EXPECT_EQ(packedAs("arch_info", empty), "arch_info:{ count:0x0 data:(0x0 )[  ]  } ");
  EXPECT_EQ(printed(empty), "{count:0x0 data:}");

  uint16_t halves[] = {0xffff, 0x1};
  CountedU2Array h{2, halves};
  EXPECT_EQ(packedAs("data", h), "data:{ count:0x2 data:(0x2 )[ 0xffff 0x1  ]  } ");
}

TEST(FlashRecords, ErrorRecordWithAndWithoutText) {
  FlashDriverEinfo none;
  // A null str packs as the word null, prints as an empty quoted text, and comes back as a null
  // pointer, not as an empty string.
  EXPECT_EQ(packedAs("einfo", none), "einfo:{ id:0x0 str:null  } ");
  EXPECT_EQ(printed(none), "{id:0x0 str:\"\"}");
  FlashDriverEinfo back = unpackedFrom<FlashDriverEinfo>(packedAs("einfo", none), "einfo");
  EXPECT_EQ(back.id, 0);
  EXPECT_EQ(back.str, nullptr);

  char text[] = "bad sector";
  FlashDriverEinfo failed{-1, text};
  // The id prints as unsigned hex, so -1 shows as 0xffffffff, and unpacking must turn it back into
  // -1.
  EXPECT_EQ(printed(failed), "{id:0xffffffff str:\"bad sector\"}");
  FlashDriverEinfo copy = unpackedFrom<FlashDriverEinfo>(packedAs("einfo", failed), "einfo");
  EXPECT_EQ(copy.id, -1);
  ASSERT_NE(copy.str, nullptr);
  EXPECT_STREQ(copy.str, "bad sector");
  // The unpacked text is a separate copy, which is why copy is freed below while failed, which
  // points at a local array, is not.
  EXPECT_NE(copy.str, text);
  record_free(&copy);
}

TEST(FlashRecords, AddressFormsPutTheHighWordFirst) {
  struct Case {
    uint64_t value;
    const char* print;
    // The compact form joins the words low first and without padding: 0x100000000 has low 0 and
    // high 1 and gives 01, while 0x40000000 gives 40000000 followed by 0.
    const char* compact;
    // Here the high word comes first without padding and the low word has eight digits, so
    // 0x40000000 is written as 0x0 followed by 40000000.
    const char* pack;
  } cases[] = {
      {0x100000000ull, "0000000100000000", "01", "a:{ 0x100000000  } "},
      {0x40000000ull, "0000000040000000", "400000000", "a:{ 0x040000000  } "},
      {0xffffffffffffffffull, "ffffffffffffffff", "ffffffffffffffff", "a:{ 0xffffffffffffffff  } "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.print);
    gadr a;
    gadr_from_u64(&a, c.value);
    EXPECT_EQ(printed(a), c.print);
    flash_test::LineLog log;
    gadr_print_compact(&a, &log);
    EXPECT_EQ(std::string(log.getText()), c.compact);
    EXPECT_EQ(packedAs("a", a), c.pack);
    gadr back = unpackedFrom<gadr>(c.pack, "a");
    EXPECT_EQ(gadr_to_u64(&back), c.value);
  }
  // The body holds only b, so looking for a finds nothing and the address stays zero.
  gadr missing = unpackedFrom<gadr>("b:{ 0x5  } ", "a");
  EXPECT_EQ(gadr_to_u64(&missing), 0u);
}

TEST(FlashRecords, AddressBinaryFormIsLowWordThenHighWord) {
  gadr a;
  gadr_from_u64(&a, 0x1122334455667788ull);
  MarshalBuffer out;
  out.initForWrite(16);
  gadr_bin_pack(&a, &out);
  ASSERT_EQ(out.dataLength(), 8);
  MarshalBuffer in;
  in.initForRead(out.begin, 8);
  EXPECT_EQ(in.getU32(), 0x55667788u);
  EXPECT_EQ(in.getU32(), 0x11223344u);
  // The reads above have moved the first reader on, so unpacking needs one that starts at the
  // first byte again.
  MarshalBuffer again;
  again.initForRead(out.begin, 8);
  gadr b;
  gadr_bin_unpack(&b, &again);
  EXPECT_EQ(gadr_to_u64(&b), 0x1122334455667788ull);
}

TEST(FlashRecords, AgentRecordRoundTripsAndPrintsItsFieldsInOrder) {
  TargetRunAgent agent;
  gadr_from_u64(&agent.start_addr, 0x40000200);
  gadr_from_u64(&agent.finish_addr, 0x40000210);
  agent.agent_size = 0x40;
  gadr_from_u64(&agent.safe_begin, 0x40000000);
  agent.safe_length = 0x40000000;
  agent.wait_cycle_begin_off = 3;
  agent.wait_cycle_size = 4;
  agent.timeout_ms = 5000;
  // Numbers carry a 0x prefix and no padding, so 5000 appears as 0x1388, while addresses are 16
  // bare digits.
  EXPECT_EQ(printed(agent),
            "{start_addr:0000000040000200 finish_addr:0000000040000210 agent_size:0x40 "
            "safe_begin:0000000040000000 safe_length:0x40000000 wait_cycle_begin_off:0x3 "
            "wait_cycle_size:0x4 timeout_ms:0x1388}");
  TargetRunAgent back = unpackedFrom<TargetRunAgent>(packedAs("agent", agent), "agent");
  EXPECT_EQ(gadr_to_u64(&back.start_addr), 0x40000200u);
  EXPECT_EQ(gadr_to_u64(&back.finish_addr), 0x40000210u);
  EXPECT_EQ(gadr_to_u64(&back.safe_begin), 0x40000000u);
  EXPECT_EQ(back.agent_size, 0x40u);
  EXPECT_EQ(back.safe_length, 0x40000000u);
  EXPECT_EQ(back.wait_cycle_begin_off, 3u);
  EXPECT_EQ(back.wait_cycle_size, 4u);
  EXPECT_EQ(back.timeout_ms, 5000u);

  TargetRunAgent cleared = agent;
  record_init(&cleared);
  EXPECT_EQ(cleared.timeout_ms, 0u);
  EXPECT_EQ(cleared.agent_size, 0u);
  EXPECT_EQ(gadr_to_u64(&cleared.start_addr), 0x40000200u);  // addresses are the caller's
}

// Received arrays: elements cut to their width, only those that stand before
// the closing bracket, and count never beyond them whatever the body claims;
// claimed keeps the count field, so a consumer can tell a short array.
TEST(FlashRecords, UnpackedArraysHoldOnlyWhatTheBodyCarried) {
  struct Case {
    const char* text;
    int32_t claimed;
    std::vector<uint32_t> u1;  // as 8-bit elements; count is their number
    // The same body is read at two widths: 0x12345 is cut to 0x45 in eight bits and to 0x2345 in
    // sixteen.
    std::vector<uint32_t> u2;  // as 16-bit elements
  } cases[] = {
      {"a:{ count:0x2 data:(0x2 )[ 0x1ff 0x12345  ]  } ", 2, {0xff, 0x45}, {0x1ff, 0x2345}},
      {"a:{ count:0x0 data:(0x0 )[  ]  } ", 0, {}, {}},
      // the count field below the elements decides
      {"a:{ count:0x2 data:(0x3 )[ 0x1 0x2 0x3  ]  } ", 2, {1, 2}, {1, 2}},
      // count beyond the elements
      {"a:{ count:0x5 data:(0x2 )[ 0x1 0x2  ]  } ", 5, {1, 2}, {1, 2}},
      // an array whose own length claims more than it carries
      {"a:{ count:0x10 data:(0x10 )[ 0x1 0x2  ]  } ", 16, {1, 2}, {1, 2}},
      {"a:{ count:0x40000000 data:(0x40000000 )[ 0x1 0x2 0x3  ]  } ", 0x40000000, {1, 2, 3}, {1, 2, 3}},
      // a count that would ask for a gigabyte
      {"a:{ count:0x40000000 data:(0x40000000 )[ 0x7  ]  } ", 0x40000000, {7}, {7}},
      // body cut in the middle of an element
      {"a:{ count:0x3 data:(0x3 )[ 0x1 0x", 3, {1}, {1}},
      // an element that is no number ends the elements
      {"a:{ count:0x3 data:(0x3 )[ 0x1 zz 0x2  ]  } ", 3, {1}, {1}},
      {"a:{ count:0x3 data:(0x3 )[ 0x1 12ab 0x2  ]  } ", 3, {1}, {1}},
      // no array at all
      {"a:{ count:0x3 } ", 3, {}, {}},
      {"", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CountedU1Array a1 = unpackedFrom<CountedU1Array>(c.text, "a");
    CountedU2Array a2 = unpackedFrom<CountedU2Array>(c.text, "a");
    CountedU4Array a4 = unpackedFrom<CountedU4Array>(c.text, "a");
    const auto count = static_cast<int32_t>(c.u1.size());
    EXPECT_EQ(a1.count, count);
    EXPECT_EQ(a2.count, count);
    EXPECT_EQ(a4.count, count);
    EXPECT_EQ(a1.claimed, c.claimed);
    EXPECT_EQ(a4.claimed, c.claimed);
    // The second bound keeps c.u1[i] inside its vector when a1.count is too large; the mismatch
    // itself is reported above.
    for (int32_t i = 0; i < a1.count && i < count; ++i) {
      EXPECT_EQ(a1.data[i], c.u1[i]);
      EXPECT_EQ(a2.data[i], c.u2[i]);
    }
    // A declared length of zero must leave data null, not pointing at an empty block.
    if (std::string(c.text).find("(0x0 )") != std::string::npos) {
      EXPECT_EQ(a1.data, nullptr);
    }
    record_free(&a1);
    record_free(&a2);
    record_free(&a4);
  }
}

TEST(FlashRecords, FreeingEmptyRecordsDoesNothing) {
  CountedU1Array a;
  FlashDriverEinfo e;
  TargetRunAgent t;
  gadr g;
  // With null pointers inside there is nothing to release, and the pointers must still be null
  // afterwards.
  record_free(&a);
  record_free(&e);
  record_free(&t);
  record_free(&g);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(e.str, nullptr);
  EXPECT_EQ(gadr_to_u64(&g), 0u);  // a new address is zero
}

}  // namespace
