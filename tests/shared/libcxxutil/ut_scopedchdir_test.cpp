// Scoped working directory and the numbered-string record.
#include "shared/libcxxutil/ut_scopedchdir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// fs::equivalent asks whether both paths resolve to the same directory, so a temporary directory
// reached through a symbolic link still matches when current_path spells it differently.
bool here(const fs::path& dir) { return fs::equivalent(fs::current_path(), dir); }

TEST(ScopedChdirTest, EntersCreatesAndAlwaysReturnsToTheDirectoryOfConstruction) {
  test_support::TempDir dir;
  const fs::path start = fs::current_path();
  {
    ScopedChdir missing(dir.join("nope").c_str(), false);
    EXPECT_TRUE(missing.failed());
    EXPECT_TRUE(here(start));
  }
  EXPECT_TRUE(here(start));
  {
    ScopedChdir outer(dir.path().c_str(), false);
    EXPECT_FALSE(outer.failed());
    EXPECT_TRUE(here(dir.path()));
    {
      // Relative to the directory current at the time of the change.
      ScopedChdir inner("a/b/c", true);
      EXPECT_FALSE(inner.failed());
      EXPECT_TRUE(here(fs::path(dir.path()) / "a" / "b" / "c"));
      // The path is resolved against a/b/c, the directory inner has just entered, so ".." lands in
      // a/b.
      inner.change("..", false);
      EXPECT_TRUE(here(fs::path(dir.path()) / "a" / "b"));
      inner.change("missing", false);
      EXPECT_TRUE(inner.failed());
      // The failure of the preceding change is still reported, since a null path neither moves nor
      // resets that state.
      inner.change(nullptr, false);
      EXPECT_TRUE(inner.failed()) << "null changes nothing";
    }
    // inner stood in a/b when it was destroyed, yet it goes back to the directory that was current
    // at its construction, which is outer's and not start.
    EXPECT_TRUE(here(dir.path()));
    ScopedChdir none(nullptr, true);
    EXPECT_FALSE(none.failed());
    EXPECT_TRUE(here(dir.path()));
  }
  EXPECT_TRUE(here(start));
}

TEST(ScopedChdirTest, NumberedStringRecord) {
  UTNumberedString empty;
  EXPECT_EQ(empty.number, 0);
  EXPECT_TRUE(empty.text.isNull());
  const UTString shared("abc");
  UTNumberedString a(shared, 5);
  EXPECT_EQ(a.text.c_str(), shared.c_str()) << "the text is shared, not copied";
  UTNumberedString b("xyz", 7);
  UTNumberedString c(static_cast<const char*>(nullptr), 8);
  EXPECT_STREQ(b.text.c_str(), "xyz");
  EXPECT_TRUE(c.text.isNull());
  for (const UTNumberedString* s : {&empty, &a, &b, &c}) {
    EXPECT_FALSE(s->flag);
    EXPECT_EQ(s->count, 0);
  }
  // The numbers given to the constructors come back unchanged: 5 + 7 + 8 = 20.
  EXPECT_EQ(a.number + b.number + c.number, 20);
}

}  // namespace
