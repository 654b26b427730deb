// The process runner with real children: collected output, exit status,
// waits that return at once, termination, a grandchild holding the pipe,
// input with CR LF, lines, the settings' interplay and the free functions.
#include "shared/libcxxutil/ut_command.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/indgen_alloc.h"
#include "shared/indgensys.h"
#include "shared/libcxxutil/ut_string.h"
#include "support/lib_blocks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_os.h"

namespace {

// The quotes keep a program path with blanks in one word; args goes in raw and is split with the
// rest of the line.
std::string child(const std::string& args) { return std::string("\"") + LPC2K_PROC_CHILD + "\" " + args; }

// Copies by the reported length, not up to the first null byte, so nothing behind such a byte is
// lost. Null text reads as empty.
std::string collected(const UTCommand& command) {
  int32_t n = 0;
  const char* text = command.stdoutText(&n);
  return text != nullptr ? std::string(text, static_cast<size_t>(n)) : std::string();
}

TEST(UtCommandTest, LargeOutputIsCollectedWholeWithCrLfAsLf) {
  char* out = nullptr;
  int32_t length = -1;
  int32_t status = -1;
  ASSERT_TRUE(ut_run_command(child("big 100000").c_str(), &out, nullptr, &length, nullptr, &status));
  EXPECT_EQ(status, 0);
  std::string expected;
  for (long i = 0; expected.size() < 100000; ++i) expected += "line " + std::to_string(i) + "\r\n";
  expected.resize(100000);
  std::string lf;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Drops a CR only where an LF follows; a CR on its own would stay.
    if (!(expected[i] == '\r' && i + 1 < expected.size() && expected[i + 1] == '\n')) lf += expected[i];
  }
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(length, static_cast<int32_t>(lf.size()));
  // Compares inside EXPECT_TRUE so that a mismatch does not print both long texts.
  EXPECT_TRUE(std::string(out, static_cast<size_t>(length)) == lf) << "the collected text differs";
  gen_free_hook(out);
}

TEST(UtCommandTest, ExitStatusAndSeparatedStreams) {
  UTCommand command(child("exit 7").c_str());
  // No child exists before start, so both forms of the id read -1.
  EXPECT_EQ(command.getChildId(true), -1);
  EXPECT_EQ(command.getChildId(false), -1);
  ASSERT_TRUE(command.start());
  EXPECT_TRUE(command.isRunning());
  EXPECT_GT(command.getChildId(true), 0);
  EXPECT_TRUE(command.wait(-1));
  EXPECT_FALSE(command.isRunning());
  EXPECT_EQ(command.exitStatus(), 7);
  EXPECT_EQ(command.exitCode(), 7);
  EXPECT_FALSE(command.wait(-1)) << "nothing runs any more";

  UTString text;
  bool seen = false;
  int32_t status = -1;
  // The captured text puts the error output before the standard output, hence "EO", and seen
  // reports whether there was error output.
  EXPECT_TRUE(ut_run_and_capture(&text, child("both O E").c_str(), true, true, &seen, &status));
  EXPECT_STREQ(text.c_str(), "EO");
  EXPECT_TRUE(seen);
  // Text and seen are reused from the run before: "O" instead of "EOO" and a false seen show that
  // both are set anew.
  EXPECT_TRUE(ut_run_and_capture(&text, child("out O").c_str(), true, true, &seen, &status));
  EXPECT_STREQ(text.c_str(), "O");
  EXPECT_FALSE(seen);
  // With the first flag off the run still succeeds, but text turns null although the last run left
  // "O" in it.
  EXPECT_TRUE(ut_run_and_capture(&text, child("out O").c_str(), false, true, &seen, &status));
  EXPECT_TRUE(text.isNull());
  EXPECT_FALSE(ut_run_and_capture(&text, "/no/such/program-xyz", true, true, &seen, &status));
}

TEST(UtCommandTest, ZeroWaitReturnsAtOnceAndATerminatedChildReadsAsFailed) {
  UTCommand command(child("sleep 30").c_str());
  command.setCollectStdout(true);
  ASSERT_TRUE(command.start());
  EXPECT_FALSE(command.wait(0));
  EXPECT_FALSE(command.wait(50));
  // Both waits came back without waiting for the end: the child still runs.
  EXPECT_TRUE(command.isRunning());
  // kill ends the child, but the run is over only after the wait that follows; a second kill then
  // finds nothing to end and returns false. The exit status is merely required to be non-zero.
  EXPECT_TRUE(command.kill());
  EXPECT_TRUE(command.wait(-1));
  EXPECT_NE(command.exitStatus(), 0);
  EXPECT_FALSE(command.kill());
}

TEST(UtCommandTest, AGrandchildHoldingThePipeKeepsTheRunnerRunning) {
  // The grandchild has to outlive the 1000 ms wait below, or that wait would return true.
  UTCommand command(child("grandchild 3").c_str());
  command.setCollectStdout(true);
  ASSERT_TRUE(command.start());
  // The child itself ends at once; its output pipe lives on in the grandchild.
  EXPECT_FALSE(command.wait(1000));
  EXPECT_TRUE(command.isRunning());
  // The run ends when the pipe closes, yet the status is that of the child, which had ended long
  // before.
  EXPECT_TRUE(command.wait(-1));
  EXPECT_EQ(command.exitStatus(), 0);
}

TEST(UtCommandTest, InputGoesOutWithCrLfAndLinesComeBack) {
  // The child is told to expect 4 bytes although "a\nb" has 3: the LF goes out as CR LF. It
  // answers in hex, so 61 0d 0a 62 comes back.
  UTCommand command(child("stdin 4").c_str());
  command.setCreateStdin(true);
  command.setCollectStdout(true);
  ASSERT_TRUE(command.start());
  EXPECT_TRUE(command.writeStdinString("a\nb"));
  EXPECT_TRUE(command.wait(-1));
  EXPECT_EQ(collected(command), "610d0a62");
  EXPECT_EQ(command.exitStatus(), 0);
}

TEST(UtCommandTest, LongInputToAChildThatAnswersEveryByteGoesOutWhole) {
  if (test_support::is_windows()) GTEST_SKIP() << "a pipe write on Windows waits until the child has read it all";
  // The answer is twice the input, far more than the output pipe holds: the
  // child stops reading until its answer is drained.
  const std::string input(200000, 'A');
  UTCommand command(child("stdin " + std::to_string(input.size())).c_str());
  command.setCreateStdin(true);
  command.setCollectStdout(true);
  ASSERT_TRUE(command.start());
  // The write has to drain the child's output as it goes. Otherwise the child would block on its
  // full output pipe, the runner on the full input pipe, and neither would move again.
  EXPECT_TRUE(command.writeStdin(input.data(), static_cast<int32_t>(input.size())));
  EXPECT_TRUE(command.wait(-1));
  const std::string output = collected(command);
  EXPECT_EQ(output.size(), 2 * input.size());
  // The argument is a set of characters: 'A' is 0x41, so just the digits 4 and 1 may occur. Their
  // order is not checked.
  EXPECT_EQ(output.find_first_not_of("41"), std::string::npos);
}

TEST(UtCommandTest, LinesArriveOneByOne) {
  UTCommand command(child("lines").c_str());
  command.setCollectStdout(true);
  ASSERT_TRUE(command.start());
  EXPECT_EQ(test_support::take(command.readStdoutLine(-1)), "one");
  EXPECT_EQ(test_support::take(command.readStdoutLine(-1)), "two");
  // This read waits until the output ends and then gives null, but the unended text stays
  // buffered. The poll after it hands out "rest" once and then has nothing left.
  EXPECT_EQ(test_support::take(command.readStdoutLine(-1)), std::nullopt) << "no line feed ends the rest";
  EXPECT_EQ(test_support::take(command.pollStdoutLine(0)), "rest");
  EXPECT_EQ(test_support::take(command.pollStdoutLine(0)), std::nullopt);
  command.compactOutput();
  EXPECT_FALSE(command.isRunning()) << "waiting for the third line ran the child to its end";
  EXPECT_EQ(command.exitStatus(), 0);
}

TEST(UtCommandTest, SettingsInterplayAndArguments) {
  UTCommand command(static_cast<const char*>(nullptr));
  EXPECT_EQ(command.program(), nullptr);
  EXPECT_FALSE(command.start());
  // The list is empty, so index 0 is out of range and ignored. Then b is appended, a goes before
  // it, the null adds nothing, index 1 turns b into B, and index 2 is one past the end and
  // ignored.
  command.replaceArg("x", 0);
  command.appendArg("b");
  command.insertArg("a", 0);
  command.appendArg(nullptr);
  command.replaceArg("B", 1);
  command.replaceArg("C", 2);
  int32_t count = 0;
  char** argv = command.argv(&count);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(argv[0], "a");
  EXPECT_STREQ(argv[1], "B");
  EXPECT_EQ(argv[2], nullptr);
  EXPECT_STREQ(command.program(), "a");

  command.setCollectStderr(true);
  command.setMergeStderr(true);
  EXPECT_EQ(command.copyStderr(nullptr), nullptr) << "merging switched stderr collection off";
  command.setMergeStderr(true);
  command.setCollectStderr(true);
  // Starts at -1 to show that the length is written even when there is no text: nothing has run
  // yet, so it becomes 0.
  int32_t n = -1;
  EXPECT_EQ(command.stderrText(&n), nullptr);
  EXPECT_EQ(n, 0);

  const char* vector[] = {"p", "q", "r", nullptr};
  // A count of -1 takes the words up to the null, here three; the explicit 2 below replaces them
  // with p and q.
  UTCommand fromVector(vector, -1);
  fromVector.argv(&count);
  EXPECT_EQ(count, 3);
  fromVector.setArgv(vector, 2);
  fromVector.argv(&count);
  EXPECT_EQ(count, 2);
}

TEST(UtCommandTest, MergedErrorOutputEnvironmentAndWorkingDirectory) {
  test_support::TempDir dir;
  UTCommand command(child("both O E").c_str());
  command.setCollectStdout(true);
  // Merging leaves no separate error pipe, so its handle is null and both texts arrive in one
  // stream as "OE", where ut_run_and_capture put the error text first.
  command.setMergeStderr(true);
  ASSERT_TRUE(command.start());
  EXPECT_EQ(command.stderrHandle(), nullptr);
  EXPECT_TRUE(command.wait(-1));
  EXPECT_EQ(collected(command), "OE");

  UTCommand env(child("env UTCMD_X").c_str());
  env.setCollectStdout(true);
  env.addEnvironment("UTCMD_X", "y");
  ASSERT_TRUE(env.start());
  EXPECT_TRUE(env.wait(-1));
  EXPECT_EQ(collected(env).substr(0, 9), "UTCMD_X=y");

  // With an old value the result is "/old/lib:" plus the directory. With none there must be no
  // colon, since the loader reads an empty entry as the current directory.
  for (const char* old : {"/old/lib", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(old != nullptr ? old : "unset");
    test_support::ScopedEnv library_path("LD_LIBRARY_PATH", old);
    // Every entry of the name: an inherited one left beside the added one
    // is the one the loader would take.
    const char* vector[] = {LPC2K_PROC_CHILD, "envall", "LD_LIBRARY_PATH", nullptr};
    UTCommand lib(vector, -1);
    lib.setCollectStdout(true);
    lib.setAddLibraryPath(true);
    ASSERT_TRUE(lib.start());
    EXPECT_TRUE(lib.wait(-1));
    const std::string program = LPC2K_PROC_CHILD;
    // Hides the TempDir of the same name inside this loop; the working directory check below uses
    // the outer one again.
    const std::string dir = program.substr(0, program.find_last_of("/\\"));
    const std::string expected = "LD_LIBRARY_PATH=" + (old != nullptr ? std::string(old) + ":" : "") + dir + "\n";
    EXPECT_EQ(collected(lib), expected) << "the old value first, then the directory";
  }

  UTCommand cwd(child("cwd").c_str());
  cwd.setCollectStdout(true);
  cwd.setWorkingDirectory(dir.path().c_str());
  ASSERT_TRUE(cwd.start());
  EXPECT_TRUE(cwd.wait(-1));
  // Compares just the last path component, since the child may report the parents differently when
  // one of them is a link.
  EXPECT_NE(collected(cwd).find(dir.path().substr(dir.path().find_last_of("/\\") + 1)), std::string::npos)
      << collected(cwd);
}

TEST(UtCommandTest, DebuggerLaunchRunsTheGivenExecutableWithOptionsAndProcessId) {
  test_support::TempDir dir;
  const std::string file = dir.join("args.txt");
  const std::string options = "args \"" + file + "\"";
  ASSERT_TRUE(ut_launch_debugger(4242, LPC2K_PROC_CHILD, options.c_str()));
  std::string text;
  // The launch does not wait for the child, so the file is polled until its line is complete.
  // While it stays empty, 500 tries of 20 ms give up after about 10 seconds.
  for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
    text = test_support::read_file(file);
    if (text.empty()) gen_sleep_ms(20);
  }
  EXPECT_EQ(text.substr(0, 4), "4242") << "the process id comes after the options";
  EXPECT_FALSE(ut_launch_debugger(4242, "/no/such/debugger-xyz", nullptr));
}

}  // namespace
