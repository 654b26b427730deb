// The flash-driver endpoint against the independent test host over the
// in-process link: negotiation of both tables, host functions sent and
// answered, a driver operation that calls the host while it runs, and the
// failures of a host function the host lacks or a link that closes.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/flash/flash_test_util.h"
#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_server.h"
#include "services/hosting/module_statics.h"
#include "services/hosting/service_exports.h"
#include "services/hosting/service_hosting.h"
#include "support/fake_log_host.h"
#include "test_host.h"

namespace {

// The protocol as the host knows it, written from its description and not
// from the module's tables.
const char* const kHostFunctions[] = {
    "target_read", "target_readarray8", "target_write", "target_writearray8",
    "target_writearray16", "target_writearray32", "target_regread", "target_regwrite",
    "target_set_bp", "target_clear_bp", "target_pad_addr32", "target_ptr_bits", "target_run",
    "set_status_message", "print_string", "log_message", "get_ti", "get_bi", "get_arch_info",
    "set_arch_info", "set_device_ports", "get_base_address", "get_chip_bits", "get_device_bits",
    "mark_bank_setup", "is_bank_setup", "get_block_erase_timeout_s", "set_block_erase_timeout_s",
    "get_timed_block", "start_block_timer", "block_erase_elapsed_s", "set_ebr",
    "unlock_blocks_enabled", "bank_clear", "block_touched", "is_shadow_bank",
    "get_block_alignment", "get_agent_start_addr", "get_target_ram_bytes", "get_cpu_string",
    "set_big_endian", "is_big_endian", "get_block_buffer", "set_block_buffer", "f2_block_offset",
    "f2_block_address", "f2_block_size", "f2_block_valid", "f2_block_count", "f2_device_size",
    "svc_flash_version", "set_erased_val", "get_blank_map", "get_page_bytes"};
// The order matters: the table test expects each name's message id to equal its position here,
// from 0 for asynchronous_erase to 17 for verify. A name put in the middle shifts the ids after
// it.
const char* const kDriverRequests[] = {
    "asynchronous_erase", "blank_map", "block_crc", "block_erase_done", "block_erased",
    "copy_to_flash", "detect", "driver_valid", "driver_version", "find_chip_in_db",
    "get_agent_size", "get_detect_rank", "get_flash_type", "program_direct", "read_array",
    "reset", "start_block_erase", "verify"};

// detect asks the host for the bank's target handle while it runs.
class LinkDriver : public FlashDriver_Server {
 public:
  using FlashDriver_Server::FlashDriver_Server;
  // fd_get_ti finds its server through currentFlashServer, which the test does not set, so
  // detected becomes true only if the endpoint was made current for the operation and the nested
  // call came back with 0x55. The unnamed third bool is left unwritten.
  void detect(gadr, uint64_t bi, bool* detected, bool* algorithms, bool*, const char*) override {
    *detected = fd_get_ti(bi) == 0x55;
    *algorithms = true;
  }
};

class LinkOwner : public FlashDriver_ServiceOwner {
 public:
  // Called when the host creates the service. The transport and both numbers are handed on
  // unchanged to the base class through the inherited constructor.
  STPSpecClass* createService(STPTransport* t, int32_t localRN, int32_t remoteRN) override {
    return new LinkDriver(t, localRN, remoteRN);
  }
};
// Defined before the factory, which takes its address. Objects in one file are constructed in
// order, so the owner exists first.
LinkOwner g_owner;
// The name must match the one SetUp passes to host.create, by which the host asks for this
// service.
FlashDriver_ServiceFactory g_factory(&g_owner, "flash_link_test");

// Every test gets its own host and service. endpoint stays null until negotiateListing has run, so
// a test calls that before it uses the endpoint, and registers special handlers before that.
class FlashLink : public testing::Test {
 protected:
  void SetUp() override {
    module_log_stats_listener();
    host.use_exports({&initializeService, &negotiate, &driveIdle, &shutdownService});
    // Only a positive id stands for a created service. If the check below ends SetUp early, link
    // stays null, which is why TearDown tests it.
    id = host.create("flash_link_test");
    ASSERT_GT(id, 0);
    link = &host.link(id);
  }
  void TearDown() override {
    // Some tests make the endpoint current themselves. Clearing the global keeps the pointer from
    // reaching the next test.
    currentFlashServer = nullptr;
    if (link != nullptr) {
      EXPECT_TRUE(link->violations().empty());
    }
  }

  // Negotiates with handlers for the named host functions (empty replies
  // unless a test registered its own first).
  void negotiateListing(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      // A negative id means the host has no such function yet. Names already registered are
      // skipped, so a test's own handler is not replaced by the empty one.
      if (link->host_message_id(name) < 0)
        link->handle(name, [](const test_host::Packet&, test_host::AsciiWriter&) {});
    }
    ASSERT_TRUE(link->negotiate());
    // The registry hands back a more general type. The cast gives null if the service is missing
    // or of another class, which the next check catches.
    endpoint = dynamic_cast<FlashDriver_server_Impl*>(
        SharedObjectServiceTable::getRegistry()->findService(id));
    ASSERT_NE(endpoint, nullptr);
    // Attached after the negotiation, so the log holds only lines of the calls the test makes
    // itself.
    endpoint->setLog(&log);
  }

  test_host::TestHost host;
  test_host::ServiceLink* link = nullptr;
  int32_t id = -1;
  FlashDriver_server_Impl* endpoint = nullptr;
  flash_test::LineLog log;
};

TEST_F(FlashLink, BothTablesMapOntoTheHostsByName) {
  negotiateListing(std::vector<std::string>(std::begin(kHostFunctions), std::end(kHostFunctions)));
  ASSERT_EQ(endpoint->getSendCount(), 54);
  for (const char* name : kHostFunctions) {
    SCOPED_TRACE(name);
    const STPMessageSpec* entry = endpoint->findOutgoing(name);
    ASSERT_NE(entry, nullptr);
    // The id in the endpoint's table must be the one the host gave that name, so the two sides
    // need not list their functions in the same order.
    EXPECT_EQ(entry->id, link->host_message_id(name));
  }
  EXPECT_EQ(endpoint->getPeerOnlyCount(), 0);  // nothing the module lacks
  ASSERT_TRUE(link->peer().has_value());
  EXPECT_EQ(link->peer()->name, "server");
  EXPECT_EQ(link->peer()->vstamp, std::optional<std::string>("1"));
  for (int32_t i = 0; i < 18; ++i) {
    SCOPED_TRACE(kDriverRequests[i]);
    EXPECT_EQ(link->message_id(kDriverRequests[i]), i);
  }
}

TEST_F(FlashLink, HostFunctionGoesOutAsAStrictRequestAndItsReplyIsRead) {
  link->handle("get_ti", [](const test_host::Packet& request, test_host::AsciiWriter& reply) {
    // The handler answers 0x55 only for the exact expected body and 0x99 otherwise, so the check
    // of ti below also proves what was sent.
    reply.named_u64("ti", request.text() == "get_ti bi:0x000000007 " ? 0x55 : 0x99);
  });
  negotiateListing({"get_ti"});
  // Compared after the call, since sending and waiting must leave the reference count as it was.
  const int32_t refs = endpoint->getRefCount();
  uint64_t ti = 0;
  STPTransportStatus status;
  // The sender is called on the endpoint itself, so no current server is needed, and the outcome
  // comes back in status.
  endpoint->send_get_ti(7, &ti, nullptr, &status);
  EXPECT_EQ(status.code, 0) << status.message;
  EXPECT_EQ(ti, 0x55u);
  const std::vector<test_host::Packet> sent = link->module_requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().header.type, test_host::kTypeAscii);
  EXPECT_EQ(sent.back().header.flags, 0x41);
  EXPECT_EQ(sent.back().header.messageId, link->host_message_id("get_ti"));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"SEND: get_ti: bi:0x7\n",
                                                 "RECV: get_ti: ti:0x55\n"}));
  EXPECT_EQ(endpoint->getRefCount(), refs);
  EXPECT_EQ(endpoint->getHandlerDepth(), 0u);
}

TEST_F(FlashLink, DriverOperationCallsTheHostWhileItRuns) {
  link->handle("get_ti", [](const test_host::Packet&, test_host::AsciiWriter& reply) {
    reply.named_u64("ti", 0x55);
  });
  negotiateListing({"get_ti"});
  // The host's request is still open when detect sends get_ti back over the same link, so the
  // endpoint must handle a reply while it is running an operation.
  std::optional<test_host::Packet> reply = link->request(
      "detect",
      test_host::AsciiWriter().begin_named_struct("base").hex64(0x40000000).end_struct().named_u64(
          "bi", 3));
  ASSERT_TRUE(reply.has_value());
  // geometry_selected is 0x0 because detect does not write that flag, so the value must have been
  // cleared before the call.
  EXPECT_EQ(reply->text(), "detected:0x1 algorithms_selected:0x1 geometry_selected:0x0 ");
  // The server that was current during the operation must not remain so after it.
  EXPECT_EQ(currentFlashServer, nullptr);
}

TEST_F(FlashLink, HostFunctionTheHostLacksFailsBeforeAnythingIsSent) {
  // Only get_ti is offered, so svc_flash_version has no id on the host's side.
  negotiateListing({"get_ti"});
  const size_t before = link->module_requests().size();
  // Preset to 7 to show that a failed send resets the output to 0.
  int32_t version = 7;
  STPTransportStatus status;
  endpoint->send_svc_flash_version(&version, nullptr, &status);
  EXPECT_EQ(status.code, 8);
  EXPECT_STREQ(status.message, "[send]: sending a message the other side does not support");
  EXPECT_EQ(version, 0);
  EXPECT_EQ(log.lines, std::vector<std::string>{"SEND FAILED: svc_flash_version ([send]: sending "
                                                "a message the other side does not support)\n"});
  // An unchanged count proves that the refusal came from the endpoint's own table and not from an
  // answer of the host.
  EXPECT_EQ(link->module_requests().size(), before);
  // The flat form reads that as a host of the first version.
  currentFlashServer = endpoint;
  EXPECT_EQ(fd_svc_flash_version(), 1);
}

TEST_F(FlashLink, LinkClosingDuringTheWaitRestoresTheEndpointAndReportsTheFailure) {
  link->handle("target_read", [this](const test_host::Packet&, test_host::AsciiWriter& reply) {
    STPTransportStatus ignored;
    // Closing inside the handler hits the moment when the sender is waiting for its reply. The 1
    // written as val afterwards must not reach the caller, who gets 0.
    endpoint->getTransport()->close(&ignored);
    reply.named_u64("val", 1);
  });
  negotiateListing({"target_read"});
  const int32_t refs = endpoint->getRefCount();
  currentFlashServer = endpoint;
  // Registered before the call so that both the begin and the end record of the sender's scope are
  // caught.
  FakeLogHost records;
  records.register_table();
  FlashDriverEinfoBuf einfo{};
  EXPECT_EQ(fd_target_read(1, 0x40000000, 32, &einfo), 0u);
  EXPECT_EQ(einfo.id, -1);
  // the transport's own text of the failure
  EXPECT_EQ(einfo.str[0], '[') << einfo.str;
  EXPECT_EQ(endpoint->getRefCount(), refs);
  EXPECT_EQ(endpoint->getHandlerDepth(), 0u);
  EXPECT_EQ(log.lines.size(), 1u);  // the SEND line, no RECV line
  int32_t begun = 0;
  int32_t ended = 0;
  // The scope's name stands in the text of a begin record but in the category of an end record, so
  // the two are matched on different fields. One of each shows that the failed wait still left its
  // scope.
  for (const DecodedLogRecord& r : records.records()) {
    if (r.type == KESTO_TYPE_SCOPE_BEGIN && r.text == "FlashDriver[2,1]::send_target_read") ++begun;
    if (r.type == KESTO_TYPE_SCOPE_END && r.category == "FlashDriver[2,1]::send_target_read") ++ended;
  }
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(ended, 1);  // the call's scope was closed
}

}  // namespace
