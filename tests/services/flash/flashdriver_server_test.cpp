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

class Driver : public FlashDriver_Server {
 public:
  Driver() : FlashDriver_Server(nullptr, 0, 0) {}
  void getDetectRank(int32_t* rank) override {
    FlashDriver_server_Impl* saved = currentFlashServer;
    currentFlashServer = this;
    *rank = static_cast<int32_t>(fd_get_ti(1));
    currentFlashServer = saved;
  }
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
