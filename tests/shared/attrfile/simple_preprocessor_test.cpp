/*
 * Feeds a preprocessor single lines and checks what it keeps between them: open conditionals,
 * defined names, the include request and the flag for lost input. Results are read back through
 * lookup, the include getters and captured messages. Names are resolved from its own definitions,
 * an outer table and optional hooks, and file names pass through ${...} substitution. The capture
 * has to exist before the call whose messages are checked.
 */
#include "shared/attrfile/simple_preprocessor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "attrfile_test_util.h"
#include "shared/attrfile/file_access_hooks.h"
#include "shared/attrfile/macro_table.h"
#include "shared/indgen_string.h"
#include "support/temp_dir.h"

namespace {

using attrfile_test::take;
using attrfile_test::texts;
using testing::ElementsAre;

// Backs the callbacks as their user data. It must outlive the hooks, since they keep its address
// and return pointers into its strings.
struct Host {
  std::map<std::string, std::string> values;
  std::vector<std::string> commands;
};

FileAccessHooks hostHooks(Host* host) {
  return FileAccessHooks(
      host, nullptr,
      [](void* u, const char* n) { return static_cast<Host*>(u)->values.count(n) != 0; },
      [](void* u, const char* n) -> const char* {
        auto& v = static_cast<Host*>(u)->values;
        auto it = v.find(n);
        return it != v.end() ? it->second.c_str() : nullptr;
      },
      [](void* u, const char* command) -> char* {
        static_cast<Host*>(u)->commands.push_back(command);
        return gen_strdup("0x20");
      },
      nullptr, nullptr, nullptr);
}

// Feeds lines as the line reader would: '%' lines to the preprocessor, the
// others collected when they are not skipped.
struct FedLines {
  std::vector<std::string> delivered;
  std::vector<std::string> messages;
};

FedLines run(const std::vector<std::string>& lines, macro_table* outer = nullptr,
        const FileAccessHooks* hooks = nullptr) {
  FedLines result;
  MessageSinkCapture capture;
  {
    // The inner scope destroys the preprocessor before the messages are read. That is what lets
    // the report of an unclosed conditional, expected after the last line with no further call,
    // reach the capture.
    simple_preprocessor pp('%', outer, hooks);
    for (const std::string& line : lines) {
      if (!line.empty() && line[0] == '%') {
        // Directives go in even while skipping; otherwise a nested %if and its %endif could not be
        // paired, and an %else could not end the skipping.
        pp.process_directive(line.c_str());
      } else if (!pp.is_skipping()) {
        result.delivered.push_back(line);
      }
    }
  }
  result.messages = texts(capture);
  return result;
}

TEST(Preprocessor, Conditionals) {
  // A group delivers at most one branch: in "if taken" the true %elif is passed over because %if 1
  // was taken. In the nested row UNDEFINED is not reported, since the whole inner group lies in
  // skipped text, yet an unknown directive is reported even there. With two groups left open, the
  // message names the inner one, %ifdef X.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> delivered;
    std::vector<std::string> messages;
  } cases[] = {
      {"elif taken", {"%if 0", "a", "%elif 1", "b", "%else", "c", "%endif"}, {"b"}, {}},
      {"if taken", {"%if 1", "a", "%elif 1", "b", "%else", "c", "%endif"}, {"a"}, {}},
      {"else taken", {"%if 0", "a", "%elif 0", "b", "%else", "c", "%endif", "d"}, {"c", "d"}, {}},
      {"nested in skipped",
       {"%if 0", "%if 1", "a", "%elif UNDEFINED", "b", "%else", "c", "%endif", "%endif"},
       {},
       {}},
      {"elif after else", {"%if 0", "%else", "a", "%elif 1", "b", "%endif"}, {"a"}, {}},
      {"second else", {"%if 1", "%else", "%else", "%endif"}, {}, {"3:unexpected directive: else"}},
      {"stray endif", {"%endif", "x"}, {"x"}, {"3:unexpected directive: endif"}},
      {"stray elif", {"%elif 1"}, {}, {"3:unexpected directive: elif"}},
      {"unclosed",
       {"%if 1", "%ifdef X", "a"},
       {},
       {"3:unclosed if or ifdef, opened on line:\n\t\"%ifdef X\"."}},
      {"undefined name reported", {"%if NOPE", "a", "%endif"}, {}, {"3:macro not defined(NOPE) ..."}},
      {"bogus while skipping",
       {"%if 0", "%bogus", "%endif"},
       {},
       {"3:illegal directive: \"%bogus\""}},
      {"ifdef extra tokens", {"%ifdef A junk", "a", "%endif"}, {}, {"3:Unexpected token(s): junk\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FedLines r = run(c.lines);
    EXPECT_EQ(r.delivered, c.delivered);
    EXPECT_EQ(r.messages, c.messages);
  }
}

TEST(Preprocessor, DefineEvalUndef) {
  macro_table outer;
  outer.set("OUT", "o", false);
  MessageSinkCapture capture;
  simple_preprocessor pp('%', &outer, nullptr);
  // Text from # on is dropped as a comment, so A is 1. Inside quotes, as in Q, the # belongs to
  // the value and the quotes are stored as well.
  pp.process_directive("%define A 1 # note");
  pp.process_directive("%define B");
  pp.process_directive("%define Q \"x # y\"  # z");
  pp.process_directive("%eval X 2*3");
  // The result of %eval is stored as hexadecimal text: 2*3 becomes 0x6, and 0 - 1 wraps to sixteen
  // f digits.
  pp.process_directive("%eval Z 0 - 1");
  EXPECT_STREQ(pp.lookup("A", false), "1");
  EXPECT_STREQ(pp.lookup("B", false), "");
  EXPECT_STREQ(pp.lookup("Q", false), "\"x # y\"");
  EXPECT_STREQ(pp.lookup("X", false), "0x6");
  EXPECT_STREQ(pp.lookup("Z", false), "0xffffffffffffffff");
  EXPECT_TRUE(capture.messages().empty());
  // An empty expression is reported but still defines E, as 0x0.
  pp.process_directive("%eval E");
  EXPECT_STREQ(pp.lookup("E", false), "0x0");
  EXPECT_THAT(texts(capture), ElementsAre("3:parse error: near: \"\""));
  capture.clear();
  pp.process_directive("%undef A junk");
  pp.process_directive("%undef OUT");
  EXPECT_EQ(pp.lookup("A", false), nullptr);
  EXPECT_STREQ(pp.lookup("OUT", false), "o");  // the outer table is not touched
  EXPECT_THAT(texts(capture), ElementsAre("3:Unexpected token(s): junk\n"));
  capture.clear();
  // A %define inside skipped text must have no effect, or untaken branches would leak definitions.
  pp.process_directive("%if 0");
  pp.process_directive("%define S 1");
  pp.process_directive("%endif");
  EXPECT_EQ(pp.lookup("S", false), nullptr);
  // The text after the directive word keeps its leading spaces and loses its trailing ones, and
  // the number in front tells info (5), warning (4) and error (3) apart.
  pp.process_directive("%info hello");
  pp.process_directive("%warning  w");
  pp.process_directive("%error e  ");
  EXPECT_THAT(texts(capture), ElementsAre("5: hello", "4:  w", "3: e"));
  capture.clear();
  EXPECT_FALSE(pp.process_directive("x"));
  EXPECT_THAT(texts(capture), ElementsAre("3:illegal directive: \"x\""));
}

TEST(Preprocessor, LookupOrderAndHooks) {
  Host host;
  // SHADOW exists in all three places and must give the preprocessor's own value; H exists in the
  // host alone, so both lookup and %ifdef have to ask the hooks.
  host.values = {{"H", "h"}, {"SHADOW", "host"}, {"ENVV", "0x10"}, {"NULLV", ""}};
  FileAccessHooks hooks = hostHooks(&host);
  macro_table outer;
  outer.set("SHADOW", "outer", false);
  simple_preprocessor pp('%', &outer, &hooks);
  pp.define("SHADOW", "own");
  EXPECT_STREQ(pp.lookup("SHADOW", false), "own");
  EXPECT_STREQ(pp.lookup("H", false), "h");
  FedLines r = run({"%ifdef H", "yes", "%endif"}, nullptr, &hooks);
  EXPECT_EQ(r.delivered, (std::vector<std::string>{"yes"}));
}

TEST(Preprocessor, BuiltinFunctions) {
  Host host;
  host.values = {{"ENVV", "0x10"}, {"EMPTYENV", ""}};
  FileAccessHooks hooks = hostHooks(&host);
  test_support::TempDir dir;
  std::string existing = dir.write_file("there.txt", "x");
  // The macros are set in the loop below: B is empty, X and REF are def, H is 0x10, ZERO is 0 and
  // PATH is the real file. streq accepts a match with a later argument, either as written (def) or
  // through its value (REF). definedtoval compares numbers, so 0x10 equals 16, while 0x11 does not
  // match. env(X) is 0 although the macro X exists.
  struct Case {
    const char* expression;
    uint64_t value;
    std::vector<std::string> messages;
  } cases[] = {
      {"defined(B)", 1, {}},
      {"notempty(B)", 0, {}},
      {"notempty(X)", 1, {}},
      {"defined(NOPE)", 0, {}},
      {"defined()", 0, {"3:too many arguments defined"}},
      {"defined(a, b)", 0, {"3:too many arguments defined"}},
      {"streq(X, abc, def)", 1, {}},
      {"streq(X, abc)", 0, {}},
      {"streq(X, REF)", 1, {}},
      {"streq(NOPE, a)", 0, {"3:macro not defined(NOPE) ..."}},
      {"streq(X)", 0, {"3:too few arguments streq"}},
      {"strpref(X, de)", 1, {}},
      {"strprefix(X, ef)", 0, {}},
      {"definedtoval(H, 16)", 1, {}},
      {"defined_to_val(H, 0x11)", 0, {}},
      {"istrue(H)", 1, {}},
      {"is_true(ZERO)", 0, {}},
      {"env(ENVV)", 16, {}},
      {"env(EMPTYENV)", 0, {}},
      {"env(X)", 0, {}},  // the hooks alone
      {"eval_cmd(\"run it\")", 0x20, {}},
      {"fileexists(\"${PATH}\")", 1, {}},
      {"fileexists(PATH)", 0, {}},  // the name as written, not its value
      {"file_exists(\"/no/such/file\")", 0, {}},
      {"bogus(1)", 0, {"3:unknown function: bogus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    simple_preprocessor pp('%', nullptr, &hooks);
    pp.define("B", "");
    pp.define("X", "def");
    pp.define("REF", "def");
    pp.define("H", "0x10");
    pp.define("ZERO", "0");
    pp.define("PATH", existing.c_str());
    MessageSinkCapture capture;
    std::string line = std::string("%eval R ") + c.expression;
    pp.process_directive(line.c_str());
    char expected[32];
    std::snprintf(expected, sizeof expected, "0x%llx", static_cast<unsigned long long>(c.value));
    EXPECT_STREQ(pp.lookup("R", false), expected);
    EXPECT_EQ(texts(capture), c.messages);
  }
  // The host is shared by all rows, so this also shows that a single command ran in the whole
  // table.
  EXPECT_EQ(host.commands, (std::vector<std::string>{"run it"}));
  // Without hooks there is no command runner at all.
  simple_preprocessor bare('%', nullptr, nullptr);
  bare.process_directive("%eval R eval_cmd(\"echo 5\")");
  EXPECT_STREQ(bare.lookup("R", false), "0x0");
}

TEST(Preprocessor, IncludeNames) {
  struct Case {
    const char* line;
    bool requested;
    bool many;
    const char* path;
  } cases[] = {
      {"%include \"a.odb\"", true, false, "a.odb"},
      {"%include <b.odb>", true, false, "b.odb"},
      {"%include_many \"d/*.odb\" trailing", true, true, "d/*.odb"},
      {"%include \"x\"", true, false, "x"},
      {"%include \"${__DIR__}/x.inc\"", true, false, "/here/x.inc"},
      {"%include \"${NAME}/y\"", true, false, "/here/y"},
      {"%include \"${UNDEF}/y\"", true, false, "${UNDEF}/y"},
      {"%include \"${__TORVA_DIR__}/z\"", true, false,
       "TORVA_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS/z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    simple_preprocessor pp('%', nullptr, nullptr);
    pp.define("__DIR__", "/here");
    // NAME holds another reference, so its value needs a second round: ${NAME}/y becomes
    // ${__DIR__}/y and then /here/y. A name without a value, such as UNDEF, stays as written.
    pp.define("NAME", "${__DIR__}");
    MessageSinkCapture capture;
    EXPECT_TRUE(pp.process_directive(c.line));
    EXPECT_EQ(pp.include_requested(), c.requested);
    EXPECT_EQ(pp.include_is_many(), c.many);
    EXPECT_STREQ(pp.include_path(), c.path);
    EXPECT_TRUE(capture.messages().empty());
    pp.process_directive("%define Q 1");
    EXPECT_FALSE(pp.include_requested());  // every directive clears the request
  }
  // Empty, missing and unclosed names are refused: no request is left behind, and the message
  // quotes the whole line.
  for (const char* bad : {"%include \"\"", "%include", "%include \"open", "%include <x"}) {
    SCOPED_TRACE(bad);
    simple_preprocessor pp('%', nullptr, nullptr);
    MessageSinkCapture capture;
    EXPECT_FALSE(pp.process_directive(bad));
    EXPECT_FALSE(pp.include_requested());
    EXPECT_EQ(texts(capture), (std::vector<std::string>{std::string("3:illegal directive: \"") + bad + "\""}));
  }
}

TEST(Preprocessor, SelfReferencingFileNameStops) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> macros;
    const char* name;
  } cases[] = {
      {{{"A", "${A}x"}}, "${A}"},
      {{{"A", "${B}"}, {"B", "${A}"}}, "${A}/f"},
      {{{"A", "p${B}"}, {"B", "q${A}"}}, "${B}${A}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simple_preprocessor pp('%', nullptr, nullptr);
    for (auto& m : c.macros) pp.define(m.first, m.second);
    MessageSinkCapture capture;
    std::string result = take(pp.substitute_path(gen_strdup(c.name)));
    EXPECT_FALSE(capture.messages().empty());
    // With position 0, rfind can match just at the start, so this tests a prefix and leaves open
    // which name is reported.
    EXPECT_EQ(capture.messages()[0].text.rfind("macro recursion detected for: ", 0), 0u)
        << capture.messages()[0].text;
    EXPECT_TRUE(pp.lost_input());
  }
  // A doubling chain is bounded too.
  simple_preprocessor pp('%', nullptr, nullptr);
  // D0 has 16 characters and each step doubles the length, so D30 would be 2^34 characters, about
  // 17 billion. No macro repeats within its own chain, so recursion detection cannot stop it and a
  // bound on size is needed.
  pp.define("D0", "xxxxxxxxxxxxxxxx");
  for (int i = 1; i <= 30; ++i) {
    std::string prev = "${D" + std::to_string(i - 1) + "}";
    pp.define(("D" + std::to_string(i)).c_str(), (prev + prev).c_str());
  }
  MessageSinkCapture capture;
  std::string result = take(pp.substitute_path(gen_strdup("${D30}")));
  EXPECT_LE(result.size(), static_cast<size_t>(simple_preprocessor::kMaxPathLength));
  EXPECT_TRUE(pp.lost_input());

  // Many references to a long value, by name and through the directory macro.
  for (const char* macro : {"L", "__DIR__"}) {
    SCOPED_TRACE(macro);
    simple_preprocessor many('%', nullptr, nullptr);
    // 2000 references of 1000 characters would make 2,000,000. Nothing is nested here, so the
    // growth comes from repetition alone. The name must come back empty, with a single message and
    // not one for each reference left.
    many.define(macro, std::string(1000, 'd').c_str());
    std::string reference = std::string("${") + macro + "}";
    std::string name;
    for (int i = 0; i < 2000; ++i) name += reference;
    MessageSinkCapture tooLong;
    EXPECT_TRUE(take(many.substitute_path(gen_strdup(name.c_str()))).empty());
    EXPECT_THAT(texts(tooLong), ElementsAre("3:file name too long after macro substitution: \"" +
                                            reference + "\""));
    EXPECT_TRUE(many.lost_input());
  }
}

}  // namespace
