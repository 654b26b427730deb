// Tests of the variable-width character functions. The cutting functions are
// checked against a model computed from known character boundaries, in the
// "C" locale and in a multibyte locale (UTF-8 where the runtime has one, else
// a double-byte code page; skipped with a reason when neither exists).
#include "shared/gen_mbchar.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/indgen_alloc.h"
#include "support/exit_trap.h"

namespace {

struct MultibyteLocale {
  std::string name;
  std::vector<std::string> chars;  // one sample character per byte length, 1 first
  std::string truncated_lead;      // a lead byte whose character is cut short by the end
  std::u16string wide;             // units whose forms are `encoded`
  std::string encoded;
};

// Probes the runtime for a multibyte locale and checks the samples against it.
std::optional<MultibyteLocale> find_multibyte_locale() {
  const MultibyteLocale candidates[] = {
      {"C.UTF-8", {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}, "\xC3", u"\u00E9\u20AC",
       "\xC3\xA9\xE2\x82\xAC"},
      {"C.utf8", {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}, "\xC3", u"\u00E9\u20AC",
       "\xC3\xA9\xE2\x82\xAC"},
      {"en_US.UTF-8", {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}, "\xC3",
       u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {".UTF8", {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}, "\xC3", u"\u00E9\u20AC",
       "\xC3\xA9\xE2\x82\xAC"},
      // Shift-JIS: hiragana 'a' is 82 A0.
      {".932", {"a", "\x82\xA0"}, "\x82", u"\u3042", "\x82\xA0"},
      {"Japanese_Japan.932", {"a", "\x82\xA0"}, "\x82", u"\u3042", "\x82\xA0"},
  };
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  std::optional<MultibyteLocale> found;
  for (const MultibyteLocale& c : candidates) {
    if (std::setlocale(LC_ALL, c.name.c_str()) == nullptr) continue;
    bool fits = static_cast<size_t>(MB_CUR_MAX) >= c.chars.size();
    for (size_t k = 0; fits && k < c.chars.size(); ++k) {
      std::mbstate_t state{};
      fits = std::mbrlen(c.chars[k].data(), c.chars[k].size(), &state) == k + 1;
    }
    if (fits) {
      found = c;
      break;
    }
  }
  std::setlocale(LC_ALL, saved.c_str());
  return found;
}

// Restores the locale (and with it the cached maximum) after each test.
class MbcharTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = std::setlocale(LC_ALL, nullptr); }
  void TearDown() override { gen_setlocale(LC_ALL, saved_.c_str()); }

  // Switches to the multibyte locale through gen_setlocale, or skips.
  const MultibyteLocale& use_multibyte() {
    static const std::optional<MultibyteLocale> locale = find_multibyte_locale();
    if (!locale) return skip_marker_;
    EXPECT_NE(gen_setlocale(LC_ALL, locale->name.c_str()), nullptr);
    return *locale;
  }
  bool skipped(const MultibyteLocale& l) const { return &l == &skip_marker_; }

  std::string saved_;
  MultibyteLocale skip_marker_;
};

#define USE_MULTIBYTE_OR_SKIP(var)                                                   \
  const MultibyteLocale& var = use_multibyte();                                      \
  if (skipped(var)) GTEST_SKIP() << "the runtime offers no multibyte locale here"

// A text of known characters.
struct Text {
  std::string bytes;
  std::vector<int32_t> starts;
  std::vector<int32_t> lengths;
  void add(const std::string& ch) {
    starts.push_back(static_cast<int32_t>(bytes.size()));
    lengths.push_back(static_cast<int32_t>(ch.size()));
    bytes += ch;
  }
};

struct Cut {
  int32_t offset;
  int32_t count;
  int32_t length;
};

// What the three kinds mean, computed from the boundaries: kind 0 the start
// of the last unit (character, or the terminator as one byte) wholly within
// the limit; kind 1 the end of the last whole character within it; kind 2 the
// end of the character covering byte `limit`. The length is that of the
// character where the walk stopped (the last one at the end of the text).
Cut model(const Text& t, int32_t limit, int kind) {
  const int32_t lim = limit < 0 ? 0 : limit;
  const auto k = static_cast<int32_t>(t.starts.size());
  const auto total = static_cast<int32_t>(t.bytes.size());
  const int32_t last_length = k > 0 ? t.lengths[k - 1] : 0;
  if (kind == 0) {
    if (total + 1 <= lim) return {total, k, last_length};
    for (int32_t i = k - 1; i >= 0; --i) {
      if (t.starts[i] + t.lengths[i] <= lim) return {t.starts[i], i, t.lengths[i]};
    }
    return {0, 0, k > 0 ? t.lengths[0] : 0};
  }
  int32_t j = 0;
  while (j < k && (kind == 1 ? t.starts[j] + t.lengths[j] <= lim : t.starts[j] <= lim)) ++j;
  if (j < k) return {t.starts[j], j, t.lengths[j]};
  return {total, k, last_length};
}

void expect_cuts_match_model(const Text& t, int32_t limit) {
  const char* s = t.bytes.c_str();
  using PtrForm = const char* (*)(const char*, int32_t);
  using IntForm = int32_t (*)(const char*, int32_t);
  struct Forms {
    PtrForm ptr;
    IntForm offset;
    IntForm count;
    IntForm charlen;
  };
  const Forms forms[3] = {
      {gen_mb_last_ptr, gen_mb_last_offset, gen_mb_last_count, gen_mb_last_charlen},
      {gen_mb_fit_ptr, gen_mb_fit_offset, gen_mb_fit_count, gen_mb_fit_charlen},
      {gen_mb_cover_ptr, gen_mb_cover_offset, gen_mb_cover_count, gen_mb_cover_charlen},
  };
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(testing::Message() << "kind " << kind << " limit " << limit);
    const Cut want = model(t, limit, kind);
    EXPECT_EQ(forms[kind].ptr(s, limit), s + want.offset);
    EXPECT_EQ(forms[kind].offset(s, limit), want.offset);
    EXPECT_EQ(forms[kind].count(s, limit), want.count);
    EXPECT_EQ(forms[kind].charlen(s, limit), want.length);
    Cut all{-1, -1, -1};
    EXPECT_EQ(gen_mb_cut(s, limit, kind, 0, &all.offset, &all.count, &all.length), s + want.offset);
    EXPECT_EQ(all.offset, want.offset);
    EXPECT_EQ(all.count, want.count);
    EXPECT_EQ(all.length, want.length);
  }
}

TEST_F(MbcharTest, CutsInSingleByteLocale) {
  ASSERT_NE(gen_setlocale(LC_ALL, "C"), nullptr);
  // The rows every reader can check by hand.
  struct Row {
    int kind;
    int32_t limit;
    int32_t offset;
  };
  const Row rows[] = {{0, 3, 2}, {1, 3, 3}, {2, 3, 4}, {0, 10, 6}, {1, 10, 6}, {2, 10, 6},
                      {0, 6, 5}, {0, 0, 0},  {1, 0, 0}, {2, 0, 1},  {2, -4, 1}, {0, 7, 6}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " limit " << r.limit);
    int32_t offset = -1;
    gen_mb_cut("abcdef", r.limit, r.kind, 0, &offset, nullptr, nullptr);
    EXPECT_EQ(offset, r.offset);
  }
  // Every byte is a character; long texts take the short walk before the limit.
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    Text t;
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) t.add(std::string(1, static_cast<char>(1 + rng() % 255)));
    for (int32_t limit = -1; limit <= n + 2; ++limit) expect_cuts_match_model(t, limit);
  }
}

TEST_F(MbcharTest, CutsInMultibyteLocale) {
  USE_MULTIBYTE_OR_SKIP(locale);
  // x, a two-byte character, y.
  Text xay;
  xay.add("x");
  xay.add(locale.chars[1]);
  xay.add("y");
  EXPECT_EQ(gen_mb_fit_offset(xay.bytes.c_str(), 2), 1);
  EXPECT_EQ(gen_mb_cover_offset(xay.bytes.c_str(), 2), 3);
  EXPECT_EQ(gen_mb_last_offset(xay.bytes.c_str(), 2), 0);
  EXPECT_EQ(gen_mb_last_offset(xay.bytes.c_str(), 3), 1);

  // Random texts of characters of every length, so that the stretch before
  // a limit often begins inside a character.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    Text t;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) t.add(locale.chars[rng() % locale.chars.size()]);
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (int32_t limit = -1; limit <= static_cast<int32_t>(t.bytes.size()) + 2; ++limit) {
      expect_cuts_match_model(t, limit);
    }
  }
}

TEST_F(MbcharTest, NullTextGivesNullOrMarker) {
  EXPECT_EQ(GEN_MB_NULL_TEXT, -268435456);
  int32_t offset = 7;
  EXPECT_EQ(gen_mb_cut(nullptr, 3, 0, 0, &offset, nullptr, nullptr), nullptr);
  EXPECT_EQ(offset, 7);
  EXPECT_EQ(gen_mb_last_ptr(nullptr, 3), nullptr);
  EXPECT_EQ(gen_mb_fit_ptr(nullptr, 3), nullptr);
  EXPECT_EQ(gen_mb_cover_ptr(nullptr, 3), nullptr);
  for (auto* form : {gen_mb_last_offset, gen_mb_last_count, gen_mb_last_charlen,
                     gen_mb_fit_offset, gen_mb_fit_count, gen_mb_fit_charlen, gen_mb_cover_offset,
                     gen_mb_cover_count, gen_mb_cover_charlen}) {
    EXPECT_EQ(form(nullptr, 3), GEN_MB_NULL_TEXT);
  }
}

TEST_F(MbcharTest, CharacterLength) {
  EXPECT_EQ(gen_mbcharlen(nullptr), -1);
  EXPECT_EQ(gen_mbcharlen(""), 0);
  EXPECT_EQ(gen_mbcharlen("a"), 1);
  EXPECT_EQ(gen_is_high_byte(0x80), 1);
  EXPECT_EQ(gen_is_high_byte(0x7F), 0);
  EXPECT_EQ(gen_is_high_byte(-1), 1);
  EXPECT_EQ(gen_is_high_byte(0x100), 0);
  USE_MULTIBYTE_OR_SKIP(locale);
  for (size_t k = 0; k < locale.chars.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(gen_mbcharlen((locale.chars[k] + "z").c_str()), static_cast<int>(k + 1));
  }
  EXPECT_EQ(gen_mbcharlen(locale.truncated_lead.c_str()), 1);
  EXPECT_EQ(gen_mbcharlen((locale.truncated_lead + "\x01").c_str()), 1);
}

TEST_F(MbcharTest, SetlocaleKeepsTheCache) {
  ASSERT_NE(gen_setlocale(LC_ALL, "C"), nullptr);
  EXPECT_EQ(gen_mb_cur_max(), static_cast<int>(MB_CUR_MAX));
  EXPECT_EQ(gen_setlocale(LC_ALL, "no-such-locale-here"), nullptr);
  EXPECT_EQ(gen_mb_cur_max(), 8);
  EXPECT_NE(gen_setlocale(LC_ALL, nullptr), nullptr);  // a query leaves the cache alone
  EXPECT_EQ(gen_mb_cur_max(), 8);
  USE_MULTIBYTE_OR_SKIP(locale);
  EXPECT_EQ(gen_mb_cur_max(), static_cast<int>(MB_CUR_MAX));
  EXPECT_GE(gen_mb_cur_max(), static_cast<int>(locale.chars.size()));
}

// A locale changed behind gen_setlocale leaves a cached maximum of 1; the
// character before the limit is then longer than the stretch examined. The
// walk starts again with the fresh maximum instead of ending the process.
TEST_F(MbcharTest, LocaleChangedUnderTheCacheDoesNotEndTheProcess) {
  USE_MULTIBYTE_OR_SKIP(locale);
  ASSERT_NE(gen_setlocale(LC_ALL, "C"), nullptr);
  ASSERT_EQ(gen_mb_cur_max(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, locale.name.c_str()), nullptr);
  Text t;
  t.add("x");
  t.add("x");
  t.add(locale.chars[1]);
  t.add("y");
  t.add("y");
  ExitTrap trap;
  EXPECT_EQ(gen_mb_last_offset(t.bytes.c_str(), 3), 1);
  EXPECT_EQ(trap.calls(), 0);
  EXPECT_EQ(gen_mb_cur_max(), static_cast<int>(MB_CUR_MAX));
  // Every limit with a stale cache, also where the byte before the limit is
  // the tail of the character.
  for (int32_t limit = 0; limit <= 7; ++limit) {
    SCOPED_TRACE(limit);
    for (int kind = 0; kind < 3; ++kind) {
      ASSERT_NE(gen_setlocale(LC_ALL, "C"), nullptr);
      ASSERT_NE(std::setlocale(LC_ALL, locale.name.c_str()), nullptr);
      int32_t offset = -1;
      gen_mb_cut(t.bytes.c_str(), limit, kind, 0, &offset, nullptr, nullptr);
      EXPECT_EQ(offset, model(t, limit, kind).offset) << "kind " << kind;
    }
  }
  EXPECT_EQ(trap.calls(), 0);
}

TEST_F(MbcharTest, StopAtInvalidEndsTheWalk) {
  USE_MULTIBYTE_OR_SKIP(locale);
  const std::string text = "ab" + locale.truncated_lead;
  int32_t offset = -1;
  int32_t count = -1;
  int32_t length = -1;
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(gen_mb_cut(text.c_str(), 10, kind, 1, &offset, &count, &length), text.c_str() + 2);
    EXPECT_EQ(offset, 2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(length, 1);
    // Without the flag the invalid byte counts as one character.
    EXPECT_EQ(gen_mb_cut(text.c_str(), 10, kind, 0, &offset, &count, nullptr), text.c_str() + 3);
    EXPECT_EQ(count, 3);
  }
}

// Where the "C" locale rejects high bytes, an invalid byte just before the
// limit stops the short walk at once; the answer comes from a whole walk.
TEST_F(MbcharTest, StopAtInvalidBeforeTheLimitInSingleByteLocale) {
  ASSERT_NE(gen_setlocale(LC_ALL, "C"), nullptr);
  std::mbstate_t state{};
  if (std::mbrlen("\xFF", 1, &state) == 1) {
    GTEST_SKIP() << "this runtime's \"C\" locale maps every byte to a character";
  }
  const char* text = "abcdefghij\xFFk";
  ExitTrap trap;
  int32_t offset = -1;
  EXPECT_EQ(gen_mb_cut(text, 11, 0, 1, &offset, nullptr, nullptr), text + 10);
  EXPECT_EQ(offset, 10);
  EXPECT_EQ(gen_mb_cut(text, 11, 1, 1, &offset, nullptr, nullptr), text + 10);
  EXPECT_EQ(trap.calls(), 0);
}

TEST_F(MbcharTest, Reverse) {
  ASSERT_NE(gen_setlocale(LC_ALL, "C"), nullptr);
  auto reversed = [](const std::string& s) -> std::optional<std::string> {
    char* r = gen_mb_reverse(s.c_str());
    if (r == nullptr) return std::nullopt;
    std::string copy(r);
    gen_free_hook(r);
    return copy;
  };
  EXPECT_EQ(reversed("abc"), "cba");
  EXPECT_EQ(reversed("a"), "a");
  EXPECT_EQ(reversed(""), std::nullopt);
  EXPECT_EQ(gen_mb_reverse(nullptr), nullptr);
  USE_MULTIBYTE_OR_SKIP(locale);
  std::string forward;
  std::string backward;
  for (const std::string& ch : locale.chars) {
    forward += ch;
    backward.insert(0, ch);
  }
  EXPECT_EQ(reversed("x" + forward), backward + "x");
  EXPECT_EQ(reversed("x" + locale.truncated_lead), std::nullopt);
}

TEST_F(MbcharTest, WideUnits) {
  EXPECT_EQ(gen_wcslen16(nullptr), 0u);
  EXPECT_EQ(gen_wcslen16(u""), 0u);
  EXPECT_EQ(gen_wcslen16(u"abc"), 3u);
  EXPECT_EQ(gen_wcslen16(u"\U0001F600"), 2u);  // a surrogate pair is two units

  char16_t buffer[3] = {1, 1, 1};
  EXPECT_EQ(gen_put_wchar(nullptr, u'a'), nullptr);
  char16_t* p = gen_put_wchar(buffer, u'a');
  EXPECT_EQ(p, buffer + 1);
  EXPECT_EQ(gen_put_wchar(p, 0), buffer + 2);
  EXPECT_EQ(buffer[0], u'a');
  EXPECT_EQ(buffer[1], 0);
  EXPECT_EQ(buffer[2], 1);
}

TEST_F(MbcharTest, WctombStep) {
  ASSERT_NE(gen_setlocale(LC_ALL, "C"), nullptr);
  const char16_t text[] = {u'A', 0x20AC, 0};
  const char16_t* cursor = text;
  char out[16] = {};
  EXPECT_EQ(gen_wctomb_step(out, &cursor), 1);
  EXPECT_EQ(out[0], 'A');
  EXPECT_EQ(cursor, text + 1);
  EXPECT_EQ(gen_wctomb_step(out, &cursor), -1);  // no form in the "C" locale
  EXPECT_EQ(cursor, text + 2);
  EXPECT_EQ(gen_wctomb_step(out, &cursor), 0);
  EXPECT_EQ(cursor, text + 2);  // the terminator is not passed

  USE_MULTIBYTE_OR_SKIP(locale);
  cursor = locale.wide.c_str();
  std::string encoded;
  for (int r; (r = gen_wctomb_step(out, &cursor)) != 0;) {
    ASSERT_GT(r, 0);
    encoded.append(out, static_cast<size_t>(r));
  }
  EXPECT_EQ(encoded, locale.encoded);
  EXPECT_EQ(cursor, locale.wide.c_str() + locale.wide.size());
}

}  // namespace
