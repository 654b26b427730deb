/*
 * Checks the version stamps built into the program and the numbers and texts derived from them. A
 * stamp is a fixed-length text behind the mark "@(#)", and the kind passed to a getter selects how
 * much of it is returned, often as a pointer into the same storage. The parser and formatter are
 * tested on given texts first, then through this build's own stamp. Those last tests share cached
 * results, so the caches are cleared around them.
 */
#include "shared/gen_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/indgeninit.h"
#include "support/dirsconf_test_support.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace dirsconf_test;
using test_support::TempDir;

// Length of a stamp without its four-character mark. Text given to padded() must not be longer,
// since the unsigned subtraction would wrap.
constexpr size_t kBody = 379;

// A stamp body padded with blanks to its full length.
std::string padded(const std::string& text) { return text + std::string(kBody - text.size(), ' '); }

TEST(VersionStamps, KindsOfTheProductStamp) {
  const char* what = get_version_stamp(0);
  ASSERT_EQ(std::strlen(what), 4 + kBody);
  EXPECT_EQ(std::string(what, 4), "@(#)");
  EXPECT_EQ(get_version_stamp(1), what + 4);
  const std::string plain = get_version_stamp(1);
  const std::string version = "1.0.0 lpc2kflash";
  const size_t maker_end = plain.find(", ");
  ASSERT_NE(maker_end, std::string::npos);
  EXPECT_EQ(plain.substr(maker_end + 2, version.size()), version);
  // Kind 2 starts after the maker and its ", " and runs to the end of the body, trailing blanks
  // included. With the comma at 10, it would be 379 - 12 = 367 characters long.
  EXPECT_EQ(std::string(get_version_stamp(2)), padded(version).substr(0, kBody - maker_end - 2));
  // This build's product stamp differs from its template, so it counts as filled in.
  EXPECT_EQ(get_version_stamp(3), get_version_stamp(2));
  EXPECT_EQ(get_version_stamp(7), what) << "an unknown kind gives the what-string form";
  EXPECT_EQ(gen_get_product_stamp(), what);
}

TEST(VersionStamps, OtherStamps) {
  struct Case {
    const char* label;
    const char* (*stamp)(int);
    const char* plain_start;
    bool filled;
  };
  const Case cases[] = {
      {"customer", get_customer_stamp, "[Customer version stamp space]", false},
      {"directory", get_directory_stamp, "[Directory] ", true},
      {"vcinfo", get_vcinfo_stamp, "[VCInfo] ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const char* what = c.stamp(0);
    ASSERT_EQ(std::strlen(what), 4 + kBody);
    EXPECT_EQ(std::string(what, 4), "@(#)");
    EXPECT_EQ(c.stamp(1), what + 4);
    EXPECT_EQ(std::strncmp(c.stamp(1), c.plain_start, std::strlen(c.plain_start)), 0) << c.stamp(1);
    EXPECT_EQ(c.stamp(2), what) << "no kind 2 outside the product stamp";
    // Kind 3 gives the plain text only if the stamp was filled in, otherwise null.
    EXPECT_EQ(c.stamp(3), c.filled ? what + 4 : nullptr);
  }
  EXPECT_EQ(std::string(get_customer_stamp(1)), padded("[Customer version stamp space]"));
}

TEST(VersionStamps, FilledInTest) {
  const std::string body_template = padded("[Space]");
  struct Case {
    const char* label;
    std::string stamp_body;
    bool filled;
  };
  // A stamp is filled in once it differs from the template, even in the last character. One that
  // ends early is unfilled only if the template has nothing but blanks left: "[Space]" passes for
  // the template, "[Sp" does not.
  const Case cases[] = {
      {"never filled", padded("[Space]"), false},
      {"filled", padded("[Space] tool 4.2"), true},
      {"last character", padded("[Space]").substr(0, kBody - 1) + "x", true},
      {"ends early before blanks", "[Space]", false},
      {"ends early before text", "[Sp", true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string stamp = "@(#)" + c.stamp_body;
    // The 6 only moves the returned pointer; the comparison still covers the body from its start.
    const char* got = gen_stamp_if_filled(stamp.c_str(), body_template.c_str(), 6);
    EXPECT_EQ(got, c.filled ? stamp.c_str() + 6 : nullptr);
  }
  EXPECT_EQ(gen_stamp_if_filled(nullptr, body_template.c_str(), 4), nullptr);
}

TEST(VersionNumbers, ParsedFromTheProductText) {
  struct Case {
    const char* text;
    bool ok;
    int major, minor, patch;
  };
  // Parsing starts at the first digit, and missing parts become 0. A number too big for an int
  // also becomes 0, without stopping the patch from being read. No digits, or a major number of 0,
  // means failure and 7.0.0.
  const Case cases[] = {
      {"8.1 product", true, 8, 1, 0},
      {"Version 3.2.1 beta", true, 3, 2, 1},
      {"tool 010.2.3", true, 8, 2, 3},  // base 0: a leading 0 is octal
      {"0x10.0x1f", true, 16, 31, 0},
      {"12", true, 12, 0, 0},
      {"5.99999999999.2", true, 5, 0, 2},  // too big for an int
      {"no digits here", false, 7, 0, 0},
      {"0.5", false, 7, 0, 0},
      {"", false, 7, 0, 0},
      {nullptr, false, 7, 0, 0},
  };
  MessageSinkCapture sink;  // the number too big for an int is reported
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    // Starting from 0 shows that a failing call writes the default 7 itself.
    int major = 0, minor = 0, patch = 0;
    EXPECT_EQ(gen_parse_version_numbers(c.text, &major, &minor, &patch), c.ok);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(patch, c.patch);
  }
}

TEST(VersionNumbers, VersionText) {
  struct Case {
    const char* text;
    bool prefixed;
    const char* expected;  // null: the text itself
  };
  // The prefixed form drops a leading "version", the word "product" and trailing blanks, but keeps
  // "beta". Blank or null text falls back to 7.0 in either form.
  const Case cases[] = {
      {"8.1 product", true, "V8.1"},
      {"8.1 product", false, nullptr},
      {"3.2.1 product", true, "V3.2.1"},
      {"version 2.5 beta   \t ", true, "V2.5 beta"},
      {"  ", true, "V7.0"},
      {"  ", false, "Version 7.0"},
      {nullptr, false, "Version 7.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text != nullptr ? c.text : "(null)") + (c.prefixed ? " prefixed" : ""));
    char buffer[160];
    const char* got = gen_format_version_text(c.text, c.prefixed, buffer, sizeof buffer);
    if (c.expected == nullptr) {
      // Compares pointers: the text comes back uncopied and the buffer is not used.
      EXPECT_EQ(got, c.text);
    } else {
      EXPECT_STREQ(got, c.expected);
    }
  }
  // At most 120 characters follow the "V".
  const std::string long_text = "Version " + std::string(200, 'x');
  char buffer[160];
  EXPECT_EQ(std::string(gen_format_version_text(long_text.c_str(), true, buffer, sizeof buffer)),
            "V" + std::string(120, 'x'));
}

// Version results are cached, so the caches are cleared before and after each test to keep the
// tests independent.
class BuildVersionTest : public testing::Test {
 protected:
  void SetUp() override { reset_all_caches(); }
  void TearDown() override { reset_all_caches(); }
};

TEST_F(BuildVersionTest, NumbersAndTextOfThisBuild) {
  int minor = -1;
  int patch = -1;
  EXPECT_EQ(gen_version_major(&minor, &patch), 1);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(patch, 0);
  EXPECT_EQ(gen_version_major(nullptr, nullptr), 1);
  EXPECT_EQ(gen_version_major_only(), 1);
  EXPECT_STREQ(gen_version_text(true), "V1.0");
  EXPECT_EQ(gen_version_text(false), get_version_stamp(2));
}

TEST_F(BuildVersionTest, StampWords) {
  // The upper half holds 1 and the lower half 0, in line with version 1.0. Indexes outside 0 to 9
  // give -1.
  EXPECT_EQ(get_stamp_word(0), 0x00010000);
  EXPECT_EQ(get_stamp_word(1), 149);
  for (int index = 2; index <= 9; ++index) EXPECT_EQ(get_stamp_word(index), 0) << index;
  EXPECT_EQ(get_stamp_word(10), -1);
  EXPECT_EQ(get_stamp_word(-1), -1);
}

TEST_F(BuildVersionTest, SequenceNumberFromTheSiteDefaults) {
  EXPECT_EQ(gen_release_sequence("v50"), 149);
  EXPECT_EQ(gen_release_sequence("v54"), 219);
  EXPECT_EQ(gen_release_sequence("v99"), 1000000);
  EXPECT_EQ(gen_release_sequence(nullptr), 1000000);

  struct Case {
    const char* label;
    const char* comp_sequence;  // null: no file
    const char* sequence;
    int expected;
  };
  // .comp_sequence comes first, and .sequence counts only when that file is missing. A 0 or a
  // non-number gives 149, the table value for "v50", even with 300 waiting in .sequence.
  const Case cases[] = {
      {"no files", nullptr, nullptr, 149},
      {"comp sequence", "225\n", "300\n", 225},
      {"zero gives the table value", "0\n", "300\n", 149},
      {"not a number", "abc\n", nullptr, 149},
      {"sequence when comp sequence is missing", nullptr, "300", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tree;
    tree.make_dir("defaults");
    if (c.comp_sequence != nullptr) tree.write_file("defaults/.comp_sequence", c.comp_sequence);
    if (c.sequence != nullptr) tree.write_file("defaults/.sequence", c.sequence);
    // The caches must be cleared before the new directory is set, or the number from the previous
    // row would be returned.
    reset_all_caches();
    gen_setprogdir(tree.path().c_str());
    EXPECT_EQ(gen_sequence_number(), c.expected);
    tree.write_file("defaults/.comp_sequence", "500\n");
    EXPECT_EQ(gen_sequence_number(), c.expected) << "cached";
    reset_all_caches();
  }
}

}  // namespace
