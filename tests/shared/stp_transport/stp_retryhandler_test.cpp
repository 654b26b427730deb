#include "shared/stp_transport/stp_retryhandler.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/stp_transport/stp_transport.h"
#include "support/fake_log_host.h"
#include "support/ut_clock_fake.h"

namespace {

const char kDead[] = "bool STPRetryHandler::retryOp(): Transport dead";

class Refuse : public RetryCondition {
 public:
  bool allowsRetry() override { return false; }
};

// Two transports linked in process without notify functions: each learns of
// the other's bytes only when it reads.
struct LinkedPair {
  LinkedPair() { linked = STPTransport::makeInProcessPair(&first, &second); }
  ~LinkedPair() {
    if (first != nullptr) first->decRef();
    if (second != nullptr) second->decRef();
  }
  LinkedPair(const LinkedPair&) = delete;
  LinkedPair& operator=(const LinkedPair&) = delete;
  bool linked = false;
  STPTransport* first = nullptr;
  STPTransport* second = nullptr;
};

class STPRetryHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    host_.register_table();
    RetryHandler::setTimeToDie(-1);
  }
  void TearDown() override { RetryHandler::setTimeToDie(-1); }

  std::vector<std::string> retryTexts() {
    std::vector<std::string> texts;
    for (const DecodedLogRecord& r : host_.records_with_category("retryOp")) {
      texts.push_back(r.text);
    }
    return texts;
  }

  FakeClock clock_;
  FakeLogHost host_;
};

TEST_F(STPRetryHandlerTest, ConstructorsKeepTransportAndLimit) {
  STPTransport* transport = new STPTransport();
  struct Case {
    const char* name;
    RetryHandler* handler;
    STPTransport* transport;
    int32_t limitMs;
  };
  const Case cases[] = {
      {"none", new STPRetryHandler(), nullptr, -1},
      {"encoded units", new STPRetryHandler(2), nullptr, 30000},
      {"default limit", new STPRetryHandler(-1), nullptr, 15000},
      {"transport", new STPRetryHandler(transport), transport, -1},
      {"transport and absolute", new STPRetryHandler(transport, 1005000), transport, 5000},
      {"timeout", new TimeoutSTPRetryHandler(transport, 10000), transport, 10000},
      {"timeout of 1 ms", new TimeoutSTPRetryHandler(nullptr, 1), nullptr, 1},
      {"largest encodable", new TimeoutSTPRetryHandler(transport, INT32_MAX - 1000000), transport,
       INT32_MAX - 1000000},
      // Beyond the encoding the sum would overflow: the limit keeps its size.
      {"beyond the encoding", new TimeoutSTPRetryHandler(transport, INT32_MAX), transport,
       INT32_MAX},
      // 0 + 1000000 would read as a unit count of many days.
      {"zero", new TimeoutSTPRetryHandler(transport, 0), transport, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* stp = static_cast<STPRetryHandler*>(c.handler);
    EXPECT_EQ(stp->getTransport(), c.transport);
    EXPECT_EQ(c.handler->getTimeLimit(), c.limitMs);
    EXPECT_FALSE(c.handler->reservedPredicate());
    delete c.handler;
  }
  transport->decRef();
}

// Without a transport the wait step is a pause and nothing can arrive, so no
// further step is allowed; a refusing condition is asked first.
TEST_F(STPRetryHandlerTest, WithoutTransportStepsAreRefused) {
  STPRetryHandler handler;
  handler.start();
  handler.wait();  // the 50 ms pause; returns
  EXPECT_FALSE(handler.retryOp());
  EXPECT_EQ(retryTexts(), std::vector<std::string>{kDead});

  host_.clear();
  Refuse refuse;
  handler.installRetryCondition(&refuse);
  EXPECT_FALSE(handler.retryOp());
  EXPECT_EQ(retryTexts(), std::vector<std::string>{
                              "bool RetryHandler::retryOp(): Retry condition blocked further attempts"});
  handler.uninstallRetryCondition(&refuse);
}

TEST_F(STPRetryHandlerTest, ConnectedTransportAllowsStepsAndEachStepReads) {
  LinkedPair pair;
  ASSERT_TRUE(pair.linked);
  STPRetryHandler handler(pair.second);
  handler.start();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(handler.retryOp());
  EXPECT_TRUE(retryTexts().empty());

  // The peer's packet is read by the wait step and nowhere else.
  pair.first->sendSync(2, 1);
  EXPECT_TRUE(pair.second->wantsRead());
  EXPECT_FALSE(pair.second->takeSync(2, 1));
  handler.wait();
  EXPECT_FALSE(pair.second->wantsRead());
  EXPECT_EQ(pair.first->sendBuffer().pending, 0);
  EXPECT_TRUE(pair.second->takeSync(2, 1));
  EXPECT_TRUE(handler.retryOp());
  handler.finish();
}

TEST_F(STPRetryHandlerTest, TransportDeadRefusesEvenWithTimeLeft) {
  // A transport that was never connected: its wait step fails at once with
  // its own status, and the handler still names the transport dead first.
  STPTransport* idle = new STPTransport();
  {
    TimeoutSTPRetryHandler handler(idle, 10000);
    handler.start();
    handler.wait();
    EXPECT_EQ(idle->getStatus()->code, 1);
    EXPECT_FALSE(handler.retryOp());
    EXPECT_EQ(retryTexts(), std::vector<std::string>{kDead});
  }
  idle->decRef();

  // A link that has just been closed.
  host_.clear();
  LinkedPair pair;
  ASSERT_TRUE(pair.linked);
  TimeoutSTPRetryHandler handler(pair.first, 10000);
  handler.start();
  EXPECT_TRUE(handler.retryOp());
  pair.first->close();
  ASSERT_TRUE(pair.first->isDown());
  FakeClock::advance_tick(1);
  EXPECT_FALSE(handler.retryOp());
  EXPECT_EQ(retryTexts(), std::vector<std::string>{kDead});
}

TEST_F(STPRetryHandlerTest, StatusErrorOfAnEarlierWaitRefuses) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {7, "[sendMessage]: reached timeout while waiting to send message"},
      {3, "[sendMessage]: invalid message header"},
      {8, "peer does not support 100% of it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    host_.clear();
    LinkedPair pair;
    ASSERT_TRUE(pair.linked);
    pair.first->getStatus()->set(c.code, c.text);
    STPRetryHandler handler(pair.first);
    handler.start();
    EXPECT_FALSE(handler.retryOp());
    // The status text goes in as an argument, never as the format.
    EXPECT_EQ(retryTexts(),
              std::vector<std::string>{std::string("bool STPRetryHandler::retryOp(): Transport error: ") +
                                       c.text});
    // Cleared, the same transport is usable again.
    pair.first->getStatus()->clear();
    EXPECT_TRUE(handler.retryOp());
  }
}

TEST_F(STPRetryHandlerTest, TimeoutRefusesFromItsLimitOn) {
  LinkedPair pair;
  ASSERT_TRUE(pair.linked);
  // Across the wrap of the 32-bit tick count as well.
  for (int32_t startAt : {1000, INT32_MAX - 4000}) {
    SCOPED_TRACE(startAt);
    host_.clear();
    FakeClock::set_tick(startAt);
    TimeoutSTPRetryHandler handler(pair.first, 10000);
    handler.start();
    FakeClock::advance_tick(9999);
    EXPECT_TRUE(handler.retryOp());
    FakeClock::advance_tick(1);
    EXPECT_FALSE(handler.retryOp());
    EXPECT_EQ(retryTexts(), std::vector<std::string>{"bool RetryHandler::retryOp(): Time limit exceeded"});
    // restart opens a new window.
    handler.restart();
    FakeClock::advance_tick(5000);
    EXPECT_TRUE(handler.retryOp());
  }
  // A limit of no time at all refuses the first question.
  TimeoutSTPRetryHandler none(pair.first, 0);
  none.start();
  EXPECT_FALSE(none.retryOp());
}

}  // namespace
