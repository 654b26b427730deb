// UTString: the header word and the two block forms, the static null and
// empty representations, copy-on-write, quoting, ordering, wrapping,
// formatting (also with the string's own text as an argument), hashing and
// the position-taking operations.
#include "shared/libcxxutil/ut_string.h"

#include <gtest/gtest.h>

#include "support/lib_blocks.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "shared/indgen_alloc.h"

namespace {

// Takes the length from the string and not from a scan for NUL, so bytes after an embedded NUL in
// a builder are kept.
std::string bytesOf(const UTString& s) { return std::string(s.c_str(), s.length()); }

using test_support::FreeRecorder;

// The block address a string's release frees.
const void* blockOf(const UTString& s) {
  // The low five bits of the header word hold the distance from the start of the block to the
  // text: 40 & 31 = 8 for a plain block, 56 & 31 = 24 for a builder.
  return s.c_str() - (s.headerWord() & 31);
}

// ---- representations -------------------------------------------------------

TEST(UTStringRepresentation, NullAndEmptyAreDistinctButBothReadAsEmpty) {
  struct Case {
    const char* name;
    std::function<UTString()> make;
    bool isNull;
  };
  // Similar calls differ in their result: a null pointer gives the null string even with a count
  // of 5, while assignQuoted gives null for length 0 but the empty string when the first character
  // is a NUL.
  const Case cases[] = {
      {"default", [] { return UTString(); }, true},
      {"null text", [] { return UTString(static_cast<const char*>(nullptr)); }, true},
      {"null counted", [] { return UTString(nullptr, 5); }, true},
      {"empty text", [] { return UTString(""); }, false},
      {"counted length 0", [] { return UTString("abc", 0); }, false},
      {"counted first NUL", [] { return UTString("\0bc", 3); }, false},
      {"assignChars length 0", [] { UTString s("x"); s.assignChars("abc", 0); return s; }, false},
      {"assignQuoted length 0", [] { UTString s("x"); s.assignQuoted("abc", 0); return s; }, true},
      {"assignQuoted first NUL", [] { UTString s("x"); s.assignQuoted("\0a", 2); return s; }, false},
      {"assignCString null", [] { UTString s("x"); s.assignCString(nullptr); return s; }, true},
      {"clear", [] { UTString s("x"); s.clear(); return s; }, true},
      {"substr out of range", [] { return UTString("abc").substr(3, 1); }, true},
      {"substr count 0", [] { return UTString("abc").substr(0, 0); }, true},
      {"concat of nulls", [] { UTString s; s.concat(nullptr, nullptr); return s; }, true},
      {"concat of null and empty", [] { UTString s; s.concat(nullptr, ""); return s; }, false},
  };
  // These two hold the shared blocks against which the addresses are compared below.
  const UTString null_string;
  const UTString empty_string("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UTString s = c.make();
    EXPECT_EQ(s.isNull(), c.isNull);
    EXPECT_EQ(s.length(), 0);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_TRUE(s.equals(null_string));
    EXPECT_TRUE(s.equals(empty_string));
    EXPECT_TRUE(s.equalsCString(nullptr));
    EXPECT_FALSE(s.isBuilder());
    // Both are the shared static blocks, never a fresh allocation.
    EXPECT_EQ(s.c_str(), c.isNull ? null_string.c_str() : empty_string.c_str());
  }
}

TEST(UTStringRepresentation, HeaderWordCountsReferences) {
  // Declared before the string, so it is already recording when the block is released at the end
  // of the inner scope.
  FreeRecorder frees;
  const void* block;
  {
    UTString a("abc");
    // One reference and a text offset of 8: 1 * 32 + 8 = 40.
    EXPECT_EQ(a.headerWord(), 40u);
    // Computed while the string is alive, since its header can no longer be read after the
    // release.
    block = blockOf(a);
    {
      UTString b(a);
      EXPECT_EQ(b.c_str(), a.c_str());
      EXPECT_EQ(a.headerWord(), 72u);
      UTString c;
      c = b;
      // c gives up the null string and joins the block as third holder: 3 * 32 + 8 = 104.
      EXPECT_EQ(a.headerWord(), 104u);
    }
    EXPECT_EQ(a.headerWord(), 40u);
    EXPECT_TRUE(frees.freed.empty());
  }
  // The block is freed once, by the last holder, and at the block's start, 8 bytes before the
  // text.
  ASSERT_EQ(frees.freed.size(), 1u);
  EXPECT_EQ(frees.freed[0], block);
}

TEST(UTStringRepresentation, FirstAppendMakesABuilderThenGrowsInPlace) {
  UTString s("abc");
  ASSERT_FALSE(s.isBuilder());
  s.appendChar('d');
  EXPECT_TRUE(s.isBuilder());
  // A builder keeps its text 24 bytes into the block, so one reference reads as 32 + 24 = 56.
  EXPECT_EQ(s.headerWord(), 56u);
  // The room follows from the new length: for 4 characters it is 2 * 4 + 9 = 17 bytes, the closing
  // NUL included.
  EXPECT_EQ(s.capacityEnd() - s.c_str(), 2 * 4 + 9);
  const char* at = s.c_str();
  s.appendChar('e');
  EXPECT_EQ(s.c_str(), at);  // in place
  EXPECT_EQ(s.headerWord(), 56u);
  EXPECT_EQ(bytesOf(s), "abcde");
  UTString sharer(s);
  // Sharing works for builders as well: 56 + 32 = 88.
  EXPECT_EQ(s.headerWord(), 88u);
}

TEST(UTStringRepresentation, RepeatedAppendsDoubleTheRoom) {
  UTString s;
  std::string expected;
  int moves = 0;
  const char* at = nullptr;
  for (int i = 0; i < 1000; ++i) {
    s.appendChar(static_cast<char>('a' + i % 26));
    expected += static_cast<char>('a' + i % 26);
    // The first round counts as a move, because at starts out null.
    if (s.c_str() != at) ++moves;
    at = s.c_str();
    ASSERT_EQ(s.headerWord(), 56u);
    // The closing NUL must lie inside the block, so the length has to stay strictly below the
    // room.
    ASSERT_LT(s.c_str() + s.length(), s.capacityEnd());
    ASSERT_EQ(s.c_str()[s.length()], '\0');
  }
  EXPECT_EQ(bytesOf(s), expected);
  // If each new block again had 2 * n + 9 bytes, blocks would be made at lengths 1, 11, 31, 71,
  // 151, 311 and 631, seven in all. Growth by a small fixed step would exceed twelve by far.
  EXPECT_LE(moves, 12);
}

TEST(UTStringRepresentation, StaticRepresentationsAreNeverFreed) {
  const UTString probe_null;
  const UTString probe_empty("");
  // Other strings may hold the shared blocks too, so the test measures changes from these values
  // and assumes no absolute count.
  const uint64_t null_before = probe_null.headerWord();
  const uint64_t empty_before = probe_empty.headerWord();
  FreeRecorder frees;
  {
    std::vector<UTString> many(50);
    for (int i = 0; i < 50; ++i) many.emplace_back("");
    // Fifty default strings hold the null block and fifty built from "" the empty one. Moves made
    // while the vector grows must leave these sums alone.
    EXPECT_EQ(probe_null.headerWord(), null_before + 50 * 32);
    EXPECT_EQ(probe_empty.headerWord(), empty_before + 50 * 32);
    // Each call replaces one shared block by another or by itself, so a reference that is not
    // given back, or given back twice, shows up in the final counts.
    for (auto& s : many) {
      s.clear();
      s.assignCString("");
      s.assignQuoted("", 0);
      s.assign(probe_empty);
      s.concat(nullptr, nullptr);
    }
    // Moving must hand over or balance the reference, for the moved-from strings are still
    // destroyed at the end of the scope.
    UTString moved(std::move(many[0]));
    many[1] = std::move(moved);
  }
  // The exact return to the starting values shows that neither too many nor too few references
  // were released.
  EXPECT_EQ(probe_null.headerWord(), null_before);
  EXPECT_EQ(probe_empty.headerWord(), empty_before);
  for (const void* p : frees.freed) {
    EXPECT_NE(p, blockOf(probe_null));
    EXPECT_NE(p, blockOf(probe_empty));
  }
}

TEST(UTStringRepresentation, EmbeddedNulStaysInsideABuilder) {
  UTString s("ab");
  s.appendChars("c\0d", 3);
  // The builder knows its end without scanning: 2 + 3 = 5, although a scan would stop at 3.
  EXPECT_EQ(s.length(), 5);
  EXPECT_EQ(bytesOf(s), std::string("abc\0d", 5));
  EXPECT_STREQ(s.c_str(), "abc");
  EXPECT_TRUE(s.equalsCString("abc"));  // text functions see the text end at the NUL
  s.replaceChar(0, '\0');               // does not move the end
  EXPECT_EQ(s.length(), 5);
  // Unlike replaceChar, setChar treats a NUL as the new end, so a NUL at position 1 leaves a
  // length of 1.
  s.setChar(1, '\0');                   // cuts the text
  EXPECT_EQ(s.length(), 1);
}

TEST(UTStringRepresentation, AssignSpaceGivesAZeroedPlainBlock) {
  UTString s("old");
  // Room for 6 characters comes with a seventh byte for the closing NUL, and all seven are zero.
  char* room = s.assignSpace(6);
  EXPECT_EQ(s.headerWord(), 40u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(room[i], '\0');
  std::memcpy(room, "hi", 2);
  // The string was not told how much was written. Its length comes from the first zero byte after
  // "hi", so a caller may fill less than it asked for.
  EXPECT_EQ(s.length(), 2);
  EXPECT_EQ(bytesOf(s), "hi");
}

// ---- copy-on-write ---------------------------------------------------------

TEST(UTStringCopyOnWrite, ChangingASharedStringLeavesTheSharerUnchanged) {
  struct Case {
    const char* name;
    std::function<void(UTString&)> change;
    const char* result;
  };
  const Case cases[] = {
      {"appendChar", [](UTString& s) { s.appendChar('!'); }, "hello!"},
      {"appendCString", [](UTString& s) { s.appendCString(" you"); }, "hello you"},
      {"appendSpace", [](UTString& s) { std::memcpy(s.appendSpace(2), "xy", 2); }, "helloxy"},
      {"setChar", [](UTString& s) { s.setChar(0, 'j'); }, "jello"},
      {"setChar out of range", [](UTString& s) { s.setChar(9, 'j'); }, "hello"},
      {"replaceChar", [](UTString& s) { s.replaceChar(4, 'p'); }, "hellp"},
      {"erase", [](UTString& s) { s.erase(1, 3); }, "ho"},
      {"replace", [](UTString& s) { s.replace(0, 1, "J"); }, "Jello"},
      {"appendFormat", [](UTString& s) { s.appendFormat("%d", 42); }, "hello42"},
      {"format", [](UTString& s) { s.format("%s", "new"); }, "new"},
      {"wrapInPlace", [](UTString& s) { s.wrapInPlace(80, "> ", "", nullptr); }, "> hello"},
  };
  for (const bool builder : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (builder ? " (builder)" : " (plain)"));
      UTString original("hell");
      // Appending the last letter turns the string into a builder, and assigning the whole text
      // again brings back the plain form. Each change thus runs against both forms with the same
      // text.
      original.appendChar('o');
      if (!builder) original.assignCString("hello");
      const uint64_t header = original.headerWord();
      UTString copy(original);
      c.change(copy);
      EXPECT_EQ(bytesOf(original), "hello");
      // The header is the one from before the copy was made, so the changed copy must have given
      // back its reference to the shared block.
      EXPECT_EQ(original.headerWord(), header);
      EXPECT_EQ(bytesOf(copy), c.result);
      // Applies to the out-of-range setChar as well: its text stays "hello", but the copy has
      // moved to a block of its own.
      EXPECT_NE(copy.c_str(), original.c_str());
    }
  }
}

// ---- quoting ---------------------------------------------------------------

TEST(UTStringQuoting, QuotedFormEscapesBackslashAndDoubleQuote) {
  UTString s;
  s.assignQuoted("a\"b\\c", 5);
  // Five characters, two added backslashes and two enclosing quotes: 5 + 2 + 2 = 9.
  EXPECT_EQ(s.length(), 9);
  EXPECT_EQ(bytesOf(s), "\"a\\\"b\\\\c\"");
  EXPECT_FALSE(s.isBuilder());

  UTString t("x=");
  t.appendQuotedCString("say \"hi\"");
  EXPECT_EQ(bytesOf(t), "x=\"say \\\"hi\\\"\"");
  // Exactly n characters are taken, NULs included.
  UTString u;
  // The NUL is copied as it is and gets no backslash, so the result has 3 + 2 = 5 characters.
  u.appendQuotedChars("a\0b", 3);
  EXPECT_EQ(bytesOf(u), std::string("\"a\0b\"", 5));
  // A null text leaves assignQuotedCString's string alone.
  t.assignQuotedCString(nullptr);
  EXPECT_EQ(bytesOf(t), "x=\"say \\\"hi\\\"\"");
}

TEST(UTStringQuoting, NeedsQuotesAndMaybeQuoted) {
  struct Case {
    const char* text;
    int32_t n;
    bool needs;
    const char* appended;
  };
  const Case cases[] = {
      {"plain", 5, false, "plain"},
      {"two words", 9, true, "\"two words\""},
      {"it's", 4, true, "\"it's\""},
      {"a\"b", 3, true, "\"a\\\"b\""},
      {"back\\slash", 10, false, "back\\slash"},
      {"ab cd", 2, false, "ab"},      // only the first n characters count
      {"ab\0 c", 5, false, "ab"},     // the scan ends at a NUL
      {"", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UTString::needsQuotes(c.text, c.n), c.needs);
    UTString s;
    // Where no quotes are needed, the count is cut to the expected text: for "ab cd" with n = 2 it
    // is strlen("ab") = 2, so the blank is not seen here either.
    s.appendMaybeQuotedChars(c.text, c.needs ? c.n : static_cast<int32_t>(std::strlen(c.appended)));
    EXPECT_EQ(std::string(s.c_str()), c.appended);
  }
  UTString s("k=");
  s.appendMaybeQuotedCString("v w");
  // A null text appends nothing, not even a pair of quotes.
  s.appendMaybeQuotedCString(nullptr);
  EXPECT_EQ(bytesOf(s), "k=\"v w\"");
  EXPECT_FALSE(UTString::needsQuotes(nullptr, 3));
}

// ---- ordering and equality -------------------------------------------------

int sign(int v) { return (v > 0) - (v < 0); }

TEST(UTStringOrder, FirstByteSignedRestUnsigned) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // As a signed byte 0xE9 is -23, below 'a' (97) and below the closing NUL (0). In a later
  // position it counts as 233, above 'b' (98). The same byte can therefore sort either way,
  // depending on where it stands.
  const Case cases[] = {
      {"\xE9t\xE9", "abc", -1},  // a first byte of 0x80 or above sorts first
      {"\x80", "\x7F", -1},
      {"a\xE9", "ab", 1},        // later bytes compare unsigned
      {"a\x01", "a\xFF", -1},
      {"abc", "abc", 0},
      {"ab", "abc", -1},
      {"", "a", -1},
      {"", "\xE9", 1},           // NUL (0) is above a signed 0xE9
      {"", "", 0},
      {nullptr, "", 0},
      {nullptr, "a", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + c.b);
    // Only the sign is compared, because callers may rely on it but not on the size of the result.
    EXPECT_EQ(sign(UTString::compare(c.a, c.b)), c.expected);
    // Swapping the arguments must turn the sign round. An order without this property would break
    // sorted containers that use it.
    EXPECT_EQ(sign(UTString::compare(c.b, c.a)), -c.expected);
    const UTString a(c.a), b(c.b);
    EXPECT_EQ(UTString::less(a, b), c.expected < 0);
    EXPECT_EQ(a.equals(b), c.expected == 0);
    EXPECT_EQ(a.notEquals(b), c.expected != 0);
    EXPECT_EQ(sign(a.compareTo(b)), c.expected);
    EXPECT_EQ(sign(a.compareToCString(c.b)), c.expected);
    EXPECT_EQ(a.equalsCString(c.b), c.expected == 0);
    EXPECT_EQ(UTString::lessCString(a, c.b), c.expected < 0);
  }
  const UTString e("x");
  // A null text compares as "", and an empty string is not less than another empty one.
  EXPECT_FALSE(UTString::lessCString(UTString(""), nullptr));
  EXPECT_EQ(sign(e.compareToCString(nullptr)), 1);
  EXPECT_TRUE(e.notEqualsCString(nullptr));
  EXPECT_TRUE(e.equalsCString(e.c_str()));
}

// ---- position-taking operations -------------------------------------------

TEST(UTStringPositions, Substr) {
  struct Case {
    int32_t pos, count;
    const char* result;  // null: the null string
    bool shared;
  };
  // The block is shared only when position 0 and a count of at least the length cover the whole
  // string. A count of -1 takes the rest of the text but makes a new block even from position 0. A
  // position equal to the length already gives the null string.
  const Case cases[] = {
      {0, 0, nullptr, false},  {5, 1, nullptr, false},   {-1, 2, nullptr, false},
      {0, 5, "hello", true},   {0, 50, "hello", true},   {0, -1, "hello", false},
      {1, -1, "ello", false},  {1, 50, "ello", false},   {1, 2, "el", false},
      {4, 1, "o", false},      {3, 9, "lo", false},
  };
  const UTString s("hello");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos << "," << c.count);
    UTString sub = s.substr(c.pos, c.count);
    EXPECT_EQ(sub.isNull(), c.result == nullptr);
    EXPECT_EQ(bytesOf(sub), c.result ? c.result : "");
    EXPECT_EQ(sub.c_str() == s.c_str(), c.shared);
  }
}

TEST(UTStringPositions, FindAndSearches) {
  const UTString s("abcabc");
  EXPECT_EQ(s.find('b', 0), 1);
  EXPECT_EQ(s.find('b', 2), 4);
  EXPECT_EQ(s.find('z', 0), -1);
  // The closing NUL can be found at the length, here 6, while a start beyond the length, as in the
  // next line, finds nothing.
  EXPECT_EQ(s.find('\0', 0), 6);
  EXPECT_EQ(s.find('a', 7), -1);
  EXPECT_EQ(s.findString("bc", 0), 1);
  EXPECT_EQ(s.findString("bc", 2), 4);
  // From position 5 only "c" is left, too short for a match.
  EXPECT_EQ(s.findString("bc", 5), -1);
  EXPECT_EQ(s.findString("abcabcd", 0), -1);
  // The second argument limits where a match may end, and -1 stands for the end of the text.
  EXPECT_EQ(s.rfindString("bc", -1), 4);
  // The match at 4 would end at 6, beyond the limit of 5, so the one at 1, ending at 3, is
  // returned.
  EXPECT_EQ(s.rfindString("bc", 5), 1);   // must end at or before 5
  EXPECT_EQ(s.rfindString("bc", 3), 1);
  EXPECT_EQ(s.rfindString("bc", 2), -1);
  EXPECT_EQ(s.rfindString("abc", 2), -1);  // longer than before
  EXPECT_EQ(s.rfindString("a", 7), -1);    // before beyond the length
  EXPECT_EQ(s.rfindString("abc", 6), 3);
}

TEST(UTStringPositions, EraseReplaceAndCopyOut) {
  struct Case {
    const char* name;
    std::function<void(UTString&)> change;
    const char* result;
  };
  // A position equal to the length is still valid for replace, which then appends, but position 6
  // in "hello" changes nothing. In the two cases with own text the source lies in the storage
  // being rewritten: replacing "he" by the tail "llo" must give "llo" + "llo", so the source has
  // to outlast the change.
  const Case cases[] = {
      {"erase middle", [](UTString& s) { s.erase(1, 2); }, "hlo"},
      {"erase clipped", [](UTString& s) { s.erase(3, 99); }, "hel"},
      {"erase to end", [](UTString& s) { s.erase(2, -1); }, "he"},
      {"erase count 0", [](UTString& s) { s.erase(2, 0); }, "hello"},
      {"erase at length", [](UTString& s) { s.erase(5, 1); }, "hello"},
      {"replace longer", [](UTString& s) { s.replace(1, 1, "EEE"); }, "hEEEllo"},
      {"replace shorter", [](UTString& s) { s.replace(1, 3, "E"); }, "hEo"},
      {"replace equal", [](UTString& s) { s.replace(1, 2, "EL"); }, "hELlo"},
      {"replace clipped", [](UTString& s) { s.replace(3, 99, "P"); }, "helP"},
      {"replace at length", [](UTString& s) { s.replace(5, 0, "!"); }, "hello!"},
      {"replace null text", [](UTString& s) { s.replace(0, 2, nullptr); }, "llo"},
      {"replace out of range", [](UTString& s) { s.replace(6, 0, "x"); }, "hello"},
      {"replace with own tail", [](UTString& s) { s.replace(0, 2, s.c_str() + 2); }, "llollo"},
      {"replace with own text", [](UTString& s) { s.replace(5, 0, s.c_str()); }, "hellohello"},
      {"replaceChar out of range", [](UTString& s) { EXPECT_EQ(s.replaceChar(5, 'x'), 0); }, "hello"},
      {"replaceChar", [](UTString& s) { EXPECT_EQ(s.replaceChar(1, 'a'), 'e'); }, "hallo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UTString s("hello");
    c.change(s);
    EXPECT_EQ(bytesOf(s), c.result);
    // Shortening and lengthening must both put the NUL at the new end, as c_str() is passed on as
    // ordinary text.
    EXPECT_EQ(s.c_str()[s.length()], '\0');
  }

  const UTString s("hello");
  char buffer[8];
  // The filler makes visible which bytes copyOut leaves untouched.
  std::memset(buffer, 'x', sizeof buffer);
  // With count -1 the rest of the text and its NUL are copied, and the NUL is counted: 4 + 1 = 5.
  EXPECT_EQ(s.copyOut(buffer, -1, 1), 5);
  EXPECT_STREQ(buffer, "ello");
  std::memset(buffer, 'x', sizeof buffer);
  // With an explicit count exactly that many characters are written and no NUL, so buffer[3] still
  // holds the filler and the caller has to end the text itself.
  EXPECT_EQ(s.copyOut(buffer, 3, 0), 3);
  EXPECT_EQ(std::string(buffer, 4), "helx");
  // Starting at the length copies the closing NUL alone, hence a result of 1.
  EXPECT_EQ(s.copyOut(buffer, -1, 5), 1);
  EXPECT_EQ(buffer[0], '\0');
}

// ---- concatenation ---------------------------------------------------------

TEST(UTStringConcat, TextsAndOperators) {
  UTString s;
  s.concat("ab", nullptr, "cd");
  EXPECT_EQ(bytesOf(s), "abcd");
  EXPECT_FALSE(s.isBuilder());
  // Both sources point into the block that concat replaces, so the new text has to be complete
  // before the old block is released: "abcd" + "cd".
  s.concat(s.c_str(), s.c_str() + 2);  // own text as both sources
  EXPECT_EQ(bytesOf(s), "abcdcd");
  const UTString a("x"), b("y");
  EXPECT_EQ(bytesOf(a + b), "xy");
  EXPECT_EQ(bytesOf("w" + b), "wy");
  EXPECT_EQ(bytesOf(a + "z"), "xz");
  // The operators concatenate texts, and a null string's text is "".
  EXPECT_FALSE((UTString() + UTString()).isNull());
  EXPECT_EQ((UTString() + UTString()).length(), 0);
  EXPECT_FALSE((UTString() + "").isNull());
  // The source is again inside the string's own block, at offset 4 of "abcdcd".
  s.assignCString(s.c_str() + 4);  // a tail of its own text
  EXPECT_EQ(bytesOf(s), "cd");
  s.append(s);
  EXPECT_EQ(bytesOf(s), "cdcd");
  // Source and destination are now the same buffer, and the first appended character overwrites
  // the source's NUL. The length must be fixed before copying, or the copy would find no end.
  s.append(s);  // in place in a builder
  EXPECT_EQ(bytesOf(s), "cdcdcdcd");
}

// ---- hash --------------------------------------------------------------------

TEST(UTStringHash, ValuesAndModulus) {
  const UTString abc("abc");
  // The value fits shifting by four bits and adding each byte: 97, then 97 * 16 + 98 = 1650, then
  // 1650 * 16 + 99 = 26499, and 26499 % 1000 = 499. A modulus of 0 returns the full value.
  EXPECT_EQ(abc.hash(1000), 499u);
  EXPECT_EQ(abc.hash(0), 26499u);  // no division by zero
  EXPECT_EQ(UTString("").hash(7), 0u);
  EXPECT_EQ(UTString().hash(0), 0u);
  // The top four bits are folded back from the seventh byte on.
  std::string longText;
  // The bytes run from 0x80 to 0xFE, so none is a NUL that would end the text early, and all have
  // the high bit set.
  for (int i = 0; i < 200; ++i) longText += static_cast<char>(0x80 + (i * 37) % 127);
  const UTString l(longText.c_str());
  EXPECT_EQ(l.hash(0) & 0xF0000000u, 0u);
  // The builder form hashes the same text the same way.
  UTString b(longText.c_str());
  // Appending a character and erasing it again restores the text but leaves the string in builder
  // form.
  b.appendChar('x');
  b.erase(b.length() - 1, 1);
  EXPECT_EQ(b.hash(0), l.hash(0));
  EXPECT_EQ(b.hash(12345), l.hash(0) % 12345);
}

// ---- wrapping ----------------------------------------------------------------

TEST(UTStringWrap, BreaksAtBlanksWithinTheWidth) {
  struct Case {
    const char* text;
    int32_t width;
    const char* first;
    const char* next;
    const char* result;
    int32_t lines;
  };
  // Seven characters need more than a width of seven when text follows: "aaa bbb" stays together
  // at width 9 but is split at width 8, while the final "bbb ccc" stays whole at 8. The prefixes
  // use up width too: with two characters in front, width 9 puts each word on its own line. A
  // blank or tab at a break is replaced by the newline.
  const Case cases[] = {
      {"aaa bbb ccc", 9, "", "", "aaa bbb\nccc", 1},
      {"aaa bbb ccc", 8, "", "", "aaa\nbbb ccc", 1},
      {"aaa bbb ccc", 0, "", "", "aaa\nbbb\nccc", 2},
      {"aaa bbb ccc", 80, "", "", "aaa bbb ccc", 0},
      {"aaa bbb ccc", 9, "> ", "  ", "> aaa\n  bbb\n  ccc", 2},
      {"aa\nbb", 80, "", "", "aa\nbb", 1},
      {"a\tb c", 4, "", "", "a\nb c", 1},
      {"a\tb c", 3, "", "", "a\nb\nc", 2},
      {"aaaaaaaaaa bb", 5, "", "", "aaaaaaaaaa\nbb", 1},  // a long word stays whole
      {"abcdefgh", 4, "", "", "abcdefgh", 0},
      {"", 10, "p", "q", "p", 0},
      {"ab ", 2, "", "", "ab ", 0},  // the last character is never a break
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" width " << c.width);
    const UTString s(c.text);
    UTString out("previous");
    // A start value that no wrap can produce shows that the count was really written, even when it
    // is 0.
    int32_t lines = -1;
    s.wrap(out, c.width, c.first, c.next, &lines);
    EXPECT_EQ(bytesOf(out), c.result);
    // The count is that of newlines in the result and not of lines, and a newline already in the
    // text is included: "aa\nbb" gives 1.
    EXPECT_EQ(lines, c.lines);
    UTString inPlace(c.text);
    // The in-place form must agree with wrap, and a null pointer is accepted by callers who do not
    // want the count.
    inPlace.wrapInPlace(c.width, c.first, c.next, nullptr);
    EXPECT_EQ(bytesOf(inPlace), c.result);
  }
  // The prefix may be the string's own text.
  UTString self("aaa bbb");
  // The first prefix is the whole text and the next one its tail "bbb", giving "aaa bbb" + "aaa",
  // a newline, then "bbb" + "bbb". The old text has to stay readable until the result is complete.
  self.wrapInPlace(5, self.c_str(), self.c_str() + 4, nullptr);
  EXPECT_EQ(bytesOf(self), "aaa bbbaaa\nbbbbbb");
}

// ---- formatting --------------------------------------------------------------

void appendVia(UTString& s, const char* format, ...) {
  // Turns its arguments into a va_list so that the V form is tested directly. The list is passed
  // on once and then only ended, since it may not be read again after a callee has used it.
  va_list args;
  va_start(args, format);
  s.appendFormatV(format, args);
  va_end(args);
}

// The same for formatV, which replaces the text where appendFormatV keeps it.
void formatVia(UTString& s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  s.formatV(format, args);
  va_end(args);
}

TEST(UTStringFormat, MatchesTheRuntimeForPortableDirectives) {
  struct Case {
    const char* format;
    int value;
    const char* text;
  };
  const Case cases[] = {
      {"%d|%s", -42, "abc"},
      {"%x[%8.3s]", 255, "abcdef"},
      {"%-6d%s", 7, ""},
      {"%05d %s %%", 12, "long enough text to make the two passes matter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    char expected[200];
    // snprintf supplies the expected text, so the test has no second idea of the directives. For
    // example "%x[%8.3s]" with 255 and "abcdef" gives "ff[", five blanks and "abc]". Every format
    // must take an int and then a text.
    std::snprintf(expected, sizeof expected, c.format, c.value, c.text);
    UTString viaList("keep:");
    appendVia(viaList, c.format, c.value, c.text);
    EXPECT_EQ(bytesOf(viaList), std::string("keep:") + expected);
    UTString replaced("old text");
    formatVia(replaced, c.format, c.value, c.text);
    EXPECT_EQ(bytesOf(replaced), expected);
    // Starts from the null string, so formatting also has to work without a block of its own to
    // write to.
    UTString dots;
    dots.format(c.format, c.value, c.text);
    EXPECT_EQ(bytesOf(dots), expected);
  }
}

TEST(UTStringFormat, FormatReplacesAndAppendFormatKeeps) {
  UTString s("abc");
  s.appendFormat("-%d", 1);
  EXPECT_EQ(bytesOf(s), "abc-1");
  s.format("%s", "x");
  EXPECT_EQ(bytesOf(s), "x");
  // format leaves a builder with one reference even for one character, so the append that follows
  // can extend it.
  EXPECT_EQ(s.headerWord(), 56u);
  s.appendChar('y');
  EXPECT_EQ(bytesOf(s), "xy");
  // A format that produces nothing gives the empty string and not the null string that clear()
  // gives.
  s.format("%s", "");
  EXPECT_EQ(s.length(), 0);
  EXPECT_FALSE(s.isNull());
}

// Arguments that point into the string's own storage: the plain form, a
// shared block, and a single-reference builder with room to grow in place.
TEST(UTStringFormat, OwnTextAsArgument) {
  struct Form {
    const char* name;
    std::function<void(UTString&)> prepare;
  };
  // Lives outside the lambdas, so the second reference lasts while the string is being formatted.
  // With a local holder the block would have a single owner again.
  UTString holder;
  const Form forms[] = {
      {"plain", [](UTString&) {}},
      {"shared", [&](UTString& s) { holder = s; }},
      {"builder with room",
       [](UTString& s) {
         // The 40 added digits make 45 characters, and erase then cuts the text back to "hello",
         // leaving a builder whose block has far more room than its text needs.
         s.appendCString("0123456789012345678901234567890123456789");
         s.erase(5, -1);
       }},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    UTString s("hello");
    f.prepare(s);
    // Both arguments lie in the text being replaced. Writing the result over them before they are
    // read would garble the second one.
    s.format("%s-%s", s.c_str(), s.c_str() + 1);
    EXPECT_EQ(bytesOf(s), "hello-ello");

    UTString t("hello");
    f.prepare(t);
    // Appending in place would put the first new character on the NUL that ends both arguments,
    // and reading them would then run on into the output. The expected text shows that they are
    // read as they were before the call.
    t.appendFormat("%s|%s", t.c_str(), t.c_str() + 3);
    EXPECT_EQ(bytesOf(t), "hellohello|lo");

    UTString u("hello");
    f.prepare(u);
    // The V forms are called directly as well, because they receive the same kind of pointers
    // through a va_list.
    appendVia(u, "%s", u.c_str());
    EXPECT_EQ(bytesOf(u), "hellohello");

    UTString v("hello");
    f.prepare(v);
    formatVia(v, "<%s>", v.c_str() + 2);
    EXPECT_EQ(bytesOf(v), "<llo>");
  }
}

}  // namespace
