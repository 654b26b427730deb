/*
 * Tests argument quoting, command-line building and splitting, starting and waiting for child
 * processes, and "@@" argument files. The pure text functions are checked against tables first,
 * then by round trips that quote a list of awkward arguments and split the line back. The process
 * tests start a helper program, send its output to a file, wait on the handle and decode what it
 * wrote; a handle stays readable after a wait, until it is released. The argument-file tests point
 * TMP at their own directory and restart the temporary-name sequence before and after, because
 * both are state shared by the whole test program.
 */
#include "shared/gen_spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/lib_blocks.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "shared/gen_dir.h"
#include "shared/gen_spawn_os.h"
#include "shared/gen_tempname.h"
#include "shared/indgen_alloc.h"
#include "shared/indgensys.h"
#include "support/exit_trap.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using Strings = std::vector<std::string>;
using Text = std::optional<std::string>;

using test_support::take;

// A null-terminated vector over the strings (which must outlive it).
std::vector<const char*> vector_of(const Strings& items) {
  std::vector<const char*> v;
  for (const std::string& s : items) v.push_back(s.c_str());
  // The closing null is the only end mark: gen_spawn_argv and gen_build_argv_command_line take no
  // count.
  v.push_back(nullptr);
  return v;
}

// A null entry becomes "<null>" because building a std::string from a null pointer is undefined. A
// vector that ends before its reported count therefore shows up as a plain mismatch. The
// terminator at v[count] is not looked at here, so callers check it themselves where it matters.
Strings strings_of(char** v, int32_t count) {
  Strings out;
  for (int32_t i = 0; i < count; ++i) out.emplace_back(v[i] != nullptr ? v[i] : "<null>");
  return out;
}

// Arguments that only survive a command line when quoted exactly right.
const Strings& hard_arguments() {
  // The list is static, so the returned reference stays valid for the whole run. It mixes
  // backslashes before a quote, at the end and elsewhere, because only the first two need doubling
  // inside quotes. The empty string is included, so a test of gen_quote_arg alone has to skip it.
  static const Strings args = {
      "plain",  "a b",     "c\\",        "x\"y",     "a\\\"b", "a\\b",  "a\\",
      "a b\\",  "",        "\t",         "a\tb",     "x\"y z", "a&b",   "\\\\server\\share\\",
      "\"\"",   "\\\"",    "trail\\\\",  "  lead",   "'q'",    "%PATH%", "a^b|c<d>e",
  };
  return args;
}

// ---------------------------------------------------------------------------
// Quoting and command lines as pure functions.

TEST(GenQuoteArg, QuotesByTheRuntimeRules) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {"a\\\"b", "\"a\\\\\\\"b\""},  // three backslashes before the inner quote
      {"a\\b", "\"a\\b\""},
      {"", ""},
      {"a\\", "\"a\\\\\""},
      {"a b\\", "\"a b\\\\\""},
      {"x\"y z", "\"x\\\"y z\""},
      {"\t", "\"\t\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"plain", "\"plain\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(take(gen_quote_arg(c.arg)), Text(c.quoted));
  }
  // Null in gives null out, which differs from the empty argument above: that one yields a real,
  // empty string.
  EXPECT_EQ(take(gen_quote_arg(nullptr)), std::nullopt);
}

TEST(GenQuoteArg, EveryNonEmptyArgumentSplitsBackUnchanged) {
  for (const std::string& arg : hard_arguments()) {
    if (arg.empty()) continue;  // an empty argument quotes to nothing at all
    SCOPED_TRACE(arg);
    char* quoted = gen_quote_arg(arg.c_str());
    // The quoted text has to follow a program name, because the splitter reads the first word by
    // other rules, in which a backslash never escapes a quote.
    const std::string line = std::string("prog ") + quoted;
    gen_free_hook(quoted);
    int32_t argc = 0;
    char** argv = gen_split_windows_command_line(line.c_str(), &argc);
    EXPECT_EQ(strings_of(argv, argc), (Strings{"prog", arg}));
    gen_free_argv(argv);
  }
}

TEST(GenConvertSingleQuotes, TurnsSingleQuotedPartsIntoDoubleQuotedOnes) {
  struct Case {
    const char* command;
    const char* converted;
  };
  // In the first case the outer single quotes turn into double ones, and the double quotes inside
  // gain a backslash so that they stay part of the argument: 'a "b"' becomes "a \"b\"". Single
  // quotes act as quoting only outside double quotes and when no backslash precedes them.
  const Case cases[] = {
      {"echo 'a \"b\"'", "echo \"a \\\"b\\\"\""},
      {"echo \"it's\"", "echo \"it's\""},   // inside double quotes a single quote stays
      {"echo a\\'b", "echo a\\'b"},         // an escaped quote is copied with its backslash
      {"'a' 'b c'", "\"a\" \"b c\""},
      {"trailing\\", "trailing\\"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(take(gen_convert_single_quotes(c.command)), Text(c.converted));
  }
  EXPECT_EQ(take(gen_convert_single_quotes(nullptr)), std::nullopt);
  // Neighbouring quotes are counted one by one, not as an escaped pair, so the three in this text
  // give 3. Null counts as no quotes.
  EXPECT_EQ(gen_count_double_quotes("a\"b\"\"c"), 3);
  EXPECT_EQ(gen_count_double_quotes(nullptr), 0);
}

// One argument vector with the settings it is built under and the expected results. The two
// results go together: a refused vector yields neither a line nor an application.
struct ArgvLineCase {
  const char* name;
  Strings argv;
  // Turns on the ".exe" suffix for a program name without one and the special handling of .bat and
  // .cmd files. When false, the name is kept as given and comspec has no effect.
  bool windows_rules;
  // The interpreter that batch files run through. Null under the Windows rules means that a batch
  // file is refused, while other programs are unaffected.
  const char* comspec;
  // When false, an argument whose only special character is an ampersand is left bare, so a&b
  // stays a&b.
  bool quote_ampersand;
  const char* line;         // null: cannot be built
  const char* application;
};

TEST(GenBuildArgvCommandLine, BuildsTheLineForEachEntry) {
  const ArgvLineCase cases[] = {
      {"spaces and a trailing backslash", {"prog", "a b", "c\\"}, true, nullptr, true,
       "\"prog.exe\" \"a b\" c\\", "prog.exe"},
      {"inner quote", {"prog", "x\"y"}, true, nullptr, true, "\"prog.exe\" \"x\\\"y\"", "prog.exe"},
      {"ampersand quoted", {"prog", "a&b"}, true, nullptr, true, "\"prog.exe\" \"a&b\"", "prog.exe"},
      {"ampersand left alone", {"prog", "a&b"}, true, nullptr, false, "\"prog.exe\" a&b", "prog.exe"},
      {"blank with trailing backslash", {"prog", "a b\\"}, true, nullptr, true,
       "\"prog.exe\" \"a b\\\\\"", "prog.exe"},
      {"empty entry", {"prog", ""}, true, nullptr, true, "\"prog.exe\" \"\"", "prog.exe"},
      {"tab", {"prog", "\t"}, true, nullptr, true, "\"prog.exe\" \"\t\"", "prog.exe"},
      {"quote and blank", {"prog", "x\"y z"}, true, nullptr, true, "\"prog.exe\" \"x\\\"y z\"",
       "prog.exe"},
      {"backslashes before a quote", {"prog", "a\\\"b c"}, true, nullptr, true,
       "\"prog.exe\" \"a\\\\\\\"b c\"", "prog.exe"},
      {"no further entries", {"tool.com"}, true, nullptr, true, "\"tool.com\"", "tool.com"},
      {"no program suffix on POSIX", {"prog", "a b"}, false, nullptr, true, "\"prog\" \"a b\"", "prog"},
      {"batch through the interpreter", {"run.bat", "x", "a b", "a&b", "x\"y", ""}, true,
       "C:\\cmd.exe", true, "C:\\cmd.exe /c \"\"run.bat\" x \"a b\" \"a&b\" \"x\"\"y\" \"\"\"",
       "C:\\cmd.exe"},
      {"command file through the interpreter", {"Run.CMD", "a&b"}, true, "C:\\cmd.exe", true,
       "C:\\cmd.exe /c \"\"Run.CMD\" \"a&b\"\"", "C:\\cmd.exe"},
      {"batch in capitals", {"RUN.BAT", "a&b"}, true, "C:\\cmd.exe", true,
       "C:\\cmd.exe /c \"\"RUN.BAT\" \"a&b\"\"", "C:\\cmd.exe"},
      {"batch without an interpreter is refused", {"run.bat", "a b"}, true, nullptr, true, nullptr, nullptr},
      {"no batch rules on POSIX", {"run.bat", "a&b"}, false, "C:\\cmd.exe", true, "\"run.bat\" \"a&b\"",
       "run.bat"},
      {"batch refuses a percent sign", {"run.bat", "50%"}, true, "C:\\cmd.exe", true, nullptr, nullptr},
      {"batch refuses a line end", {"run.bat", "a\nb"}, true, "C:\\cmd.exe", true, nullptr, nullptr},
      {"batch refuses a carriage return", {"run.bat", "a\rb"}, true, "C:\\cmd.exe", true, nullptr,
       nullptr},
      {"a percent sign is harmless without the interpreter", {"prog", "50%"}, true, "C:\\cmd.exe",
       true, "\"prog.exe\" 50%", "prog.exe"},
      {"a program name holding a quote", {"pr\"og", "a"}, true, nullptr, true, nullptr, nullptr},
  };
  for (const ArgvLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> argv = vector_of(c.argv);
    char* application = nullptr;
    Text line = take(gen_build_argv_command_line(c.argv[0].c_str(), argv.data(), c.windows_rules,
                                                 c.comspec, c.quote_ampersand, &application));
    EXPECT_EQ(line, c.line != nullptr ? Text(c.line) : std::nullopt);
    EXPECT_EQ(take(application), c.application != nullptr ? Text(c.application) : std::nullopt);
  }
}

TEST(GenBuildArgvCommandLine, EveryArgumentSplitsBackUnchanged) {
  Strings argv = {"prog"};
  argv.insert(argv.end(), hard_arguments().begin(), hard_arguments().end());
  std::vector<const char*> v = vector_of(argv);
  for (bool quote_ampersand : {true, false}) {
    SCOPED_TRACE(quote_ampersand);
    // The Windows rules are off so that "prog" gains no suffix and the split vector can be
    // compared with the input directly. The last argument shows that the application result is
    // optional.
    char* line = gen_build_argv_command_line("prog", v.data(), false, nullptr, quote_ampersand, nullptr);
    ASSERT_NE(line, nullptr);
    int32_t argc = 0;
    char** split = gen_split_windows_command_line(line, &argc);
    gen_free_hook(line);
    EXPECT_EQ(strings_of(split, argc), argv);
    gen_free_argv(split);
  }
}

TEST(GenSplitWindowsCommandLine, FollowsTheRuntimeRules) {
  struct Case {
    const char* line;
    Strings argv;
  };
  // In the first line d\"e yields d"e, the doubled backslash in "f\\" yields one because a quote
  // follows, g\\h keeps both because none does, and the final "" yields an empty argument. Quotes
  // may open and close within a word without ending it, so a"b c"d is the single argument ab cd.
  const Case cases[] = {
      {"\"C:\\Program Files\\x.exe\" a \"b c\" d\\\"e \"f\\\\\" g\\\\h \"\"",
       {"C:\\Program Files\\x.exe", "a", "b c", "d\"e", "f\\", "g\\\\h", ""}},
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},             // "" inside quotes is one quote
      {"x\"y z\"w a", {"xy zw", "a"}},                   // the program name only groups
      {"C:\\dir\\ a\\\\\\\"b", {"C:\\dir\\", "a\\\"b"}},  // no escapes in the program name
      {"  prog\t a\t\tb  ", {"prog", "a", "b"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Starting at -1 proves that the count is written even for an empty line, which gives a
    // non-null vector with no entries.
    int32_t argc = -1;
    char** argv = gen_split_windows_command_line(c.line, &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(strings_of(argv, argc), c.argv);
    EXPECT_EQ(argv[argc], nullptr);
    gen_free_argv(argv);
  }
}

TEST(GenParseSpawnCommand, ReadsDirectoryProgramAndRest) {
  struct Case {
    const char* command;
    bool windows_rules;
    const char* comspec;
    const char* line;  // null: refused
    const char* directory;
  };
  // A leading "cd DIR ;" is taken off as the working directory, and a command must follow it, so a
  // bare cd is refused. The suffix goes inside the quotes of a quoted program name. Unlike the
  // argument-vector builder, a batch file without an interpreter is accepted here and its line is
  // passed on unchanged.
  const Case cases[] = {
      {"cd C:\\work; make all", true, nullptr, "make.exe all", "C:\\work"},
      {"cd C:\\work", true, nullptr, nullptr, nullptr},
      {"cd C:\\work ;  \t", true, nullptr, nullptr, nullptr},
      {"cd   C:\\work  ;  make", true, nullptr, "make.exe", "C:\\work"},
      {"cd 'C:\\My Dir' ; tool x", true, nullptr, "tool.exe x", "C:\\My Dir"},
      {"run.bat x", true, "C:\\cmd.exe", "C:\\cmd.exe /c run.bat x", nullptr},
      {"run.BAT x", true, nullptr, "run.BAT x", nullptr},
      {"\"C:\\My Tools\\tool\" a b", true, nullptr, "\"C:\\My Tools\\tool.exe\" a b", nullptr},
      {"\"C:\\x\\tool\"junk a", true, nullptr, "\"C:\\x\\tool.exe\" a", nullptr},
      {"\"C:\\x\\run.bat\" a", true, "C:\\cmd.exe", "C:\\cmd.exe /c \"C:\\x\\run.bat\" a", nullptr},
      {"  \tprog 'a b'", true, nullptr, "prog.exe \"a b\"", nullptr},
      {"prog.com", true, nullptr, "prog.com", nullptr},
      {"\"unterminated a", true, nullptr, nullptr, nullptr},
      {"", true, nullptr, nullptr, nullptr},
      {" \t ", true, nullptr, nullptr, nullptr},
      {"prog a", false, "C:\\cmd.exe", "prog a", nullptr},
      {"run.bat a", false, "C:\\cmd.exe", "run.bat a", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Both results start as null, so a refused command passes only if it leaves no text behind in
    // either of them.
    char* line = nullptr;
    char* directory = nullptr;
    const bool ok = gen_parse_spawn_command(c.command, c.windows_rules, c.comspec, &line, &directory);
    EXPECT_EQ(ok, c.line != nullptr);
    EXPECT_EQ(take(line), c.line != nullptr ? Text(c.line) : std::nullopt);
    EXPECT_EQ(take(directory), c.directory != nullptr ? Text(c.directory) : std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Real children.

const char* child_program() { return LPC2K_SPAWN_CHILD; }

// What the child's "print" mode wrote: its arguments, decoded.
std::optional<Strings> decode_print(const std::string& output) {
  // The expected form is "argc=N" followed by exactly N lines, each a bar and then the argument's
  // bytes as pairs of hex digits. Hex keeps blanks, tabs and quotes in an argument from being
  // confused with the layout. Any departure gives nullopt, so a damaged output is not mistaken for
  // a short argument list.
  Strings lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    // Output written in Windows text mode ends its lines with a carriage return before the line
    // feed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty() || lines[0].rfind("argc=", 0) != 0) return std::nullopt;
  const size_t count = std::stoul(lines[0].substr(5));
  // One line more or less than announced is a failure, which also catches leftovers from an
  // earlier, longer file.
  if (lines.size() != count + 1) return std::nullopt;
  Strings args;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty() || lines[i][0] != '|') return std::nullopt;
    std::string arg;
    // Steps over the bar and reads two digits at a time: "|6120" gives 0x61 and 0x20, the text "a
    // ". A bar alone gives an empty argument, and a single character left after the pairs is
    // ignored.
    for (size_t j = 1; j + 1 < lines[i].size(); j += 2) {
      arg.push_back(static_cast<char>(std::stoi(lines[i].substr(j, 2), nullptr, 16)));
    }
    args.push_back(arg);
  }
  return args;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  // Starts the child with the arguments after its name, standard output into
  // a file; the handle, or 0.
  int32_t start_child(const Strings& args, const std::string& output_name,
                      const char* directory = nullptr, const char* environment = nullptr) {
    // The program itself is entry 0, as in any argument vector, so args holds only the mode word
    // and its operands.
    Strings argv = {child_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<const char*> v = vector_of(argv);
    const intptr_t out = gen_os_open_output_file(dir_.join(output_name).c_str());
    EXPECT_NE(out, -1);
    int32_t handle = -1;
    const int ok = gen_spawn_argv(child_program(), v.data(), directory, &handle, -1, out, -1, 0,
                                  environment);
    // Closed after a failed start as well as a good one. The tests still read full output files,
    // so the child does not depend on this handle staying open.
    gen_os_close_handle(out);
    // Success and a positive handle must come together, since the tests tell a started child from
    // a failed one by the handle alone.
    EXPECT_EQ(ok != 0, handle > 0);
    return ok ? handle : 0;
  }

  // Waits without limit; the exit code, or nothing when the wait failed.
  static std::optional<int32_t> wait_for(int32_t handle) {
    // An unlikely start value: if the wait answered with the handle but stored no code, the
    // comparison in the calling test would fail.
    int32_t code = -12345;
    // The handle is not released here. The status can be read again afterwards, and
    // gen_os_wait_and_release is left to the caller.
    const int32_t ended = gen_wait_processes(&code, false, 0xFFFFFFFFu, &handle, 1);
    if (ended != handle) return std::nullopt;
    return code;
  }

  // Read this only after wait_for, because a child that is still running may not have written
  // everything yet.
  std::string output(const std::string& name) const { return test_support::read_file(dir_.join(name)); }

  // Holds the output files and working directories of the children. GoogleTest builds a new
  // fixture object for each test, so this directory is not carried over from one test to the next.
  test_support::TempDir dir_;
};

TEST_F(ChildProcessTest, EveryArgumentReachesTheChildUnchanged) {
  for (int quote_ampersand : {1, 0}) {
    SCOPED_TRACE(quote_ampersand);
    // gen_quote_ampersand is global. It is put back right after the start and before the first
    // ASSERT, since a failing ASSERT leaves the function at once and would let the changed value
    // reach later tests.
    const int saved = gen_quote_ampersand;
    gen_quote_ampersand = quote_ampersand;
    Strings args = {"print"};
    args.insert(args.end(), hard_arguments().begin(), hard_arguments().end());
    const int32_t handle = start_child(args, "args.txt");
    gen_quote_ampersand = saved;
    ASSERT_GT(handle, 0);
    EXPECT_EQ(wait_for(handle), std::optional<int32_t>(0));
    const std::optional<Strings> got = decode_print(output("args.txt"));
    ASSERT_TRUE(got.has_value()) << output("args.txt");
    EXPECT_EQ(*got, hard_arguments());
  }
}

TEST_F(ChildProcessTest, ExitStatusStaysReadableAfterTheWait) {
  const int32_t handle = start_child({"exit", "3"}, "out.txt");
  ASSERT_GT(handle, 0);
  EXPECT_EQ(wait_for(handle), std::optional<int32_t>(3));
  // A second wait on the ended child answers at once with the same status.
  int32_t code = 0;
  // A time-out of 0 is enough because the child has already ended, and the status must survive
  // repeated reading by either call. Releasing the handle comes last.
  EXPECT_EQ(gen_wait_processes(&code, false, 0, &handle, 1), handle);
  EXPECT_EQ(code, 3);
  int32_t status = 0;
  EXPECT_TRUE(gen_os_process_exit_code(handle, &status));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(gen_os_wait_and_release(handle), 3);
}

TEST_F(ChildProcessTest, ZeroTimeOutOnARunningChildIsATimeOut) {
  const int32_t handle = start_child({"sleep", "60"}, "out.txt");
  ASSERT_GT(handle, 0);
  int32_t code = -7;
  // A time-out answers 0, not a handle, and leaves the code variable alone, which the -7 shows.
  EXPECT_EQ(gen_wait_processes(&code, false, 0, &handle, 1), 0);
  EXPECT_EQ(code, -7);
  int32_t status = 0;
  EXPECT_TRUE(gen_os_process_exit_code(handle, &status));
  // For a child that is still running the call succeeds and reports 259, so its success does not
  // mean that the child has ended.
  EXPECT_EQ(status, 259);
  // The child would sleep for 60 seconds, so it has to be ended before the wait without a limit
  // below.
  ASSERT_TRUE(gen_os_terminate_process(handle, 9));
  EXPECT_TRUE(wait_for(handle).has_value());
  gen_os_wait_and_release(handle);
}

TEST_F(ChildProcessTest, WaitAnyAndWaitAll) {
  const int32_t sleeper = start_child({"sleep", "60"}, "a.txt");
  const int32_t quick = start_child({"exit", "2"}, "b.txt");
  ASSERT_GT(sleeper, 0);
  ASSERT_GT(quick, 0);
  const int32_t both[] = {sleeper, quick};
  int32_t code = 0;
  // The sleeper is listed first, so getting quick back shows that the wait picks the child that
  // ended and not simply the first entry.
  EXPECT_EQ(gen_wait_processes(&code, false, 0xFFFFFFFFu, both, 2), quick);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(gen_wait_processes(&code, true, 0, both, 2), 0);  // one still runs
  ASSERT_TRUE(gen_os_terminate_process(sleeper, 1));
  // With both children ended, waiting for all succeeds and answers with the first handle in the
  // list.
  EXPECT_EQ(gen_wait_processes(&code, true, 0xFFFFFFFFu, both, 2), sleeper);
  gen_os_wait_and_release(sleeper);
  gen_os_wait_and_release(quick);
}

TEST(GenWaitProcesses, RefusesHandlesThatNameNoChild) {
  struct Case {
    const char* name;
    std::vector<int32_t> handles;
  };
  const Case cases[] = {
      {"no handles", {}},
      {"handle 0", {0}},
      {"handle -1 (this process on Windows)", {-1}},
      {"too many handles", std::vector<int32_t>(65, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t code = -7;
    // The time-out is unlimited, so a bad list has to be refused before any waiting starts, or the
    // test would hang. A refusal is -1, distinct from the 0 of a time-out, and leaves the code
    // untouched.
    EXPECT_EQ(gen_wait_processes(&code, false, 0xFFFFFFFFu, c.handles.data(),
                                 static_cast<int32_t>(c.handles.size())),
              -1);
    EXPECT_EQ(code, -7);
  }
  EXPECT_EQ(gen_wait_processes(nullptr, true, 0, nullptr, 1), -1);
}

TEST_F(ChildProcessTest, WorkingDirectoryAndEnvironmentBlock) {
  const std::string sub = dir_.make_dir("work");
  const int32_t created = start_child({"create", "marker"}, "c.txt", sub.c_str());
  ASSERT_GT(created, 0);
  EXPECT_EQ(wait_for(created), std::optional<int32_t>(0));
  EXPECT_EQ(gen_exists(dir_.join("work/marker").c_str()), 1);

  // An environment block is a run of null-terminated entries closed by one more null. The last
  // written \0 ends OTHER=1, and the null that the compiler adds to a string literal closes the
  // block.
  static const char kBlock[] = "LPC2K_SPAWN_VALUE=from the block\0OTHER=1\0";
  const int32_t env = start_child({"env", "LPC2K_SPAWN_VALUE"}, "e.txt", nullptr, kBlock);
  ASSERT_GT(env, 0);
  EXPECT_EQ(wait_for(env), std::optional<int32_t>(0));
  EXPECT_THAT(output("e.txt"), ::testing::StartsWith("from the block"));
  gen_os_wait_and_release(created);
  gen_os_wait_and_release(env);
}

TEST_F(ChildProcessTest, StartFailuresAnswerZero) {
  // The handle is set to -1 before each of the three starts below, so finding 0 afterwards proves
  // that a failed start clears it.
  const char* argv[] = {"no-such-program-lpc2k", "x", nullptr};
  int32_t handle = -1;
  EXPECT_EQ(gen_spawn_argv("no-such-program-lpc2k", argv, nullptr, &handle, -1, -1, -1, 0, nullptr), 0);
  EXPECT_EQ(handle, 0);
  handle = -1;
  EXPECT_EQ(gen_spawn_command("cd somewhere", &handle, -1, -1, -1, 0), 0);
  EXPECT_EQ(handle, 0);
  // The program passed beside this vector does exist, so the failure comes from the quote in entry
  // 0, which cannot be expressed in a program name.
  const char* refused[] = {"pr\"og", nullptr};
  handle = -1;
  EXPECT_EQ(gen_spawn_argv_simple(child_program(), refused, &handle, -1, -1, -1, 0), 0);
  EXPECT_EQ(handle, 0);
  // These calls return the child's exit status, where 0 means success, so a failed start is
  // reported as -1 instead.
  EXPECT_EQ(gen_spawn_cmdline("no-such-program-lpc2k x", "q"), -1);
  EXPECT_EQ(gen_run_command_to_file("no-such-program-lpc2k x", nullptr), -1);
}

TEST_F(ChildProcessTest, CommandOutputReplacesAnOlderLongerFile) {
  // The old file is far longer than the new output. If it were overwritten without being cut, the
  // remaining X characters would spoil the decoding below.
  const std::string file = dir_.write_file("out.txt", std::string(4000, 'X'));
  const std::string command = std::string("\"") + child_program() + "\" print a 'b c'";
  EXPECT_EQ(gen_run_command_to_file(command.c_str(), file.c_str()), 0);
  const std::optional<Strings> got = decode_print(test_support::read_file(file));
  ASSERT_TRUE(got.has_value()) << test_support::read_file(file).substr(0, 200);
  EXPECT_EQ(*got, (Strings{"a", "b c"}));

  const std::string failing = std::string("\"") + child_program() + "\" exit 4";
  // The child's own status comes back unchanged, while an output file that cannot be created, here
  // because its directory is missing, gives -1.
  EXPECT_EQ(gen_run_command_to_file(failing.c_str(), file.c_str()), 4);
  EXPECT_EQ(gen_run_command_to_file(failing.c_str(), dir_.join("missing/out.txt").c_str()), -1);
}

TEST_F(ChildProcessTest, CommandLineStartAndWait) {
  const std::string line = std::string("\"") + child_program() + "\" exit 5";
  // Both forms wait for the child to finish and return its exit status, not a handle.
  EXPECT_EQ(gen_spawn_cmdline(line.c_str(), "q"), 5);
  EXPECT_EQ(gen_spawn_cmdline_default(line.c_str()), 5);
}

TEST_F(ChildProcessTest, CommandWithDirectoryPrefix) {
  const std::string sub = dir_.make_dir("cd here");
  // The directory holds a blank and so needs quotes. The relative file name given to the child
  // then shows which directory it really ran in.
  const std::string command =
      "cd '" + sub + "' ; \"" + child_program() + "\" create from-command";
  int32_t handle = 0;
  ASSERT_EQ(gen_spawn_command(command.c_str(), &handle, -1, -1, -1, 0), 1);
  EXPECT_EQ(wait_for(handle), std::optional<int32_t>(0));
  EXPECT_EQ(gen_exists(dir_.join("cd here/from-command").c_str()), 1);
  gen_os_wait_and_release(handle);
}

TEST(GenExecvpQuoted, FailsForAMissingProgram) {
  const char* argv[] = {"no-such-program-lpc2k", "a b", nullptr};
  // A successful exec replaces the calling process, which here is the test program itself, so only
  // calls that must fail can be made directly.
  EXPECT_EQ(gen_execvp_quoted("no-such-program-lpc2k", argv), -1);
  EXPECT_EQ(gen_execvp_quoted(nullptr, argv), -1);
}

TEST(GenHideConsole, SetterReturnsTheOldValue) {
  const int original = gen_get_hide_console();
  EXPECT_EQ(gen_set_hide_console(1), original);
  EXPECT_EQ(gen_get_hide_console(), 1);
  // Restores the setting for later tests and, through the returned 1, checks that the earlier
  // change had taken hold.
  EXPECT_EQ(gen_set_hide_console(original), 1);
}


// ---------------------------------------------------------------------------
// "@@" argument files.

class AtatFileTest : public ::testing::Test {
 protected:
  // Temporary names go into this test's own directory.
  void SetUp() override {
    // TMP is set before the reset, so that the name sequence restarts with this test's directory
    // already in force. TearDown keeps the same order: first the variable, then the reset.
    tmp_.emplace("TMP", dir_.path().c_str());
    gen_tempname_reset_for_tests(-1);
  }
  void TearDown() override {
    tmp_.reset();
    gen_tempname_reset_for_tests(-1);
  }

  // Expands entry 1 of {prog, "@@" + file, tail...}.
  Strings expand(const std::string& file, const Strings& tail, int32_t* index_out = nullptr) {
    // The vector handed over points into these strings, so they must live until strings_of has
    // copied the result.
    Strings argv = {"prog", "@@" + file};
    argv.insert(argv.end(), tail.begin(), tail.end());
    std::vector<char*> v;
    for (std::string& s : argv) v.push_back(s.data());
    v.push_back(nullptr);
    // Index and count go both ways: they enter as the entry to replace and the length without the
    // null, and come back adjusted to the new vector.
    int32_t index = 1;
    int32_t count = static_cast<int32_t>(argv.size());
    char** out = gen_expand_atat_arg(file.c_str(), v.data(), &index, &count);
    if (out == nullptr) return {"<null>"};
    Strings result = strings_of(out, count);
    EXPECT_EQ(out[count], nullptr);
    if (index_out != nullptr) *index_out = index;
    gen_free_hook(out);
    return result;
  }

  test_support::TempDir dir_;
  // An optional, so that the variable can be set in SetUp and dropped in TearDown before the name
  // sequence is reset, not only when the fixture is destroyed.
  std::optional<test_support::ScopedEnv> tmp_;
};

TEST_F(AtatFileTest, LinesReplaceTheArgumentAndAreCountedAsInserted) {
  struct Case {
    const char* name;
    std::string contents;
    Strings expected;
    int32_t index;   // the last inserted line, or the entry before the gap
    bool removed;
  };
  // A caller can step on from the returned index. With "x\ny\n" in place of entry 1, x lands at 1
  // and y at 2, so index 2 leads on to z at 3. An empty file removes the entry and gives 0, so the
  // next step reaches z at 1. Blanks are dropped at the start of a line but kept inside it, so "y
  // z" is one argument.
  const Case cases[] = {
      {"plain lines", "x\ny\n", {"prog", "x", "y", "z"}, 2, false},
      {"blank lines and no final line end", "x\n\n\ny", {"prog", "x", "y", "z"}, 2, false},
      {"carriage returns and leading blanks", "\r\n  x\r\n\r\n\t y z\r\n", {"prog", "x", "y z", "z"}, 2,
       false},
      {"removal marker", "-remove_atatfile\nx\ny\n", {"prog", "x", "y", "z"}, 2, true},
      {"several removal markers", "-remove_atatfile\n-remove_atatfile\nx", {"prog", "x", "z"}, 1, true},
      {"an empty file", "", {"prog", "z"}, 0, false},
      {"only blanks", "  \n\t\n", {"prog", "z"}, 0, false},
      {"only the marker", "-remove_atatfile\n", {"prog", "z"}, 0, true},
      {"nested file names stay", "@@other\n", {"prog", "@@other", "z"}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.write_file("args.txt", c.contents);
    int32_t index = -1;
    EXPECT_EQ(expand(file, {"z"}, &index), c.expected);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(gen_exists(file.c_str()) == 1, !c.removed);
  }
}

TEST_F(AtatFileTest, AnUnreadableFileChangesNothing) {
  char prog[] = "prog";
  char arg[] = "@@missing";
  char* argv[] = {prog, arg, nullptr};
  int32_t index = 1;
  int32_t count = 2;
  EXPECT_EQ(gen_expand_atat_arg(dir_.join("missing").c_str(), argv, &index, &count), nullptr);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(count, 2);
  int32_t new_count = 0;
  // When nothing was expanded the caller's own vector comes back. The result may therefore be
  // freed only if it differs from the pointer passed in; here it is an array on the stack.
  EXPECT_EQ(gen_expand_atat_args(argv, 2, &new_count), argv);
  EXPECT_EQ(new_count, 2);
}

TEST_F(AtatFileTest, ExpandsEveryArgumentFileOnce) {
  const std::string empty = dir_.write_file("empty.txt", "");
  const std::string f = dir_.write_file("f.txt", "-remove_atatfile\nx\ny\n");
  // f is named twice, directly and by a line of g, and its first line asks for its removal. It is
  // therefore already gone once its own entry has been expanded, and the line in g stays plain
  // text.
  const std::string g = dir_.write_file("g.txt", "@@" + f + "\nw");
  Strings argv = {"prog", "@@" + empty, "@@" + f, "z", "@@" + g};
  std::vector<char*> v;
  for (std::string& s : argv) v.push_back(s.data());
  v.push_back(nullptr);
  int32_t count = 0;
  char** out = gen_expand_atat_args(v.data(), static_cast<int32_t>(argv.size()), &count);
  ASSERT_NE(out, v.data());
  // The lines of g are not expanded again, so its "@@" line stays as written.
  EXPECT_EQ(strings_of(out, count), (Strings{"prog", "x", "y", "z", "@@" + f, "w"}));
  EXPECT_EQ(out[count], nullptr);
  EXPECT_EQ(gen_exists(f.c_str()), 0);
  gen_free_hook(out);
}

TEST_F(AtatFileTest, WrittenFileExpandsToTheSameVectorAndIsRemoved) {
  const Strings original = {"prog", "-o", "out file", "x\"y", "last\\"};
  // Works on a copy, because writing the file replaces entry 0 and cuts the vector after it, and
  // the original is needed for the comparison.
  Strings argv = original;
  std::vector<char*> v;
  for (std::string& s : argv) v.push_back(s.data());
  v.push_back(nullptr);
  // With their terminators the entries take 5 + 3 + 9 + 4 + 6 = 27 bytes, well over the limit of
  // 10, so the file is written and the result is the new "@@" argument as an integer. Below the
  // limit the limit itself is returned.
  const intptr_t result = gen_write_atat_file(v.data(), 10);
  ASSERT_NE(result, 10);
  ASSERT_EQ(reinterpret_cast<char*>(result), v[0]);
  ASSERT_EQ(v[1], nullptr);
  ASSERT_EQ(std::strncmp(v[0], "@@", 2), 0);
  const std::string file = v[0] + 2;
  EXPECT_EQ(gen_exists(file.c_str()), 1);
  // The "@@" argument is now the only entry, so expansion starts at index 0 with a count of 1.
  int32_t index = 0;
  int32_t count = 1;
  char** out = gen_expand_atat_arg(file.c_str(), v.data(), &index, &count);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(strings_of(out, count), original);
  EXPECT_EQ(index, static_cast<int32_t>(original.size()) - 1);
  // Expansion alone deletes the file, as it does for files that carry the removal marker.
  EXPECT_EQ(gen_exists(file.c_str()), 0);
  gen_free_hook(out);
  // The "@@" text was allocated by gen_write_atat_file and belongs to the caller; the strings it
  // displaced still belong to argv.
  gen_free_hook(v[0]);
}

TEST_F(AtatFileTest, ShortVectorsStayAsTheyAre) {
  char a[] = "prog";
  char b[] = "x";
  char* argv[] = {a, b, nullptr};
  EXPECT_EQ(gen_write_atat_file(argv, 8), 8);  // 5 + 2 bytes are below the limit
  EXPECT_EQ(argv[0], a);
  EXPECT_EQ(argv[1], b);
  char* empty[] = {nullptr};
  // An empty vector has nothing to write, so even a limit of 0 is returned as it is.
  EXPECT_EQ(gen_write_atat_file(empty, 0), 0);
  EXPECT_EQ(empty[0], nullptr);
}


}  // namespace
