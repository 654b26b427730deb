// Ascii bodies: writer output against the C library's formatting, string
// escapes both ways, named lookups in and out of order, struct and array
// levels, hostile counts, and texts that end where they should not.
#include "shared/stp_transport/stp_ascii.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/indgen_alloc.h"
#include "support/message_capture.h"

namespace {

// The body an outgoing message holds so far.
std::string bodyOf(const STPMessage& m) {
  // The body starts behind the 44-byte header, so both the start and the length are adjusted by
  // 44. A message with nothing written yet gives an empty string.
  const MarshalBuffer& b = m.buffer();
  return {reinterpret_cast<const char*>(b.begin) + 44, static_cast<size_t>(b.dataLength() - 44)};
}

// body as a transport hands it over: stamped, framed and copied.
std::unique_ptr<STPMessage> received(const std::string& body) {
  STPMessage out(1, 2, STP_TYPE_ASCII, 5, 0, 0x41, 0, 1);
  // The text is passed as a C string, so a body given to this helper ends at its first zero byte.
  asciiPutText(&out, body.c_str());
  out.setSerial(2);
  return std::make_unique<STPMessage>(out.packetBytes(), out.headerLength(), out.bodyLength());
}

// The length is read after the reader ran (it is an out-parameter of the call
// that forms the first argument).
std::string token(const char* text, const int32_t& length) {
  // A token points into the message text and has no terminator of its own: after "target_read"
  // comes a blank, and only the length of 11 ends it.
  return {text, static_cast<size_t>(length)};
}

// Takes over the block a string reader returned, so the text is copied before the block is
// released. A null result becomes "<null>", which keeps it distinct from an empty string in a
// failed comparison.
std::string takeString(char* text) {
  std::string s = text == nullptr ? "<null>" : text;
  gen_free_hook(text);
  return s;
}

TEST(StpAsciiWriteTest, NumbersMatchTheCLibrarysHexadecimalForms) {
  // The fixed values sit on both sides of the 31-bit and 32-bit limits, where the split into two
  // halves matters.
  std::vector<uint64_t> values = {0,          1,          5,          0x1f,        0x7fffffff,
                                  0x80000000, 0xffffffff, 0x100000000, 0xffffffffffffffffull};
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 200; ++i) {
    // A fixed seed gives the same sequence in each run. Shifting by i % 64 varies the width, from
    // a full 64-bit value at i = 0 down to a single bit at i = 63, so short and long digit counts
    // both occur.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    values.push_back(x >> (i % 64));
  }
  for (uint64_t v : values) {
    SCOPED_TRACE(v);
    const auto lo = static_cast<uint32_t>(v);
    const auto hi = static_cast<uint32_t>(v >> 32);
    char expect32[32], expect64[32];
    std::snprintf(expect32, sizeof expect32, "0x%x ", lo);
    // The high half is printed without padding and the low half always with eight digits. The
    // value 5 therefore becomes "0x000000005", nine digits, while the 32-bit form is "0x5".
    std::snprintf(expect64, sizeof expect64, "0x%x%08x ", hi, lo);

    // Each form gets a fresh message, since bodyOf returns everything written so far.
    STPMessage m(1, 2, STP_TYPE_ASCII, 0, 0, 0, 0, 1);
    asciiPutHex(&m, lo);
    EXPECT_EQ(bodyOf(m), expect32);
    STPMessage m64(1, 2, STP_TYPE_ASCII, 0, 0, 0, 0, 1);
    asciiPutHex64(&m64, v);
    EXPECT_EQ(bodyOf(m64), expect64);
    STPMessage named(1, 2, STP_TYPE_ASCII, 0, 0, 0, 0, 1);
    asciiPutNamedU32(&named, "n", lo);
    asciiPutNamedU64(&named, "w", v);
    EXPECT_EQ(bodyOf(named), std::string("n:") + expect32 + "w:" + expect64);
  }
}

TEST(StpAsciiWriteTest, EveryItemFormIsWrittenAsTheWireExpects) {
  // Each row runs its writer on an empty message and compares the whole body, so a missing or
  // surplus blank fails the row too.
  struct Row {
    const char* what;
    std::function<void(STPMessage*)> write;
    const char* expected;
  };
  const Row rows[] = {
      {"request body",
       [](STPMessage* m) {
         // Each item brings its own trailing blank, which is what separates it from the next one;
         // callers add no separators.
         asciiPutWord(m, "target_clear_bp");
         asciiPutNamedU64(m, "ti", 1);
         asciiPutNamedU32(m, "bpid", 2);
       },
       "target_clear_bp ti:0x000000001 bpid:0x2 "},
      {"u64 above 32 bits", [](STPMessage* m) { asciiPutNamedU64(m, "name", 0x100000000ull); },
       "name:0x100000000 "},
      {"u32 of -1", [](STPMessage* m) { asciiPutNamedU32(m, "v", static_cast<uint32_t>(-1)); },
       "v:0xffffffff "},
      {"empty and null words",
       [](STPMessage* m) {
         // An empty or null word leaves no trace, not even a blank. This differs from a null
         // string, which is written as the bare word null so that the reader can tell it from "".
         asciiPutWord(m, "");
         asciiPutWord(m, nullptr);
         asciiPutWord(m, "w");
       },
       "w "},
      {"null strings",
       [](STPMessage* m) {
         asciiPutString(m, nullptr);
         asciiPutNamedString(m, "name", nullptr);
       },
       "null name:null "},
      {"raw forms",
       [](STPMessage* m) {
         // Raw forms copy the text without escaping: a backslash stays single and q" is written as
         // "q"" with its inner quote bare. Null quoted text is written as an empty pair of quotes,
         // not as null.
         asciiPutNamedRaw(m, "name", "server");
         asciiPutNamedRaw(m, "empty", "");
         asciiPutNamedQuotedRaw(m, "fmt", "a:%num% \\n");
         asciiPutNamedQuotedRaw(m, "nofmt", nullptr);
         asciiPutQuotedRaw(m, "q\"");
       },
       "name:server empty: fmt:\"a:%num% \\n\" nofmt:\"\" \"q\"\" "},
      {"text and bytes",
       [](STPMessage* m) {
         // Text and bytes are appended without a trailing blank, so consecutive calls join up. The
         // byte count is an upper limit: "xyz!" with 3 gives "xyz", while the last call meets a
         // zero byte first and adds nothing.
         asciiPutText(m, "abc");
         asciiPutText(m, "");
         asciiPutBytes(m, "xyz!", 3);
         asciiPutBytes(m, "\0yz", 3);
       },
       "abcxyz"},
      {"counted, uncounted and empty arrays",
       [](STPMessage* m) {
         // Opening writes the count and "[ ", closing writes " ] ", so an element's own blank and
         // the closing one make two in a row. A count of -1 leaves the parentheses out, whereas 0
         // still writes "(0x0 )".
         asciiBeginArray(m, 2);
         asciiPutHex(m, 1);
         asciiPutHex(m, 2);
         asciiEndArray(m);
         asciiBeginNamedArray(m, "name", -1);
         asciiEndArray(m);
         asciiBeginNamedArray(m, "none", 0);
         asciiEndArray(m);
       },
       "(0x2 )[ 0x1 0x2  ] name:[  ] none:(0x0 )[  ] "},
      {"structs",
       [](STPMessage* m) {
         asciiBeginStruct(m);
         asciiPutNamedU32(m, "id", 1);
         asciiPutNamedString(m, "str", "x");
         asciiEndStruct(m);
         asciiBeginNamedStruct(m, "s");
         asciiEndStruct(m);
       },
       "{ id:0x1 str:\"x\"  } s:{  } "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    STPMessage m(1, 2, STP_TYPE_ASCII, 0, 0, 0, 0, 1);
    row.write(&m);
    EXPECT_EQ(bodyOf(m), row.expected);
  }
}

TEST(StpAsciiStringTest, EscapesAreWrittenAsTwoCharactersAndReadBack) {
  STPMessage probe(1, 2, STP_TYPE_ASCII, 0, 0, 0, 0, 1);
  // Newline, quote and backslash each grow to two characters, so these seven characters become ten
  // between the quotes.
  asciiPutString(&probe, "a\nb\"c\\d");
  EXPECT_EQ(bodyOf(probe), "\"a\\nb\\\"c\\\\d\" ");

  // Several texts contain the format's own syntax, such as a closing brace or a name with a colon.
  // Reading the number "after" behind them shows that the string ended at its real closing quote.
  const char* texts[] = {"",   "plain",       "line\nbreak", "say \"hi\"", "C:\\dir\\file",
                         "\\", "\\n as text", "\n\"\\\n",    "x:0x1 }",    "] { [ (",
                         "end with a backslash\\"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    STPMessage out(1, 2, STP_TYPE_ASCII, 0, 0, 0, 0, 1);
    asciiPutNamedString(&out, "s", text);
    asciiPutNamedU32(&out, "after", 7);
    auto in = received(bodyOf(out));
    EXPECT_EQ(takeString(asciiGetNamedString(in.get(), "s")), text);
    EXPECT_EQ(asciiGetNamedU32(in.get(), "after"), 7u);
  }

  // Null, a value of another kind and a missing field give the same null pointer, so a caller
  // can't tell them apart. An empty string that was written comes back as an empty block instead.
  auto in = received("s:null t:0x5 u:\"x\" ");
  EXPECT_EQ(asciiGetNamedString(in.get(), "s"), nullptr);
  EXPECT_EQ(asciiGetNamedString(in.get(), "t"), nullptr);  // not a string
  EXPECT_EQ(asciiGetNamedString(in.get(), "missing"), nullptr);
  EXPECT_EQ(takeString(asciiGetNamedString(in.get(), "u")), "x");
}

TEST(StpAsciiStringTest, ReadersAcceptAnyEscapeAndStopAtTheEndOfTheText) {
  struct Row {
    const char* body;
    const char* expected;  // null for a null result
    const char* rest;      // text at the cursor afterwards
  };
  // A backslash before a character without special meaning is dropped, so a\qb reads as aqb. The
  // word null is consumed only when it stands alone: "null rest" moves on to "rest", but "nullx"
  // and "0x5" leave the cursor where it was.
  const Row rows[] = {
      {"\"a\\qb\" next", "aqb", " next"},
      {"  \"no escapes\"x", "no escapes", "x"},
      {"\"unterminated", "unterminated", ""},
      {"null rest", nullptr, "rest"},
      {"nullx", nullptr, "nullx"},
      {"0x5 ", nullptr, "0x5 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto in = received(row.body);
    char* text = asciiGetString(in.get());
    if (row.expected == nullptr) {
      EXPECT_EQ(text, nullptr);
    } else {
      EXPECT_EQ(takeString(text), row.expected);
    }
    // Blanks are skipped on both sides, so a row does not depend on whether the reader consumed
    // those after the value.
    EXPECT_STREQ(asciiSkipBlanks(asciiCursor(in.get())), asciiSkipBlanks(row.rest));
  }
  // A backslash that is the last character of the text stays in the string.
  STPMessage tail(STPMessage::IncomingText{}, "\"ab\\");
  EXPECT_EQ(takeString(asciiGetString(&tail)), "ab\\");
}

TEST(StpAsciiNumberTest, SignsPrefixesAndWhereTheCursorStops) {
  struct Row {
    const char* body;
    uint64_t value64;
    const char* rest;
  };
  // Only a lower-case 0x is a prefix: "0X1F" reads the digit 0 and stops at the X, and "0xg"
  // likewise stops at the x because no hexadecimal digit follows. Leading blanks are skipped but
  // the one after the number stays. Text that is no number gives 0 and does not move the cursor.
  const Row rows[] = {
      {"+0x1F", 31, ""},
      {"-5 x", static_cast<uint64_t>(-5), " x"},
      {"12ab", 12, "ab"},
      {"0X1F", 0, "X1F"},
      {"0xg", 0, "xg"},
      {"  0xAbC ", 0xabc, " "},
      {"0x123456789", 0x123456789ull, ""},
      {"word", 0, "word"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    STPMessage in32(STPMessage::IncomingText{}, row.body);
    // The 32-bit reader keeps the low half: 0x123456789 reads as 0x23456789, and -5 as 0xfffffffb.
    EXPECT_EQ(asciiGetU32(&in32), static_cast<uint32_t>(row.value64));
    EXPECT_STREQ(asciiCursor(&in32), row.rest);
    // A second message is needed because the first reader has already moved its cursor.
    STPMessage in64(STPMessage::IncomingText{}, row.body);
    EXPECT_EQ(asciiGetU64(&in64), row.value64);
  }
}

TEST(StpAsciiFieldTest, FieldsAreFoundInAnyOrderAndAbsentOnesReadAsNothing) {
  auto in = received("a:0x1 b:0x2 c:0x3 ");
  // Starting with the last field makes the next two lookups search from the beginning of the level
  // again, as "a" and "b" lie behind the cursor. The absent "d" reads as 0, which a caller can't
  // tell from a stored 0.
  EXPECT_EQ(asciiGetNamedU32(in.get(), "c"), 3u);
  EXPECT_EQ(asciiGetNamedU32(in.get(), "a"), 1u);
  EXPECT_EQ(asciiGetNamedU32(in.get(), "b"), 2u);
  EXPECT_EQ(asciiGetNamedU32(in.get(), "d"), 0u);
  EXPECT_EQ(asciiGetNamedU64(in.get(), "b"), 2u);
  EXPECT_EQ(asciiFindField(in.get(), "ab"), nullptr);  // a prefix is not the name

  // Raw and quoted raw values read out of order leave the others readable.
  auto mixed = received("a:0x1 name:server fmt:\"x y\" c:0x3 ");
  // Starts at -1, while the lookup of "none" must leave 0: the readers write the length on a miss
  // too, so callers may use it without checking first.
  int32_t length = -1;
  EXPECT_EQ(token(asciiGetNamedQuotedRaw(mixed.get(), "fmt", &length), length), "x y");
  EXPECT_EQ(token(asciiGetNamedRaw(mixed.get(), "name", &length), length), "server");
  EXPECT_EQ(asciiGetNamedU32(mixed.get(), "a"), 1u);
  EXPECT_EQ(asciiGetNamedU32(mixed.get(), "c"), 3u);
  EXPECT_EQ(token(asciiGetNamedRaw(mixed.get(), "none", &length), length), "");
  EXPECT_EQ(length, 0);
  // The field exists but its value has no quotes, so the quoted reader treats it like a missing
  // one.
  EXPECT_EQ(token(asciiGetNamedQuotedRaw(mixed.get(), "name", &length), length), "");

  // In order each lookup costs one comparison and the text cursor moves on.
  auto ordered = received("x:0x1 y:0x2 ");
  EXPECT_EQ(asciiGetNamedU32(ordered.get(), "x"), 1u);
  // textCursor counts from the start of the packet, so the 44 header bytes come off before it can
  // index the body text. After "x" was read it already stands at "y".
  EXPECT_STREQ(asciiBodyText(ordered.get()) + (ordered->textCursor() - 44), "y:0x2 ");
}

TEST(StpAsciiFieldTest, TheFirstWordIsPeekedOrTakenAsAToken) {
  auto in = received("target_read  addr:0x10 len:0x4 ");
  int32_t length = 0;
  char* word = asciiPeekWord(in.get(), &length);
  EXPECT_EQ(token(word, length), "target_read");
  EXPECT_EQ(asciiCursor(in.get()), asciiBodyText(in.get()));  // the cursor stays
  // Taking the word also consumes both blanks behind it, so the cursor lands on the first field
  // name.
  word = asciiGetRaw(in.get(), &length);
  EXPECT_EQ(token(word, length), "target_read");
  EXPECT_STREQ(asciiCursor(in.get()), "addr:0x10 len:0x4 ");
  EXPECT_EQ(asciiGetNamedU32(in.get(), "addr"), 0x10u);
  EXPECT_EQ(asciiGetNamedU32(in.get(), "len"), 4u);
  // Both fields have been read and nothing is left, so the reader must overwrite the -1 with 0.
  int32_t restLength = -1;
  asciiGetRaw(in.get(), &restLength);
  EXPECT_EQ(restLength, 0);
}

TEST(StpAsciiStructTest, LookupsStayWithinTheirStruct) {
  auto in = received("outer:0x1 s:{ inner:0x2 x:0x3  } after:0x4 ");
  EXPECT_EQ(asciiGetNamedU32(in.get(), "inner"), 0u);  // not at the outer level

  int32_t saved = -1;
  // saved receives what is needed to return to the outer level and must go unchanged to the
  // matching asciiEndGetStruct.
  asciiGetNamedStruct(in.get(), &saved, "s");
  EXPECT_EQ(asciiGetNamedU32(in.get(), "x"), 3u);
  EXPECT_EQ(asciiGetNamedU32(in.get(), "after"), 0u);  // ends at the "}"
  // "inner" stands before "x", which was read first: the search starts over at the struct's
  // opening, not at the start of the body.
  EXPECT_EQ(asciiGetNamedU32(in.get(), "inner"), 2u);
  // Leaving makes the whole outer level searchable again, both the field after the struct and the
  // one before it.
  asciiEndGetStruct(in.get(), saved);
  EXPECT_EQ(asciiGetNamedU32(in.get(), "after"), 4u);
  EXPECT_EQ(asciiGetNamedU32(in.get(), "outer"), 1u);

  // Unnamed items inside a struct are stepped over without leaving it: the
  // ":" of an item after the "}" belongs to the outer level.
  const struct {
    const char* body;
    const char* name;
    // The value found under the same name while in the struct and after leaving it; 0 means not
    // found. In the second row "id" exists on both levels, so 7 has to come from inside and 5 from
    // outside, past a string with a colon, a nested struct and an array.
    uint32_t inside;
    uint32_t outside;
  } levels[] = {
      {"einfo:{ 0x0  } val:0x1 id:0x5 ", "id", 0, 5},
      {"einfo:{ 0x0 \"a:b\" { c:0x1  } (0x1 )[ 0x2  ] id:0x7  } id:0x5 ", "id", 7, 5},
      {"s:{ 0x7 x:0x3  } ", "x", 3, 0},
  };
  for (const auto& level : levels) {
    SCOPED_TRACE(level.body);
    auto m = received(level.body);
    // The first letter of the body tells which struct name the row uses.
    asciiGetNamedStruct(m.get(), &saved, level.body[0] == 'e' ? "einfo" : "s");
    EXPECT_EQ(asciiGetNamedU32(m.get(), level.name), level.inside);
    asciiEndGetStruct(m.get(), saved);
    EXPECT_EQ(asciiGetNamedU32(m.get(), level.name), level.outside);
  }

  // An absent or malformed struct reads as empty until it is left.
  const char* bodies[] = {"a:0x1 b:0x2 ", "a:0x1 s:0x9 b:0x2 "};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto m = received(body);
    asciiGetNamedStruct(m.get(), &saved, "s");
    EXPECT_EQ(asciiGetNamedU32(m.get(), "a"), 0u);
    EXPECT_EQ(asciiGetNamedU32(m.get(), "b"), 0u);
    // Leaving is required even when nothing was entered, since the failed lookup has made the
    // level empty. Calls can therefore be paired without checking whether the struct was there.
    asciiEndGetStruct(m.get(), saved);
    EXPECT_EQ(asciiGetNamedU32(m.get(), "a"), 1u);
    EXPECT_EQ(asciiGetNamedU32(m.get(), "b"), 2u);
  }
}

TEST(StpAsciiArrayTest, CountedUncountedAndEmptyArrays) {
  // Collects what the readers report, so the first two cases can show that they report nothing and
  // the third that it reports exactly one message.
  MessageSinkCapture capture;
  int32_t saved = -1;

  auto counted = received("data:(0x2 )[ 0x1 0x2  ] next:0x9 ");
  EXPECT_EQ(asciiGetNamedArray(counted.get(), &saved, "data"), 2);
  // The cursor stops directly behind the "[", with the blank still ahead; the element readers skip
  // it themselves.
  EXPECT_STREQ(asciiCursor(counted.get()), " 0x1 0x2  ] next:0x9 ");
  EXPECT_EQ(asciiGetU32(counted.get()), 1u);
  EXPECT_EQ(asciiGetU32(counted.get()), 2u);
  asciiEndGetArray(counted.get(), saved);
  EXPECT_EQ(asciiGetNamedU32(counted.get(), "next"), 9u);
  EXPECT_TRUE(capture.messages().empty());

  auto empty = received("data:[  ] next:0x9 ");
  EXPECT_EQ(asciiGetNamedArray(empty.get(), &saved, "data"), 0);
  asciiEndGetArray(empty.get(), saved);
  EXPECT_EQ(asciiGetNamedU32(empty.get(), "next"), 9u);
  EXPECT_TRUE(capture.messages().empty());

  // Without a count the caller reads nothing; leaving skips the elements.
  auto uncounted = received("data:[ 0x1 0x2  ] next:0x9 ");
  EXPECT_EQ(asciiGetNamedArray(uncounted.get(), &saved, "data"), 0);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].code, 4);
  EXPECT_EQ(capture.messages()[0].text, "unspecified stp ascii array size");
  asciiEndGetArray(uncounted.get(), saved);
  EXPECT_EQ(asciiGetNamedU32(uncounted.get(), "next"), 9u);
}

// Elements are read up to the closing bracket, whatever the count claims,
// and only when they are wholly numbers; leaving the array then finds the
// fields after it.
TEST(StpAsciiArrayTest, ElementsEndAtTheClosingBracketOrAtTheFirstThatIsNoNumber) {
  // The elements expected before reading stops. A count of 0x10 still yields two, because the
  // closing bracket wins. "12ab" yields none, although asciiGetU32 would accept its 12, and "0x"
  // at the end of a cut-off body is no number either.
  const struct {
    const char* body;
    std::vector<uint32_t> elements;
  } rows[] = {
      {"data:(0x2 )[ 0x1 0x2  ] next:0x9 ", {1, 2}},
      {"data:(0x10 )[ 0x1 0x2  ] next:0x9 ", {1, 2}},
      {"data:(0x40000000 )[ 0x1 0x2 0x3  ] next:0x9 ", {1, 2, 3}},
      {"data:(0x3 )[ 0x1 -2 +0x3  ] next:0x9 ", {1, 0xfffffffe, 3}},
      {"data:(0x3 )[ 0x1 zz 0x2  ] next:0x9 ", {1}},
      {"data:(0x3 )[ 12ab  ] next:0x9 ", {}},
      {"data:(0x3 )[ 0x1 { a:0x1  }  ] next:0x9 ", {1}},
      {"data:(0x3 )[  ] next:0x9 ", {}},
      {"data:(0x3 )[ 0x1 0x", {1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto in = received(row.body);
    int32_t saved = 0;
    const int32_t n = asciiGetNamedArray(in.get(), &saved, "data");
    std::vector<uint32_t> got;
    uint32_t value = 0xdead;
    // The count is tested first, so no element beyond it is asked for; the reader's own result
    // ends the loop earlier when the array is shorter or holds something else.
    while (static_cast<int32_t>(got.size()) < n && asciiGetElementU32(in.get(), &value)) {
      got.push_back(value);
    }
    EXPECT_EQ(got, row.elements);
    uint32_t untouched = 0xdead;
    const char* at = asciiCursor(in.get());
    // A refused read must change neither the output value nor the cursor. The caller can then
    // still look at what stands there, and leaving the array starts from a known place.
    EXPECT_FALSE(asciiGetElementU32(in.get(), &untouched));
    EXPECT_EQ(untouched, 0xdeadu);
    EXPECT_EQ(asciiCursor(in.get()), at);
    asciiEndGetArray(in.get(), saved);
    // The last row is cut off inside the array, so it has no field to look for afterwards.
    if (std::string(row.body).find("next") != std::string::npos) {
      EXPECT_EQ(asciiGetNamedU32(in.get(), "next"), 9u);
    }
  }
}

TEST(StpAsciiArrayTest, LeavingAnArraySkipsElementsBeyondItsCountWithoutSwallowingLaterFields) {
  const char* bodies[] = {
      "data:(0x1 )[ 0x1 0x2 0x3  ] next:0x9 last:0x8 ",
      "data:(0x1 )[ { a:0x1  } { a:0x2 b:\"] }\"  } [ 0x5  ] word  ] next:0x9 last:0x8 ",
      "data:(0x1 )[ (0x1 )[ 0x2  ] [ 0x3 \"]\"  ] \"x]\"  ] next:0x9 last:0x8 ",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto in = received(body);
    int32_t saved = -1;
    asciiGetNamedArray(in.get(), &saved, "data");
    // No element was read, so leaving has to step over all of them. Brackets inside strings and
    // those of nested values must not be taken for the array's own end, or "next" would not be
    // found.
    asciiEndGetArray(in.get(), saved);
    EXPECT_EQ(asciiGetNamedU32(in.get(), "next"), 9u);
    EXPECT_EQ(asciiGetNamedU32(in.get(), "last"), 8u);
  }

  // Elements read by position: the surplus of the first inner array must not
  // carry the cursor past the second one.
  auto nested = received("rows:(0x2 )[ (0x1 )[ 0x1 0x2  ] (0x1 )[ 0x3  ]  ] next:0x9 ");
  int32_t saved = 0;
  ASSERT_EQ(asciiGetNamedArray(nested.get(), &saved, "rows"), 2);
  std::vector<uint32_t> firsts;
  for (int row = 0; row < 2; ++row) {
    int32_t inner = 0;
    EXPECT_EQ(asciiGetArray(nested.get(), &inner), 1);
    // Only the one counted element is read. In the first row, leaving then skips the surplus 0x2
    // and that row's bracket and stops before the second "(0x1 )[", which is why the values are 1
    // and 3.
    firsts.push_back(asciiGetU32(nested.get()));
    asciiEndGetArray(nested.get(), inner);
  }
  asciiEndGetArray(nested.get(), saved);
  EXPECT_EQ(firsts, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(asciiGetNamedU32(nested.get(), "next"), 9u);
}

TEST(StpAsciiArrayTest, AnArrayOfStructsAndWordsRoundTripsAsTheNegotiationWritesIt) {
  const char* names[] = {"alpha", "beta", "gamma"};
  STPMessage out(1, 2, STP_TYPE_CONTROL, CTL_MID_NEGOTIATE, 0, 0x2, 0, 1);
  asciiPutNamedRaw(&out, "name", "server");
  asciiBeginNamedArray(&out, "tags", 3);
  for (const char* n : names) asciiPutWord(&out, n);
  asciiEndArray(&out);
  asciiBeginNamedArray(&out, "msgs", 3);
  // "name" and "flags" occur both in these structs and at the outer level with different values. A
  // lookup that crossed a level would show up at once: the structs hold 0x80 to 0x82, the outer
  // field 0x5.
  for (uint32_t i = 0; i < 3; ++i) {
    asciiBeginStruct(&out);
    asciiPutNamedU32(&out, "id", i);
    asciiPutNamedRaw(&out, "name", names[i]);
    asciiPutNamedU32(&out, "flags", 0x80 + i);
    asciiEndStruct(&out);
  }
  asciiEndArray(&out);
  asciiPutNamedU32(&out, "flags", 0x5);
  auto in = received(bodyOf(out));

  int32_t length = 0;
  EXPECT_EQ(token(asciiGetNamedRaw(in.get(), "name", &length), length), "server");
  int32_t saved = 0;
  ASSERT_EQ(asciiGetNamedArray(in.get(), &saved, "tags"), 3);
  // The tags were written as bare words, so they are read by position as raw tokens, each call
  // moving on to the next.
  for (const char* n : names) EXPECT_EQ(token(asciiGetRaw(in.get(), &length), length), n);
  asciiEndGetArray(in.get(), saved);

  ASSERT_EQ(asciiGetNamedArray(in.get(), &saved, "msgs"), 3);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Every open level needs its own saved value; reusing saved here would lose the one the array
    // still needs when it is left.
    int32_t inner = 0;
    asciiGetStruct(in.get(), &inner);
    // Read in another order than written.
    EXPECT_EQ(asciiGetNamedU32(in.get(), "flags"), 0x80 + i);
    EXPECT_EQ(token(asciiGetNamedRaw(in.get(), "name", &length), length), names[i]);
    EXPECT_EQ(asciiGetNamedU32(in.get(), "id"), i);
    asciiEndGetStruct(in.get(), inner);
  }
  asciiEndGetArray(in.get(), saved);
  EXPECT_EQ(asciiGetNamedU32(in.get(), "flags"), 0x5u);
}

// Counts the allocation hooks' calls and the bytes they were asked for.
class AllocationCounter {
 public:
  // Keeps the hooks found at construction, so calls can be passed on and the hooks put back later.
  AllocationCounter() : calloc_(gen_calloc_hook), realloc_(gen_realloc_hook) {
    // Must be set before the hooks are replaced, because the replacements reach the counter only
    // through this pointer.
    current_ = this;
    // The hook is a plain function pointer, so the lambda can't capture this and uses the static
    // pointer instead.
    gen_calloc_hook = [](uint64_t count, uint64_t size) {
      ++current_->calls;
      current_->bytes += count * size;
      return current_->calloc_(count, size);
    };
    gen_realloc_hook = [](void* block, int64_t size) {
      ++current_->calls;
      current_->bytes += static_cast<uint64_t>(size);
      return current_->realloc_(block, size);
    };
  }
  // The old hooks go back first and the pointer is cleared last, so no installed replacement is
  // left with a null counter.
  ~AllocationCounter() {
    gen_calloc_hook = calloc_;
    gen_realloc_hook = realloc_;
    current_ = nullptr;
  }
  int calls = 0;
  uint64_t bytes = 0;

 private:
  // One pointer serves both replacements, so only one counter may be alive at a time.
  static AllocationCounter* current_;
  gen_calloc_fn calloc_;
  gen_realloc_fn realloc_;
};
AllocationCounter* AllocationCounter::current_ = nullptr;

TEST(StpAsciiArrayTest, AHostileCountIsClampedToWhatTheBodyCanHoldBeforeAnyoneAllocates) {
  struct Row {
    const char* body;
    // Without an array after the count the text is malformed, and the row checks only the limits,
    // not the field that follows.
    bool wellFormed;  // an array follows its count
  };
  // Taken at its word, 0x40000000 elements of four bytes would need 4 GiB. 0xffffffff and -1 are
  // both -1 as a signed count, which must not come out negative.
  const Row rows[] = {
      {"data:(0x40000000 )[ 0x1  ] next:0x9 ", true},
      {"data:(0xffffffff )[ 0x1  ] next:0x9 ", true},
      {"data:(-1 )[ 0x1  ] next:0x9 ", true},
      {"data:(07777777777 )[  ] next:0x9 ", true},
      {"data:(0x40000000 ) next:0x9 ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto in = received(row.body);
    const int32_t bodyBytes = in->bodyLength();
    int32_t saved = 0;
    // Created after the message was built, so only allocations made from here on are counted.
    AllocationCounter counter;
    const int32_t n = asciiGetNamedArray(in.get(), &saved, "data");
    EXPECT_EQ(counter.calls, 0);
    EXPECT_GE(n, 0);
    // An element takes at least one character and a separating blank, so a body of 36 bytes can
    // hold no more than 18. This must be an assertion that stops the test, since the next step
    // allocates by n.
    ASSERT_LE(n, bodyBytes / 2);
    // What a generated reader does with the count: one block, one read each.
    auto* values = static_cast<uint32_t*>(gen_calloc_hook(static_cast<uint64_t>(n), sizeof(uint32_t)));
    for (int32_t i = 0; i < n; ++i) values[i] = asciiGetU32(in.get());
    asciiEndGetArray(in.get(), saved);
    EXPECT_EQ(counter.calls, 1);
    // Follows from the limit above: at most half as many elements as body bytes, four bytes each.
    // For 36 body bytes that is 18 elements and 72 bytes.
    EXPECT_LE(counter.bytes, 2u * static_cast<uint64_t>(bodyBytes));
    gen_free_hook(values);
    if (row.wellFormed) {
      EXPECT_EQ(asciiGetNamedU32(in.get(), "next"), 9u);
    }
  }
  // An honest count is kept whole.
  auto honest = received("data:(0x3 )[ 1 2 3  ] ");
  int32_t saved = 0;
  EXPECT_EQ(asciiGetNamedArray(honest.get(), &saved, "data"), 3);
}

TEST(StpAsciiArrayTest, AnAbsentOrMalformedArrayReadsAsEmptyUntilItIsLeft) {
  const char* bodies[] = {"a:0x1 b:0x2 ", "a:0x1 data:0x7 b:0x2 "};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto in = received(body);
    int32_t saved = 0;
    asciiGetNamedArray(in.get(), &saved, "data");
    // A failed lookup puts the cursor on a terminator. Reads by position and by name then find
    // nothing, although "b" exists in the body, until asciiEndGetArray restores the level.
    EXPECT_EQ(*asciiCursor(in.get()), '\0');
    EXPECT_EQ(asciiGetU32(in.get()), 0u);
    EXPECT_EQ(asciiGetNamedU32(in.get(), "b"), 0u);
    asciiEndGetArray(in.get(), saved);
    EXPECT_EQ(asciiGetNamedU32(in.get(), "a"), 1u);
    EXPECT_EQ(asciiGetNamedU32(in.get(), "b"), 2u);
  }
}

TEST(StpAsciiSkipTest, ValuesAreSkippedWholeWithTheBlanksAfterThem) {
  struct Row {
    const char* text;
    const char* rest;
  };
  // A bare token ends at a blank or a closing bracket, which is left for the caller. Strings are
  // skipped with their escapes, so brackets and escaped quotes inside them don't count. A count in
  // parentheses and the array behind it are one value, and anything left open runs to the end of
  // the text.
  const Row rows[] = {
      {"0x1  next", "next"},
      {"tok]rest", "]rest"},
      {"]x y", "y"},  // a first character always belongs to the token
      {"\"a \\\" b\\\\\" next", "next"},
      {"\"a\\x\" next", "next"},
      {"\"open", ""},
      {"{ a:\"}\" b:{ c:[ 1 ] } } next", "next"},
      {"{ a:0x1", ""},
      {"[ 1 [ 2 ] { x:3 } \"]\" ] next", "next"},
      {"(0x2 )[ 1 2 ] next", "next"},
      {"(0x2 ", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_STREQ(asciiSkipValue(row.text), row.rest);
  }
  EXPECT_STREQ(asciiSkipPastColon("name:  value"), "value");
  // Without a colon the result is the end of the text, not null, so it can still be read as an
  // empty string.
  EXPECT_STREQ(asciiSkipPastColon("no colon"), "");
  EXPECT_STREQ(asciiSkipBlanks("  \tx"), "\tx");  // only the blank is a blank
}

TEST(StpAsciiSkipTest, DeepNestingFromAPeerEndsTheValueInsteadOfTheStack) {
  MessageSinkCapture capture;  // the unnamed array warns
  for (const char open : {'[', '{'}) {
    SCOPED_TRACE(open);
    std::string body = "a:";
    // None of the 200000 openings is closed. A reader that called itself for each one could
    // exhaust the stack, so the depth has to be limited.
    body.append(200000, open);
    body += " b:0x2 ";
    auto in = received(body);
    // The offset of 2 steps over "a:" to the value. That value swallows the rest of the text,
    // which is why "b" behind it reads as 0.
    EXPECT_EQ(*asciiSkipValue(asciiBodyText(in.get()) + 2), '\0');
    EXPECT_EQ(asciiGetNamedU32(in.get(), "b"), 0u);
    int32_t saved = 0;
    // Each body is entered both as an array and as a struct, so one of the two always meets the
    // wrong bracket. Both pairs must return normally.
    asciiGetNamedArray(in.get(), &saved, "a");
    asciiEndGetArray(in.get(), saved);
    asciiGetNamedStruct(in.get(), &saved, "a");
    asciiEndGetStruct(in.get(), saved);
  }
}

TEST(StpAsciiWalkTest, ItemsAndValuesAreWalkedInOrderWithinTheirLevel) {
  auto in = received("a:0x1 s:{ b:0x2  } c:\"x y\" ");
  std::vector<std::string> names;
  const char* name = nullptr;
  while (asciiNextField(in.get(), &name) != nullptr) names.push_back(token(name, 1));
  // "s" counts as one item; its inner "b" is not listed, because the walk stays on its own level.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "s", "c"}));
  // At the end the walk also resets the name, so the last one found does not linger.
  EXPECT_EQ(name, nullptr);

  auto values = received("(0x3 )[ 0x1 \"two words\" { x:0x3  }  ] ");
  int32_t saved = 0;
  ASSERT_EQ(asciiGetArray(values.get(), &saved), 3);
  std::vector<char> firsts;
  while (const char* v = asciiNextValue(values.get())) firsts.push_back(*v);
  // A string with a blank and a whole struct are one value each, so three values come back for a
  // count of three.
  EXPECT_EQ(firsts, (std::vector<char>{'0', '"', '{'}));
  asciiEndGetArray(values.get(), saved);

  // Stepping into a struct that stands at the cursor.
  auto braced = received("  { k:0x4  } ");
  asciiSkipOpenBrace(braced.get());
  EXPECT_EQ(asciiGetNamedU32(braced.get(), "k"), 4u);
  auto plain = received("k:0x4 ");
  const char* before = asciiCursor(plain.get());
  // With no brace at the cursor the call does nothing, so it can be made without testing first.
  asciiSkipOpenBrace(plain.get());
  EXPECT_EQ(asciiCursor(plain.get()), before);
}

TEST(StpAsciiTextTest, ABodyWithoutItsZeroWordIsReadUpToItsEndAndNoFurther) {
  // A peer's packet: 44-byte header and exactly "v:0x5 w:abc" as body.
  const std::string text = "v:0x5 w:abc";
  // The block is exactly as long as the packet, so there is no zero byte behind the body in it.
  std::vector<uint8_t> bytes(44 + text.size());
  // The first header word holds the header length and the second the body length; the other header
  // bytes stay zero.
  stpStoreWord(bytes.data(), 44);
  stpStoreWord(bytes.data() + 4, static_cast<uint32_t>(text.size()));
  std::memcpy(bytes.data() + 44, text.data(), text.size());
  STPMessage in(bytes.data(), 44, static_cast<int32_t>(text.size()));

  int32_t length = 0;
  EXPECT_EQ(token(asciiGetNamedRaw(&in, "w", &length), length), "abc");
  EXPECT_EQ(asciiGetNamedU32(&in, "v"), 5u);
  EXPECT_EQ(asciiGetNamedU32(&in, "absent"), 0u);
  int32_t saved = 0;
  asciiGetNamedStruct(&in, &saved, "absent");
  // The body sent has no terminator, yet the cursor must point to one here, so the message has to
  // provide it.
  EXPECT_EQ(*asciiCursor(&in), '\0');
  EXPECT_EQ(asciiGetNamedU32(&in, "v"), 0u);
  asciiEndGetStruct(&in, saved);
  EXPECT_EQ(asciiGetNamedU32(&in, "v"), 5u);
}

TEST(StpAsciiTextTest, TextMessagesAreBuiltTerminated) {
  STPMessage out(STPMessage::OutgoingText{}, "hello");
  EXPECT_EQ(out.headerLength(), 44);
  EXPECT_EQ(stpLoadWord(out.packetBytes()), 44u);
  // The text is written like a word, with a trailing blank; the empty text below gets none.
  EXPECT_EQ(bodyOf(out), "hello ");
  // The terminator stands directly behind the data and is not included in dataLength.
  EXPECT_EQ(out.buffer().begin[out.buffer().dataLength()], 0);
  STPMessage none(STPMessage::OutgoingText{}, "");
  EXPECT_EQ(bodyOf(none), "");

  STPMessage in(STPMessage::IncomingText{}, "first a:0x1 ");
  // Incoming text has no header in front, so the offset of 44 used elsewhere does not apply to it.
  EXPECT_EQ(in.headerLength(), 0);
  EXPECT_STREQ(asciiBodyText(&in), "first a:0x1 ");
  int32_t length = 0;
  EXPECT_EQ(token(asciiGetRaw(&in, &length), length), "first");
  EXPECT_EQ(asciiGetNamedU32(&in, "a"), 1u);
}

}  // namespace
