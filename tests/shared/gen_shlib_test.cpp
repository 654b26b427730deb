// Shared-library loading against a real small library and the built module:
// loading, lookups, closing, the error record and its text, the scope records
// of the log, and the hand-over of this program's switch settings.
#include "shared/gen_shlib.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "shared/gen_switch.h"
#include "shared/gen_switch_internal.h"
#include "shared/libcxxutil/ut_tvklog.h"
#include "support/fake_log_host.h"
#include "support/message_capture.h"
#include "support/scoped_env.h"
#include "support/shlib/shlib_fixture.h"
#include "support/temp_dir.h"

namespace {

const char* fixture_path() { return LPC2K_SHLIB_FIXTURE; }

// The system's text for the code 0, as the error function gives it once the
// recorded code has been consumed.
std::string text_for_no_error() {
  gen_shared_library_error();
  return gen_shared_library_error();
}

template <typename Fn>
Fn lookup(void* handle, const char* name) {
  return reinterpret_cast<Fn>(tvk_get_shared_library_func_ptr(handle, name));
}

class SharedLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { no_error_ = text_for_no_error(); }
  std::string no_error_;
};

TEST_F(SharedLibraryTest, LoadsLooksUpAndCloses) {
  MessageSinkCapture capture;
  void* handle = tvk_open_shared_library(fixture_path(), 0);
  ASSERT_NE(handle, nullptr) << gen_shared_library_error();
  // A success records its code too: the text is the one for no error.
  EXPECT_EQ(gen_shared_library_error(), no_error_);

  auto answer = lookup<ShlibFixtureAnswerFn>(handle, kShlibFixtureAnswer);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(20), 41);
  EXPECT_EQ(gen_resolve_symbol(handle, kShlibFixtureAnswer), reinterpret_cast<void*>(answer));
  EXPECT_EQ(gen_shared_library_error(), no_error_);

  EXPECT_TRUE(gen_close_shared_library(handle));
  EXPECT_EQ(gen_shared_library_error(), no_error_);
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(SharedLibraryTest, MissingLibraryGivesNullAndAnErrorTextOnce) {
  test_support::TempDir dir;
  // A name far longer than the text buffer, so a platform text that repeats
  // it must be cut to the buffer.
  const std::string absent = dir.join("absent.so");
  const std::string long_name = dir.join(std::string(150, 'n') + ".dll");
  // An empty name must not hand back the program itself.
  const char* const names[] = {absent.c_str(), long_name.c_str(), "no_such_library_xyz", "", nullptr};
  for (const char* name : names) {
    SCOPED_TRACE(name != nullptr ? name : "<null>");
    MessageSinkCapture capture;
    EXPECT_EQ(tvk_open_shared_library(name, 0), nullptr);
    const std::string text = gen_shared_library_error();
    EXPECT_FALSE(text.empty());
    EXPECT_LT(text.size(), 100u);
    EXPECT_NE(text, no_error_);
    EXPECT_EQ(text.find("Unknown dynamic library error"), std::string::npos) << text;
    // Consumed: the next call reports no error.
    EXPECT_EQ(gen_shared_library_error(), no_error_);
    EXPECT_TRUE(capture.messages().empty()) << "only a failed resolve writes a message";
  }
}

TEST_F(SharedLibraryTest, MissingSymbol) {
  void* handle = tvk_open_shared_library(fixture_path(), 0);
  ASSERT_NE(handle, nullptr);
  {
    MessageSinkCapture capture;
    EXPECT_EQ(tvk_get_shared_library_func_ptr(handle, "no_such_symbol"), nullptr);
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_NE(gen_shared_library_error(), no_error_);

    EXPECT_EQ(gen_resolve_symbol(handle, "no_such_symbol"), nullptr);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].code, 3);
    EXPECT_EQ(capture.messages()[0].text, "Could not resolve \"no_such_symbol\"");
    EXPECT_NE(gen_shared_library_error(), no_error_);
    EXPECT_EQ(gen_shared_library_error(), no_error_);
  }
  // A later success replaces a failure that was never read.
  EXPECT_EQ(tvk_get_shared_library_func_ptr(handle, "no_such_symbol"), nullptr);
  EXPECT_NE(tvk_get_shared_library_func_ptr(handle, kShlibFixtureAnswer), nullptr);
  EXPECT_EQ(gen_shared_library_error(), no_error_);
  EXPECT_TRUE(gen_close_shared_library(handle));
}

TEST_F(SharedLibraryTest, NullHandleIsRefused) {
  MessageSinkCapture capture;
  EXPECT_FALSE(gen_close_shared_library(nullptr));
  const std::string close_text = gen_shared_library_error();
  EXPECT_NE(close_text, no_error_);
  // A process-wide symbol must not be found through a null handle.
  EXPECT_EQ(tvk_get_shared_library_func_ptr(nullptr, "malloc"), nullptr);
  EXPECT_EQ(gen_shared_library_error(), close_text);
  EXPECT_EQ(gen_resolve_symbol(nullptr, "malloc"), nullptr);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].text, "Could not resolve \"malloc\"");
}

// Every load and lookup is bracketed on the global scope "Stack"; a load that
// succeeds holds the two nested pairs of the switch and log hand-overs.
TEST_F(SharedLibraryTest, ScopeRecords) {
  struct Scope {
    int32_t type;
    uint32_t depth;
    std::string text;
    bool operator==(const Scope&) const = default;
  };
  FakeLogHost host;
  host.register_table();
  const uint32_t base = KestoLog_global_scope.depth;
  const std::string fixture = fixture_path();
  test_support::TempDir dir;
  const std::string absent = dir.join("absent.so");

  void* handle = tvk_open_shared_library(fixture.c_str(), 0);
  ASSERT_NE(handle, nullptr);
  tvk_get_shared_library_func_ptr(handle, "no_such_symbol");
  gen_close_shared_library(handle);
  EXPECT_EQ(tvk_open_shared_library(absent.c_str(), 0), nullptr);

  std::vector<Scope> seen;
  for (const DecodedLogRecord& r : host.records_with_category("Stack")) {
    if (r.type == KESTO_TYPE_SCOPE_BEGIN || r.type == KESTO_TYPE_SCOPE_END) {
      seen.push_back({r.type, r.depth - base, r.has_text ? r.text : "<none>"});
    }
  }
  const int32_t B = KESTO_TYPE_SCOPE_BEGIN;
  const int32_t E = KESTO_TYPE_SCOPE_END;
  const std::vector<Scope> expected = {
      {B, 1, "tvk_open_shared_library: " + fixture},
      {B, 2, "tvk_open_shared_library: GSwitch_RegisterSharedLibrary"},
      {E, 2, "<none>"},
      {B, 2, "tvk_open_shared_library: TVKLog_RegisterSharedLibrary"},
      {E, 2, "<none>"},
      {E, 1, "<none>"},
      {B, 1, "tvk_get_shared_library_func_ptr: no_such_symbol"},
      {E, 1, "<none>"},
      {B, 1, "tvk_open_shared_library: " + absent},
      {E, 1, "<none>"},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].type, expected[i].type);
    EXPECT_EQ(seen[i].depth, expected[i].depth);
    EXPECT_EQ(seen[i].text, expected[i].text);
  }
  EXPECT_EQ(KestoLog_global_scope.depth, base);
}

// Loading hands the library this program's switch settings: the path it was
// loaded under, then this module's file name and the child arguments.
TEST_F(SharedLibraryTest, LoadPassesTheSwitchSettings) {
  test_support::TempDir dir;
  test_support::ScopedEnv on("TVK_GSW_ShlibProbeOn", nullptr);
  test_support::ScopedEnv off("TVK_GSW_ShlibProbeOff", nullptr);
  GSwitch_ResetForTests();
  const std::string module = dir.join("module.so");
  GSwitch_SetModuleFileNameForTests(module.c_str());
  {
    MessageSinkCapture quiet;
    char a0[] = "prog";
    char a1[] = "-TVKArgXShlibProbeOn";
    char a2[] = "-TVKArgZShlibProbeOff";
    char* argv[] = {a0, a1, a2, nullptr};
    int32_t argc = 3;
    GSwitch_Init(&argc, argv);
  }

  const std::string path = fixture_path();
  void* handle = tvk_open_shared_library(path.c_str(), 0);
  ASSERT_NE(handle, nullptr);
  auto record_of = lookup<ShlibFixtureRecordFn>(handle, kShlibFixtureRecord);
  ASSERT_NE(record_of, nullptr);
  const int32_t calls = record_of()->calls;
  EXPECT_GE(calls, 1);
  // Every load hands the settings over, also of a library already loaded.
  void* again = tvk_open_shared_library(path.c_str(), 0);
  ASSERT_EQ(again, handle);
  const ShlibFixtureRecord* record = record_of();
  EXPECT_EQ(record->calls, calls + 1);
  ASSERT_NE(record->path, nullptr);
  EXPECT_EQ(std::string(record->path), path);
  std::vector<std::string> args;
  for (int32_t i = 0; i < record->argc; ++i) {
    args.push_back(record->argv[i] != nullptr ? record->argv[i] : "<null>");
  }
  const std::vector<std::string> expected = {module, "-TVKArgXShlibProbeOn", "-TVKArgZShlibProbeOff"};
  EXPECT_EQ(args, expected);

  EXPECT_TRUE(gen_close_shared_library(again));
  EXPECT_TRUE(gen_close_shared_library(handle));
  GSwitch_ResetForTests();
  GSwitch_SetModuleFileNameForTests(nullptr);
}

// The built module (a copy of its file: see tests/CMakeLists.txt) loads
// through this layer and every export it promises resolves to a working
// function.
TEST_F(SharedLibraryTest, LoadsTheBuiltModule) {
  std::ifstream list(LPC2K_MODULE_EXPORTS);
  ASSERT_TRUE(list.good()) << LPC2K_MODULE_EXPORTS;
  std::vector<std::string> exports;
  for (std::string line; std::getline(list, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) exports.push_back(line);
  }
  ASSERT_FALSE(exports.empty());

  MessageSinkCapture capture;
  void* handle = tvk_open_shared_library(LPC2K_MODULE_COPY, 0);
  ASSERT_NE(handle, nullptr) << LPC2K_MODULE_COPY << ": " << gen_shared_library_error();
  for (const std::string& name : exports) {
    SCOPED_TRACE(name);
    EXPECT_NE(gen_resolve_symbol(handle, name.c_str()), nullptr) << gen_shared_library_error();
  }
  // The module's logging version is the one this program's copy reports.
  auto version = lookup<int32_t (*)()>(handle, "KESTO_GetSharedLibraryLoggingVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), KESTO_GetSharedLibraryLoggingVersion());
  // Internal functions stay inside.
  EXPECT_EQ(tvk_get_shared_library_func_ptr(handle, "gen_resolve_symbol"), nullptr);
  EXPECT_NE(gen_shared_library_error(), no_error_);
  EXPECT_TRUE(capture.messages().empty());
  // The module stays loaded, as its hosts keep it: what it builds for the
  // process at load (its switch registry among it) is referenced only from
  // its own memory.
}

}  // namespace
