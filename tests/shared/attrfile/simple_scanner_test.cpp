/*
 * Runs the scanner over small files written to a temporary directory and compares the tokens,
 * messages and lost-input flag with what is expected. Tests about what a file yields go through
 * scanAll, which drains a scanner and hands back copies in a Scan, so nothing compared later
 * depends on the scanner still existing. Tests about token lifetime, locations, the accept and
 * expect calls or the exiting error mode drive a scanner directly, because there the result
 * depends on the order of calls and on the read position they share.
 */
#include "shared/attrfile/simple_scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attrfile_test_util.h"
#include "shared/attrfile/file_access_hooks.h"
#include "shared/attrfile/macro_table.h"
#include "shared/libcxxutil/ut_stringlist.h"
#include "support/exit_trap.h"
#include "support/temp_dir.h"

namespace {

using attrfile_test::replaceAll;
using attrfile_test::texts;
using testing::ElementsAre;


// Holds copies, not the scanner's own pointers, so it can be compared after the scanner is gone.
struct Scan {
  std::vector<std::string> tokens;
  std::vector<std::string> messages;
  bool lost = false;
};

// Reads until next_token returns null. A string token is written between angle brackets, so "abc"
// in quotes becomes <abc> and differs from the bare word abc; <?> would mean that unquote_token
// returned null.
Scan scanAll(const std::string& path, bool pathTokens, macro_table* outer,
             const FileAccessHooks* hooks = nullptr) {
  Scan result;
  MessageSinkCapture capture;
  {
    // The scanner lives in an inner block, so it is destroyed before the messages are gathered and
    // anything reported up to then is included.
    simple_scanner scanner(0, pathTokens, outer, hooks);
    EXPECT_TRUE(scanner.open(path.c_str()));
    while (const char* token = scanner.next_token()) {
      std::string t = token;
      if (t[0] == '"') {
        // This has to happen before the next call of next_token, because unquote_token gives null
        // for a token that is not the most recent one.
        const char* text = scanner.unquote_token(token);
        t = "<" + std::string(text != nullptr ? text : "?") + ">";
      }
      result.tokens.push_back(t);
    }
    result.lost = scanner.input_lost();
  }
  result.messages = texts(capture);
  return result;
}

struct Case {
  const char* name;
  // A std::string rather than a plain pointer, so that the row with a nul byte can give its length
  // and keep the text after that byte.
  std::string text;
  bool pathTokens;
  std::vector<std::string> tokens;
  std::vector<std::string> messages;  // "@" stands for the file's path
};

// Each row is a whole file. In "names inside values in strings" OUT holds <IN ${IN} 7> and IN
// holds v; inside quotes the bare name is replaced as well as the braced one, giving <v v 7>, and
// scanAll adds the outer brackets. In "dollar in string" $A has no definition and stays as written
// without a message, while ${NOPE} outside a string is reported and leaves its name as a token.
TEST(Scanner, LinesAndTokens) {
  const Case cases[] = {
      {"last line without end", "a b\nc", false, {"a", "b", "c"}, {}},
      {"line ends", "a\r\nb\rc\n", false, {"a", "b", "c"}, {}},
      {"backslash join", "a \\\nb\nc", false, {"a", "b", "c"}, {}},
      {"join names first line", "x \\\n= $\n", false, {"x", "=", "$"}, {}},
      {"directive after blanks", " \t%if 0\nhidden\n%endif\nshown", false, {"shown"}, {}},
      {"percent inside a line", "x %y", false, {"x", "%", "y"}, {}},
      {"comment", "a#b\n\"x#y\" # c", false, {"a", "<x#y>"}, {}},
      {"macro with blank", "%define A 1 2\n${A}\n${A}x", false, {"1", "2", "1", "2", "x"}, {}},
      {"undefined macro", "${NOPE} z", false, {"NOPE", "z"}, {"3:macro not defined(NOPE) ..."}},
      {"recursive macro",
       "%define A ${A}\n${A}",
       false,
       {"A"},
       {"3:\"@\", line 2: error: macro recursion detected for: \"A\""}},
      {"dollar in string", "%define Ab q\n\"$A.$Ab.${Ab}\"", false, {"<$A.q.q>"}, {}},
      {"special bytes survive", "%define S a\"b\\c\td\n\"${S}\"", false, {"<a\"b\\c\td>"}, {}},
      {"names inside values in strings",
       "%define IN v\n%define OUT <IN ${IN} 7>\n\"${OUT}\"",
       false,
       {"<<v v 7>>"},
       {}},
      {"path tokens", "lpc2k_chips/x 0x1000 512K 1.5", true,
       {"lpc2k_chips/x", "0x1000", "512K", "1", ".", "5"}, {}},
      {"words without path mode", "a/b 0x10z", false, {"a", "/", "b", "0x10", "z"}, {}},
      {"operators", "+= == &&= -> ++ |= %= a", false,
       {"+=", "=", "=", "&&", "=", "-", ">", "++", "|=", "%=", "a"}, {}},
      {"bare hex prefix", "0x", false, {"0", "x"}, {}},
      {"unclosed string", "\"abc\nd", false, {"<abc>", "d"}, {}},
      {"dollar without brace close", "${A b", false, {"$", "{", "A", "b"}, {}},
      {"nul bytes dropped", std::string("a\0b\n", 4), false, {"ab"}, {}},
      {"high byte kept", "\"\xff\"", false, {"<\xff>"}, {}},
      {"empty file", "", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    std::string path = dir.write_file("f.odb", c.text);
    Scan r = scanAll(path, c.pathTokens, nullptr);
    EXPECT_EQ(r.tokens, c.tokens);
    std::vector<std::string> expected;
    // The path is known only once the file has been written, so the placeholder is filled in here.
    for (const std::string& m : c.messages) expected.push_back(replaceAll(m, "@", path));
    EXPECT_EQ(r.messages, expected);
  }
}

TEST(Scanner, LocationsAndReports) {
  test_support::TempDir dir;
  std::string path = dir.write_file("f.odb", "a \\\nb\nc\n");
  macro_table outer;
  MessageSinkCapture capture;
  simple_scanner s(0, true, &outer, nullptr);
  EXPECT_STREQ(s.location(), "");
  ASSERT_TRUE(s.open(path.c_str()));
  // A second open on a scanner already in use is refused and does not disturb the reading, which
  // starts with a on the next line.
  EXPECT_FALSE(s.open(path.c_str()));
  EXPECT_STREQ(s.next_token(), "a");
  const char* a = "a";
  EXPECT_EQ(std::string(s.location()), "\"" + path + "\", line 1");
  EXPECT_STREQ(s.next_token(), "b");
  EXPECT_TRUE(s.at_line_end());
  EXPECT_STREQ(s.next_token(), "c");
  EXPECT_EQ(std::string(s.location()), "\"" + path + "\", line 3");
  EXPECT_EQ(s.next_token(), nullptr);
  EXPECT_EQ(std::string(s.location()), "\"" + path + "\", At end of source");
  // Outside text goes in as an argument, never as the format.
  s.error("bad %s", "%s%n");
  // A null format still produces a message, with nothing after the prefix.
  s.warning(nullptr);
  // The number before the colon is 3 for an error and 4 for a warning.
  EXPECT_THAT(texts(capture),
              ElementsAre("3:\"" + path + "\", At end of source: error: bad %s%n",
                          "4:\"" + path + "\", At end of source: warning: "));
  (void)a;
  EXPECT_THAT(std::vector<std::string>{s.opened_files()->head->string.c_str()}, ElementsAre(path));

  simple_scanner missing(0, false, nullptr, nullptr);
  // The messages from the first scanner are still in the capture and would hide whether the failed
  // open adds one. A file that cannot be opened is signalled by the return value alone.
  capture.clear();
  EXPECT_FALSE(missing.open(dir.join("nope").c_str()));
  EXPECT_TRUE(capture.messages().empty());
}

// With 1 as the first constructor argument an error ends the program. ExitTrap must exist before
// the call, so that the exit arrives as an ExitTrapped exception and the test can go on.
TEST(Scanner, ExitingErrorMode) {
  test_support::TempDir dir;
  std::string path = dir.write_file("f.odb", "x");
  MessageSinkCapture capture;
  ExitTrap trap;
  simple_scanner s(1, false, nullptr, nullptr);
  ASSERT_TRUE(s.open(path.c_str()));
  EXPECT_THROW(s.error("stop"), ExitTrapped);
  EXPECT_EQ(trap.last().status, 1);
  ASSERT_EQ(capture.messages().size(), 1u);
  // The message goes out before the exit, with code 6 where the non-exiting mode uses 3.
  EXPECT_EQ(capture.messages()[0].code, 6);
}

// Pointers returned for one line must stay good while the rest of that line is read, even if the
// expanded text outgrows its first storage.
TEST(Scanner, TokensOfALineStayValid) {
  test_support::TempDir dir;
  // Far more token text than the room made for the line.
  std::string line = "%define W wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww\n";
  // X is ten W values and Y is ten X values, so one Y is 100 words. The last line has five quoted
  // uses, one token each, and two bare uses of 100 tokens each, which makes 205.
  line += "%define X ${W} ${W} ${W} ${W} ${W} ${W} ${W} ${W} ${W} ${W}\n";
  line += "%define Y ${X} ${X} ${X} ${X} ${X} ${X} ${X} ${X} ${X} ${X}\n";
  line += "\"${Y}\" \"${Y}\" \"${Y}\" \"${Y}\" \"${Y}\" ${Y} ${Y}\n";
  std::string path = dir.write_file("f.odb", line);
  simple_scanner s(0, false, nullptr, nullptr);
  ASSERT_TRUE(s.open(path.c_str()));
  std::vector<const char*> tokens;
  // Each token is copied when it is returned; comparing the copies with the old pointers after the
  // loop shows whether later tokens moved or overwrote earlier ones.
  std::vector<std::string> copies;
  while (const char* t = s.next_token()) {
    tokens.push_back(t);
    copies.push_back(t);
  }
  ASSERT_EQ(tokens.size(), 5u + 200u);
  for (size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(copies[i], tokens[i]) << i;
  EXPECT_EQ(s.unquote_token(tokens.front()), nullptr);  // not the most recent token
}

// These calls work on one shared position, so each check depends on how much the one before it
// consumed.
TEST(Scanner, AcceptExpectAndRawText) {
  test_support::TempDir dir;
  std::string path = dir.write_file("f.odb", "key=12 rest of it\nname:\"v\" 7x\n");
  MessageSinkCapture capture;
  simple_scanner s(0, false, nullptr, nullptr);
  ASSERT_TRUE(s.open(path.c_str()));
  // A refused accept consumes nothing, so ke can still be taken next. Matching is by leading text
  // and not by whole token: ke is accepted out of key, leaving y.
  EXPECT_FALSE(s.accept("kex"));
  EXPECT_TRUE(s.accept("ke"));
  EXPECT_EQ(s.accept_either("q", "y"), 2);
  // Null here means the stop text comes next. It is left in place, which is why expect finds it.
  EXPECT_EQ(s.next_token_unless("="), nullptr);
  EXPECT_TRUE(s.expect("="));
  EXPECT_EQ(s.expect_number(), 12u);
  EXPECT_STREQ(s.rest_of_text(), "rest of it");
  EXPECT_TRUE(s.at_line_end());
  // Reading moves on to the second line, stops before the colon and leaves the colon for the
  // accept below.
  EXPECT_STREQ(s.next_raw_until(":"), "name");
  EXPECT_EQ(s.next_raw_until_unless("\"", ":"), nullptr);
  EXPECT_TRUE(s.accept(":"));
  EXPECT_EQ(s.next_token_unless_either("x", "\""), nullptr);
  const char* quoted = s.next_token();
  EXPECT_STREQ(s.unquote_token(quoted), "v");
  // The failed expect takes the 7 with it: expect_number then meets x, reports it and returns 0. A
  // result of 0 can thus be a real zero or a failure, and only the message tells them apart.
  EXPECT_FALSE(s.expect("8"));
  EXPECT_EQ(s.expect_number(), 0u);
  EXPECT_THAT(texts(capture),
              ElementsAre("3:\"" + path + "\", line 2: error: expected \"8\", got \"7\"",
                          "3:\"" + path + "\", line 2: error: expected a number, got \"x\""));
}

// Covers single and pattern includes. Matches are read in sorted order, here a, b, x, although b
// was written before a, and c.txt does not match the pattern.
TEST(Scanner, Includes) {
  test_support::TempDir dir;
  dir.make_dir("inc");
  dir.write_file("inc/b.odb", "b \"${__DIR__}\"\n");
  dir.write_file("inc/a.odb", "a\n");
  dir.write_file("inc/c.txt", "never\n");
  dir.write_file("inc/x.odb", "x\n");
  std::string main = dir.write_file(
      "main.odb",
      "%include \"inc/x.odb\"\n"
      "%include_many \"inc/*.odb\"\n"
      "%include_many \"inc/*.none\"\n"
      "%include \"missing.odb\"\n"
      "after\n"
      "%include_many \"inc/x.odb\"\n"
      "%include_many \"nodir/*.odb\"\n"
      "end \"${__DIR__}\"\n");
  Scan r = scanAll(main, true, nullptr);
  std::string inc = dir.join("inc");
  // The first x comes from the plain include and the second from the pattern, so a file may be
  // read twice. The directory macro gives inc inside b.odb and the main directory again at the
  // end.
  EXPECT_EQ(r.tokens, (std::vector<std::string>{"x", "a", "b", "<" + inc + ">", "x", "after",
                                                 "end", "<" + dir.path() + ">"}));
  const std::string at = "3:\"" + main + "\", line ";
  EXPECT_THAT(r.messages,
              ElementsAre(at + "4: error: could not open \"" + dir.join("missing.odb") + "\" ",
                          at + "6: error: Unsupported format for include_torva",
                          at + "7: error: could not open directory \"" + dir.join("nodir") + "\" "));
  EXPECT_TRUE(r.lost);
}

// The hook is asked before an include is opened and can refuse it. A refusal is silent: no message
// is sent and the input does not count as lost.
TEST(Scanner, IncludeDirMacroAndHooks) {
  test_support::TempDir dir;
  dir.make_dir("sub");
  std::string sub = dir.write_file("sub/s.odb", "%include \"${__DIR__}/t.odb\"\nafter\n");
  dir.write_file("sub/t.odb", "t\n");
  std::string main = dir.write_file("main.odb", "%include \"sub/s.odb\"\nm\n");
  struct Log {
    std::vector<std::string> asked;
  } log;
  FileAccessHooks hooks(&log, nullptr, nullptr, nullptr, nullptr,
                        [](void* u, const char* from, const char* path, int32_t depth) {
                          static_cast<Log*>(u)->asked.push_back(std::to_string(depth));
                          return std::string(path).find("t.odb") == std::string::npos;
                        },
                        nullptr, nullptr);
  Scan r = scanAll(main, true, nullptr, &hooks);
  EXPECT_EQ(r.tokens, (std::vector<std::string>{"after", "m"}));  // t.odb refused
  // Depth 1 is the include in main.odb and depth 2 the one inside s.odb. The main file itself is
  // not asked about.
  EXPECT_EQ(log.asked, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(r.messages.empty());
  EXPECT_FALSE(r.lost);
  Scan open = scanAll(main, true, nullptr);
  EXPECT_EQ(open.tokens, (std::vector<std::string>{"t", "after", "m"}));
}

// Each file would cost far too much if followed to the end. The scanner has to report the bound,
// mark the input as lost and still deliver the line after it.
TEST(Scanner, HostileInputIsBounded) {
  struct Hostile {
    const char* name;
    std::string text;
    const char* message;
  };
  // Each macro is the previous one twice with a blank between, so the length goes 2, 5, 11 and so
  // on. M20 would be 3 * 2^20 - 1, or 3145727 characters.
  std::string doubling = "%define M0 xy\n";
  for (int i = 1; i <= 20; ++i) {
    doubling += "%define M" + std::to_string(i) + " ${M" + std::to_string(i - 1) + "} ${M" +
                std::to_string(i - 1) + "}\n";
  }
  // Built before the bare use is appended to the same string below; the other way round this file
  // would contain both uses.
  std::string quotedDoubling = doubling + "\"${M20}\"\nnext\n";
  doubling += "${M20}\nnext\n";
  // Each macro names just the next one, so the text hardly grows and it is the nesting that
  // reaches a bound.
  std::string chain;
  for (int i = 0; i < 5000; ++i) {
    chain += "%define C" + std::to_string(i) + " ${C" + std::to_string(i + 1) + "}\n";
  }
  chain += "${C0}\nnext\n";
  const Hostile cases[] = {
      {"self include", "%include \"${__DIR__}/f.odb\"\nnext\n", "includes nested more than 64 deep"},
      {"long line", std::string(10 << 20, 'a') + "\nnext\n", "line longer than"},
      {"doubling macro", doubling, "macro expansion of one line too long"},
      {"doubling macro in a string", quotedDoubling, "macro expansion of one line too long"},
      {"long chain", chain, "macro expansion nested too deeply"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    // The name matters, because the self include case refers to f.odb.
    std::string path = dir.write_file("f.odb", c.text);
    Scan r = scanAll(path, false, nullptr);
    EXPECT_TRUE(r.lost);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_THAT(r.messages[0], testing::HasSubstr(c.message));
    // One bound may bring a second message, but not one for each level or macro.
    EXPECT_LE(r.messages.size(), 2u) << testing::PrintToString(r.messages);
    ASSERT_FALSE(r.tokens.empty());
    EXPECT_EQ(r.tokens.back(), "next");  // reading goes on after the bound
  }
  test_support::TempDir dir;
  dir.write_file("p.odb", "%include \"${__DIR__}/q.odb\"\np\n");
  std::string q = dir.write_file("q.odb", "%include \"${__DIR__}/p.odb\"\nq\n");
  Scan pair = scanAll(q, false, nullptr);
  EXPECT_TRUE(pair.lost);
  // Each file gives its own token after its include returns, so 64 tokens mean that 64 files were
  // read, counting the first.
  EXPECT_EQ(pair.tokens.size(), 64u);
  // Two self includes per file: the depth bound alone leaves 2^64 reads.
  std::string twice = dir.write_file("t.odb", "%include \"${__DIR__}/t.odb\"\n%include \"${__DIR__}/t.odb\"\nt\n");
  Scan doubled = scanAll(twice, false, nullptr);
  EXPECT_TRUE(doubled.lost);
  // Each file read yields one t, so the number of tokens is the number of files read.
  EXPECT_EQ(doubled.tokens.size(), static_cast<size_t>(simple_scanner::kMaxIncludedFiles));
  EXPECT_THAT(doubled.messages, testing::Contains(testing::HasSubstr("more than 4096 files included")));
}

}  // namespace
