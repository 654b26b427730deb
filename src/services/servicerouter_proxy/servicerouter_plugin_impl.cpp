/*
 * Converts between typed C++ calls and the binary messages that a plugin exchanges with the
 * service router. An incoming message is unpacked into an array of SRValue by handleMessage,
 * logged, and passed through kDispatch to the msg_ method for its id. In the other direction a
 * send_ method lines up its arguments as SRValues and leaves packing, logging, sending and cleanup
 * to sendOneWay or, when an answer is awaited, sendRequest. Descriptor tables indexed by message
 * id give the number and order of the fields, and dispatch entries and senders must agree with
 * them, since the compiler cannot check that.
 */
#include "services/servicerouter_proxy/servicerouter_plugin_impl.h"

#include "shared/libcxxutil/ut_tvklog.h"
#include "shared/stp_transport/stp_log.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

// The V overloads wrap one argument each, and the argument's C++ type alone decides which member
// is filled. That type must therefore fit the field's descriptor: a number passed as int32_t lands
// in u4, and a field read through u8 would not see it.
SRValue V(bool flag) {
  SRValue v;
  v.flag = flag;
  return v;
}
// Signed numbers travel as their bit pattern: -1 is stored as 4294967295, and I() turns it back
// into -1.
SRValue V(int32_t n) {
  SRValue v;
  v.u4 = static_cast<uint32_t>(n);
  return v;
}
SRValue V(uint64_t n) {
  SRValue v;
  v.u8 = n;
  return v;
}
// Only the pointer is stored, so the text must stay alive until the send call returns.
SRValue V(const char* text) {
  SRValue v;
  v.text = text;
  return v;
}
SRValue V(const CountedStringArray& texts) {
  SRValue v;
  v.texts = texts;
  return v;
}

// The inverse of V(int32_t); it reads the 32-bit member only, so 64-bit fields have to be taken
// from u8 directly.
int32_t I(const SRValue& v) { return static_cast<int32_t>(v.u4); }

using Dispatch = void (*)(ServiceRouter_plugin_Impl* e, const SRValue* v);

// One entry per handled message, by id: the values in spec order become the
// handler's arguments.
const Dispatch kDispatch[SRIN_COUNT] = {
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) {
      // Entries must stand in the order of the SRIN_ ids. Two swapped entries still compile and
      // would hand one message's values to the other's handler; an entry left out shifts those
      // after it and leaves a null pointer at the end.
      e->msg_ConnectionDroppedEvent(I(v[0]), I(v[1]));
    },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) {
      // The widest entry: it reads v[0] to v[10], so kSRMaxFields must be at least 11.
      e->msg_ConnectionReplyEvent(v[0].text, I(v[1]), v[2].flag, v[3].flag, v[4].flag, I(v[5]),
                                  I(v[6]), I(v[7]), v[8].text, I(v[9]), v[10].text);
    },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) {
      e->msg_ConnectionRequestedEvent(I(v[0]), I(v[1]), I(v[2]), I(v[3]), v[4].texts, v[5].flag,
                                      I(v[6]), v[7].text);
    },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) {
      e->msg_ForwardedRequestValueOfNameOnPlugin(I(v[0]), I(v[1]), v[2].text);
    },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) {
      e->msg_LocationEvent(v[0].text, I(v[1]));
    },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) {
      e->msg_PluginConnectedEvent(I(v[0]), I(v[1]), v[2].text);
    },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) { e->msg_PluginId(I(v[0])); },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) {
      e->msg_PluginIdForServiceReplyEvent(I(v[0]), v[1].text, I(v[2]), v[3].flag);
    },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) { e->msg_RNBlockReservedEvent(v[0].u4s); },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) {
      // The last value is a 64-bit number and is read from u8, because I() would look at the
      // 32-bit member.
      e->msg_RequestLogDump(v[0].text, v[1].flag, v[2].text, v[3].text, v[4].u8);
    },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) { e->msg_ShutdownNowEvent(v[0].text); },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) { e->msg_StartLogging(v[0].flag); },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) {
      e->msg_StartPlugin(v[0].texts, I(v[1]), v[2].text, v[3].texts);
    },
    [](ServiceRouter_plugin_Impl* e, const SRValue* v) {
      e->msg_ValueOfNameOnPluginEvent(I(v[0]), v[1].text, v[2].text);
    },
};

}  // namespace

// The tables installed here run parallel to the arrays this code indexes itself. Handled message 3
// has its name in kSRHandledMessages[3], its fields in kSRHandledFields[3] and its call in
// kDispatch[3], so a new message needs an entry at the same place in all three. A send needs the
// same in kSRSendMessages and kSRSendFields.
ServiceRouter_plugin_Impl::ServiceRouter_plugin_Impl() {
  setIdentity(kSRGroupName, kSRSideName, kSRVersionStamp, kSRGroupFlags);
  installTagNames(kSRFieldNames, SRF_COUNT);
  installHandledTable(kSRHandledMessages, SRIN_COUNT);
  installSendTable(kSRSendMessages, SROUT_COUNT);
}

int32_t ServiceRouter_plugin_Impl::defaultLocalRN() { return kSRDefaultLocalRN; }
int32_t ServiceRouter_plugin_Impl::defaultRemoteRN() { return kSRDefaultRemoteRN; }

void ServiceRouter_plugin_Impl::handleBinaryMessage(STPMessage* msg, STPMessage* reply,
                                                    int32_t id) {
  // The reply is passed along but handleMessage leaves it untouched, so no handler can fill in a
  // direct answer.
  handleMessage(msg, reply, id);
}

// Pairs the endpoint's tag map with its length for sr_unpack_fields. It is built for each unpack
// and not stored, so it reflects the map the endpoint has at that moment.
SRFieldMap ServiceRouter_plugin_Impl::fieldMap() const {
  SRFieldMap map;
  map.map = getTagMap();
  map.count = getTagCount();
  return map;
}

void ServiceRouter_plugin_Impl::handleMessage(STPMessage* msg, STPMessage* /*reply*/, int32_t id) {
  STPLog* log = getRecvLog();
  // The id comes from the message and indexes three arrays below, so it is checked first. An id
  // outside 0 to SRIN_COUNT - 1 is logged, if there is a receive log, and the message is dropped
  // without any handler running.
  if (id < 0 || id >= SRIN_COUNT) {
    if (log != nullptr) {
      log->logStart(logOriginator(), 0);
      log->printf("RECV: ServiceRouter_plugin_Impl: Received unknown message ID: %d\n", id);
      log->logEnd(logOriginator(), 0);
    }
    return;
  }
  const SRMessageDesc& desc = kSRHandledFields[id];
  SRValue values[kSRMaxFields];
  // Unpacking comes before both the log and the dispatch, as both read the same values.
  sr_unpack_fields(msg, fieldMap(), desc.fields, desc.count, values);
  KestoScope_begin(&KestoLog_global_scope, msgScopeName(id));
  // Logged before the handler runs, so the received message stands ahead of whatever the handler
  // logs or sends. The log was fetched at the top, so a handler that changes logging has no effect
  // on this message's line.
  if (log != nullptr) {
    log->logStart(logOriginator(), 0);
    log->append("RECV: ");
    log->append(kSRHandledMessages[id].name);
    log->append(": ");
    sr_print_fields(log, desc.fields, desc.count, values);
    log->append("\n");
    log->logEnd(logOriginator(), 0);
  }
  // Past this call only locals and global tables are used, no member of the endpoint.
  kDispatch[id](this, values);
  KestoScope_end(&KestoLog_global_scope);
  // Ends the life of the texts and arrays that the handler was given as pointers; a handler that
  // needs one later must copy it.
  sr_free_fields(desc.fields, desc.count, values);
}

// Runs one send without waiting for an answer. send decides whether it may go ahead, the message
// is then built from the descriptor and handed to the transport, and sendDone closes the attempt.
// The values array carries no length, so it must hold as many values as kSRSendFields[id] counts;
// it may be null only for a message without fields.
void ServiceRouter_plugin_Impl::sendOneWay(int32_t id, const SRValue* values, bool wait,
                                           RetryHandler* rt, STPTransportStatus* status) {
  // Keeps the endpoint alive while the send runs, as other code may drop its own reference
  // meanwhile. Each exit below pairs it with a release, after which no member may be touched.
  addRef();
  auto* condition = new STP_RetryCondition(this);
  const STPMessageSpec* entry = &getSendMessages()[id];
  // rt is passed by address, so send may put another retry handler in its place; the code below
  // uses whatever it left there. On false nothing has been packed and no scope is open, so only
  // the condition and the reference are given back.
  if (!send(entry, wait, &rt, condition, status)) {
    delete condition;
    release();
    return;
  }
  const SRMessageDesc& desc = kSRSendFields[id];
  KestoScope_begin(&KestoLog_global_scope, sendScopeName(id));
  STPLog* log = getSendLog();
  // Only finishes a log line: logStart is not called here, so the line must already be open when
  // send returns true. Messages flagged STP_SPEC_NO_SEND_LOG skip this step.
  if (log != nullptr && (entry->flags & STP_SPEC_NO_SEND_LOG) == 0) {
    sr_print_fields(log, desc.fields, desc.count, values);
    log->append("\n");
    log->logEnd(logOriginator(), 1);
  }
  // The message carries entry->id, the id recorded in the send table, while the parameter id
  // serves only as an index into the tables.
  STPMessage* msg = STPTransport::newServiceRequest(getLocalRN(), getRemoteRN(), STP_TYPE_BINARY,
                                                    entry->id, desc.packetFlags);
  // If no message could be made, packing and sending are skipped but the scope, the condition and
  // the reference are still cleaned up below.
  if (msg != nullptr) {
    sr_pack_fields(msg, desc.fields, desc.count, values);
    // With wait the transport gets the retry handler and the status; without it the message is
    // only queued, and enqueueMessage receives neither, so a later failure to deliver it is not
    // reported through this call.
    if (wait) {
      (void)getTransport()->sendMessage(msg, rt, status);
    } else {
      (void)getTransport()->enqueueMessage(msg);
    }
  }
  KestoScope_end(&KestoLog_global_scope);
  // The message is still owned here after sending or queuing. Deleting null is harmless when none
  // was made.
  delete msg;
  // The outcome of a one-way send reaches the caller through the status only.
  (void)sendDone(entry, wait, rt, condition, 1);
  // The condition was built on this endpoint, so it goes before the reference that keeps the
  // endpoint alive.
  delete condition;
  release();
}

// Sends a request and blocks until its answer arrives or the wait is given up. It returns true
// only when a reply was received and unpacked; on false replyValues has not been written. Texts or
// arrays unpacked into replyValues belong to the caller, since nothing here frees them.
bool ServiceRouter_plugin_Impl::sendRequest(int32_t id, const SRValue* values, SRValue* replyValues,
                                            RetryHandler* rt, STPTransportStatus* status) {
  addRef();
  auto* condition = new STP_RetryCondition(this);
  const STPMessageSpec* entry = &getSendMessages()[id];
  if (!send(entry, true, &rt, condition, status)) {
    delete condition;
    release();
    return false;
  }
  const SRMessageDesc& desc = kSRSendFields[id];
  // This scope stays open over the wait and the unpacking, so it has to be closed on both the
  // failure and the success path.
  KestoScope_begin(&KestoLog_global_scope, sendScopeName(id));
  STPLog* log = getSendLog();
  if (log != nullptr && (entry->flags & STP_SPEC_NO_SEND_LOG) == 0) {
    sr_print_fields(log, desc.fields, desc.count, values);
    log->append("\n");
    log->logEnd(logOriginator(), 1);
  }
  STPTransport* transport = getTransport();
  STPMessage* msg = STPTransport::newServiceRequest(getLocalRN(), getRemoteRN(), STP_TYPE_BINARY,
                                                    entry->id, desc.packetFlags);
  // Stays 0 when no message could be made, and sendDone is told so through this number.
  int32_t serial = 0;
  if (msg != nullptr) {
    sr_pack_fields(msg, desc.fields, desc.count, values);
    serial = transport->sendMessage(msg, rt, status);
  }
  delete msg;
  STPMessage* reply = nullptr;
  // The serial ties the answer to this request. sendOneWay passes a constant 1 in its place,
  // having no answer to match.
  if (sendDone(entry, true, rt, condition, serial)) {
    // The depth is raised for the wait alone and lowered before the reply is examined, so it is
    // balanced whether or not an answer came.
    raiseHandlerDepth();
    reply = transport->awaitResponse(serial, rt, condition, status);
    lowerHandlerDepth();
  }
  // Covers both a send that sendDone turned down and a wait that ended without an answer; the
  // caller can tell them apart only by the status.
  if (reply == nullptr) {
    KestoScope_end(&KestoLog_global_scope);
    delete condition;
    release();
    return false;
  }
  logActivity(false);
  // The values are still used by the caller after the reply is deleted below, so they must not
  // point into it.
  sr_unpack_fields(reply, fieldMap(), desc.replyFields, desc.replyCount, replyValues);
  KestoScope_end(&KestoLog_global_scope);
  STPLog* recv = getRecvLog();
  // The answer is logged under the request's own name, with the reply fields in place of the sent
  // ones.
  if (recv != nullptr) {
    recv->logStart(logOriginator(), 0);
    recv->append("RECV: ");
    recv->append(entry->name);
    recv->append(": ");
    sr_print_fields(recv, desc.replyFields, desc.replyCount, replyValues);
    recv->append("\n");
    recv->logEnd(logOriginator(), 0);
  }
  delete reply;
  delete condition;
  release();
  return true;
}

// ---- one-way senders

void ServiceRouter_plugin_Impl::send_ConnectionAcceptedEvent(int32_t serviceRN, int32_t remoteRN,
                                                             bool accept, bool wait,
                                                             RetryHandler* rt,
                                                             STPTransportStatus* status) {
  // As in the senders below, the array follows the field order of the message's descriptor, not
  // just the parameter list. With one value too few, packing would read past the end of the array.
  const SRValue v[] = {V(serviceRN), V(remoteRN), V(accept)};
  sendOneWay(SROUT_ConnectionAcceptedEvent, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_DebugPlugin(const char* plugin_name, bool do_debug,
                                                 const char* debugger, const char* debugger_opts,
                                                 CountedStringArray debug_format, bool wait,
                                                 RetryHandler* rt, STPTransportStatus* status) {
  // debugger and debugger_opts are both plain texts next to each other, so a swap would go
  // unnoticed by the compiler.
  const SRValue v[] = {V(plugin_name), V(do_debug), V(debugger), V(debugger_opts), V(debug_format)};
  sendOneWay(SROUT_DebugPlugin, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_DropServiceConnection(int32_t localRN, int32_t serviceRN,
                                                           bool wait, RetryHandler* rt,
                                                           STPTransportStatus* status) {
  const SRValue v[] = {V(localRN), V(serviceRN)};
  sendOneWay(SROUT_DropServiceConnection, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_DumpPluginLog(int32_t plugin_id, const char* reason,
                                                   bool trace, const char* trace_filename,
                                                   const char* history_dir,
                                                   uint64_t history_buf_size, bool wait,
                                                   RetryHandler* rt, STPTransportStatus* status) {
  // history_buf_size must stay a uint64_t up to this point, as that type is what selects the
  // overload filling u8.
  const SRValue v[] = {V(plugin_id),      V(reason),      V(trace),
                       V(trace_filename), V(history_dir), V(history_buf_size)};
  sendOneWay(SROUT_DumpPluginLog, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_LogMessageEvent(const char* message, bool wait,
                                                     RetryHandler* rt, STPTransportStatus* status) {
  const SRValue v[] = {V(message)};
  sendOneWay(SROUT_LogMessageEvent, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_PersistentService(bool persistent, bool wait, RetryHandler* rt,
                                                       STPTransportStatus* status) {
  const SRValue v[] = {V(persistent)};
  sendOneWay(SROUT_PersistentService, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_RegisterServiceList(CountedStringArray name_list, bool wait,
                                                         RetryHandler* rt,
                                                         STPTransportStatus* status) {
  // The list remains the caller's; it is only read during the call and not freed here.
  const SRValue v[] = {V(name_list)};
  sendOneWay(SROUT_RegisterServiceList, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_ReleaseRN(int32_t rn, bool wait, RetryHandler* rt,
                                               STPTransportStatus* status) {
  const SRValue v[] = {V(rn)};
  sendOneWay(SROUT_ReleaseRN, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_RequestLocation(bool wait, RetryHandler* rt,
                                                     STPTransportStatus* status) {
  // A message without fields passes null for the values, which is valid only while its descriptor
  // counts 0 fields.
  sendOneWay(SROUT_RequestLocation, nullptr, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_RequestPluginConnect(const char* host, int32_t port,
                                                          int32_t cookie, bool wait,
                                                          RetryHandler* rt,
                                                          STPTransportStatus* status) {
  const SRValue v[] = {V(host), V(port), V(cookie)};
  sendOneWay(SROUT_RequestPluginConnect, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_RequestPluginIdForService(
    int32_t cookie, const char* serviceName, const char* working_dir, bool startup_if_not_running,
    bool wait, RetryHandler* rt, STPTransportStatus* status) {
  // No plugin id is returned: this is a one-way send, and wait concerns the sending only. The
  // answer comes in as a message of its own, for which kDispatch has
  // msg_PluginIdForServiceReplyEvent.
  const SRValue v[] = {V(cookie), V(serviceName), V(working_dir), V(startup_if_not_running)};
  sendOneWay(SROUT_RequestPluginIdForService, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_RequestPluginLaunch(CountedStringArray argv, int32_t cookie,
                                                         bool client_start, const char* working_dir,
                                                         bool wait, RetryHandler* rt,
                                                         STPTransportStatus* status) {
  const SRValue v[] = {V(argv), V(cookie), V(client_start), V(working_dir)};
  sendOneWay(SROUT_RequestPluginLaunch, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_RequestServiceConnection(
    const char* serviceName, int32_t providingPluginID, CountedStringArray name_value_pairs,
    const char* working_dir, bool local_only, int32_t client_cookie, bool no_reuse,
    bool client_start, bool direct_connect, int32_t direct_connect_port, bool wait,
    RetryHandler* rt, STPTransportStatus* status) {
  // Ten values, with four flags at positions 4, 6, 7 and 8 that the compiler cannot tell apart.
  // direct_connect_port is sent even when direct_connect is false.
  const SRValue v[] = {V(serviceName),        V(providingPluginID), V(name_value_pairs),
                       V(working_dir),        V(local_only),        V(client_cookie),
                       V(no_reuse),           V(client_start),      V(direct_connect),
                       V(direct_connect_port)};
  sendOneWay(SROUT_RequestServiceConnection, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_RequestServiceRouterDisconnect(bool wait, RetryHandler* rt,
                                                                    STPTransportStatus* status) {
  sendOneWay(SROUT_RequestServiceRouterDisconnect, nullptr, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_RequestValueOfNameOnPlugin(int32_t plugin_id, const char* name,
                                                                bool wait, RetryHandler* rt,
                                                                STPTransportStatus* status) {
  // The value does not come back through this call; it arrives later through
  // msg_ValueOfNameOnPluginEvent.
  const SRValue v[] = {V(plugin_id), V(name)};
  sendOneWay(SROUT_RequestValueOfNameOnPlugin, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_ReserveRNBlock(int32_t count, bool wait, RetryHandler* rt,
                                                    STPTransportStatus* status) {
  // The reserved numbers are likewise delivered separately, as the number array given to
  // msg_RNBlockReservedEvent.
  const SRValue v[] = {V(count)};
  sendOneWay(SROUT_ReserveRNBlock, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_SetEnvironmentVariable(const char* variable, const char* value,
                                                            bool wait, RetryHandler* rt,
                                                            STPTransportStatus* status) {
  const SRValue v[] = {V(variable), V(value)};
  sendOneWay(SROUT_SetEnvironmentVariable, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_SetWorkingDir(const char* working_dir, bool wait,
                                                   RetryHandler* rt, STPTransportStatus* status) {
  const SRValue v[] = {V(working_dir)};
  sendOneWay(SROUT_SetWorkingDir, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_ShutdownNow(const char* shutdown_message, bool wait,
                                                 RetryHandler* rt, STPTransportStatus* status) {
  const SRValue v[] = {V(shutdown_message)};
  sendOneWay(SROUT_ShutdownNow, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_StartPluginEvent(int32_t cookie, bool success,
                                                      const char* error_message, bool wait,
                                                      RetryHandler* rt,
                                                      STPTransportStatus* status) {
  // error_message is passed on whatever success says; the two are not checked against each other.
  const SRValue v[] = {V(cookie), V(success), V(error_message)};
  sendOneWay(SROUT_StartPluginEvent, v, wait, rt, status);
}

void ServiceRouter_plugin_Impl::send_ValueOfNameOnPluginResponseEvent(
    int32_t requesting_plugin_id, int32_t plugin_id, const char* name, const char* value, bool wait,
    RetryHandler* rt, STPTransportStatus* status) {
  // The plugin that asked comes first, then the one that answers; both are int32_t, so the order
  // is the only thing that tells them apart.
  const SRValue v[] = {V(requesting_plugin_id), V(plugin_id), V(name), V(value)};
  sendOneWay(SROUT_ValueOfNameOnPluginResponseEvent, v, wait, rt, status);
}

// ---- requests

void ServiceRouter_plugin_Impl::send_NumPersistentServices(int32_t* num_persistent,
                                                           int32_t* num_total, RetryHandler* rt,
                                                           STPTransportStatus* status) {
  // Two plain numbers, so nothing has to be freed. When the request fails both outputs keep their
  // old contents, so the caller should set them beforehand; either pointer may be null.
  SRValue reply[2];
  if (!sendRequest(SROUT_NumPersistentServices, nullptr, reply, rt, status)) return;
  if (num_persistent != nullptr) *num_persistent = I(reply[0]);
  if (num_total != nullptr) *num_total = I(reply[1]);
}

void ServiceRouter_plugin_Impl::send_GetConnectedPluginInfo(ConnectedPluginInfoList* list,
                                                            RetryHandler* rt,
                                                            STPTransportStatus* status) {
  ConnectedPluginInfoList received;
  SRValue reply[1];
  // Must be set before the request, because the list is unpacked through this pointer. A local
  // list is used so that a failed request leaves the caller's list as it was.
  reply[0].plugins = &received;
  if (!sendRequest(SROUT_GetConnectedPluginInfo, nullptr, reply, rt, status)) return;
  if (list == nullptr) return;
  // The old entries are given up only now that new ones are at hand; then the array changes owner
  // without being copied.
  list->clear();
  list->count = received.count;
  list->data = received.data;
  // Emptied so that the array has a single owner, list, and received no longer refers to it when
  // it goes out of scope.
  received.count = 0;
  received.data = nullptr;
}

void ServiceRouter_plugin_Impl::send_GetEnvironmentVariable(const char* variable, char** value,
                                                            RetryHandler* rt,
                                                            STPTransportStatus* status) {
  const SRValue v[] = {V(variable)};
  SRValue reply[1];
  if (!sendRequest(SROUT_GetEnvironmentVariable, v, reply, rt, status)) return;
  // On success the unpacked text passes to the caller, who has to free it; it may be null. If the
  // request failed, *value is not written.
  if (value != nullptr) {
    *value = const_cast<char*>(reply[0].text);
  } else if (reply[0].text != nullptr) {
    // Nobody takes the text, so it is freed here through the same reply descriptor that it was
    // unpacked with.
    sr_free_fields(kSRSendFields[SROUT_GetEnvironmentVariable].replyFields, 1, reply);
  }
}
