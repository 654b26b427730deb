// Test support for the service-router client: a fake router and the pieces
// to build its traffic, written from the protocol's published form (names,
// field kinds, body layout) and sharing no code with the client's plugin
// endpoint, its tables or its field walk.
//
// BodyWriter: raw binary bodies (tag word = field id << 8 | type code, values
//   aligned to 4 bytes from the start of the packet, 8-byte values high half
//   first), so the expected bytes of a send are written out by hand.
// FakeRouter: the router's end of the protocol on an STP endpoint, with its
//   own field-name list (extra names, so its ids differ from the plugin's)
//   and its own message tables; it records every message it receives with
//   its raw body, answers requests through a test callback and sends raw
//   bodies to the plugin.
// PumpHandler: a retry handler whose wait step services every transport of
//   the test, so both ends make progress on one thread.
// LoopbackLink: a connected pair of TCP transports on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/libcxxutil/ut_splay.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_log.h"
#include "shared/stp_transport/stp_specclass.h"
#include "shared/stp_transport/stp_transport.h"

namespace sr_test {

// The plugin protocol's field names in byte order (the plugin's ids).
inline const std::vector<std::string>& pluginFieldNames() {
  static const std::vector<std::string> names = {"_exec",
                                                 "_onSameHostAsCaller",
                                                 "_persistent",
                                                 "_pid",
                                                 "_pluginID",
                                                 "accept",
                                                 "args",
                                                 "argv",
                                                 "client_cookie",
                                                 "client_start",
                                                 "cookie",
                                                 "count",
                                                 "data",
                                                 "debug_format",
                                                 "debugger",
                                                 "debugger_opts",
                                                 "direct_connect",
                                                 "direct_connect_addr",
                                                 "direct_connect_port",
                                                 "do_debug",
                                                 "envs",
                                                 "error_message",
                                                 "error_msg",
                                                 "errors",
                                                 "found",
                                                 "history_buf_size",
                                                 "history_dir",
                                                 "host",
                                                 "hostname",
                                                 "is_shared_object",
                                                 "localRN",
                                                 "local_only",
                                                 "log_full_message",
                                                 "message",
                                                 "my_plugin_id",
                                                 "name",
                                                 "name_list",
                                                 "name_value_pairs",
                                                 "no_reuse",
                                                 "num_persistent",
                                                 "num_total",
                                                 "persistent",
                                                 "pluginID",
                                                 "plugin_id",
                                                 "plugin_info",
                                                 "plugin_name",
                                                 "plugin_pid",
                                                 "port",
                                                 "providingPluginID",
                                                 "reason",
                                                 "remoteRN",
                                                 "requesting_plugin_id",
                                                 "requesting_plugin_pid",
                                                 "rn",
                                                 "rn_list",
                                                 "serviceName",
                                                 "serviceRN",
                                                 "service_name",
                                                 "shared_object_name",
                                                 "shutdown_message",
                                                 "startup_if_not_running",
                                                 "success",
                                                 "trace",
                                                 "trace_filename",
                                                 "value",
                                                 "variable",
                                                 "wasAccepted",
                                                 "wasFound",
                                                 "working_dir"};
  return names;
}

inline int32_t indexOf(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int32_t>(i);
  }
  return -1;
}

// The plugin's own id of a field name.
inline int32_t pid(const char* name) { return indexOf(pluginFieldNames(), name); }

class BodyWriter {
 public:
  BodyWriter& u1(int32_t id, uint8_t v) {
    word(tag(id, 0x21));
    bytes_.push_back(v);
    return *this;
  }
  BodyWriter& u4(int32_t id, uint32_t v) { return word(tag(id, 0x24)).word(v); }
  BodyWriter& u8(int32_t id, uint64_t v) {
    return word(tag(id, 0x28)).word(static_cast<uint32_t>(v >> 32)).word(static_cast<uint32_t>(v));
  }
  // Length including the NUL, then the bytes; null: length 0.
  BodyWriter& str(int32_t id, const char* text) {
    word(tag(id, 0x10));
    if (text == nullptr) return word(0);
    const size_t n = std::strlen(text) + 1;
    word(static_cast<uint32_t>(n));
    bytes_.insert(bytes_.end(), text, text + n);
    return *this;
  }
  BodyWriter& begin(int32_t id) {
    word(tag(id, 0x40)).word(0);
    marks_.push_back(bytes_.size());
    return *this;
  }
  BodyWriter& end() {
    const size_t mark = marks_.back();
    marks_.pop_back();
    const uint32_t length = static_cast<uint32_t>(bytes_.size() - mark);
    for (int i = 0; i < 4; ++i) bytes_[mark - 4 + i] = static_cast<uint8_t>(length >> (8 * i));
    return *this;
  }
  // An array field holding a 32-bit count and 32-bit elements.
  BodyWriter& counted(int32_t id, const std::vector<uint32_t>& values) {
    word(tag(id, 0x50)).word(static_cast<uint32_t>(4 + 4 * values.size()));
    word(static_cast<uint32_t>(values.size()));
    for (uint32_t v : values) word(v);
    return *this;
  }
  // A text list record: count, count, each text as data.
  BodyWriter& texts(int32_t id, int32_t idCount, int32_t idData,
                    const std::vector<const char*>& items) {
    const auto n = static_cast<uint32_t>(items.size());
    begin(id).u4(idCount, n).u4(idCount, n);
    for (const char* t : items) str(idData, t);
    return end();
  }
  // Every word starts on a 4-byte boundary; the bytes skipped belong to no
  // field and are not counted in a record's length.
  BodyWriter& word(uint32_t w) {
    pad();
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return *this;
  }
  // The body as sent: padded to whole words.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out = bytes_;
    while (out.size() % 4 != 0) out.push_back(0);
    return out;
  }

 private:
  static uint32_t tag(int32_t id, uint32_t code) { return (static_cast<uint32_t>(id) << 8) | code; }
  BodyWriter& pad() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    return *this;
  }
  std::vector<uint8_t> bytes_;
  std::vector<size_t> marks_;
};

// The body of a received packet (without the terminating zero word).
inline std::vector<uint8_t> bodyOf(const STPMessage* msg) {
  const uint8_t* p = msg->packetBytes() + msg->receivedHeaderLength();
  std::vector<uint8_t> body(p, p + msg->bodyLength());
  // A sent body ends with the zero word that closes the top level.
  if (body.size() >= 4 &&
      std::all_of(body.end() - 4, body.end(), [](uint8_t b) { return b == 0; })) {
    body.resize(body.size() - 4);
  }
  return body;
}

// A log that keeps its finished lines.
class LineLog : public STPLog {
 public:
  std::vector<std::string> lines;

 protected:
  void writeLine(const char* line) override { lines.emplace_back(line); }
};

class PumpHandler : public RetryHandler {
 public:
  explicit PumpHandler(std::vector<STPTransport*> transports)
      : transports_(std::move(transports)) {}
  void wait() override {
    ++waits;
    SplayPtrSet set;
    for (STPTransport* t : transports_) set.insert(t);
    STPTransportStatus st;
    STPTransport::serviceFirst(200, &set, &st);
    set.clear();
  }
  bool retryOp() override { return waits < limit && RetryHandler::retryOp(); }
  // Services the transports until done() holds or the step limit is reached.
  bool until(const std::function<bool()>& done) {
    for (int32_t i = 0; i < limit && !done(); ++i) wait();
    return done();
  }
  int32_t waits = 0;
  int32_t limit = 2000;

 private:
  std::vector<STPTransport*> transports_;
};

struct LoopbackLink {
  STPTransport* plugin = nullptr;
  STPTransport* router = nullptr;
  LoopbackLink() {
    auto* s = new STPTransport;
    auto* c = new STPTransport;
    STPTransportStatus st;
    int32_t port = 0;
    const stp_socket listenSocket = STPTransport::getEphemeralListenSocket(&port, &st);
    EXPECT_EQ(st.code, 0) << st.message;
    s->startListenOnFD(listenSocket, &st);
    c->connect("127.0.0.1", port, &st);
    EXPECT_EQ(st.code, 0) << st.message;
    s->serviceOnce(10000, &st);
    EXPECT_TRUE(s->tryAccept(true, &st)) << st.message;
    plugin = c;
    router = s;
  }
  ~LoopbackLink() {
    plugin->decRef();
    router->decRef();
  }
  LoopbackLink(const LoopbackLink&) = delete;
  LoopbackLink& operator=(const LoopbackLink&) = delete;
};

// A message as the fake router got it.
struct RouterReceived {
  std::string name;
  int32_t id;     // the router's own handled id
  int32_t flags;  // header flags
  bool hadReply;
  std::vector<uint8_t> body;
};

class FakeRouter : public STPSpecClass {
 public:
  struct Options {
    // Names the router knows beyond the plugin's, and plugin names it lacks.
    std::vector<std::string> extraFields = {"AAA_first", "m_between", "zzz_last"};
    std::vector<std::string> missingFields;
    // Plugin-to-router messages the router does not handle.
    std::vector<std::string> missingMessages;
  };

  FakeRouter() : FakeRouter(Options()) {}
  explicit FakeRouter(const Options& options) {
    for (const std::string& n : pluginFieldNames()) {
      if (std::find(options.missingFields.begin(), options.missingFields.end(), n) ==
          options.missingFields.end()) {
        fields_.push_back(n);
      }
    }
    for (const std::string& n : options.extraFields) fields_.push_back(n);
    std::sort(fields_.begin(), fields_.end());
    for (const std::string& n : fields_) fieldPtrs_.push_back(n.c_str());
    // What the plugin sends: one-way 0x2, the three requests 0x1. The router
    // marks none of them 0x10, so the flags it records are the header's own
    // (a receiving endpoint adds its table's 0x10 to them).
    const std::vector<std::pair<std::string, uint32_t>> handled = {
        {"ConnectionAcceptedEvent", 0x2},
        {"DebugPlugin", 0x2},
        {"DropServiceConnection", 0x2},
        {"DumpPluginLog", 0x2},
        {"GetConnectedPluginInfo", 0x1},
        {"GetEnvironmentVariable", 0x1},
        {"LogMessageEvent", 0x2},
        {"NumPersistentServices", 0x1},
        {"PersistentService", 0x2},
        {"RegisterServiceList", 0x2},
        {"ReleaseRN", 0x2},
        {"RequestLocation", 0x2},
        {"RequestPluginConnect", 0x2},
        {"RequestPluginIdForService", 0x2},
        {"RequestPluginLaunch", 0x2},
        {"RequestServiceConnection", 0x2},
        {"RequestServiceRouterDisconnect", 0x2},
        {"RequestValueOfNameOnPlugin", 0x2},
        {"ReserveRNBlock", 0x2},
        {"SetEnvironmentVariable", 0x2},
        {"SetWorkingDir", 0x2},
        {"ShutdownNow", 0x2},
        {"StartPluginEvent", 0x2},
        {"ValueOfNameOnPluginResponseEvent", 0x2}};
    for (const auto& [name, flags] : handled) {
      if (std::find(options.missingMessages.begin(), options.missingMessages.end(), name) ==
          options.missingMessages.end()) {
        handledNames_.push_back(name);
        handledFlags_.push_back(flags);
      }
    }
    for (size_t i = 0; i < handledNames_.size(); ++i) {
      handled_.push_back({handledNames_[i].c_str(), "", static_cast<int32_t>(i), handledFlags_[i]});
    }
    sendNames_ = {"ConnectionDroppedEvent",
                  "ConnectionReplyEvent",
                  "ConnectionRequestedEvent",
                  "ForwardedRequestValueOfNameOnPlugin",
                  "LocationEvent",
                  "PluginConnectedEvent",
                  "PluginId",
                  "PluginIdForServiceReplyEvent",
                  "RNBlockReservedEvent",
                  "RequestLogDump",
                  "ShutdownNowEvent",
                  "StartLogging",
                  "StartPlugin",
                  "ValueOfNameOnPluginEvent"};
    for (size_t i = 0; i < sendNames_.size(); ++i) {
      sends_.push_back({sendNames_[i].c_str(), "", static_cast<int32_t>(i), 0x12});
    }
    setIdentity("ServiceRouter", "router", "1", 0);
    installTagNames(fieldPtrs_.data(), static_cast<int32_t>(fieldPtrs_.size()));
    installHandledTable(handled_.data(), static_cast<int32_t>(handled_.size()));
    installSendTable(sends_.data(), static_cast<int32_t>(sends_.size()));
  }

  int32_t defaultLocalRN() override { return 2; }
  int32_t defaultRemoteRN() override { return 1; }

  void handleBinaryMessage(STPMessage* msg, STPMessage* reply, int32_t id) override {
    RouterReceived r;
    r.id = id;
    r.name = id >= 0 && id < static_cast<int32_t>(handledNames_.size()) ? handledNames_[id] : "?";
    r.flags = msg->flags();
    r.hadReply = reply != nullptr;
    r.body = bodyOf(msg);
    received.push_back(r);
    if (reply != nullptr && answer) answer(r.name, reply);
    if (onReceive) onReceive(received.back());
  }

  // The router's own id of a field name (-1 when it lacks the name).
  int32_t rid(const char* name) const { return indexOf(fields_, name); }

  // Sends a router-to-plugin message with a raw body; messageId < 0 takes the
  // plugin's id of the name from negotiation.
  void sendRaw(const char* name, const std::vector<uint8_t>& body, int32_t messageId = -1) {
    int32_t id = messageId;
    if (id < 0) {
      const STPMessageSpec* entry = findOutgoing(name);
      id = entry != nullptr ? entry->id : -1;
    }
    STPMessage* msg =
        STPTransport::newServiceRequest(getLocalRN(), getRemoteRN(), STP_TYPE_BINARY, id, 0x2);
    for (uint8_t b : body) msg->buffer().putU8(b);
    STPTransportStatus st;
    getTransport()->sendMessage(msg, nullptr, &st);
    EXPECT_EQ(st.code, 0) << st.message;
    delete msg;
  }

  // Writes raw reply bytes into a reply packet.
  static void writeReply(STPMessage* reply, const std::vector<uint8_t>& body) {
    for (uint8_t b : body) reply->buffer().putU8(b);
  }

  // The names received so far, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const RouterReceived& r : received) out.push_back(r.name);
    return out;
  }
  int32_t countOf(const std::string& name) const {
    const std::vector<std::string> all = names();
    return static_cast<int32_t>(std::count(all.begin(), all.end(), name));
  }

  std::vector<RouterReceived> received;
  std::function<void(const std::string& name, STPMessage* reply)> answer;
  // Called after each message is recorded (the router's own reactions).
  std::function<void(const RouterReceived& message)> onReceive;

 private:
  std::vector<std::string> fields_;
  std::vector<const char*> fieldPtrs_;
  std::vector<std::string> handledNames_;
  std::vector<uint32_t> handledFlags_;
  std::vector<STPMessageSpec> handled_;
  std::vector<std::string> sendNames_;
  std::vector<STPMessageSpec> sends_;
};

// A router reachable over loopback: a listen socket on 127.0.0.1 whose
// first client gets the fake router's endpoint, which sends its NEGOTIATE at
// once and, after the plugin's, the plugin id. Its wait step services the
// router side's transports and turns the process's event loop, which drives
// the plugin's transports, so one thread moves both ends.
class RouterServer : public RetryHandler {
 public:
  explicit RouterServer(const FakeRouter::Options& options = FakeRouter::Options())
      : router(new FakeRouter(options)), listen(new STPTransport) {
    STPTransportStatus st;
    const stp_socket s = STPTransport::getEphemeralListenSocket(&port, &st, true);
    EXPECT_NE(s, STP_NO_SOCKET) << st.message;
    listen->startListenOnFD(s, &st);
    EXPECT_EQ(st.code, 0) << st.message;
  }
  ~RouterServer() override {
    router->release();
    if (link != nullptr) link->decRef();
    listen->decRef();
    for (STPTransport* t : extra) t->decRef();
  }
  RouterServer(const RouterServer&) = delete;
  RouterServer& operator=(const RouterServer&) = delete;

  void wait() override {
    ++waits;
    STPTransportStatus st;
    SplayPtrSet set;
    if (link != nullptr && !link->isDown()) set.insert(link);
    for (STPTransport* t : extra) {
      if (!t->isDown()) set.insert(t);
    }
    if (!set.empty()) STPTransport::serviceFirst(10, &set, &st);
    set.clear();
    // A listening transport is serviced on its own (its socket is not a link's).
    if (link == nullptr) listen->serviceOnce(10, &st);
    if (link == nullptr && listen->tryAccept(true, &st)) {
      link = listen;
      listen = new STPTransport;
      // The mirror of the plugin's end of a joined link (2 and 1).
      router->attachTransport(link, 1, 2);
      if (negotiates) router->sendNegotiate(false, nullptr, &st);
    }
    if (link != nullptr && router->isNegotiated() && !idSent && assignPluginId >= 0 &&
        !link->isDown()) {
      idSent = true;
      router->sendRaw("PluginId", BodyWriter().u4(router->rid("plugin_id"), assignPluginId).bytes());
    }
    if (IdleNotifier* loop = IdleNotifier::getGlobalNotifier()) {
      loop->notifySocketActivity(10, true, false);
    }
    if (onStep) onStep();
  }
  bool retryOp() override { return waits < limit && RetryHandler::retryOp(); }
  bool until(const std::function<bool()>& done) {
    for (int32_t i = 0; i < limit && !done(); ++i) wait();
    return done();
  }
  // A few steps for whatever is still on its way.
  void settle(int32_t steps = 10) {
    for (int32_t i = 0; i < steps; ++i) wait();
  }
  // The router goes away: its end of the link closes.
  void die() {
    if (link != nullptr) link->close();
  }
  // The router's field id of a name.
  int32_t rid(const char* name) const { return router->rid(name); }

  FakeRouter* router;
  STPTransport* listen;
  STPTransport* link = nullptr;  // the accepted plugin link
  std::vector<STPTransport*> extra;  // other router-side transports, one reference each
  int32_t port = 0;
  int32_t assignPluginId = 7;
  bool idSent = false;
  bool negotiates = true;  // false: the router never answers the plugin's NEGOTIATE
  std::function<void()> onStep;  // after each wait step
  int32_t waits = 0;
  int32_t limit = 500;
};

}  // namespace sr_test
