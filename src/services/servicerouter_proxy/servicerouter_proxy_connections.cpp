// Service connections, both ends. The client asks the router for a named
// service, waits for the router's reply and attaches its endpoint to the
// router transport, to a direct TCP link the provider opened to a listen
// socket of this plugin (loopback only, peer checked), or to an in-process
// link with a service library. The provider creates the endpoint with the
// factory of the route number, accepts and finishes the negotiation at idle
// time. Both ends keep one record per connection and end it on the
// router's drop or on request.
#include <algorithm>
#include <cstring>
#include <memory>

#include "services/hosting/service_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/stp_transport/stp_sharedobject.h"
#include "shared/stp_transport/stp_specclass.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

using RecordList = UTValueList<ServiceConnectionRecord*>;

// Nodes store their value untyped, so every walk over the two connection lists in this module
// reads it back through this one place.
ServiceConnectionRecord* recordOf(const UTPtrListNode* node) { return RecordList::valueOf(node); }

// Compares endpoint pointers, not route numbers or plugin ids, and gives null when no record holds
// that endpoint. Callers must test for null before recordOf.
UTPtrListNode* findNode(const RecordList& list, STPSpecClass* connection) {
  for (UTPtrListNode* n = list.head; n != nullptr; n = n->next) {
    if (recordOf(n)->getConnection() == connection) return n;
  }
  return nullptr;
}

// A null out means the caller wants no text. Otherwise it receives a copy made by gen_strdup and
// owns it, so the source, such as a reply about to be destroyed, may go.
void setText(char** out, const char* text) {
  if (out != nullptr) *out = gen_strdup(text);
}

// Takes the address of the caller's pointer so that it can be cleared: a second call, or one for a
// connection without a direct link, then does nothing.
void releaseListener(DirectConnect_STPSocketListener** listener) {
  if (*listener != nullptr) (*listener)->release();
  *listener = nullptr;
}

// An IPv4 address in dotted decimal (four numbers of 0 to 255) within
// 127.0.0.0/8. A host name is no address: what it resolves to is not ours
// to judge.
bool isLoopbackAddress(const char* text) {
  // A missing address counts as not loopback, so both the listening and the connecting end refuse
  // the link.
  if (text == nullptr) return false;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    // Parts after the first need a dot before them. With "127.1" the third round finds the
    // terminator instead of a dot and returns at once, so nothing past the end of the text is
    // read.
    if (part > 0 && *p++ != '.') return false;
    int32_t value = 0;
    int digits = 0;
    // Stops after four digits, which keeps value at 9999 or below however long the text is. The
    // fourth digit is read only so that the next line can reject it: "0127" gives digits = 4 and
    // fails.
    for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits) value = value * 10 + (*p - '0');
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (part == 0 && value != 127) return false;
  }
  return *p == '\0';
}

// A direct link is only made within this host: the client's listen socket
// is bound to the loopback address, an accepted peer must come from it, and
// a provider connects to nothing else.
bool isLoopbackPeer(STPTransport* transport) {
  return isLoopbackAddress(transport->getPeerAddress(false));
}

// Why a connection wait ended without its reply.
const char* noReplyReason(STPTransport* router, STPTransport* link, bool connectionDown) {
  // The router is tested first. Without a direct listener, link is the router's own transport, so
  // its loss is reported by this line and the next one matters only for a direct link.
  if (router == nullptr || router->isDown()) return "Transport died while waiting for connection.";
  if (link->isDown()) return "Connection transport died while waiting for connection.";
  if (connectionDown) return "Connection was marked down while waiting for connection.";
  // Nothing is down, so the wait was ended by the retry handler.
  return "Timed out while waiting for connection.";
}

// A listening transport for the provider's direct link, on a port the
// system chooses, and its listener; null when the socket cannot be had.
// The listener names the client's endpoint in its log line: naming the
// proxy would have it hold the proxy that holds it.
DirectConnect_STPSocketListener* openDirectListener(STPSpecClass* endpoint, STPLog* log,
                                                    int32_t* port) {
  STPTransportStatus st;
  // The chosen port comes back through port, and the callers put it into their request to the
  // router.
  const stp_socket socket = STPTransport::getEphemeralListenSocket(port, &st, true);
  if (socket == STP_NO_SOCKET) return nullptr;
  auto* transport = new STPTransport(STPTransport::kDefaultBufferSize);
  transport->startListenOnFD(socket, &st);
  // The creation reference is the only one so far, so dropping it gives up the transport. The
  // caller sees the same null as for a missing socket.
  if (st.code != 0) {
    transport->decRef();
    return nullptr;
  }
  auto* listener = new DirectConnect_STPSocketListener(transport, endpoint, log);
  transport->decRef();  // the listener holds its own
  return listener;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

void ServiceRouter_Proxy::addActiveConnection(STPSpecClass* connection, bool sharedObject,
                                              int32_t peerPluginId, bool providerSide,
                                              SharedObjectConnection* sharedConnection,
                                              DirectConnect_STPSocketListener* directListener) {
  // Adding a record does not raise servedConnectionCount, although removing a provider-side one
  // lowers it. Whoever adds a served connection has to see to the count separately.
  appendActiveRecord(new ServiceConnectionRecord(connection, sharedObject, peerPluginId,
                                                 providerSide, sharedConnection, directListener));
}

// Also takes a record that came out of the negotiating list, so that a connection changes lists
// without its record being rebuilt. The list's record is deleted by whoever erases its node.
void ServiceRouter_Proxy::appendActiveRecord(ServiceConnectionRecord* record) {
  activeConnections.appendValue(record);
}

// Unlinks the node before deleting the record, so the list does not hold a dead pointer, and reads
// the provider flag while the record still exists. An endpoint without an active record is
// ignored.
void ServiceRouter_Proxy::removeActiveConnection(STPSpecClass* connection) {
  UTPtrListNode* node = findNode(activeConnections, connection);
  if (node == nullptr) return;
  ServiceConnectionRecord* record = recordOf(node);
  activeConnections.erase(node);
  if (record->isProviderSide()) --servedConnectionCount;
  deleteRecord(record);
}

// The record is marked as no shared object and carries no SharedObjectConnection, since an
// in-process service goes straight to the active list. A listener passed here belongs to the
// record from now on.
void ServiceRouter_Proxy::addNegotiatingConnection(STPSpecClass* connection, int32_t peerPluginId,
                                                   bool providerSide,
                                                   DirectConnect_STPSocketListener* listener) {
  negotiatingConnections.appendValue(
      new ServiceConnectionRecord(connection, false, peerPluginId, providerSide, nullptr, listener));
}

// Leaves servedConnectionCount alone, because connections still negotiating are not counted in it.
// An unknown endpoint makes the argument null.
void ServiceRouter_Proxy::removeNegotiatingConnection(STPSpecClass* connection) {
  deleteRecord(takeNegotiatingRecord(connection));
}

// Ownership of the record passes to the caller, which must either delete it or append it to the
// active list. Null means the endpoint was not negotiating.
ServiceConnectionRecord* ServiceRouter_Proxy::takeNegotiatingRecord(STPSpecClass* connection) {
  UTPtrListNode* node = findNode(negotiatingConnections, connection);
  if (node == nullptr) return nullptr;
  ServiceConnectionRecord* record = recordOf(node);
  negotiatingConnections.erase(node);
  return record;
}

// ---------------------------------------------------------------------------
// Client side

bool ServiceRouter_Proxy::requestServiceConnection(const char* serviceName, STPSpecClass* endpoint,
                                                   bool* wasFound, bool* accepted,
                                                   RetryHandler* rt, const char* workingDir,
                                                   bool localOnly, bool noReuse, bool clientStart,
                                                   bool directConnect, char** errorText) {
  // A direct link is waited for with the caller's retry handler, so one must be given. This is
  // tested before anything is connected or sent.
  if (directConnect && rt == nullptr) return false;
  if (!ensureConnected(rt) || getTransport() == nullptr) return false;
  // The cookie goes out with the request and comes back in the reply. It tells apart two requests
  // for the same service name.
  const int32_t cookie = takeClientCookie();
  DirectConnect_STPSocketListener* listener = nullptr;
  int32_t port = -1;
  // The socket must be listening before the request leaves, because its port is part of the
  // request and the provider connects to it. If it cannot be opened, nothing has been sent and no
  // reply is due.
  if (directConnect &&
      (listener = openDirectListener(endpoint, proxyLog.get(), &port)) == nullptr) {
    return false;
  }
  sendRequestServiceConnection(serviceName, -1, workingDir, localOnly, cookie, noReuse,
                               clientStart, directConnect, directConnect ? port : -1, false,
                               nullptr, nullptr);
  // The listener is handed over here: awaitConnectionReply releases it or gives it to the
  // connection's record. wasFound, accepted and errorText are first written there, so the returns
  // above leave them untouched.
  return awaitConnectionReply(serviceName, endpoint, wasFound, accepted, cookie, rt, listener,
                              errorText);
}

// Works like requestServiceConnection but names the plugin that must provide the service, where
// the other passes -1, and sends no working directory.
bool ServiceRouter_Proxy::requestServiceConnectionFromPlugin(const char* serviceName,
                                                             STPSpecClass* endpoint,
                                                             int32_t providingPluginId,
                                                             RetryHandler* rt, bool directConnect,
                                                             char** errorText) {
  if (!ensureConnected(rt) || getTransport() == nullptr) return false;
  if (directConnect && rt == nullptr) return false;
  const int32_t cookie = takeClientCookie();
  DirectConnect_STPSocketListener* listener = nullptr;
  int32_t port = -1;
  if (directConnect &&
      (listener = openDirectListener(endpoint, proxyLog.get(), &port)) == nullptr) {
    return false;
  }
  sendRequestServiceConnection(serviceName, providingPluginId, nullptr, false, cookie, false,
                               false, directConnect, directConnect ? port : -1, false, nullptr,
                               nullptr);
  // The caller gets a single bool, so the reply's two flags are collected here and folded into the
  // result.
  bool found = false;
  bool wasAccepted = false;
  return awaitConnectionReply(serviceName, endpoint, &found, &wasAccepted, cookie, rt, listener,
                              errorText) &&
         found && wasAccepted;
}

// Common second half of both request methods. It owns directListener from the call on: each
// failing path releases it, and success moves it into the active record or drops it when the link
// does not need it.
bool ServiceRouter_Proxy::awaitConnectionReply(const char* serviceName, STPSpecClass* endpoint,
                                               bool* wasFound, bool* accepted, int32_t cookie,
                                               RetryHandler* rt,
                                               DirectConnect_STPSocketListener* directListener,
                                               char** errorText) {
  // The outputs are reset first, so that the returns below leave defined values even when no reply
  // came.
  if (wasFound != nullptr) *wasFound = false;
  if (accepted != nullptr) *accepted = false;
  if (errorText != nullptr) *errorText = nullptr;
  // The link is the direct listener's transport, which the listener holds
  // while the wait runs, or else the router's.
  DirectConnect_STPSocketListener* listener = directListener;
  STPTransport* link = listener != nullptr ? listener->getTransport() : getTransport();
  if ((listener != nullptr && rt == nullptr) || link == nullptr || getTransport() == nullptr) {
    releaseListener(&listener);
    return false;
  }

  const std::unique_ptr<ConnectionReply> reply = takeConnectionReply(serviceName, cookie, rt, link);
  if (reply == nullptr) {
    // The reason is worked out before the listener is released, because link may be the listener's
    // transport and is still asked whether it is down.
    setText(errorText, noReplyReason(getTransport(), link, isConnectionDown()));
    releaseListener(&listener);
    return false;
  }
  if (wasFound != nullptr) *wasFound = reply->wasFound;
  if (accepted != nullptr) *accepted = reply->wasAccepted;
  // A shared-object reply needs no acceptance, as no provider plugin is there to give it. Found
  // without accepted goes on when is_shared_object is set; otherwise it stops here with the
  // reply's error text.
  if (!reply->wasFound || !(reply->wasAccepted || reply->is_shared_object)) {
    setText(errorText, reply->error_msg.get());
    releaseListener(&listener);
    return false;
  }

  // Set before linking, so that the endpoint already has the log during negotiation. A failed link
  // takes it back below.
  if (proxyLog != nullptr) endpoint->setLog(proxyLog.get());
  const bool linked = reply->is_shared_object
                          ? linkSharedService(*reply, serviceName, endpoint, &listener)
                          : attachToProvider(*reply, endpoint, rt, link, &listener);
  // An endpoint left without a record is no holder of the proxy's log.
  if (!linked) takeLogBack(endpoint);
  return linked;
}

// Waits for the reply to one request and removes it from connectionReplies, so each reply is
// handed out once. Null means the wait ended without one.
std::unique_ptr<ConnectionReply> ServiceRouter_Proxy::takeConnectionReply(const char* serviceName,
                                                                          int32_t cookie,
                                                                          RetryHandler* rt,
                                                                          STPTransport* link) {
  // The first reply stored with the service's name and the request's cookie.
  auto matching = [&] {
    return std::find_if(connectionReplies.begin(), connectionReplies.end(),
                        [&](const std::unique_ptr<ConnectionReply>& r) {
                          // The cookie and the name must both match. A null name on either side
                          // matches nothing, so such a reply stays in the list.
                          return r->client_cookie == cookie && r->serviceName &&
                                 serviceName != nullptr &&
                                 std::strcmp(r->serviceName.get(), serviceName) == 0;
                        });
  };
  // routerWait tests for the reply before it tests the link, so a reply that arrived just before
  // the link went down is still used.
  const bool replied = routerWait(
      rt, [&] { return matching() != connectionReplies.end(); },
      [&] { return !link->isDown() && !isConnectionDown(); });
  if (!replied) return nullptr;
  // Searched again because the wait reports only a bool, and the list may have changed while
  // messages were handled.
  auto found = matching();
  // Moved out before the erase; otherwise erasing the entry would destroy the reply being
  // returned.
  std::unique_ptr<ConnectionReply> reply = std::move(*found);
  connectionReplies.erase(found);
  return reply;
}

bool ServiceRouter_Proxy::linkSharedService(const ConnectionReply& reply, const char* serviceName,
                                            STPSpecClass* endpoint,
                                            DirectConnect_STPSocketListener** listener) {
  // An in-process service uses no socket, so the listen socket opened for a direct link is closed
  // whether or not the library loads.
  releaseListener(listener);
  auto* shared = new SharedObjectConnection();
  if (!shared->open(reply.shared_object_name.get(), serviceName, endpoint)) {
    gen_error("Unable to setup connection to shared object service.\n");
    delete shared;
    return false;
  }
  // The record takes over shared. No peer plugin exists, so the id is -1, the same value
  // pluginIdOfConnection gives for an unknown endpoint.
  addActiveConnection(endpoint, true, -1, false, shared, nullptr);
  return true;
}

bool ServiceRouter_Proxy::attachToProvider(const ConnectionReply& reply, STPSpecClass* endpoint,
                                           RetryHandler* rt, STPTransport* link,
                                           DirectConnect_STPSocketListener** listener) {
  // Entered before the lookup of serviceRN below, so that route numbers held by this proxy can be
  // recognised as its own.
  ownRNs.insert(reply.localRN);
  // A transport that is still listening has accepted nobody. link must then be switched to the
  // router's transport, as it pointed at the one the listener was holding.
  if (*listener != nullptr && (*listener)->getTransport()->isListening()) {
    // The provider did not come directly: the router carries the link.
    releaseListener(listener);
    link = getTransport();
  } else if (*listener != nullptr && !isLoopbackPeer(link)) {
    // A peer from elsewhere ends the attempt; there is no falling back to the router. This runs
    // before attachTransport, so the endpoint never sees that link.
    releaseListener(listener);
    return false;
  }
  endpoint->attachTransport(link, reply.localRN, reply.serviceRN, reply.plugin_pid);
  STPTransportStatus st;
  // If the service's route number is one of this proxy's own, both ends live here and there is no
  // other side to negotiate with. The provider side skips negotiation too when the request comes
  // from its own plugin id.
  if (ownRNs.count(reply.serviceRN) != 0) {
    endpoint->skipNegotiation(rt);
  } else {
    endpoint->negotiate(rt, &st);
  }
  // skipNegotiation is not given st, so on that path the test relies on a fresh status having code
  // 0.
  if (st.code != 0) {
    releaseListener(listener);
    return false;
  }
  // Recorded only after negotiation succeeded, so client connections go directly to the active
  // list. The listener passed is null when the router carries the link.
  addActiveConnection(endpoint, false, reply.plugin_id, false, nullptr, *listener);
  *listener = nullptr;  // the record holds it now
  return true;
}

// There are three outcomes: 0 with found untouched when the router cannot be reached, -1 with
// found false when no answer came, and otherwise the id and flag from the answer.
int32_t ServiceRouter_Proxy::requestPluginIdForService(const char* serviceName,
                                                       const char* workingDir, RetryHandler* rt,
                                                       bool startupIfNotRunning, bool* found) {
  const int32_t cookie = nextRequestCookie();
  if (!ensureConnected(rt)) return 0;
  sendRequestPluginIdForService(cookie, serviceName, workingDir, startupIfNotRunning, false, rt,
                                nullptr);
  PluginIdForServiceReply* answer = awaitPluginIdForService(cookie, rt);
  if (answer == nullptr) {
    if (found != nullptr) *found = false;
    return -1;
  }
  if (found != nullptr) *found = answer->found;
  // Copied out because the answer belongs to this method and is deleted before returning.
  const int32_t id = answer->pluginId;
  delete answer;
  return id;
}

// ---------------------------------------------------------------------------
// Provider side

void ServiceRouter_Proxy::msg_ConnectionRequestedEvent(
    int32_t requesting_plugin_id, int32_t requesting_plugin_pid, int32_t serviceRN,
    int32_t remoteRN, CountedStringArray name_value_pairs, bool direct_connect,
    int32_t direct_connect_port, const char* direct_connect_addr) {
  // Each refusal answers the same route number pair as the request, so that the waiting client
  // gets a reply instead of running into its time limit.
  auto refuse = [&] { sendConnectionAcceptedEvent(serviceRN, remoteRN, false, false, nullptr, nullptr); };
  if (requesting_plugin_id == -1) return refuse();

  DirectConnect_STPSocketListener* listener = nullptr;
  STPTransport* link = getTransport();
  if (direct_connect) {
    // Tested before a transport is made, so a request naming another host causes no connection
    // attempt at all.
    if (!isLoopbackAddress(direct_connect_addr)) return refuse();
    auto* transport = new STPTransport(STPTransport::kDefaultBufferSize);
    STPTransportStatus st;
    transport->connect(direct_connect_addr, direct_connect_port, &st);
    if (st.code != 0) {
      transport->decRef();
      return refuse();
    }
    // No endpoint exists yet, so the listener gets null for it. It keeps its own reference, and
    // link stays usable only as long as the listener is held.
    listener = new DirectConnect_STPSocketListener(transport, nullptr, proxyLog.get());
    transport->decRef();
    link = transport;
  }

  auto found = factoriesByRN.find(serviceRN);
  ServiceFactory* factory = found != factoriesByRN.end() ? found->second : nullptr;
  // An unregistered route number, a missing router transport and a factory that declines all end
  // as a null endpoint and share one refusal.
  STPSpecClass* endpoint =
      factory != nullptr && link != nullptr ? factory->createService(link, serviceRN, remoteRN)
                                            : nullptr;
  if (endpoint == nullptr) {
    refuse();
    releaseListener(&listener);
    return;
  }
  if (proxyLog != nullptr) endpoint->setLog(proxyLog.get());
  // The peer's process id is what the endpoint's log lines are tagged with.
  endpoint->attachTransport(link, serviceRN, remoteRN, requesting_plugin_pid);
  // Sent once the endpoint is attached, because the client starts negotiating as soon as it reads
  // the acceptance.
  sendConnectionAcceptedEvent(serviceRN, remoteRN, true, false, nullptr, nullptr);
  addNegotiatingConnection(endpoint, requesting_plugin_id, true, listener);

  // Names and values alternate. With count = 5 the loop runs for i = 0 and i = 2 and leaves the
  // unpaired fifth string alone.
  for (int32_t i = 0; i + 1 < name_value_pairs.count; i += 2) {
    const char* name = name_value_pairs.data[i];
    const char* value = name_value_pairs.data[i + 1];
    if (name == nullptr || value == nullptr) continue;
    // The requesting plugin's id is part of the key, so two plugins can send the same name without
    // overwriting each other.
    const PluginNameKey key(requesting_plugin_id, name);
    pluginValues.erase(key);  // a new key: the old entry goes with its text
    pluginValues.emplace(key, OwnedText::copyOf(value));
  }

  // This plugin asked for its own service, so the connection is completed now instead of through
  // the negotiator. Its record moves from the negotiating to the active list around the factory's
  // call.
  if (requesting_plugin_id == pluginId) {
    endpoint->skipNegotiation(nullptr);
    ServiceConnectionRecord* record = takeNegotiatingRecord(endpoint);
    factory->serviceConnected(endpoint);
    if (record != nullptr) appendActiveRecord(record);
    endpoint->release();
    noteServedConnection(true);
    return;
  }
  // The record stays in negotiatingConnections while the negotiator works, so a drop arriving
  // meanwhile still finds it.
  negotiator->addConnection(endpoint, requesting_plugin_id, factory);
}

// ---------------------------------------------------------------------------
// Ending connections

void ServiceRouter_Proxy::msg_ConnectionDroppedEvent(int32_t serviceRN, int32_t remoteRN) {
  // Both numbers are compared in order, since an in-process pair holds them swapped. If the client
  // end has local 7 and remote 4, the provider end has 4 and 7, and an event for (4, 7) matches
  // only the provider.
  auto matches = [&](const UTPtrListNode* n) {
    STPSpecClass* c = recordOf(n)->getConnection();
    return c != nullptr && c->getLocalRN() == serviceRN && c->getRemoteRN() == remoteRN;
  };
  bool fromActive = true;
  UTPtrListNode* node = nullptr;
  for (UTPtrListNode* n = activeConnections.head; n != nullptr && node == nullptr; n = n->next) {
    if (matches(n)) node = n;
  }
  if (node == nullptr) {
    fromActive = false;
    for (UTPtrListNode* n = negotiatingConnections.head; n != nullptr && node == nullptr;
         n = n->next) {
      if (matches(n)) node = n;
    }
  }
  // The connection may already have been ended from this side, in which case there is nothing left
  // to do.
  if (node == nullptr) return;
  ServiceConnectionRecord* record = recordOf(node);
  (fromActive ? activeConnections : negotiatingConnections).erase(node);
  STPSpecClass* connection = record->getConnection();
  if (!record->isProviderSide()) {
    // A client's route number served this one connection and goes back to the router. The
    // provider's number is the key of its factory and stays registered for further clients.
    sendReleaseRN(connection->getLocalRN(), false, nullptr, nullptr);
  } else if (fromActive) {
    --servedConnectionCount;
  }
  // The node is already out of its list, so lookups made from these calls no longer find the
  // connection. The record goes last.
  connection->connectionDown();
  notifyConnectionDied(connection);
  deleteRecord(record);
}

bool ServiceRouter_Proxy::dropServiceConnection(STPSpecClass* connection, RetryHandler* rt,
                                                bool force) {
  // A handler of this connection is still running further up the stack, and ending the connection
  // would pull it away from under that handler. Callers can try later or pass force.
  if (!force && connection->getHandlerDepth() > 0) return false;
  connection->connectionDown();
  sendDropServiceConnection(connection->getLocalRN(), connection->getRemoteRN(), true, rt, nullptr);
  // isClientConnection looks the endpoint up in the lists, so this has to come before
  // removeActiveConnection. Afterwards it would answer false and the route number would not be
  // released.
  if (isClientConnection(connection)) {
    sendReleaseRN(connection->getLocalRN(), false, rt, nullptr);
  }
  notifyConnectionDied(connection);
  removeActiveConnection(connection);
  return true;
}

// ---------------------------------------------------------------------------
// Queries

bool ServiceRouter_Proxy::isClientConnection(STPSpecClass* connection) {
  // False means either a provider-side connection or one without a record, so it is no proof that
  // this plugin provides the service.
  UTPtrListNode* node = findNode(activeConnections, connection);
  if (node == nullptr) node = findNode(negotiatingConnections, connection);
  return node != nullptr && !recordOf(node)->isProviderSide();
}

// Returns the first match, with active connections searched before negotiating ones. A plugin with
// several connections is represented by just one of them.
STPSpecClass* ServiceRouter_Proxy::findConnectionByPlugin(int32_t peerPluginId) {
  for (const RecordList* list : {&activeConnections, &negotiatingConnections}) {
    for (UTPtrListNode* n = list->head; n != nullptr; n = n->next) {
      if (recordOf(n)->getPluginId() == peerPluginId) return recordOf(n)->getConnection();
    }
  }
  return nullptr;
}

// Counts both sides and both stages, unlike servedConnectionCount, which leaves out client
// connections and those still negotiating.
int32_t ServiceRouter_Proxy::numServiceConnections() {
  return activeConnections.count + negotiatingConnections.count;
}

int32_t ServiceRouter_Proxy::pluginIdOfConnection(STPSpecClass* connection) {
  // The lookup covers negotiating connections too, so the peer's id is available before
  // negotiation has finished.
  UTPtrListNode* node = findNode(activeConnections, connection);
  if (node == nullptr) node = findNode(negotiatingConnections, connection);
  return node != nullptr ? recordOf(node)->getPluginId() : -1;
}
