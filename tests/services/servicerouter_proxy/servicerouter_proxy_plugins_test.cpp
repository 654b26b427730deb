// Plugin launch and connect, name/value queries both ways, path resolution,
// the router's StartPlugin (refused, and launched as a real child with the
// environment put back) and StartLogging, against the fake router; and
// hostile router messages that must be refused without a crash or a hang.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/proxy_fixture.h"
#include "services/servicerouter_proxy/sr_forwarding_log.h"
#include "shared/gen_path.h"
#include "shared/gen_progdir.h"
#include "shared/indgen_alloc.h"
#include "shared/indgeninit.h"
#include "shared/indgensys.h"
#include "shared/libcxxutil/ut_command.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using sr_test::BodyWriter;
using sr_test::JoinedProxy;
using sr_test::pid;
using sr_test::RouterReceived;

// The value of the first field of a body, when it is a 32-bit one.
uint32_t firstWord(const std::vector<uint8_t>& body) {
  // Skips the four bytes in front of the value and joins the next four, lowest byte first: 05 00
  // 00 00 gives 5. The top byte is widened to uint32_t before the shift, because as a promoted int
  // it could run into the sign bit.
  return body[4] | (body[5] << 8) | (body[6] << 16) | (uint32_t{body[7]} << 24);
}

// The cookie of a launch request: after the argv record.
uint32_t wordAfterRecord(const std::vector<uint8_t>& body) {
  // The record's first word is its length in bytes, so its contents end at 8 + length. The next
  // field starts at a multiple of four, and its value lies four bytes further on. With length 10
  // the end is 18, rounded up to 20, and the cookie is in bytes 24 to 27.
  const uint32_t length = firstWord(body);
  size_t at = 8 + length;
  while (at % 4 != 0) ++at;
  return body[at + 4] | (body[at + 5] << 8) | (body[at + 6] << 16) |
         (uint32_t{body[at + 7]} << 24);
}

// Joins a proxy to the fake router before each test; a failed join is fatal, so the test body is
// then skipped. Messages to the proxy are written with the server's field ids through s().rid(),
// while bodies that come from the proxy are compared using pid(). Mixing the two would make fields
// unrecognisable.
class SrPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(j.join()); }
  sr_test::FakeRouter* router() { return j.router(); }
  const sr_test::RouterServer& s() { return j.server; }
  // Sends the answer that a waiting launch or connect looks for. The cookie decides which request
  // it belongs to; id becomes that call's result and errors its error text.
  void connected(uint32_t cookie, int32_t id, const char* errors) {
    router()->sendRaw("PluginConnectedEvent", BodyWriter()
                                                  .u4(s().rid("cookie"), cookie)
                                                  .u4(s().rid("pluginID"), id)
                                                  .str(s().rid("errors"), errors)
                                                  .bytes());
  }
  // Answers a question about a plugin's value. A null text is sent as a null string, which tells
  // the proxy that the plugin has no such value.
  void value(int32_t plugin, const char* name, const char* text) {
    router()->sendRaw("ValueOfNameOnPluginEvent", BodyWriter()
                                                      .u4(s().rid("plugin_id"), plugin)
                                                      .str(s().rid("name"), name)
                                                      .str(s().rid("value"), text)
                                                      .bytes());
  }
  JoinedProxy j;
};

TEST_F(SrPluginsTest, LaunchAndConnectAreAnsweredByTheirCookie) {
  // Nothing to launch: nothing is sent.
  char* error = nullptr;
  char* words[] = {const_cast<char*>(""), nullptr};
  // An empty first word and a null vector both give -1 and leave error untouched. That differs
  // from a failed connect, which sets a text the caller must free.
  EXPECT_EQ(j.proxy->requestPluginLaunch(words, 1, &j.server, false, &error, nullptr), -1);
  EXPECT_EQ(j.proxy->requestPluginLaunch(nullptr, 0, &j.server, false, &error, nullptr), -1);
  EXPECT_EQ(error, nullptr);

  router()->onReceive = [&](const RouterReceived& r) {
    if (r.name == "RequestPluginLaunch") {
      const uint32_t cookie = wordAfterRecord(r.body);
      connected(cookie + 50, 1, "not yours");  // another request's answer stays
      connected(cookie, 31, "first");
      connected(cookie, 32, "warned");  // the later answer replaces the earlier
    } else if (r.name == "RequestPluginConnect") {
      // The host string in front has no fixed length, so the cookie is found by counting back from
      // the end of the body.
      const size_t n = r.body.size();  // the cookie is the last field
      connected(r.body[n - 4] | (r.body[n - 3] << 8) | (r.body[n - 2] << 16) |
                    (uint32_t{r.body[n - 1]} << 24),
                40, "");
    }
  };
  // The single string is split into words, with the quoted part kept as one. A text can come with
  // a valid id: 32 is returned along with "warned", so error has to be freed after a success too.
  EXPECT_EQ(j.proxy->requestPluginLaunch("prog \"two words\" -x", &j.server, true, &error), 32);
  EXPECT_STREQ(error, "warned");
  gen_free_hook(error);
  const RouterReceived& launch = router()->received.back();
  // The proxy picks the cookie, so it is read back from the message and put into the expected
  // body; all other bytes are compared with fixed values.
  const uint32_t cookie = wordAfterRecord(launch.body);
  EXPECT_EQ(launch.body, BodyWriter()
                             .texts(pid("argv"), pid("count"), pid("data"),
                                    {"prog", "two words", "-x"})
                             .u4(pid("cookie"), cookie)
                             .u1(pid("client_start"), 1)
                             .str(pid("working_dir"), nullptr)
                             .bytes());
  // The answer with the foreign cookie must stay in the reply map, where the request it belongs to
  // could still find it.
  EXPECT_EQ(j.proxy->getPluginConnectReplies().count(static_cast<int32_t>(cookie) + 50), 1u);

  EXPECT_EQ(j.proxy->requestPluginConnect("plughost", 9000, &j.server, &error), 40);
  EXPECT_STREQ(error, "");
  gen_free_hook(error);
  // Launch and connect draw their cookies from one sequence, so this request carries the launch
  // cookie plus one.
  EXPECT_EQ(router()->received.back().body, BodyWriter()
                                                .str(pid("host"), "plughost")
                                                .u4(pid("port"), 9000)
                                                .u4(pid("cookie"), cookie + 1)
                                                .bytes());

  // A connect without a host fails before anything else, even without a router.
  auto* lone = new ServiceRouter_Proxy;
  // Launching is turned off so that this unjoined proxy does not try to start a router of its own.
  lone->settings().launchAllowed = false;
  for (const char* host : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(lone->requestPluginConnect(host, 1, nullptr, &error), -1);
    EXPECT_STREQ(error, "Invalid host specified.");
    gen_free_hook(error);
  }
  // With a usable host the call gets as far as the router and fails there, which shows that the
  // host is checked first.
  EXPECT_EQ(lone->requestPluginConnect("h", 1, nullptr, &error), -1);
  EXPECT_STREQ(error, "Unable to connect to ServiceRouter.");
  gen_free_hook(error);
  lone->release();
}

// Counts the requests that reach the router, so a value served from the proxy's memory can be told
// from one that was asked for again.
TEST_F(SrPluginsTest, ValuesOfOtherPluginsAreAskedOnceAndRemembered) {
  int32_t asked = 0;
  router()->onReceive = [&](const RouterReceived& r) {
    if (r.name != "RequestValueOfNameOnPlugin") return;
    ++asked;
    const auto plugin = static_cast<int32_t>(firstWord(r.body));
    if (plugin == 5) value(5, "cwd", "/plugin/five");
    if (plugin == 6) value(6, "secret", nullptr);  // not published
  };
  EXPECT_STREQ(j.proxy->getValueOfNameOnPlugin(5, "cwd", &j.server), "/plugin/five");
  // The working directory is the value named "cwd", so this is answered from the call above
  // without a new request.
  EXPECT_STREQ(j.proxy->getPluginWorkingDir(5, &j.server), "/plugin/five");
  EXPECT_EQ(j.proxy->getValueOfNameOnPlugin(6, "secret", &j.server), nullptr);
  EXPECT_EQ(j.proxy->getValueOfNameOnPlugin(6, "secret", &j.server), nullptr);
  // Four calls but two distinct questions. The null for "secret" is remembered as well; otherwise
  // plugin 6 would be asked twice and the count would be 3.
  EXPECT_EQ(asked, 2);
  // An answer is taken out of the waiting list once it has been used, so the list does not grow
  // with each question.
  EXPECT_TRUE(j.proxy->getValueAnswers().empty());

  // Paths of a peer resolve against its directory; URLs and absolute names stay.
  struct Case {
    int32_t plugin;
    const char* name;
    std::string expected;
  };
  // Plugin id -1 stands for no peer, so its expected path is the name expanded for this process,
  // while plugin 5 uses the "/plugin/five" learned above.
  char* local = gen_path_expand("rel/name");
  char* remote = gen_path_normalize(gen_path_resolve("/plugin/five", "rel/name"));
  const std::vector<Case> cases = {
      {5, "rel/name", remote},
      {-1, "rel/name", local},
      {5, "http://host/file", "http://host/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* resolved = j.proxy->resolvePathForPlugin(c.plugin, c.name, &j.server);
    EXPECT_EQ(resolved != nullptr ? std::string(resolved) : "", c.expected);
    gen_free_hook(resolved);
  }
  gen_free_hook(local);
  gen_free_hook(remote);
  EXPECT_EQ(j.proxy->resolvePathForPlugin(5, nullptr, &j.server), nullptr);
  // A connection of no record keeps the name as it came.
  auto* stranger = new sr_test::FakeRouter;
  char* same = j.proxy->resolvePathForConnection(stranger, "rel/name", &j.server);
  EXPECT_STREQ(same, "rel/name");
  gen_free_hook(same);
  stranger->release();

  // Without an answer the wait gives up with nothing.
  router()->onReceive = nullptr;
  // Allows five more waits from here, so a question that stays unanswered ends instead of hanging
  // the test. Plugin 8 has not been asked about before, so no remembered value can answer.
  j.server.limit = j.server.waits + 5;
  EXPECT_EQ(j.proxy->getValueOfNameOnPlugin(8, "cwd", &j.server), nullptr);
}

TEST_F(SrPluginsTest, QuestionsAboutOwnValuesAreAnsweredByTheLastMatchingResolver) {
  j.proxy->addNameValueResolver(new NameValueResolver("cwd", "/newer", false));
  j.proxy->addNameValueResolver(new NameValueResolver("colour", "blue", false));
  struct Case {
    const char* name;
    const char* value;
  };
  // The list runs newest first, so the constructor's "cwd" is the last match.
  for (const Case& c : std::vector<Case>{{"cwd", gen_getcwd()}, {"colour", "blue"},
                                         {"shape", nullptr}, {nullptr, nullptr}}) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(none)");
    const size_t before = router()->received.size();
    router()->sendRaw("ForwardedRequestValueOfNameOnPlugin",
                      BodyWriter()
                          .u4(s().rid("requesting_plugin_id"), 3)
                          .u4(s().rid("my_plugin_id"), 7)
                          .str(s().rid("name"), c.name)
                          .bytes());
    // The count was taken before sending, so this waits for the new response and back() cannot be
    // the one from the previous case.
    ASSERT_TRUE(j.receivedCount(before + 1));
    EXPECT_EQ(router()->received.back().name, "ValueOfNameOnPluginResponseEvent");
    // The requester's id 3 is echoed so that the router can pass the answer on, and the id the
    // question was addressed to, 7, comes back as plugin_id.
    EXPECT_EQ(router()->received.back().body, BodyWriter()
                                                  .u4(pid("requesting_plugin_id"), 3)
                                                  .u4(pid("plugin_id"), 7)
                                                  .str(pid("name"), c.name)
                                                  .str(pid("value"), c.value)
                                                  .bytes());
  }
}

// Covers both outcomes of StartPlugin: refusals are reported with the router's cookie, and a
// launch must leave this process with the directory and environment it had before.
TEST_F(SrPluginsTest, StartPluginLaunchesARealChildAndPutsTheEnvironmentBack) {
  test_support::TempDir dir;
  const std::string out = dir.join("args.txt");
  // One variable starts with a value and the other is absent, as putting them back differs for the
  // two. The scoped objects also restore both when the test ends.
  test_support::ScopedEnv kept("SRTEST_KEPT", "before");
  test_support::ScopedEnv unset("SRTEST_UNSET", nullptr);
  auto start = [&](std::vector<const char*> args, std::vector<const char*> envs) {
    router()->sendRaw("StartPlugin", BodyWriter()
                                         .texts(s().rid("args"), s().rid("count"),
                                                s().rid("data"), args)
                                         .u4(s().rid("cookie"), 77)
                                         .str(s().rid("working_dir"), dir.path().c_str())
                                         .texts(s().rid("envs"), s().rid("count"),
                                                s().rid("data"), envs)
                                         .bytes());
  };
  const std::string cwd = gen_getcwd();

  // Six words are refused.
  start({LPC2K_PROC_CHILD, "args", out.c_str(), "a", "b", "c"}, {});
  ASSERT_TRUE(j.server.until([&] { return router()->countOf("StartPluginEvent") == 1; }));
  EXPECT_EQ(router()->received.back().body,
            BodyWriter()
                .u4(pid("cookie"), 77)
                .u1(pid("success"), 0)
                .str(pid("error_message"),
                     "Invalid arguments specified when attempting to launch plugin.")
                .bytes());

  // Seven are launched in the working directory, with the router's variables
  // for the child only (a name given twice as well); an odd list of
  // variables changes none.
  for (const bool oddEnvs : {false, true}) {
    SCOPED_TRACE(oddEnvs ? "odd variables" : "paired variables");
    // Names and values alternate. SRTEST_KEPT is set twice, so the old values must be put back
    // with care: saving "before" and then "child" and restoring in that same order would leave
    // "child".
    std::vector<const char*> envs = {"SRTEST_KEPT", "child", "SRTEST_UNSET", "set",
                                     "SRTEST_KEPT", "again"};
    // Drops "again", which leaves five entries and a last name without a value.
    if (oddEnvs) envs.pop_back();
    const size_t before = j.proxy->getLaunchedPlugins().size();
    // The output name is relative this time, so the file appears in the temporary directory only
    // if the child really starts in working_dir.
    start({LPC2K_PROC_CHILD, "args", "args.txt", "a", "b", "c", "d"}, envs);
    ASSERT_TRUE(j.server.until([&] { return j.proxy->getLaunchedPlugins().size() == before + 1; }));
    EXPECT_EQ(std::string(gen_getcwd()), cwd);
    EXPECT_EQ(test_support::get_env("SRTEST_KEPT"), std::optional<std::string>("before"));
    // Unset before, empty after (or still unset when nothing was set).
    const std::optional<std::string> after = test_support::get_env("SRTEST_UNSET");
    EXPECT_TRUE(!after.has_value() || after->empty());
    UTCommand* child = j.proxy->getLaunchedPlugins().back().get();
    // Asserted because at() below throws when the child's id is not in the map.
    ASSERT_EQ(j.proxy->getLaunchedPluginNames().count(child->getChildId(false)), 1u);
    EXPECT_EQ(std::string(j.proxy->getLaunchedPluginNames().at(child->getChildId(false)).c_str()),
              std::string(gen_basename(LPC2K_PROC_CHILD)));
    // The child has to finish before its file is read, or the contents might be missing or
    // incomplete.
    EXPECT_TRUE(child->wait(-1));
    std::ifstream in(dir.join("args.txt"));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "a\nb\nc\nd\n");
  }
  EXPECT_EQ(router()->countOf("StartPluginEvent"), 1);  // success sends nothing

  // A program that cannot be started is reported, and so is a word list
  // with a word missing, which would launch with the words cut short.
  const size_t launched = j.proxy->getLaunchedPlugins().size();
  // Starts at 1 for the six-word refusal above, as the fake router keeps counting through the
  // whole test.
  int32_t refused = 1;
  for (const std::vector<const char*>& args :
       {std::vector<const char*>{"no_such_program_srtest", "1", "2", "3", "4", "5", "6"},
        std::vector<const char*>{LPC2K_PROC_CHILD, "args", "args.txt", nullptr, "b", "c", "d"}}) {
    SCOPED_TRACE(args[0]);
    start(args, {});
    ++refused;
    ASSERT_TRUE(j.server.until([&] { return router()->countOf("StartPluginEvent") == refused; }));
    EXPECT_EQ(router()->received.back().body,
              BodyWriter()
                  .u4(pid("cookie"), 77)
                  .u1(pid("success"), 0)
                  .str(pid("error_message"), "Unable to launch plugin.")
                  .bytes());
    // A failed start must not leave an entry among the launched plugins.
    EXPECT_EQ(j.proxy->getLaunchedPlugins().size(), launched);
  }
}

TEST_F(SrPluginsTest, StartLoggingForwardsTheLinesOfServiceConnectionsToTheRouter) {
  ScopedProgramName program("srtest_plugin");
  auto* connection = new sr_test::FakeRouter;  // any endpoint serves
  connection->attachTransport(j.proxy->getTransport(), 5, 6);
  // The connection has to be active before StartLogging arrives, since the test expects the proxy
  // to hand its new log to it.
  j.proxy->addActiveConnection(connection, false, 9, false, nullptr, nullptr);
  for (const bool full : {false, true}) {
    router()->sendRaw("StartLogging", BodyWriter().u1(s().rid("log_full_message"), full).bytes());
    // Checking for a log alone is not enough: in the second round the first log is still there, so
    // the wait also needs isGrowable() to match the flag just sent.
    ASSERT_TRUE(j.server.until([&] {
      return j.proxy->getProxyLog() != nullptr && j.proxy->getProxyLog()->isGrowable() == full;
    }));
    // The router connection keeps a log of its own; the service connection
    // has the forwarding one.
    EXPECT_NE(j.proxy->getSendLog(), j.proxy->getProxyLog());
    EXPECT_EQ(connection->getSendLog(), j.proxy->getProxyLog());
  }
  const size_t before = router()->received.size();
  STPLog* log = connection->getSendLog();
  // The text is framed by logStart and logEnd, and the finished line is expected at the router as
  // one LogMessageEvent.
  log->logStart(connection->logOriginator(), 0);
  log->append("a line\n");
  log->logEnd(connection->logOriginator(), 0);
  ASSERT_TRUE(j.receivedCount(before + 1));
  EXPECT_EQ(router()->received.back().name, "LogMessageEvent");
  const std::vector<uint8_t>& body = router()->received.back().body;
  // Skips the first eight bytes of the body, so that the text starts at the time stamp.
  const std::string text(body.begin() + 8, body.end());
  const std::string prefix = std::string(": ") + "srtest_plugin(" +
                             std::to_string(gen_getpid()) + "): " + "ServiceRouter(5,6): a line\n";
  EXPECT_NE(text.find(prefix), std::string::npos) << text;
  // The stamp takes 8 characters for the time, 1 for the point and 6 for the fraction, 15 in all,
  // so the separator is at offset 15.
  EXPECT_EQ(text.substr(15, 2), ": ") << text;  // after the HH:MM:SS.uuuuuu stamp
  // The proxy's record of the connection is removed before the test gives up its own reference.
  j.proxy->removeActiveConnection(connection);
  connection->release();
}

TEST_F(SrPluginsTest, HostileRouterMessagesAreRefusedWithoutACrashOrAHang) {
  // Counts beyond the elements present.
  router()->sendRaw("RNBlockReservedEvent", BodyWriter()
                                                .begin(s().rid("rn_list"))
                                                .u4(s().rid("count"), 100000)
                                                .counted(s().rid("data"), {90})
                                                .end()
                                                .bytes());
  // The claimed count of 7 would satisfy the seven-word minimum, but only two words follow. The
  // refusal shows that the words present are what counts.
  router()->sendRaw("StartPlugin", BodyWriter()
                                       .begin(s().rid("args"))
                                       .u4(s().rid("count"), 7)
                                       .u4(s().rid("count"), 7)
                                       .str(s().rid("data"), "only")
                                       .str(s().rid("data"), "two")
                                       .end()
                                       .u4(s().rid("cookie"), 5)
                                       .bytes());
  router()->sendRaw("ConnectionRequestedEvent",
                    BodyWriter()
                        .u4(s().rid("requesting_plugin_id"), 4)
                        .begin(s().rid("name_value_pairs"))
                        .u4(s().rid("count"), 0x7fffffff)
                        .u4(s().rid("count"), 0x7fffffff)
                        .str(s().rid("data"), "cwd")
                        .end()
                        .bytes());
  // An id outside the handled table, and a reply to no request.
  router()->sendRaw("PluginId", BodyWriter().u4(s().rid("plugin_id"), 99).bytes(), 1000);
  // Builds a reply to request number 0x7777, which the proxy has not sent. The test still owns the
  // message after sending it and deletes it.
  STPMessage* reply = STPTransport::newStandaloneReply(1, 2, 0x7777, 0x2);
  reply->buffer().putU8(0);
  STPTransportStatus st;
  j.server.link->sendMessage(reply, nullptr, &st);
  delete reply;
  // A last message shows that everything before it was read.
  router()->sendRaw("PluginId", BodyWriter().u4(s().rid("plugin_id"), 8).bytes());
  // Waiting for 8 also shows that the id 99, sent under the unknown message id, was not taken over
  // as the plugin id.
  ASSERT_TRUE(j.server.until([&] { return j.proxy->getPluginId() == 8; }));
  EXPECT_EQ(j.proxy->getSpareRNs().size(), 1u);  // the one route number present
  // These answers travel the other way and may arrive later than the plugin id is set, so they get
  // a wait of their own.
  ASSERT_TRUE(j.server.until([&] {
    return router()->countOf("StartPluginEvent") == 1 &&
           router()->countOf("ConnectionAcceptedEvent") == 1;
  }));
  for (const RouterReceived& r : router()->received) {
    // Two words: refused; and no factory for the connection: refused.
    if (r.name == "StartPluginEvent") {
      // The cookie field fills bytes 0 to 7 and four bytes precede the next value, so byte 12 is
      // the success flag.
      EXPECT_EQ(r.body[12], 0);
    }
    if (r.name == "ConnectionAcceptedEvent") {
      EXPECT_EQ(r.body.back(), 0);
    }
  }
  // The pair list held the name "cwd" without a value, so nothing may be recorded for plugin 4.
  EXPECT_TRUE(j.proxy->getPluginValues().empty());
  // None of the malformed messages may cost the proxy its router link.
  EXPECT_TRUE(j.proxy->isRouterLinkHealthy());
}

}  // namespace
