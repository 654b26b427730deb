// The driver base's parts beside dispatch: the idle-connection retry handler
// and the log scopes of requests and host functions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/flash/flash_test_util.h"
#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_host_seam.h"
#include "services/flash/flashdriver_server.h"
#include "support/fake_log_host.h"

namespace {

// Its rank is the sum of the target handles of banks 1 to `banks`, each
// asked of the host on the current server.
class Driver : public FlashDriver_Server {
 public:
  explicit Driver(int banks = 1) : FlashDriver_Server(nullptr, 0, 0), banks_(banks) {}
  void getDetectRank(int32_t* rank) override {
    *rank = 0;
    for (int bank = 1; bank <= banks_; ++bank) *rank += static_cast<int32_t>(fd_get_ti(bank));
  }

 private:
  int banks_;
};

std::vector<std::string> scopeTrail(const std::vector<DecodedLogRecord>& records) {
  std::vector<std::string> trail;
  for (const DecodedLogRecord& r : records) {
    if (r.type == KESTO_TYPE_SCOPE_BEGIN) trail.push_back("begin " + r.text);
    if (r.type == KESTO_TYPE_SCOPE_END) trail.push_back("end " + r.category);
  }
  return trail;
}

bool exchangeGetTi(void*, const std::string&, std::string* reply) {
  *reply = "ti:0x7 ";
  return true;
}

TEST(FlashServer, RequestAndNestedHostFunctionEachRunInTheirOwnScope) {
  FakeLogHost host;
  host.register_table();
  auto* driver = new Driver();
  flash_set_host_exchange(&exchangeGetTi, nullptr);
  auto msg = flash_test::incoming("get_detect_rank ");
  auto reply = flash_test::outgoing();
  driver->handleMessage(msg.get(), reply.get(), -1);
  flash_set_host_exchange(nullptr, nullptr);
  EXPECT_EQ(flash_test::body(reply.get()), "rank:0x7 ");
  EXPECT_EQ(scopeTrail(host.records()),
            (std::vector<std::string>{"begin FlashDriver[2,1]::msg_get_detect_rank",
                                      "begin FlashDriver[2,1]::send_get_ti",
                                      "end FlashDriver[2,1]::send_get_ti",
                                      "end FlashDriver[2,1]::msg_get_detect_rank"}));
  driver->release();
}

// A request for another endpoint that arrives while an operation waits for a
// host reply runs with that endpoint as the current server; the waiting
// operation's later host functions go out on its own endpoint again, and the
// server that was current before is current after both.
struct Nesting {
  Driver* inner;
  bool delivered = false;
};

bool exchangeDeliveringInner(void* context, const std::string&, std::string* reply) {
  auto* nesting = static_cast<Nesting*>(context);
  if (!nesting->delivered) {
    nesting->delivered = true;
    auto msg = flash_test::incoming("get_detect_rank ");
    nesting->inner->handleMessage(msg.get(), nullptr, -1);
  }
  *reply = "ti:0x7 ";
  return true;
}

TEST(FlashServer, ARequestArrivingDuringAHostWaitRunsOnItsOwnEndpoint) {
  auto* before = new Driver();
  auto* outer = new Driver(2);
  auto* inner = new Driver(2);
  flash_test::LineLog beforeLog, outerLog, innerLog;
  before->setLog(&beforeLog);
  outer->setLog(&outerLog);
  inner->setLog(&innerLog);
  Nesting nesting{inner};
  flash_set_host_exchange(&exchangeDeliveringInner, &nesting);
  currentFlashServer = before;
  auto msg = flash_test::incoming("get_detect_rank ");
  auto reply = flash_test::outgoing();
  outer->handleMessage(msg.get(), reply.get(), -1);
  flash_set_host_exchange(nullptr, nullptr);
  EXPECT_EQ(currentFlashServer, before);
  currentFlashServer = nullptr;
  EXPECT_EQ(flash_test::body(reply.get()), "rank:0xe ");
  auto sends = [](const flash_test::LineLog& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.lines) {
      if (line.rfind("SEND: get_ti", 0) == 0) out.push_back(line);
    }
    return out;
  };
  const std::vector<std::string> both = {"SEND: get_ti: bi:0x1\n", "SEND: get_ti: bi:0x2\n"};
  EXPECT_EQ(sends(outerLog), both);
  EXPECT_EQ(sends(innerLog), both);
  EXPECT_TRUE(beforeLog.lines.empty());
  for (Driver* d : {before, outer, inner}) {
    d->setLog(nullptr);
    d->release();
  }
}

TEST(FlashServer, IdleRetryHandlerStopsFirstOnAConnectionThatIsDown) {
  FakeLogHost host;
  host.register_table();
  auto* driver = new Driver();
  IdleConnRetryHandler* idle = driver->getIdleConnRetryHandler();
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->getWaitStepMs(), 500);
  EXPECT_EQ(idle->getTimeLimit(), 10000);

  // Connection up but no transport: the transport handler's own answer.
  idle->start();
  EXPECT_FALSE(idle->retryOp());
  // Connection down: its own answer, before the transport is looked at.
  driver->connectionDown();
  EXPECT_FALSE(idle->retryOp());
  std::vector<std::string> texts;
  for (const DecodedLogRecord& r : host.records()) {
    if (r.has_text && r.category == "retryOp") texts.push_back(r.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"bool STPRetryHandler::retryOp(): Transport dead",
                                             "bool IdleConnRetryHandler::retryOp(): Connection down"}));
  driver->release();
}

}  // namespace
