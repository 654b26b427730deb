// Token classes, quote choice and name hashes.
#include "shared/gen_token.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(GenTokenTest, NeighbourClasses) {
  struct Row {
    int previous, ch, next;
    bool escapes, comments;
    int expected;
  };
  // The neighbours and the two flags decide the class. '(' is 12 before ')' but 5 before a letter,
  // '/' before '*' is 10 only with comments on, and a backslash is 8 with escapes on and 13
  // without. An apostrophe counts as a word character between letters but not after a blank.
  const Row rows[] = {
      {' ', 'x', ' ', false, false, 1},   {'(', 'x', ')', true, true, 1},   {'a', ' ', 'b', false, false, 2},
      {'a', '\n', 'b', false, false, 2},  {'a', '-', 'b', false, false, 9}, {'a', '\0', 'b', true, true, 0},
      {'a', '(', ')', false, false, 12},  {'a', '(', 'a', false, false, 5}, {'(', ')', 'a', false, false, 12},
      {'a', ')', 'a', false, false, 13},  {'(', 'x', 'a', false, false, 1}, {'(', '}', 'a', false, false, 5},
      {'(', ']', 'a', false, false, 5},   {'{', '}', 'a', false, false, 12}, {'a', '{', 'b', false, false, 6},
      {'[', ']', 'a', false, false, 12},  {'[', '+', 'a', false, false, 7}, {'/', '/', 'a', false, true, 10},
      {'/', '/', 'a', false, false, 13},  {'a', '/', '*', false, true, 10}, {'a', '/', 'b', false, true, 13},
      {'/', '*', 'a', false, true, 10},   {'a', '*', 'b', false, true, 13}, {'a', '*', '/', false, false, 13},
      {'a', '\\', 'b', true, false, 8},   {'a', '\\', 'b', false, false, 13}, {'\\', 'n', 'b', true, false, 8},
      {'n', '\'', 't', false, false, 1},  {' ', '\'', 't', false, false, 13}, {'a', '_', 'b', false, false, 1},
      {'a', ';', 'b', false, false, 3},   {'a', ',', 'b', false, false, 4}, {'a', '+', 'b', false, false, 13},
      {'a', 0x1E9, 'b', false, false, 1},  // only the low byte counts: 0xE9 is a word character
      {'a', 0x100, 'b', false, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("prev ") + std::to_string(r.previous) + " ch " + std::to_string(r.ch) + " next " +
                 std::to_string(r.next) + " escapes " + std::to_string(r.escapes) + " comments " +
                 std::to_string(r.comments));
    EXPECT_EQ(gen_token_class(r.previous, r.ch, r.next, r.escapes, r.comments), r.expected);
  }
}

TEST(GenTokenTest, CharacterTests) {
  for (int c = -200; c < 300; ++c) {
    SCOPED_TRACE(c);
    // Negative values and values above 255 must act like their low byte: -1 as 255, 256 as 0.
    const int b = c & 0xFF;
    const bool word = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '$' || b >= 0x80;
    EXPECT_EQ(gen_is_word_char(c), word ? 1 : 0);
    EXPECT_EQ(gen_is_operator_char(c), std::string("!&*+-/:<=>|").find(static_cast<char>(b)) != std::string::npos && b != 0 ? 9 : 0);
    // The order matters: zero comes first, and '_' joins the word characters only in this
    // function. A carriage return is not among the blanks and falls to 3.
    const int ident = b == 0 ? -1 : (word || b == '_') ? 0 : (b == '\t' || b == '\n' || b == ' ') ? 2 : 3;
    EXPECT_EQ(gen_ident_char_class(c), ident);
  }
}

TEST(GenTokenTest, QuoteChoice) {
  struct Row {
    const char* word;
    int expected;
  };
  // 0 means no quote. A double quote inside calls for single quotes, unless a blank is there too;
  // both kinds of quote without a blank give 0. Backquotes at both ends spare a word with blanks,
  // one at the start does not.
  const Row rows[] = {
      {"a b", '"'}, {"", '"'},        {"it's", '"'},    {"say \"x\"", '"'}, {"say\"x\"", '\''},
      {"abc", 0},   {"a'b\"c", 0},    {"`ls -l`", 0},   {"f(x)", '"'},      {"a;b", '"'},
      {"a\tb", '"'}, {"\xa0x", 0},  // a high byte is no blank, whatever the locale's table says
      {"`x", 0},    {"`x y", '"'},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.word);
    EXPECT_EQ(gen_choose_quote(r.word), r.expected);
  }
}

TEST(GenTokenTest, NameHashes) {
  EXPECT_EQ(gen_name_hash("", 0), 0);
  // Worked by hand from the table: x = c ^ table[s2 & 15]; s1 += x; s2 += s1.
  EXPECT_EQ(gen_name_hash("a", 1), 0x166969F7);
  // After "a", s2 ends in 7, so "b" uses table[7]; s1 becomes 0x17696959, and adding it to
  // 0x166969F7 gives the result.
  EXPECT_EQ(gen_name_hash("ab", 2), 0x2DD2D350);
  // As -1 the character flips the whole table word, not just its low byte; the sign bit is then
  // dropped.
  EXPECT_EQ(gen_name_hash("\xff", 1), 0x69969669) << "characters are signed";
  EXPECT_EQ(gen_name_hash("abcdefghi", 9), gen_name_hash_padded("abcdefghi", 9));
  EXPECT_NE(gen_name_hash("abcd", 4), gen_name_hash_padded("abcd", 4));
  EXPECT_EQ(gen_name_hash_padded("abcd", 4), gen_name_hash("abcd     ", 9));
  // Only positions 0-2, the middle three and the last three of a long name count.
  EXPECT_EQ(gen_name_hash("abcXYZdefghXYZijk", 17), gen_name_hash("abc____efg____ijk", 17));
  // Position 16 is among the last three, so changing it must change the hash.
  EXPECT_NE(gen_name_hash("abcXYZdefghXYZijk", 17), gen_name_hash("abcXYZdefghXYZijj", 17));
  for (const char* name : {"x", "longer_name_here", "\x80\x81\x82"}) {
    SCOPED_TRACE(name);
    const auto n = static_cast<int32_t>(std::string(name).size());
    EXPECT_GE(gen_name_hash(name, n), 0);
    EXPECT_GE(gen_name_hash_padded(name, n), 0);
  }
}

}  // namespace
