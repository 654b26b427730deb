/*
 * Runs tables of literal paths through the C-style path functions and compares the results with
 * hand-written expectations, covering normalising, joining, comparing, relative paths, extensions
 * and derived names. Functions that hand back a new string have their result passed to take, which
 * yields an optional, so a null result and an empty string stay distinct in comparisons. Functions
 * that return a position inside their input are compared as pointers instead and nothing is
 * released. The separator setting outlives a single call, so tests whose expectations contain an
 * inserted separator either use the PathTest fixture, which pins it to the backslash, or save and
 * restore it themselves.
 */
#include "shared/gen_path.h"

#include <gtest/gtest.h>

#include "support/lib_blocks.h"

#include "support/scoped_env.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

namespace {

using Text = std::optional<std::string>;

// Maps null to nullopt rather than to an empty string, so a table can expect "no result" and
// "empty result" as different outcomes. The null test must come first, since building a
// std::string from a null pointer is undefined.
Text opt(const char* s) { return s != nullptr ? Text(s) : std::nullopt; }

// Takes ownership of a library string.
using test_support::take;

// The quotes keep an empty string, shown as '', apart from a null pointer, shown as null, in the
// trace of a failing row.
std::string show(const char* s) { return s != nullptr ? "'" + std::string(s) + "'" : "null"; }

// Normalises a copy.
std::string normalized(const char* path, bool host_form = true) {
  // The cleaner edits its argument in place, so it needs a writable heap copy; the table rows are
  // string literals.
  char* copy = gen_strdup(path);
  char* returned = gen_path_clean(copy, host_form);
  // The same pointer must come back: the edit happens inside the caller's buffer, with no
  // reallocation.
  EXPECT_EQ(returned, copy);
  // Because the edit is in place, a longer result would run past the allocation made for the
  // original text.
  EXPECT_LE(std::strlen(copy), std::strlen(path)) << "normalising must never grow the string";
  // The optional is dereferenced without a test, so this helper must be given a non-null path. The
  // copy now belongs to take and must not be used afterwards.
  return *take(copy);
}

using test_support::set_env;

// The results in the Windows form: the separator character is the backslash.
class PathTest : public testing::Test {
 protected:
  // The old value has to be read before the backslash is set, or TearDown would have nothing right
  // to put back.
  void SetUp() override {
    saved_ = gen_get_path_separator();
    gen_set_path_separator('\\');
  }
  // GoogleTest runs this after a failed assertion as well, so a failing test does not leave the
  // backslash set for later ones.
  void TearDown() override { gen_set_path_separator(saved_); }

 private:
  char saved_ = '/';
};

// A ".." removes the name before it, and what happens when none is left depends on the root. In
// "a/../../b" the first ".." cancels "a" and the second is kept, giving "..\b"; in "/a/../.." the
// second is dropped at the root, giving "\". A drive acts as a root and is upper-cased, and the
// server name after a double separator belongs to the root, so ".." cannot remove it. A leading
// "./" survives in "./a" but gives way to a following "..".
TEST_F(PathTest, NormalizeTable) {
  struct Row {
    const char* path;
    const char* expected;
  };
  const Row rows[] = {
      {"a/./b", "a\\b"},
      {"a//b", "a\\b"},
      {"a/b/../c", "a\\c"},
      {"a/b/..", "a"},
      {"a/..", ""},
      {"../a", "..\\a"},
      {"a/../../b", "..\\b"},
      {"./a", ".\\a"},
      {"./a/./b", ".\\a\\b"},
      {"./../a", "..\\a"},
      {"/a/../..", "\\"},
      {"/../a", "\\a"},
      {"c:\\x\\..\\..\\y", "C:\\y"},
      {"c:a", "C:a"},
      {"//server/share/../x", "\\\\server\\x"},
      {"//server/../x", "\\\\server\\x"},
      {"a/b/", "a\\b\\"},
      {"a//b/", "a\\b\\"},
      {".", "."},
      {"", ""},
      // Both separators, mixed.
      {"a\\.\\b/c", "a\\b\\c"},
      {"\\\\server\\share\\..\\x", "\\\\server\\x"},
      {"a\\b\\..\\..\\..\\c", "..\\c"},
      // A trailing separator left by collapsing goes; an original one stays.
      {"a/b/../", "a\\"},
      {"x/./", "x\\"},
      {"a/../", ""},
      {"/..", "\\"},
      {"/../../a/", "\\a\\"},
      {"/", "\\"},
      {"c:/../x", "C:\\x"},
      {"c:", "C:"},
      // Names that only look like dots.
      {"/..a/b", "\\..a\\b"},
      {"a/...", "a\\..."},
      {"a/.b/..", "a"},
      {"a/b/./../c", "a\\c"},
      {"../../a", "..\\..\\a"},
      {"./", ".\\"},
      {"a.b/c..d", "a.b\\c..d"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(normalized(row.path), row.expected);
  }
  gen_path_normalize(nullptr);  // left alone
}

// With host_form false, only '/' separates components and the text is otherwise kept. So
// "//server/../x" loses "server" and becomes "/x", where the host form keeps the server as part of
// the root.
TEST_F(PathTest, NormalizeSlashesKnowsNoRootsAndConvertsNothing) {
  struct Row {
    const char* path;
    const char* expected;
  };
  const Row rows[] = {
      {"a/./b", "a/b"},
      {"a//b/../c", "a/c"},
      {"a\\.\\b", "a\\.\\b"},   // a backslash is an ordinary character here
      {"c:/x/../y", "c:/y"},    // no drive, no upper-casing
      {"//server/../x", "/x"},  // no network root
      {"/../a", "/a"},
      {"a/b/", "a/b/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(normalized(row.path, false), row.expected);
    // A fresh copy is needed because normalized() has already released its own. The pointer that
    // comes back goes to take, so copy must not be touched after this statement.
    char* copy = gen_strdup(row.path);
    EXPECT_EQ(*take(gen_path_normalize_slashes(copy)), row.expected);
  }
}

// Does not use the fixture, so it saves and restores the setting by hand. Only EXPECT checks are
// used here: they let the test continue after a failure, so the restoring call at the end is still
// reached.
TEST(PathSeparator, InsertedCharacterFollowsTheSetting) {
  const char saved = gen_get_path_separator();
  // The setter returns the character it was given even when it refuses it, so its return value
  // does not show whether the setting changed; only the getter does.
  EXPECT_EQ(gen_set_path_separator('x'), 'x');
  EXPECT_EQ(gen_get_path_separator(), saved) << "only '/' and '\\' are taken";

  EXPECT_EQ(gen_set_path_separator('/'), '/');
  EXPECT_EQ(normalized("a\\b\\..\\c\\.\\d"), "a/c/d");
  EXPECT_EQ(normalized("c:\\x"), "C:/x");
  EXPECT_EQ(take(gen_path_join("a\\b", "c")), "a/b/c");
  // Both separators are accepted on input whatever the setting is; the setting decides only what
  // is written. From C:\w\a, one step up reaches the common C:\w, and then "b/f" follows.
  EXPECT_EQ(take(gen_path_relative("C:\\w\\a", "C:\\w\\b\\f", false, 3)), "../b/f");
  EXPECT_EQ(gen_path_suffix_match("x\\a\\b", "a/b", true), 1);

  EXPECT_EQ(gen_set_path_separator('\\'), '\\');
  EXPECT_EQ(normalized("a/b/../c"), "a\\c");
  EXPECT_EQ(take(gen_path_join("a/b", "c")), "a\\b\\c");
  gen_set_path_separator(saved);
}

// Join and resolve differ in two ways. Resolve treats "~" and "~/x" as absolute and returns them
// unchanged, while join appends them to dir as ordinary names. With a null name, join still
// normalises dir ("a/./b" gives "a\b"), while resolve copies it untouched. A join that collapses
// to nothing yields ".", as "x" with ".." shows, although normalising "a/.." alone yields an empty
// string.
TEST_F(PathTest, JoinAndResolve) {
  struct Row {
    const char* dir;
    const char* name;
    const char* join;
    const char* resolve;
  };
  const Row rows[] = {
      {"a", "b", "a\\b", "a\\b"},
      {"a/", "b", "a\\b", "a\\b"},
      {"a\\", "b", "a\\b", "a\\b"},
      {"a", "/x", "/x", "/x"},  // a plain copy, not normalised
      {"a", "\\x/./y", "\\x/./y", "\\x/./y"},
      {"a", "c:x", "c:x", "c:x"},
      {nullptr, "b/./c", "b/./c", "b/./c"},
      {"", "b/./c", "b/./c", "b/./c"},
      {"x", "..", ".", "."},
      {"a", "", "a", "a"},
      {"a", nullptr, "a", "a"},
      {"a/./b", nullptr, "a\\b", "a/./b"},
      {"a", "~/x", "a\\~\\x", "~/x"},
      {"a", "~", "a\\~", "~"},
      {"a", "~user", "a\\~user", "a\\~user"},
      {"a/b", "../c", "a\\c", "a\\c"},
      {"a/./b", "c", "a\\b\\c", "a\\b\\c"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(show(row.dir) + " + " + show(row.name));
    EXPECT_EQ(take(gen_path_join(row.dir, row.name)), opt(row.join));
    EXPECT_EQ(take(gen_path_resolve(row.dir, row.name)), opt(row.resolve));
    // The heap copy of dir is given up to the call: no pointer to it is kept here, so this test
    // could not release it. Rows with a null dir also send null through gen_strdup.
    EXPECT_EQ(take(gen_path_join_free(gen_strdup(row.dir), row.name)), opt(row.join));
    EXPECT_EQ(take(gen_path_resolve_free(gen_strdup(row.dir), row.name)), opt(row.resolve));
  }
}

TEST_F(PathTest, ThreeAndFourPartJoins) {
  EXPECT_EQ(take(gen_path_join3("a", "b", "c")), "a\\b\\c");
  // Parts combine from left to right. The absolute "/r" first replaces "a" as a plain copy, and
  // adding "x" then normalises the whole, which turns the leading slash into a backslash.
  EXPECT_EQ(take(gen_path_join3("a", "/r", "x")), "\\r\\x");
  // A "~/" part in the middle replaces what precedes it, as resolve would do, whereas the same
  // kind of part in last place is appended by gen_path_join3 and taken as absolute only by
  // gen_path_resolve3.
  EXPECT_EQ(take(gen_path_join3("a", "~/h", "x")), "~\\h\\x");
  EXPECT_EQ(take(gen_path_join3("a", "b", "/c")), "/c");
  EXPECT_EQ(take(gen_path_resolve3("a", "b", "/c")), "/c");
  EXPECT_EQ(take(gen_path_resolve3("a", "b", nullptr)), "a\\b");
  EXPECT_EQ(take(gen_path_resolve3("a", "b", "~/c")), "~/c");
  EXPECT_EQ(take(gen_path_join3("a", "b", "~/c")), "a\\b\\~\\c");
  EXPECT_EQ(take(gen_path_join4("a", "b", "c", "d")), "a\\b\\c\\d");
  // "/b" discards "a", "c" gives "\b\c", and the final ".." removes "c" again.
  EXPECT_EQ(take(gen_path_join4("a", "/b", "c", "..")), "\\b");
  EXPECT_EQ(take(gen_path_join4(nullptr, nullptr, nullptr, nullptr)), std::nullopt);
}

// The loose test differs from the strict one only for "~user": strict wants "~" alone or followed
// by a separator. A colon in second place makes a path absolute whatever character precedes it, so
// "1:x" counts, but ":x" does not because the colon comes first.
TEST(PathAbsolute, Tests) {
  struct Row {
    const char* path;
    int absolute;
    int loose;
  };
  const Row rows[] = {
      {"\\x", 1, 1}, {"/x", 1, 1},     {"1:x", 1, 1}, {"c:", 1, 1},      {"~", 1, 1},
      {"~\\x", 1, 1}, {"~/x", 1, 1},   {"~user", 0, 1}, {"x", 0, 0},      {"x/y", 0, 0},
      {":x", 0, 0},  {"", 0, 0},       {nullptr, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(show(row.path));
    EXPECT_EQ(gen_is_absolute_path(row.path), row.absolute);
    EXPECT_EQ(gen_path_is_absolute(row.path), row.absolute == 1);
    EXPECT_EQ(gen_is_absolute_path_loose(row.path), row.loose);
  }
}

// Leading separators are skipped and a colon ends the first component while staying part of it. In
// "\\srv\share" the name "srv" covers offsets 2 to 4, so the rest begins at offset 5, on the
// separator itself. In "ab:cd/e" the component is "ab:" and the rest starts at offset 3, straight
// after the colon.
TEST(PathComponents, FirstComponentAndTheRest) {
  struct Row {
    const char* path;
    const char* first;
    int after_offset;  // -1: null
  };
  const Row rows[] = {
      {"a/b", "a", 1},
      {"\\\\srv\\share", "srv", 5},
      {"c:\\x", "c:", 2},
      {"c:x", "c:", 2},
      {"ab:cd/e", "ab:", 3},
      {"/a/b", "a", 2},
      {"\\\\a", "a", 1},  // no separator after: the last leading one
      {"/", "", 0},
      {"a", "a", -1},
      {"", "", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(take(gen_path_first_component(row.path)), row.first);
    const char* after = gen_path_after_first(row.path);
    if (row.after_offset < 0) {
      EXPECT_EQ(after, nullptr);
    } else {
      // Compares addresses, not text: the result points into the caller's string, so it is not
      // owned and must not go to take.
      EXPECT_EQ(after, row.path + row.after_offset);
    }
  }
  EXPECT_EQ(gen_path_first_component(nullptr), nullptr);
  EXPECT_EQ(gen_path_after_first(static_cast<const char*>(nullptr)), nullptr);
}

// Leading and trailing separators add no level, so "/a/" has depth 1 just like "a". A path made
// only of separators still counts as 1, while empty and null give 0.
TEST(PathComponents, Depth) {
  struct Row {
    const char* path;
    int32_t depth;
  };
  const Row rows[] = {
      {"a\\b\\", 2}, {"\\", 1}, {"a", 1},     {"", 0},     {nullptr, 0}, {"a/b", 2},
      {"/a", 1},     {"/a/", 1}, {"a/b\\c", 3}, {"//", 1}, {"a/", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(show(row.path));
    EXPECT_EQ(gen_path_depth(row.path), row.depth);
  }
}

// A path without a directory part gives null, not an empty string or ".". The separator is dropped
// unless it is the root: "a/b" gives "a", but "/a" gives "/" and "c:\a" gives "c:\". A colon is
// kept, so "a/b:c" gives "a/b:". A trailing separator counts as the split point, so "a/b/" gives
// "a/b".
TEST(PathNames, Dirname) {
  struct Row {
    const char* path;
    const char* dir;
  };
  const Row rows[] = {
      {"a", nullptr},     {"/", "/"},         {"c:", "c:"},       {"/a", "/"},
      {"c:a", "c:"},      {"c:\\a", "c:\\"},  {"a/b/", "a/b"},    {"a/b", "a"},
      {"a\\b\\c", "a\\b"}, {"a/b:c", "a/b:"}, {"", nullptr},      {nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(show(row.path));
    EXPECT_EQ(take(gen_dirname(row.path)), opt(row.dir));
  }
}

// The plain basename honours a colon only as a drive mark after a letter, while the colon form
// splits at the last colon. So "a:b:c" gives offsets 2 and 4, and "1:x" gives 0 and 2, although
// the absolute-path test accepts "1:" as a prefix. A name is bare when its basename starts at
// offset 0 and the path is not empty.
TEST(PathNames, BasenameAndBareNames) {
  struct Row {
    const char* path;
    int base_offset;
    int colon_offset;
    int bare;
    int bare_colon;
  };
  const Row rows[] = {
      {"a/", 2, 2, 0, 0},       {"c:x", 2, 2, 0, 0},  {"a/b\\c", 4, 4, 0, 0},
      {"x", 0, 0, 1, 1},        {"1:x", 0, 2, 1, 0},  {"a:b:c", 2, 4, 0, 0},
      {"dir/x:y", 4, 6, 0, 0},  {"", 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(gen_basename(row.path), row.path + row.base_offset);
    EXPECT_EQ(gen_basename_colon(row.path), row.path + row.colon_offset);
    EXPECT_EQ(gen_is_bare_name(row.path), row.bare);
    EXPECT_EQ(gen_is_bare_name_colon(row.path), row.bare_colon);
  }
  EXPECT_EQ(gen_basename(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(gen_basename_colon(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(gen_is_bare_name(nullptr), 0);

  EXPECT_EQ(gen_basename_equals("d/x", "x"), 1);
  EXPECT_EQ(gen_basename_equals("d\\x", "x"), 1);
  EXPECT_EQ(gen_basename_equals("d/X", "x"), 0);
  // An empty basename does not match an empty name, so a path ending in a separator equals no file
  // name here.
  EXPECT_EQ(gen_basename_equals("d/", ""), 0);
  EXPECT_EQ(gen_basename_equals("x", nullptr), 0);
  EXPECT_EQ(gen_basename_equals(nullptr, "x"), 0);
}

// The comparisons ignore case. Inside accepts any depth below the directory, while child accepts
// one level only, and a colon counts as a further level, so "a\b:c" is inside "a" but is not its
// child. The match must end at a separator, which keeps "ab" out of "a". An empty directory has
// "b" as a child although "b" is not inside it.
TEST(PathCompare, SameEqualInsideChild) {
  struct Row {
    const char* a;
    const char* b;
    int same;
    int equal;
    int inside;  // a as the directory
    int child;
  };
  const Row rows[] = {
      {"a", "a\\b", 0, 0, 1, 1},
      {"a", "a/b\\c", 0, 0, 1, 0},
      {"a", "a", 1, 1, 0, 0},
      {"a", "ab", 0, 0, 0, 0},
      {"A", "a/b", 0, 0, 1, 1},
      {"a\\", "a\\b", 0, 0, 1, 1},
      {"a", "a\\\\b", 0, 0, 1, 1},
      {"a", "a\\", 0, 0, 1, 0},
      {"a", "a\\b:c", 0, 0, 1, 0},
      {"", "b", 0, 0, 0, 1},
      {"", "/b", 0, 0, 1, 1},
      {"A/b", "a/B", 1, 1, 0, 0},
      {"a/b", "a\\b", 0, 0, 0, 0},  // '/' and '\\' differ in the comparisons
      {"abc", "ABC", 1, 1, 0, 0},
      {"a", nullptr, 0, 0, 0, 0},
      {nullptr, "a", 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(show(row.a) + " / " + show(row.b));
    EXPECT_EQ(gen_path_same(row.a, row.b), row.same);
    EXPECT_EQ(gen_path_equal(row.a, row.b), row.equal);
    EXPECT_EQ(gen_path_is_inside(row.a, row.b), row.inside);
    EXPECT_EQ(gen_path_is_child(row.a, row.b), row.child);
  }
  // Two null paths are the one case here where these two functions disagree: not the same, yet
  // equal.
  EXPECT_EQ(gen_path_same(nullptr, nullptr), 0);
  EXPECT_EQ(gen_path_equal(nullptr, nullptr), 1);
}

// Unlike the path comparisons, the match is made as if on normalised text, so "x/a/b" ends with
// "a\b" and "x/a/./b" ends with "a//b". Leading "." and ".." parts of the suffix are ignored, so
// "..\b" is matched as "b".
TEST_F(PathTest, SuffixMatch) {
  struct Row {
    const char* path;
    const char* suffix;
    bool case_sensitive;
    int expected;
  };
  const Row rows[] = {
      {"x\\a\\b", "a\\b", true, 1},
      {"x\\a\\b", "..\\b", true, 1},
      {"x\\a\\b", "b", true, 1},
      {"x\\a\\b", "xb", true, 0},
      {"x\\ab", "b", true, 0},  // whole components only
      {"x/a/b", "a/b", true, 1},
      {"x/a/b", "a\\b", true, 1},
      {"x/a/b", "./a/b", true, 1},
      {"x/a/b", "./../a/b", true, 1},
      {"x/a/./b", "a//b", true, 1},
      {"x/a/b", "A/B", false, 1},
      {"x/a/b", "A/B", true, 0},
      {"x/a/b", "x/a/b", true, 1},
      {"/x/a/b", "/a/b", true, 1},
      {"a", "x/a", true, 0},  // suffix longer than the path
      {"a", "a", true, 1},
      {nullptr, "a", true, 0},
      {"a", nullptr, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(show(row.path) + " ends with " + show(row.suffix));
    EXPECT_EQ(gen_path_suffix_match(row.path, row.suffix, row.case_sensitive), row.expected);
  }
}

TEST_F(PathTest, RelativeTable) {
  struct Row {
    const char* from;
    const char* target;
    // The largest number of ".." steps allowed; a target that needs more gives null. From C:\a\b\c
    // to C:\x takes three steps and fits a limit of 3, while starting at C:\a\b\c\d takes four and
    // fails.
    int32_t max_up;
    const char* expected;
  };
  const Row rows[] = {
      {"C:\\work\\a", "C:\\work\\b\\f", 3, "..\\b\\f"},
      {"C:\\work", "C:\\work\\b", 3, "b"},
      {"C:\\work", "C:\\work", 3, "."},
      {"C:\\a\\b\\c\\d", "C:\\x", 3, nullptr},  // four levels
      {"C:\\a\\b\\c", "C:\\x", 3, "..\\..\\..\\x"},
      {"C:\\a\\b", "C:\\x\\y", 2, "..\\..\\x\\y"},
      {"C:\\a", "D:\\a", 3, nullptr},
      {"/a", "/b", 3, nullptr},  // a leading separator alone is no common directory
      {"C:/a", "C:/b", 3, "..\\b"},
      {"c:/Work/A", "C:\\work\\b", 3, "..\\b"},
      {"C:\\work\\a", "C:\\work\\b", 0, nullptr},
      {"C:\\work\\", "C:\\work\\b", 3, "b"},
      {"C:\\work\\b", "C:\\work", 3, ".."},
      {"C:\\work\\b\\", "C:\\work\\", 3, ".."},
      {"/x/a", "/x/b", 1, "..\\b"},
      {"a", "b", 3, nullptr},  // not absolute
      {"C:\\a", "b", 3, nullptr},
      {nullptr, "C:\\a", 3, nullptr},
      {"C:\\a", nullptr, 3, nullptr},
      // Levels are counted on the normalised paths.
      {"C:\\work\\x\\.\\y", "C:\\work\\b", 3, "..\\..\\b"},
      {"C:\\work\\a\\..\\c", "C:\\work\\b", 3, "..\\b"},
      {"C:\\work\\\\a", "C:\\work\\b", 3, "..\\b"},
      {"C:\\work\\a\\..", "C:\\work\\b", 3, "b"},
      {"C:\\work\\a\\b\\..\\..\\..\\q\\r", "C:\\work\\b", 1, nullptr},
      {"C:\\work\\a", "C:\\work\\.\\b\\..\\c", 3, "..\\c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(show(row.from) + " -> " + show(row.target));
    // With false as the third argument, relative inputs are not completed and give null. Directory
    // names are matched without regard to case, and from is itself taken as a directory, so equal
    // paths give ".".
    EXPECT_EQ(take(gen_path_relative(row.from, row.target, false, row.max_up)), opt(row.expected));
  }
}

TEST_F(PathTest, RelativeWithFullPaths) {
  // Absolute inputs never need the full forms.
  EXPECT_EQ(take(gen_path_relative("C:\\work", "C:\\work\\b", true, 3)), "b");
  // Relative inputs are made full against the current directory.
  EXPECT_EQ(take(gen_path_relative("x/a", "x/b/f", true, 3)), "..\\b\\f");
  EXPECT_EQ(take(gen_path_relative("x", "x\\y", true, 3)), "y");
  // Both inputs land below the current directory, so leaving x/a/b takes three steps: a limit of 2
  // gives null, and the next line succeeds with 3.
  EXPECT_EQ(take(gen_path_relative("x/a/b", "q", true, 2)), std::nullopt);
  EXPECT_EQ(take(gen_path_relative("x/a/b", "q", true, 3)), "..\\..\\..\\q");
}

// Up to two numeric version parts after "so" or "sa" are skipped: "libx.so.1.2" still gives "so",
// but a third number ends the rule and "libx.so.1.2.3" gives "3". The parts must be digits only,
// hence "1a" for "libx.so.1a". A name ending in '.' has an empty extension, which is not the same
// as null, for none.
TEST(PathExtension, GetExtension) {
  struct Row {
    const char* path;
    const char* expected;
  };
  const Row rows[] = {
      {"x.txt", "txt"},
      {"x", nullptr},
      {"d.x/file", nullptr},  // a '.' in a directory name is no extension
      {"d.x\\file", nullptr},
      {"a.b.c", "c"},
      {"x.", ""},
      {"c:x.y", "y"},
      {"libx.so.1", "so"},
      {"libx.so.1.2", "so"},
      {"libx.sa.3", "sa"},
      {"libx.so.1.2.3", "3"},
      {"a.1", "1"},
      {"/lib/libc.so.6", "so"},
      {"dir/libx.so.12", "so"},
      {"libx.so.1a", "1a"},
      {"libx.txt.1", "1"},
      {"libx.so1", "so1"},
      {"x.so.1", "so"},
      {".so.1", "1"},  // the digits begin too close to the start
      {nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(show(row.path));
    const char* found = gen_get_extension(row.path);
    EXPECT_EQ(opt(found), opt(row.expected));
    // For "libx.so.1" the answer "so" must end right after the 'o', where the path continues with
    // ".1". It therefore cannot point into the path, and the range check is skipped for these two
    // results.
    if (found != nullptr && std::strcmp(found, "so") != 0 && std::strcmp(found, "sa") != 0) {
      // The upper bound includes the terminator, since the empty extension of "x." points exactly
      // there.
      EXPECT_TRUE(found >= row.path && found <= row.path + std::strlen(row.path))
          << "points into the path";
    }
  }
}

// The wanted extension may be given with or without its dot and is compared without regard to
// case; a null one asks whether there is an extension at all.
TEST(PathExtension, HasExtensionAndStems) {
  EXPECT_EQ(gen_has_extension("x.TXT", ".txt"), 1);
  EXPECT_EQ(gen_has_extension("x.txt", "TXT"), 1);
  EXPECT_EQ(gen_has_extension("x", nullptr), 0);
  EXPECT_EQ(gen_has_extension("x.txt", nullptr), 1);
  EXPECT_EQ(gen_has_extension("x.txt", "doc"), 0);
  EXPECT_EQ(gen_has_extension("d.x/file", nullptr), 0);
  EXPECT_EQ(gen_has_extension("libx.so.1", "so"), 1);
  EXPECT_EQ(gen_has_extension(nullptr, nullptr), 0);

  EXPECT_EQ(gen_stem_length("a.b.c"), 3);
  EXPECT_EQ(gen_stem_length("abc"), 3);
  EXPECT_EQ(gen_stem_length("d.x/file"), 1);  // the last '.' of the whole name
  EXPECT_EQ(gen_stem_length(""), 0);
  EXPECT_EQ(gen_stem_length(nullptr), 0);

  // Directories and the last extension are removed before comparing, so "d/x.c" and "e\x.h" both
  // reduce to "x". Unlike the extension test, this comparison respects case.
  EXPECT_EQ(gen_same_stem("d/x.c", "e\\x.h"), 1);
  EXPECT_EQ(gen_same_stem("x", "x.c"), 1);
  EXPECT_EQ(gen_same_stem("x.c", "xy.c"), 0);
  EXPECT_EQ(gen_same_stem("X.c", "x.c"), 0);
  EXPECT_EQ(gen_same_stem("d.x/f", "f"), 1);
  EXPECT_EQ(gen_same_stem(nullptr, "x"), 0);
}

// A null extension and an empty one differ: null strips the old extension or adds nothing, while
// "" leaves a bare dot, as in "f.". A leading dot in ext is optional and is never doubled. With a
// null path, the extension alone is returned without its dot.
TEST(PathExtension, ReplaceAndAdd) {
  struct Row {
    const char* path;
    const char* ext;
    const char* replaced;
    const char* added;
    const char* base_replaced;
  };
  const Row rows[] = {
      {"d.x/file", "o", "d.x/file.o", "d.x/file.o", "file.o"},
      {"f.txt", nullptr, "f", "f.txt", "f"},
      {"f.txt", ".o", "f.o", "f.txt.o", "f.o"},
      {"f.txt", "", "f.", "f.txt.", "f."},
      {"d/a.b.c", "d", "d/a.b.d", "d/a.b.c.d", "a.b.d"},
      {"c:f.txt", "o", "c:f.o", "c:f.txt.o", "f.o"},
      {nullptr, ".o", "o", "o", "o"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(show(row.path) + " with " + show(row.ext));
    EXPECT_EQ(take(gen_replace_extension(row.path, row.ext)), opt(row.replaced));
    EXPECT_EQ(take(gen_add_extension(row.path, row.ext)), opt(row.added));
    EXPECT_EQ(take(gen_basename_replace_extension(row.path, row.ext)), opt(row.base_replaced));
  }
}

TEST(PathExtension, SymbolFileNameFollowsTheVariable) {
  const char* old = std::getenv("TORVASYM");
  // Copies the value into a std::string before the variable is changed, because the pointer from
  // getenv may stop being valid once the environment is modified.
  const Text saved = opt(old);
  set_env("TORVASYM", nullptr);
  EXPECT_EQ(take(gen_symbol_file_name("d/prog.exe")), "d/prog.sym");
  set_env("TORVASYM", "dbg");
  EXPECT_EQ(take(gen_symbol_file_name("d/prog.exe")), "d/prog.dbg");
  set_env("TORVASYM", ".x");
  EXPECT_EQ(take(gen_symbol_file_name("prog")), "prog.x");
  // An empty value behaves like an unset variable: the default "sym" is used rather than a name
  // ending in a bare dot.
  set_env("TORVASYM", "");
  EXPECT_EQ(take(gen_symbol_file_name("prog.exe")), "prog.sym");
  // A null puts back the state in which the variable was not set, which differs from restoring an
  // empty value.
  set_env("TORVASYM", saved ? saved->c_str() : nullptr);
}

// Builds a name from the basename of file without its last extension, then the suffix, then ext,
// and joins that to dir. For "src/a.c" with "_x" and ".o" this runs "a", "a_x", "a_x.o" and
// finally "out\a_x.o". Without a file, ext alone is the name, so "/abs" counts as absolute and
// replaces dir.
TEST_F(PathTest, Derive) {
  struct Row {
    const char* dir;
    const char* file;
    const char* suffix;
    const char* ext;
    const char* expected;
  };
  const Row rows[] = {
      {"out", "src/a.c", "_x", ".o", "out\\a_x.o"},
      {"out/", "src\\a.c", nullptr, "o", "out\\a.o"},
      {"out/./sub", "a.c", nullptr, nullptr, "out\\sub\\a"},
      {"", "a.c", nullptr, "o", "a.o"},
      {nullptr, "d/a.b.c", "_t", nullptr, "a.b_t"},
      {nullptr, "x//y/a", nullptr, "", "a."},
      {"out", nullptr, nullptr, "o", "out\\o"},
      {"out", nullptr, nullptr, "/abs", "/abs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(show(row.dir) + " " + show(row.file));
    EXPECT_EQ(take(gen_path_derive(row.dir, row.file, row.suffix, row.ext)), opt(row.expected));
  }
}

}  // namespace
