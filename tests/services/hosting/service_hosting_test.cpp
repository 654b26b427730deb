// The hosting registry and initializeService in this process (the test
// program links the module's code), where the load flag can be cleared and
// the registry's objects can be looked at directly.
#include "services/hosting/service_hosting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "services/hosting/module_statics.h"
#include "services/hosting/service_exports.h"
#include "services/hosting/service_factory.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_specclass.h"
#include "support/message_capture.h"
#include "wire.h"
#include "support/test_service_module/test_service.h"

namespace {

// Factories of this program: one that creates the test service, one that
// fails (and notes the transport it was given), one whose limit refuses.
int32_t g_refused_transport_id = 0;

class InProcessFactory : public ServiceFactory {
 public:
  InProcessFactory() : ServiceFactory("inproc_service", -1, true) {}
  STPSpecClass* create(STPTransport* t, int32_t localRN, int32_t remoteRN) override {
    return new TestService(t, localRN, remoteRN);
  }
};
class FailingFactory : public ServiceFactory {
 public:
  FailingFactory() : ServiceFactory("inproc_failing", -1, true) {}
  STPSpecClass* create(STPTransport* t, int32_t, int32_t) override {
    g_refused_transport_id = t->getId();
    return nullptr;
  }
};
class FullFactory : public ServiceFactory {
 public:
  FullFactory() : ServiceFactory("inproc_full", 0, true) {}
  STPSpecClass* create(STPTransport* t, int32_t localRN, int32_t remoteRN) override {
    return new TestService(t, localRN, remoteRN);
  }
};
InProcessFactory inProcessFactory;
FailingFactory failingFactory;
FullFactory fullFactory;

std::vector<int32_t> g_host_function_calls;
int32_t record_host_function(int32_t argument) {
  g_host_function_calls.push_back(argument);
  return 77;
}
void ignore_read(int32_t) {}

// A host's four counters and send buffer, and everything initializeService
// writes. The outputs start as junk so that a reset to null shows.
struct Host {
  int32_t offset = 0;
  int32_t pending = 0;
  int32_t capacity = 256;
  uint8_t buffer[256] = {};
  uint8_t* data = buffer;

  int32_t* offsetOut = reinterpret_cast<int32_t*>(1);
  int32_t* pendingOut = reinterpret_cast<int32_t*>(1);
  int32_t* capacityOut = reinterpret_cast<int32_t*>(1);
  uint8_t** dataOut = reinterpret_cast<uint8_t**>(1);
  void (*readOut)(int32_t) = &ignore_read;
  int32_t idOut = -5;

  int32_t create(const char* service, int32_t hostArgument = 9) {
    return initializeService(service, &offset, &pending, &capacity, &data, &ignore_read, 3,
                             &offsetOut, &pendingOut, &capacityOut, &dataOut, &readOut, &idOut,
                             &record_host_function, hostArgument, "/opt/host/bin/host");
  }
  bool outputsClear() const {
    return offsetOut == nullptr && pendingOut == nullptr && capacityOut == nullptr &&
           dataOut == nullptr && readOut == nullptr && idOut == 0;
  }
};

bool listener_registered(SocketListener* listener) {
  IdleNotifier* notifier = IdleNotifier::getGlobalNotifier();
  if (notifier == nullptr) return false;
  const SocketListenerTable& table = notifier->socketTable();
  for (int32_t i = 0; i < table.length; ++i) {
    if (table.listeners[i] == listener) return true;
  }
  return false;
}

TEST(ServiceHostingInProcess, MissingLoadFlagRefusesWithTheMessageAndTouchesNothing) {
  ASSERT_TRUE(module_load_flag()) << "the load-time object should have set it";
  SharedObjectServiceTable* registryBefore = SharedObjectServiceTable::getRegistry();
  module_set_load_flag_for_tests(false);
  Host host;
  int32_t result = 0;
  {
    MessageSinkCapture capture;
    result = host.create("inproc_service");
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].code, 3);
    EXPECT_EQ(capture.messages()[0].text, "_init not called in shared object.\n");
  }
  module_set_load_flag_for_tests(true);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(host.offsetOut, reinterpret_cast<int32_t*>(1));
  EXPECT_EQ(host.idOut, -5);
  EXPECT_EQ(SharedObjectServiceTable::getRegistry(), registryBefore);
}

TEST(ServiceHostingInProcess, FailedCreationClearsTheOutputsAndDestroysItsTransport) {
  struct Case {
    const char* service;
    bool reachesFactory;
  };
  const Case cases[] = {
      {"no such service", false},
      {"inproc_failing", true},
      {"inproc_full", false},  // the limit refuses before create
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    g_refused_transport_id = 0;
    Host host;
    EXPECT_EQ(host.create(c.service), -1);
    EXPECT_TRUE(host.outputsClear());
    EXPECT_EQ(g_refused_transport_id != 0, c.reachesFactory);
    if (c.reachesFactory) {
      EXPECT_EQ(STPTransport::findById(g_refused_transport_id), nullptr);
    }
    // The registry stays, without entries.
    ASSERT_NE(SharedObjectServiceTable::getRegistry(), nullptr);
    EXPECT_EQ(SharedObjectServiceTable::getRegistry()->size(), 0);
  }
  // A failure used no id.
  Host host;
  const int32_t id = host.create("inproc_service");
  EXPECT_EQ(id, SharedObjectServiceTable::getRegistry()->getLastId());
  shutdownService(id);
  EXPECT_EQ(SharedObjectServiceTable::getRegistry(), nullptr);
}

TEST(ServiceHostingInProcess, EntryHoldsTheEndpointOnceAndTheListenerTiesTheTransport) {
  Host host;
  const int32_t id = host.create("inproc_service", 41);
  ASSERT_EQ(id, 1);
  SharedObjectServiceTable* registry = SharedObjectServiceTable::getRegistry();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->size(), 1);

  HostedService* entry = registry->findEntry(id);
  ASSERT_NE(entry, nullptr);
  STPSpecClass* service = registry->findService(id);
  STPTransport* transport = registry->findTransport(id);
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(transport, service->getTransport());
  EXPECT_EQ(service->getRefCount(), 1);
  EXPECT_EQ(transport->getRefCount(), 2);
  EXPECT_EQ(service->getLocalRN(), 2);
  EXPECT_EQ(service->getRemoteRN(), 1);
  EXPECT_TRUE(transport->isInProcess());
  EXPECT_EQ(entry->listener->getTransport(), transport);
  EXPECT_TRUE(listener_registered(entry->listener));

  // The outputs describe the module transport's own send buffer and read
  // callback.
  EXPECT_EQ(host.pendingOut, &transport->sendBuffer().pending);
  EXPECT_EQ(host.offsetOut, &transport->sendBuffer().offset);
  EXPECT_EQ(host.capacityOut, &transport->sendBuffer().capacity);
  EXPECT_EQ(host.idOut, transport->getId());
  EXPECT_EQ(host.readOut, &STPTransport::readCallback);

  // The listener's turn: the host function with its argument, then a read
  // of what the host has pending.
  STPMessage discard(1, 2, STP_TYPE_DISCARD, 0, 0, 0, 0, 1);
  discard.setSerial(5);
  std::memcpy(host.buffer, discard.packetBytes(), static_cast<size_t>(discard.packetLength()));
  host.pending = discard.packetLength();
  g_host_function_calls.clear();
  EXPECT_TRUE(entry->listener->wantsRead());
  EXPECT_FALSE(entry->listener->isSocket());
  entry->listener->onReadable();
  EXPECT_EQ(g_host_function_calls, std::vector<int32_t>{41});
  EXPECT_EQ(host.pending, 0);
  EXPECT_EQ(host.offset, 0);

  EXPECT_EQ(negotiate(id + 1), 0);
  shutdownService(id + 1);  // unknown: nothing changes
  EXPECT_EQ(registry->size(), 1);

  const int32_t transportId = transport->getId();
  HostFuncListener* listener = entry->listener;
  shutdownService(id);
  EXPECT_EQ(SharedObjectServiceTable::getRegistry(), nullptr);
  EXPECT_EQ(STPTransport::findById(transportId), nullptr);
  EXPECT_FALSE(listener_registered(listener));
  shutdownService(id);  // no registry: nothing
}

// A host that shuts the service down from its read callback, while the
// negotiate export is sending the module's table: the endpoint must outlive
// every frame of the export (ASan reports the read of a freed one). The
// host's own table is in place beforehand, so the export has nothing to wait
// for once its send returns.
int32_t g_shutdown_on_read = 0;
void shutdown_on_read(int32_t) {
  const int32_t id = g_shutdown_on_read;
  g_shutdown_on_read = 0;
  if (id > 0) shutdownService(id);
}

TEST(ServiceHostingInProcess, ShutdownDuringNegotiationLeavesTheExportSafe) {
  Host host;
  const int32_t id =
      initializeService("inproc_service", &host.offset, &host.pending, &host.capacity, &host.data,
                        &shutdown_on_read, 3, &host.offsetOut, &host.pendingOut,
                        &host.capacityOut, &host.dataOut, &host.readOut, &host.idOut,
                        &record_host_function, 9, "/opt/host/bin/host");
  ASSERT_GT(id, 0);
  test_host::Header header;
  header.localRN = 1;
  header.remoteRN = 2;
  header.serial = 1;
  header.type = test_host::kTypeControl;
  header.messageId = test_host::kCtlNegotiate;
  test_host::NegotiateInfo table;
  table.name = "client";
  table.vstamp = "1";
  const std::vector<uint8_t> packet =
      test_host::encode_packet(header, test_host::encode_negotiate(table));
  ASSERT_LE(packet.size(), sizeof host.buffer);
  std::memcpy(host.buffer, packet.data(), packet.size());
  host.pending = static_cast<int32_t>(packet.size());
  host.readOut(host.idOut);

  g_shutdown_on_read = id;
  EXPECT_EQ(negotiate(id), 1);
  EXPECT_EQ(g_shutdown_on_read, 0);  // the host did shut it down
  const SharedObjectServiceTable* registry = SharedObjectServiceTable::getRegistry();
  EXPECT_TRUE(registry == nullptr || registry->findService(id) == nullptr);
}

}  // namespace
