// An independent host for a service module: loads the built module, resolves
// its four service exports and drives services through them at the wire level
// with its own send buffer, counters, read callback and packet code (wire.h).
// It shares nothing with the module's STP code, so the module's faults show.
//
//   test_host::TestHost host;
//   ASSERT_TRUE(host.load(path)) << host.error();
//   if (!host.has_service_exports()) GTEST_SKIP() << host.missing_exports();
//   int32_t id = host.create("service");
//   test_host::ServiceLink& link = host.link(id);
//   link.handle("ask_host", [](const test_host::Packet&, test_host::AsciiWriter& r) {
//     r.named_u32("value", 7);
//   });
//   ASSERT_TRUE(link.negotiate());
//   std::optional<test_host::Packet> reply =
//       link.request("ping", test_host::AsciiWriter().named_u32("x", 1));
//   EXPECT_TRUE(link.violations().empty());
//
// The host keeps the wire rules a peer relies on: it appends whole packets,
// calls the module's read callback after each send, takes all of the module's
// pending bytes in its read callback and then sets the module's pending count
// and offset to 0, and answers every module request that wants a reply, also
// from inside a module call. It checks the same rules of the module and lists
// every breach in violations(). Link-level packets (types 4, 5, 6) are only
// recorded; a request without a handler gets an empty reply when it wants one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace test_host {

using ReadCallback = void (*)(int32_t);
using HostFunction = int32_t (*)(int32_t);
using InitializeServiceFn = int32_t (*)(const char* service, int32_t* hostOffset,
                                        int32_t* hostPending, int32_t* hostCapacity,
                                        uint8_t** hostData, ReadCallback hostRead, int32_t hostId,
                                        int32_t** offsetOut, int32_t** pendingOut,
                                        int32_t** capacityOut, uint8_t*** dataOut,
                                        ReadCallback* readOut, int32_t* idOut,
                                        HostFunction hostFunction, int32_t hostArgument,
                                        const char* programPath);
using NegotiateFn = uint8_t (*)(int32_t id);
using DriveIdleFn = int32_t (*)(int32_t id);
using ShutdownServiceFn = void (*)(int32_t id);

// The four service exports of a module.
struct ServiceExports {
  InitializeServiceFn initializeService = nullptr;
  NegotiateFn negotiate = nullptr;
  DriveIdleFn driveIdle = nullptr;
  ShutdownServiceFn shutdownService = nullptr;

  bool complete() const {
    return initializeService != nullptr && negotiate != nullptr && driveIdle != nullptr &&
           shutdownService != nullptr;
  }
};

// What initializeService wrote into its outputs 8 to 13.
struct ModuleOutputs {
  int32_t* offset = nullptr;
  int32_t* pending = nullptr;
  int32_t* capacity = nullptr;
  uint8_t** data = nullptr;
  ReadCallback read = nullptr;
  int32_t id = 0;

  // All null and 0: nothing left that points into the module.
  bool clear() const {
    return offset == nullptr && pending == nullptr && capacity == nullptr && data == nullptr &&
           read == nullptr && id == 0;
  }
};

struct CreateOptions {
  // The argument the module passes to the host function; by default the
  // link's own read id. Must be unique among the live links.
  std::optional<int32_t> hostArgument;
  // The host function's result.
  int32_t hostFunctionResult = 0;
  // Argument 16; by default the running program's path.
  std::optional<std::string> programPath;
  // Initial size of the host's send buffer.
  int32_t initialCapacity = 128;
  // Move the send buffer to a new block on every send, so that a module that
  // keeps the data pointer instead of reading it through its address reads
  // freed memory (which the sanitizers report).
  bool relocateEverySend = true;
};

// The host's own side of the table exchange.
struct HostTable {
  std::string role = "client";
  std::optional<std::string> vstamp = "1";
  uint32_t negotiateFlags = 0;
  std::vector<std::string> tags;  // field names, sent sorted
};

// A request of the host to the module.
struct Request {
  int32_t type = kTypeAscii;
  int32_t messageId = -1;
  int32_t flags = kFlagsAsciiRequest;
  std::string body;
};

// Answers a module request by writing the reply's fields. A request that
// wants a reply gets one whether the handler writes anything or not; requests
// the handler sends go out in that request's chain, one level deeper.
using Handler = std::function<void(const Packet& request, AsciiWriter& reply)>;

class TestHost;

// Where the host reports misuse by its caller (an id that names no link, a
// create without exports). By default a line on stderr; tests route it to
// their framework's failure report. Null restores the default.
using FailureReporter = void (*)(const std::string& text);
void set_failure_reporter(FailureReporter reporter);

// One service created through initializeService: the host's send buffer and
// its four counters, the module's counters, everything received.
class ServiceLink {
 public:
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;
  ~ServiceLink();

  int32_t id() const { return id_; }            // the module's service id
  int32_t read_id() const { return readId_; }   // the id the module passes to our read callback
  int32_t host_argument() const { return hostArgument_; }
  const ModuleOutputs& module() const { return module_; }

  // ---- table exchange ----
  HostTable& table() { return table_; }
  // Registers a handler for module requests named `name` (first body word or
  // the id the host gave it in its table). flags go into the host's table
  // entry. Register before negotiate() so that the name is in the table.
  void handle(const std::string& name, Handler handler, uint32_t flags = kFlagReplyWanted);
  // Handler for control requests of the given id (2 and 3 have defaults).
  void handle_control(int32_t messageId, Handler handler);
  // Sends the host's table exchange (route numbers 1 to 2) and then calls the
  // export negotiate; true when it returned 1 and the module's table arrived.
  bool negotiate();
  // The two halves of negotiate(), for tests that order them differently.
  int32_t send_negotiate(bool notify = true);
  uint8_t call_negotiate();
  // The module's table as parsed from its table-exchange message.
  const std::optional<NegotiateInfo>& peer() const { return peer_; }
  const std::string& peer_text() const { return peerText_; }
  // The module's id for a message it handles, -1 when it does not list it.
  int32_t message_id(std::string_view name) const;
  // The id the host gave a handler name in its table, -1 when none.
  int32_t host_message_id(std::string_view name) const;

  // Called inside a handler: instead of its reply, the host sends bytes of
  // invalid framing, so that the module's end of the link closes (a link that
  // drops in the middle of a request).
  void drop_link_instead_of_reply() { dropRequested_ = true; }

  // ---- sending ----
  // Queues a request with a fresh serial and returns the serial. notify calls
  // the module's read callback at once, as a writer does after each send.
  int32_t send(const Request& request, bool notify = true);
  // Sends and then waits for the reply: after the module's read callback,
  // up to `rounds` turns of driveIdle (or, inside a module call, of reading
  // the module's output) until the reply to this serial has arrived.
  std::optional<Packet> request(const Request& request, int rounds = 16);
  // An ascii request by name: body = name + fields, message id from the
  // module's table (or -1 to have it found by name).
  std::optional<Packet> request(std::string_view name, const AsciiWriter& fields = AsciiWriter(),
                                int32_t flags = kFlagsAsciiRequest, int rounds = 16);
  // Places bytes in the send buffer as they are (hostile packets). When they
  // begin with a whole header, its serial counts as sent, so that a reply to
  // it is matched like any other.
  void send_bytes(const std::vector<uint8_t>& bytes, bool notify = true);
  // A header of a host request with the next serial, in a fresh chain (or,
  // inside a handler, in the chain of the request being handled).
  Header next_header(int32_t type, int32_t messageId, int32_t flags);
  // Calls the module's read callback with the module's id.
  void notify_module();

  // ---- receiving ----
  // When false, the host's read callback only counts the call and leaves the
  // module's bytes pending (so driveIdle sees output the host has not taken).
  void set_read_on_notify(bool read) { readOnNotify_ = read; }
  // Takes the module's pending bytes now, as the read callback does.
  void read_now();
  int read_callback_calls() const { return readCalls_; }
  // Every packet received, in order, and the replies by the serial answered.
  const std::vector<Packet>& received() const { return received_; }
  std::optional<Packet> reply_to(int32_t serial) const;
  // Received packets that are requests of the module (not replies).
  std::vector<Packet> module_requests() const;
  void clear_received();
  // The module's unread bytes (its pending count), -1 when unknown.
  int32_t module_pending() const;

  // ---- host function ----
  void set_host_function_result(int32_t result) { hostFunctionResult_ = result; }
  // Runs inside the host function, before it returns its result.
  void on_host_function(std::function<void()> hook) { hostFunctionHook_ = std::move(hook); }
  const std::vector<int32_t>& host_function_calls() const { return hostFunctionCalls_; }

  // ---- the export calls for this service ----
  int32_t drive_idle();
  void shutdown();  // shutdownService; afterwards no module counter is touched
  bool is_shut_down() const { return shutDown_; }

  // ---- the host's counters ----
  int32_t host_offset() const { return offset_; }
  int32_t host_pending() const { return pending_; }
  int32_t host_capacity() const { return capacity_; }
  const uint8_t* host_data() const { return data_; }

  // Breaches of the wire rules seen on the module's side (empty when none).
  const std::vector<std::string>& violations() const { return violations_; }

 private:
  friend class TestHost;
  ServiceLink(TestHost& host, int32_t readId, const CreateOptions& options);

  struct Chain {
    int32_t tag;
    int32_t depth;
  };

  static void read_callback(int32_t readId);
  static int32_t host_function(int32_t argument);

  void violation(std::string text);
  void append(const std::vector<uint8_t>& bytes);
  void take_module_bytes();
  void process_received();
  void dispatch(const Packet& p);
  void check_counters(const char* call);
  void send_reply(const Packet& request, const std::string& body);
  bool in_module_call() const { return moduleCalls_ > 0; }
  int32_t next_serial();
  std::vector<MessageEntry> host_entries() const;

  TestHost& host_;
  int32_t id_ = -1;
  int32_t readId_;
  int32_t hostArgument_;
  int32_t hostFunctionResult_;
  bool relocate_;
  ModuleOutputs module_;
  bool shutDown_ = false;

  // The host's send buffer and its four counters, owned here.
  int32_t offset_ = 0;
  int32_t pending_ = 0;
  int32_t capacity_ = 0;
  uint8_t* data_ = nullptr;
  // The values the module must leave alone.
  int32_t ownCapacity_ = 0;
  uint8_t* ownData_ = nullptr;

  HostTable table_;
  std::map<std::string, std::pair<Handler, uint32_t>> handlers_;
  std::map<int32_t, Handler> controlHandlers_;
  std::optional<NegotiateInfo> peer_;
  std::string peerText_;

  int32_t serial_ = 1;
  std::vector<Chain> chains_;  // request chains the host is handling

  int moduleCalls_ = 0;  // module frames on the stack below us
  bool readOnNotify_ = true;
  int readCalls_ = 0;
  std::vector<uint8_t> rx_;
  std::vector<Packet> received_;
  std::map<int32_t, Packet> replies_;
  std::map<int32_t, Header> sentRequests_;  // by serial, to check the replies

  bool dropRequested_ = false;
  std::vector<int32_t> hostFunctionCalls_;
  std::function<void()> hostFunctionHook_;
  std::vector<std::string> violations_;
};

class TestHost {
 public:
  TestHost();
  ~TestHost();  // shuts down every service it still holds
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Loads the module (it stays loaded until the process ends) and resolves
  // the four exports. False when the file does not load; a module that lacks
  // exports loads, and has_service_exports() then says false.
  bool load(const std::string& path);
  // Uses the given functions instead of a loaded module (fakes in tests).
  void use_exports(const ServiceExports& exports);
  bool has_service_exports() const { return exports_.complete(); }
  // The names of the missing exports, blank-separated ("" when none).
  std::string missing_exports() const;
  // Any symbol of the loaded module.
  void* symbol(const char* name) const;
  const ServiceExports& exports() const { return exports_; }
  const std::string& error() const { return error_; }

  // The tag origin of the host's request chains (upper 16 bits of its tags).
  void set_tag_origin(uint16_t origin) { tagOrigin_ = origin; }
  uint16_t tag_origin() const { return tagOrigin_; }

  // initializeService with a new link's buffers. Returns the module's id and
  // keeps the link under it, or -1 (the outputs are in last_outputs()).
  int32_t create(const std::string& serviceName, const CreateOptions& options = {});
  const ModuleOutputs& last_outputs() const { return lastOutputs_; }
  // The link of a created service (a test failure and a throw when none).
  ServiceLink& link(int32_t id);
  bool has_link(int32_t id) const { return links_.count(id) != 0; }

  // The plain exports, for ids the host did not create.
  uint8_t negotiate(int32_t id);
  int32_t drive_idle(int32_t id);
  void shutdown(int32_t id);  // also forgets the link of that id

  // Calls of the read callback or the host function with an id or argument
  // that names no live link (module faults), process-wide.
  static const std::vector<std::string>& stray_calls();

 private:
  friend class ServiceLink;
  int32_t next_tag();

  void* module_ = nullptr;
  uint16_t sequence_ = 0;
  ServiceExports exports_;
  std::string error_;
  uint16_t tagOrigin_ = 0x7e57;
  ModuleOutputs lastOutputs_;
  std::map<int32_t, std::unique_ptr<ServiceLink>> links_;
};

}  // namespace test_host
