// Pipes and children: pipe names, the pipe-end owner, real children with
// separated and merged streams and an added environment, shell-style
// commands to a stream or file, and the handles that are never terminated.
#include "shared/libcxxutil/ut_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shared/gen_spawn.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_pipe_os.h"
#include "shared/libcxxutil/ut_stringlist.h"
#include "support/lib_blocks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// Everything the pipe gives until its end, read with the end's own reads.
std::string drain(UTPipeHandle* pipe) {
  std::string text;
  // A read keeps one byte for the closing NUL, so each turn takes at most 511 bytes. The text is
  // appended by count, not as a C string, so NULs inside the data survive.
  char buffer[512];
  int32_t got = 0;
  while (pipe->read(&got, buffer, sizeof buffer) && got > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// Waits for one child and returns its exit code. The start value -12345 differs from the 0 that
// callers expect, so a wait that stores no code cannot pass as a successful exit.
int32_t wait_for(int32_t handle) {
  int32_t code = -12345;
  EXPECT_EQ(gen_wait_processes(&code, false, 0xFFFFFFFFu, &handle, 1), handle);
  return code;
}

// The argument vector for the test's child program. argv points into the strings of args, so a
// Child must not be copied, and args must not be changed afterwards without renewing the matching
// pointers.
struct Child {
  std::vector<std::string> args;
  std::vector<char*> argv;
  explicit Child(std::vector<std::string> a) : args(std::move(a)) {
    // The program path goes in before any pointer is taken, because an insert moves the strings
    // and would leave argv dangling.
    args.insert(args.begin(), LPC2K_PROC_CHILD);
    for (auto& s : args) argv.push_back(s.data());
    // The null ends the vector, as exec-style calls expect; no length is passed along with argv.
    argv.push_back(nullptr);
  }
};

// The bytes of a literal, its inner NULs included.
template <size_t N>
std::string bytes(const char (&text)[N]) {
  // N counts the literal's own closing NUL, which is dropped: "X=9\0Y=8\0" has N = 9 and yields 8
  // bytes.
  return std::string(text, N - 1);
}

// Drops carriage returns, so one expected text with plain newlines fits a child that ends its
// lines with either CR LF or LF.
std::string lines(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// The name is built from the three given numbers, a negative tick included. Successive names must
// differ in the counter, since pid and tick can be the same for two calls made close together.
TEST(UtPipeTest, PipeNamesCarryPidCounterAndTick) {
  EXPECT_EQ(test_support::take(ut_pipe_name(12, 0, -5)), "\\\\.\\pipe\\TVKproc_12_0_-5");
  const std::string first = test_support::take_text(ut_next_pipe_name());
  const std::string second = test_support::take_text(ut_next_pipe_name());
  // Cuts out the middle number. The prefix is 8 characters long, so the search for the next
  // underscore starts at the pid; for TVKproc_12_0_-5 it skips 12 and the digits up to the
  // following underscore give 0.
  const auto counter = [](const std::string& name) {
    const size_t a = name.find('_', name.find("TVKproc_") + 8);
    return std::stoi(name.substr(a + 1, name.find('_', a + 1) - a - 1));
  };
  EXPECT_EQ(counter(second), counter(first) + 1) << first << " " << second;
}

// Two owners in turn use the same server handle, which works because the first is built with true
// and leaves the handle open when it goes. Owners built with false close theirs on deletion.
TEST(UtPipeTest, PipeEndOwnerReadsWritesAndLeavesBorrowedHandlesOpen) {
  intptr_t server = -1, client = -1;
  ut_create_pipe_pair(&server, &client);
  ASSERT_NE(server, -1);
  ASSERT_NE(client, -1);
  auto* reader = new UTPipeHandle(static_cast<UTOsHandle>(client), false);
  {
    // Two bytes are written inside this scope and one after it, so the reader later finds x, y and
    // z waiting in one pipe.
    UTPipeHandle borrowed(static_cast<UTOsHandle>(server), true);
    int32_t n = -1;
    EXPECT_TRUE(borrowed.write(&n, "xy", 2));
    EXPECT_EQ(n, 2);
  }
  auto* writer = new UTPipeHandle(static_cast<UTOsHandle>(server), false);
  int32_t n = -1;
  EXPECT_TRUE(writer->write(&n, "z", 1)) << "the borrowed owner left the end open";
  EXPECT_TRUE(reader->hasInput());
  // The filler shows whether the read stored a NUL at all; a zeroed buffer would look the same
  // either way.
  char buffer[8] = "#######";
  n = -1;
  // Room for the NUL alone is a successful read of 0 bytes that takes nothing from the pipe: x and
  // y are still there for the later read. A loop that stops at 0 must therefore pass at least 2
  // bytes.
  EXPECT_TRUE(reader->read(&n, buffer, 1));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(buffer[0], '\0') << "a buffer of one byte holds only the NUL";
  // A size of zero or less is refused before it can harm the end: the reader is still open
  // afterwards, unlike after a failed write to a broken pipe.
  EXPECT_FALSE(reader->read(&n, buffer, 0));
  EXPECT_FALSE(reader->read(&n, buffer, -3));
  EXPECT_TRUE(reader->isOpen());
  // Three bytes hold two characters and the NUL, so z stays behind for drain.
  EXPECT_TRUE(reader->read(&n, buffer, 3));
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(buffer, "xy");
  // The last writer has to go before drain is called, or drain would wait for more input instead
  // of reaching the end.
  delete writer;
  EXPECT_EQ(drain(reader), "z");
  EXPECT_TRUE(reader->hasInput()) << "a gone writer reads as input";
  EXPECT_FALSE(reader->markClosed()->read(&n, buffer, 8));
  delete reader;
}

TEST(UtPipeTest, AWriteSendsTheWholeLengthOrFails) {
  // A child's input pipe: the caller's end does not block when the pipe is full.
  intptr_t caller = -1, child = -1;
  // With true the caller's end is the writing one and the child's end the reading one. Both stay
  // in this process here, so the test plays both sides.
  ASSERT_TRUE(ut_os_child_pipe(true, &caller, &child));
  auto* writer = new UTPipeHandle(static_cast<UTOsHandle>(caller), false);
  auto* reader = new UTPipeHandle(static_cast<UTOsHandle>(child), false);
  std::string data(300000, '\0');
  // The repeating alphabet reveals swapped or doubled pieces: byte 25 is z and byte 26 is a again.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  // The reader needs its own thread, since write comes back only when the whole length is taken
  // and one thread would wait for itself. The pause lets the pipe fill first, so the writer has to
  // cope with a full pipe.
  std::thread slow_reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = drain(reader);
  });
  int32_t n = -1;
  EXPECT_TRUE(writer->write(&n, data.data(), static_cast<int32_t>(data.size())));
  EXPECT_EQ(n, static_cast<int32_t>(data.size())) << "far more than the pipe holds";
  // Deleting the writer before the join is what ends drain in the other thread; in the other order
  // the join would not return.
  delete writer;
  slow_reader.join();
  delete reader;
  // The strings are compared outside the macro so that a failure prints the byte count and not
  // 300000 characters.
  EXPECT_TRUE(got == data) << got.size() << " bytes arrived";
  // With the reader gone the write fails and closes the end for use.
  ASSERT_TRUE(ut_os_child_pipe(true, &caller, &child));
  writer = new UTPipeHandle(static_cast<UTOsHandle>(caller), false);
  // The reading end is closed at once, so no reader is left when the write starts.
  delete new UTPipeHandle(static_cast<UTOsHandle>(child), false);
  n = -1;
  EXPECT_FALSE(writer->write(&n, data.data(), static_cast<int32_t>(data.size())));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(writer->isOpen());
  delete writer;
}

TEST(UtPipeTest, ChildStreamsSeparatedOrMerged) {
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merged" : "separate");
    Child child({"both", "OUT", "ERR"});
    int32_t process = -1;
    UTPipeHandle* out = nullptr;
    // A non-null start value proves that the merged case stores a null itself instead of leaving
    // the variable alone.
    UTPipeHandle* err = reinterpret_cast<UTPipeHandle*>(1);
    ASSERT_TRUE(ut_spawn_redirected(child.argv.data(), 0, nullptr, &process, nullptr, &out, &err, merge,
                                    false, nullptr, nullptr));
    ASSERT_NE(out, nullptr);
    if (merge) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(drain(out), "OUTERR");
    } else {
      ASSERT_NE(err, nullptr);
      // Reading one stream to its end before the other works because the child writes three bytes
      // to each; a child that filled the error pipe first would block and so would this read.
      EXPECT_EQ(drain(out), "OUT");
      EXPECT_EQ(drain(err), "ERR");
      delete err;
    }
    delete out;
    EXPECT_EQ(wait_for(process), 0);
  }
}

TEST(UtPipeTest, AddedVariablesComeFirstAndReplaceInheritedOnes) {
  // The inherited value 9 differs from the added 1, so the output tells which of the two the child
  // received.
  test_support::ScopedEnv inherited("UTPIPE_A", "9");
  // Names and values are parallel lists: the entry at one index in names belongs to the entry at
  // the same index in values.
  UTStringList names, values;
  names.append("UTPIPE_A");
  values.append("1");
  names.append("UTPIPE_B");
  values.append("2");
  struct Row {
    std::vector<std::string> args;
    const char* output;
  };
  const Row rows[] = {
      {{"env", "UTPIPE_A", "UTPIPE_B"}, "UTPIPE_A=1\nUTPIPE_B=2\nUTPIPE_A=1\nUTPIPE_B=2\n"},
      // A second, inherited entry would be the one a shell or the loader takes.
      {{"envall", "UTPIPE_A"}, "UTPIPE_A=1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    Child child(row.args);
    int32_t process = -1;
    UTPipeHandle* out = nullptr;
    ASSERT_TRUE(ut_spawn_redirected(child.argv.data(), 0, nullptr, &process, nullptr, &out, nullptr, false,
                                    false, &names, &values));
    EXPECT_EQ(lines(drain(out)), row.output);
    delete out;
    EXPECT_EQ(wait_for(process), 0);
  }
}

// An entry is name, equals sign, value and a NUL, and one more NUL ends the block. In the first
// row four entries of 4 bytes and the final NUL make a length of 17, so the length counts the
// closing NUL too.
TEST(UtPipeTest, EnvironmentBlockLayout) {
  UTStringList names, values;
  names.append("A");
  values.append("1");
  names.append("BB");
  values.append("");
  struct Row {
    const char* what;
    std::string old_block;
    bool ignore_case;
    std::string block;
  };
  // A name matches as a whole up to its equals sign: AB=5 stays although A is added, and so does
  // an A with no equals sign. An entry that begins with an equals sign stays even when case is
  // ignored.
  const Row rows[] = {
      {"no added name inherited", bytes("X=9\0Y=8\0"), false, bytes("A=1\0BB=\0X=9\0Y=8\0\0")},
      {"inherited entries of added names left out", bytes("BB=7\0A=0\0AB=5\0A\0"), false,
       bytes("A=1\0BB=\0AB=5\0A\0\0")},
      {"names differing in case are others here", bytes("a=0\0Bb=7\0"), false,
       bytes("A=1\0BB=\0a=0\0Bb=7\0\0")},
      {"names differing in case are the same there", bytes("a=0\0Bb=7\0=A:=x\0"), true,
       bytes("A=1\0BB=\0=A:=x\0\0")},
      {"nothing inherited", std::string(), false, bytes("A=1\0BB=\0\0")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int64_t length = 0;
    char* block = ut_build_environment_block(&names, &values, row.old_block.data(),
                                             static_cast<int64_t>(row.old_block.size()), row.ignore_case, &length);
    // The string is built with the length because the block has NULs after each entry and would
    // otherwise be cut at the first one.
    EXPECT_EQ(std::string(block, static_cast<size_t>(length)), row.block);
    // The caller owns the returned block and gives it back through this hook.
    gen_free_hook(block);
  }
}

TEST(UtPipeTest, ArgvMarkerStdinAndStartFailures) {
  {
    Child child({"stdin"});
    // A leading dash on argv[0] must not keep the program from being found. Assigning the longer
    // text can move the string's storage, so argv[0] is taken again on the next line.
    child.args[0] = std::string("-") + LPC2K_PROC_CHILD;
    child.argv[0] = child.args[0].data();
    int32_t process = -1;
    UTPipeHandle *in = nullptr, *out = nullptr;
    ASSERT_TRUE(ut_spawn_redirected(child.argv.data(), 0, nullptr, &process, &in, &out, nullptr, false, true,
                                    nullptr, nullptr));
    int32_t n = 0;
    EXPECT_TRUE(in->write(&n, "AB", 2));
    // Closing the input gives the child its end of input before the output is drained. The
    // expected 4142 is A and B as hexadecimal codes, 41 and 42.
    delete in;
    EXPECT_EQ(drain(out), "4142");
    delete out;
    EXPECT_EQ(wait_for(process), 0);
  }
  char missing[] = "/no/such/program-xyz";
  char* argv[] = {missing, nullptr};
  int32_t process = -1;
  // The invalid start value makes a store visible: it must still be there after the start has
  // failed.
  UTPipeHandle* out = reinterpret_cast<UTPipeHandle*>(1);
  EXPECT_FALSE(ut_spawn_redirected(argv, 1, nullptr, &process, nullptr, &out, nullptr, false, false, nullptr,
                                   nullptr));
  EXPECT_EQ(out, reinterpret_cast<UTPipeHandle*>(1)) << "no out-parameter is set on failure";
  EXPECT_FALSE(ut_spawn_redirected_command("", &process, nullptr, &out, nullptr, false, nullptr));
}

TEST(UtPipeTest, ShellCommandsToAFileWithAndWithoutWorkingDirectory) {
  test_support::TempDir dir;
  const std::string log = dir.join("out.log");
  // The blank in the directory name checks that the path reaches the shell as one word.
  const std::string sub = dir.make_dir("with blank");
  const std::string command = std::string("\"") + LPC2K_PROC_CHILD + "\" out hello";
  int32_t process = -1;
  // The program path is quoted inside the command because a shell splits it at blanks.
  ASSERT_TRUE(ut_spawn_to_file(command.c_str(), &process, nullptr, true, true, log.c_str(), false, nullptr));
  EXPECT_EQ(wait_for(process), 0);
  const std::string cwd = std::string("\"") + LPC2K_PROC_CHILD + "\" cwd";
  // The second run uses the same file. The text still begins with hello afterwards, so output is
  // added at the end and the file is not emptied.
  ASSERT_TRUE(ut_spawn_to_file(cwd.c_str(), &process, nullptr, true, false, log.c_str(), false, sub.c_str()));
  EXPECT_EQ(wait_for(process), 0);
  const std::string text = test_support::read_file(log);
  EXPECT_EQ(text.substr(0, 5), "hello");
  EXPECT_NE(text.find("with blank"), std::string::npos) << text;

  FILE* stream = std::fopen(dir.join("s.log").c_str(), "w");
  ASSERT_NE(stream, nullptr);
  // An empty command, a null command and a null stream are each refused, and the stream stays open
  // for the later run.
  EXPECT_FALSE(ut_spawn_to_stream("", &process, nullptr, true, true, stream, false, nullptr));
  EXPECT_FALSE(ut_spawn_to_stream(nullptr, &process, nullptr, true, true, stream, false, nullptr));
  EXPECT_FALSE(ut_spawn_to_stream(command.c_str(), &process, nullptr, true, true, nullptr, false, nullptr));
  // The rest of the directory would become a command of its own.
  const std::string marker = dir.join("planted");
  const std::string hostile = dir.path() + " ; \"" + LPC2K_PROC_CHILD + "\" args " + marker;
  EXPECT_FALSE(ut_spawn_to_stream(command.c_str(), &process, nullptr, true, true, stream, false,
                                  hostile.c_str()));
  // What the stream holds is written before the child's output.
  std::fputs("first ", stream);
  UTPipeHandle* in = nullptr;
  ASSERT_TRUE(ut_spawn_to_stream(command.c_str(), &process, &in, true, false, stream, false, nullptr));
  ASSERT_NE(in, nullptr);
  delete in;
  // The file is complete only once the child has exited, so the wait comes before closing and
  // reading it.
  EXPECT_EQ(wait_for(process), 0);
  std::fclose(stream);
  EXPECT_EQ(test_support::read_file(dir.join("s.log")), "first hello");
  // A command started by mistake would run on its own, so it gets time to create the marker before
  // its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the rest of the directory never ran";
}

// On POSIX a kill with 0 or a negative id reaches whole process groups, so such handles must be
// refused and not passed on. A real child then shows that a positive handle does work.
TEST(UtPipeTest, HandlesOfZeroOrLessAreNeverTerminated) {
  EXPECT_FALSE(ut_terminate_process(0));
  EXPECT_FALSE(ut_terminate_process(-1));
  EXPECT_FALSE(ut_terminate_process(-7));
  EXPECT_EQ(ut_get_process_id(0), 0);
  EXPECT_EQ(ut_get_process_id(-1), 0);
  Child child({"sleep", "30"});
  int32_t process = -1;
  // Null stream pointers ask for no pipes, so there is nothing to drain or delete here.
  ASSERT_TRUE(ut_spawn_redirected(child.argv.data(), 0, nullptr, &process, nullptr, nullptr, nullptr, false,
                                  false, nullptr, nullptr));
  EXPECT_GT(ut_get_process_id(process), 0);
  EXPECT_TRUE(ut_terminate_process(process));
  // Termination does not replace the wait, which still has to collect the child and its exit code.
  const int32_t code = wait_for(process);
  EXPECT_NE(code, 0) << "a terminated child reads as failed";
}

}  // namespace
