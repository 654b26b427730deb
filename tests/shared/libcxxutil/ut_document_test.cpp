// Browser command lines from a stand-in registry, opening a document with a
// real child as the browser, and waits for real children with warnings,
// termination and failed waits.
#include "shared/libcxxutil/ut_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/gen_spawn_os.h"
#include "shared/indgen_alloc.h"
#include "shared/indgensys.h"
#include "shared/libcxxutil/ut_command.h"
#include "shared/libcxxutil/ut_pipe.h"
#include "support/fake_log_host.h"
#include "support/lib_blocks.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"
#include "support/test_os.h"

namespace {

// The stand-in registry: key -> {value, is a plain string}.
std::map<std::string, std::pair<std::string, bool>> g_registry;

// The tests describe a browser in g_registry, and fake_reader serves it to the library from the
// fixture's SetUp until TearDown. The same commands are checked as text, then as split by
// UTCommand, then by really starting a child that writes down its arguments. The waiting test
// instead starts children through start, which keeps their runners in g_runners, and judges the
// result by stderr, the captured log and g_killed. The reader cuts a value that is too long, and
// refuses an entry not marked plain when a plain string is asked for.
bool fake_reader(const char* key, char* buffer, int32_t capacity, bool plain_string_only) {
  const auto it = g_registry.find(key);
  if (it == g_registry.end()) return false;
  if (plain_string_only && !it->second.second) return false;
  const std::string& value = it->second.first;
  const size_t n = value.size() < static_cast<size_t>(capacity - 1) ? value.size() : static_cast<size_t>(capacity - 1);
  value.copy(buffer, n);
  buffer[n] = '\0';
  return true;
}

class UtDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_registry.clear();
    ut_set_registry_reader(fake_reader);
  }
  void TearDown() override { ut_set_registry_reader(nullptr); }
  // The lookup takes two steps: ".html" names a class, and the class name forms the key of the
  // command. The command is marked as not plain, so a lookup that insisted on a plain string there
  // would fail.
  void browser(const std::string& command) {
    g_registry[".html"] = {"htmlfile", true};
    g_registry["htmlfile\\shell\\open\\command"] = {command, false};
  }
};

// Only the first %1 is replaced. A marker already inside quotes takes the document as it is, a
// bare one gets double quotes around it, and a command without a marker gets the quoted document
// appended, or nothing if it is empty or null. Refused are documents holding the quote that would
// enclose them, and one whose final backslash would escape the closing quote.
TEST_F(UtDocumentTest, CommandLinesPutTheDocumentInPlace) {
  struct Row {
    const char* command;
    const char* document;
    const char* expected;  // null: refused
  };
  const Row rows[] = {
      {"\"C:\\b.exe\" -url \"%1\" --x", "a.html", "\"C:\\b.exe\" -url \"a.html\" --x"},
      {"b.exe \"%1\" \"%1\"", "d", "b.exe \"d\" \"%1\""},
      {"b.exe \"%1\"", "C:\\docs\\a.html", "b.exe \"C:\\docs\\a.html\""},
      {"b.exe -new", "doc.html", "b.exe -new \"doc.html\""},
      {"b.exe -new", "", "b.exe -new"},
      {"b.exe -new", nullptr, "b.exe -new"},
      {"b.exe %1 --x", "C:\\my docs\\a.html", "b.exe \"C:\\my docs\\a.html\" --x"},
      {"\"C:\\b.exe\" %1", "it's.html", "\"C:\\b.exe\" \"it's.html\""},
      {"b.exe %1", "", "b.exe "},
      {"b.exe '%1'", "a b.html", "b.exe 'a b.html'"},
      {"b.exe \\\"%1", "a", "b.exe \\\"\"a\""},  // an escaped quote opens nothing
      {"b.exe \"%1\"", "x\" & evil \"", nullptr},
      {"b.exe %1", "x\" --evil \"y", nullptr},
      {"b.exe -new", "x\" --evil \"y", nullptr},
      {"b.exe '%1'", "it's", nullptr},
      {"b.exe \"%1\"", "C:\\dir\\", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " with " + (row.document != nullptr ? row.document : "(null)"));
    browser(row.command);
    const char* error = nullptr;
    EXPECT_EQ(test_support::take(ut_browser_command_line(row.document, &error, nullptr)),
              row.expected != nullptr ? std::optional<std::string>(row.expected) : std::nullopt);
    // Refused rows leave the error null too: the text is for registry failures, so a null line
    // alone does not mean the registry could not be read.
    EXPECT_EQ(error, nullptr);
  }
}

// Split as the runner splits it, each line holds the document as one
// argument, unchanged.
TEST_F(UtDocumentTest, TheDocumentStaysOneArgumentUnchanged) {
  // The marker appears in double quotes, bare, in single quotes and not at all. In each case b.exe
  // is argument 0 and -url argument 1, so the document must be argument 2; a trailing --x makes
  // the count 4.
  const char* commands[] = {"b.exe -url \"%1\" --x", "b.exe -url %1 --x", "b.exe -url '%1' --x", "b.exe -url"};
  const char* documents[] = {"C:\\docs\\a.html", "my page.html", "it's here.html", "a\\ b", "a\\'b c", "\t-x y"};
  for (const char* command : commands) {
    browser(command);
    for (const char* document : documents) {
      SCOPED_TRACE(std::string(command) + " with " + document);
      char* line = ut_browser_command_line(document, nullptr, nullptr);
      if (std::strchr(document, '\'') != nullptr && std::strstr(command, "'%1'") != nullptr) {
        EXPECT_EQ(line, nullptr) << "the enclosing quote would end it";
        continue;
      }
      ASSERT_NE(line, nullptr);
      UTCommand runner(line);
      // The caller owns the returned line and frees it here, before the runner is asked for its
      // arguments, so the runner must not depend on it.
      gen_free_hook(line);
      int32_t count = 0;
      char** argv = runner.argv(&count);
      ASSERT_GE(count, 3);
      EXPECT_STREQ(argv[2], document);
      EXPECT_EQ(count, std::strstr(command, "--x") != nullptr ? 4 : 3);
    }
  }
}

TEST_F(UtDocumentTest, RegistryFailuresGiveTheErrorText) {
  const char* error = nullptr;
  EXPECT_EQ(ut_default_browser_command(nullptr, &error), nullptr);
  EXPECT_STREQ(error, "Error: Could not read Windows registry to find the default HTML browser.");
  g_registry[".html"] = {"htmlfile", false};
  g_registry["htmlfile\\shell\\open\\command"] = {"b.exe", true};
  error = nullptr;
  EXPECT_EQ(ut_default_browser_command(nullptr, &error), nullptr) << "the class must be a plain string";
  EXPECT_NE(error, nullptr);
  // This class is a plain string but has no command key, so the first step succeeds and the second
  // fails.
  g_registry[".html"] = {"otherclass", true};
  error = nullptr;
  EXPECT_FALSE(ut_open_in_default_browser("x", &error, nullptr));
  EXPECT_NE(error, nullptr);
  g_registry[".html"] = {"htmlfile", true};
  // With the class plain again the lookup succeeds, and a null error pointer is accepted.
  EXPECT_EQ(test_support::take(ut_default_browser_command(nullptr, nullptr)), "b.exe");
}

TEST_F(UtDocumentTest, PlatformReaderWithoutARegistryFails) {
  if (test_support::is_windows()) GTEST_SKIP() << "Windows reads the real registry";
  ut_set_registry_reader(nullptr);
  const char* error = nullptr;
  EXPECT_EQ(ut_default_browser_command(nullptr, &error), nullptr);
  EXPECT_STREQ(error, ut_browser_registry_error);
}

TEST_F(UtDocumentTest, OpeningStartsTheBrowserWithTheDocument) {
  struct Row {
    const char* marker;
    const char* document;
  };
  const Row rows[] = {{"\"%1\"", "page one.html"}, {"%1", "C:\\docs\\page two.html"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.marker);
    test_support::TempDir dir;
    const std::string file = dir.join("args.txt");
    // The program and its output file are quoted because their paths may hold spaces; the marker
    // comes last, so the document is the final argument.
    browser(std::string("\"") + LPC2K_PROC_CHILD + "\" args \"" + file + "\" " + row.marker);
    ASSERT_TRUE(ut_open_in_default_browser(row.document, nullptr, nullptr));
    std::string text;
    for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
      text = test_support::read_file(file);
      if (text.find('\n') == std::string::npos) gen_sleep_ms(20);
    }
    // Stopping at either line-end character lets the same comparison hold for files written with
    // "\r\n".
    EXPECT_EQ(text.substr(0, text.find_first_of("\r\n")), row.document);
  }
  // A document that cannot be quoted makes the open itself fail.
  EXPECT_FALSE(ut_open_in_default_browser("x\" --evil \"y", nullptr, nullptr));
}

// Runners kept alive for the test, so that their process handles stay valid.
std::vector<std::unique_ptr<UTCommand>> g_runners;

// Returns the process handle that the wait functions take. Killing on destruction is turned off,
// so a child ends only by itself or through the wait under test. The check is an EXPECT because
// ASSERT cannot be used in a function that returns a value.
int32_t start(const std::string& args) {
  const std::string line = std::string("\"") + LPC2K_PROC_CHILD + "\" " + args;
  g_runners.push_back(std::make_unique<UTCommand>(line.c_str()));
  g_runners.back()->setKillOnDestroy(false);
  EXPECT_TRUE(g_runners.back()->start());
  return g_runners.back()->getChildId(false);
}

std::vector<std::string> texts(FakeLogHost& host) {
  std::vector<std::string> out;
  for (const auto& r : host.records()) {
    if (r.category == "ut_waitpid" && r.has_text) out.push_back(r.text);
  }
  return out;
}

std::vector<int32_t> g_killed;
// Exit code 259 is what a process that has not ended reports, so this proves the callback comes
// before the termination.
void record_kill(int32_t process, const char*) {
  int32_t code = 0;
  EXPECT_TRUE(gen_os_process_exit_code(process, &code));
  EXPECT_EQ(code, 259) << "the child still runs when the callback is called";
  g_killed.push_back(process);
}

TEST_F(UtDocumentTest, WaitingWarnsTerminatesAndSettles) {
  FakeLogHost host;
  host.register_table();
  ScopedProgramName no_name(nullptr);
  const int32_t sleeper = start("sleep 30");
  {
    StderrCapture err;
    // Without the terminate flag a time-out warns, returns false and leaves the child running,
    // which the next call relies on.
    EXPECT_FALSE(ut_wait_for_child(sleeper, "slow", 0, true, false, nullptr));
    EXPECT_EQ(err.stop(), "TORVA: slow (handle=" + std::to_string(sleeper) +
                              ") took more than 0 msecs to shut down\n");
  }
  g_killed.clear();
  {
    StderrCapture err;
    EXPECT_TRUE(ut_wait_for_child(sleeper, "slow", 0, true, true, record_kill));
    EXPECT_EQ(err.stop(), "TORVA: slow (handle=" + std::to_string(sleeper) +
                              ") took more than 0 msecs to shut down, terminating process\n");
  }
  EXPECT_EQ(g_killed, std::vector<int32_t>{sleeper});
  // The child was to sleep 30 seconds, so its end within 20 seconds can only come from the
  // termination. The null name leaves the log text starting at " (handle=".
  EXPECT_TRUE(ut_wait_for_child(sleeper, nullptr, 20000, false, false, nullptr)) << "terminated, it ends";
  const std::vector<std::string> log = texts(host);
  EXPECT_NE(std::find(log.begin(), log.end(), "TerminateProcess(" + std::to_string(sleeper) + ")"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), " (handle=" + std::to_string(sleeper) + ") exited"), log.end());

  const int32_t quick = start("exit 0");
  const int32_t slow = start("sleep 30");
  // One child that ends within the 300 ms, one that outlasts them, and handle 0, on which the wait
  // fails.
  UTChildRecord children[3] = {{quick, "quick", false}, {slow, nullptr, false}, {0, "none", false}};
  {
    StderrCapture err;
    ut_wait_for_children(3, children, 300, false, false);
    EXPECT_EQ(err.stop(), "");
  }
  EXPECT_TRUE(children[0].done);
  EXPECT_FALSE(children[1].done);
  EXPECT_TRUE(children[2].done) << "a failed wait settles the record";
  const std::vector<std::string> after = texts(host);
  EXPECT_NE(std::find(after.begin(), after.end(), "none (handle=0) wait returned -1"), after.end());
  UTChildRecord last[1] = {{slow, "slow", false}};
  // With no time allowed and termination on, the record is settled in this one call; the 20 second
  // wait below then confirms that the 30 second sleeper was ended.
  ut_wait_for_children(1, last, 0, false, true);
  EXPECT_TRUE(last[0].done);
  EXPECT_TRUE(ut_wait_for_child(slow, "slow", 20000, false, false, nullptr));
  // Released only now, since the waits above still needed the handles.
  g_runners.clear();
}

}  // namespace
