/*
 * Plays the host's side of a packet exchange with a service module and records where the module
 * breaks the rules. TestHost holds the module's entry points and the links by id; each ServiceLink
 * owns the buffer the module reads and keeps pointers to the module's own buffer. Outgoing packets
 * pass through append and notify_module, incoming ones through take_module_bytes, process_received
 * and dispatch, which may answer at once and so re-enter the module. A link needs
 * initializeService first, and shutdown drops its module pointers. Breaches go to the link's
 * violations, misuse of the host to the failure reporter.
 */
#include "test_host.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <stdexcept>

#include "module_library.h"

namespace test_host {

namespace {

// Route numbers of the host's end and of a hosted service.
constexpr int32_t kHostRN = 1;
constexpr int32_t kServiceRN = 2;

// The module calls back through plain functions with a 32-bit value, so the
// live links are found through these maps.
std::map<int32_t, ServiceLink*>& links_by_read_id() {
  static std::map<int32_t, ServiceLink*> m;
  return m;
}
// Kept apart from the read ids because a test may choose the host argument freely; without a
// choice it equals the read id.
std::map<int32_t, ServiceLink*>& links_by_argument() {
  static std::map<int32_t, ServiceLink*> m;
  return m;
}
// Collects callbacks whose id or argument belongs to no live link, since there is no link to
// charge them to. The list is shared by the hosts in the process.
std::vector<std::string>& stray() {
  static std::vector<std::string> v;
  return v;
}
// Read ids start well away from the module's own small ids, so that a module
// passing the wrong one is caught.
int32_t g_nextReadId = 101;

void print_failure(const std::string& text) { std::fprintf(stderr, "test host: %s\n", text.c_str()); }
// Never null: set_failure_reporter puts print_failure back when given null, so fail calls it
// without a test.
FailureReporter g_reporter = &print_failure;

void fail(const std::string& text) { g_reporter(text); }

// The cast makes negative values print as their bit pattern: -1 gives 0xffffffff.
std::string hex_text(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  return buf;
}

// Raises a count while it lives, so nested callbacks add up and the count comes back down even
// when a handler throws.
struct Scope {
  int& n;
  explicit Scope(int& count) : n(count) { ++n; }
  ~Scope() { --n; }
};

}  // namespace

void set_failure_reporter(FailureReporter reporter) {
  g_reporter = reporter != nullptr ? reporter : &print_failure;
}

// ---- ServiceLink ------------------------------------------------------------

ServiceLink::ServiceLink(TestHost& host, int32_t readId, const CreateOptions& options)
    : host_(host),
      readId_(readId),
      hostArgument_(options.hostArgument.value_or(readId)),
      hostFunctionResult_(options.hostFunctionResult),
      relocate_(options.relocateEverySend) {
  // The floor of 8 also keeps the doubling in append going: from a capacity of 0 it would never
  // end.
  capacity_ = std::max<int32_t>(options.initialCapacity, 8);
  data_ = new uint8_t[static_cast<size_t>(capacity_)]();
  // The own copies hold what the host itself last set; check_counters compares the shared fields
  // with them.
  ownCapacity_ = capacity_;
  ownData_ = data_;
  links_by_read_id()[readId_] = this;
  if (links_by_argument().count(hostArgument_) != 0)
    fail("host argument " + std::to_string(hostArgument_) + " is already used by a live link");
  // Both registrations happen before initializeService runs, so a callback made during that call
  // already finds its link.
  links_by_argument()[hostArgument_] = this;
  // The control requests a host answers without being told.
  controlHandlers_[kCtlInterface] = [this](const Packet&, AsciiWriter& reply) {
    // Reads handlers_ when the request arrives, so handlers added after construction are listed
    // too.
    reply.begin_named_array("msgs", static_cast<int32_t>(handlers_.size()));
    for (const auto& [name, entry] : handlers_) {
      reply.begin_struct().named_raw("name", name).named_quoted_raw("fmt", "").end_struct();
    }
    reply.end_array();
  };
  // Does nothing, so a sync request that wants a reply gets an empty one.
  controlHandlers_[kCtlSync] = [](const Packet&, AsciiWriter&) {};
}

ServiceLink::~ServiceLink() {
  links_by_read_id().erase(readId_);
  auto it = links_by_argument().find(hostArgument_);
  // A later link with the same argument takes over the entry, so it is erased only while it still
  // points here.
  if (it != links_by_argument().end() && it->second == this) links_by_argument().erase(it);
  delete[] data_;
}

void ServiceLink::violation(std::string text) { violations_.push_back(std::move(text)); }

// A second handler for the same name replaces the first. Adding a new name can shift the ids,
// which are positions in handlers_, so the handlers should be in place before send_negotiate tells
// the module the table.
void ServiceLink::handle(const std::string& name, Handler handler, uint32_t flags) {
  handlers_[name] = {std::move(handler), flags};
}

void ServiceLink::handle_control(int32_t messageId, Handler handler) {
  controlHandlers_[messageId] = std::move(handler);
}

// Numbers the handlers from 0 in the order handlers_ is walked. host_message_id and dispatch count
// the same way, and the three must stay in step.
std::vector<MessageEntry> ServiceLink::host_entries() const {
  std::vector<MessageEntry> entries;
  int32_t id = 0;
  for (const auto& [name, entry] : handlers_) entries.push_back({id++, name, entry.second});
  return entries;
}

int32_t ServiceLink::host_message_id(std::string_view name) const {
  int32_t id = 0;
  for (const auto& entry : handlers_) {
    if (entry.first == name) return id;
    ++id;
  }
  return -1;
}

// Looks in the table the module sent. The answer is -1 until that table has arrived and parsed,
// and for a name it does not list.
int32_t ServiceLink::message_id(std::string_view name) const {
  if (!peer_) return -1;
  for (const MessageEntry& m : peer_->msgs)
    if (m.name == name) return m.id;
  return -1;
}

int32_t ServiceLink::next_serial() {
  // Incremented first; 0 is skipped, so a fresh link's first serial is 2.
  ++serial_;
  if (serial_ == 0) serial_ = 1;
  return serial_;
}

Header ServiceLink::next_header(int32_t type, int32_t messageId, int32_t flags) {
  Header h;
  h.localRN = kHostRN;
  h.remoteRN = kServiceRN;
  h.serial = next_serial();
  h.type = type;
  h.messageId = messageId;
  h.flags = flags;
  // Outside a handler a request opens a new chain with a fresh tag at depth 1. Inside one it
  // continues the chain of the request being handled: while a request of depth 1 is handled, the
  // host's own requests go out with the same tag at depth 2.
  if (chains_.empty()) {
    h.tag = host_.next_tag();
    h.depth = 1;
  } else {
    h.tag = chains_.back().tag;
    h.depth = chains_.back().depth + 1;
  }
  return h;
}

void ServiceLink::append(const std::vector<uint8_t>& bytes) {
  // A send may come from inside a module call: check what the module did so
  // far before the host's own change hides it.
  check_counters("a module call");
  // The offset is left out because a new block starts at 0. With capacity 8, offset 4, 2 bytes
  // pending and 3 to add, 4 + 5 passes 8, so the data moves; the need is only 5, so the new block
  // keeps the size of 8.
  const size_t need = static_cast<size_t>(pending_) + bytes.size();
  // With relocate_ set the block moves on each send, so a module has to read the data pointer anew
  // each time instead of keeping it.
  if (relocate_ || static_cast<size_t>(offset_) + need > static_cast<size_t>(capacity_)) {
    int32_t newCapacity = capacity_;
    while (static_cast<size_t>(newCapacity) < need) newCapacity *= 2;
    uint8_t* block = new uint8_t[static_cast<size_t>(newCapacity)]();
    std::memcpy(block, data_ + offset_, static_cast<size_t>(pending_));
    delete[] data_;
    data_ = block;
    capacity_ = newCapacity;
    offset_ = 0;
  }
  std::memcpy(data_ + offset_ + pending_, bytes.data(), bytes.size());
  pending_ += static_cast<int32_t>(bytes.size());
  // Recorded after the host's own change, so that the next check does not blame the module for it.
  ownCapacity_ = capacity_;
  ownData_ = data_;
}

// Run after calls into the module. Capacity and data pointer are the host's alone to change, while
// the module may move offset and pending within the capacity. Each breach is recorded and then
// repaired so the link can go on; an impossible offset or count is reset to 0, which drops the
// unread bytes.
void ServiceLink::check_counters(const char* call) {
  if (capacity_ != ownCapacity_ || data_ != ownData_) {
    violation(std::string("the module changed the host's capacity or data pointer in ") + call);
    // Put them back so that the host frees its own block.
    capacity_ = ownCapacity_;
    data_ = ownData_;
  }
  if (offset_ < 0 || pending_ < 0 || offset_ + pending_ > capacity_) {
    violation(std::string("the host's offset and pending count are out of range after ") + call);
    offset_ = 0;
    pending_ = 0;
  }
}

void ServiceLink::notify_module() {
  // Before initializeService has returned there is no read function yet, so the bytes just wait in
  // the buffer.
  if (shutDown_ || module_.read == nullptr) return;
  module_.read(module_.id);
  check_counters("the module's read callback");
}

int32_t ServiceLink::send(const Request& request, bool notify) {
  const Header h = next_header(request.type, request.messageId, request.flags);
  // Recorded before the module is notified, because the reply may arrive inside that very call and
  // dispatch looks the serial up here.
  sentRequests_[h.serial] = h;
  append(encode_packet(h, request.body));
  if (notify) notify_module();
  return h.serial;
}

// Sends bytes as they stand, so a test can send malformed packets. When a whole header is there,
// its serial, type, flags, tag and depth are read from their fixed offsets, so that a reply can
// still be matched. Shorter input goes out unrecorded.
void ServiceLink::send_bytes(const std::vector<uint8_t>& bytes, bool notify) {
  if (bytes.size() >= static_cast<size_t>(kHeaderBytes)) {
    Header h;
    h.serial = static_cast<int32_t>(get_u32le(bytes.data() + 16));
    h.type = static_cast<int32_t>(get_u32le(bytes.data() + 24));
    h.flags = static_cast<int32_t>(get_u32le(bytes.data() + 32));
    h.tag = static_cast<int32_t>(get_u32le(bytes.data() + 36));
    h.depth = static_cast<int32_t>(get_u32le(bytes.data() + 40));
    if (h.type != kTypeReply) sentRequests_[h.serial] = h;
  }
  append(bytes);
  if (notify) notify_module();
}

// A reply takes a new serial of its own but repeats the request's tag and depth. It is built
// without next_header, which would open a new chain or go one level deeper.
void ServiceLink::send_reply(const Packet& request, const std::string& body) {
  Header h;
  h.localRN = kHostRN;
  h.remoteRN = kServiceRN;
  h.serial = next_serial();
  h.replyTo = request.header.serial;
  h.type = kTypeReply;
  h.messageId = -1;
  h.flags = 0;
  h.tag = request.header.tag;
  h.depth = request.header.depth;
  append(encode_packet(h, body));
  notify_module();
}

// The tags are sorted in a copy, leaving table_ as the test set it. The packet is one-way and not
// entered in sentRequests_, so a reply to it is reported as answering a serial never sent.
int32_t ServiceLink::send_negotiate(bool notify) {
  NegotiateInfo info;
  info.name = table_.role;
  info.vstamp = table_.vstamp;
  info.flags = table_.negotiateFlags;
  info.tags = table_.tags;
  std::sort(info.tags.begin(), info.tags.end());
  info.msgs = host_entries();
  const Header h = next_header(kTypeControl, kCtlNegotiate, kFlagOneWay);
  append(encode_packet(h, encode_negotiate(info)));
  if (notify) notify_module();
  return h.serial;
}

uint8_t ServiceLink::call_negotiate() {
  if (shutDown_ || host_.exports_.negotiate == nullptr) return 0;
  const uint8_t result = host_.exports_.negotiate(id_);
  check_counters("negotiate");
  return result;
}

// The host's table is delivered before the module's negotiate is called. Success needs both a
// result of exactly 1 and a parsed table from the module, which dispatch stores in peer_.
bool ServiceLink::negotiate() {
  send_negotiate(true);
  const uint8_t result = call_negotiate();
  if (result > 1) violation("negotiate returned " + std::to_string(result));
  return result == 1 && peer_.has_value();
}

// Returns a copy, which stays valid after clear_received.
std::optional<Packet> ServiceLink::reply_to(int32_t serial) const {
  auto it = replies_.find(serial);
  if (it == replies_.end()) return std::nullopt;
  return it->second;
}

// Sends, then gives the module up to the given number of rounds to answer. A reply that came
// during the send itself costs no round. The result is empty when the rounds run out or the link
// is shut down.
std::optional<Packet> ServiceLink::request(const Request& r, int rounds) {
  const int32_t serial = send(r, true);
  for (int i = 0; i < rounds; ++i) {
    if (replies_.count(serial) != 0) break;
    if (shutDown_) break;
    // driveIdle must not be entered from inside a module call; there the
    // module's output is taken directly.
    if (in_module_call()) {
      // Reading first makes room in the module's buffer; the notification then lets it continue
      // with what is still pending on the host's side.
      read_now();
      notify_module();
    } else {
      drive_idle();
      read_now();
    }
  }
  return reply_to(serial);
}

// Builds a text request whose body starts with the message name, followed by the fields. The id
// comes from the module's table and is -1 when the name is not listed.
std::optional<Packet> ServiceLink::request(std::string_view name, const AsciiWriter& fields,
                                           int32_t flags, int rounds) {
  Request r;
  r.type = kTypeAscii;
  r.messageId = message_id(name);
  r.flags = flags;
  r.body = AsciiWriter().word(name).str() + fields.str();
  return request(r, rounds);
}

// The call is counted before the other checks, so one that comes after shutdown or while reading
// is switched off still shows in readCalls_.
void ServiceLink::read_callback(int32_t readId) {
  auto it = links_by_read_id().find(readId);
  if (it == links_by_read_id().end()) {
    stray().push_back("read callback with unknown id " + std::to_string(readId));
    return;
  }
  ServiceLink& link = *it->second;
  ++link.readCalls_;
  if (link.shutDown_) {
    link.violation("read callback after shutdownService");
    return;
  }
  // With reading switched off, the bytes stay in the module's buffer until read_now fetches them.
  if (!link.readOnNotify_) return;
  Scope inside(link.moduleCalls_);
  link.take_module_bytes();
}

// The argument is recorded before the hook runs, and the scope marks the hook as running inside a
// module call. An argument without a live link is noted as stray and answered with 0.
int32_t ServiceLink::host_function(int32_t argument) {
  auto it = links_by_argument().find(argument);
  if (it == links_by_argument().end()) {
    stray().push_back("host function with unknown argument " + std::to_string(argument));
    return 0;
  }
  ServiceLink& link = *it->second;
  link.hostFunctionCalls_.push_back(argument);
  if (link.hostFunctionHook_) {
    Scope inside(link.moduleCalls_);
    link.hostFunctionHook_();
  }
  return link.hostFunctionResult_;
}

void ServiceLink::read_now() {
  if (shutDown_) return;
  take_module_bytes();
}

// -1 means that there is no counter to read, as opposed to 0 for an empty buffer.
int32_t ServiceLink::module_pending() const {
  if (shutDown_ || module_.pending == nullptr) return -1;
  return *module_.pending;
}

void ServiceLink::take_module_bytes() {
  if (module_.pending == nullptr || module_.offset == nullptr || module_.capacity == nullptr ||
      module_.data == nullptr)
    return;
  const int32_t n = *module_.pending;
  // An empty buffer is accepted before the other counters are looked at, so its data pointer may
  // be null.
  if (n == 0) return;
  const int32_t off = *module_.offset;
  const int32_t cap = *module_.capacity;
  const uint8_t* data = *module_.data;
  // The sum is formed in 64 bits: offset 2147483647 with 1 byte pending gives 2147483648 and fails
  // the test instead of wrapping to a negative number.
  if (n < 0 || off < 0 || cap < 0 || static_cast<int64_t>(off) + n > cap || data == nullptr) {
    violation("the module's counters are inconsistent: offset " + std::to_string(off) +
              " pending " + std::to_string(n) + " capacity " + std::to_string(cap));
    return;
  }
  // Copy first, then release the module's buffer (pending, then offset), then
  // handle the copy: handling may re-enter the module, which may write anew.
  rx_.insert(rx_.end(), data + off, data + off + n);
  *module_.pending = 0;
  *module_.offset = 0;
  process_received();
  // The module has to hand over whole packets. A remainder is reported and dropped, so that the
  // next read starts on a packet boundary.
  if (!rx_.empty()) {
    violation("the module's pending bytes ended in a partial packet (" +
              std::to_string(rx_.size()) + " bytes)");
    rx_.clear();
  }
}

void ServiceLink::process_received() {
  // Each packet leaves rx_ before it is handled, so a nested read (from a
  // module call made while handling) continues with the next one in order.
  for (;;) {
    const Frame f = check_frame(rx_.data(), rx_.size());
    if (f.status == FrameStatus::kInvalid) {
      violation("the module sent an invalid packet header");
      rx_.clear();
      return;
    }
    // Too few bytes for a packet is no error here; what remains is left in rx_ for
    // take_module_bytes to judge.
    if (f.status == FrameStatus::kNeedMore || f.consumed > rx_.size()) return;
    Packet p;
    p.header = f.header;
    const uint8_t* body = rx_.data() + f.bodyOffset;
    p.body.assign(body, body + f.header.bodyLength);
    // Erased only after the body has been copied, since body points into rx_.
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(f.consumed));
    dispatch(p);
  }
}

// Records the packet, checks its header, then sorts it by type: replies are stored for reply_to,
// link-level packets end there, and requests go to a handler and are answered if they ask for it.
// Breaches are noted without stopping, so one bad packet may yield several. The reference p is the
// caller's own copy, so nested packets that make received_ grow do not disturb it.
void ServiceLink::dispatch(const Packet& p) {
  received_.push_back(p);
  const Header& h = p.header;
  const std::string where = "packet type " + std::to_string(h.type) + " id " +
                            std::to_string(h.messageId) + " serial " + std::to_string(h.serial);
  if (!p.well_formed()) violation(where + ": header length, body length or zero word wrong");
  if (h.localRN != kServiceRN || h.remoteRN != kHostRN)
    violation(where + ": route numbers " + std::to_string(h.localRN) + " to " +
              std::to_string(h.remoteRN));
  if (h.serial == 0) violation(where + ": serial 0");

  if (h.type == kTypeReply) {
    // A reply is matched through the serial it answers and must repeat that request's tag and
    // depth.
    auto sent = sentRequests_.find(h.replyTo);
    if (h.messageId != -1) violation(where + ": reply with a message id");
    if (sent == sentRequests_.end()) {
      violation(where + ": reply to serial " + std::to_string(h.replyTo) + " never sent");
    } else {
      if (!(sent->second.flags & kFlagReplyWanted))
        violation(where + ": reply to a request that wanted none");
      if (h.tag != sent->second.tag || h.depth != sent->second.depth)
        violation(where + ": reply tag " + hex_text(h.tag) + " depth " + std::to_string(h.depth) +
                  " differ from the request's " + hex_text(sent->second.tag) + " depth " +
                  std::to_string(sent->second.depth));
    }
    // The first reply is the one kept; a second is only reported.
    if (replies_.count(h.replyTo) != 0)
      violation(where + ": second reply to serial " + std::to_string(h.replyTo));
    else
      replies_[h.replyTo] = p;
    return;
  }
  // Link-level packets carry nothing to answer; they are only recorded.
  if (h.type == kTypeSync || h.type == kTypeDiscard || h.type == kTypeChannel) return;
  if (h.replyTo != 0) violation(where + ": reply-to set in a request");

  const Handler* handler = nullptr;
  if (h.type == kTypeControl) {
    // The module's table is taken in here, without a handler and without a reply.
    if (h.messageId == kCtlNegotiate) {
      if (h.flags != kFlagOneWay) violation(where + ": table exchange flags " + hex_text(h.flags));
      std::string error;
      peerText_ = p.text();
      peer_ = decode_negotiate(peerText_, &error);
      if (!peer_) violation(where + ": table exchange does not parse: " + error);
      return;
    }
    auto it = controlHandlers_.find(h.messageId);
    if (it != controlHandlers_.end()) handler = &it->second;
  } else {
    std::string name;
    // Binary bodies carry no name that could be compared with the id.
    if (h.type != kTypeBinary) {
      if (std::optional<AsciiBody> body = parse_ascii(p.text()); body) name = body->first_word();
      else violation(where + ": body does not parse");
    }
    // A non-negative id picks the handler by position, as host_entries numbered them: id 2 steps
    // past two entries to the third. A negative id falls back to the name in the body.
    if (h.messageId >= 0) {
      auto it = handlers_.begin();
      for (int32_t i = 0; it != handlers_.end() && i < h.messageId; ++i) ++it;
      if (it == handlers_.end()) {
        violation(where + ": message id beyond the host's table");
      } else {
        if (!name.empty() && name != it->first)
          violation(where + ": id names " + it->first + " but the body starts " + name);
        handler = &it->second.first;
      }
    } else if (auto it = handlers_.find(name); it != handlers_.end()) {
      handler = &it->second.first;
    }
  }

  // Stays empty when no handler was found, so an unknown request that wants a reply still gets
  // one, with an empty body.
  AsciiWriter reply;
  // Cleared first so that a drop asked for earlier does not hit this request.
  dropRequested_ = false;
  if (handler != nullptr && *handler) {
    // Requests the handler sends belong to this request's chain.
    chains_.push_back({h.tag, h.depth});
    (*handler)(p, reply);
    chains_.pop_back();
  }
  if (dropRequested_) {
    dropRequested_ = false;
    // A header length of 0 is invalid framing: the module's transport closes
    // as it would on a socket that broke, and the request stays unanswered.
    Header broken;
    broken.headerLength = 0;
    append(encode_header(broken));
    notify_module();
    return;
  }
  if (h.flags & kFlagReplyWanted) send_reply(p, reply.str());
}

// sentRequests_ is kept, so late replies to earlier requests are still recognised. A serial
// already answered counts as unanswered again.
void ServiceLink::clear_received() {
  received_.clear();
  replies_.clear();
}

// Whatever is not a reply is returned, including the table exchange and link-level packets.
std::vector<Packet> ServiceLink::module_requests() const {
  std::vector<Packet> out;
  for (const Packet& p : received_)
    if (p.header.type != kTypeReply) out.push_back(p);
  return out;
}

// 0 is also the answer when driveIdle could not be called.
int32_t ServiceLink::drive_idle() {
  if (shutDown_ || host_.exports_.driveIdle == nullptr) return 0;
  const int32_t result = host_.exports_.driveIdle(id_);
  check_counters("driveIdle");
  return result;
}

void ServiceLink::shutdown() {
  if (shutDown_) return;
  if (host_.exports_.shutdownService != nullptr) host_.exports_.shutdownService(id_);
  // Set only after the call, so packets the module sends while shutting down are still taken in.
  // From here on its callbacks are violations, and its output pointers are dropped because they
  // may no longer be valid.
  shutDown_ = true;
  module_ = ModuleOutputs();
  check_counters("shutdownService");
}

// ---- TestHost ---------------------------------------------------------------

TestHost::TestHost() = default;

// Shuts the links down while exports_ is still there for them to call.
TestHost::~TestHost() {
  for (auto& [id, link] : links_) link->shutdown();
}

// Succeeds once the library opens, even when entry points are missing. Those stay null,
// missing_exports names them and the calls test for null.
bool TestHost::load(const std::string& path) {
  error_.clear();
  module_ = open_module(path, &error_);
  if (module_ == nullptr) return false;
  ServiceExports e;
  e.initializeService =
      reinterpret_cast<InitializeServiceFn>(find_module_symbol(module_, "initializeService"));
  e.negotiate = reinterpret_cast<NegotiateFn>(find_module_symbol(module_, "negotiate"));
  e.driveIdle = reinterpret_cast<DriveIdleFn>(find_module_symbol(module_, "driveIdle"));
  e.shutdownService =
      reinterpret_cast<ShutdownServiceFn>(find_module_symbol(module_, "shutdownService"));
  exports_ = e;
  return true;
}

// Replaces the entry points only; symbol still searches the library that was loaded.
void TestHost::use_exports(const ServiceExports& exports) { exports_ = exports; }

std::string TestHost::missing_exports() const {
  std::string out;
  auto add = [&](bool present, const char* name) {
    if (present) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  add(exports_.initializeService != nullptr, "initializeService");
  add(exports_.negotiate != nullptr, "negotiate");
  add(exports_.driveIdle != nullptr, "driveIdle");
  add(exports_.shutdownService != nullptr, "shutdownService");
  return out;
}

void* TestHost::symbol(const char* name) const { return find_module_symbol(module_, name); }

int32_t TestHost::next_tag() {
  // The chain sequence runs 1 to 65535 and then 1 again, never 0.
  ++sequence_;
  if (sequence_ == 0) sequence_ = 1;
  // The origin fills the upper 16 bits and the sequence the lower: origin 3 with sequence 5 gives
  // 0x00030005.
  return static_cast<int32_t>((static_cast<uint32_t>(tagOrigin_) << 16) | sequence_);
}

int32_t TestHost::create(const std::string& serviceName, const CreateOptions& options) {
  lastOutputs_ = ModuleOutputs();
  if (exports_.initializeService == nullptr) {
    fail("create without initializeService");
    return -1;
  }
  // The module is given the addresses of the link's fields, so the link lives on the heap and
  // keeps its place when it moves into links_.
  std::unique_ptr<ServiceLink> link(new ServiceLink(*this, g_nextReadId++, options));
  const std::string program = options.programPath.value_or(running_program_path());
  ModuleOutputs out;
  // The module's outputs land in the local out first. Until they are copied to module_, a read
  // callback is counted but finds nothing to take.
  const int32_t id = exports_.initializeService(
      serviceName.c_str(), &link->offset_, &link->pending_, &link->capacity_, &link->data_,
      &ServiceLink::read_callback, link->readId_, &out.offset, &out.pending, &out.capacity,
      &out.data, &out.read, &out.id, &ServiceLink::host_function, link->hostArgument_,
      program.c_str());
  lastOutputs_ = out;
  link->check_counters("initializeService");
  // A refused service ends its link here, which also removes it from the lookup maps. lastOutputs_
  // still shows what the module wrote.
  if (id < 0) return id;
  link->id_ = id;
  link->module_ = out;
  if (out.offset == nullptr || out.pending == nullptr || out.capacity == nullptr ||
      out.data == nullptr || out.read == nullptr)
    link->violation("initializeService succeeded but left an output null");
  auto old = links_.find(id);
  // An id may be used again once its link is shut down, and the assignment below then destroys the
  // old link. A live one is reported, but replaced all the same.
  if (old != links_.end() && !old->second->is_shut_down())
    fail("initializeService returned id " + std::to_string(id) + " of a live service");
  links_[id] = std::move(link);
  return id;
}

ServiceLink& TestHost::link(int32_t id) {
  auto it = links_.find(id);
  if (it == links_.end()) {
    fail("no service link with id " + std::to_string(id));
    // A reference has to refer to something, so after the report the only way out is to throw.
    throw std::out_of_range("no service link");
  }
  return *it->second;
}

// Calls the module directly, so ids without a link can be passed too; unlike
// ServiceLink::call_negotiate it does not check the counters afterwards.
uint8_t TestHost::negotiate(int32_t id) {
  return exports_.negotiate != nullptr ? exports_.negotiate(id) : 0;
}

int32_t TestHost::drive_idle(int32_t id) {
  return exports_.driveIdle != nullptr ? exports_.driveIdle(id) : 0;
}

void TestHost::shutdown(int32_t id) {
  auto it = links_.find(id);
  if (it != links_.end()) {
    it->second->shutdown();
    // Destroys the link and its buffer, so references obtained from link(id) end here. An id
    // without a link is still passed to the module.
    links_.erase(it);
    return;
  }
  if (exports_.shutdownService != nullptr) exports_.shutdownService(id);
}

const std::vector<std::string>& TestHost::stray_calls() { return stray(); }

}  // namespace test_host
