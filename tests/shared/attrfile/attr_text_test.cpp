/*
 * Checks the text scanners and the quoting pair behind attribute files with small tables of input
 * and expected result. Most scanners report where they stopped, through an end pointer or as their
 * return value, and the tests check that position along with the value, because a caller goes on
 * reading from there. Functions that return a new string hand over its ownership, so their results
 * pass through a helper that copies and frees them.
 */
#include "shared/attrfile/attr_text.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/indgen_alloc.h"

namespace {

// Copies the text and frees the original. Null becomes \"<null>\", so a null result cannot pass
// for an empty string.
std::string take(char* text) {
  std::string s = text != nullptr ? text : "<null>";
  gen_free_hook(text);
  return s;
}

// Decodes in place, with one buffer as source and target, which works because decoded text is
// never longer than its quoted form. Reading the result through c_str() stops at the first zero
// byte, hence the empty results for \\xg and \\08.
std::string decoded(const std::string& quoted) {
  std::string buffer = quoted;
  decode_quoted(buffer.data(), buffer.data());
  return std::string(buffer.c_str());
}

TEST(AttrText, DecodesEscapes) {
  struct Case {
    const char* quoted;
    std::string expected;
  } cases[] = {
      {"\"A\\x41\\101\\n\"", "AAA\n"},
      {"\"\\x4a\"", "J"},
      {"\"\\x4A\"", "J"},
      {"\"\\xg\"", ""},                   // decoded 0 ends the text
      {"\"\\x123\"", "\x12" "3"},
      {"\"\\08\"", ""},                   // '8' is no octal digit: byte 0
      {"\"\\377\"", "\xff"},
      {"\"\\4\"", "4"},
      {"\"\\q\"", "q"},
      {"\"\\\"x\\\\\"", "\"x\\"},
      {"\"\\?\\a\\b\\f\\r\\t\\v\"", "?\a\b\f\r\t\v"},
      {"\"open", "open"},                 // unclosed: up to the end
      {"\"ab\"cd", "ab"},                 // nothing after the closing quote
      {"\"tail\\", "tail\\"},             // a backslash before the end stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(decoded(c.quoted), c.expected);
  }
}

TEST(AttrText, EncoderRoundTripsThroughDecoder) {
  EXPECT_EQ(take(gen_quote_c_string("a\tb")), "\"a\\tb\"");
  EXPECT_EQ(take(gen_quote_c_string("\"")), "\"\\\"\"");
  EXPECT_EQ(take(gen_quote_c_string("\\")), "\"\\\\\"");
  // A control byte without a letter escape gets a backslash before the raw byte, and the decoder
  // drops that backslash as it does for \\q.
  EXPECT_EQ(take(gen_quote_c_string("\x02")), "\"\\\x02\"");
  EXPECT_EQ(take(gen_quote_c_string("")), "\"\"");
  EXPECT_EQ(gen_quote_c_string(nullptr), nullptr);
  std::string all;
  // Zero is left out because it would end the C string.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string quoted = take(gen_quote_c_string(all.c_str()));
  EXPECT_EQ(decoded(quoted), all);
}

TEST(AttrText, CopyUnquotedNeedsAnOpeningQuote) {
  const char* end = nullptr;
  EXPECT_EQ(copy_unquoted("abc", &end), nullptr);
  const char* text = "\"a\\\"b\" rest";
  EXPECT_EQ(take(copy_unquoted(text, &end)), "a\"b");
  EXPECT_STREQ(end, " rest");
  const char* open = "\"abc";
  EXPECT_EQ(take(copy_unquoted(open, &end)), "abc");
  EXPECT_EQ(*end, '\0');
}

// A # starts a comment only outside single or double quotes, and an escaped quote does not close
// the text. Blanks before the # are cut as well.
TEST(AttrText, CommentCut) {
  struct Case {
    const char* text;
    const char* kept;
  } cases[] = {
      {"abc  # note", "abc"},
      {"\"a # b\" # c", "\"a # b\""},
      {"'a # b'", "'a # b'"},
      {"# all", ""},
      {"\"a\\\"# b\"", "\"a\\\"# b\""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* stop = find_comment_start(c.text);
    EXPECT_EQ(std::string(c.text, stop), c.kept);
  }
  EXPECT_EQ(find_comment_start(nullptr), nullptr);
}

// Suffixes are upper case and count in powers of 1024, so 4K is 4096 but 2k stops after the 2. A
// leading 0 means octal (017 is 15), an overflow gives the largest value yet consumes all its
// digits, and a bare 0x consumes nothing.
TEST(AttrText, NumbersAndSuffixes) {
  struct Case {
    const char* text;
    uint64_t value;
    int consumed;
  } cases[] = {
      {"4K", 4096, 2},
      {"1G", 1ull << 30, 2},
      {"0x10M", 16ull << 20, 5},
      {"K", 0, 0},
      {"2k", 2, 1},
      {"017", 15, 3},
      {"99999999999999999999", ~0ull, 20},
      {"0x", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = nullptr;
    EXPECT_EQ(parse_sized_number(c.text, &end), c.value);
    EXPECT_EQ(end - c.text, c.consumed);
    EXPECT_EQ(sized_number_end(c.text) - c.text, c.consumed);
  }
  const char* end = nullptr;
  EXPECT_EQ(parse_hex_number("ff", &end), 255u);
  EXPECT_EQ(parse_hex_number("0x1A", &end), 26u);
}

TEST(AttrText, IdentifiersAndPathTokens) {
  const char* end = nullptr;
  const char* text = "9ab";
  // No identifier gives an empty string, not null as copy_unquoted does, and end stays at the
  // start.
  EXPECT_EQ(take(copy_ident(text, &end)), "");
  EXPECT_EQ(end, text);
  const char* ident = "_a9.b";
  EXPECT_EQ(take(copy_ident(ident, &end)), "_a9");
  const char* path = "a/b_c.d";
  EXPECT_EQ(path_token_end(path) - path, 5);
  EXPECT_EQ(take(copy_path_token("\"x y\"z", &end)), "x y");
  EXPECT_STREQ(end, "z");
  // An unclosed quote ends at the line break, which is left unread.
  EXPECT_EQ(take(copy_path_token("\"x y\nz", &end)), "x y");
  EXPECT_EQ(*end, '\n');
  EXPECT_TRUE(scanner_is_word_char('"'));
  EXPECT_FALSE(scanner_is_word_char('/'));
  EXPECT_FALSE(is_ident_start(0xC4));
  EXPECT_STREQ(skip_blanks(" \t x"), "x");
  const char* trail = "ab \t ";
  EXPECT_EQ(trim_blanks_end(trail) - trail, 2);
}

}  // namespace
