#include "shared/libcxxutil/ut_logspam.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/hosting/module_statics.h"
#include "shared/gen_spawn.h"
#include "shared/libcxxutil/ut_idle.h"
#include "support/fake_log_host.h"
#include "support/scoped_env.h"
#include "support/ut_clock_fake.h"

namespace {

std::vector<std::string> spam_texts(FakeLogHost& host) {
  std::vector<std::string> texts;
  for (const DecodedLogRecord& r : host.records_with_category("LogSpam")) texts.push_back(r.text);
  return texts;
}

// A limiter of the event-loop turns' kind (25 ms, 100 calls) on a fake
// clock; the shared counters start from zero in every test.
class LogSpamTest : public testing::Test {
 protected:
  void SetUp() override {
    host_.register_table();
    LogSpamLimiter::callsSinceRefresh = 0;
    LogSpamLimiter::cachedNow = 0;
    LogSpamLimiter::disableCounter = 0;
    FakeClock::set_msecs(kT0);
  }

  // n calls; the number of them answered true.
  static int call(LogSpamLimiter& limiter, int n) {
    int allowed = 0;
    for (int i = 0; i < n; ++i) allowed += limiter.allow() ? 1 : 0;
    return allowed;
  }
  // Starts the first window (100 calls) and disables the site with 100 more
  // calls within the window; returns at the disabling call's time.
  void disable(LogSpamLimiter& limiter) {
    ASSERT_EQ(call(limiter, 100), 100);
    ASSERT_EQ(call(limiter, 99), 99);
    ASSERT_FALSE(limiter.allow());
    ASSERT_FALSE(limiter.enabled);
  }

  static constexpr uint64_t kT0 = 13000000000000ull;  // ms since 1601, some day in 2012
  FakeClock clock_;
  FakeLogHost host_;
};

TEST_F(LogSpamTest, TheFirstHundredCallsOnlyStartTheFirstWindow) {
  LogSpamLimiter site("site", "Stats__site", 25, 100);
  EXPECT_EQ(call(site, 99), 99);
  EXPECT_EQ(site.windowStart, 0u);
  EXPECT_EQ(site.count, 99u);
  EXPECT_TRUE(site.allow());  // the 100th, all in the same millisecond
  EXPECT_TRUE(site.enabled);
  EXPECT_EQ(site.windowStart, kT0);
  EXPECT_EQ(site.count, 0u);
  EXPECT_EQ(site.blocked, 0u);
  EXPECT_TRUE(spam_texts(host_).empty());
}

TEST_F(LogSpamTest, AFullWindowWithinWindowMsDisablesOnItsLastCall) {
  struct Case {
    uint64_t elapsed;  // ms from the window's start to its 100th call
    bool disabled;
  };
  for (const Case c : {Case{0, true}, Case{25, true}, Case{26, false}}) {
    SCOPED_TRACE(testing::Message() << "window took " << c.elapsed << " ms");
    host_.clear();
    LogSpamLimiter::disableCounter = 0;
    FakeClock::set_msecs(kT0);
    LogSpamLimiter site("site", "Stats__site", 25, 100);
    ASSERT_EQ(call(site, 100), 100);
    EXPECT_EQ(call(site, 99), 99);
    FakeClock::advance_msecs(c.elapsed);
    EXPECT_EQ(site.allow(), !c.disabled);
    EXPECT_EQ(site.enabled, !c.disabled);
    EXPECT_EQ(site.blocked, c.disabled ? 1u : 0u);
    EXPECT_EQ(site.windowStart, kT0 + c.elapsed);  // a new window either way
    EXPECT_EQ(site.count, 0u);
    if (c.disabled) {
      EXPECT_EQ(spam_texts(host_), std::vector<std::string>{"1: site, logging disabled"});
    } else {
      EXPECT_TRUE(spam_texts(host_).empty());
    }
  }
}

TEST_F(LogSpamTest, AQuietWindowReenablesWithTheBlockedTotal) {
  LogSpamLimiter site("site", "Stats__site", 25, 100);
  disable(site);
  // Inside the window: blocked, and the window starts again at this call.
  FakeClock::advance_msecs(10);
  EXPECT_FALSE(site.allow());
  EXPECT_EQ(site.windowStart, kT0 + 10);
  FakeClock::advance_msecs(25);  // exactly at the end: not past it yet
  EXPECT_FALSE(site.allow());
  EXPECT_EQ(site.blocked, 3u);
  FakeClock::advance_msecs(26);
  EXPECT_TRUE(site.allow());
  EXPECT_TRUE(site.enabled);
  EXPECT_EQ(site.blocked, 3u);
  EXPECT_EQ(spam_texts(host_), (std::vector<std::string>{"1: site, logging disabled",
                                                         "1: site, logging enabled, 3 calls blocked"}));

  // A second round reports every call blocked so far, under a new number.
  host_.clear();
  site.count = 0;  // as a statistics report would
  FakeClock::advance_msecs(1000);
  disable(site);
  FakeClock::advance_msecs(26);
  EXPECT_TRUE(site.allow());
  EXPECT_EQ(spam_texts(host_), (std::vector<std::string>{"2: site, logging disabled",
                                                         "2: site, logging enabled, 4 calls blocked"}));
}

TEST_F(LogSpamTest, ASiteWhoseWindowTheSharedClockPassedComesBack) {
  LogSpamLimiter site("site", "Stats__site", 25, 100);
  LogSpamLimiter busy("busy", "Stats__busy", 25, 1000000);
  disable(site);
  // The site falls quiet; another site's calls carry the shared clock far
  // past the end of its window.
  FakeClock::advance_msecs(5000);
  EXPECT_EQ(call(busy, 101), 101);
  EXPECT_GT(LogSpamLimiter::cachedNow, site.windowStart + site.windowMs);
  // Its next call must still run the re-enable test.
  EXPECT_TRUE(site.allow());
  EXPECT_TRUE(site.enabled);
  EXPECT_EQ(spam_texts(host_), (std::vector<std::string>{"1: site, logging disabled",
                                                         "1: site, logging enabled, 1 calls blocked"}));
}

TEST_F(LogSpamTest, TooManyCallsSinceTheDisablingKeepTheSiteOff) {
  LogSpamLimiter site("site", "Stats__site", 25, 100);
  disable(site);
  // 100 calls, each within the window of the one before.
  for (int i = 0; i < 100; ++i) {
    FakeClock::advance_msecs(20);
    EXPECT_FALSE(site.allow());
  }
  FakeClock::advance_msecs(1000);
  EXPECT_FALSE(site.allow());  // quiet, but 101 calls counted since the disabling
  EXPECT_EQ(site.windowStart, FakeClock::msecs());
  site.count = 0;  // the statistics report restarts the count
  FakeClock::advance_msecs(26);
  EXPECT_TRUE(site.allow());
}

TEST_F(LogSpamTest, TheSharedClockIsReadOnEveryHundredAndFirstCall) {
  LogSpamLimiter a("a", "Stats__a", 25, 1000000), b("b", "Stats__b", 25, 1000000);
  EXPECT_EQ(call(a, 60), 60);
  FakeClock::advance_msecs(7);
  EXPECT_EQ(call(b, 40), 40);
  EXPECT_EQ(LogSpamLimiter::cachedNow, 0u);
  EXPECT_TRUE(a.allow());  // the 101st overall
  EXPECT_EQ(LogSpamLimiter::cachedNow, kT0 + 7);
  EXPECT_EQ(LogSpamLimiter::callsSinceRefresh, 0u);
}

TEST_F(LogSpamTest, ScopesAreWrittenOnlyWhenActive) {
  {
    LogScope inactive("quiet", false);
    EXPECT_FALSE(inactive.active);
  }
  EXPECT_TRUE(host_.records().empty());
  {
    LogScope active("void f()");
    LogScope alsoActive("void g()", true);
  }
  const std::vector<DecodedLogRecord> records = host_.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].type, KESTO_TYPE_SCOPE_BEGIN);
  EXPECT_EQ(records[0].category, "Stack");
  EXPECT_EQ(records[0].text, "void f()");
  EXPECT_EQ(records[1].type, KESTO_TYPE_SCOPE_BEGIN);
  EXPECT_EQ(records[1].text, "void g()");
  EXPECT_EQ(records[2].type, KESTO_TYPE_SCOPE_END);
  EXPECT_EQ(records[3].type, KESTO_TYPE_SCOPE_END);
  EXPECT_EQ(KestoLog_global_scope.depth, 0u);
}

// ---------------------------------------------------------------------------
// The statistics timer

TEST_F(LogSpamTest, TheStatisticsReportLogsAndResetsEachCount) {
  TVKLogStatsTimerListener* stats = module_log_stats_listener();
  ASSERT_EQ(stats, TVKLogStatsTimerListener::live());
  EXPECT_TRUE(stats->firesInNestedWait());
  auto* gone = new LogSpamLimiter("gone", "Stats__gone", 25, 100);
  LogSpamLimiter site("site", "Stats__site", 25, 100);
  EXPECT_NE(stats->limiters().findValue(gone), nullptr);
  EXPECT_NE(stats->limiters().findValue(&site), nullptr);
  call(*gone, 3);
  // A limiter that goes leaves the list: the next report must not read it.
  const int32_t before = stats->limiters().count;
  delete gone;
  EXPECT_EQ(stats->limiters().count, before - 1);
  EXPECT_NE(stats->limiters().findValue(&site), nullptr);
  call(site, 142);  // the window started at the 100th call
  ASSERT_EQ(site.count, 42u);
  stats->timerExpired(0);
  EXPECT_EQ(site.count, 0u);
  const std::vector<DecodedLogRecord> records = host_.records_with_category("Stats__site");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, 12);
  EXPECT_EQ(records[0].value, 42u);
  EXPECT_TRUE(host_.records_with_category("Stats__gone").empty());
}

// At load the statistics timer creates the process-wide notifier and
// registers there, unless ReportTVKLogStats is off. Each case runs in a fresh
// process, this program again with the child test selected, so nothing
// registered by other tests gets in the way.
const char kChildMode[] = "LPC2K_LOGSTATS_CHILD";
constexpr int kChildPassed = 42;

TEST(LogStatsAtLoad, ChildChecks) {
  const std::optional<std::string> mode = test_support::get_env(kChildMode);
  if (!mode) GTEST_SKIP() << "runs only as the child of LogStatsAtLoad.SwitchDecidesRegistration";
  TVKLogStatsTimerListener* stats = module_log_stats_listener();
  if (*mode == "on") {
    // Made at load: the listener is already there.
    ASSERT_NE(stats->getNotifier(), nullptr);
    IdleNotifier* notifier = IdleNotifier::getGlobalNotifier();
    EXPECT_EQ(stats->getNotifier(), notifier);
    EXPECT_EQ(notifier->getTimerInterval(stats), 1000);
    EXPECT_EQ(notifier->getClientCount(), 1);
  } else {
    EXPECT_EQ(stats->getNotifier(), nullptr);
    // Made now, by this call: it holds nothing.
    IdleNotifier* notifier = IdleNotifier::getGlobalNotifier();
    ASSERT_NE(notifier, nullptr);
    EXPECT_EQ(notifier->getTimerInterval(stats), -1);
    EXPECT_EQ(notifier->getClientCount(), 0);
    // Limiters still work.
    LogSpamLimiter site("site", "Stats__site", 25, 100);
    EXPECT_TRUE(site.allow());
  }
  std::fflush(stdout);
  std::_Exit(testing::Test::HasFailure() ? 1 : kChildPassed);
}

TEST(LogStatsAtLoad, SwitchDecidesRegistration) {
  if (test_support::get_env(kChildMode)) GTEST_SKIP() << "inside the child";
  const std::string self = testing::internal::GetArgvs()[0];
  for (const char* value : {"1", "0"}) {
    SCOPED_TRACE(testing::Message() << "TVK_GSW_ReportTVKLogStats=" << value);
    test_support::ScopedEnv sw("TVK_GSW_ReportTVKLogStats", value);
    test_support::ScopedEnv mode(kChildMode, value[0] == '1' ? "on" : "off");
    const char* argv[] = {self.c_str(), "--gtest_filter=LogStatsAtLoad.ChildChecks",
                          "--gtest_brief=1", nullptr};
    int32_t handle = 0;
    ASSERT_EQ(gen_spawn_argv(self.c_str(), argv, nullptr, &handle, -1, -1, -1, 0, nullptr), 1);
    int32_t code = -1;
    EXPECT_EQ(gen_wait_processes(&code, false, 0xFFFFFFFFu, &handle, 1), handle);
    EXPECT_EQ(code, kChildPassed);
  }
}

}  // namespace
