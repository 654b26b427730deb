// Command lines: the splitter's table, vector editing, the command
// interpreter's line and its environment precedence, command files.
#include "shared/libcxxutil/ut_cmdline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/gen_path.h"
#include "shared/gen_tempname.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_stringlist.h"
#include "support/lib_blocks.h"
#include "support/scoped_env.h"

namespace {

using Words = std::vector<std::string>;

// Reads up to the final null and knows nothing of a count, so callers compare the count
// separately. A null argv gives an empty list.
Words words(char** argv) {
  Words out;
  for (char** p = argv; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

// A vector owned by the test, edited through the library.
struct Vector {
  char** argv;
  int32_t count;
  // Both raw and the caller's temporary list are gone once construction is over, so argv has to
  // hold copies of its own. The count passed on leaves out the final null.
  explicit Vector(const Words& w) {
    std::vector<const char*> raw;
    for (const auto& s : w) raw.push_back(s.c_str());
    raw.push_back(nullptr);
    argv = ut_copy_argv(raw.data(), static_cast<int32_t>(w.size()));
    count = static_cast<int32_t>(w.size());
  }
  ~Vector() { ut_free_argv(argv); }
  Words get() const {
    Words w = words(argv);
    EXPECT_EQ(static_cast<int32_t>(w.size()), count) << "count and final null agree";
    return w;
  }
};

TEST(UtCmdlineTest, SplitTable) {
  struct Row {
    const char* text;
    bool dash_first, decode;
    Words expected;
  };
  // A leading blank gives an empty first word, while runs of blanks and a trailing one add
  // nothing. A backslash keeps the blank after it inside the word in both modes; decode decides
  // whether the backslash itself is dropped. An unclosed quote runs to the end of the text. Empty
  // text gives no words even with dash_first, so no lone dash appears.
  const Row rows[] = {
      {"a \"b c\" d", false, false, {"a", "b c", "d"}},
      {"'x\"y' z", false, false, {"x\"y", "z"}},
      {"\"it's\"", false, false, {"it's"}},
      {"a\\ b c", false, false, {"a\\ b", "c"}},
      {"a\\ b c", false, true, {"a b", "c"}},
      {"x\\ty \\\"q r", false, false, {"x\\ty", "\\\"q", "r"}},
      {"x\\ty \\\"q r", false, true, {"x\ty", "\"q", "r"}},
      {"prog x", true, false, {"-prog", "x"}},
      {"", false, false, {}},
      {"", true, true, {}},
      {" a", false, false, {"", "a"}},
      {"a \t  b\t", false, false, {"a", "b"}},
      {"\"abc def", false, false, {"abc def"}},
      {"'one two\" three", false, false, {"one two\" three"}},
      {"a\"b c\"d e", false, false, {"ab cd", "e"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("text [") + row.text + "] dash " + std::to_string(row.dash_first) +
                 " decode " + std::to_string(row.decode));
    int32_t count = -1;
    char** argv = ut_split_command_line(row.text, &count, row.dash_first, row.decode);
    // Empty text must also give a vector, one that holds just the final null; the list form
    // returns null for it instead.
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(words(argv), row.expected);
    EXPECT_EQ(count, static_cast<int32_t>(row.expected.size()));
    ut_free_argv(argv);
  }
}

TEST(UtCmdlineTest, SplitToListDecodesAndGivesNullForNoWords) {
  EXPECT_EQ(ut_split_command_line_to_list("", false), nullptr);
  // The list form takes no decode flag, yet the backslash and t in this text come back as a tab.
  UTStringList* list = ut_split_command_line_to_list("run \"a b\" c\\tx", true);
  ASSERT_NE(list, nullptr);
  Words got;
  for (UTStringListNode* n = list->head; n != nullptr; n = n->next) got.emplace_back(n->string.c_str());
  EXPECT_EQ(got, (Words{"-run", "a b", "c\tx"}));
  delete list;
}

TEST(UtCmdlineTest, VectorEditsAndTheirOutOfRangeCases) {
  {
    Vector v({"-p", "5", "-q"});
    EXPECT_EQ(test_support::take(ut_argv_take_option(&v.argv, &v.count, "-q")), std::nullopt)
        << "an option in the last place has no value";
    EXPECT_EQ(test_support::take(ut_argv_take_option(&v.argv, &v.count, nullptr)), std::nullopt);
    // Taking -p removes the option and its value 5 together, which leaves -q alone.
    EXPECT_EQ(test_support::take(ut_argv_take_option(&v.argv, &v.count, "-p")), "5");
    EXPECT_EQ(v.get(), (Words{"-q"}));
  }
  {
    Vector v({"a", "b"});
    // Insert positions run from 0 to count. With two words, 3 and -1 change nothing, while 2
    // appends.
    ut_argv_insert(&v.argv, &v.count, 3, "x");
    ut_argv_insert(&v.argv, &v.count, -1, "x");
    EXPECT_EQ(v.get(), (Words{"a", "b"}));
    ut_argv_insert(&v.argv, &v.count, 2, "end");
    ut_argv_insert(&v.argv, &v.count, 0, "first");
    EXPECT_EQ(v.get(), (Words{"first", "a", "b", "end"}));
    const char* more[] = {"m1", "m2", nullptr};
    const char* none[] = {nullptr};
    // Position 2 is where b stands, so m1 and m2 land before it in their own order. The empty
    // vector, the null one and position 9 change nothing.
    ut_argv_insert_vector(&v.argv, &v.count, 2, more);
    ut_argv_insert_vector(&v.argv, &v.count, 1, none);
    ut_argv_insert_vector(&v.argv, &v.count, 1, nullptr);
    ut_argv_insert_vector(&v.argv, &v.count, 9, more);
    EXPECT_EQ(v.get(), (Words{"first", "a", "m1", "m2", "b", "end"}));
    // Removal stops one earlier than insertion, at count - 1: with six words, 6 and -1 are ignored
    // and 0 drops "first".
    ut_argv_remove(&v.argv, &v.count, 6);
    ut_argv_remove(&v.argv, &v.count, -1);
    ut_argv_remove(&v.argv, &v.count, 0);
    EXPECT_EQ(v.get(), (Words{"a", "m1", "m2", "b", "end"}));
    EXPECT_FALSE(ut_argv_remove_string(&v.argv, &v.count, "M1")) << "exact bytes";
    EXPECT_FALSE(ut_argv_remove_string(&v.argv, &v.count, nullptr));
    EXPECT_TRUE(ut_argv_remove_string(&v.argv, &v.count, "m1"));
    // With m1 gone, index 3 is "end", the last word, so this is the highest index that still
    // removes.
    ut_argv_remove(&v.argv, &v.count, 3);
    EXPECT_EQ(v.get(), (Words{"a", "m2", "b"}));
  }
  char* text = gen_strdup("prog");
  // The dash needs one byte more than the text has, so the pointer goes in by address and is read
  // again afterwards.
  ut_prefix_dash(&text);
  EXPECT_EQ(test_support::take(text), "-prog");
  char* none = nullptr;
  ut_prefix_dash(&none);
  ut_prefix_dash(nullptr);
  EXPECT_EQ(none, nullptr);
}

TEST(UtCmdlineTest, TooLongFromThirtyTwoThousandCharacters) {
  // The two lengths sit on either side of the limit: 31999 still fits and 32000 is already too
  // long. Null counts as fitting.
  EXPECT_FALSE(ut_command_line_too_long(nullptr));
  EXPECT_FALSE(ut_command_line_too_long(std::string(31999, 'x').c_str()));
  EXPECT_TRUE(ut_command_line_too_long(std::string(32000, 'x').c_str()));
}

TEST(UtCmdlineTest, InterpreterLineTakesComspecThenSystemRootThenWindir) {
  struct Row {
    const char* comspec;
    const char* systemroot;
    const char* windir;
    const char* interpreter;
  };
  // Each row takes one more variable away. COMSPEC names the interpreter itself, while SYSTEMROOT
  // and WINDIR name a directory that system32\cmd.exe is appended to; with none of them set,
  // C:\windows serves as that directory.
  const Row rows[] = {
      {"D:\\x\\cmd.exe", "C:\\W", "C:\\V", "D:\\x\\cmd.exe"},
      {nullptr, "C:\\W", "C:\\V", "C:\\W\\system32\\cmd.exe"},
      {nullptr, nullptr, "C:\\V", "C:\\V\\system32\\cmd.exe"},
      {nullptr, nullptr, nullptr, "C:\\windows\\system32\\cmd.exe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.interpreter);
    test_support::ScopedEnv comspec("COMSPEC", row.comspec);
    test_support::ScopedEnv systemroot("SYSTEMROOT", row.systemroot);
    test_support::ScopedEnv windir("WINDIR", row.windir);
    // The slash in the program word becomes a backslash, doubled inside the single quotes, while
    // the slash in the argument c/d stays as it is.
    EXPECT_EQ(test_support::take(ut_cmd_exe_command("a/b c/d")),
              std::string(row.interpreter) + " /c 'a\\\\b c/d'");
    // A command holding a double quote is left unquoted.
    EXPECT_EQ(test_support::take(ut_cmd_exe_command("x/y \"z\"")),
              std::string(row.interpreter) + " /c x\\y \"z\"");
  }
}

// Binary mode keeps line endings as they are on disk, so the comparison sees the exact bytes.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UtCmdlineTest, CommandFileHoldsTheTextAndIsRunByTheInterpreterLine) {
  test_support::ScopedEnv comspec("COMSPEC", "C:\\cmd.exe");
  // Starts at a junk address instead of null, so the text compared below can only come from a
  // pointer that the call stored.
  char* line = reinterpret_cast<char*>(1);
  char* name = ut_write_command_file("echo %PATH% 100% \"x\"", &line);
  ASSERT_NE(name, nullptr);
  const std::string file = name;
  EXPECT_EQ(gen_has_extension(name, "cmd"), 1) << file;
  EXPECT_EQ(readFile(file), "echo %PATH% 100% \"x\"") << "the text is never a format";
  ASSERT_NE(line, nullptr);
  // Built from the returned name under the same COMSPEC, so the two lines must agree to the byte.
  char* expected = ut_cmd_exe_command(name);
  EXPECT_EQ(test_support::take(line), test_support::take(expected));
  // The file outlives the call that wrote it: the test removes it and frees the name as well.
  std::remove(file.c_str());
  gen_free_hook(name);
}

}  // namespace
