/*
 * Checks how temporary names are chosen: in which directory, from which process id and counter,
 * and how names already on disk are passed over. The fixture points TMP at a directory of its own
 * and resets the module with a fixed process id, so whole paths can be compared as text. Counter
 * and directory are state kept between calls, so the order of calls inside a test decides the
 * digits it expects. The last tests cover the rotating hash and the shortened names that begin
 * with it.
 */
#include "shared/gen_tempname.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "shared/gen_path.h"
#include "support/dirsconf_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_os.h"

namespace {

using namespace dirsconf_test;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

constexpr int32_t kPid = 0x1234;
// Process id 0x1234 in seven base-32 digits.
constexpr const char kPidDigits[] = "00004hk";

void touch(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fclose(f);
}

using test_support::close_descriptor;

// TMP names the test's own directory; TEMP and BUILDER_TEMPORARY_NAME are
// cleared, and the process id is fixed at 0x1234.
class TempNameTest : public testing::Test {
 protected:
  void SetUp() override { gen_tempname_reset_for_tests(kPid); }
  void TearDown() override { gen_tempname_reset_for_tests(-1); }

  // The expected path, with the counter given as its base-32 text: name("1", "tmp") ends in
  // tv_00004hk1.tmp.
  std::string name(const std::string& counter, const std::string& suffix) const {
    return dir_.path() + kSep + "tv_" + kPidDigits + counter + "." + suffix;
  }

  // dir_ must stay ahead of tmp_: members are initialised in declaration order, and tmp_ reads
  // dir_.path().
  TempDir dir_;
  ScopedEnv tmp_{"TMP", dir_.path().c_str()};
  ScopedEnv temp_{"TEMP", nullptr};
  ScopedEnv builder_{"BUILDER_TEMPORARY_NAME", nullptr};
};

TEST_F(TempNameTest, TemporaryDirectoryPrecedence) {
  TempDir other;
  TempDir fallback;
  const std::string missing = joined(other, "missing");
  // Windows falls back to the root of the current drive, POSIX to $TMPDIR.
  ScopedEnv tmpdir("TMPDIR", other.path().c_str());
  const std::string platform_default = test_support::is_windows() ? "\\" : other.path();
  struct Case {
    const char* label;
    Text tmp;
    Text temp;
    const char* fallback;
    std::string expected;
  };
  // The rows follow the order of precedence: TMP, TEMP, the caller's fallback, then the platform
  // default. A directory that is unset, empty or missing gives way to the next, so with a missing
  // TMP the second row takes TEMP.
  const Case cases[] = {
      {"TMP beats the fallback", dir_.path(), other.path(), fallback.path().c_str(), dir_.path()},
      {"unreadable TMP", missing, other.path(), fallback.path().c_str(), other.path()},
      {"empty TMP", "", other.path(), nullptr, other.path()},
      {"fallback", std::nullopt, missing, fallback.path().c_str(), fallback.path()},
      {"missing fallback", std::nullopt, std::nullopt, missing.c_str(), platform_default},
      {"platform default", std::nullopt, std::nullopt, nullptr, platform_default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without the reset, a row with a null fallback would get the directory cached by the row
    // before it.
    gen_tempname_reset_for_tests(kPid);
    ScopedEnv tmp("TMP", c.tmp ? c.tmp->c_str() : nullptr);
    ScopedEnv temp("TEMP", c.temp ? c.temp->c_str() : nullptr);
    EXPECT_EQ(view(gen_temp_dir(c.fallback)), c.expected);
    EXPECT_EQ(view(gen_tmpdir(c.fallback)), c.expected);
  }
}

TEST_F(TempNameTest, TemporaryDirectoryIsCachedUntilAFallbackIsGiven) {
  TempDir other;
  const char* first = gen_temp_dir(nullptr);
  EXPECT_EQ(view(first), dir_.path());
  ScopedEnv tmp("TMP", other.path().c_str());
  EXPECT_EQ(view(gen_temp_dir(nullptr)), dir_.path()) << "cached";
  EXPECT_EQ(view(gen_temp_dir(other.path().c_str())), other.path()) << "a fallback recomputes";
  EXPECT_EQ(gen_temp_dir_hook, &gen_temp_dir);
}

TEST_F(TempNameTest, PlatformDefaultWithoutTmpdir) {
  ScopedEnv tmp("TMP", nullptr);
  ScopedEnv tmpdir("TMPDIR", nullptr);
  EXPECT_EQ(view(gen_temp_dir(nullptr)), test_support::is_windows() ? "\\" : "/tmp");
}

TEST_F(TempNameTest, NamesFromProcessIdAndCounter) {
  char buffer[512];
  EXPECT_EQ(view(gen_temp_name(nullptr, buffer, sizeof buffer, "tmp")), name("1", "tmp"));
  // With a null buffer the call supplies the storage itself. The dot in ".tmp" is not doubled.
  EXPECT_EQ(take(gen_temp_name(nullptr, nullptr, 0, ".tmp")), name("2", "tmp"));
  // A name that exists is passed over.
  touch(name("3", "tmp"));
  touch(name("4", "tmp"));
  EXPECT_EQ(gen_temp_name(nullptr, buffer, sizeof buffer, "tmp"), buffer);
  EXPECT_EQ(std::string(buffer), name("5", "tmp"));
  EXPECT_EQ(take(gen_temp_name(nullptr, nullptr, 0, nullptr)), name("6", ""));
}

TEST_F(TempNameTest, CounterWritesBase32DigitsAndWraps) {
  // Counter values 1..0x20 run through one and two digits.
  for (int i = 1; i <= 0x20; ++i) take(gen_temp_name(nullptr, nullptr, 0, "x"));
  // This is call 33, and 33 is 1 * 32 + 1, hence the digits 11.
  EXPECT_EQ(take(gen_temp_name(nullptr, nullptr, 0, "x")), name("11", "x"));
}

TEST_F(TempNameTest, NamesMustFitTheCallersBuffer) {
  const std::string expected = name("1", "tmp");
  std::string buffer(expected.size() + 1, '#');
  // One byte short: no name, and the counter value is used up all the same.
  EXPECT_EQ(gen_temp_name(nullptr, buffer.data(), static_cast<int32_t>(expected.size()), "tmp"), nullptr);
  // A size of 0 with a real buffer fails too and uses up value 2, so the name that fits has 3.
  EXPECT_EQ(gen_temp_name(nullptr, buffer.data(), 0, "tmp"), nullptr);
  ASSERT_NE(gen_temp_name(nullptr, buffer.data(), static_cast<int32_t>(expected.size() + 1), "tmp"), nullptr);
  EXPECT_EQ(std::string(buffer.c_str()), name("3", "tmp"));

  // A second or third name that does not fit fails the call too.
  char first[512];
  char second[8];
  EXPECT_EQ(gen_temp_names(nullptr, first, sizeof first, "a", second, sizeof second, "b", nullptr, 0, nullptr),
            nullptr);
}

TEST_F(TempNameTest, NamesAreUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    char buffer[512];
    ASSERT_NE(gen_temp_name(nullptr, buffer, sizeof buffer, "u"), nullptr);
    EXPECT_FALSE(fs::exists(buffer)) << buffer;
    EXPECT_TRUE(seen.insert(buffer).second) << buffer;
    if (i % 3 == 0) touch(buffer);
  }
  // Another family in the same directory keeps clear of the files made above.
  gen_tempname_reset_for_tests(kPid);
  // The counter has started over, so it meets the names of the first loop again. Values 1, 4, 7
  // and so on are files by now and must be skipped.
  for (int i = 0; i < 100; ++i) {
    Text made = take(gen_temp_name(nullptr, nullptr, 0, "u"));
    ASSERT_TRUE(made.has_value());
    EXPECT_FALSE(fs::exists(*made)) << *made;
  }
}

TEST_F(TempNameTest, RelatedNamesAdvanceOnlyWhereTaken) {
  char a[512], b[512], c[512];
  // Only the first choice for b is taken, so b moves on to 2 while a and c keep 1.
  touch(name("1", "b"));
  ASSERT_EQ(gen_temp_names(nullptr, a, sizeof a, ".a", b, sizeof b, "b", c, sizeof c, "c"), a);
  EXPECT_EQ(std::string(a), name("1", "a"));
  EXPECT_EQ(std::string(b), name("2", "b"));
  EXPECT_EQ(std::string(c), name("1", "c"));
}

TEST_F(TempNameTest, BuilderNameIsTriedFirst) {
  ScopedEnv builder("BUILDER_TEMPORARY_NAME", "job");
  EXPECT_EQ(take(gen_temp_name(nullptr, nullptr, 0, "log")), joined(dir_, "job.log"));
  touch(joined(dir_, "job.log"));
  // Once the builder's name is taken, numbered names follow, without the tv_ prefix and the
  // process id.
  EXPECT_EQ(take(gen_temp_name(nullptr, nullptr, 0, "log")), joined(dir_, "1.log"));
  ScopedEnv dotted("BUILDER_TEMPORARY_NAME", "run.");
  EXPECT_EQ(take(gen_temp_name(nullptr, nullptr, 0, "log")), joined(dir_, "run.log"));
}

TEST_F(TempNameTest, NameWithCounterpartInASecondDirectory) {
  TempDir second;
  char out[512];
  ASSERT_EQ(gen_temp_name_two_dirs(nullptr, out, sizeof out, "o", second.path().c_str(), "p"), out);
  EXPECT_EQ(std::string(out), name("1", "o"));
  // The second directory served that one call only.
  EXPECT_EQ(take(gen_temp_name(nullptr, nullptr, 0, "o")), name("2", "o"));
}

// The directory part of the given path replaces the temporary directory; data.txt itself is not
// created. A null path means the temporary directory, and a bare file name gives a result without
// a directory. All three calls draw on one counter.
TEST_F(TempNameTest, NameBesideAFile) {
  TempDir other;
  const std::string file = joined(other, "data.txt");
  EXPECT_EQ(take(gen_temp_name_beside(file.c_str(), "bak")),
            other.path() + kSep + "tv_" + kPidDigits + "1.bak");
  EXPECT_EQ(take(gen_temp_name_beside(nullptr, "bak")), name("2", "bak"));
  EXPECT_EQ(take(gen_temp_name_beside("plain", "bak")), std::string("tv_") + kPidDigits + "3.bak");
}

TEST_F(TempNameTest, TemporaryDirectoryNames) {
  // Directory names carry the process id in hex, then two characters from a to z and 0 to 9.
  const std::string base = joined(dir_, "tv1234");
  EXPECT_EQ(take(gen_temp_subdir_name(nullptr)), base + "aa");
  fs::create_directory(base + "aa");
  EXPECT_EQ(take(gen_temp_subdir_name(nullptr)), base + "ab");
  // After z come the digits, after 9 the character before advances.
  for (char c = 'a'; c <= 'z'; ++c) fs::create_directories(base + 'a' + c);
  EXPECT_EQ(take(gen_temp_subdir_name(nullptr)), base + "a0");
  for (char c = '0'; c <= '9'; ++c) fs::create_directories(base + 'a' + c);
  EXPECT_EQ(take(gen_temp_subdir_name(nullptr)), base + "ba");

  // gen_temp_subdir_name only proposes a name, so ba is still free for the call that creates it.
  const Text made = take(gen_make_temp_dir(nullptr, 0755));
  EXPECT_EQ(made, base + "ba");
  EXPECT_TRUE(fs::is_directory(base + "ba"));
}

TEST_F(TempNameTest, TemporaryDirectoryNamesRunOut) {
  const std::string base = joined(dir_, "tv1234");
  const std::string digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (char first : digits) {
    // Plain files block a name as directories do, and 36 * 36 = 1296 of them use up every pair.
    for (char second : digits) touch(base + first + second);
  }
  EXPECT_EQ(take(gen_temp_subdir_name(nullptr)), std::nullopt);
  EXPECT_EQ(take(gen_make_temp_dir(nullptr, 0755)), std::nullopt);
}

TEST_F(TempNameTest, ExclusiveCreateFromTemplate) {
  std::string first = joined(dir_, "fileXXXXXX");
  // Copied before the first call, because gen_mkstemp writes the chosen name over its template.
  std::string second = first;
  const int fd = gen_mkstemp(first.data());
  ASSERT_GE(fd, 0);
  close_descriptor(fd);
  EXPECT_NE(first, joined(dir_, "fileXXXXXX"));
  EXPECT_TRUE(fs::is_regular_file(first)) << first;
  const int fd2 = gen_mkstemp(second.data());
  ASSERT_GE(fd2, 0);
  close_descriptor(fd2);
  EXPECT_NE(first, second);

  // The six X must stand at the very end, and a refused template must be left unchanged.
  for (const char* bad : {"fileXXXXX", "fileXXXXXXy", ""}) {
    SCOPED_TRACE(bad);
    std::string name_template = joined(dir_, bad);
    const std::string before = name_template;
    EXPECT_EQ(gen_mkstemp(name_template.data()), -1);
    EXPECT_EQ(name_template, before);
  }
  EXPECT_EQ(gen_mkstemp(nullptr), -1);
}

TEST_F(TempNameTest, ExclusiveCreateAsStream) {
  std::string name_template = joined(dir_, "streamXXXXXX");
  FILE* stream = gen_mkstemp_stream(name_template.data(), "w+b");
  ASSERT_NE(stream, nullptr);
  ASSERT_GE(std::fputs("payload", stream), 0);
  std::rewind(stream);
  char back[16] = {};
  EXPECT_EQ(std::fread(back, 1, sizeof back - 1, stream), 7u);
  EXPECT_STREQ(back, "payload");
  std::fclose(stream);
  EXPECT_TRUE(fs::is_regular_file(name_template));
}

// The values fit a hash that rotates left by 7 and then xors in the next byte. Four 0xFF bytes
// give 0x1FDFBF7F; the fifth rotation brings the top bits round to make 0xEFDFBF8F, and the xor
// leaves 0xEFDFBF70.
TEST(RotatingHash, KnownValues) {
  EXPECT_EQ(gen_rotating_hash(nullptr), 0u);
  EXPECT_EQ(gen_rotating_hash(""), 0u);
  // 0x61 rotated by 7 is 0x3080, xor 0x62 gives 0x30E2; that rotated is 0x187100, and xor 0x63
  // gives 0x187163.
  EXPECT_EQ(gen_rotating_hash("abc"), 0x00187163u);
  // Bytes are unsigned and the rotation carries the top bits round.
  EXPECT_EQ(gen_rotating_hash("\xff"), 0xFFu);
  // The rotation carries the top bits round to the bottom.
  EXPECT_EQ(gen_rotating_hash("\xff\xff\xff\xff\xff"), 0xEFDFBF70u);
}

// A short name is eight hex digits of hash, then at most the last n - 9 characters of the name
// with colons and slashes turned into @. The hash is taken before that replacement, over the kept
// tail or the whole name as hash_tail says.
TEST(ShortUniqueName, HashAndTail) {
  const std::string long_name = "/very/long/path/to/some/file/with/a/name.txt";
  struct Case {
    const char* label;
    const char* name;
    int32_t n;
    bool hash_tail;
    Text expected;
  };
  const std::string tail = long_name.substr(long_name.size() - 11);  // n - 9 characters
  char hash_long_tail[16];
  std::snprintf(hash_long_tail, sizeof hash_long_tail, "%08x", gen_rotating_hash(tail.c_str()));
  char hash_long_whole[16];
  std::snprintf(hash_long_whole, sizeof hash_long_whole, "%08x", gen_rotating_hash(long_name.c_str()));
  char hash_path[16];
  std::snprintf(hash_path, sizeof hash_path, "%08x", gen_rotating_hash("C:\\a\\b"));
  // With n = 10 one character is left for the tail: "z" is 0x7a, so the result is 0000007a
  // followed by z. With n = 9 none is left and the call gives null.
  const Case cases[] = {
      {"short", "abc", 64, true, "00187163abc"},
      {"separators", "C:\\a\\b", 64, true, std::string(hash_path) + "C@@a@b"},
      {"tail hashed", long_name.c_str(), 20, true, std::string(hash_long_tail) + "@a@name.txt"},
      {"whole hashed", long_name.c_str(), 20, false, std::string(hash_long_whole) + "@a@name.txt"},
      {"n of 10", "xyz", 10, true, "0000007az"},
      {"n of 9", "abc", 9, true, std::nullopt},
      {"null name", nullptr, 16, true, "00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Text got = take(gen_short_unique_name_len(c.name, c.n, c.hash_tail));
    EXPECT_EQ(got, c.expected);
    if (got) {
      EXPECT_LE(static_cast<int32_t>(got->size()), c.n - 1);
    }
  }
  // The name has 44 characters and 64 - 9 = 55 may be kept, so nothing is cut here.
  EXPECT_EQ(take(gen_short_unique_name(long_name.c_str())), take(gen_short_unique_name_len(long_name.c_str(), 64, true)));
}

}  // namespace
