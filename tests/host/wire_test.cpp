// The test host's own wire code against the wire format's fixed forms: header
// bytes, framing limits, ascii item forms and the table exchange.
#include "wire.h"

#include <functional>

#include <gtest/gtest.h>

namespace test_host {
namespace {

// Each value becomes four little-endian bytes in list order, so a header can be given as its
// words: words({44, 5}) yields 2c 00 00 00 05 00 00 00. Word 0 is the header length and word 1 the
// body length.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws) put_u32le(out, w);
  return out;
}

TEST(WireHeader, EmptyBodyPacketIsFortyEightBytesWithTheZeroWord) {
  Header h;
  h.localRN = 1;
  h.remoteRN = 2;
  h.serial = 2;
  h.type = kTypeControl;
  h.messageId = kCtlNegotiate;
  h.flags = kFlagOneWay;
  h.tag = 0x7e570001;
  h.depth = 1;
  // Eleven header words and then the zero word: 0x2c is the 44-byte header, and the body length of
  // 4 counts the zero word alone. remoteRN and serial are both 2 here, so this list cannot show
  // those two swapped; the reply test below uses 1 and 7 for that.
  const std::vector<uint8_t> expected = {
      0x2c, 0, 0, 0,  0x04, 0, 0, 0,  0x01, 0, 0, 0,  0x02, 0, 0, 0,
      0x02, 0, 0, 0,  0x00, 0, 0, 0,  0x0c, 0, 0, 0,  0x01, 0, 0, 0,
      0x02, 0, 0, 0,  0x01, 0x00, 0x57, 0x7e,  0x01, 0, 0, 0,  0, 0, 0, 0};
  EXPECT_EQ(encode_packet(h, std::string_view()), expected);
}

TEST(WireHeader, ReplyCarriesMinusOneTypeAndIdAndTheRequestSerial) {
  Header h;
  h.localRN = 2;
  h.remoteRN = 1;
  h.serial = 7;
  h.replyTo = 0x12345678;
  h.type = kTypeReply;
  h.messageId = -1;
  h.tag = 0x00010002;
  h.depth = 3;
  const std::vector<uint8_t> packet = encode_packet(h, "__ret:0x1 ");
  const std::vector<uint8_t> header(packet.begin(), packet.begin() + 44);
  // The body length 16 is 10 text bytes, 2 of padding and 4 of zero word. Both minus-one fields go
  // out as 0xffffffff, and replyTo sits between the serial and the type.
  EXPECT_EQ(header, words({44, 16, 2, 1, 7, 0x12345678, 0xffffffff, 0xffffffff, 0, 0x00010002, 3}));
  // Ten text bytes, two pad bytes, the zero word.
  ASSERT_EQ(packet.size(), 44u + 16u);
  EXPECT_EQ(std::string(packet.begin() + 44, packet.begin() + 54), "__ret:0x1 ");
  EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 54, packet.end()), std::vector<uint8_t>(6, 0));
}

TEST(WireHeader, BodyLengthCountsPaddingAndTheZeroWord) {
  // The text is rounded up to a multiple of four and the zero word added: 5 bytes become 8 + 4 =
  // 12, while 4 bytes need no padding and give 4 + 4 = 8.
  const struct {
    size_t text;
    int32_t bodyLength;
  } cases[] = {{0, 4}, {1, 8}, {3, 8}, {4, 8}, {5, 12}, {8, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<uint8_t> p = encode_packet(Header(), std::string(c.text, 'a'));
    EXPECT_EQ(static_cast<int32_t>(get_u32le(p.data() + 4)), c.bodyLength);
    EXPECT_EQ(p.size(), 44u + static_cast<size_t>(c.bodyLength));
    EXPECT_EQ(get_u32le(p.data() + p.size() - 4), 0u);
  }
}

TEST(WireFrame, HeaderAndBodyLimits) {
  // 28 and 132 lie one word outside the accepted 32 and 128, and 46 lies between them but is no
  // multiple of four. A body length of 0xffffffff, which is -1 as a signed word, has to be refused
  // at once and not waited for.
  const struct {
    uint32_t headerLength;
    uint32_t bodyLength;
    FrameStatus status;
  } cases[] = {
      {44, 4, FrameStatus::kComplete},   {32, 4, FrameStatus::kComplete},
      {128, 0, FrameStatus::kComplete},  {28, 4, FrameStatus::kInvalid},
      {132, 4, FrameStatus::kInvalid},   {46, 4, FrameStatus::kInvalid},
      {44, 0xffffffff, FrameStatus::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.headerLength << " " << c.bodyLength);
    std::vector<uint8_t> bytes = words({c.headerLength, c.bodyLength});
    // 256 bytes cover the longest accepted packet in the table, so a kNeedMore result can't stand
    // in for the expected status.
    bytes.resize(256, 0);
    EXPECT_EQ(check_frame(bytes.data(), bytes.size()).status, c.status);
  }
}

TEST(WireFrame, WaitsForEightBytesAndForTheWholePacket) {
  const std::vector<uint8_t> p = encode_packet(Header(), "abc");
  // The packet for "abc" is 44 + 4 + 4 = 52 bytes. Below 8 bytes the two length words are not both
  // there; at 8 and 44 the lengths are known but the body is still to come, and 47 stops inside
  // the body.
  for (size_t n : {0u, 7u, 8u, 44u, 47u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(check_frame(p.data(), n).status, FrameStatus::kNeedMore);
  }
  EXPECT_EQ(check_frame(p.data(), p.size()).status, FrameStatus::kComplete);
}

TEST(WireFrame, ShortHeaderReadsMissingWordsAsZeroAndLongHeaderMovesTheBody) {
  // 32-byte header: words 8 to 10 (flags, tag, depth) are not on the wire.
  std::vector<uint8_t> shortHeader = words({32, 4, 2, 1, 9, 0, 14, 3, 0, 4});
  const Frame s = check_frame(shortHeader.data(), shortHeader.size());
  ASSERT_EQ(s.status, FrameStatus::kComplete);
  EXPECT_EQ(s.header.messageId, 3);
  EXPECT_EQ(s.header.flags, 0);
  EXPECT_EQ(s.header.tag, 0);
  EXPECT_EQ(s.header.depth, 0);
  EXPECT_EQ(s.bodyOffset, 32u);

  // 0xdead is a twelfth header word with no field of its own. It has to be skipped by the
  // announced length, which puts the body at 48 and the end at 48 + 4 = 52.
  std::vector<uint8_t> longHeader = words({48, 4, 2, 1, 9, 0, 14, 3, 0x41, 0x10001, 1, 0xdead, 0});
  const Frame l = check_frame(longHeader.data(), longHeader.size());
  ASSERT_EQ(l.status, FrameStatus::kComplete);
  EXPECT_EQ(l.header.depth, 1);
  EXPECT_EQ(l.bodyOffset, 48u);
  EXPECT_EQ(l.consumed, 52u);
}

TEST(WireFrame, OddBodyLengthConsumesThePadBytes) {
  // 44 + 5 is 49, and consumed rounds up to 52, so the packet after it would start on a multiple
  // of four.
  std::vector<uint8_t> bytes = words({44, 5, 0, 0, 0, 0, 14, 0, 0, 0, 0});
  bytes.resize(52, 0);
  const Frame f = check_frame(bytes.data(), bytes.size());
  ASSERT_EQ(f.status, FrameStatus::kComplete);
  EXPECT_EQ(f.consumed, 52u);
}

TEST(WireFrame, TakePacketsCutsWholePacketsAndKeepsTheRest) {
  Header a;
  a.serial = 2;
  Header b;
  b.serial = 3;
  std::vector<uint8_t> stream = encode_packet(a, "first ");
  const std::vector<uint8_t> second = encode_packet(b, "second ");
  stream.insert(stream.end(), second.begin(), second.end());
  const std::vector<uint8_t> third = encode_packet(Header(), "third ");
  // Twenty bytes hold both length words of the third packet but not its whole header, so it has to
  // stay in the stream.
  stream.insert(stream.end(), third.begin(), third.begin() + 20);

  std::vector<Packet> got;
  // Whole packets are cut from the front of the stream and added to got. An unfinished rest still
  // returns true; false is for framing that can never become valid, as with the 28-byte header
  // below, and then the two packets already in got stay.
  EXPECT_TRUE(take_packets(stream, got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header.serial, 2);
  // text() gives the body without its padding and zero word: "first " is 6 bytes although its body
  // takes 12.
  EXPECT_EQ(got[0].text(), "first ");
  EXPECT_TRUE(got[0].well_formed());
  EXPECT_EQ(got[1].text(), "second ");
  EXPECT_EQ(stream.size(), 20u);

  std::vector<uint8_t> bad = words({28, 4});
  EXPECT_FALSE(take_packets(bad, got));
  EXPECT_EQ(got.size(), 2u);
}

TEST(WireHostile, BuildersGiveExactlyTheAnnouncedBytes) {
  Header h;
  h.type = kTypeAscii;
  // The announced length 4 is the text alone, so the frame is consistent and just lacks its
  // terminator: 44 + 4 = 48 bytes.
  const std::vector<uint8_t> noZero = packet_without_zero_word(h, "name");
  EXPECT_EQ(noZero.size(), 48u);
  EXPECT_EQ(get_u32le(noZero.data() + 4), 4u);
  EXPECT_EQ(std::string(noZero.begin() + 44, noZero.end()), "name");

  // One body byte follows a header that announces 0x7ffffff0. Header and body add up to
  // 0x8000001c, beyond a signed 32-bit integer, so the kNeedMore below also shows that the total
  // does not wrap to a small or negative number.
  const std::vector<uint8_t> huge = packet_with_body_length(h, 0x7ffffff0, "x");
  EXPECT_EQ(huge.size(), 45u);
  EXPECT_EQ(get_u32le(huge.data() + 4), 0x7ffffff0u);
  EXPECT_EQ(check_frame(huge.data(), huge.size()).status, FrameStatus::kNeedMore);

  // The cut leaves the first length word as it was: 20 bytes that still announce a 44-byte header.
  const std::vector<uint8_t> cut = truncated_header(h, 20);
  EXPECT_EQ(cut.size(), 20u);
  EXPECT_EQ(get_u32le(cut.data()), 44u);
}

// ---- ascii forms ----

TEST(WireAscii, WriterFormsAreExact) {
  // An item ends with one blank, and a container adds another before its closing bracket, hence
  // the double blank in "0x2  ]". 64-bit values are padded to nine hex digits (5 gives
  // 0x000000005), 32-bit ones are not. A count of -1 leaves out the "(0x2 )" part, and an empty
  // word writes nothing, not even its blank.
  const struct {
    const char* what;
    std::function<void(AsciiWriter&)> write;
    const char* expected;
  } cases[] = {
      {"request body",
       [](AsciiWriter& w) {
         w.word("target_clear_bp").named_u64("ti", 1).named_u32("bpid", 2);
       },
       "target_clear_bp ti:0x000000001 bpid:0x2 "},
      {"command result", [](AsciiWriter& w) { w.named_u32("__ret", 1); }, "__ret:0x1 "},
      {"64-bit small", [](AsciiWriter& w) { w.named_u64("name", 5); }, "name:0x000000005 "},
      {"64-bit high word", [](AsciiWriter& w) { w.named_u64("name", 0x100000000ull); },
       "name:0x100000000 "},
      {"32-bit all ones", [](AsciiWriter& w) { w.hex(0xffffffffu); }, "0xffffffff "},
      {"escapes", [](AsciiWriter& w) { w.string("a\nb\"c\\d"); }, "\"a\\nb\\\"c\\\\d\" "},
      {"null string", [](AsciiWriter& w) { w.named_string("name", nullptr); }, "name:null "},
      {"counted array",
       [](AsciiWriter& w) { w.begin_array(2).hex(1).hex(2).end_array(); },
       "(0x2 )[ 0x1 0x2  ] "},
      {"uncounted array", [](AsciiWriter& w) { w.begin_named_array("name", -1); }, "name:[ "},
      {"struct",
       [](AsciiWriter& w) { w.begin_struct().named_u32("id", 1).named_string("str", "x").end_struct(); },
       "{ id:0x1 str:\"x\"  } "},
      {"empty word", [](AsciiWriter& w) { w.word(""); }, ""},
      {"empty raw", [](AsciiWriter& w) { w.named_raw("name", ""); }, "name: "},
      {"quoted raw unescaped", [](AsciiWriter& w) { w.named_quoted_raw("fmt", "a\\b:%num% "); },
       "fmt:\"a\\b:%num% \" "},
      {"empty interface reply",
       [](AsciiWriter& w) { w.begin_named_array("msgs", 0).end_array(); }, "msgs:(0x0 )[  ] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AsciiWriter w;
    c.write(w);
    EXPECT_EQ(w.str(), c.expected);
  }
}

TEST(WireAscii, NumberTokens) {
  // The whole token has to be a number, so "12ab" yields nothing instead of 12. The prefix must be
  // a lower-case 0x although the digits may be upper case, and a minus sign wraps modulo 2^64.
  const struct {
    const char* token;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0x1f", 0x1f},  {"+0x1F", 31},   {"-5", uint64_t{0} - 5},      {"12", 12},
      {"0xffffffff", 0xffffffffu},      {"0x100000000", 0x100000000ull},
      {"12ab", std::nullopt},           {"0X1F", std::nullopt},       {"0x", std::nullopt},
      {"", std::nullopt},               {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(parse_number(c.token), c.value);
  }
}

TEST(WireAscii, ParsesEveryWrittenFormBack) {
  AsciiWriter w;
  w.word("msg")
      .named_u32("n", 0xffffffffu)
      .named_u64("big", 0x123456789abcdefull)
      .named_string("s", "line\none \"q\" back\\slash")
      .named_string("none", nullptr)
      .named_raw("raw", "token")
      .named_quoted_raw("fmt", "a:%num% | b:%str% ")
      .begin_named_array("list", 2)
      .hex(1)
      .hex(2)
      .end_array()
      .begin_named_struct("rec")
      .named_u32("id", 1)
      .begin_named_array("inner", -1)
      .begin_struct()
      .named_string("x", "")
      .end_struct()
      .end_array()
      .end_struct();
  std::string error;
  const std::optional<AsciiBody> body = parse_ascii(w.str(), &error);
  ASSERT_TRUE(body) << error << " in " << w.str();
  EXPECT_EQ(body->first_word(), "msg");
  EXPECT_EQ(body->u32("n"), 0xffffffffu);
  EXPECT_EQ(body->u64("big"), 0x123456789abcdefull);
  EXPECT_EQ(body->string("s"), "line\none \"q\" back\\slash");
  ASSERT_NE(body->find("none"), nullptr);
  // A null value is found but has no string, so find() tells it from a missing field, which
  // string() alone does not.
  EXPECT_TRUE(body->find("none")->is_null());
  EXPECT_EQ(body->string("none"), std::nullopt);
  EXPECT_EQ(body->token("raw"), "token");
  EXPECT_EQ(body->find("fmt")->raw, "a:%num% | b:%str% ");
  const AsciiValue* list = body->find("list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 2);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[1].value.number(), 2u);
  const AsciiValue* rec = body->find("rec");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->find("id")->number(), 1u);
  const AsciiValue* inner = rec->find("inner");
  ASSERT_NE(inner, nullptr);
  // -1 marks an array written without a count; the number of items then comes from items alone.
  EXPECT_EQ(inner->count, -1);
  ASSERT_EQ(inner->items.size(), 1u);
  // An empty quoted string reads back as "", not as null.
  EXPECT_EQ(inner->items[0].value.find("x")->string(), "");
  // A field inside the struct is not an outer field.
  EXPECT_EQ(body->find("id"), nullptr);
  // The second argument is what a missing field yields.
  EXPECT_EQ(body->u32("absent", 77), 77u);
}

TEST(WireAscii, RefusesMalformedText) {
  const char* cases[] = {
      "s:\"open ",          // string not closed
      "s:\"x\\",            // escape at the end
      "a:[ 0x1 ",           // array not closed
      "a:(0x2 [ ] ",        // count not closed before the bracket
      "a:(0x2 ) [ ] ",      // count not followed by the bracket
      "a:(zz )[ ] ",        // count is no number
      "r:{ id:0x1 ",        // struct not closed
      "x ] ",               // stray closing bracket
      "r:{ a:0x1 ] ",       // wrong closing character
      "s:\"x\"y ",          // value not followed by a blank
      "a:[ 0x1 ]x ",        // container not followed by a blank
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // A new string for each case, so a message left by an earlier one can't satisfy the check
    // below.
    std::string error;
    EXPECT_FALSE(parse_ascii(text, &error));
    EXPECT_FALSE(error.empty());
  }
}

// ---- table exchange ----

TEST(WireNegotiate, FlashServerTableBeginsAndEndsInTheFixedForm) {
  NegotiateInfo info;
  info.name = "server";
  info.vstamp = "1";
  info.msgs.push_back({0, "asynchronous_erase", 1});
  info.msgs.push_back({1, "blank_map", 1});
  // Ids 2 to 17 fill the table up to 18 entries, which gives the count 0x12 and the last id 0x11
  // expected below.
  for (int i = 2; i < 18; ++i) info.msgs.push_back({i, "m" + std::to_string(i), 1});
  const std::string body = encode_negotiate(info);
  const std::string begin =
      "name:server vstamp:\"1\" flags:0x0 tags:(0x0 )[  ] msgs:(0x12 )[ { id:0x0 "
      "name:asynchronous_erase flags:0x1  } { id:0x1 name:blank_map flags:0x1  } ";
  EXPECT_EQ(body.substr(0, begin.size()), begin);
  EXPECT_TRUE(body.ends_with("{ id:0x11 name:m17 flags:0x1  }  ] ")) << body;
}

TEST(WireNegotiate, DecodeGivesBackWhatWasEncoded) {
  NegotiateInfo full;
  full.name = "client";
  // The quotes inside vstamp make the round trip depend on escaping as well.
  full.vstamp = "2.1 \"beta\"";
  full.flags = 1;
  full.tags = {"addr", "len", "zone"};
  full.msgs = {{0, "alpha", 0x1}, {1, "beta", 0x11}, {2, "gamma", 0x2}};
  NegotiateInfo bare;  // empty name, null vstamp, empty lists
  bare.vstamp.reset();
  for (const NegotiateInfo& info : {full, bare}) {
    SCOPED_TRACE(info.name);
    std::string error;
    const std::optional<NegotiateInfo> back = decode_negotiate(encode_negotiate(info), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, info);
  }
}

TEST(WireNegotiate, MissingFieldsReadAsEmptyAndBrokenEntriesAreRefused) {
  const std::optional<NegotiateInfo> empty = decode_negotiate("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  EXPECT_EQ(empty->vstamp, std::nullopt);
  EXPECT_TRUE(empty->msgs.empty());
  // An entry without a name, a number in place of the msgs array and a struct in place of a tag
  // word are each refused, whereas a field that is absent altogether just reads as empty.
  EXPECT_FALSE(decode_negotiate("msgs:(0x1 )[ { id:0x0 flags:0x1  }  ] "));
  EXPECT_FALSE(decode_negotiate("msgs:0x1 "));
  EXPECT_FALSE(decode_negotiate("tags:[ { a:0x1 } ] "));
}

}  // namespace
}  // namespace test_host
