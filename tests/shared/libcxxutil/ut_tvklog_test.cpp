// The logging client against a fake host whose buffers start as 0xAA bytes.
#include "shared/libcxxutil/ut_tvklog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/libcxxutil/ut_tvklog_os.h"
#include "support/fake_log_host.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The high half equals the buffer's starting tsc_high of 0, so an expected record begins with this
// single word. A differing high half would put two more words in front, as
// TimeStampHighRecordPrecedesAChange shows.
constexpr uint32_t kTs = 0x1000;      // the fake's counter: high half 0
// The first character sits in the lowest byte, so 'A' (0x41) and 'B' (0x42) read as 0x4241 when
// the word is taken as a little-endian number.
constexpr uint32_t kAB = 0x00004241;  // "AB" packed: 'A', 'B', NUL, 0

// Copies the words between start and the write position, so later logging can't change a result
// already taken. After a wrap this covers just the words written since the return to the start,
// not the older ones still behind them.
std::vector<uint32_t> written(FakeLogHost& host) {
  KestoThreadBuffer* b = host.buffer();
  return std::vector<uint32_t>(b->start, b->write);
}

// googletest builds a new fixture, and with it a new host, for each test. The client's own state
// is global, so tests that register differing tables in a loop also call reset_client between
// rows.
class LogClientTest : public ::testing::Test {
 protected:
  FakeLogHost host;
};

TEST(LogVersion, ReturnsFour) { EXPECT_EQ(KESTO_GetSharedLibraryLoggingVersion(), 4); }

// Packing of categories and texts: exact words, including the bytes between the
// NUL and the last byte that keep the buffer's 0xAA.
TEST_F(LogClientTest, PacksCategoriesIntoWholeWords) {
  // A category takes its characters plus a NUL, rounded up to whole words. "ABC" needs 4 bytes and
  // fits one word; "ABCD" needs 5 and takes two. In that second word byte 0 is the NUL, bytes 1
  // and 2 keep the fill, and the last byte is written as 0, which gives 0x00AAAA00.
  struct Case {
    const char* category;
    std::vector<uint32_t> packed;
  };
  const Case cases[] = {
      {"", {0x00AAAA00}},
      {nullptr, {0x00AAAA00}},  // a null category packs as ""
      {"A", {0x00AA0041}},
      {"AB", {kAB}},
      {"ABC", {0x00434241}},
      {"ABCD", {0x44434241, 0x00AAAA00}},
      {"ABCDEFG", {0x44434241, 0x00474645}},
  };
  host.register_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category != nullptr ? c.category : "(null)");
    // The fill has to be fresh for each row. The "ABC" row leaves its payload 77 in word 2, and
    // the "ABCD" row expects 0xAA bytes in that same word.
    host.clear();
    KestoLog_t6_int32(c.category, 77);
    std::vector<uint32_t> expected{kTs};
    expected.insert(expected.end(), c.packed.begin(), c.packed.end());
    // The stored size is that of the packed words, NUL and padding included: 8 for "ABCD", not 4
    // or 5.
    uint32_t bytes = static_cast<uint32_t>(4 * c.packed.size());
    // The payload follows the category, then comes the size, and the type is the last word.
    expected.insert(expected.end(), {77u, bytes, 6u});
    EXPECT_THAT(written(host), ElementsAreArray(expected));
    EXPECT_TRUE(host.untouched_after_write());
  }
}

TEST_F(LogClientTest, CutsLongCategoriesAndTexts) {
  host.register_table();
  // Inputs are character counts; expected sizes are packed bytes. The limits are 256 bytes for a
  // category and 16384 for a text, both including the NUL, so at most 255 and 16383 characters
  // survive.
  struct Case {
    size_t category_chars, text_chars;
    uint32_t category_bytes, text_bytes;
  };
  // The rows sit on both sides of the rounding and the limits. 254 characters plus NUL are 255
  // bytes and round up to 256; 255 fill 256 exactly; 256 are cut to 255. For texts, 1 character
  // takes 4 bytes, while 4 characters plus NUL are 5 bytes and take 8.
  const Case cases[] = {
      {254, 1, 256, 4},        {255, 4, 256, 8},           {256, 16382, 256, 16384},
      {300, 16383, 256, 16384}, {1, 16384, 4, 16384},       {3, 20000, 4, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.category_chars) + "/" + std::to_string(c.text_chars));
    host.clear();
    std::string category(c.category_chars, 'c');
    std::string text(c.text_chars, 't');
    KestoLog_message(category.c_str(), text.c_str());
    auto records = host.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.type, 4);
    EXPECT_EQ(r.category_bytes, c.category_bytes);
    EXPECT_EQ(r.text_bytes, c.text_bytes);
    // One word holds both sizes, text in the upper half and category in the lower. The largest
    // pair, 16384 and 256, gives 0x40000100, so neither half runs into the other.
    EXPECT_EQ(r.lengths, (c.text_bytes << 16) | c.category_bytes);
    // substr stops at the end of a shorter string, so this one line checks cut and uncut rows
    // alike.
    EXPECT_EQ(r.category, category.substr(0, 255));
    EXPECT_EQ(r.text, text.substr(0, 16383));
    // One time-stamp word, the packed strings, then the sizes and the type. The first row gives 1
    // + (256 + 4) / 4 + 2 = 68 words.
    EXPECT_EQ(r.words.size(), 1 + (c.category_bytes + c.text_bytes) / 4 + 2);
    EXPECT_TRUE(host.untouched_after_write());
  }
}

// The longest record fits the room the host must leave behind the limit.
TEST_F(LogClientTest, LongestRecordIsWithinTheReservedRoom) {
  host.register_table();
  std::string category(400, 'c'), text(30000, 't');
  host.buffer()->write = host.buffer()->limit;  // not above: no wrap
  // A high half of 5 differs from the buffer's 0 and forces the two-word time-stamp-high record in
  // front, which belongs to the worst case.
  host.set_tsc(0x500000000ull);
  // A scope record is used because its depth word makes it one word longer than a message with the
  // same strings.
  KestoScope scope{category.c_str(), 0};
  KestoScope_begin(&scope, text.c_str());
  // The sum is 2 words for the high half, 1 time stamp, 64 for the category, 4096 for the text and
  // 3 for sizes, depth and type: 4166. A longer string limit or an added field must raise the
  // constant too, or a record begun at the limit would outgrow the reserved room.
  EXPECT_EQ(host.buffer()->write - host.buffer()->limit, KESTO_LONGEST_RECORD_WORDS);
}

// Every layout, word by word.
TEST_F(LogClientTest, WritesEachRecordLayout) {
  host.register_table();
  // The write step is a callable so that the loop can clear the buffer first and then run exactly
  // one logging call per row.
  struct Case {
    const char* name;
    std::function<void()> write;
    std::vector<uint32_t> words;
  };
  // 64-bit payloads are stored low word first, so 0x1122334455667788 appears as 0x55667788,
  // 0x11223344. A null text takes no words and leaves the upper half of the size word 0, while an
  // empty text still takes one word and counts 4 bytes. Types 18 and 19 add the depth before the
  // type; for type 99 the last argument is not stored. Flag records have neither category nor size
  // word.
  const Case cases[] = {
      {"message", [] { KestoLog_message("AB", "xyz"); }, {kTs, kAB, 0x007A7978, 0x00040004, 4}},
      {"message_impl", [] { KestoLog_message_impl("AB", "xyz"); },
       {kTs, kAB, 0x007A7978, 0x00040004, 4}},
      {"message null text", [] { KestoLog_message("AB", nullptr); }, {kTs, kAB, 4, 4}},
      {"message empty text", [] { KestoLog_message("AB", ""); },
       {kTs, kAB, 0x00AAAA00, 0x00040004, 4}},
      {"t5_text", [] { KestoLog_t5_text("AB", "xyz"); }, {kTs, kAB, 0x007A7978, 0x00040004, 5}},
      {"t6", [] { KestoLog_t6_int32("AB", -5); }, {kTs, kAB, 0xFFFFFFFB, 4, 6}},
      {"t7", [] { KestoLog_t7_int32("AB", 7); }, {kTs, kAB, 7, 4, 7}},
      {"t8", [] { KestoLog_t8_int32("AB", 8); }, {kTs, kAB, 8, 4, 8}},
      {"t9", [] { KestoLog_t9_int32("AB", 9); }, {kTs, kAB, 9, 4, 9}},
      {"t10", [] { KestoLog_t10_float("AB", 1.5f); }, {kTs, kAB, 0x3FC00000, 4, 10}},
      {"t11", [] { KestoLog_t11_float("AB", -2.0f); }, {kTs, kAB, 0xC0000000, 4, 11}},
      {"u64", [] { KestoLog_u64("AB", 0x1122334455667788ull); },
       {kTs, kAB, 0x55667788, 0x11223344, 4, 12}},
      {"t13", [] { KestoLog_t13_int64("AB", -2); }, {kTs, kAB, 0xFFFFFFFE, 0xFFFFFFFF, 4, 13}},
      {"t14", [] { KestoLog_t14_int64("AB", 14); }, {kTs, kAB, 14, 0, 4, 14}},
      {"t15", [] { KestoLog_t15_int64("AB", 15); }, {kTs, kAB, 15, 0, 4, 15}},
      {"t16", [] { KestoLog_t16_double("AB", 1.0); }, {kTs, kAB, 0, 0x3FF00000, 4, 16}},
      {"t17", [] { KestoLog_t17_double("AB", -0.5); }, {kTs, kAB, 0, 0xBFE00000, 4, 17}},
      {"flag set", [] { KestoLog_flag_int(5, 1); }, {kTs, 5, 20}},
      {"flag clear", [] { KestoLog_flag_int(5, 0); }, {kTs, 5, 21}},
      {"unknown type in text layout", [] { KestoLog_record("AB", "xyz", 99, 3); },
       {kTs, kAB, 0x007A7978, 0x00040004, 99}},
      {"scope layout", [] { KestoLog_record("AB", "xyz", 18, 7); },
       {kTs, kAB, 0x007A7978, 0x00040004, 7, 18}},
      {"scope layout without text", [] { KestoLog_write_record("AB", nullptr, 19, 2); },
       {kTs, kAB, 4, 2, 19}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear();
    c.write();
    EXPECT_THAT(written(host), ElementsAreArray(c.words));
    // The claim on the buffer must be given back after each layout, or the next record on this
    // thread would be dropped.
    EXPECT_EQ(host.buffer()->busy, 0);
    EXPECT_TRUE(host.untouched_after_write());
  }
}

// Records follow one another and decode back in order.
TEST_F(LogClientTest, RecordsFollowOneAnother) {
  host.register_table();
  // The three calls use different layouts of 6, 7 and 3 words, so the decoder has to find each
  // boundary without a fixed record length.
  KestoLog_message("first", "one");
  KestoLog_u64("second", 2);
  KestoLog_flag_int(3, 0);
  auto records = host.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].category, "first");
  EXPECT_EQ(records[0].text, "one");
  EXPECT_EQ(records[1].category, "second");
  EXPECT_EQ(records[1].value, 2u);
  EXPECT_EQ(records[2].type, 21);
  // For a flag record the value is the flag's number; whether it was set or cleared shows only in
  // the type, 20 or 21.
  EXPECT_EQ(records[2].value, 3u);
}

// When the counter's high half changes, a pair of words goes ahead of the record: the old high
// half and type 3. The new high half is kept in the buffer's tsc_high, not in that pair.
TEST_F(LogClientTest, TimeStampHighRecordPrecedesAChange) {
  host.register_table();
  host.set_tsc(0x0000000100000005ull);
  KestoLog_flag_int(1, 1);
  host.set_tsc(0x0000000100000009ull);
  KestoLog_flag_int(2, 1);
  // The high half goes from 1 to 2, so the pair holds 1, the value that applied to the records
  // before it.
  host.set_tsc(0x0000000200000001ull);
  KestoLog_flag_int(3, 1);
  EXPECT_THAT(written(host), ElementsAre(0u, 3u, 5u, 1u, 20u,  // old high 0, then the record
                                         9u, 2u, 20u,          // same high: no extra words
                                         1u, 3u, 1u, 3u, 20u));
  EXPECT_EQ(host.buffer()->tsc_high, 2u);
}

TEST(LogClientWrap, RecordAboveTheLimitBeginsAtTheStart) {
  // The limit lies 15 words after the start, room for exactly three of the 5-word records below.
  // This test makes its own host because the fixture's has the default size.
  FakeLogHost host(15);
  host.register_table();
  KestoThreadBuffer* b = host.buffer();
  for (int i = 0; i < 3; ++i) KestoLog_t6_int32("AB", i);  // 5 words each
  ASSERT_EQ(b->write, b->limit);
  KestoLog_t6_int32("AB", 3);  // begins at the limit itself: no wrap
  EXPECT_EQ(b->write, b->start + 20);
  EXPECT_EQ(b->wrap_mark, nullptr);
  host.set_tsc(0x0000000300000044ull);
  // The write position is now 20, above the limit of 15. The client notes it in wrap_mark and goes
  // back to the start before writing anything, so the high-half pair and its record stay together.
  KestoLog_t6_int32("AB", 4);
  EXPECT_EQ(b->wrap_mark, b->start + 20);
  // The time-stamp-high record goes to the start too, ahead of the record.
  EXPECT_THAT(std::vector<uint32_t>(b->start, b->write),
              ElementsAre(0u, 3u, 0x44u, kAB, 4u, 4u, 6u));
  // The records behind the wrap mark are still there.
  EXPECT_EQ(b->start[15 + 2], 3u);
}

// A version below 3 leaves the override alone; from 3 on it takes every record
// except the entry and exit records.
TEST_F(LogClientTest, OverrideFollowsTheVersionByte) {
  // upper_byte goes into the byte after the version. The row {2, 0xFF} checks that the version is
  // read as a single byte: read as a wider number it would be 0xFF02 and pass the test for 3.
  struct Case {
    uint8_t version;
    uint8_t upper_byte;
    bool override_taken;
  };
  const Case cases[] = {{0, 0, false}, {2, 0, false}, {2, 0xFF, false},
                        {3, 0, true},  {4, 0, true},  {255, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.version));
    // An override survives a later table with a version below 3, so without this reset a row's
    // result could depend on the rows before it.
    host.reset_client();
    host.clear();
    host.override_calls.clear();
    KestoHostCallbacks t = host.table(c.version, true);
    t.version_rest[0] = c.upper_byte;
    host.register_table(t);
    KestoLog_message("AB", "xyz");
    if (c.override_taken) {
      ASSERT_EQ(host.override_calls.size(), 1u);
      EXPECT_EQ(host.override_calls[0].category, "AB");
      EXPECT_EQ(host.override_calls[0].text, "xyz");
      EXPECT_EQ(host.override_calls[0].type, 4);
      EXPECT_TRUE(written(host).empty());
    } else {
      EXPECT_TRUE(host.override_calls.empty());
      // With the override left alone, the message lands in the buffer as time stamp, category,
      // text, sizes and type.
      EXPECT_EQ(written(host).size(), 5u);
    }
  }
}

TEST_F(LogClientTest, OverrideGetsPayloadsAndDepthsButNotEntryExit) {
  host.register_table(3, true);
  KestoScope scope{"sc", 0};
  KestoScope_begin(&scope, "in");
  KestoLog_u64("v", 0x123456789ull);
  KestoLog_flag_int(9, 1);
  KestoScope_end(&scope);
  KestoLog_func_entry();
  KestoLog_exit_value(4);
  // Six records are started but the override sees four. The function entry and the exit value go
  // to the buffer even though an override is installed.
  ASSERT_EQ(host.override_calls.size(), 4u);
  EXPECT_EQ(host.override_calls[0].type, 18);
  // The depth is raised before the begin record is passed on and lowered after the end record, so
  // both carry 1.
  EXPECT_EQ(host.override_calls[0].value, 1u);
  EXPECT_EQ(host.override_calls[0].text, "in");
  // The value needs more than 32 bits, which shows that the override gets the full 64-bit payload.
  EXPECT_EQ(host.override_calls[1].raw, 0x123456789ull);
  EXPECT_EQ(host.override_calls[2].type, 20);
  EXPECT_EQ(host.override_calls[2].raw, 9u);
  EXPECT_EQ(host.override_calls[3].type, 19);
  EXPECT_EQ(host.override_calls[3].value, 1u);
  EXPECT_FALSE(host.override_calls[3].text.has_value());
  auto records = host.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, 1);
  EXPECT_EQ(records[1].type, 2);
  EXPECT_EQ(records[1].value, 4u);
}

TEST_F(LogClientTest, LaterRegistrationReplacesFieldsButKeepsAnEarlierOverride) {
  host.register_table(3, true);
  KestoHostCallbacks second = host.table(2, true);
  // The null writer shows that a version 2 table's override field is not taken over: had it been,
  // the message below would have gone to the buffer.
  second.recordWriter = nullptr;
  second.allocate = nullptr;
  host.register_table(second);
  KestoLog_message("AB", "x");
  EXPECT_EQ(host.override_calls.size(), 1u);  // still the override of the first table
  // A table of version 3 with no override removes it.
  KestoHostCallbacks third = host.table(3);
  third.recordWriter = nullptr;
  host.register_table(third);
  KestoLog_message("AB", "x");
  EXPECT_EQ(host.override_calls.size(), 1u);
  // Only the message logged after the third table reached the buffer; the one before it went to
  // the first table's override.
  EXPECT_EQ(host.records().size(), 1u);
}

TEST_F(LogClientTest, ScopeDepthBracketsBeginAndEnd) {
  host.register_table();
  KestoScope scope{"sc", 0};
  KestoScope_begin(&scope, "outer");
  EXPECT_EQ(scope.depth, 1u);
  // The same scope object may be begun again while open. It keeps just a counter, so begins and
  // ends must be balanced by the caller.
  KestoScope_begin(&scope, "inner");
  EXPECT_EQ(scope.depth, 2u);
  KestoScope_end(&scope);
  KestoScope_end_text(&scope, "bye");
  EXPECT_EQ(scope.depth, 0u);
  KestoScope_end(&scope);  // depth 0: nothing
  KestoScope_end_text(&scope, "nothing");
  EXPECT_EQ(scope.depth, 0u);
  // A null scope is accepted by the plain and the formatted calls and adds no record, as the count
  // of 4 below confirms.
  KestoScope_begin(nullptr, "x");
  KestoScope_end(nullptr);
  KestoScope_beginf(nullptr, "%d", 1);
  KestoScope_endf(nullptr, "%d", 1);

  auto r = host.records();
  ASSERT_EQ(r.size(), 4u);
  // has_text separates a record without a text from one whose text is empty; the text member alone
  // looks the same for both.
  struct Expect {
    int32_t type;
    uint32_t depth;
    bool has_text;
    const char* text;
  };
  const Expect expected[] = {
      {18, 1, true, "outer"}, {18, 2, true, "inner"}, {19, 2, false, ""}, {19, 1, true, "bye"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].type, expected[i].type);
    EXPECT_EQ(r[i].depth, expected[i].depth);
    EXPECT_EQ(r[i].category, "sc");
    EXPECT_EQ(r[i].has_text, expected[i].has_text);
    EXPECT_EQ(r[i].text, expected[i].text);
  }
  // An end without a text has no text words, so the size word is just the category's 4 bytes,
  // followed by the depth 2 and the type.
  EXPECT_THAT(r[2].words, ElementsAre(kTs, 0x00006373u, 4u, 2u, 19u));
}

TEST_F(LogClientTest, GlobalScopeIsStackAndResetsWithTheClient) {
  host.register_table();
  EXPECT_STREQ(KestoLog_global_scope.category, "Stack");
  KestoScope_begin(&KestoLog_global_scope, "FlashDriver[2,1]::send_target_read");
  auto r = host.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].category, "Stack");
  EXPECT_EQ(r[0].depth, 1u);
  // The scope was begun and not ended, so its depth is still 1 here. Being global it would carry
  // that depth on into later records without the reset.
  KestoLog_reset_client_state();
  EXPECT_EQ(KestoLog_global_scope.depth, 0u);
}

// A record started inside another on the same thread is dropped; the host's
// counter read is the fixture: it runs while the buffer is claimed.
TEST_F(LogClientTest, NestedRecordWhileBusyIsDropped) {
  host.register_table();
  KestoLog_message("warm", "up");  // the first fetch delivers the TLS getter
  host.clear();
  int nested_calls = 0;
  // The hook logs while the outer record holds the buffer. If a nested call got as far as reading
  // the counter, the hook would run again and nested_calls would pass 1, so the count also proves
  // that the busy check comes before the counter read.
  host.during_tsc = [&] {
    ++nested_calls;
    KestoLog_message("inner", "dropped");
    KestoLog_flag_int(1, 1);
  };
  KestoLog_message("outer", "kept");
  host.during_tsc = nullptr;
  EXPECT_EQ(nested_calls, 1);
  auto r = host.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].category, "outer");
  // The outer record releases the claim when it is done. The record logged next shows that the
  // drops have not left the buffer blocked.
  EXPECT_EQ(host.buffer()->busy, 0);
  KestoLog_message("after", "kept");
  EXPECT_EQ(host.records().size(), 2u);

  // A buffer already marked busy is left untouched.
  host.clear();
  host.buffer()->busy = 1;
  KestoLog_message("busy", "dropped");
  EXPECT_TRUE(written(host).empty());
  // A call that finds the buffer busy must not clear the flag, since the claim belongs to someone
  // else.
  EXPECT_EQ(host.buffer()->busy, 1);
  EXPECT_TRUE(host.untouched_after_write());
}

// Without a TLS index the host's buffer is used without looking at its busy
// flag, and the buffer accessor clears the flag.
TEST_F(LogClientTest, HostBufferPathIgnoresTheBusyFlag) {
  host.tls_mode = FakeLogHost::TlsMode::None;
  host.register_table();
  host.buffer()->busy = 1;
  KestoLog_message("AB", "x");
  EXPECT_EQ(host.records().size(), 1u);
  // Set again so that the accessor meets a claimed buffer, whatever the message above left in the
  // flag.
  host.buffer()->busy = 1;
  EXPECT_EQ(KestoLog_thread_buffer(), host.buffer());
  EXPECT_EQ(host.buffer()->busy, 0);
  EXPECT_EQ(host.get_thread_buffer_calls, 2);  // every fetch asks the host
}

// getTls is asked once, at the first successful fetch; then the getter finds
// the buffer without asking getThreadBuffer again.
TEST_F(LogClientTest, AsksForTheTlsIndexOnceAtTheFirstFetch) {
  // The first fetch must fail here, to show that the TLS index is not asked for until the host has
  // delivered a buffer.
  host.no_buffer = true;
  host.register_table();
  KestoLog_message("AB", "x");
  EXPECT_EQ(host.get_thread_buffer_calls, 1);
  EXPECT_EQ(host.get_tls_calls, 0);
  EXPECT_EQ(KestoLog_get_thread_buffer(), nullptr);

  host.no_buffer = false;
  KestoLog_message("AB", "x");
  KestoLog_message("AB", "y");
  EXPECT_EQ(KestoLog_thread_buffer(), host.buffer());
  EXPECT_EQ(host.get_tls_calls, 1);
  // The three host calls are the failed message, the failed direct get, and "x". From then on "y"
  // and the accessor go through the getter, which makes up its two calls.
  EXPECT_EQ(host.get_thread_buffer_calls, 3);
  EXPECT_EQ(host.getter_calls, 2);
  EXPECT_EQ(host.records().size(), 2u);

  // The getter giving none falls back to the host's buffer, busy flag cleared.
  host.buffer()->busy = 1;
  host.no_buffer = true;
  EXPECT_EQ(KestoLog_thread_buffer(), nullptr);
  EXPECT_EQ(KestoLog_host_thread_buffer(), nullptr);
  // Even when the getter comes back empty, the index is not asked for a second time.
  EXPECT_EQ(host.get_tls_calls, 1);
}

TEST_F(LogClientTest, SetBufferCallbacksInstallsJustTheTwoFunctions) {
  KestoHostCallbacks t = host.table();
  KestoLog_set_buffer_callbacks(t.getThreadBuffer, t.getTls);
  KestoLog_message("AB", "x");
  EXPECT_EQ(host.records().size(), 1u);
  std::string long_text(200, 'z');
  // The formatted text has 201 characters. Without an allocator the client falls back to its stack
  // text and keeps the first 127.
  KestoLog_printf("AB", "%s!", long_text.c_str());  // no allocation function yet
  auto r = host.records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].text.size(), 127u);
  EXPECT_EQ(host.allocations, 0);
}

// With no host registered nothing is written and nothing is asked.
TEST_F(LogClientTest, NothingHappensWithoutAHost) {
  KestoScope scope{"sc", 0};
  KestoLog_message("AB", "x");
  // A text this long would call for a host block if a host were there, so this also covers the
  // path without an allocator.
  KestoLog_printf("AB", "%d %s", 1, std::string(300, 'q').c_str());
  KestoLog_u64("AB", 1);
  KestoLog_flag_int(1, 1);
  KestoScope_begin(&scope, "x");
  KestoScope_end(&scope);
  KestoLog_func_entry();
  KestoLog_exit_value(1);
  EXPECT_EQ(KestoLog_thread_buffer(), nullptr);
  EXPECT_EQ(KestoLog_begin_record(), nullptr);
  EXPECT_EQ(KestoLog_string_new("text"), nullptr);
  KestoLog_string_free(nullptr);
  KestoLog_noop();
  EXPECT_EQ(scope.depth, 0u);  // the depth still counts
  // The function entry above still sets a flag, but it can't be the host's byte, since no table
  // has supplied a pointer to it.
  EXPECT_EQ(host.flag_byte, 0);
  EXPECT_EQ(host.get_thread_buffer_calls + host.get_tls_calls + host.allocations, 0);
  EXPECT_TRUE(host.untouched_after_write());
  KESTO_SharedLibraryRegistrationCallbackV2(nullptr);  // no table: still silent
  KestoLog_message("AB", "x");
  EXPECT_TRUE(host.untouched_after_write());
}

// The caller's errno and thread error value are the same after every path,
// whatever the host's callbacks did to them.
TEST_F(LogClientTest, KeepsTheThreadErrorOnEveryPath) {
  // Setup and logging are separate steps so that the error values can be set between them;
  // otherwise the setup's own calls could disturb what is being compared.
  struct Case {
    const char* name;
    std::function<void(FakeLogHost&)> setup;
    std::function<void()> log;
  };
  // At 300 characters it goes past the 127 kept on the stack. The lambdas below hold it by
  // reference, so it must outlive the table.
  std::string long_text(300, 'L');
  const Case cases[] = {
      {"no host", [](FakeLogHost&) {}, [] { KestoLog_message("AB", "x"); }},
      {"host gives no buffer",
       [](FakeLogHost& h) {
         h.no_buffer = true;
         h.register_table();
       },
       [] { KestoLog_message("AB", "x"); }},
      {"first fetch asks getTls", [](FakeLogHost& h) { h.register_table(); },
       [] { KestoLog_message("AB", "x"); }},
      {"busy buffer",
       [](FakeLogHost& h) {
         h.register_table();
         KestoLog_message("AB", "warm up");
         h.buffer()->busy = 1;
       },
       [] { KestoLog_message("AB", "x"); }},
      {"host buffer path",
       [](FakeLogHost& h) {
         h.tls_mode = FakeLogHost::TlsMode::None;
         h.register_table();
       },
       [] { KestoLog_message("AB", "x"); }},
      {"long formatted text", [](FakeLogHost& h) { h.register_table(); },
       [&] { KestoLog_printf("AB", "%s%d", long_text.c_str(), 5); }},
      {"allocation fails",
       [](FakeLogHost& h) {
         h.allocations_allowed = 0;
         h.register_table();
       },
       [&] { KestoLog_printf("AB", "%s%d", long_text.c_str(), 5); }},
      {"override", [](FakeLogHost& h) { h.register_table(3, true); },
       [] { KestoLog_printf("AB", "%d", 5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.reset_client();
    host.clear();
    host.clobber_thread_error = false;
    // Rows change these host settings, so the defaults are put back before the row's own setup
    // runs and may override them.
    host.no_buffer = false;
    host.allocations_allowed = -1;
    host.tls_mode = FakeLogHost::TlsMode::Getter;
    c.setup(host);
    host.clobber_thread_error = true;
    errno = 33;
    ut_tvklog_set_thread_error(44);
    // Both values are read back after both were set. If a platform keeps them in the same place,
    // the second write replaces the first, and comparing errno with a literal 33 would fail.
    int errno_before = errno;
    uint32_t error_before = ut_tvklog_thread_error();
    c.log();
    EXPECT_EQ(errno, errno_before);
    EXPECT_EQ(ut_tvklog_thread_error(), error_before);
  }
  // Checked once after all rows: a block taken for a long formatted text has to be released,
  // including when the host's calls clobber the error values.
  EXPECT_EQ(host.live_blocks(), 0u);
}

// Formatting uses the module's own engine (64-bit "I64", bare "%p").
TEST_F(LogClientTest, FormatsWithTheModulesOwnEngine) {
  host.register_table();
  // This is the largest 64-bit value, so an engine that read "I64" as 32 bits would print
  // something else and also misplace the string argument after it.
  KestoLog_printf("LogSpam", "%I64u: %s, logging disabled", uint64_t{18446744073709551615ull},
                  "limiter");
  // "%ld" is given a 32-bit argument here. The platform's own printf may read 64 bits for it,
  // which is why the text must not go through that one.
  KestoLog_t5_printf("AB", "%p|%ld", reinterpret_cast<void*>(0x1234), int32_t{-1});
  // A null format is logged as the text "(null)", unlike the null "%s" argument in the next call,
  // which leaves the record without a text.
  KestoLog_printf_impl("AB", nullptr);
  KestoLog_t5_printf_impl("AB", "%s", static_cast<const char*>(nullptr));
  auto r = host.records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].text, "18446744073709551615: limiter, logging disabled");
  EXPECT_EQ(r[0].type, 4);
  EXPECT_EQ(r[1].text, "1234|-1");
  EXPECT_EQ(r[1].type, 5);
  EXPECT_EQ(r[2].text, "(null)");
  EXPECT_FALSE(r[3].has_text);  // "%s" with a null argument: no text
  EXPECT_EQ(host.allocations, 0);
}

// The va_list entry point can only be reached from a variadic function, so this wrapper supplies
// one.
void log_through_va_list(const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KestoLog_vprintf(category, format, args);
  va_end(args);
}

// One wrapper serves both directions; begin chooses between the opening and the closing call.
void scope_through_va_list(bool begin, KestoScope* scope, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (begin) {
    KestoScope_vbeginf(scope, format, args);
  } else {
    KestoScope_vendf(scope, format, args);
  }
  va_end(args);
}

// Texts up to 127 characters stay on the stack; longer ones are formatted a
// second time (from a copy of the argument list) into a host block of
// min(length, 16384) + 1 bytes, or cut to 127 characters without one.
TEST_F(LogClientTest, LongFormattedTextsUseHostMemory) {
  struct Case {
    size_t pad;  // characters of the %s argument; the text adds "|" and "42"
    int allocations_allowed;
    size_t text_chars;
    std::vector<uint64_t> requests;
  };
  // The text is pad + 3 characters. 124 gives 127 and needs no block; 125 gives 128 and asks for
  // 129 bytes. With allocation refused, the 201-byte request is still noted and the text is cut to
  // 127. For 20003 characters the request is min(20003, 16384) + 1 = 16385, and the record then
  // keeps 16383.
  const Case cases[] = {
      {124, -1, 127, {}},
      {125, -1, 128, {129}},
      {197, -1, 200, {201}},
      {197, 0, 127, {201}},
      {20000, -1, 16383, {16385}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pad);
    host.reset_client();
    host.clear();
    host.allocation_sizes.clear();
    host.allocations_allowed = c.allocations_allowed;
    host.register_table();
    std::string pad(c.pad, 'p');
    std::string full = pad + "|42";
    // The "%d" comes last so that a second pass over used-up arguments would show: in the
    // 128-character row the text must still end in "|42".
    log_through_va_list("AB", "%s|%d", pad.c_str(), 42);
    auto r = host.records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, full.substr(0, c.text_chars));
    EXPECT_THAT(host.allocation_sizes, ElementsAreArray(c.requests));
    // The block is needed only until the text is copied into the record, so none may be left after
    // the call.
    EXPECT_EQ(host.live_blocks(), 0u);
  }
  // "%s" alone is not formatted: a long argument needs no host memory.
  host.allocation_sizes.clear();
  host.clear();
  std::string huge(20000, 'h');
  KestoLog_printf("AB", "%s", huge.c_str());
  auto r = host.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, huge.substr(0, 16383));
  EXPECT_TRUE(host.allocation_sizes.empty());
}

TEST_F(LogClientTest, FormattedScopesCarryTheirDepth) {
  host.register_table();
  KestoScope scope{"Stack", 0};
  KestoScope_beginf(&scope, "%s[%d,%d]::msg_%s", "FlashDriver", 2, 1, "target_read");
  KestoScope_beginf_impl(&scope, "tvk_open_shared_library: %s", "lib.so");
  // With "/3" the text has 152 characters, so these two calls take the host-memory path and must
  // still carry the right depth.
  std::string long_name(150, 'n');
  scope_through_va_list(true, &scope, "%s/%d", long_name.c_str(), 3);
  scope_through_va_list(false, &scope, "%s/%d", long_name.c_str(), 4);
  KestoScope_endf(&scope, "done %d", 2);
  KestoScope_end(&scope);
  // The depth is back to 0, so this end writes nothing, which keeps the count at 6.
  scope_through_va_list(false, &scope, "never %d", 0);
  auto r = host.records();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].text, "FlashDriver[2,1]::msg_target_read");
  EXPECT_EQ(r[1].text, "tvk_open_shared_library: lib.so");
  EXPECT_EQ(r[2].text, long_name + "/3");
  EXPECT_EQ(r[3].text, long_name + "/4");
  EXPECT_EQ(r[4].text, "done 2");
  // Begins record 1, 2, 3 and ends 3, 2, 1: an end carries the depth of the begin it closes.
  const uint32_t depths[] = {1, 2, 3, 3, 2, 1};
  const int32_t types[] = {18, 18, 18, 19, 19, 19};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].depth, depths[i]);
    EXPECT_EQ(r[i].type, types[i]);
  }
  EXPECT_EQ(scope.depth, 0u);
}

// Inlined, the call would sit in the test body and the recorded address would fall outside this
// function, so the range check on it would fail.
__attribute__((noinline)) void call_func_entry() {
  KestoLog_func_entry();
  __asm__ volatile("");  // keep the call from becoming a tail jump
}

__attribute__((noinline)) void call_func_exit() {
  KestoLog_func_exit();
  __asm__ volatile("");
}

// The recorded address is the return address inside the calling function.
TEST_F(LogClientTest, EntryAndExitRecordTheCallerAndSetTheFlag) {
  host.register_table();
  call_func_entry();
  EXPECT_EQ(host.flag_byte, 1);
  // Cleared between the calls so that each one has to set the byte itself.
  host.flag_byte = 0;
  call_func_exit();
  EXPECT_EQ(host.flag_byte, 1);
  host.flag_byte = 0;
  KestoLog_exit_value(-3);
  // Logging an exit value leaves the flag alone, unlike the entry and exit calls.
  EXPECT_EQ(host.flag_byte, 0);
  auto r = host.records();
  ASSERT_EQ(r.size(), 3u);
  const struct {
    void (*fn)();
    int32_t type;
  } callers[] = {{call_func_entry, 1}, {call_func_exit, 2}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].type, callers[i].type);
    uint64_t fn = reinterpret_cast<uint64_t>(callers[i].fn);
    // A return address points behind the call instruction, so it is strictly above the function's
    // start. 4096 is a generous upper bound for such a small function.
    EXPECT_GT(r[i].value, fn);
    EXPECT_LT(r[i].value, fn + 4096);
    EXPECT_EQ(r[i].words.size(), 4u);
  }
  // The value takes two words like an address does. -3 is widened without its sign, so the upper
  // word is 0 and not 0xFFFFFFFF.
  EXPECT_THAT(r[2].words, ElementsAre(kTs, 0xFFFFFFFDu, 0u, 2u));
}

// A table without a flag pointer keeps the module's own byte in use.
TEST_F(LogClientTest, TableWithoutFlagPointerIsSafe) {
  KestoHostCallbacks t = host.table();
  t.flag = nullptr;
  host.register_table(t);
  // This call stores to the flag, so a null pointer taken over from the table would be written
  // through here.
  KestoLog_func_entry();
  EXPECT_EQ(host.records().size(), 1u);
  EXPECT_EQ(host.flag_byte, 0);
}

TEST_F(LogClientTest, StringHolderUsesTheHostAllocator) {
  host.register_table();
  KestoLogString* s = KestoLog_string_new("hello");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->text, "hello");
  // The holder is requested first with 16 bytes, then the copy of the text with 5 characters plus
  // the NUL.
  EXPECT_THAT(host.allocation_sizes, ElementsAre(16u, 6u));
  KestoLog_string_free(s);
  EXPECT_EQ(host.releases, 2);
  EXPECT_EQ(host.live_blocks(), 0u);
  EXPECT_EQ(KestoLog_string_new(nullptr), nullptr);

  struct Case {
    int allowed;
    int releases;
  };
  // With no allocation allowed there is nothing to give back. With one allowed, the holder exists
  // when the copy fails and must be released, hence one release.
  for (Case c : {Case{0, 0}, Case{1, 1}}) {  // holder fails / copy fails
    SCOPED_TRACE(c.allowed);
    host.releases = 0;
    host.allocations_allowed = c.allowed;
    EXPECT_EQ(KestoLog_string_new("hello"), nullptr);
    EXPECT_EQ(host.releases, c.releases);
    EXPECT_EQ(host.live_blocks(), 0u);
  }

  // Without a release function nothing is released.
  host.allocations_allowed = -1;
  KestoHostCallbacks t = host.table();
  t.release = nullptr;
  host.register_table(t);
  s = KestoLog_string_new("kept");
  ASSERT_NE(s, nullptr);
  host.releases = 0;
  KestoLog_string_free(s);
  EXPECT_EQ(host.releases, 0);
  // Both blocks are still live because the call above released nothing, so s remains valid. Once a
  // table with a release function is registered again, the same pointer can be freed.
  host.register_table();
  KestoLog_string_free(s);
  EXPECT_EQ(host.live_blocks(), 0u);
}

// Each thread writes into its own buffer.
TEST_F(LogClientTest, ThreadsWriteIntoTheirOwnBuffers) {
  host.register_table();
  KestoLog_message("main", "m");
  std::vector<std::string> seen[2];
  std::thread workers[2];
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads run. Each worker fills
    // its own element of seen, so no lock is needed.
    workers[i] = std::thread([&, i] {
      std::string name = "worker" + std::to_string(i);
      for (int k = 0; k < 3; ++k) KestoLog_t6_int32(name.c_str(), k);
      // The records are read inside the worker because the host hands out the calling thread's
      // buffer; from the main thread they would not be seen.
      for (const auto& r : host.records()) seen[i].push_back(r.category);
    });
  }
  // The joins must come before seen is read, as they order the workers' writes before the checks.
  for (auto& w : workers) w.join();
  for (int i = 0; i < 2; ++i) {
    std::string name = "worker" + std::to_string(i);
    EXPECT_THAT(seen[i], ElementsAre(name, name, name));
  }
  auto mine = host.records();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].category, "main");
}

}  // namespace
