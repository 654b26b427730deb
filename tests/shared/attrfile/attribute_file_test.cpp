#include "shared/attrfile/attribute_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "attrfile_test_util.h"
#include "shared/attrfile/macro_table.h"
#include "shared/libcxxutil/ut_stringlist.h"
#include "support/temp_dir.h"
#include "support/test_os.h"

namespace {

using attrfile_test::replaceAll;
using attrfile_test::take;
using attrfile_test::texts;
using testing::ElementsAre;

// The installation directories behind the predefined macros warn once when
// the program was not initialised with its path; take that warning here.
class QuietInstallDirs : public testing::Environment {
 public:
  void SetUp() override {
    MessageSinkCapture capture;
    AttributeFile warmUp("warm-up", nullptr, false);
  }
};
const testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new QuietInstallDirs);

// The tree as lines "path.name=kind:value", in order.
void dump(const AttributeNode* node, const std::string& path, std::vector<std::string>* out) {
  for (const Attribute* a = node->firstAttribute(); a != nullptr; a = node->nextAttribute(a)) {
    std::string line = path + a->name + "=" + attributeKindName(a->kind) + ":";
    switch (a->kind) {
      case kAttrStr:
        line += a->value.text;
        break;
      case kAttrInt32:
        line += std::to_string(static_cast<int32_t>(a->value.word));
        break;
      case kAttrInt64: {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%lld", static_cast<long long>(a->value.word));
        line += hex;
        break;
      }
      case kAttrStrList:
        for (const StrListNode* e = a->value.strList; e != nullptr; e = e->next) {
          line += std::string("[") + e->text + "]";
        }
        break;
      case kAttrInt32List:
        for (const Int32ListNode* e = a->value.int32List; e != nullptr; e = e->next) {
          line += "[" + std::to_string(e->value) + "]";
        }
        break;
    }
    out->push_back(line);
  }
  for (const AttributeNode* c = node->first; c != nullptr; c = c->next) {
    dump(c, path + c->name + ".", out);
  }
}

std::vector<std::string> dump(const AttributeNode& root) {
  std::vector<std::string> out;
  dump(&root, "", &out);
  return out;
}


enum Mode { kPlain = 0, kSuffixes = 1, kIntLists = 2, kFlat = 4 };

struct ReadCase {
  const char* name;
  const char* text;
  int mode;
  bool ok;
  std::vector<std::string> tree;
  std::string message;  // "@" for the file's path; empty: no message
};

TEST(AttributeFileReader, Statements) {
  const ReadCase cases[] = {
      {"dotted path", "a.b.c = 1", kPlain, true, {"a.b.c=int32:1"}, ""},
      {"dotted position lasts the line", "a.x = 1 y = 2\nz = 3", kPlain, true,
       {"z=int32:3", "a.x=int32:1", "a.y=int32:2"}, ""},
      {"blocks", "a { b { x = 1 } y = 2 }\nr = 0", kPlain, true,
       {"r=int32:0", "a.y=int32:2", "a.b.x=int32:1"}, ""},
      {"dotted block returns to the open block", "a.b {\n x = 1\n}\ny = 2", kPlain, true,
       {"y=int32:2", "a.b.x=int32:1"}, ""},
      {"append numbers", "x = 1\nx += 5", kPlain, true, {"x=int32:1", "x=int32:5"}, ""},
      {"append text", "s = \"a\"\ns += \"b\"", kPlain, true, {"s=str:ab"}, ""},
      {"append list", "l = { \"a\" }\nl += { \"b\", \"c\" }", kPlain, true, {"l=str_list:[a][b][c]"}, ""},
      {"all ones", "x = 0xFFFFFFFF", kPlain, true, {"x=int32:-1"}, ""},
      {"wide", "x = 0x100000000", kPlain, true, {"x=int64:4294967296"}, ""},
      {"negated all ones", "x = - 0xFFFFFFFF", kPlain, true, {"x=int32:1"}, ""},
      {"negated wide", "x = - 0x100000000", kPlain, true, {"x=int64:-4294967296"}, ""},
      {"octal", "x = 010", kPlain, true, {"x=int32:8"}, ""},
      {"overflow saturates", "x = 99999999999999999999", kPlain, true, {"x=int64:-1"}, ""},
      {"suffix on", "x = 4M\ny = 4096M\nz = 2k", kSuffixes, true,
       {"x=int32:4194304", "y=int64:4294967296", "z=int32:2048"}, ""},
      {"suffix off", "x = 4M", kPlain, true, {"x=int32:4"}, ""},
      {"booleans", "a = yesterday\nb = FALSE\nc = nothing\nd = online\ne = off\nf = True", kPlain,
       true, {"a=int32:1", "b=int32:0", "c=int32:0", "d=int32:1", "e=int32:0", "f=int32:1"}, ""},
      {"not a bool", "b = falsely", kPlain, false, {}, "\"@\", line 1: parse error: "},
      {"empty list", "x = { }", kPlain, false, {}, "\"@\", line 1: parse error: expected a string"},
      {"name alone", "x", kPlain, false, {}, "\"@\", line 1: parse error: unexpected end of line"},
      {"no name", "= 5", kPlain, false, {}, "\"@\", line 1: parse error: empty attribute name"},
      {"no value", "x =", kPlain, false, {},
       "\"@\", At end of source: parse error: empty attribute value"},
      {"value on the next line", "x =\n5", kPlain, true, {"x=int32:5"}, ""},
      {"minus at line end", "x = -\n5", kPlain, false, {},
       "\"@\", line 1: parse error: unexpected end of line"},
      {"stray close", "}", kPlain, false, {}, "\"@\", line 1: parse error: unexpected '}'"},
      {"unclosed block", "a {\n x = 1\n", kPlain, false, {"a.x=int32:1"},
       "\"@\", At end of source: parse error: expected '}'"},
      {"unknown operator", "x * 2", kPlain, false, {},
       "\"@\", line 1: parse error: unknown operator sequence \"*\" "},
      {"unknown two-character operator", "x -= 2", kPlain, false, {},
       "\"@\", line 1: parse error: unknown operator sequence \"-=\" "},
      {"leading commas", "l = { \"a\"\n  , \"b\"\n  , \"c\"\n}", kPlain, true,
       {"l=str_list:[a][b][c]"}, ""},
      {"comma at line end", "l = { \"a\",\n\"b\" }", kPlain, false, {},
       "\"@\", line 1: parse error: unexpected end of line"},
      {"brace at line end", "l = {\n\"b\" }", kPlain, false, {},
       "\"@\", line 1: parse error: unexpected end of line"},
      {"unclosed list", "l = { \"a\" x", kPlain, false, {}, "\"@\", line 1: parse error: expected '}'"},
      {"integer list", "l = { 1, - 2, 0x10 }\nl += { 3 }", kIntLists, true,
       {"l=int32_list:[1][-2][16][3]"}, ""},
      {"string list with int lists on", "l = { \"s\", \"t\" }", kIntLists, true,
       {"l=str_list:[s][t]"}, ""},
      {"bad first integer", "l = { x }", kIntLists, false, {},
       "\"@\", line 1: parse error: expected an integer or string"},
      {"bad later integer", "l = { 1, x }", kIntLists, false, {},
       "\"@\", line 1: parse error: expected an integer"},
      {"flat values are text", "x = abc\ny = {\nz = \"q\"", kFlat, true,
       {"x=str:abc", "y=str:{", "z=str:q"}, ""},
      {"semicolons and comments", "x = 1; y = 2 # note\n# all\nz = 3", kPlain, true,
       {"x=int32:1", "y=int32:2", "z=int32:3"}, ""},
      {"quoted names and escapes", "\"a b\" = \"t\\tq\"\nn.\"c.d\" = 1", kPlain, true,
       {"a b=str:t\tq", "n.c.d=int32:1"}, ""},
      {"unnamed block", "{ x = 1 }", kPlain, true, {".x=int32:1"}, ""},
      {"path words", "a/b = 1", kPlain, true, {"a/b=int32:1"}, ""},
      {"macros in values", "%define N 7\n%define T \"t\"\nx = ${N}\ny = ${T}", kPlain, true,
       {"x=int32:7", "y=str:t"}, ""},
      {"operator lost to an empty macro", "%define E\nx ${E}", kPlain, false, {},
       "\"@\", At end of source: parse error: unexpected end of line"},
      {"conditional statements", "%if 0\nx = 1\n%else\nx = 2\n%endif", kPlain, true, {"x=int32:2"}, ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    std::string path = dir.write_file("f.odb", c.text);
    AttributeFile file("test", nullptr, false);
    file.setSizeSuffixes((c.mode & kSuffixes) != 0);
    file.setIntLists((c.mode & kIntLists) != 0);
    file.setFlatMode((c.mode & kFlat) != 0);
    MessageSinkCapture capture;
    EXPECT_EQ(file.readFile(path.c_str()), c.ok);
    EXPECT_EQ(file.hadErrors(), !c.ok);
    EXPECT_EQ(file.parseError, !c.ok);
    if (!c.tree.empty() || c.ok) {
      EXPECT_EQ(dump(file), c.tree);
    }
    std::vector<std::string> expected;
    if (!c.message.empty()) expected.push_back("3:" + replaceAll(c.message, "@", path));
    EXPECT_EQ(texts(capture), expected);
  }
}

TEST(AttributeFileReader, OpeningAndMerging) {
  test_support::TempDir dir;
  MessageSinkCapture capture;
  {
    AttributeFile file("test", nullptr, false);
    EXPECT_FALSE(file.readFile(dir.join("missing.odb").c_str()));
    EXPECT_TRUE(file.openFailed);
    EXPECT_TRUE(file.hadErrors());
    EXPECT_TRUE(capture.messages().empty());
  }
  {
    int asked = 0;
    auto* hooks = new FileAccessHooks(&asked, nullptr, nullptr, nullptr, nullptr,
                                      [](void* u, const char* from, const char* path, int32_t d) {
                                        ++*static_cast<int*>(u);
                                        return false;
                                      },
                                      nullptr, nullptr);
    AttributeFile file("test", hooks, true);  // released with the file
    EXPECT_TRUE(file.readFile(dir.join("missing.odb").c_str()));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(file.hadErrors());
    EXPECT_EQ(file.filesRead()->count, 0);
  }
  std::string one = dir.write_file("one.odb", "y { x { v = 1 } }\nkeep = \"1\"\n");
  std::string two = dir.write_file("two.odb", "y.x.v = 2\ny.x.w = 3\n");
  AttributeFile file("test", nullptr, false);
  EXPECT_TRUE(file.readFile(one.c_str()));
  AttributeNode* x = file.findChildPath("y", "x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(take(x->fullName(true)), one + ":y.x");
  EXPECT_TRUE(file.readFile(two.c_str()));
  EXPECT_EQ(dump(file), (std::vector<std::string>{"keep=str:1", "y.x.v=int32:2", "y.x.w=int32:3"}));
  EXPECT_EQ(take(x->fullName(true)), "y.x");
  EXPECT_EQ(file.filesRead()->count, 2);
  EXPECT_TRUE(capture.messages().empty());
}

TEST(AttributeFileReader, LostIncludeFailsTheRead) {
  test_support::TempDir dir;
  std::string main = dir.write_file("db.odb",
                                    "first = 1\n"
                                    "%include \"gone.odb\"\n"
                                    "later = 2\n"
                                    "%include_many \"${__DIR__}/*.none\"\n"
                                    "last = 3\n");
  AttributeFile file("test", nullptr, false);
  MessageSinkCapture capture;
  EXPECT_FALSE(file.readFile(main.c_str()));
  EXPECT_TRUE(file.hadErrors());
  EXPECT_FALSE(file.parseError);
  EXPECT_EQ(dump(file), (std::vector<std::string>{"first=int32:1", "later=int32:2", "last=int32:3"}));
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].text,
            "\"" + main + "\", line 2: error: could not open \"" + dir.join("gone.odb") + "\" ");
  EXPECT_EQ(file.filesRead()->count, 1);  // the missing file is not listed

  // A pattern that matches nothing changes nothing and is no error.
  std::string quiet = dir.write_file("q.odb", "%include_many \"${__DIR__}/*.none\"\nv = 1\n");
  AttributeFile other("test", nullptr, false);
  EXPECT_TRUE(other.readFile(quiet.c_str()));
}

// An include that opens but cannot be read is lost input, as a missing one
// is: reported, and the read fails; the statements around it are still read.
TEST(AttributeFileReader, UnreadableIncludeFailsTheRead) {
  struct Case {
    const char* name;
    const char* include;
    bool unreadableStream;  // the include is opened on a write-only descriptor
    std::string message;    // "@" for the directory
  };
  const Case cases[] = {
      {"the directory itself", ".", false, "\"@/m.odb\", line 2: error: could not open \"@\" "},
      {"a subdirectory", "sub", false, "\"@/m.odb\", line 2: error: could not open \"@/sub\" "},
      {"a read error", "w.odb", true,
       "\"@/w.odb\", line 1: error: could not read \"@/w.odb\" "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    dir.make_dir("sub");
    dir.write_file("w.odb", "lost = 1\n");
    std::string main = dir.write_file(
        "m.odb", std::string("first = 1\n%include \"") + c.include + "\"\nlater = 2\n");
    FileAccessHooks* hooks = nullptr;
    if (c.unreadableStream) {
      hooks = new FileAccessHooks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  [](void*, const char* path, const char* mode) {
                                    FILE* in = std::fopen(path, mode);
                                    if (in == nullptr || std::string(path).ends_with("m.odb")) {
                                      return in;
                                    }
                                    // Every read of the stream then fails.
                                    FILE* out = std::fopen(path, "ab");
                                    test_support::duplicate_descriptor_to(
                                        test_support::stream_descriptor(out),
                                        test_support::stream_descriptor(in));
                                    std::fclose(out);
                                    return in;
                                  },
                                  nullptr);
    }
    AttributeFile file("test", hooks, true);
    MessageSinkCapture capture;
    EXPECT_FALSE(file.readFile(main.c_str()));
    EXPECT_TRUE(file.hadErrors());
    EXPECT_FALSE(file.parseError);
    EXPECT_EQ(dump(file), (std::vector<std::string>{"first=int32:1", "later=int32:2"}));
    std::string sep(1, test_support::native_separator());
    EXPECT_THAT(texts(capture),
                ElementsAre("3:" + replaceAll(replaceAll(c.message, "/", sep), "@", dir.path())));
  }
  // A directory as the main file fails to open, without a message, as a
  // missing file does.
  test_support::TempDir dir;
  AttributeFile file("test", nullptr, false);
  MessageSinkCapture capture;
  EXPECT_FALSE(file.readFile(dir.path().c_str()));
  EXPECT_TRUE(file.openFailed);
  EXPECT_TRUE(capture.messages().empty());
}

TEST(AttributeFileReader, MacrosOfTheFile) {
  test_support::TempDir dir;
  std::string path = dir.write_file(
      "m.odb",
      "%if defined(OWNER) && streq(__TORVA_HOST__, win64)\n"
      "host = \"${__TORVA_HOST__}\"\n"
      "owner = ${OWNER}\n"
      "%endif\n"
      "%define MINE 5\n");
  AttributeFile file("test", nullptr, false);
  file.defineMacroInt("OWNER", -3);
  file.setExportMacros(true);
  MessageSinkCapture capture;
  EXPECT_TRUE(file.readFile(path.c_str()));
  EXPECT_EQ(dump(file), (std::vector<std::string>{"host=str:win64", "owner=int32:-3"}));
  EXPECT_STREQ(file.lookupMacro("MINE", false), "5");
  EXPECT_EQ(file.lookupMacro("NONE", true), nullptr);
  EXPECT_THAT(texts(capture), ElementsAre("3:macro not defined(NONE) ..."));

  file.defineMacroAssignment("K=v=w");
  file.defineMacroAssignment("BARE");
  EXPECT_STREQ(file.lookupMacro("K", false), "v=w");
  EXPECT_STREQ(file.lookupMacro("BARE", false), "");
  AttributeNode node("n");
  node.addStr("S", "s");
  node.addInt32("I", 1);
  file.defineMacrosFromNode(&node);
  EXPECT_STREQ(file.lookupMacro("S", false), "s");
  EXPECT_STREQ(file.lookupMacro("I", false), "");
  AttributeFile other("other", nullptr, false);
  other.defineMacro("S", "other");
  other.defineMacro("NEW", "n");
  file.importMacros(&other);
  EXPECT_STREQ(file.lookupMacro("S", false), "s");
  EXPECT_STREQ(file.lookupMacro("NEW", false), "n");
}

TEST(AttributeFileReader, HostileFilesEndWithAMessage) {
  struct Hostile {
    const char* name;
    std::string text;
  };
  std::string blocks;
  for (int i = 0; i < 100000; ++i) blocks += "a {\n";
  std::string parens = "%if " + std::string(100000, '(') + "1" + std::string(100000, ')') + "\nx = 1\n%endif\n";
  std::string conditionals;
  for (int i = 0; i < 100000; ++i) conditionals += "%if 1\n";
  conditionals += "x = 1\n";
  std::string doubling = "%define M0 \"xy\"\n";
  for (int i = 1; i <= 20; ++i) {
    doubling += "%define M" + std::to_string(i) + " ${M" + std::to_string(i - 1) + "} ${M" +
                std::to_string(i - 1) + "}\n";
  }
  doubling += "l = { ${M20} }\n";
  std::string longName = "%define L " + std::string(500000, 'l') + "\n%include \"";
  for (int i = 0; i < 100000; ++i) longName += "${L}";
  longName += "\"\nx = 1\n";
  const Hostile cases[] = {
      {"deep blocks", blocks},
      {"deep parentheses", parens},
      {"deep conditionals", conditionals},
      {"self include", "%include \"${__DIR__}/f.odb\"\nx = 1\n"},
      {"long line", "x = \"" + std::string(10 << 20, 'a') + "\"\n"},
      {"NUL bytes count toward the line length", std::string(2 << 20, '\0') + "x = 1\n"},
      // Endless NUL bytes (a device that Windows lacks: there the include
      // fails to open instead).
      {"include of endless NUL bytes", "%include \"/dev/zero\"\nx = 1\n"},
      {"doubling macro", doubling},
      {"include name of many long references", longName},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    std::string path = dir.write_file("f.odb", c.text);
    AttributeFile file("test", nullptr, false);
    MessageSinkCapture capture;
    EXPECT_FALSE(file.readFile(path.c_str()));
    EXPECT_TRUE(file.hadErrors());
    EXPECT_FALSE(capture.messages().empty());
    EXPECT_LE(capture.messages().size(), 3u) << testing::PrintToString(texts(capture));
  }
}

// ---------------------------------------------------------------------------
// Writer

std::string written(const AttributeFile& file) {
  test_support::TempDir dir;
  std::string path = dir.join("out.odb");
  EXPECT_TRUE(file.writeFile(path.c_str()));
  return replaceAll(test_support::read_file(path), "\r\n", "\n");
}

TEST(AttributeFileWriter, NestedLayout) {
  AttributeFile file("test", nullptr, false);
  file.addInt32("Port", 4000);
  file.addInt32("Pid", -12);
  EXPECT_EQ(written(file), "Port = 4000\nPid = -12\n");

  AttributeNode* x = file.addChild("x");
  x->addStr("y", "a\tb");
  AttributeNode* odd = x->addChild("odd name.");
  odd->addInt64("small", 5);
  odd->addInt64("big", 0x123456789ll);
  odd->addStrList("l", "p");
  odd->appendStrList("l", "q\"");
  odd->addStrList("empty", "z");
  odd->setStrListFrom("empty", nullptr);
  odd->addInt32List("il", -1);
  odd->appendInt32List("il", 2);
  odd->addInt32("n", 1);
  odd->addInt32("n", 2);
  EXPECT_EQ(written(file),
            "Port = 4000\nPid = -12\n"
            "x {\n"
            "    y = \"a\\tb\"\n"
            "    \"odd name.\" {\n"
            "        small = 0x5\n"
            "        big = 0x123456789\n"
            "        l = { \"p\", \"q\\\"\" }\n"
            "        empty = {  }\n"
            "        il = { -1, 2 }\n"
            "        n = 1\n"
            "        n = 2\n"
            "    }\n"
            "}\n");
}

TEST(AttributeFileWriter, EachRecordWritesItsOwnValue) {
  AttributeFile file("test", nullptr, false);
  file.addStrList("l", "first");
  file.addStrList("l", "second");
  file.addInt32("k", 1);
  file.addInt32List("k", 9);
  MessageSinkCapture capture;
  EXPECT_EQ(written(file), "l = { \"first\" }\nl = { \"second\" }\nk = 1\nk = { 9 }\n");
  EXPECT_TRUE(capture.messages().empty());
}

TEST(AttributeFileWriter, FlatLayout) {
  AttributeFile file("test", nullptr, false);
  file.setFlatMode(true);
  file.addStr("s", "it's \"q\"");
  file.addInt32List("list", 1);
  file.addChild("x")->addChild("y")->addInt32("z", 3);
  file.findChild("x")->addInt64("w", 1ll << 33);
  EXPECT_EQ(written(file),
            "s=\"it\\'s \\\"q\\\"\"\nlist=...\nx.w=0x200000000\nx.y.z=3\n");
}

TEST(AttributeFileWriter, RoundTrips) {
  test_support::TempDir dir;
  std::string source = dir.write_file(
      "in.odb",
      "name = \"tab\\there \\\\ \\\"q\\\" \\x01\"\n"
      "n = -5\n"
      "w = 0x123456789\n"
      "small = 0x5\n"
      "l = { \"a\", \"b c\" }\n"
      "dollar = \"a\\${X}b\\$Y\"\n"
      "chips { \"odd name\" { v = 1 } \"n\\$x\" { v = 2 } plain { t = \"x\" } }\n");
  for (bool flat : {false, true}) {
    SCOPED_TRACE(flat ? "flat" : "nested");
    AttributeFile in("in", nullptr, false);
    ASSERT_TRUE(in.readFile(source.c_str()));
    ASSERT_STREQ(in.getStr("dollar", nullptr), "a${X}b$Y");
    if (flat) {
      // The flat layout writes no lists and leaves names unquoted.
      in.removeAttribute("l");
      in.findChild("chips")->removeChildNamed("odd name", true);
      in.findChild("chips")->removeChildNamed("n$x", true);
    }
    in.setFlatMode(flat);
    std::string out = dir.join(flat ? "flat.odb" : "nested.odb");
    ASSERT_TRUE(in.writeFile(out.c_str()));
    AttributeFile back("back", nullptr, false);
    MessageSinkCapture capture;
    EXPECT_TRUE(back.readFile(out.c_str()));
    EXPECT_TRUE(capture.messages().empty()) << testing::PrintToString(texts(capture));
    std::vector<std::string> expected = dump(in);
    for (std::string& line : expected) line = replaceAll(line, "small=int64:", "small=int32:");
    EXPECT_EQ(dump(back), expected);
  }
}

// Leaving a subtree goes back to its parent's indentation or path.
TEST(AttributeFileWriter, SiblingAfterADeeperSubtree) {
  AttributeFile file("test", nullptr, false);
  AttributeNode* a = file.addChild("a");
  a->addChild("b")->addChild("c")->addInt32("v", 1);
  a->addChild("d")->addInt32("w", 2);
  file.addInt32("r", 3);
  file.addChild("e")->addInt32("x", 4);
  EXPECT_EQ(written(file),
            "r = 3\n"
            "a {\n"
            "    b {\n"
            "        c {\n"
            "            v = 1\n"
            "        }\n"
            "    }\n"
            "    d {\n"
            "        w = 2\n"
            "    }\n"
            "}\n"
            "e {\n"
            "    x = 4\n"
            "}\n");
  file.setFlatMode(true);
  EXPECT_EQ(written(file), "r=3\na.b.c.v=1\na.d.w=2\ne.x=4\n");
}

// The reader builds trees as deep as its input (100,000 levels and more);
// writing one must not take stack for each level. Seen from the hook, which
// runs before each node, the writer's stack stays where it was at the root.
TEST(AttributeFileWriter, DeepTreesTakeNoStackPerLevel) {
  struct Case {
    bool flat;
    int depth;  // the nested layout's output grows with the square of it
  };
  for (const Case& c : {Case{true, 100000}, Case{false, 1000}}) {
    SCOPED_TRACE(c.flat ? "flat" : "nested");
    struct Frames {
      uintptr_t lowest = UINTPTR_MAX;
      uintptr_t highest = 0;
    } frames;
    auto* hooks = new FileAccessHooks(&frames, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      [](void* u, FILE*, const char*, bool) {
                                        auto* f = static_cast<Frames*>(u);
                                        auto at = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
                                        f->lowest = std::min(f->lowest, at);
                                        f->highest = std::max(f->highest, at);
                                      });
    AttributeFile file("test", hooks, true);
    file.setFlatMode(c.flat);
    AttributeNode* node = &file;
    for (int i = 0; i < c.depth; ++i) node = node->addChild("a");
    node->addInt32("v", 1);
    std::string expected;
    if (c.flat) {
      for (int i = 0; i < c.depth; ++i) expected += "a.";
      expected += "v=1\n";
    } else {
      for (int i = 0; i < c.depth; ++i) expected += std::string(4 * i, ' ') + "a {\n";
      expected += std::string(4 * c.depth, ' ') + "v = 1\n";
      for (int i = c.depth - 1; i >= 0; --i) expected += std::string(4 * i, ' ') + "}\n";
    }
    EXPECT_TRUE(written(file) == expected);
    EXPECT_LT(frames.highest - frames.lowest, 1024u);
  }
}

TEST(AttributeFileWriter, OpenFailureAndHook) {
  test_support::TempDir dir;
  AttributeFile plain("test", nullptr, false);
  MessageSinkCapture capture;
  EXPECT_FALSE(plain.writeFile(dir.join("no/such/dir/f.odb").c_str()));
  EXPECT_TRUE(capture.messages().empty());

  std::vector<std::string> calls;
  auto* hooks = new FileAccessHooks(&calls, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    [](void* u, FILE* stream, const char* prefix, bool flat) {
                                      static_cast<std::vector<std::string>*>(u)->push_back(
                                          prefix != nullptr ? "[" + std::string(prefix) + "]" : "null");
                                      std::fputs("# node\n", stream);
                                    });
  AttributeFile file("test", hooks, true);
  file.addChild("a")->addInt32("v", 1);
  EXPECT_EQ(written(file), "# node\n# node\na {\n    v = 1\n}\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"null", "[]"}));
  EXPECT_EQ(take(AttributeFile::quoteNameIfNeeded("a_1")), "a_1");
  EXPECT_EQ(take(AttributeFile::quoteNameIfNeeded("")), "");
  EXPECT_EQ(take(AttributeFile::quoteNameIfNeeded("a b")), "\"a b\"");
}

}  // namespace
