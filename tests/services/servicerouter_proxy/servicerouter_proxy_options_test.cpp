// Start-up options: one table of argument vectors with the vector left
// over, the members each option records and the warnings printed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/gen_path.h"
#include "shared/gen_progdir.h"
#include "shared/indgen_alloc.h"
#include "shared/indgensys.h"
#include "shared/stp_transport/stp_log.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"

namespace {

// Turns a null C string into the word <null>, since building a std::string from a null pointer is
// undefined. An unset member then shows up as a readable mismatch instead of ending the run.
std::string text(const char* t) { return t != nullptr ? t : "<null>"; }

// Gives the expected form of a file name option: the name joined to the current directory. The
// joined buffer is copied into the string first and then handed back through gen_free_hook, so the
// caller owns nothing extra.
std::string absolute(const char* name) {
  char* joined = gen_path_resolve(gen_getcwd(), name);
  std::string out = joined;
  gen_free_hook(joined);
  return out;
}

// One case of the table. Both args and left include the program name, warnings holds the exact
// texts in the order printed, and check looks at the members while the proxy is still alive.
struct Row {
  const char* what;
  std::vector<std::string> args;
  std::vector<std::string> left;
  std::vector<std::string> warnings;
  std::function<void(ServiceRouter_Proxy*)> check;
};

// Each row gets a new proxy and its own message capture, so no option or warning carries over from
// one row to the next. A further case needs only another row.
TEST(SrProxyOptionsTest, ArgumentVectorsToWhatIsLeftMembersAndWarnings) {
  // Common start of the warning. Rows append the name of the refused option and a newline, so the
  // refused option is named and not the one that was kept.
  const std::string logMany =
      "Not legal to specify multiple types of servicerouter logging. Ignoring ";
  // The directory must outlive the loop, because the rows hold paths inside it. Nothing creates
  // the subdirectory "missing", so opening noDir fails for want of a parent directory.
  test_support::TempDir dir;
  const std::string logFile = dir.join("proxy.log");
  const std::string noDir = dir.join("missing/proxy.log");
  const std::vector<Row> rows = {
      {"a value option as the last word stays",
       {"prog", "-sr_zone"},
       {"prog", "-sr_zone"},
       {},
       [](ServiceRouter_Proxy* p) { EXPECT_EQ(p->settings().zoneName.get(), nullptr); }},
      {"-sr_log_full_message needs a following word",
       {"prog", "-sr_log_full_message"},
       {"prog", "-sr_log_full_message"},
       {},
       [](ServiceRouter_Proxy* p) { EXPECT_FALSE(p->settings().logFullMessage); }},
      {"-sr_log_full_message removes only itself",
       {"prog", "-sr_log_full_message", "-sr_new"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_TRUE(p->settings().logFullMessage);
         EXPECT_TRUE(p->settings().newRouter);  // the following word is examined next
       }},
      {"plain words keep their order",
       {"prog", "plain", "-sr_zone", "z", "other"},
       {"prog", "plain", "other"},
       {},
       [](ServiceRouter_Proxy* p) { EXPECT_EQ(text(p->settings().zoneName.get()), "z"); }},
      {"consecutive options, the last value wins",
       {"prog", "-sr_new", "-sr_reuse", "-sr_zone", "a", "-sr_zone", "b", "tail"},
       {"prog", "tail"},
       {},
       [](ServiceRouter_Proxy* p) {
         // -sr_new and -sr_reuse act on the same member, so the later one leaves it false. In the
         // same way zone "b" overwrites "a".
         EXPECT_FALSE(p->settings().newRouter);
         EXPECT_EQ(text(p->settings().zoneName.get()), "b");
       }},
      {"the program name is never examined",
       {"-sr_new", "-sr_new"},
       {"-sr_new"},
       {},
       [](ServiceRouter_Proxy* p) { EXPECT_TRUE(p->settings().newRouter); }},
      {"-sr_log - then -sr_log_all",
       {"prog", "-sr_log", "-", "-sr_log_all", "f"},
       {"prog"},
       {logMany + "-sr_log_all\n"},
       [](ServiceRouter_Proxy* p) {
         // The first logging choice stands: "-" selects the standard error log. The refused
         // -sr_log_all still loses its operand "f" from the vector, but no router log file is
         // recorded.
         EXPECT_NE(dynamic_cast<TimestampedSTPStdErrLog*>(p->getProxyLog()), nullptr);
         EXPECT_EQ(p->settings().routerLogFile.get(), nullptr);
         EXPECT_TRUE(p->settings().privateRouter);
       }},
      {"-sr_log_router_internal is no logging choice",
       {"prog", "-sr_log", "-", "-sr_log_router_internal", "in.log"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         // The internal log has a member of its own and so can be combined with -sr_log without a
         // warning. The relative name is stored as an absolute path.
         EXPECT_EQ(text(p->settings().routerInternalLog.get()), absolute("in.log"));
         EXPECT_TRUE(p->settings().privateRouter);
       }},
      {"a second -sr_log_router is refused",
       {"prog", "-sr_log_router", "r1", "-sr_log_router", "r2", "-sr_log", "x"},
       {"prog"},
       {logMany + "-sr_log_router\n", logMany + "-sr_log\n"},
       [](ServiceRouter_Proxy* p) {
         // "r1" was there first and stays. The second -sr_log_router and the -sr_log each print
         // their own warning and are removed with their operands, so the proxy ends up with no log
         // of its own.
         EXPECT_EQ(text(p->settings().routerLogFile.get()), absolute("r1"));
         EXPECT_EQ(p->getProxyLog(), nullptr);
       }},
      {"-sr_log to a file",
       {"prog", "-sr_log", logFile},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_NE(p->getProxyLogFile(), nullptr);
         EXPECT_NE(dynamic_cast<TimestampedSTPFileLog*>(p->getProxyLog()), nullptr);
       }},
      {"-sr_log to a file that cannot be opened",
       {"prog", "-sr_log", noDir},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         // A failed open prints nothing and still uses up both words; the only trace is that the
         // file and the log both stay null.
         EXPECT_EQ(p->getProxyLogFile(), nullptr);
         EXPECT_EQ(p->getProxyLog(), nullptr);
       }},
      {"the last router flag wins",
       {"prog", "-sr_private", "-sr_shared"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) { EXPECT_FALSE(p->settings().privateRouter); }},
      {"debug formats split at every blank",
       {"prog", "-sr_debug_format", "a  b"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         // Two blanks give two cuts, so "a  b" becomes "a", "" and "b"; runs of blanks are not
         // merged. The count is asserted because the lines below index the array up to 2.
         ASSERT_EQ(p->settings().debugFormats.get().count, 3);
         EXPECT_EQ(text(p->settings().debugFormats.get().data[0]), "a");
         EXPECT_EQ(text(p->settings().debugFormats.get().data[1]), "");
         EXPECT_EQ(text(p->settings().debugFormats.get().data[2]), "b");
       }},
      {"debug formats with blanks at both ends",
       {"prog", "-sr_debug_format", " x\t"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         // The leading space and the trailing tab each cut off an empty piece, so " x\t" yields
         // "", "x" and "".
         ASSERT_EQ(p->settings().debugFormats.get().count, 3);
         EXPECT_EQ(text(p->settings().debugFormats.get().data[0]), "");
         EXPECT_EQ(text(p->settings().debugFormats.get().data[1]), "x");
         EXPECT_EQ(text(p->settings().debugFormats.get().data[2]), "");
       }},
      {"a debugger for this process without -sr_debug_startup",
       {"prog", "-sr_debug_debugger", "gdb"},
       {"prog"},
       {"Must specify -sr_debug_startup with -sr_debug_debugger and -sr_debug_debugger_opts."},
       [](ServiceRouter_Proxy* p) { EXPECT_EQ(text(p->settings().debugDebugger.get()), "gdb"); }},
      {"-sr_debug_startup without its debugger",
       {"prog", "-sr_debug_startup"},
       {"prog"},
       {"Must specify both -sr_debug_debugger and -sr_debug_debugger_opts when -sr_debug_startup "
        "is "
        "passed."},
       [](ServiceRouter_Proxy* p) { EXPECT_TRUE(p->settings().debugStartup); }},
      {"a plugin debugger without -sr_debug",
       {"prog", "-sr_debugger", "dbg", "-sr_debugger_opts", "-x"},
       {"prog"},
       {"Must specify -sr_debug for -sr_debugger to have meaning.",
        "Must specify -sr_debug for -sr_debugger_opts to have meaning."},
       [](ServiceRouter_Proxy* p) {
         // The two options are warned about separately, yet both values are still recorded.
         EXPECT_EQ(text(p->settings().debugger.get()), "dbg");
         EXPECT_EQ(text(p->settings().debuggerOptions.get()), "-x");
       }},
      {"debugging a plugin",
       {"prog", "-sr_debug", "svc", "-sr_debugger", "dbg"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_EQ(text(p->settings().debugPluginName.get()), "svc");
         EXPECT_TRUE(p->settings().privateRouter);
         EXPECT_FALSE(p->settings().stopDebug);
       }},
      {"stopping a plugin's debugger",
       {"prog", "-sr_stop_debug", "svc"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         // Stopping uses the same plugin name member as -sr_debug; stopDebug tells the two apart,
         // and no private router is asked for here.
         EXPECT_TRUE(p->settings().stopDebug);
         EXPECT_EQ(text(p->settings().debugPluginName.get()), "svc");
         EXPECT_FALSE(p->settings().privateRouter);
       }},
      {"router port in hexadecimal",
       {"prog", "-connect_servicerouter", "0x10"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         // The base follows the C prefix: 0x10 is read as 16.
         EXPECT_TRUE(p->settings().routerGiven);
         EXPECT_EQ(p->settings().routerPort, 16);
       }},
      {"router port and host",
       {"prog", "-sr_connect_servicerouter_port", "010", "-sr_connect_servicerouter_host", "h"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         // A leading zero means octal, so "010" is port 8 and not 10.
         EXPECT_TRUE(p->isRouterGiven());
         EXPECT_EQ(p->settings().routerPort, 8);
         EXPECT_EQ(text(p->settings().routerHost.get()), "h");
       }},
      {"client start cookie and router directory",
       {"prog", "-sr_client_start_cookie", "7", "-sr_dir", "/tmp"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_TRUE(p->settings().clientStartCookieGiven);
         EXPECT_EQ(p->settings().clientStartCookie, 7);
         // The directory is compared with the library's own full form of /tmp, not with the
         // literal, because that form may differ by platform.
         char* full = gen_full_path("/tmp");
         EXPECT_EQ(text(p->getRouterDir()), full);
         gen_free_hook(full);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // parseOptions takes writable char pointers, so the row's words are copied. The strings must
    // not be added to or reassigned once argv points into them.
    std::vector<std::string> storage = row.args;
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    // The terminating null is part of the vector but not of argc, which is taken from storage, as
    // for main.
    argv.push_back(nullptr);
    int32_t argc = static_cast<int32_t>(storage.size());
    auto* proxy = new ServiceRouter_Proxy;
    // The capture starts after the proxy is built, so only messages from parsing onwards are
    // collected.
    MessageSinkCapture capture;
    proxy->parseOptions(&argc, argv.data());
    std::vector<std::string> left;
    // argc has been rewritten by the parser, so only the words it kept are read. In the plain
    // words row it drops from 5 to 3.
    for (int32_t i = 0; i < argc; ++i) left.emplace_back(argv[i]);
    EXPECT_EQ(left, row.left);
    // The null has to move down together with the kept words; with 3 words left it is expected at
    // argv[3], where code that walks to the null will stop.
    EXPECT_EQ(argv[argc], nullptr);
    std::vector<std::string> warnings;
    for (const CapturedMessage& m : capture.messages()) {
      EXPECT_EQ(m.code, 4);
      warnings.push_back(m.text);
    }
    EXPECT_EQ(warnings, row.warnings);
    // The check has to run before the release, since it reads strings that belong to the proxy.
    row.check(proxy);
    proxy->release();
  }
}

// With a null vector the count must stay 2, and a null count must not be dereferenced. A proxy
// that parsed nothing also passes checkOptions.
TEST(SrProxyOptionsTest, NullArgumentsChangeNothing) {
  auto* proxy = new ServiceRouter_Proxy;
  int32_t argc = 2;
  proxy->parseOptions(&argc, nullptr);
  proxy->parseOptions(nullptr, nullptr);
  EXPECT_EQ(argc, 2);
  EXPECT_TRUE(proxy->checkOptions());
  proxy->release();
}

}  // namespace
