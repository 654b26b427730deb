/*
 * Checks environment lookup, recognition of root directories and the building of full path names.
 * The path tests take the process's current directory as their base and compare results with the
 * library's own join and normalisation, so that they hold with either platform's separator. Tests
 * that change a variable or the current directory undo it themselves, and the library must be told
 * of a directory change through gen_reset_cwd.
 */
#include "shared/indgensys.h"

#include <gtest/gtest.h>

#include "support/lib_blocks.h"

#include "support/scoped_env.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "shared/gen_path.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "support/test_os.h"

namespace {

using Text = std::optional<std::string>;

using test_support::take;

using test_support::set_env;

using test_support::change_dir;
using test_support::current_dir;

const bool kWindows = test_support::is_windows();

TEST(Getenv, ValueOrDefault) {
  const char* name = "LPC2K_PATHS_TEST_VARIABLE";
  set_env(name, "value");
  EXPECT_STREQ(gen_getenv(name, "dflt"), "value");
  EXPECT_STREQ(gen_getenv(name, nullptr), "value");

  set_env(name, "");  // empty counts as unset
  EXPECT_STREQ(gen_getenv(name, "dflt"), "dflt");
  set_env(name, nullptr);
  EXPECT_STREQ(gen_getenv(name, "dflt"), "dflt");
  EXPECT_EQ(gen_getenv(name, nullptr), nullptr);
  EXPECT_STREQ(gen_getenv(nullptr, "dflt"), "dflt");
}

// Windows ignores case in variable names, so the lower-case lookup finds the upper-case variable
// there and nothing on POSIX.
TEST(Getenv, NameCaseFollowsThePlatform) {
  set_env("LPC2K_PATHS_CASE", "upper");
  const char* found = gen_getenv("lpc2k_paths_case", nullptr);
  if (kWindows) {
    EXPECT_STREQ(found, "upper");
  } else {
    EXPECT_EQ(found, nullptr) << "names compare case-sensitively on POSIX";
  }
  set_env("LPC2K_PATHS_CASE", nullptr);
}

// A root is a drive with at most a separator after it, or a server and share with at most a
// closing separator. The length limits what is examined: "\\server\share\dir" cut to 14 characters
// is exactly "\\server\share", hence a root.
TEST(RootDir, DriveAndShareRoots) {
  struct Row {
    const char* text;
    int32_t length;  // -1: the whole text
    int expected;
  };
  const Row rows[] = {
      {"C:", -1, 1},
      {"c:\\", -1, 1},
      {"C:/", -1, 1},
      {"C:x", -1, 0},  // relative to the drive's directory, not its root
      {"C:\\x", -1, 0},
      {"C:\\x", 3, 1},  // only the first length characters count
      {"C:", 50, 1},    // never read past the terminator
      {"\\\\server\\share", -1, 1},
      {"\\\\server\\share\\", -1, 1},
      {"//server/share", -1, 1},
      {"\\\\server", -1, 0},
      {"\\\\server\\", -1, 0},
      {"\\\\server\\share\\dir", -1, 0},
      {"\\\\server\\share\\dir", 14, 1},
      {"\\server\\share", -1, 0},
      {"share", -1, 0},
      {"", -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " / " + std::to_string(row.length));
    const int32_t length = row.length < 0 ? static_cast<int32_t>(std::strlen(row.text)) : row.length;
    EXPECT_EQ(gen_is_root_dir(row.text, length), row.expected);
  }
  EXPECT_EQ(gen_is_root_dir(nullptr, 3), 0);
}

// Null stays null and the empty name stays empty instead of becoming the current directory. Dot
// parts are resolved in the text, with slash and backslash both accepted, so "sub" need not exist.
TEST(FullPath, RelativeNamesJoinTheCurrentDirectory) {
  EXPECT_EQ(take(gen_full_path(nullptr)), std::nullopt);
  EXPECT_EQ(take(gen_full_path("")), "");

  const std::string cwd = current_dir();
  ASSERT_FALSE(cwd.empty());
  const Text expected = take(gen_path_join(cwd.c_str(), "x.txt"));
  const Text full = take(gen_full_path("x.txt"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full, expected);
  EXPECT_EQ(take(gen_full_path("sub/../x.txt")), full);
  EXPECT_EQ(take(gen_full_path("./sub\\..\\.\\x.txt")), full);

  // An absolute name is normalised, not joined again.
  const std::string absolute = *full + "/../y/./z";
  EXPECT_EQ(take(gen_full_path(absolute.c_str())), take(gen_full_path("y/z")));
}

// A name of 1100 characters is too long for the joined result, so it comes back without the
// directory in front.
TEST(FullPath, OverlongResultIsAnUnchangedCopy) {
  const std::string name(1100, 'n');
  EXPECT_EQ(take(gen_full_path(name.c_str())), name);
}

TEST(FullPath, DriveLetterUpperCased) {
  if (!kWindows) GTEST_SKIP() << "drive letters exist on Windows only";
  EXPECT_EQ(take(gen_full_path("c:\\x\\..\\y")), "C:\\y");
}

// Joining "/" and "x" with another separator would give "//x", which reads like the start of a
// share name. The result must keep a single separator.
TEST(FullPath, RootCurrentDirectoryGivesNoNetworkName) {
  if (kWindows) GTEST_SKIP() << "a POSIX root directory";
  const std::string saved = current_dir();
  ASSERT_EQ(change_dir("/"), 0);
  gen_reset_cwd();
  const Text full = take(gen_full_path("x"));
  // The old directory is restored before the check, so a failure cannot affect later tests.
  ASSERT_EQ(change_dir(saved.c_str()), 0);
  gen_reset_cwd();
  char expected[] = "/x";
  // Normalising the expected text in place gives it the separator form the library produces.
  gen_path_normalize(expected);
  EXPECT_EQ(full, std::string(expected));
}

}  // namespace
