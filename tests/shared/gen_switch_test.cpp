// Feature switches: precedence of default, environment, switch file,
// arguments and run-time changes; the switch-file parser and its warnings;
// argument consumption and child arguments; registration rules; the export;
// the section walk. Every test starts and ends with the switch state reset,
// because registration and initialisation are once per process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/gen_switch.h"
#include "shared/gen_switch_internal.h"
#include "shared/indgen_alloc.h"
#include "support/exit_trap.h"
#include "support/message_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_os.h"

namespace {

using test_support::ScopedEnv;

// The names are compared as a complete set with what GSwitch_List returns. A new compiled-in
// switch therefore needs an entry here, a row in the table of defining units, and higher counts
// where the tests expect 9 and 10 listed switches.
const char* const kCompiledIn[] = {
    "DelaySvcRouterEnvVarPassing",         "FixOutOfOrderSTPTagFinding",
    "RefTransportForDeliver",              "FixSocketActivityStarvation",
    "FixNotifySocketActivityObjectSignal", "ReportTVKLogStats",
    "HostProcessorsEnvVariable",           "KestoLogArgsOnStartup",
    "SampleGSwitch",
};

// An argument vector of owned strings with the null slot the initialisation
// writes after the last argument.
class ArgVector {
 public:
  // pointers_ refers to the characters inside storage_, so storage_ must not be resized and the
  // object must not be copied once this has run. count_ leaves out the closing null slot, as argc
  // does.
  explicit ArgVector(std::vector<std::string> args) : storage_(std::move(args)) {
    for (std::string& s : storage_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
    count_ = static_cast<int32_t>(storage_.size());
  }
  int32_t* argc() { return &count_; }
  char** argv() { return pointers_.data(); }
  // Reads through pointers_ and count_, which the initialisation rewrites; storage_ still holds
  // the consumed arguments as well.
  std::vector<std::string> current() const {
    std::vector<std::string> out;
    for (int32_t i = 0; i < count_; ++i) out.emplace_back(pointers_[i]);
    return out;
  }
  // Looks at the slot behind the new count. When 11 arguments shrink to 5, slot 5 held an argument
  // before and has to be null now.
  bool terminated() const { return pointers_[count_] == nullptr; }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
  int32_t count_;
};

// A record outside the section, registered on demand.
GSwitch make_switch(const char* name, const char* file, int32_t line, int32_t source = 0) {
  // Value-initialisation leaves the value 0 and the link to another record null. Registration
  // keeps the address of the record, so the variable holding the result must live until the
  // switches are reset.
  GSwitch g{};
  g.name = name;
  g.file = file;
  g.line = line;
  g.source = source;
  return g;
}

// A slot of the section without a name: the walk must pass over it.
LPC2K_GSWITCH_SECTION constinit GSwitch unnamed_slot{};

// Copies the texts in list order, which is the order in which the settings were made. The list
// stays as it is, so a test may call this repeatedly.
std::vector<std::string> child_args() {
  std::vector<std::string> out;
  for (GSwitchArg* node = GSwitch_GetChildArgs(); node != nullptr; node = node->next) {
    out.emplace_back(node->text);
  }
  return out;
}

std::vector<std::string> texts(const MessageSinkCapture& capture) {
  std::vector<std::string> out;
  for (const CapturedMessage& m : capture.messages()) out.push_back(m.text);
  return out;
}

// Resets the switches, points the switch file into a temporary directory and
// clears the environment variables the tests touch (restored afterwards).
class SwitchTest : public ::testing::Test {
 protected:
  // The order matters: the first read of a switch already loads the switch file and looks at the
  // environment, so old state, file name and variables must be dealt with before a test touches a
  // switch.
  void SetUp() override {
    GSwitch_ResetForTests();
    module_ = dir_.join("module.so");
    GSwitch_SetModuleFileNameForTests(module_.c_str());
    // Initialisation and GSwitch_SetByName write TVK_GSW_ variables into this process for its
    // children. A name that a test passes to them belongs in this list, or its variable would
    // still be set in later tests.
    for (const char* name : {"RefTransportForDeliver", "SampleGSwitch", "NoSuchSwitch",
                             "OtherUnknown", "KestoLogArgsOnStartup", "TestDup", "First"}) {
      env_.push_back(std::make_unique<ScopedEnv>(("TVK_GSW_" + std::string(name)).c_str(), nullptr));
    }
    // Set up last: the capture must not see the reset's work.
    capture_ = std::make_unique<MessageSinkCapture>();
  }
  // The capture goes first so that it does not record the reset, and the environment comes back
  // last, when the switch state of the test is gone.
  void TearDown() override {
    capture_.reset();
    GSwitch_ResetForTests();
    GSwitch_SetModuleFileNameForTests(nullptr);
    env_.clear();
  }

  // The switch file is named after the module with the extension replaced: module.so leads to
  // module.gsw. Write it before the first read of a switch, since the file is loaded then and not
  // again until a reset.
  void write_gsw(const std::string& contents) { dir_.write_file("module.gsw", contents); }
  // The argument vector dies when this returns. Tests read the child arguments afterwards, so the
  // switch code has to hold its own copies of those texts.
  void init(std::vector<std::string> args = {"prog"}) {
    ArgVector v(std::move(args));
    GSwitch_Init(v.argc(), v.argv());
  }
  std::vector<std::string> messages() const { return texts(*capture_); }
  // -1 stands for no message and differs from the codes 3 and 4 that the tests expect.
  int code_of_first() const { return capture_->messages().empty() ? -1 : capture_->messages()[0].code; }

  test_support::TempDir dir_;
  std::string module_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<MessageSinkCapture> capture_;
};

TEST_F(SwitchTest, CompiledInDefaultsAndSection) {
  const auto* start = static_cast<const GSwitch*>(GSwitch_FindSection("gswitch", false));
  const auto* end = static_cast<const GSwitch*>(GSwitch_FindSection("gswitch", true));
  ASSERT_NE(start, nullptr);
  ASSERT_NE(end, nullptr);
  // The end pointer lies just behind the last record. A distance that is not a multiple of the
  // 64-byte record size would mean padding between records, and stepping from one to the next
  // would read misplaced fields.
  const auto bytes = reinterpret_cast<const char*>(end) - reinterpret_cast<const char*>(start);
  ASSERT_EQ(bytes % 64, 0);
  std::set<std::string> in_section;
  bool unnamed_seen = false;
  for (const GSwitch* g = start; g < end; ++g) {
    if (g->name != nullptr) in_section.insert(g->name);
    if (g == &unnamed_slot) unnamed_seen = true;
  }
  EXPECT_TRUE(unnamed_seen);
  for (const char* name : kCompiledIn) EXPECT_EQ(in_section.count(name), 1u) << name;
  // The section name has to match as a whole; a section that is merely a prefix of the wanted name
  // does not count.
  EXPECT_EQ(GSwitch_FindSection("gswitchX", false), nullptr);

  init();
  int32_t count = 0;
  // The section holds the unnamed slot too, but the list leaves it out and stays at 9. The array
  // belongs to the caller and is released through the hook; the records in it are not.
  GSwitch** list = GSwitch_List(&count, nullptr);
  ASSERT_EQ(count, 9);
  std::set<std::string> listed;
  for (int32_t i = 0; i < count; ++i) {
    listed.insert(list[i]->name);
    EXPECT_STREQ(GSwitch_SourceName(list[i]), "Compiled In");
  }
  gen_free_hook(list);
  EXPECT_EQ(listed, std::set<std::string>(std::begin(kCompiledIn), std::end(kCompiledIn)));
  for (const char* name : kCompiledIn) {
    GSwitch* g = GSwitch_FindByName(name);
    ASSERT_NE(g, nullptr) << name;
    // strcmp gives 0 just for SampleGSwitch, so that one is expected off and the other eight on.
    EXPECT_EQ(GSwitch_Get(g), std::strcmp(name, "SampleGSwitch") != 0) << name;
  }
  EXPECT_TRUE(messages().empty());
}

// Each record names the unit that defines it; the duplicate-definition
// checks and the switch listing rely on that file field.
TEST_F(SwitchTest, EachCompiledInSwitchNamesItsDefiningUnit) {
  struct Row {
    GSwitch* record;
    const char* unit;
  };
  const Row rows[] = {
      {&DelaySvcRouterEnvVarPassing, "servicerouter_proxy"},
      {&FixOutOfOrderSTPTagFinding, "stp_bmsg"},
      {&RefTransportForDeliver, "stp_transport"},
      {&FixSocketActivityStarvation, "ut_idle"},
      {&FixNotifySocketActivityObjectSignal, "ut_idle"},
      {&ReportTVKLogStats, "ut_tvklog"},
      {&HostProcessorsEnvVariable, "indgensys"},
      {&KestoLogArgsOnStartup, "indgeninit"},
      {&SampleGSwitch, "gen_switch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record->name);
    ASSERT_NE(row.record->file, nullptr);
    std::string file = row.record->file;
    // The stored path depends on how the compiler was called and may use either separator, so the
    // part up to the last one is dropped: dir/ut_idle.cpp becomes ut_idle.cpp.
    const size_t slash = file.find_last_of("/\\");
    if (slash != std::string::npos) file.erase(0, slash + 1);
    EXPECT_EQ(file, std::string(row.unit) + ".cpp");
  }
}

TEST_F(SwitchTest, EnvironmentCountsOnlyExactZeroOrOne) {
  struct Case {
    GSwitch* gsw;
    const char* env_name;
    const char* value;
    bool expected;
    const char* source;
  };
  const Case cases[] = {
      {&RefTransportForDeliver, "TVK_GSW_RefTransportForDeliver", "0", false, "Environment Variable"},
      {&RefTransportForDeliver, "TVK_GSW_RefTransportForDeliver", "00", true, "Compiled In"},
      {&RefTransportForDeliver, "TVK_GSW_RefTransportForDeliver", "2", true, "Compiled In"},
      {&RefTransportForDeliver, "TVK_GSW_RefTransportForDeliver", "", true, "Compiled In"},
      {&RefTransportForDeliver, "TVK_GSW_RefTransportForDeliver", " 0", true, "Compiled In"},
      // Equal to the default: the source stays.
      {&RefTransportForDeliver, "TVK_GSW_RefTransportForDeliver", "1", true, "Compiled In"},
      {&SampleGSwitch, "TVK_GSW_SampleGSwitch", "1", true, "Environment Variable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env_name) + "='" + c.value + "'");
    // The environment is looked at when a switch is first used, so without a reset the later rows
    // would still see the value of the first one.
    GSwitch_ResetForTests();
    ScopedEnv env(c.env_name, c.value);
    // Read once before and once after the initialisation: the early read has to apply the
    // environment already, and the initialisation must not change the outcome.
    EXPECT_EQ(GSwitch_Get(c.gsw), c.expected);
    init();
    EXPECT_EQ(GSwitch_Get(c.gsw), c.expected);
    EXPECT_STREQ(GSwitch_SourceName(c.gsw), c.source);
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(SwitchTest, SwitchFileBeatsEnvironmentAndLaterLineWins) {
  ScopedEnv env("TVK_GSW_RefTransportForDeliver", "0");
  write_gsw(
      "# switches for this module\n"
      "   # an indented comment\n"
      "\n"
      "\treftransportfordeliver\t1   \r\n"
      "SampleGSwitch 1\n"
      "SampleGSwitch 0\n"
      "FixSocketActivityStarvation 0");  // no line end at the end
  // The default 1 goes to 0 by the environment and back to 1 by the file. The value equals the
  // default again, but the source is the last step that changed it. The line also shows that tabs,
  // trailing blanks, a carriage return and a different case in the name are accepted.
  EXPECT_TRUE(GSwitch_Get(&RefTransportForDeliver));
  EXPECT_STREQ(GSwitch_SourceName(&RefTransportForDeliver), "GSW File");
  // 0 -> 1 -> 0: changed twice, so the file is the source.
  EXPECT_FALSE(GSwitch_Get(&SampleGSwitch));
  EXPECT_STREQ(GSwitch_SourceName(&SampleGSwitch), "GSW File");
  EXPECT_FALSE(GSwitch_Get(&FixSocketActivityStarvation));
  init();
  EXPECT_TRUE(messages().empty()) << messages()[0];
}

TEST_F(SwitchTest, MalformedSwitchFileLinesWarnAndAreIgnored) {
  struct Case {
    const char* line;
    const char* warning;
  };
  // The rows follow the parser's steps. A name without a blank behind it is a format error, a
  // blank without a number is a value format error, a number other than 0 or 1 is a value error,
  // and text left after the number is garbage: 0x1 is read as 0 with x1 left over.
  const Case cases[] = {
      {"RefTransportForDeliver", "Invalid switch format on line 2: RefTransportForDeliver\n"},
      {"RefTransportForDeliver=0", "Invalid switch format on line 2: RefTransportForDeliver=0\n"},
      {"RefTransportForDeliver  ",
       "Invalid switch value format on line 2 for switch RefTransportForDeliver\n"},
      {"RefTransportForDeliver off",
       "Invalid switch value format on line 2 for switch RefTransportForDeliver\n"},
      {"RefTransportForDeliver 2", "Invalid switch value 2 on line 2 for switch RefTransportForDeliver\n"},
      {"RefTransportForDeliver -1",
       "Invalid switch value -1 on line 2 for switch RefTransportForDeliver\n"},
      // Numbers beyond int never wrap into 0 or 1.
      {"RefTransportForDeliver 4294967296",
       "Invalid switch value 2147483647 on line 2 for switch RefTransportForDeliver\n"},
      {"RefTransportForDeliver -4294967296",
       "Invalid switch value -2147483648 on line 2 for switch RefTransportForDeliver\n"},
      {"RefTransportForDeliver +0",
       "Trailing garbage after switch on line 2 for switch RefTransportForDeliver\n"},
      {"RefTransportForDeliver 0 # off",
       "Trailing garbage after switch on line 2 for switch RefTransportForDeliver\n"},
      {"RefTransportForDeliver 0x1",
       "Trailing garbage after switch on line 2 for switch RefTransportForDeliver\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    GSwitch_ResetForTests();
    capture_->clear();
    write_gsw(std::string("# first line\n") + c.line + "\n");
    // This switch is on by default, so a rejected line whose 0 was applied all the same would show
    // up here.
    EXPECT_TRUE(GSwitch_Get(&RefTransportForDeliver));
    EXPECT_STREQ(GSwitch_SourceName(&RefTransportForDeliver), "Compiled In");
    init();
    // Comparing the complete list also proves that the warning comes once, although the switch was
    // read before the initialisation as well.
    EXPECT_EQ(messages(), std::vector<std::string>{c.warning});
    EXPECT_EQ(code_of_first(), 4);
  }
}

TEST_F(SwitchTest, UnknownSwitchFileEntriesAreReportedAtInitialisation) {
  write_gsw("NoSuchSwitch 1\nSampleGSwitch 1\nnosuchswitch 0\n");
  EXPECT_TRUE(GSwitch_Get(&SampleGSwitch));
  // Nothing is reported yet, because a record outside the section may still register under that
  // name until the initialisation. After that the name is known to be unused, and both spellings
  // are reported in file order.
  EXPECT_TRUE(messages().empty());
  init();
  EXPECT_EQ(messages(), (std::vector<std::string>{"Unknown switch specified in .gsw file: NoSuchSwitch\n",
                                                  "Unknown switch specified in .gsw file: nosuchswitch\n"}));
  // Settings from the switch file are not handed on to children as arguments.
  EXPECT_TRUE(child_args().empty());
}

TEST_F(SwitchTest, ArgumentsAreConsumedAndPassedOnToChildren) {
  ArgVector v({"prog", "-TVKZRefTransportForDeliver", "x", "-TVKX", "-TVKArgXNoSuchSwitch",
               "-TVKXOtherUnknown", "-TVKArgZsamplegswitch", "-TVKXsamplegswitch", "keep", "--",
               "-TVKZSampleGSwitch"});
  GSwitch_Init(v.argc(), v.argv());
  // The two arguments without effect on a known switch are removed as well, while "--" ends the
  // scan and stays, so the last argument is neither consumed nor applied.
  EXPECT_EQ(v.current(), (std::vector<std::string>{"prog", "x", "keep", "--", "-TVKZSampleGSwitch"}));
  EXPECT_TRUE(v.terminated());

  EXPECT_FALSE(GSwitch_Get(&RefTransportForDeliver));
  EXPECT_STREQ(GSwitch_SourceName(&RefTransportForDeliver), "Command Line");
  // Z (no change from the default 0, source kept), then X: names fold case.
  EXPECT_TRUE(GSwitch_Get(&SampleGSwitch));
  EXPECT_STREQ(GSwitch_SourceName(&SampleGSwitch), "Command Line");

  // The short form is rewritten to the Arg form, with the name spelled as it was given. Z and X
  // for the same switch are both kept in order, so a child ends with the same value as this
  // process. The bare -TVKX has no name and adds nothing.
  EXPECT_EQ(child_args(),
            (std::vector<std::string>{"-TVKArgZRefTransportForDeliver", "-TVKArgXNoSuchSwitch",
                                      "-TVKArgXOtherUnknown", "-TVKArgZsamplegswitch",
                                      "-TVKArgXsamplegswitch"}));
  EXPECT_EQ(test_support::get_env("TVK_GSW_RefTransportForDeliver"), "0");
  EXPECT_EQ(test_support::get_env("TVK_GSW_NoSuchSwitch"), "1");
  // An unknown name draws a warning in the short form but not in the Arg form, and is passed on in
  // both cases.
  EXPECT_EQ(messages(), (std::vector<std::string>{"No TVK XSwitch name specified, ignoring argument.\n",
                                                  "No TVK switch found for OtherUnknown, ignoring\n"}));
}

// The Arg form is the one written for children, so its separate source name tells a setting handed
// down from one given directly.
TEST_F(SwitchTest, ArgFormsSetTheSourceCommandLineArg) {
  init({"prog", "-TVKArgZRefTransportForDeliver"});
  EXPECT_FALSE(GSwitch_Get(&RefTransportForDeliver));
  EXPECT_STREQ(GSwitch_SourceName(&RefTransportForDeliver), "Command Line Arg");
}

TEST_F(SwitchTest, ReadBeforeInitialisationSeesFileButNotArguments) {
  write_gsw("RefTransportForDeliver 0\n");
  ScopedEnv env("TVK_GSW_SampleGSwitch", "1");
  EXPECT_FALSE(GSwitch_Get(&RefTransportForDeliver));
  // The arguments override both earlier sources: the file's 0 becomes 1, and the 1 from the
  // environment becomes 0.
  init({"prog", "-TVKXRefTransportForDeliver", "-TVKZSampleGSwitch"});
  EXPECT_TRUE(GSwitch_Get(&RefTransportForDeliver));
  EXPECT_STREQ(GSwitch_SourceName(&RefTransportForDeliver), "Command Line");
  EXPECT_FALSE(GSwitch_Get(&SampleGSwitch));

  // Read before the initialisation and after it: both warnings; runtime wins.
  GSwitch_Set(&RefTransportForDeliver, false);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "Attempting to modify switch RefTransportForDeliver that was used before being initialized.\n",
                "Changing switch RefTransportForDeliver which has been used in the past.\n"}));
  EXPECT_FALSE(GSwitch_Get(&RefTransportForDeliver));
  EXPECT_STREQ(GSwitch_SourceName(&RefTransportForDeliver), "Runtime");
  // Setting the value it already has keeps the source.
  GSwitch_Set(&FixSocketActivityStarvation, true);
  EXPECT_STREQ(GSwitch_SourceName(&FixSocketActivityStarvation), "Compiled In");
}

TEST_F(SwitchTest, SetByName) {
  // Before the initialisation the call is refused with 0 and a warning, and the switch keeps its
  // value.
  EXPECT_EQ(GSwitch_SetByName("SampleGSwitch", true, false), 0);
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "Attempted to modify switch by name before initialization is done.\n"});
  EXPECT_EQ(code_of_first(), 3);
  init();
  capture_->clear();

  // A missing or empty name is refused silently, even when the last argument allows unknown names.
  EXPECT_EQ(GSwitch_SetByName(nullptr, true, true), 0);
  EXPECT_EQ(GSwitch_SetByName("", true, true), 0);
  EXPECT_EQ(GSwitch_SetByName("samplegswitch", true, false), 1);
  // This read marks the switch as used, and so the next change by name brings the "used in the
  // past" warning while the one before did not.
  EXPECT_TRUE(GSwitch_Get(&SampleGSwitch));
  EXPECT_STREQ(GSwitch_SourceName(&SampleGSwitch), "Runtime");
  EXPECT_EQ(GSwitch_SetByName("SampleGSwitch", false, false), 1);
  EXPECT_EQ(GSwitch_SetByName("NoSuchSwitch", true, false), 0);
  // With true as the last argument an unknown name counts as success: there is no record to
  // change, but the setting goes to the child arguments and the environment. With false, as in the
  // call above, it is ignored with a warning.
  EXPECT_EQ(GSwitch_SetByName("NoSuchSwitch", false, true), 1);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Changing switch SampleGSwitch which has been used in the past.\n",
                            "Unknown switch name NoSuchSwitch, ignoring.\n"}));
  EXPECT_EQ(child_args(), (std::vector<std::string>{"-TVKArgXsamplegswitch", "-TVKArgZSampleGSwitch",
                                                    "-TVKArgZNoSuchSwitch"}));
  EXPECT_EQ(test_support::get_env("TVK_GSW_NoSuchSwitch"), "0");
}

TEST_F(SwitchTest, RecordsOutsideTheSection) {
  // Static, because registration keeps the addresses and the reset in TearDown runs after the
  // locals of this body are gone.
  static GSwitch first = make_switch("TestDup", "dir/unit.cpp", 5);
  // Name and file differ from the first record in case and separator only, and the line is the
  // same. That counts as one definition seen twice, so the record becomes an alias instead of a
  // fatal duplicate.
  static GSwitch alias = make_switch("testdup", "DIR\\UNIT.CPP", 5);
  static GSwitch late = make_switch("TestLate", "late.cpp", 1);

  // Registered on demand before the initialisation; the alias shares the value.
  EXPECT_FALSE(GSwitch_Get(&first));
  GSwitch_Set(&alias, true);
  EXPECT_TRUE(GSwitch_Get(&first));
  EXPECT_EQ(alias.real_switch_ptr, &first);
  EXPECT_EQ(GSwitch_FindByName("TESTDUP"), &first);
  init();
  int32_t count = 0;
  GSwitch** list = GSwitch_List(&count, nullptr);
  // Nine compiled-in switches and the first record make 10.
  EXPECT_EQ(count, 10);  // the alias is not an owner
  gen_free_hook(list);

  // After the initialisation an unregistered record is refused.
  capture_->clear();
  // A refused record reads as on whatever its value is, and the attempt to set it leaves the value
  // at 0.
  EXPECT_TRUE(GSwitch_Get(&late));
  GSwitch_Set(&late, true);
  EXPECT_EQ(late.value, 0);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "Unregistered switch TestLate is being used after switch initialization is complete.\n",
                "Unregistered switch TestLate is being modified after switch initialization is complete.\n"}));

  // While the trap lives, a fatal exit arrives as an ExitTrapped exception, so the status and the
  // message can be checked in this process.
  ExitTrap trap;
  capture_->clear();
  EXPECT_THROW(GSwitch_Register(&late), ExitTrapped);
  EXPECT_EQ(trap.last().status, 1);
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "Switch TestLate being registered after initialization is complete.\n"});
}

TEST_F(SwitchTest, OneNameDefinedTwiceIsFatal) {
  struct Case {
    GSwitch second;
    const char* message;
  };
  // The first row has the same file and another line, and the message gives the new line before
  // the registered one: (6,5). The second row has the same line in another file, so an equal line
  // number alone does not make an alias.
  Case cases[] = {
      {make_switch("TestDup", "dir/unit.cpp", 6),
       "Error: GSwitch TestDup is defined on multiple lines of the same file: dir/unit.cpp#(6,5)\n"},
      {make_switch("TestDup", "other.cpp", 5),
       "Error: GSwitch TestDup is defined in multiple files (other.cpp, dir/unit.cpp)\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    GSwitch_ResetForTests();
    capture_->clear();
    GSwitch first = make_switch("TestDup", "dir/unit.cpp", 5);
    GSwitch_Register(&first);
    ExitTrap trap;
    EXPECT_THROW(GSwitch_Register(&c.second), ExitTrapped);
    EXPECT_EQ(trap.last().status, 1);
    EXPECT_EQ(messages(), std::vector<std::string>{c.message});
    // Must happen before the local record goes out of scope, because the registry holds its
    // address.
    GSwitch_ResetForTests();
  }
}

TEST_F(SwitchTest, ExportBeforeInitialisationCopiesAndStopsAtNull) {
  char a0[] = "ignored";
  char a1[] = "-TVKZRefTransportForDeliver";
  char a3[] = "-TVKXSampleGSwitch";
  // The count passed below is 4, but slot 2 is null. Copying ends there, so a3 is not seen and
  // SampleGSwitch stays off. Slot 0 is taken as the program name.
  char* argv[] = {a0, a1, nullptr, a3, nullptr};
  GSwitch_SORegistrationCallback("/host/path", 4, argv);
  EXPECT_TRUE(GSwitch_IsInitialized());
  EXPECT_FALSE(GSwitch_Get(&RefTransportForDeliver));
  EXPECT_FALSE(GSwitch_Get(&SampleGSwitch));
  // The host's vector is left as it was.
  EXPECT_STREQ(argv[1], "-TVKZRefTransportForDeliver");
  EXPECT_EQ(child_args(), std::vector<std::string>{"-TVKArgZRefTransportForDeliver"});

  // Once per process: a second call changes nothing.
  char b1[] = "-TVKXRefTransportForDeliver";
  char* again[] = {a0, b1, nullptr};
  GSwitch_SORegistrationCallback("/host/path", 2, again);
  EXPECT_FALSE(GSwitch_Get(&RefTransportForDeliver));
}

TEST_F(SwitchTest, ExportWithNullVectorOrAfterInitialisation) {
  // A null vector is accepted despite the count of 3: the initialisation runs without arguments
  // and the defaults stand.
  GSwitch_SORegistrationCallback(nullptr, 3, nullptr);
  EXPECT_TRUE(GSwitch_IsInitialized());
  EXPECT_TRUE(GSwitch_Get(&RefTransportForDeliver));

  GSwitch_ResetForTests();
  init();
  char a0[] = "host";
  char a1[] = "-TVKZRefTransportForDeliver";
  char* argv[] = {a0, a1, nullptr};
  // The initialisation has already run, so the callback leaves values, sources and child arguments
  // alone.
  GSwitch_SORegistrationCallback("/host/path", 2, argv);
  EXPECT_TRUE(GSwitch_Get(&RefTransportForDeliver));
  EXPECT_STREQ(GSwitch_SourceName(&RefTransportForDeliver), "Compiled In");
  EXPECT_TRUE(child_args().empty());
}

// Counts the blocks the allocation hooks hand out and take back while alive.
class BlockCounter {
 public:
  // The replacement hooks are lambdas without captures and reach the counter through the static
  // current_, so one counter may exist at a time. The previous hooks are saved first, since the
  // new ones forward to them.
  BlockCounter()
      : calloc_(gen_calloc_hook), realloc_(gen_realloc_hook), free_(gen_free_hook) {
    current_ = this;
    gen_calloc_hook = [](uint64_t n, uint64_t s) {
      void* p = current_->calloc_(n, s);
      current_->live_.insert(p);
      return p;
    };
    gen_realloc_hook = [](void* b, int64_t s) {
      // The block may move, so the old address is dropped before the call and the returned one is
      // entered after it.
      current_->live_.erase(b);
      void* p = current_->realloc_(b, s);
      current_->live_.insert(p);
      return p;
    };
    gen_free_hook = [](void* b) {
      // Erasing an address that is not in the set does nothing, so releasing a block from before
      // the counter does not disturb the count.
      current_->live_.erase(b);
      current_->free_(b);
    };
  }
  ~BlockCounter() {
    gen_calloc_hook = calloc_;
    gen_realloc_hook = realloc_;
    gen_free_hook = free_;
    current_ = nullptr;
  }
  size_t live() const { return live_.size(); }

 private:
  static inline BlockCounter* current_ = nullptr;
  gen_calloc_fn calloc_;
  gen_realloc_fn realloc_;
  gen_free_fn free_;
  std::set<void*> live_;
};

TEST_F(SwitchTest, ExportReleasesTheCopiesTheInitialisationRemoved) {
  // Registration allocates memory that stays in use. Doing it before the counter starts keeps
  // those blocks out of the count.
  EXPECT_TRUE(GSwitch_Get(&SampleGSwitch) == false);  // registers everything first
  char a0[] = "host";
  char a1[] = "-TVKX";
  char a2[] = "-TVKZ";
  char a3[] = "plain";
  // Both bare prefixes are removed from the callback's copy with one warning each and create no
  // child argument. The copies of removed and kept arguments alike must therefore be released,
  // which leaves 0 blocks.
  char* argv[] = {a0, a1, a2, a3, nullptr};
  size_t left = 0;
  {
    BlockCounter counter;
    GSwitch_SORegistrationCallback("/host/path", 4, argv);
    left = counter.live();
  }
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(SwitchTest, InsertChildArgs) {
  init({"prog", "-TVKArgXFirst", "-TVKZRefTransportForDeliver"});
  int32_t argc = 3;
  // Taken from the allocation hook because the call replaces the array through &argv, and the test
  // then releases the resulting array with the matching hook.
  auto** argv = static_cast<char**>(gen_calloc_hook(4, sizeof(char*)));
  char p0[] = "child", p1[] = "a", p2[] = "b";
  argv[0] = p0;
  argv[1] = p1;
  argv[2] = p2;
  // The result is the number of inserted arguments: 3 + 2 gives 5. They go behind the program
  // name, ahead of the child's own arguments, and a null slot follows at index 5.
  EXPECT_EQ(GSwitch_InsertChildArgs(&argc, &argv, true), 2);
  ASSERT_EQ(argc, 5);
  std::vector<std::string> got(argv, argv + argc);
  EXPECT_EQ(got, (std::vector<std::string>{"child", "-TVKArgXFirst", "-TVKArgZRefTransportForDeliver",
                                           "a", "b"}));
  EXPECT_EQ(argv[5], nullptr);
  // The inserted texts are copies owned by the caller; the other entries are local arrays and must
  // not be released.
  gen_free_hook(argv[1]);
  gen_free_hook(argv[2]);
  gen_free_hook(argv);

  ExitTrap trap;
  // With a count of 0 there is no program name to insert behind, which is a fatal error.
  int32_t zero = 0;
  char* one[] = {p0, nullptr};
  char** vector = one;
  EXPECT_THROW(GSwitch_InsertChildArgs(&zero, &vector, false), ExitTrapped);
  EXPECT_NE(messages().back().find("*argc >= 1"), std::string::npos);
}

TEST_F(SwitchTest, RegisterSharedLibraryNeedsAHandle) {
  GSwitch_RegisterSharedLibrary("lib.so", nullptr);
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "GSwitch_RegisterSharedLibrary:No shared object handle passed in.\n"});
  EXPECT_EQ(code_of_first(), 3);
}

TEST_F(SwitchTest, NamesHashAndCompareWithoutCase) {
  EXPECT_EQ(GSwitch_Hash(""), 0u);
  EXPECT_EQ(GSwitch_Hash("a"), 97u);
  // The hash multiplies by 37 and adds the lower-case character: "Ab" gives 97 * 37 + 98 = 3687.
  // Folding case is needed because lookups ignore it, so equal names must share a hash.
  EXPECT_EQ(GSwitch_Hash("Ab"), 97u * 37u + 98u);
  EXPECT_EQ(GSwitch_Hash("RefTransportForDeliver"), GSwitch_Hash("REFTRANSPORTFORDELIVER"));
  EXPECT_EQ(GSwitch_SameFile("C:\\Src/Unit.cpp", "c:/src\\unit.CPP"), 1);
  EXPECT_EQ(GSwitch_SameFile("a/unit.cpp", "a/unit.cc"), 0);
  GSwitch odd = make_switch("Odd", "odd.cpp", 1, 9);
  // A source number outside the known ones, here 9, gets a fixed text.
  EXPECT_STREQ(GSwitch_SourceName(&odd), "Unknown");
}

TEST_F(SwitchTest, ModuleFileNameIsTheTestProgram) {
  // The switch code is linked into this program, so the program is the module.
  const std::string self = test_support::executable_path();
  ASSERT_FALSE(self.empty());
  // The override from SetUp has to go first, or the name would still be module.so in the temporary
  // directory.
  GSwitch_SetModuleFileNameForTests(nullptr);
  GSwitch_ResetForTests();
  EXPECT_STREQ(GSwitch_GetModuleFileName(), self.c_str());
}

// A PE image in memory: DOS header, signature, file header, an optional
// header of 0xF0 bytes and a section table.
std::vector<unsigned char> pe_image(const std::vector<std::pair<std::string, uint32_t>>& sections) {
  std::vector<unsigned char> image(0x1000, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    image[at] = v & 0xFF;
    image[at + 1] = (v >> 8) & 0xFF;
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = (v >> (8 * i)) & 0xFF;
  };
  image[0] = 'M';
  image[1] = 'Z';
  put32(0x3C, 0x80);
  std::memcpy(&image[0x80], "PE\0\0", 4);
  put16(0x84 + 2, static_cast<uint32_t>(sections.size()));
  put16(0x84 + 16, 0xF0);
  // The signature at 0x80 takes 4 bytes, so the file header starts at 0x84. Its 20 bytes and the
  // optional header of 0xF0 put the section table at 0x188.
  size_t at = 0x84 + 20 + 0xF0;
  uint32_t address = 0x1000;
  for (const auto& [name, size] : sections) {
    // The name field has 8 bytes. Shorter names are padded by the zeros already there, while an
    // 8-character name such as gswitchX fills the field and has no terminator.
    std::memcpy(&image[at], name.data(), name.size() < 8 ? name.size() : 8);
    put32(at + 8, size);
    put32(at + 12, address);
    // Sections get addresses 0x1000 apart and table entries are 40 bytes long. The buffer holds
    // the headers alone, not the contents of the sections.
    address += 0x1000;
    at += 40;
  }
  return image;
}

TEST(SwitchPeSection, FindsTheSectionByItsEightByteName) {
  const auto image =
      pe_image({{".text", 0x500}, {"gswitchX", 0x80}, {"gswitch", 0x240}, {"gswitc", 0x40}});
  const unsigned char* base = image.data();
  struct Case {
    const char* name;
    std::ptrdiff_t start;  // -1: not found
    std::ptrdiff_t end;
  };
  // gswitch is the third section, so it starts at 0x3000 and its size 0x240 ends it at 0x3240.
  // gswi must not match as a prefix, and the nine characters of gswitchXY must not be cut to eight
  // and found as gswitchX.
  const Case cases[] = {
      {"gswitch", 0x3000, 0x3240}, {"gswitchX", 0x2000, 0x2080}, {".text", 0x1000, 0x1500},
      {"gswitc", 0x4000, 0x4040},  {"gswi", -1, -1},             {"gswitchXY", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* start = static_cast<const unsigned char*>(GSwitch_FindPeSection(base, c.name, false));
    const auto* end = static_cast<const unsigned char*>(GSwitch_FindPeSection(base, c.name, true));
    if (c.start < 0) {
      EXPECT_EQ(start, nullptr);
      EXPECT_EQ(end, nullptr);
    } else {
      EXPECT_EQ(start - base, c.start);
      EXPECT_EQ(end - base, c.end);
    }
  }
  std::vector<unsigned char> not_pe(image);
  // Spoils the first byte of the DOS signature in a copy; the search then has to give null
  // although the section table is intact.
  not_pe[0] = 'X';
  EXPECT_EQ(GSwitch_FindPeSection(not_pe.data(), "gswitch", false), nullptr);
}

}  // namespace
