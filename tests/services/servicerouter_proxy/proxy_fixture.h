// A proxy of its own (not the process's global one) next to a fake router
// reachable over loopback, and helpers the proxy tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/hosting/service_factory.h"
#include "services/servicerouter_proxy/fake_router.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/indgensys.h"
#include "support/message_capture.h"

namespace sr_test {

inline std::vector<std::string> texts(const MessageSinkCapture& capture) {
  std::vector<std::string> out;
  for (const CapturedMessage& m : capture.messages()) out.push_back(m.text);
  return out;
}

// A zone of this test run, so runs do not meet each other's files.
inline std::string testZone(const char* what) {
  return std::string("srtest_") + std::to_string(gen_getpid()) + "_" + what;
}

// A factory that records what it is told and creates endpoints through a
// test callback.
class RecordingFactory : public ServiceFactory {
 public:
  RecordingFactory(ServiceRouter_Proxy* proxy, const char* name)
      : ServiceFactory(proxy, name, -1) {}
  STPSpecClass* create(STPTransport* transport, int32_t localRN, int32_t remoteRN) override {
    return make ? make(transport, localRN, remoteRN) : nullptr;
  }
  void serviceConnected(STPSpecClass* endpoint) override { connected.push_back(endpoint); }

  std::function<STPSpecClass*(STPTransport*, int32_t, int32_t)> make;
  std::vector<STPSpecClass*> connected;
};

// A log that notes whether anyone still uses it when it is deleted.
class TrackedLog : public STPLog {
 public:
  TrackedLog(std::vector<STPSpecClass*> holders, bool* deleted, bool* stillHeld)
      : holders(std::move(holders)), deleted(deleted), stillHeld(stillHeld) {}
  ~TrackedLog() override {
    *deleted = true;
    for (STPSpecClass* h : holders) {
      if (h->getSendLog() == this || h->getRecvLog() == this) *stillHeld = true;
    }
  }
  std::vector<STPSpecClass*> holders;
  bool* deleted;
  bool* stillHeld;
};

class JoinedProxy {
 public:
  explicit JoinedProxy(const FakeRouter::Options& options = FakeRouter::Options())
      : server(options), proxy(new ServiceRouter_Proxy) {}
  ~JoinedProxy() {
    proxy->release();
    EXPECT_EQ(STPTransport::getMessageDepth(), 0) << "a wait or send left the message depth raised";
  }
  JoinedProxy(const JoinedProxy&) = delete;
  JoinedProxy& operator=(const JoinedProxy&) = delete;

  // Joins the router by its port, as a plugin it launched would.
  bool join() {
    proxy->settings().routerPort = server.port;
    return proxy->connectOrLaunch(&server);
  }
  FakeRouter* router() { return server.router; }
  // Waits until the router has received n messages in all.
  bool receivedCount(size_t n) {
    return server.until([&] { return router()->received.size() >= n; });
  }

  RouterServer server;
  ServiceRouter_Proxy* proxy;
};

}  // namespace sr_test
