// SharedObjectConnection against the test copy of the module: the client's
// own transport and endpoint (this program's code) talking to the service in
// the loaded library through its four exports.
#include "shared/stp_transport/stp_sharedobject.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/stp_transport/stp_specclass.h"
#include "shared/stp_transport/stp_transport.h"
#include "support/message_capture.h"
#include "support/test_service_module/test_service.h"
#include "support/test_os.h"

namespace {

// The library path without its suffix.
std::string without_suffix(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

std::string texts(const MessageSinkCapture& capture) {
  std::string all;
  for (const CapturedMessage& m : capture.messages()) all += m.text;
  return all;
}

class SharedObjectConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = new TestServiceClient(); }
  void TearDown() override { client_->release(); }

  TestServiceClient* client_ = nullptr;
};

TEST_F(SharedObjectConnectionTest, OpensNegotiatesAndServesBothDirections) {
  auto* connection = new SharedObjectConnection();
  MessageSinkCapture capture;
  ASSERT_TRUE(connection->open(LPC2K_TEST_SERVICE_MODULE, kTestServiceName, client_))
      << texts(capture);
  EXPECT_TRUE(capture.messages().empty()) << texts(capture);
  EXPECT_STREQ(connection->getLibraryFileName(), LPC2K_TEST_SERVICE_MODULE);
  EXPECT_GE(connection->getServiceId(), 1);
  const int32_t loopbackId = connection->getLoopbackId();
  EXPECT_GE(loopbackId, 1);
  EXPECT_EQ(SharedObjectConnection::findLoopbackConnection(loopbackId), connection);

  // The client is attached as the mirror of the service and negotiated.
  EXPECT_TRUE(client_->isNegotiated());
  EXPECT_EQ(client_->getTransport(), connection->getTransport());
  EXPECT_EQ(client_->getLocalRN(), 1);
  EXPECT_EQ(client_->getRemoteRN(), 2);
  EXPECT_STREQ(client_->getPeerName(), "server");
  // Its send table took the service's ids.
  EXPECT_EQ(client_->getSendMessages()[kTestRelay].id, 2);

  EchoReply echo;
  ASSERT_TRUE(client_->note("one"));
  ASSERT_TRUE(client_->echo("hello", 42, {1, 2, 3}, &echo));
  EXPECT_EQ(echo.id, kTestEcho);
  EXPECT_EQ(echo.text, "hello");
  EXPECT_EQ(echo.value, 42u);
  EXPECT_EQ(echo.notes, 1u);
  EXPECT_EQ(echo.count, 3u);
  EXPECT_EQ(echo.sum, 6u);

  // The service asks this side back while it handles the request.
  uint32_t answer = 0;
  uint32_t ok = 0;
  ASSERT_TRUE(client_->relay(5, &answer, &ok));
  EXPECT_EQ(answer, 5 + kAskHostOffset);
  EXPECT_EQ(ok, 1u);
  EXPECT_EQ(client_->askHostCount(), 1);

  // Nothing is pending on either side.
  EXPECT_EQ(connection->getDriveIdle()(connection->getServiceId()), 0);
  EXPECT_EQ(SharedObjectConnection::loopbackHostFunction(loopbackId), 0);

  STPTransport* transport = connection->getTransport();
  transport->incRef();  // kept to look at it after the connection is gone
  delete connection;
  EXPECT_EQ(SharedObjectConnection::findLoopbackConnection(loopbackId), nullptr);
  EXPECT_EQ(SharedObjectConnection::loopbackHostFunction(loopbackId), 0);

  // The service and its counters are gone; the client, which this test still
  // holds, must not reach them: its link is down.
  EXPECT_FALSE(transport->wantsRead());
  EXPECT_TRUE(transport->isDown());
  STPTransportStatus status;
  EXPECT_FALSE(client_->echo("late", 1, {}, nullptr, &status));
  EXPECT_EQ(status.code, STP_STATUS_CLOSED);
  transport->decRef();
}

TEST_F(SharedObjectConnectionTest, LibraryIsFoundUnderEachNameForm) {
  // Copies of the test module named <stem>.dll and <stem>.so, opened by their
  // stem. Windows itself adds ".dll" to a name without a suffix.
  struct Case {
    const char* stem;
    const char* loadedSuffix;
  };
  const Case cases[] = {
      {"svc_dll", test_support::is_windows() ? "" : ".dll"},
      {"svc_so", ".so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string stem = std::string(LPC2K_NAME_FORMS_DIR) + "/" + c.stem;
    TestServiceClient* client = new TestServiceClient();
    auto* connection = new SharedObjectConnection();
    MessageSinkCapture capture;
    EXPECT_TRUE(connection->open(stem.c_str(), kTestServiceName, client)) << texts(capture);
    EXPECT_EQ(std::string(connection->getLibraryFileName()), stem + c.loadedSuffix);
    EXPECT_TRUE(client->isNegotiated());
    delete connection;
    client->release();
  }
}

TEST_F(SharedObjectConnectionTest, FailuresEndWithTheirMessage) {
  struct Case {
    const char* what;
    std::string library;
    const char* service;
    const char* message;  // "" for none
  };
  const Case cases[] = {
      {"no library under any name", without_suffix(LPC2K_TEST_SERVICE_MODULE) + "_missing",
       kTestServiceName, ""},
      {"no service exports", LPC2K_SHLIB_FIXTURE, kTestServiceName,
       "Failed to get pointer to initialize function.\n"},
      {"driveIdle missing", LPC2K_PARTIAL_EXPORTS_FIXTURE, kTestServiceName,
       "Failed to get pointer to driveIdle function.\n"},
      {"unknown service", LPC2K_TEST_SERVICE_MODULE, "no such service",
       "Unable to get handle to shared object transport.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* connection = new SharedObjectConnection();
    MessageSinkCapture capture;
    EXPECT_FALSE(connection->open(c.library.c_str(), c.service, client_));
    if (*c.message == '\0') {
      EXPECT_TRUE(capture.messages().empty()) << texts(capture);
      EXPECT_EQ(connection->getLibraryFileName(), nullptr);
    } else {
      ASSERT_EQ(capture.messages().size(), 1u) << texts(capture);
      EXPECT_EQ(capture.messages()[0].code, 3);
      EXPECT_EQ(capture.messages()[0].text, c.message);
    }
    const int32_t loopbackId = connection->getLoopbackId();
    if (loopbackId != 0) {
      // Entered in the loopback map although the service was refused.
      EXPECT_EQ(SharedObjectConnection::findLoopbackConnection(loopbackId), connection);
    }
    delete connection;
    if (loopbackId != 0) {
      EXPECT_EQ(SharedObjectConnection::findLoopbackConnection(loopbackId), nullptr);
    }
    EXPECT_FALSE(client_->isNegotiated());
  }
}

}  // namespace
