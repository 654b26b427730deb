// Tests of the root-path list: the relative form under one root (tables),
// the drive-path test, parsing with index maps and limits, full paths and
// aliases, and the search over the list.
#include "shared/gen_rootlist.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/lib_blocks.h"

#include "shared/gen_path.h"
#include "shared/gen_progdir.h"
#include "shared/gen_viewpath.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"
#include "support/scoped_env.h"

namespace {

using Text = std::optional<std::string>;

using test_support::take;

// Quotes a real string, so an empty one prints as '' and cannot be mistaken for null in a trace
// message.
std::string show(const char* s) { return s != nullptr ? "'" + std::string(s) + "'" : "null"; }

// Copies the names out, so a result stays usable after a later call changes or frees the list. The
// terminator is checked only when there are roots: an empty list hands back a null array, which
// has no entry 0 to read.
std::vector<std::string> root_names() {
  char** names = nullptr;
  const int32_t count = gen_get_root_list(&names, nullptr);
  std::vector<std::string> out;
  for (int32_t i = 0; i < count; ++i) out.emplace_back(names[i]);
  if (count > 0) {
    EXPECT_EQ(names[count], nullptr) << "the names end with a null entry";
  }
  return out;
}

// Takes over the index map of one parse: copies it, then releases it through the allocator's free
// hook. The caller's pointer is dangling afterwards, so call this once per filled map.
std::vector<int32_t> take_map(int32_t* map, int32_t length) {
  std::vector<int32_t> out(map, map + length);
  gen_free_hook(map);
  return out;
}

// Windows-form results, and an empty list before and after every test.
class RootListTest : public testing::Test {
 protected:
  // The separator is shared state outside the fixture, so the old value is saved before the
  // backslash is set, and TearDown puts it back for tests that do not use this fixture.
  void SetUp() override {
    saved_separator_ = gen_get_path_separator();
    gen_set_path_separator('\\');
    gen_free_root_list();
  }
  void TearDown() override {
    gen_free_root_list();
    gen_set_path_separator(saved_separator_);
  }

  // The path relative to the list, with its index.
  std::pair<Text, int32_t> relative(const char* path) {
    // 99 is neither a root index used here nor the -1 of "no match", so a call that forgets to
    // write the index shows up in the comparison.
    int32_t index = 99;
    Text result = take(gen_relative_to_roots(path, &index));
    return {result, index};
  }

 private:
  char saved_separator_ = '/';
};

// Runs without the fixture, because the function under test gets its root as an argument and needs
// no list.
TEST(RootRelative, OneRootTable) {
  struct Row {
    const char* root;
    const char* path;
    const char* expected;
  };
  // A root matches only up to a separator or the end of the path: C:\Workshop begins with C:\Work,
  // but the next character is "s", so there is no match. An exact match gives "." and not an empty
  // text. Slash and backslash both count as separators and a run of them is skipped, as in
  // C:\Work\\/src, which gives "src". Letter case is ignored in the drive rows but counts in the
  // /usr/src row.
  const Row rows[] = {
      {"C:\\Work", "c:\\work\\src\\a.txt", "src\\a.txt"},
      {"C:\\Work", "C:\\Workshop\\a.txt", nullptr},
      {"C:\\Work", "C:\\Work\\", "."},
      {"C:\\Work", "C:\\Work", "."},
      {"C:\\Work", "C:\\Work\\\\/src", "src"},
      {"C:\\Work", "C:\\Wor", nullptr},
      {"C:\\Work\\\\", "C:\\Work", "."},
      {"C:\\Work\\", "C:\\Work/src", "src"},
      // A root that ends in its separator matches the whole tree below it.
      {"C:\\", "C:\\Work\\a", "Work\\a"},
      {"C:\\Work\\", "c:\\WORK\\src", "src"},
      {"/", "/usr/src", "usr/src"},
      {"C:", "C:\\x", "x"},
      {"C:", "C:x", nullptr},
      {"C:\\", "D:\\x", nullptr},
      // Only ASCII letters fold: other characters that differ in bit 0x20 differ.
      {"C:\\a\\b", "C:|a|b", nullptr},
      {"C:\\[x]", "C:\\{x}", nullptr},
      {"C:\\@", "C:\\`", nullptr},
      {"C:\\\xC0", "C:\\\xE0", nullptr},
      {"/usr/src", "/USR/src/x", nullptr},
      {"/usr/src", "/usr/src//x/y", "x/y"},
      {"usr", "usr\\lib", "lib"},
      {nullptr, "C:\\x", nullptr},
      {"C:\\x", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("root " + show(row.root) + " path " + show(row.path));
    // Turns a null expectation into an empty optional, so "no match" stays distinct from any
    // returned text.
    const Text expected = row.expected != nullptr ? Text(row.expected) : std::nullopt;
    EXPECT_EQ(take(gen_relative_to_root(row.root, row.path)), expected);
  }
}

TEST(RootRelative, DrivePathTest) {
  const std::pair<const char*, bool> rows[] = {
      {"C:", true},    {"c:", true},       {"C:\\x", true},  {"z:\\a\\b", true},
      {"C:/x", false}, {"C:x", false},     {"C", false},     {"1:\\", false},
      {"\\C:\\", false}, {"a\\b:\\", false}, {"", false},    {"/usr/src", false},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(gen_root_is_drive_path(text), expected);
  }
  EXPECT_FALSE(gen_root_is_drive_path(nullptr));
}

TEST_F(RootListTest, FirstMatchingRootGivesTheRelativeForm) {
  // The last two roots overlap on purpose. c:\work\src\a.txt lies under both, and the answer
  // "src\a.txt" with index 1 shows that the earlier root wins; the longest match would give
  // "a.txt" with index 2.
  ASSERT_EQ(
      gen_add_root_list("D:\\other;C:\\Work;C:\\Work\\src", false, false, nullptr, nullptr), 3);
  struct Row {
    const char* path;
    const char* expected;
    int32_t index;
  };
  const Row rows[] = {
      {"c:\\work\\src\\a.txt", "src\\a.txt", 1},
      {"C:\\Workshop\\a.txt", nullptr, -1},
      {"C:\\Work\\", ".", 1},
      {"d:\\OTHER\\x", "x", 0},
      {"E:\\x", nullptr, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto [result, index] = relative(row.path);
    EXPECT_EQ(result, row.expected != nullptr ? Text(row.expected) : std::nullopt);
    EXPECT_EQ(index, row.index);
  }
  // A null path is answered like a path outside the roots: no text and index -1.
  EXPECT_EQ(relative(nullptr), std::make_pair(Text(), -1));
}

TEST_F(RootListTest, EmptyListMatchesNothing) {
  EXPECT_EQ(relative("C:\\Work\\a"), std::make_pair(Text(), -1));
  // Setting a null or an empty text is accepted and adds no root, so the same lookup has to fail
  // before and after it.
  EXPECT_EQ(gen_set_root_list(nullptr, false), 0);
  EXPECT_EQ(gen_set_root_list("", false), 0);
  EXPECT_EQ(relative("C:\\Work\\a"), std::make_pair(Text(), -1));
}

TEST_F(RootListTest, IndexMapRecordsEmptyNewAndRepeatedEntries) {
  int32_t* map = nullptr;
  int32_t length = 0;
  // The map has one slot per entry of the text, not per root: -1 marks an entry stored as a new
  // root, -2 an empty entry, and zero or more is the index of a root already there. "a;;b"
  // therefore fills three slots while the return value counts the two new roots.
  ASSERT_EQ(gen_add_root_list("a;;b", false, false, &map, &length), 2);
  EXPECT_EQ(take_map(map, length), (std::vector<int32_t>{-1, -2, -1}));
  EXPECT_EQ(root_names(), (std::vector<std::string>{"a", "b"}));

  // A repeat (in any letter case) reuses its root, also within one text.
  ASSERT_EQ(gen_add_root_list("B", false, true, &map, &length), 0);
  EXPECT_EQ(take_map(map, length), (std::vector<int32_t>{1}));
  // With a and b already at 0 and 1, the first c is new and lands at 2, A finds a at 0, the gap
  // gives -2, and the second c finds the 2 just stored. The return value is 1, for the one new
  // root. Commas separate entries just as semicolons do.
  ASSERT_EQ(gen_add_root_list("c,A,,c", false, true, &map, &length), 1);
  EXPECT_EQ(take_map(map, length), (std::vector<int32_t>{-1, 0, -2, 2}));
  EXPECT_EQ(root_names().size(), 3u);

  // Without a map every entry is a new root; without keep the list starts over.
  EXPECT_EQ(gen_add_root_list("a", false, true, nullptr, nullptr), 1);
  EXPECT_EQ(root_names().size(), 4u);
  // The third argument is the keep flag; with it false the four roots from before are dropped and
  // numbering restarts at 0.
  ASSERT_EQ(gen_add_root_list("x,y", false, false, nullptr, nullptr), 2);
  EXPECT_EQ(root_names(), (std::vector<std::string>{"x", "y"}));

  // An empty text adds nothing: kept roots stay, otherwise the list empties.
  EXPECT_EQ(gen_add_root_list("", false, true, &map, &length), 0);
  // The pointer still held the array freed by the last take_map, and length was 4, so null and 0
  // prove that both outputs are written even when nothing is parsed.
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(root_names().size(), 2u);
  EXPECT_EQ(gen_add_root_list(nullptr, false, false, nullptr, nullptr), 0);
  EXPECT_TRUE(root_names().empty());
}

TEST_F(RootListTest, OneParseTakesAtMost128EntriesAndTheListGrows) {
  std::string text;
  // Builds r0;r1;...;r199, which is 72 entries more than one parse accepts. The rest is dropped
  // without an error, so the last stored name is r127.
  for (int i = 0; i < 200; ++i) text += (i > 0 ? ";" : "") + ("r" + std::to_string(i));
  int32_t* map = nullptr;
  int32_t length = 0;
  ASSERT_EQ(gen_add_root_list(text.c_str(), false, false, &map, &length), 128);
  const std::vector<int32_t> slots = take_map(map, length);
  EXPECT_EQ(slots, std::vector<int32_t>(128, -1));
  std::vector<std::string> names = root_names();
  ASSERT_EQ(names.size(), 128u);
  EXPECT_EQ(names.back(), "r127");

  // Further parses grow both arrays and keep them terminated.
  std::string more;
  for (int i = 0; i < 128; ++i) more += (i > 0 ? "," : "") + ("s" + std::to_string(i));
  // The same text is added twice without a map, so its repeats are stored again: 128 + 128 + 128 =
  // 384 roots. The second copy starts at 256 and its s127 sits at 256 + 127 = 383.
  EXPECT_EQ(gen_add_root_list(more.c_str(), false, true, nullptr, nullptr), 128);
  EXPECT_EQ(gen_add_root_list(more.c_str(), false, true, nullptr, nullptr), 128);
  char** aliases = nullptr;
  ASSERT_EQ(gen_get_root_list(nullptr, &aliases), 384);
  EXPECT_EQ(aliases[384], nullptr);
  names = root_names();
  EXPECT_EQ(names[128], "s0");
  EXPECT_EQ(names[383], "s127");

  gen_free_root_list();
  // Starts from a non-null pointer, so the null seen afterwards must have been written by the call
  // on the emptied list.
  char* placeholder[1] = {nullptr};
  char** none = placeholder;
  EXPECT_EQ(gen_get_root_list(&none, nullptr), 0);
  EXPECT_EQ(none, nullptr);
}

TEST_F(RootListTest, TrailingSeparatorsAreStrippedButRootsStay) {
  const char* text = "D:\\x\\\\;\\;C:\\\\;/usr/src//;E:";
  ASSERT_EQ(gen_add_root_list(text, false, false, nullptr, nullptr), 5);
  EXPECT_EQ(root_names(), (std::vector<std::string>{"D:\\x", "\\", "C:\\", "/usr/src", "E:"}));
  EXPECT_EQ(relative("c:\\Work\\a.txt"), std::make_pair(Text("Work\\a.txt"), 2));
  EXPECT_EQ(relative("d:\\x\\y"), std::make_pair(Text("y"), 0));
}

TEST_F(RootListTest, NormaliseRewritesTheStoredName) {
  // The second argument asks for normalising: "." is dropped, b/.. cancels out, and the slashes
  // become the separator set in SetUp, giving a\c.
  ASSERT_EQ(gen_add_root_list("a/./b/../c;x/y", true, false, nullptr, nullptr), 2);
  EXPECT_EQ(root_names(), (std::vector<std::string>{"a\\c", "x\\y"}));
}

TEST_F(RootListTest, SetStoresFullPathsAndKeepsTheGivenFormAsAlias) {
  // The "." step makes the full form differ from the given one, which the alias check below
  // depends on.
  const char* given = "/usr/./src";
  char* full = gen_full_path(given);
  ASSERT_NE(full, nullptr);
  ASSERT_STRNE(full, given) << "the full form of this root must differ for the test to hold";
  const std::string full_form = *take(full);

  // The trailing slash is not part of the stored alias, which therefore equals the given path
  // without it.
  ASSERT_EQ(gen_set_root_list("/usr/./src/;rel", false), 2);
  char** names = nullptr;
  char** aliases = nullptr;
  ASSERT_EQ(gen_get_root_list(&names, &aliases), 2);
  EXPECT_EQ(std::string(names[0]), full_form);
  ASSERT_NE(aliases[0], nullptr);
  EXPECT_STREQ(aliases[0], given);
  EXPECT_EQ(aliases[1], nullptr) << "a relative entry has no alias";
  const std::string rel_full = *take(gen_full_path("rel"));
  EXPECT_EQ(std::string(names[1]), rel_full);
  EXPECT_EQ(aliases[2], nullptr);

  // A path matches a root under its full form or under its alias.
  EXPECT_EQ(relative((full_form + "\\lib\\x.c").c_str()), std::make_pair(Text("lib\\x.c"), 0));
  // This path is matched as written against the alias, so the remainder keeps its forward slash.
  EXPECT_EQ(relative("/usr/./src/lib/x.c"), std::make_pair(Text("lib/x.c"), 0));
  EXPECT_EQ(relative((rel_full + "\\a").c_str()), std::make_pair(Text("a"), 1));
}

TEST_F(RootListTest, RelativePathsJoinTheCurrentDirectoryOnlyForFullPathLists) {
  const char* cwd = gen_getcwd();
  ASSERT_NE(cwd, nullptr);
  // A list of full paths: a relative path is read against the current directory.
  ASSERT_EQ(gen_set_root_list(cwd, true), 1);
  // The path is joined to the current directory and normalised before the match, so the "." step
  // is gone and the answer carries a backslash.
  EXPECT_EQ(relative("sub/./file"), std::make_pair(Text("sub\\file"), 0));
  // A list of literal entries: a relative path is matched as it is written.
  ASSERT_EQ(gen_add_root_list("sub", false, false, nullptr, nullptr), 1);
  EXPECT_EQ(relative("sub/file"), std::make_pair(Text("file"), 0));
  // A root has to match from the start of the path; "sub" further along does not count.
  EXPECT_EQ(relative("other/sub/file"), std::make_pair(Text(), -1));
}

TEST_F(RootListTest, FollowingAnInactiveViewpathKeepsTheList) {
  // Asking to follow viewpathing has no effect while the layer is off, and roots added later are
  // still found.
  gen_root_list_use_viewpath();
  ASSERT_EQ(gen_add_root_list("C:\\Work", false, false, nullptr, nullptr), 1);
  EXPECT_EQ(relative("C:\\Work\\a"), std::make_pair(Text("a"), 0));
}

// Following viewpathing: while the layer is active, the relative form comes
// from its first node and the list itself is not consulted.
TEST_F(RootListTest, FollowsAnActiveViewpath) {
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  const std::string top = (temp / "rootlist_top").string();
  const std::string lower = (temp / "rootlist_base").string();
  // Both nodes have to be in the environment before the layer is switched on below. The one listed
  // first, top, is the one the answers are relative to.
  test_support::ScopedEnv nvpath("NVPATH", (top + ";" + lower).c_str());
  test_support::ScopedEnv pairs("NVSRPATH", nullptr);
  test_support::ScopedEnv off("TVK_VP_OFF", nullptr);
  test_support::ScopedEnv debug("TVK_VP_DEBUG", nullptr);
  vp_reset_for_tests();
  gen_viewpathing(2);
  ASSERT_EQ(vp_is_active(), 1);
  ASSERT_EQ(gen_add_root_list("C:\\Elsewhere", false, false, nullptr, nullptr), 1);
  gen_root_list_use_viewpath();
  // The expected paths are built from the full form of the node, since the temporary directory may
  // be spelled differently from it.
  const std::string top_full = *take(gen_full_path(top.c_str()));
  EXPECT_EQ(relative((top_full + "\\src\\a.c").c_str()), std::make_pair(Text("src\\a.c"), 0));
  EXPECT_EQ(relative(top_full.c_str()), std::make_pair(Text("."), 0));
  // This root is in the list, yet it gives no match, which shows that the list is passed over and
  // not merely tried second.
  EXPECT_EQ(relative("C:\\Elsewhere\\x"), std::make_pair(Text(), -1));
  // The layer's state outlives this test, so it is switched off and reset here; the last check
  // depends on that too.
  gen_viewpathing(0);
  vp_reset_for_tests();
  // With the layer off again, the list answers.
  EXPECT_EQ(relative("C:\\Elsewhere\\x"), std::make_pair(Text("x"), 0));
}

}  // namespace
