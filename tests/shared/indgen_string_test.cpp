// Tests of the byte-string functions: tables of cases per family, with the C
// runtime's strcmp/strncmp/strstr/strtoull as references where they apply.
#include "shared/indgen_string.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/lib_blocks.h"

#include "shared/indgen_alloc.h"
#include "support/message_capture.h"

namespace {

// Owns a string handed back by the library.
using test_support::take;

// Reduces a comparison result to -1, 0 or 1, because the C runtime promises only the sign of
// strcmp and strncmp. Where a library function is compared without it, the exact value is part of
// what is tested.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

using test_support::FreeRecorder;

// The expected column holds exact return values, not just true or false: the gen_is_blank_char
// rows want 2 for a hit, the others 1. Negative arguments are high bytes as a signed char delivers
// them: -96 is 0xA0, which is no space, and -23 is 0xE9, which is a token break.
TEST(StringClasses, EdgeValues) {
  struct Case {
    const char* name;
    // The classifiers share one signature, so a plain function pointer lets a single loop drive
    // them all.
    int (*fn)(int);
    int arg;
    int expected;
  };
  // The "low 8 bits" rows pass values above 0xFF: 0x120 keeps 0x20, a space, and 0x15C keeps 0x5C,
  // a backslash. The other rows probe neighbours of each class, such as '[' right after 'Z', or 33
  // and 126 just inside the range of characters that do not break a token.
  const Case cases[] = {
      {"isspace tab", gen_isspace, 9, 1},
      {"isspace lf", gen_isspace, 10, 1},
      {"isspace vt", gen_isspace, 11, 0},
      {"isspace ff", gen_isspace, 12, 1},
      {"isspace cr", gen_isspace, 13, 1},
      {"isspace space", gen_isspace, 32, 1},
      {"isspace high byte", gen_isspace, 0xA0, 0},
      {"isspace negative", gen_isspace, -96, 0},
      {"isalnum z", gen_isalnum, 'z', 1},
      {"isalnum Z", gen_isalnum, 'Z', 1},
      {"isalnum 9", gen_isalnum, '9', 1},
      {"isalnum _", gen_isalnum, '_', 0},
      {"isalnum e-acute", gen_isalnum, 0xE9, 0},
      {"isupper A", gen_isupper, 'A', 1},
      {"isupper a", gen_isupper, 'a', 0},
      {"isupper [", gen_isupper, '[', 0},
      {"isblank space", gen_isblank, ' ', 1},
      {"isblank tab", gen_isblank, '\t', 1},
      {"isblank lf", gen_isblank, '\n', 0},
      {"token break ;", gen_is_token_break, ';', 1},
      {"token break 32", gen_is_token_break, 32, 1},
      {"token break 0", gen_is_token_break, 0, 1},
      {"token break !", gen_is_token_break, 33, 0},
      {"token break ~", gen_is_token_break, 126, 0},
      {"token break del", gen_is_token_break, 127, 1},
      {"token break signed high byte", gen_is_token_break, -23, 1},
      {"blank char space", gen_is_blank_char, ' ', 2},
      {"blank char tab", gen_is_blank_char, '\t', 2},
      {"blank char lf", gen_is_blank_char, '\n', 2},
      {"blank char cr", gen_is_blank_char, '\r', 0},
      {"blank char low 8 bits", gen_is_blank_char, 0x120, 2},
      {"blank char x", gen_is_blank_char, 'x', 0},
      {"separator slash", gen_is_path_separator, '/', 1},
      {"separator backslash", gen_is_path_separator, '\\', 1},
      {"separator low 8 bits", gen_is_path_separator, 0x15C, 1},
      {"separator colon", gen_is_path_separator, ':', 0},
  };
  for (const Case& c : cases) {
    // Every row fails on the same source line, so the trace is what tells which row it was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fn(c.arg), c.expected);
  }
}

// Null and the empty string differ here: null is not blank, the empty string is. Only space and
// tab count as blank, so a line feed makes the result 0, although gen_is_blank_char accepts it.
TEST(StringTests, BlankBomAndLength) {
  EXPECT_EQ(gen_is_blank_string(nullptr), 0);
  EXPECT_EQ(gen_is_blank_string(""), 1);
  EXPECT_EQ(gen_is_blank_string(" \t "), 1);
  EXPECT_EQ(gen_is_blank_string(" \n"), 0);
  EXPECT_EQ(gen_is_blank_string(" x"), 0);
  EXPECT_EQ(gen_utf8_bom_length("\xEF\xBB\xBFtext"), 3);
  // Two of the three mark bytes count for nothing: the result is 3 or 0, never a partial length.
  EXPECT_EQ(gen_utf8_bom_length("\xEF\xBB"), 0);
  EXPECT_EQ(gen_utf8_bom_length("text"), 0);
  EXPECT_EQ(gen_utf8_bom_length(nullptr), 0);
  EXPECT_EQ(gen_strlen_int("abcd"), 4);
  EXPECT_EQ(gen_strlen_int(""), 0);
}

// Two nulls are equal, while null against any text, even the empty string, is not. The bounded
// forms follow the same rule when n is above 0.
TEST(StringEquality, Table) {
  // The unscoped enum converts to an integer, which lets the trace print it: 0 is streq, 1
  // strequal, 2 strneq, 3 strnequal.
  enum Fn { streq, strequal, strneq, strnequal };
  struct Case {
    Fn fn;
    const char* a;
    const char* b;
    // Read only for strneq and strnequal; the rows of the two unbounded functions carry a 0 that
    // is not passed on.
    uint64_t n;
    int expected;
  };
  const Case cases[] = {
      {strequal, nullptr, nullptr, 0, 1},
      {strequal, "abc", nullptr, 0, 0},
      {strequal, nullptr, "abc", 0, 0},
      {strequal, "ABC", "abc", 0, 1},
      {strequal, "ABC", "abcd", 0, 0},
      {strequal, "[", "{", 0, 0},  // only letters fold
      {streq, "ABC", "abc", 0, 0},
      {streq, "abc", "abc", 0, 1},
      {streq, nullptr, nullptr, 0, 1},
      {streq, "", nullptr, 0, 0},
      {strneq, "abcx", "abcy", 3, 1},
      {strneq, "abcx", "abcy", 4, 0},
      {strneq, "ab", "ab", 10, 1},   // both end together before n
      {strneq, "ab", "abc", 10, 0},
      {strneq, "a", "b", 0, 1},      // n = 0 is always equal
      {strneq, nullptr, nullptr, 5, 1},
      {strneq, "a", nullptr, 5, 0},
      {strnequal, "ABcx", "abCy", 3, 1},
      {strnequal, "ABcx", "abCy", 4, 0},
      {strnequal, "x", nullptr, 1, 0},
  };
  for (const Case& c : cases) {
    // Null is spelled out in the trace, so that a failing null row can be told from an
    // empty-string row.
    SCOPED_TRACE(testing::Message() << c.fn << " '" << (c.a ? c.a : "(null)") << "' '"
                                    << (c.b ? c.b : "(null)") << "' n=" << c.n);
    int got = 0;
    switch (c.fn) {
      case streq: got = gen_streq(c.a, c.b); break;
      case strequal: got = gen_strequal(c.a, c.b); break;
      case strneq: got = gen_strneq(c.a, c.b, c.n); break;
      case strnequal: got = gen_strnequal(c.a, c.b, c.n); break;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Ordering treats null as the empty string: gen_strcmp(nullptr, "") is 0, although gen_streq tells
// the two apart. The rows also fix how high bytes sort, which differs between gen_strcmp and the
// other three functions.
TEST(StringCompare, Table) {
  enum Fn { cmp, casecmp, ncmp, ncasecmp };
  struct Case {
    Fn fn;
    const char* a;
    const char* b;
    // Wide enough for both bounded functions: gen_strncmp gets it narrowed to 32 bits,
    // gen_strncasecmp gets it as it is.
    int64_t n;
    int expected;  // sign for cmp, exact value for the others
  };
  // High bytes are the delicate part. For gen_strcmp 0xE9 is 233 and sorts after 'z' (122); for
  // gen_strcasecmp it is -23 and sorts before 'a' (97). The end of a string is decided first,
  // though: "ab" is smaller than "ab\xE9" even though -23 is below the terminator's 0. For the
  // bounds, "abc" and "abd" first differ at the third character, so n = 2 gives 0 and n = 3 gives
  // -1; a zero or negative n gives 0.
  const Case cases[] = {
      {cmp, nullptr, "", 0, 0},
      {cmp, nullptr, "a", 0, -1},
      {cmp, "b", nullptr, 0, 1},
      {cmp, "ab\xE9", "abz", 0, 1},  // the runtime's strcmp: bytes unsigned
      {casecmp, "abc", "ABD", 0, -1},
      {casecmp, "ABC", "abc", 0, 0},
      {casecmp, "ab\xE9", "ab", 0, 1},
      {casecmp, "ab", "ab\xE9", 0, -1},
      {casecmp, "a\xE9", "aa", 0, -1},  // signed bytes order before ASCII
      {casecmp, "a", "a\xE9", 0, -1},  // the ended string is the smaller
      {casecmp, "[", "a", 0, -1},      // '[' (91) against folded 'a' (97)
      {casecmp, "[", "A", 0, -1},
      {casecmp, nullptr, nullptr, 0, 0},
      {ncmp, "abc", "abd", 0, 0},
      {ncmp, "abc", "abd", 2, 0},
      {ncmp, "abc", "abd", 3, -1},
      {ncmp, "abd", "abc", -4, 0},
      {ncmp, "abc", "ABC", 1, 1},
      {ncmp, "ab", "abc", 5, -1},
      {ncmp, "\x80", "a", 1, -1},
      {ncasecmp, "ABC", "abd", 2, 0},
      {ncasecmp, "ABC", "abd", 3, -1},
      {ncasecmp, "abc", "ABC", 100, 0},
      {ncasecmp, "b", "A", 1, 1},
      {ncasecmp, "b", "A", 0, 0},
      {ncasecmp, nullptr, "x", 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fn << " '" << (c.a ? c.a : "(null)") << "' '"
                                    << (c.b ? c.b : "(null)") << "' n=" << c.n);
    switch (c.fn) {
      // Only gen_strcmp is reduced to its sign; the three below must return exactly -1, 0 or 1.
      case cmp: EXPECT_EQ(sign(gen_strcmp(c.a, c.b)), c.expected); break;
      case casecmp: EXPECT_EQ(gen_strcasecmp(c.a, c.b), c.expected); break;
      case ncmp: EXPECT_EQ(gen_strncmp(c.a, c.b, static_cast<int32_t>(c.n)), c.expected); break;
      case ncasecmp: EXPECT_EQ(gen_strncasecmp(c.a, c.b, c.n), c.expected); break;
    }
  }
}

// On ASCII text the bounded comparisons agree in sign with the runtime's.
TEST(StringCompare, AgreesWithRuntimeOnAscii) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing round
  // comes back on every run.
  std::mt19937 rng(20240611);
  // '[' (91) lies between the upper-case and the lower-case letters, so it shows the direction of
  // folding: against 'A' it is smaller once 'A' becomes 'a' (97), but would be larger than an
  // unfolded 'A' (65).
  const char alphabet[] = "aAbB[";
  // Texts of 0 to 4 characters over five symbols are short enough that equal pairs and shared
  // prefixes turn up often. The index stays below 5, so the array's terminator is never picked.
  auto random_text = [&] {
    std::string s(rng() % 5, 'a');
    for (char& ch : s) ch = alphabet[rng() % 5];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string a = random_text();
    const std::string b = random_text();
    // Runs from 0 to 5, one more than the longest text, so the bound can fall before, on or past
    // the end of both strings.
    const int n = static_cast<int>(rng() % 6);
    SCOPED_TRACE("'" + a + "' '" + b + "' n=" + std::to_string(n));
    // The library side is not passed through sign(): gen_strncmp has to return -1, 0 or 1 itself,
    // while the runtime may return any value of the right sign.
    EXPECT_EQ(gen_strncmp(a.c_str(), b.c_str(), n), sign(std::strncmp(a.c_str(), b.c_str(), n)));
    EXPECT_EQ(gen_strneq(a.c_str(), b.c_str(), n), std::strncmp(a.c_str(), b.c_str(), n) == 0 ? 1 : 0);
    EXPECT_EQ(sign(gen_strcmp(a.c_str(), b.c_str())), sign(std::strcmp(a.c_str(), b.c_str())));
    // Lower-case copies turn the runtime's case-sensitive functions into a reference for the
    // case-blind ones. The folding is plain ASCII arithmetic, 'A' (65) + 32 = 'a' (97), so it does
    // not depend on the locale.
    std::string la = a;
    std::string lb = b;
    for (char& ch : la) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    for (char& ch : lb) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    EXPECT_EQ(gen_strncasecmp(a.c_str(), b.c_str(), n),
              sign(std::strncmp(la.c_str(), lb.c_str(), n)));
    EXPECT_EQ(gen_strcasecmp(a.c_str(), b.c_str()), sign(std::strcmp(la.c_str(), lb.c_str())));
    EXPECT_EQ(gen_strequal(a.c_str(), b.c_str()), la == lb ? 1 : 0);
  }
}

// An empty affix matches any non-null text. Null matches only null in the gen_strprefix and
// gen_strsuffix rows, and gen_strcaseprefix refuses a null text even for an empty prefix.
TEST(StringAffixes, Table) {
  enum Fn { prefix, nprefix, caseprefix, ncaseprefix, suffix };
  struct Case {
    Fn fn;
    const char* s;
    const char* affix;
    // Counts characters of the affix, and is read only by the two bounded functions. Zero or a
    // negative count compares nothing and so matches.
    int32_t n;
    int expected;
  };
  // A bound larger than the affix is harmless, but a text that ends too early is not: "ab" with n
  // = 10 is a prefix of "abc", while "abc" with n = 3 is not a prefix of "ab". An affix longer
  // than the text never matches, as with ".txt" against "txt".
  const Case cases[] = {
      {prefix, nullptr, nullptr, 0, 1},
      {prefix, nullptr, "a", 0, 0},
      {prefix, "abc", "", 0, 1},
      {prefix, "abc", "ab", 0, 1},
      {prefix, "abc", "abcd", 0, 0},
      {prefix, "abc", "AB", 0, 0},
      {caseprefix, "abc", "AB", 0, 1},
      {caseprefix, "abc", "ABX", 0, 0},
      {caseprefix, nullptr, "", 0, 0},
      {nprefix, "abc", "abx", 2, 1},
      {nprefix, "abc", "abx", 3, 0},
      {nprefix, "ab", "abc", 3, 0},
      {nprefix, "abc", "ab", 10, 1},   // all of a shorter prefix
      {nprefix, "abc", "x", 0, 1},
      {nprefix, "abc", "x", -1, 1},
      {nprefix, nullptr, "x", 1, 0},
      {ncaseprefix, "ABC", "abx", 2, 1},
      {ncaseprefix, "ABC", "abx", 3, 0},
      {suffix, "file.txt", ".txt", 0, 1},
      {suffix, "txt", ".txt", 0, 0},
      {suffix, "file.TXT", ".txt", 0, 0},
      {suffix, "file", "", 0, 1},
      {suffix, nullptr, nullptr, 0, 1},
      {suffix, nullptr, "x", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fn << " '" << (c.s ? c.s : "(null)") << "' '"
                                    << (c.affix ? c.affix : "(null)") << "' n=" << c.n);
    int got = 0;
    switch (c.fn) {
      case prefix: got = gen_strprefix(c.s, c.affix); break;
      case nprefix: got = gen_strnprefix(c.s, c.affix, c.n); break;
      case caseprefix: got = gen_strcaseprefix(c.s, c.affix); break;
      case ncaseprefix: got = gen_strncaseprefix(c.s, c.affix, c.n); break;
      case suffix: got = gen_strsuffix(c.s, c.affix); break;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The empty needle is where the four functions part ways: gen_strstr gives null, gen_strcasestr
// gives the start of a non-empty text but null for an empty one, and the backward searches give
// the end of the text, offset 3 in "abc". Code that swaps one for another has to allow for this.
TEST(StringSearch, Table) {
  enum Fn { fwd, casefwd, back, caseback };
  struct Case {
    Fn fn;
    const char* haystack;
    const char* needle;
    // An offset can be written in a constant table, and it also demands that the result point into
    // the haystack itself rather than into a copy.
    ptrdiff_t expected;  // offset into the haystack, -1 for null
  };
  const Case cases[] = {
      {fwd, "abc", "", -1},
      {fwd, "abcabc", "bc", 1},
      {fwd, "abc", "abcd", -1},
      {fwd, "abc", "C", -1},
      {fwd, nullptr, "a", -1},
      {fwd, "abc", nullptr, -1},
      {casefwd, "abc", "", 0},
      {casefwd, "", "", -1},
      {casefwd, "xABcab", "abC", 1},
      {casefwd, "ab", "abc", -1},
      {back, "abcabc", "bc", 4},
      {back, "abc", "", 3},
      {back, "", "", 0},
      {back, "abc", "abc", 0},
      {back, "ab", "abc", -1},
      {back, "abcabc", "BC", -1},
      {back, nullptr, "", -1},
      {caseback, "abCabc", "BC", 4},
      {caseback, "aBcAbx", "ab", 3},
      {caseback, "abc", "", 3},
      {caseback, "abc", "x", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fn << " '" << (c.haystack ? c.haystack : "(null)")
                                    << "' '" << (c.needle ? c.needle : "(null)") << "'");
    const char* got = nullptr;
    switch (c.fn) {
      case fwd: got = gen_strstr(c.haystack, c.needle); break;
      case casefwd: got = gen_strcasestr(c.haystack, c.needle); break;
      case back: got = gen_strrstr(c.haystack, c.needle); break;
      case caseback: got = gen_strrcasestr(c.haystack, c.needle); break;
    }
    // Null is sorted out before the subtraction, since a difference with a null pointer has no
    // defined value.
    EXPECT_EQ(got == nullptr ? -1 : got - c.haystack, c.expected);
  }
}

// Forward search against the runtime's strstr; backward search against a
// scan of every position.
TEST(StringSearch, AgreesWithReferenceOnRandomText) {
  std::mt19937 rng(77);
  // Three symbols, two of them the same letter in different case, make repeated and overlapping
  // hits common and would expose a search that folds case.
  auto random_text = [&](size_t max) {
    std::string s(rng() % (max + 1), 'a');
    for (char& ch : s) ch = "abA"[rng() % 3];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string h = random_text(8);
    std::string n = random_text(3);
    // An empty needle is replaced, because the references disagree with the library there: strstr
    // returns the haystack where gen_strstr returns null. The table above covers those cases.
    if (n.empty()) n = "a";
    SCOPED_TRACE("'" + h + "' '" + n + "'");
    EXPECT_EQ(gen_strstr(h.c_str(), n.c_str()), std::strstr(h.c_str(), n.c_str()));
    // rfind gives the last start position even when hits overlap: for "aa" in "aaa" it is 1, not
    // 0.
    const size_t last = h.rfind(n);
    const char* expected = last == std::string::npos ? nullptr : h.c_str() + last;
    // Both sides are char pointers, and EXPECT_EQ compares their addresses, so the right text at
    // the wrong position still fails.
    EXPECT_EQ(gen_strrstr(h.c_str(), n.c_str()), expected);
  }
}

// Runs of delimiters count as one and leading ones are skipped, so no empty token appears. The
// caller walks on by passing rest back in, until rest becomes null. The texts are local arrays
// rather than literals, so that a delimiter may be overwritten with a terminator.
TEST(StringSplit, StrtokWalksTokens) {
  char buf[] = ",,a,,b";
  char* rest = buf;
  // In ",,a,,b" the two leading commas are skipped and "a" is cut off at the comma behind it. That
  // one comma is used up, so rest is ",b"; the next call skips the other comma, finds "b" and,
  // having met the end, sets rest to null.
  char* token = gen_strtok(buf, ",", &rest);
  ASSERT_NE(token, nullptr);
  EXPECT_STREQ(token, "a");
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest, ",b");
  token = gen_strtok(rest, ",", &rest);
  ASSERT_NE(token, nullptr);
  EXPECT_STREQ(token, "b");
  EXPECT_EQ(rest, nullptr);

  // With nothing but delimiters there is no token, yet rest is still set to null, so a loop that
  // tests either one ends.
  char only_delims[] = ",,";
  rest = only_delims;
  EXPECT_EQ(gen_strtok(only_delims, ",", &rest), nullptr);
  EXPECT_EQ(rest, nullptr);

  // An empty delimiter set makes the whole text one token, returned at its own address and
  // unchanged.
  char whole[] = "a,b";
  rest = whole;
  EXPECT_EQ(gen_strtok(whole, "", &rest), whole);
  EXPECT_STREQ(whole, "a,b");
  EXPECT_EQ(rest, nullptr);

  // A null text returns null without writing rest, unlike the text of delimiters only.
  char* untouched = whole;
  EXPECT_EQ(gen_strtok(nullptr, ",", &untouched), nullptr);
  EXPECT_EQ(untouched, whole);

  // Each character of the set is a delimiter by itself: the space is skipped at the front and the
  // ';' ends the token. The rest pointer may be null if the caller wants only one token.
  char two_sets[] = " x;y";
  EXPECT_STREQ(gen_strtok(two_sets, "; ", nullptr), "x");
}

// Unlike gen_strtok, each delimiter ends a field, so two in a row enclose an empty one: "a,,b"
// gives "a", "" and "b". The last field is marked by rest turning null.
TEST(StringSplit, StrsepKeepsEmptyFields) {
  char buf[] = "a,,b";
  char* rest = nullptr;
  char* field = gen_strsep(buf, ",", &rest);
  EXPECT_STREQ(field, "a");
  field = gen_strsep(rest, ",", &rest);
  EXPECT_STREQ(field, "");
  field = gen_strsep(rest, ",", &rest);
  EXPECT_STREQ(field, "b");
  EXPECT_EQ(rest, nullptr);

  // Null and empty texts both give null and leave rest as it was.
  char* untouched = buf;
  EXPECT_EQ(gen_strsep(nullptr, ",", &untouched), nullptr);
  char empty[] = "";
  EXPECT_EQ(gen_strsep(empty, ",", &untouched), nullptr);
  EXPECT_EQ(untouched, buf);

  // An empty delimiter set gives null and clears rest, where gen_strtok would hand back the whole
  // text.
  char no_set[] = "a,b";
  rest = no_set;
  EXPECT_EQ(gen_strsep(no_set, "", &rest), nullptr);
  EXPECT_EQ(rest, nullptr);

  // After a trailing delimiter rest points at the terminator instead of being null. A further call
  // on that empty text gives null and does not touch rest, so a loop must also stop on a null
  // field; the empty last field is not reported.
  char trailing[] = "a,";
  EXPECT_STREQ(gen_strsep(trailing, ",", &rest), "a");
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest, "");
}

TEST(StringUrl, Table) {
  struct Case {
    const char* name;
    int is_url;
    // Null also tells the loop that the host, path and scheme functions must all report nothing
    // for this row.
    const char* host;  // null: no "://"
    const char* path;
    const char* scheme;
  };
  const Case cases[] = {
      {"x://host/y", 1, "host", "/y", "x"},
      {"x://host/p", 1, "host", "/p", "x"},
      {"a/b://c", 0, "c", "", "a/b"},
      {"a:b://c", 0, "c", "", "a:b"},
      {"://h", 1, "h", "", ""},
      {"http://", 1, "", "", "http"},
      {"x://h:80/a/b", 1, "h:80", "/a/b", "x"},
      {"plain/name", 0, nullptr, nullptr, nullptr},
      {"c:\\dir", 0, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gen_is_url(c.name), c.is_url);
    // A value that no row expects, so the check on names without "://" can see that the length was
    // left unwritten.
    uint64_t length = 999;
    const char* host = gen_url_host(c.name, &length);
    const auto host_dup = take(gen_url_host_dup(c.name));
    const char* path = gen_url_path(c.name);
    const auto scheme = take(gen_url_scheme_dup(c.name));
    if (c.host == nullptr) {
      EXPECT_EQ(host, nullptr);
      EXPECT_EQ(length, 999u);
      EXPECT_FALSE(host_dup);
      EXPECT_EQ(path, nullptr);
      EXPECT_FALSE(scheme);
      continue;
    }
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(std::string(host, length), c.host);
    EXPECT_EQ(host_dup.value_or("(null)"), c.host);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, c.path);
    // The path starts exactly where the host stops. Without a path it is the name's terminator, an
    // empty string rather than null.
    EXPECT_EQ(path, host + length);
    EXPECT_EQ(scheme.value_or("(null)"), c.scheme);
  }
  EXPECT_EQ(gen_is_url(nullptr), 0);
  EXPECT_EQ(gen_url_host(static_cast<const char*>(nullptr), nullptr), nullptr);
  const char* with_path = "x://host/p";
  EXPECT_EQ(gen_url_host(with_path, nullptr), with_path + 4);
}

// The classes are 0 for upper-case letters only, 1 for lower-case only, 2 for both and 3 for no
// letters at all. Digits and other characters do not count, so "ABC1" is 0, and null is classed
// like the empty string.
TEST(StringCase, ClassAndConversions) {
  struct Case {
    const char* s;
    int cls;
    const char* lower;
    const char* upper;
  };
  // The row of punctuation takes the direct neighbours of the letter ranges, '@' (64), '[' (91),
  // '`' (96) and '{' (123), where a range check that is off by one would show.
  const Case cases[] = {
      {"123", 3, "123", "123"},
      {"", 3, "", ""},
      {"ABC1", 0, "abc1", "ABC1"},
      {"abc", 1, "abc", "ABC"},
      {"aB", 2, "ab", "AB"},
      {"Ab\xC9\xE9", 2, "ab\xC9\xE9", "AB\xC9\xE9"},  // only ASCII letters change
      {"[`{@]", 3, "[`{@]", "[`{@]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(gen_strcase_class(c.s), c.cls);
    EXPECT_EQ(take(gen_strlower_dup(c.s)).value_or("(null)"), c.lower);
    EXPECT_EQ(take(gen_strupper_dup(c.s)).value_or("(null)"), c.upper);
  }
  EXPECT_EQ(gen_strcase_class(nullptr), 3);
  EXPECT_EQ(gen_strlower_dup(nullptr), nullptr);
  EXPECT_EQ(gen_strupper_dup(nullptr), nullptr);
}

// Builders of new strings, each with its expected result (nullopt: null).
TEST(StringBuild, Table) {
  using Maker = std::function<char*()>;
  struct Case {
    const char* name;
    // The call is wrapped so that it runs inside the loop, under its row's trace, and its result
    // is released there.
    Maker make;
    // Null and the empty string are different results and have to stay apart: gen_strcat3 with
    // only nulls gives null, gen_strcat4 with only nulls gives "".
    std::optional<std::string> expected;
  };
  // There is no terminator, so gen_strndup with a count of 3 must stop by the count alone. The
  // array is static so that the lambda can use it without a capture.
  static const char abc_unterminated[3] = {'a', 'b', 'c'};
  // Rows that are easy to break: gen_strcat2 turns "" plus null into null, but "" plus "x" into
  // "x". In gen_strjoin_char the separator appears only if both sides are non-null, so "a" and ""
  // give "a/" while "a" and null give "a"; a '\0' separator adds nothing. A negative count gives
  // null in gen_strndup, and so it does in gen_strncat2 after an empty first part.
  const std::vector<Case> cases = {
      {"strdup", [] { return gen_strdup("abc"); }, "abc"},
      {"strdup null", [] { return gen_strdup(nullptr); }, std::nullopt},
      {"strndup 5", [] { return gen_strndup("abc", 5); }, "abc"},
      {"strndup 2", [] { return gen_strndup("abc", 2); }, "ab"},
      {"strndup 0", [] { return gen_strndup("abc", 0); }, ""},
      {"strndup -1", [] { return gen_strndup("abc", -1); }, std::nullopt},
      {"strndup null", [] { return gen_strndup(nullptr, 3); }, std::nullopt},
      {"strndup unterminated", [] { return gen_strndup(abc_unterminated, 3); }, "abc"},
      {"strcat2 null null", [] { return gen_strcat2(nullptr, nullptr); }, std::nullopt},
      {"strcat2 empty x", [] { return gen_strcat2("", "x"); }, "x"},
      {"strcat2 a null", [] { return gen_strcat2("a", nullptr); }, "a"},
      {"strcat2 empty null", [] { return gen_strcat2("", nullptr); }, std::nullopt},
      {"strcat2 a empty", [] { return gen_strcat2("a", ""); }, "a"},
      {"strcat2 ab cd", [] { return gen_strcat2("ab", "cd"); }, "abcd"},
      {"strncat2 a s 2", [] { return gen_strncat2("a", "xyz", 2); }, "axy"},
      {"strncat2 a s 9", [] { return gen_strncat2("a", "xyz", 9); }, "axyz"},
      {"strncat2 a s 0", [] { return gen_strncat2("a", "xyz", 0); }, "a"},
      {"strncat2 a null", [] { return gen_strncat2("a", nullptr, 3); }, "a"},
      {"strncat2 null s", [] { return gen_strncat2(nullptr, "xyz", 2); }, "xy"},
      {"strncat2 empty s -1", [] { return gen_strncat2("", "xyz", -1); }, std::nullopt},
      {"strcat3 all", [] { return gen_strcat3("a", "b", "c"); }, "abc"},
      {"strcat3 null b c", [] { return gen_strcat3(nullptr, "b", "c"); }, "bc"},
      {"strcat3 a null c", [] { return gen_strcat3("a", nullptr, "c"); }, "ac"},
      {"strcat3 null null c", [] { return gen_strcat3(nullptr, nullptr, "c"); }, "c"},
      {"strcat3 all null", [] { return gen_strcat3(nullptr, nullptr, nullptr); }, std::nullopt},
      {"strcat3 empty parts", [] { return gen_strcat3("", "", ""); }, ""},
      {"strcat4 null a null b", [] { return gen_strcat4(nullptr, "a", nullptr, "b"); }, "ab"},
      {"strcat4 all null",
       [] { return gen_strcat4(nullptr, nullptr, nullptr, nullptr); }, ""},
      {"strcat5", [] { return gen_strcat5("1", "2", "3", "4", "5"); }, "12345"},
      {"strcat6", [] { return gen_strcat6("1", "2", nullptr, "4", "5", "6"); }, "12456"},
      {"strcat7", [] { return gen_strcat7("1", "2", "3", "4", "5", "6", "7"); }, "1234567"},
      {"strcat8",
       [] { return gen_strcat8("1", "2", "3", "4", "5", "6", "7", "8"); }, "12345678"},
      {"strcat9",
       [] { return gen_strcat9("1", "2", "3", "4", "5", "6", "7", "8", "9"); }, "123456789"},
      {"join a nul b", [] { return gen_strjoin_char("a", '\0', "b"); }, "ab"},
      {"join a / empty", [] { return gen_strjoin_char("a", '/', ""); }, "a/"},
      {"join empty / x", [] { return gen_strjoin_char("", '/', "x"); }, "/x"},
      {"join null / x", [] { return gen_strjoin_char(nullptr, '/', "x"); }, "x"},
      {"join a / null", [] { return gen_strjoin_char("a", '/', nullptr); }, "a"},
      {"join null / null", [] { return gen_strjoin_char(nullptr, '/', nullptr); }, std::nullopt},
      {"join a / b", [] { return gen_strjoin_char("a", '/', "b"); }, "a/b"},
      {"cat int -5", [] { return gen_strcat_int("n", -5); }, "n-5"},
      {"cat int min", [] { return gen_strcat_int("n", INT32_MIN); }, "n-2147483648"},
      {"cat int max", [] { return gen_strcat_int("", INT32_MAX); }, "2147483647"},
      {"cat int 0", [] { return gen_strcat_int(nullptr, 0); }, "0"},
      {"join long", [] { return gen_strjoin_char_long("x", '_', 42); }, "x_42"},
      {"join long null", [] { return gen_strjoin_char_long(nullptr, '_', 7); }, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(take(c.make()), c.expected);
  }
}

// The _free twins give the same result, release their first argument after
// building it (the other parts may point into it), and leave null alone.
TEST(StringBuild, FreeTwinsReleaseFirstArgumentAfterBuilding) {
  using Maker = std::function<char*(char*)>;
  struct Case {
    const char* name;
    Maker make;  // receives the first argument "ab"
    std::string expected;
  };
  // Many rows pass the first argument, or a pointer into it, as a later part as well. With
  // gen_strdup_free(a, a + 1) the text "b" lies inside the block to be released, so releasing
  // before copying would read freed memory.
  const std::vector<Case> cases = {
      {"strdup_free", [](char* a) { return gen_strdup_free(a, a + 1); }, "b"},
      {"strndup_free", [](char* a) { return gen_strndup_free(a, a, 1); }, "a"},
      {"strcat2_free", [](char* a) { return gen_strcat2_free(a, a); }, "abab"},
      {"strncat2_free", [](char* a) { return gen_strncat2_free(a, a + 1, 5); }, "abb"},
      {"strcat3_free", [](char* a) { return gen_strcat3_free(a, "-", a); }, "ab-ab"},
      {"strjoin_char_free", [](char* a) { return gen_strjoin_char_free(a, '/', a); }, "ab/ab"},
      {"strcat4_free", [](char* a) { return gen_strcat4_free(a, "1", "2", a); }, "ab12ab"},
      {"strcat5_free", [](char* a) { return gen_strcat5_free(a, "1", "2", "3", "4"); }, "ab1234"},
      {"strcat6_free",
       [](char* a) { return gen_strcat6_free(a, "1", "2", "3", "4", "5"); }, "ab12345"},
      {"strcat7_free",
       [](char* a) { return gen_strcat7_free(a, "1", "2", "3", "4", "5", "6"); }, "ab123456"},
      {"strcat8_free",
       [](char* a) { return gen_strcat8_free(a, "1", "2", "3", "4", "5", "6", "7"); },
       "ab1234567"},
      {"strcat9_free",
       [](char* a) { return gen_strcat9_free(a, "1", "2", "3", "4", "5", "6", "7", "8"); },
       "ab12345678"},
      {"strcat_int_free", [](char* a) { return gen_strcat_int_free(a, 12); }, "ab12"},
      {"strjoin_char_long_free",
       [](char* a) { return gen_strjoin_char_long_free(a, ':', -3); }, "ab:-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* first = gen_strdup("ab");
    // A new recorder for each row starts its count at zero, after the first argument has been
    // allocated.
    FreeRecorder freed;
    char* result = c.make(first);
    EXPECT_TRUE(freed.released(first));
    // Checked before take(), which releases the result and would raise the count to 2. Exactly one
    // release also means that building the string freed no other block the recorder can see.
    EXPECT_EQ(freed.count(), 1u);
    EXPECT_EQ(take(result).value_or("(null)"), c.expected);
  }
  FreeRecorder freed;
  EXPECT_EQ(take(gen_strcat2_free(nullptr, "x")).value_or("(null)"), "x");
  EXPECT_EQ(take(gen_strdup_free(nullptr, nullptr)), std::nullopt);
  EXPECT_EQ(freed.count(), 1u);  // only the one result, released by take()
}

// The variable owns its string, and an assignment replaces that string with a copy of the source.
// Assigning the variable to itself must do nothing, since the source is then the very block that
// would be released.
TEST(StringBuild, AssignReplacesUnlessSamePointer) {
  char* variable = gen_strdup("old");
  // Keeps the old address for the later checks; it is compared but never read through after the
  // block is released.
  char* const original = variable;
  {
    FreeRecorder freed;
    gen_strassign(&variable, variable);
    EXPECT_EQ(variable, original);
    EXPECT_EQ(freed.count(), 0u);
    // The source points into the old string without being equal to it, so the identity test does
    // not apply: "ld" is copied out of "old" first, and then the old block goes.
    gen_strassign(&variable, variable + 1);  // builds before releasing the old text
    EXPECT_STREQ(variable, "ld");
    EXPECT_TRUE(freed.released(original));
  }
  // Assigning null empties the variable, and the next call shows that a null variable can be
  // assigned to again.
  gen_strassign(&variable, nullptr);
  EXPECT_EQ(variable, nullptr);
  gen_strassign(&variable, "new");
  EXPECT_STREQ(variable, "new");

  gen_strnassign(&variable, variable, 2);  // no identity test: a fresh copy
  EXPECT_STREQ(variable, "ne");
  // A negative length leaves the variable null, in line with gen_strndup, which gives null for -1.
  gen_strnassign(&variable, "xyz", -1);
  EXPECT_EQ(variable, nullptr);
  gen_strnassign(&variable, "xyz", 5);
  EXPECT_EQ(take(variable).value_or("(null)"), "xyz");
}

// The value is limited to 32 bits whatever the size of the platform's long. Too large a number
// gives 0xFFFFFFFF with ERANGE, and the end pointer still moves past all its digits.
TEST(StringNumbers, StrtoulIs32BitsWithSaturation) {
  struct Case {
    const char* text;
    int base;
    uint32_t expected;
    ptrdiff_t end;  // offset of the stop position
    int error;  // errno afterwards: 0, ERANGE or EINVAL
  };
  // The range is checked before the sign is applied. "-5" is 2^32 - 5 = 0xFFFFFFFB and
  // "-4294967295" wraps to 1, both without an error, but "-4294967296" saturates instead of
  // wrapping to 0. The end offset includes skipped blanks, 2 + 2 = 4 for "  12abc", and is 0 if no
  // digit was found, even after a blank and a sign as in " -".
  const Case cases[] = {
      {"0", 10, 0, 1, 0},
      {"  12abc", 10, 12, 4, 0},
      {"0x1F", 0, 0x1F, 4, 0},
      {"017", 0, 15, 3, 0},
      {"zz", 36, 35 * 36 + 35, 2, 0},
      {"4294967295", 10, 0xFFFFFFFFu, 10, 0},
      {"4294967296", 10, 0xFFFFFFFFu, 10, ERANGE},
      {"0x100000000", 16, 0xFFFFFFFFu, 11, ERANGE},
      {"99999999999999999999999", 10, 0xFFFFFFFFu, 23, ERANGE},
      {"-1", 10, 0xFFFFFFFFu, 2, 0},
      {"-5", 10, 0xFFFFFFFBu, 2, 0},
      {"-4294967295", 10, 1, 11, 0},
      {"-4294967296", 10, 0xFFFFFFFFu, 11, ERANGE},
      {"-99999999999999999999999", 10, 0xFFFFFFFFu, 24, ERANGE},
      {"+7", 10, 7, 2, 0},
      {"", 10, 0, 0, 0},
      {"x", 10, 0, 0, 0},
      {" -", 10, 0, 0, 0},
      // Bases the runtime refuses: EINVAL, nothing consumed.
      {"12", 1, 0, 0, EINVAL},
      {"12", 37, 0, 0, EINVAL},
      {"12", -2, 0, 0, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    char* end = nullptr;
    // Cleared for each row, because a successful conversion does not reset errno and an earlier
    // ERANGE would still be there.
    errno = 0;
    EXPECT_EQ(gen_strtoul(c.text, &end, c.base), c.expected);
    EXPECT_EQ(end - c.text, c.end);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(gen_strtoul(c.text, nullptr, c.base), c.expected);
    // Within 32 bits the result is the low half of the 64-bit parse.
    if (c.error == 0) {
      EXPECT_EQ(gen_strtoul(c.text, nullptr, c.base),
                static_cast<uint32_t>(std::strtoull(c.text, nullptr, c.base)));
    }
  }
  // Starts as a non-null value, so the check proves that a null text makes the function store null
  // in the end pointer.
  char* end = reinterpret_cast<char*>(1);
  EXPECT_EQ(gen_strtoul(nullptr, &end, 10), 0u);
  EXPECT_EQ(end, nullptr);
}

// Values above INT32_MAX are still returned, with their bits reread as signed, but each one also
// produces a message. 2147483648 is 0x80000000 and so comes back as INT32_MIN.
TEST(StringNumbers, StrtoulIntReportsTruncation) {
  MessageSinkCapture capture;
  EXPECT_EQ(gen_strtoul_int("2147483647", nullptr, 10), INT32_MAX);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(gen_strtoul_int("2147483648", nullptr, 10), INT32_MIN);
  // ASSERT rather than EXPECT, because the next lines index the first message.
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].code, 3);
  EXPECT_EQ(capture.messages()[0].text, "result of strtoul() call truncated");
  // Reported too, although -1 looks right: the unsigned parse yields 4294967295, which does not
  // fit an int. The messages add up, so the count is now 2.
  EXPECT_EQ(gen_strtoul_int("-1", nullptr, 10), -1);
  EXPECT_EQ(capture.messages().size(), 2u);
}

// The pattern must cover the whole text up to length: '*' takes any run of characters, even an
// empty one, and '?' takes exactly one. A negative length never matches, not even against "*".
TEST(StringWildcard, Table) {
  struct Case {
    const char* pattern;
    const char* text;  // only its first length bytes are handed over
    // This and not a terminator ends the text: "abc" matches "abcd" with length 3 and fails with
    // length 4.
    int32_t length;
    int case_sensitive;
    int expected;
  };
  const Case cases[] = {
      {"a*c", "abbc", 4, 1, 1},
      {"a*", "a", 1, 1, 1},
      {"*", "", 0, 1, 1},
      {"?", "", 0, 1, 0},
      {"A?C", "abc", 3, 0, 1},
      {"A?C", "abc", 3, 1, 0},
      {"abc", "abcd", 3, 1, 1},
      {"abc", "abcd", 4, 1, 0},
      {"abcd", "abc", 3, 1, 0},
      {"", "", 0, 1, 1},
      {"", "a", 1, 1, 0},
      {"*", "*x", 2, 1, 1},    // a star in the text is still covered by the star
      {"*x", "*x", 2, 1, 1},
      {"a**", "a", 1, 1, 1},
      {"*b*", "abc", 3, 1, 1},
      {"*b", "abc", 3, 1, 0},
      {"??", "a", 1, 1, 0},
      {"a?", "ab", 2, 1, 1},
      {"*.TXT", "file.txt", 8, 0, 1},
      {"*.TXT", "file.txt", 8, 1, 0},
      {"[", "{", 1, 0, 0},        // '[' is no letter: no folding
      {"\xC9", "\xE9", 1, 0, 0},  // high bytes are no letters in the "C" locale
      {"a", "a", -1, 1, 0},
      {"*", "a", -1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.pattern << "' '" << c.text << "' " << c.length
                                    << " cs=" << c.case_sensitive);
    // The text is handed over in a block of exactly length bytes without a
    // terminator, so a read beyond length shows.
    const size_t bytes = c.length > 0 ? static_cast<size_t>(c.length) : 0;
    // For a length of 0 or -1 this is a block of zero bytes, which new still allocates and which
    // has no byte that may be read.
    std::unique_ptr<char[]> text(new char[bytes]);
    std::memcpy(text.get(), c.text, bytes);
    EXPECT_EQ(gen_wildcard_match(c.pattern, text.get(), c.length, c.case_sensitive), c.expected);
  }
}

// The match rule written the direct way, as the reference for the random
// table: at a star the rest is tried at every remaining text position, so it
// takes exponential time on many stars and serves only short cases.
int wildcard_reference(const char* pattern, const char* text, int32_t length,
                       int case_sensitive) {
  // Each pass uses up one pattern character, and each one that is not a star also uses up one text
  // character. A star hands the rest of the pattern to the recursive calls and returns, so the
  // loop never goes on past it.
  for (; *pattern != '\0'; ++pattern) {
    const char pc = *pattern;
    if (pc == '*') {
      // k runs up to length itself, because the star may swallow the whole text. With a negative
      // length the loop does not run and the result is 0, which is the rule that "*" does not
      // match a length of -1.
      for (int32_t k = 0; k <= length; ++k) {
        if (wildcard_reference(pattern + 1, text + k, length - k, case_sensitive)) return 1;
      }
      return 0;
    }
    // Has to come before the read of *text, which may point at a block of zero bytes.
    if (length <= 0) return 0;
    // Folding needs the letter test on the pattern character only: '[' (0x5B) and '{' (0x7B) also
    // differ in nothing but bit 0x20 and must stay different. If the pattern has a letter,
    // equality after folding already makes the text character the same letter.
    const char tc = *text;
    // Folding compares the characters as signed values with bit 0x20 set.
    const bool same = pc == tc ||
                      (case_sensitive == 0 && std::isalpha(static_cast<unsigned char>(pc)) &&
                       (pc | 0x20) == (tc | 0x20)) ||
                      pc == '?';
    if (!same) return 0;
    ++text;
    --length;
  }
  // The pattern is used up, so any text left over means no match. A negative length fails here
  // too, so an empty pattern does not match it.
  return length == 0 ? 1 : 0;
}

// Random short patterns and texts over stars, '?', letters of both cases, a
// non-letter pair that differs in bit 0x20 and bytes above 0x7F, with length
// bounds from -1 to the whole text, under both case rules. Half of the texts
// are made from their pattern so that matches are common.
TEST(StringWildcard, AgreesWithTheDirectRuleOnRandomCases) {
  // The star is listed twice to double its chance. The arrays have no terminator, so a '\0' can
  // never be drawn.
  const char pattern_chars[] = {'*', '*', '?', 'a', 'A', 'b', 'B', '[', '{', '\xE1', '\xC1'};
  const char text_chars[] = {'a', 'A', 'b', 'B', '[', '{', '*', '?', '\xE1', '\xC1'};
  std::mt19937 rng(28);
  // The array arrives by reference and keeps its size; its elements are single bytes, so sizeof is
  // also their number.
  auto pick = [&rng](const auto& set) { return set[rng() % sizeof set]; };
  int matches = 0;
  int mismatches = 0;
  constexpr int kCases = 6000;
  for (int i = 0; i < kCases; ++i) {
    std::string pattern;
    // The count is drawn once, in the loop's initialiser, and gives patterns of 0 to 8 characters.
    for (int n = static_cast<int>(rng() % 9); n > 0; --n) pattern += pick(pattern_chars);
    std::string text;
    if (rng() % 2 == 0) {
      for (int n = static_cast<int>(rng() % 11); n > 0; --n) text += pick(text_chars);
    } else {
      // Builds a text that tends to match: a star becomes 0 to 2 random characters, '?' one random
      // character, and any other character is copied, with the case of a letter flipped half of
      // the time. One in four of these is replaced at random, which makes near misses.
      for (const char pc : pattern) {
        if (pc == '*') {
          for (int n = static_cast<int>(rng() % 3); n > 0; --n) text += pick(text_chars);
        } else if (pc == '?' || rng() % 4 == 0) {
          text += pick(text_chars);
        } else {
          text += std::isalpha(static_cast<unsigned char>(pc)) && rng() % 2 == 0
                      ? static_cast<char>(pc ^ 0x20)
                      : pc;
        }
      }
    }
    // The whole text half of the time, else a bound from -1 up: a shorter
    // bound leaves the rest of the text out.
    const auto whole = static_cast<int32_t>(text.size());
    // The cast comes before the subtraction, so that -1 can result from unsigned arithmetic: for a
    // text of 3 characters the remainder is 0 to 4 and the bound -1 to 3.
    const int32_t length =
        rng() % 2 == 0 ? whole : static_cast<int32_t>(rng() % (text.size() + 2)) - 1;
    const int case_sensitive = static_cast<int>(rng() % 2);
    // Only the first length bytes are handed over, in a block of exactly that
    // size, so a read beyond length shows.
    const size_t bytes = length > 0 ? static_cast<size_t>(length) : 0;
    std::unique_ptr<char[]> exact(new char[bytes]);
    std::memcpy(exact.get(), text.data(), bytes);
    // The reference reads the same block of exact size, so it is held to the same bound as the
    // function under test.
    const int expected = wildcard_reference(pattern.c_str(), exact.get(), length, case_sensitive);
    EXPECT_EQ(gen_wildcard_match(pattern.c_str(), exact.get(), length, case_sensitive), expected)
        << "pattern '" << pattern << "' text '" << text.substr(0, bytes) << "' length " << length
        << " cs=" << case_sensitive;
    // The reference returns 1 or 0, so its results can be summed directly; the two totals serve
    // the check after the loop.
    matches += expected;
    mismatches += expected == 0 ? 1 : 0;
  }
  // Both outcomes are well represented, or the table would prove little.
  EXPECT_GT(matches, kCases / 10);
  EXPECT_GT(mismatches, kCases / 10);
}

// Forty stars against a text that does not match: the direct rule would try
// more placements of the stars than can ever be counted; this must return at
// once (it fails only by taking seconds).
TEST(StringWildcard, ManyStarsFinishAtOnce) {
  // The pattern becomes "*a" forty times and then 'b'. It can match only a text that ends in 'b',
  // and the text is 200 times 'a', so a simple backtracking search would try every placement
  // before giving up.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += 'b';
  const std::string text(200, 'a');
  // The steady clock cannot be set back or forward while the test runs, so an adjusted system time
  // does not spoil the measurement.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(gen_wildcard_match(pattern.c_str(), text.data(), 200, 1), 0);
  EXPECT_EQ(gen_wildcard_match(pattern.c_str(), text.data(), 200, 0), 0);
  // One limit covers both calls, with and without case. It is generous, so that a slow or busy
  // machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Only a space outside quotes ends the word, and exactly that one space is dropped: "a  b" leaves
// " b", and a leading space gives an empty word. A tab is an ordinary character.
TEST(StringFirstWord, Table) {
  struct Case {
    const char* line;
    const char* word;
    const char* rest;  // null: the word ran to the end
  };
  // Quotes around the whole word are removed, those in its middle stay, as in x"a b"y. A backslash
  // keeps the next quote from opening or closing a quoted part and itself remains in the word:
  // a\"b c splits at the space, because the escaped quote did not open anything.
  const Case cases[] = {
      {"\"a b\" c", "a b", "c"},
      {"a\\\"b c", "a\\\"b", "c"},
      {"ab", "ab", nullptr},
      {"a  b", "a", " b"},
      {" b", "", "b"},
      {"", "", nullptr},
      {"\"", "\"", nullptr},          // a lone quote stays
      {"\"\"", "", nullptr},
      {"\"\"\"", "\"", nullptr},      // three quotes: one is left
      {"\"\"\" x", "\"\"\" x", nullptr},  // the space is inside quotes
      {"\"\"\"\"", "", nullptr},      // doubled quotes are dropped twice
      {"\"\"a\"\" b", "a", "b"},
      {"\"\\\"\" x", "\\\"", "x"},
      {"a\\\\ b", "a\\\\", "b"},
      {"a\\", "a\\", nullptr},
      {"a\tb c", "a\tb", "c"},
      {"\"x y", "\"x y", nullptr},    // unterminated quote runs to the end
      {"x\"a b\"y z", "x\"a b\"y", "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    char* word = nullptr;
    // Starts as a non-null value, so that the rows expecting null prove it was written.
    const char* rest = reinterpret_cast<const char*>(1);
    gen_split_first_word(c.line, &word, &rest);
    // The word is a new string that the caller owns, and take() releases it; rest is not owned, as
    // it points into the line.
    EXPECT_EQ(take(word).value_or("(null)"), c.word);
    if (c.rest == nullptr) {
      EXPECT_EQ(rest, nullptr);
    } else {
      ASSERT_NE(rest, nullptr);
      EXPECT_STREQ(rest, c.rest);
      // Matching text is not enough: rest must lie within the line itself, behind its start and at
      // most at its terminator.
      EXPECT_TRUE(rest > c.line && rest <= c.line + std::strlen(c.line));
    }
  }
}

// Walks a line by feeding rest back in as the next line. An empty word does not mean the end,
// since the second of two spaces produces one; only a null rest does.
TEST(StringFirstWord, SecondSpaceGivesEmptyWord) {
  const char* line = "a  b";
  char* word = nullptr;
  const char* rest = nullptr;
  gen_split_first_word(line, &word, &rest);
  EXPECT_EQ(take(word).value_or("(null)"), "a");
  // rest is both the line to split and the place for the new remainder. That works because its
  // value is passed before the function writes to it.
  gen_split_first_word(rest, &word, &rest);
  EXPECT_EQ(take(word).value_or("(null)"), "");
  gen_split_first_word(rest, &word, &rest);
  EXPECT_EQ(take(word).value_or("(null)"), "b");
  EXPECT_EQ(rest, nullptr);
}

}  // namespace
