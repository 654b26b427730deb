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

std::string text(const char* t) { return t != nullptr ? t : "<null>"; }

std::string absolute(const char* name) {
  char* joined = gen_path_resolve(gen_getcwd(), name);
  std::string out = joined;
  gen_free_hook(joined);
  return out;
}

struct Row {
  const char* what;
  std::vector<std::string> args;
  std::vector<std::string> left;
  std::vector<std::string> warnings;
  std::function<void(ServiceRouter_Proxy*)> check;
};

TEST(SrProxyOptionsTest, ArgumentVectorsToWhatIsLeftMembersAndWarnings) {
  const std::string logMany =
      "Not legal to specify multiple types of servicerouter logging. Ignoring ";
  test_support::TempDir dir;
  const std::string logFile = dir.join("proxy.log");
  const std::string noDir = dir.join("missing/proxy.log");
  const std::vector<Row> rows = {
      {"a value option as the last word stays",
       {"prog", "-sr_zone"},
       {"prog", "-sr_zone"},
       {},
       [](ServiceRouter_Proxy* p) { EXPECT_EQ(p->zoneName, nullptr); }},
      {"-sr_log_full_message needs a following word",
       {"prog", "-sr_log_full_message"},
       {"prog", "-sr_log_full_message"},
       {},
       [](ServiceRouter_Proxy* p) { EXPECT_FALSE(p->logFullMessage); }},
      {"-sr_log_full_message removes only itself",
       {"prog", "-sr_log_full_message", "-sr_new"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_TRUE(p->logFullMessage);
         EXPECT_TRUE(p->newRouter);  // the following word is examined next
       }},
      {"plain words keep their order",
       {"prog", "plain", "-sr_zone", "z", "other"},
       {"prog", "plain", "other"},
       {},
       [](ServiceRouter_Proxy* p) { EXPECT_EQ(text(p->zoneName), "z"); }},
      {"consecutive options, the last value wins",
       {"prog", "-sr_new", "-sr_reuse", "-sr_zone", "a", "-sr_zone", "b", "tail"},
       {"prog", "tail"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_FALSE(p->newRouter);
         EXPECT_EQ(text(p->zoneName), "b");
       }},
      {"the program name is never examined",
       {"-sr_new", "-sr_new"},
       {"-sr_new"},
       {},
       [](ServiceRouter_Proxy* p) { EXPECT_TRUE(p->newRouter); }},
      {"-sr_log - then -sr_log_all",
       {"prog", "-sr_log", "-", "-sr_log_all", "f"},
       {"prog"},
       {logMany + "-sr_log_all\n"},
       [](ServiceRouter_Proxy* p) {
         EXPECT_NE(dynamic_cast<TimestampedSTPStdErrLog*>(p->getProxyLog()), nullptr);
         EXPECT_EQ(p->routerLogFile, nullptr);
         EXPECT_TRUE(p->privateRouter);
       }},
      {"-sr_log_router_internal is no logging choice",
       {"prog", "-sr_log", "-", "-sr_log_router_internal", "in.log"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_EQ(text(p->routerInternalLog), absolute("in.log"));
         EXPECT_TRUE(p->privateRouter);
       }},
      {"a second -sr_log_router is refused",
       {"prog", "-sr_log_router", "r1", "-sr_log_router", "r2", "-sr_log", "x"},
       {"prog"},
       {logMany + "-sr_log_router\n", logMany + "-sr_log\n"},
       [](ServiceRouter_Proxy* p) {
         EXPECT_EQ(text(p->routerLogFile), absolute("r1"));
         EXPECT_EQ(p->getProxyLog(), nullptr);
       }},
      {"-sr_log to a file",
       {"prog", "-sr_log", logFile},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_NE(p->proxyLogFile, nullptr);
         EXPECT_NE(dynamic_cast<TimestampedSTPFileLog*>(p->getProxyLog()), nullptr);
       }},
      {"-sr_log to a file that cannot be opened",
       {"prog", "-sr_log", noDir},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_EQ(p->proxyLogFile, nullptr);
         EXPECT_EQ(p->getProxyLog(), nullptr);
       }},
      {"the last router flag wins",
       {"prog", "-sr_private", "-sr_shared"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) { EXPECT_FALSE(p->privateRouter); }},
      {"debug formats split at every blank",
       {"prog", "-sr_debug_format", "a  b"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         ASSERT_EQ(p->debugFormats.count, 3);
         EXPECT_EQ(text(p->debugFormats.data[0]), "a");
         EXPECT_EQ(text(p->debugFormats.data[1]), "");
         EXPECT_EQ(text(p->debugFormats.data[2]), "b");
       }},
      {"debug formats with blanks at both ends",
       {"prog", "-sr_debug_format", " x\t"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         ASSERT_EQ(p->debugFormats.count, 3);
         EXPECT_EQ(text(p->debugFormats.data[0]), "");
         EXPECT_EQ(text(p->debugFormats.data[1]), "x");
         EXPECT_EQ(text(p->debugFormats.data[2]), "");
       }},
      {"a debugger for this process without -sr_debug_startup",
       {"prog", "-sr_debug_debugger", "gdb"},
       {"prog"},
       {"Must specify -sr_debug_startup with -sr_debug_debugger and -sr_debug_debugger_opts."},
       [](ServiceRouter_Proxy* p) { EXPECT_EQ(text(p->debugDebugger), "gdb"); }},
      {"-sr_debug_startup without its debugger",
       {"prog", "-sr_debug_startup"},
       {"prog"},
       {"Must specify both -sr_debug_debugger and -sr_debug_debugger_opts when -sr_debug_startup "
        "is "
        "passed."},
       [](ServiceRouter_Proxy* p) { EXPECT_TRUE(p->debugStartup); }},
      {"a plugin debugger without -sr_debug",
       {"prog", "-sr_debugger", "dbg", "-sr_debugger_opts", "-x"},
       {"prog"},
       {"Must specify -sr_debug for -sr_debugger to have meaning.",
        "Must specify -sr_debug for -sr_debugger_opts to have meaning."},
       [](ServiceRouter_Proxy* p) {
         EXPECT_EQ(text(p->debugger), "dbg");
         EXPECT_EQ(text(p->debuggerOptions), "-x");
       }},
      {"debugging a plugin",
       {"prog", "-sr_debug", "svc", "-sr_debugger", "dbg"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_EQ(text(p->debugPluginName), "svc");
         EXPECT_TRUE(p->privateRouter);
         EXPECT_FALSE(p->stopDebug);
       }},
      {"stopping a plugin's debugger",
       {"prog", "-sr_stop_debug", "svc"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_TRUE(p->stopDebug);
         EXPECT_EQ(text(p->debugPluginName), "svc");
         EXPECT_FALSE(p->privateRouter);
       }},
      {"router port in hexadecimal",
       {"prog", "-connect_servicerouter", "0x10"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_TRUE(p->routerGiven);
         EXPECT_EQ(p->routerPort, 16);
       }},
      {"router port and host",
       {"prog", "-sr_connect_servicerouter_port", "010", "-sr_connect_servicerouter_host", "h"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_TRUE(p->isRouterGiven());
         EXPECT_EQ(p->routerPort, 8);
         EXPECT_EQ(text(p->routerHost), "h");
       }},
      {"client start cookie and router directory",
       {"prog", "-sr_client_start_cookie", "7", "-sr_dir", "/tmp"},
       {"prog"},
       {},
       [](ServiceRouter_Proxy* p) {
         EXPECT_TRUE(p->clientStartCookieGiven);
         EXPECT_EQ(p->clientStartCookie, 7);
         char* full = gen_full_path("/tmp");
         EXPECT_EQ(text(p->getRouterDir()), full);
         gen_free_hook(full);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> storage = row.args;
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int32_t argc = static_cast<int32_t>(storage.size());
    auto* proxy = new ServiceRouter_Proxy;
    MessageSinkCapture capture;
    proxy->parseOptions(&argc, argv.data());
    std::vector<std::string> left;
    for (int32_t i = 0; i < argc; ++i) left.emplace_back(argv[i]);
    EXPECT_EQ(left, row.left);
    EXPECT_EQ(argv[argc], nullptr);
    std::vector<std::string> warnings;
    for (const CapturedMessage& m : capture.messages()) {
      EXPECT_EQ(m.code, 4);
      warnings.push_back(m.text);
    }
    EXPECT_EQ(warnings, row.warnings);
    row.check(proxy);
    proxy->release();
  }
}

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
