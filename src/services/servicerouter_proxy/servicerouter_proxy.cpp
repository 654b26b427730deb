/*
 * Runs a process's link to the service router: it creates and tears down the global proxy, records
 * what the router reports, and offers the operations built on the endpoint's senders. Replies
 * arrive through the msg_ handlers, which copy them into queues and maps keyed by cookie or by
 * plugin and name. startup() has to create the proxy before shutdown() or the queries on the
 * global one have anything to work on. Existing proxies are chained in a list, so a dying factory
 * can be struck from each of them. The proxy owns its log but lends it to endpoints, and much of
 * the ordering here keeps that loan from outliving the log.
 */
#include "services/servicerouter_proxy/servicerouter_proxy.h"

#include <algorithm>
#include <cstring>

#include "services/hosting/service_factory.h"
#include "shared/gen_format.h"
#include "shared/gen_path.h"
#include "shared/gen_progdir.h"
#include "shared/gen_spawn_os.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgeninit.h"
#include "shared/indgensys.h"
#include "shared/libcxxutil/ut_clock.h"
#include "shared/libcxxutil/ut_command.h"
#include "shared/libcxxutil/ut_document.h"
#include "shared/stp_transport/stp_log.h"

// Read by setEnvironmentVariable: while the switch is on, variables set before the router link is
// joined are held back in pendingEnvironment instead of being sent.
GSWITCH_DEFINE(DelaySvcRouterEnvVarPassing, 1);

namespace {

// Constant-initialised: the first factory may be built before this unit's
// dynamic initialisation has run.
constinit ServiceRouter_Proxy* g_proxy = nullptr;
// Incremented before use, so the first cookie handed out is 1. It is a plain integer without
// locking and relies on the proxy's single thread.
constinit int32_t g_request_cookie_counter = 0;
constinit bool g_report_abnormal_shutdown = false;
// The first of the proxies that exist (linked through nextLive).
constinit ServiceRouter_Proxy* g_live_proxies = nullptr;

// A null log makes this a no-op, so callers may pass proxyLog.get() whether or not logging is set
// up.
void write_line(STPLog* log, const STPLogOriginator* originator, const char* text) {
  if (log == nullptr) return;
  log->logStart(originator, 0);
  log->append(text);
  log->logEnd(originator, 0);
}

// Removes one occurrence only: a listener registered twice has to be removed twice. A value that
// is not in the list gives false and leaves the list untouched, which lets notifyConnectionDied
// remove listeners that may already have left.
template <class T>
bool remove_first(std::vector<T*>* list, T* value) {
  auto found = std::find(list->begin(), list->end(), value);
  if (found == list->end()) return false;
  list->erase(found);
  return true;
}

int32_t count_persistent(const ConnectedPluginInfoList& list) {
  int32_t n = 0;
  for (int32_t i = 0; i < list.count; ++i) n += list.data[i]._persistent ? 1 : 0;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

ServiceRouter_Proxy::ServiceRouter_Proxy() : negotiator(std::make_unique<Negotiator>(this)) {
  // The directory is read once, here, so the resolver starts with the working directory at
  // construction. Resolvers added later go in front of this one.
  resolvers.push_front(std::make_unique<NameValueResolver>("cwd", gen_getcwd(), true));
  // Links the new proxy in at the head of the live list, so forgetFactory reaches it from now on,
  // even if it never becomes the global one.
  nextLive = g_live_proxies;
  if (nextLive != nullptr) nextLive->prevLive = this;
  g_live_proxies = this;
}

// The order matters throughout. The proxy leaves the live list first, then the connections go,
// then the log they borrow, then the router transport, and last the child processes. g_proxy stays
// set until the waits are over, because describeLingeringRouter returns at once when it is null.
ServiceRouter_Proxy::~ServiceRouter_Proxy() {
  if (prevLive != nullptr) prevLive->nextLive = nextLive;
  if (nextLive != nullptr) nextLive->prevLive = prevLive;
  if (g_live_proxies == this) g_live_proxies = nextLive;
  write_line(proxyLog.get(), logOriginator(), "Destroying ServiceRouter_Proxy.\n");
  // The negotiator was built with a pointer to this proxy, so it goes while the proxy's lists and
  // log still exist.
  negotiator.reset();

  // The service connections end before the log they write to and the router
  // link they may run over.
  for (UTValueList<ServiceConnectionRecord*>* list :
       {&negotiatingConnections, &activeConnections}) {
    // The record leaves the list before connectionDown() runs, and the loop rereads head each
    // time. Code reached from connectionDown() therefore no longer finds this record in the list,
    // and changes it makes there cannot leave a stale node in use.
    while (list->head != nullptr) {
      ServiceConnectionRecord* record = UTValueList<ServiceConnectionRecord*>::valueOf(list->head);
      list->erase(list->head);
      if (record->getConnection() != nullptr) record->getConnection()->connectionDown();
      deleteRecord(record);
    }
  }
  // The proxy is an endpoint too and may be using its own log. It has to let go before reset()
  // deletes the log, and the file is closed only after the log is gone.
  takeLogBack(this);
  proxyLog.reset();
  if (proxyLogFile != nullptr) std::fclose(proxyLogFile);
  proxyLogFile = nullptr;
  routerListener.reset();
  if (getTransport() != nullptr) {
    getTransport()->close();
    getTransport()->decRef();
  }

  // Launched children: polled once, or waited for up to 30 s and ended when
  // asked to wait for them.
  const int32_t limit = waitForChildren ? 30000 : 0;
  // ut_wait_for_child gets the limit and both flags from waitForChildren: 0 ms and false, or 30000
  // ms and true. Each command is released only after its child has been polled or waited for.
  for (std::unique_ptr<UTCommand>& command : launchedPlugins) {
    const int32_t child = command->getChildId(false);
    // The label for the wait is "plugin", followed by the program's base name if
    // adoptLaunchedPlugin recorded one; a program foo gives "plugin foo".
    std::string name = "plugin";
    auto found = launchedPluginNames.find(child);
    if (found != launchedPluginNames.end()) {
      name = name + " " + found->second.c_str();
      launchedPluginNames.erase(found);
    }
    (void)ut_wait_for_child(child, name.c_str(), limit, waitForChildren, waitForChildren, nullptr);
    command.reset();
  }
  // The router is waited for after the plugins. The label must keep containing "svc_router",
  // because describeLingeringRouter looks for that text and does nothing without it.
  if (launchedRouter != nullptr) {
    (void)ut_wait_for_child(launchedRouter->getChildId(false), "svc_router", limit, waitForChildren,
                            waitForChildren, &ServiceRouter_Proxy::describeLingeringRouter);
    launchedRouter.reset();
  }

  if (g_proxy == this) g_proxy = nullptr;
  // orderlyShutdown is set by notifyShutdownListeners, so a proxy that is destroyed without
  // disconnect() is the one reported here, and only if the process asked for such reports.
  if (!orderlyShutdown && g_report_abnormal_shutdown) {
    gen_fprintf(stderr, "%s: Abnormal servicerouter proxy shutdown.\n", gen_get_program_name());
  }
}

// ---------------------------------------------------------------------------
// Process-wide operations

ServiceRouter_Proxy* ServiceRouter_Proxy::global() { return g_proxy; }

// Does nothing when a global proxy exists, so callers may use it freely to make sure there is one.
void ServiceRouter_Proxy::createGlobal() {
  if (g_proxy == nullptr) g_proxy = new ServiceRouter_Proxy();
}

// Only the first call has an effect. started is set before any work is done, so a later call
// returns true at once and its arguments are ignored, whatever the first call returned. The
// settings are stored before parseOptions runs, and the decision whether to connect comes after
// it.
bool ServiceRouter_Proxy::startup(bool isPersistent, int32_t* argc, char** argv, const char* path,
                                  bool usePrivateRouter, RetryHandler* rt, bool connect,
                                  bool mayLaunch) {
  createGlobal();
  ServiceRouter_Proxy* p = g_proxy;
  if (p->started) return true;
  p->started = true;
  p->settings_.persistent = isPersistent;
  p->settings_.privateRouter = usePrivateRouter;
  p->connectWanted = connect;
  p->settings_.launchAllowed = mayLaunch;
  p->parseOptions(argc, argv);
  write_line(p->proxyLog.get(), p->logOriginator(), "Created global ServiceRouter_Proxy.\n");
  p->launchStartupDebugger();
  p->settings_.startupPath.assign(path);
  // A registered factory or an explicitly given router overrides connect == false. With neither,
  // and connect false, no link is made and startup still returns true.
  if (ServiceFactory::factoryCount(ServiceFactory::factoryList()) > 0 || p->settings_.routerGiven) {
    p->connectWanted = true;
  }
  const bool result = p->connectWanted ? p->connectOrLaunch(rt) : true;
  // Set whether or not the connection succeeded; the outcome is only in the return value.
  p->startupDone = true;
  return result;
}

// Without a global proxy this does nothing. waitForChildren has to be set before release(),
// because the destructor reads it to choose between a single poll and a wait of up to 30 s per
// child. g_proxy is cleared even if someone else still holds a reference, so a later
// createGlobal() builds a new proxy.
void ServiceRouter_Proxy::shutdown(bool wait) {
  ServiceRouter_Proxy* p = g_proxy;
  if (p == nullptr) return;
  p->disconnect(nullptr);
  p->waitForChildren = wait;
  p->release();
  g_proxy = nullptr;
}

void ServiceRouter_Proxy::setReportAbnormalShutdown(bool flag) {
  g_report_abnormal_shutdown = flag;
}

int32_t ServiceRouter_Proxy::nextRequestCookie() { return ++g_request_cookie_counter; }

// Walks the whole live list rather than just g_proxy, since each proxy keeps raw factory pointers
// in its queues, its RN map and its negotiator. An entry left behind would dangle once the factory
// is deleted.
void ServiceRouter_Proxy::forgetFactory(ServiceFactory* factory) {
  for (ServiceRouter_Proxy* p = g_live_proxies; p != nullptr; p = p->nextLive) {
    std::erase(p->queuedFactories, factory);
    std::erase(p->factoriesAwaitingRN, factory);
    std::erase_if(p->factoriesByRN, [&](const auto& entry) { return entry.second == factory; });
    p->negotiator->forgetFactory(factory);
  }
}

// Tells whether the command line names a router. The loop stops one word early because these
// options need a value: in "prog -connect_servicerouter" the last word has none and does not
// count.
bool ServiceRouter_Proxy::hasRouterOption(int32_t argc, char** argv) {
  if (argv == nullptr) return false;
  for (int32_t i = 0; i + 1 < argc; ++i) {
    if (argv[i] == nullptr) continue;
    if (std::strcmp(argv[i], "-connect_servicerouter") == 0 ||
        std::strcmp(argv[i], "-sr_connect_servicerouter_host") == 0 ||
        std::strcmp(argv[i], "-sr_connect_servicerouter_port") == 0) {
      return true;
    }
  }
  return false;
}

// Reports how many words the router option at index takes up, so a caller can skip it. For "prog
// -sr_dir /x -sr_new", index 1 gives 2, index 2 gives false and index 3 gives 1. An option with a
// value is not recognised as the last word, while those in kAlone are. *count is written only on
// success and count may be null.
bool ServiceRouter_Proxy::classifyRouterOption(int32_t argc, char** argv, int32_t index,
                                               int32_t* count) {
  static const char* const kWithValue[] = {"-connect_servicerouter",
                                           "-sr_connect_servicerouter_host",
                                           "-sr_connect_servicerouter_port",
                                           "-sr_log",
                                           "-sr_log_router",
                                           "-sr_log_all",
                                           "-sr_log_router_internal",
                                           "-sr_zone",
                                           "-sr_client_start_cookie",
                                           "-sr_debug",
                                           "-sr_stop_debug",
                                           "-sr_debugger",
                                           "-sr_debugger_opts",
                                           "-sr_debug_debugger",
                                           "-sr_debug_debugger_opts",
                                           "-sr_dir",
                                           "-sr_debug_format"};
  static const char* const kAlone[] = {"-sr_shared", "-sr_private", "-sr_reuse", "-sr_new",
                                       "-sr_debug_startup"};
  if (argc == 0 || argv == nullptr || index < 0 || index > argc - 1) return false;
  const char* word = argv[index];
  if (word == nullptr) return false;
  const bool following = index + 1 < argc;
  int32_t words = 0;
  if (following) {
    for (const char* name : kWithValue) {
      if (std::strcmp(word, name) == 0) words = 2;
    }
    if (std::strcmp(word, "-sr_log_full_message") == 0) words = 1;
  }
  for (const char* name : kAlone) {
    if (std::strcmp(word, name) == 0) words = 1;
  }
  if (words == 0) return false;
  if (count != nullptr) *count = words;
  return true;
}

// Polls every 100 ms until fewer than two persistent services are connected. With no global proxy,
// or when the query fails, there is nothing left to wait for and the result is true as well. False
// means the time ran out; a limit of zero or less gives false without asking once.
bool ServiceRouter_Proxy::waitForLastPersistentService(RetryHandler* rt, int32_t limitMs) {
  const uint64_t start = ut_filetime_msecs();
  while (ut_filetime_msecs() - start < static_cast<uint64_t>(limitMs > 0 ? limitMs : 0)) {
    // A fresh list for each round, because the request expects an empty one to fill.
    ConnectedPluginInfoList list;
    if (g_proxy != nullptr && g_proxy->getConnectedPluginInfo(rt, &list) && list.count >= 2 &&
        count_persistent(list) >= 2) {
      gen_sleep_ms(100);
      continue;
    }
    return true;
  }
  return false;
}

// Returns true only if at least two persistent services are connected, and then lists them on
// stderr. A failed query gives false, just like a clean count, so false does not prove that none
// are left.
bool ServiceRouter_Proxy::reportStrayPersistentServices(RetryHandler* rt) {
  if (g_proxy == nullptr) return false;
  ConnectedPluginInfoList list;
  if (!g_proxy->getConnectedPluginInfo(rt, &list) || list.count < 2) return false;
  const int32_t persistentCount = count_persistent(list);
  if (persistentCount < 2) return false;
  gen_fprintf(stderr,
              "ERROR: %d persistent services still alive, only 1 expected. Still connected:\n",
              persistentCount);
  for (int32_t i = 0; i < list.count; ++i) {
    const ConnectedPluginInfo& e = list.data[i];
    // The count printed above includes this process if it is persistent, but the listing leaves it
    // out: with three persistent services, one of them this one, the message says 3 and two lines
    // follow.
    if (!e._persistent || e._pluginID == g_proxy->pluginId) continue;
    if (e._exec != nullptr && e._exec[0] != '\0') {
      gen_fprintf(stderr, "\t%s, PluginId: %d, persistent: %d\n", e._exec, e._pluginID,
                  e._persistent ? 1 : 0);
    } else {
      gen_fprintf(stderr, "\tUnnamed, PluginId: %d, persistent: %d\n", e._pluginID,
                  e._persistent ? 1 : 0);
    }
  }
  return true;
}

// Callback for the destructor's wait on the router process. It asks the router itself which
// plugins are still connected, to explain why it has not ended. It needs the global proxy for the
// router's location, which is why the destructor clears g_proxy late.
void ServiceRouter_Proxy::describeLingeringRouter(int32_t child, const char* name) {
  if (g_proxy == nullptr || name == nullptr || std::strstr(name, "svc_router") == nullptr) return;
  int32_t code = 0;
  if (!gen_os_process_exit_code(child, &code) || code != 259) {
    gen_fprintf(stderr, "svc_router apparently still exists, but we cannot find its PID.\n");
    return;
  }
  char* host = nullptr;
  int32_t port = 0;
  if (!g_proxy->getRouterLocation(&host, &port, nullptr)) return;
  // A second proxy, because the one being destroyed has already closed its transport by the time
  // this runs from the destructor. It joins the live list like any other but leaves g_proxy alone.
  auto* probe = new ServiceRouter_Proxy;  // not made global
  bool joinedRouter = probe->startupWithRouterAt(true, host, port, nullptr);
  // The reported host name may not be reachable from here, so the same port is tried once more on
  // the loopback address.
  if (!joinedRouter) {
    gen_fprintf(stderr, "Unable to connect to sr_host %s, trying again with 127.0.0.1.\n", host);
    joinedRouter = probe->startupWithRouterAt(true, "127.0.0.1", port, nullptr);
    if (!joinedRouter) {
      gen_fprintf(stderr, "Unable to connect to svc_router which is apparently still alive.\n");
    }
  }
  if (joinedRouter && probe->isRouterLinkHealthy()) {
    ConnectedPluginInfoList list;
    if (!probe->getConnectedPluginInfo(nullptr, &list)) {
      gen_fprintf(stderr, "Unable to get connected plugin info from svc_router.\n");
    } else if (list.count == 0) {
      gen_fprintf(stderr,
                  "Timed out waiting for svc_router to disconnect, but found no plugins still "
                  "connected.\n");
    } else {
      gen_fprintf(stderr, "Plugins still connected to svc_router:\n");
      for (int32_t i = 0; i < list.count; ++i) {
        const ConnectedPluginInfo& e = list.data[i];
        gen_fprintf(stderr, "\tPlugin: %s (PID=%d), Persistent: %d, Plugin ID: %d\n", e._exec,
                    e._pid, e._persistent ? 1 : 0, e._pluginID);
      }
      gen_fprintf(stderr, "I am plugin ID: %d\n", probe->pluginId);
    }
  }
  // Drops the only reference taken here, on the failed paths as well; the probe's destructor then
  // closes its link.
  probe->release();
}

// ---------------------------------------------------------------------------
// Handlers that need only the proxy's own state

void ServiceRouter_Proxy::msg_RequestLogDump(const char* reason, bool trace,
                                             const char* trace_filename, const char*, uint64_t) {
  if (trace) (void)writeTraceHistory(reason, trace_filename);
}

int32_t ServiceRouter_Proxy::writeTraceHistory(const char*, const char*) { return 0; }

void ServiceRouter_Proxy::msg_ShutdownNowEvent(const char*) { gen_exit_hook(0, nullptr); }

// The first known location wins: once a host is set, from whatever source, later events change
// neither host nor port.
void ServiceRouter_Proxy::msg_LocationEvent(const char* hostname, int32_t port) {
  if (settings_.routerHost) return;
  settings_.routerHost.assign(hostname);
  settings_.routerPort = port;
}

// The id is kept so that reportStrayPersistentServices can leave this process out of its listing,
// and it is also passed to the transport as the origin for its tags.
void ServiceRouter_Proxy::msg_PluginId(int32_t plugin_id) {
  pluginId = plugin_id;
  STPTransport::setTagOrigin(plugin_id);
}

void ServiceRouter_Proxy::msg_ConnectionReplyEvent(const char* serviceName, int32_t localRN,
                                                   bool wasFound, bool is_shared_object,
                                                   bool wasAccepted, int32_t serviceRN,
                                                   int32_t plugin_id, int32_t plugin_pid,
                                                   const char* shared_object_name,
                                                   int32_t client_cookie, const char* error_msg) {
  // The texts are freed when the handler returns, so the reply is copied whole into an object of
  // its own. Replies are appended in order of arrival, and unlike the maps below, a second one
  // with the same cookie does not replace the first.
  auto reply = std::make_unique<ConnectionReply>();
  reply->serviceName.assign(serviceName);
  reply->localRN = localRN;
  reply->wasFound = wasFound;
  reply->is_shared_object = is_shared_object;
  reply->wasAccepted = wasAccepted;
  reply->serviceRN = serviceRN;
  reply->plugin_id = plugin_id;
  reply->plugin_pid = plugin_pid;
  reply->shared_object_name.assign(shared_object_name);
  reply->client_cookie = client_cookie;
  reply->error_msg.assign(error_msg);
  connectionReplies.push_back(std::move(reply));
}

void ServiceRouter_Proxy::msg_PluginIdForServiceReplyEvent(int32_t cookie, const char* service_name,
                                                           int32_t plugin_id, bool found) {
  // Assigning through the cookie replaces and frees an earlier reply with the same cookie.
  pluginIdReplies[cookie] =
      std::make_unique<PluginIdForServiceReply>(service_name, plugin_id, found);
}

void ServiceRouter_Proxy::msg_PluginConnectedEvent(int32_t cookie, int32_t pluginID,
                                                   const char* errors) {
  // The entry is created here if the cookie is new. A null error text is stored as an empty
  // string, because building a std::string from null is undefined.
  PluginConnectReply& reply = pluginConnectReplies[cookie];
  reply.pluginId = pluginID;
  reply.errors = errors != nullptr ? errors : "";
}

void ServiceRouter_Proxy::msg_ValueOfNameOnPluginEvent(int32_t plugin_id, const char* name,
                                                       const char* value) {
  // Learnt for good (pluginValues) and kept for the wait that asked (valueAnswers).
  const PluginNameKey key(plugin_id, name);
  for (std::map<PluginNameKey, OwnedText>* map : {&pluginValues, &valueAnswers}) {
    // A new key: the old entry goes with its text.
    map->erase(key);
    // The erase above is needed for the value too: emplace leaves an existing entry as it is, so a
    // repeated answer would otherwise keep the old text.
    map->emplace(key, OwnedText::copyOf(value));
  }
}

// ---------------------------------------------------------------------------
// Virtual senders

void ServiceRouter_Proxy::sendDebugPlugin(const char* plugin_name, bool do_debug,
                                          const char* debugger_name, const char* debugger_opts,
                                          CountedStringArray debug_format, bool wait,
                                          RetryHandler* rt, STPTransportStatus* status) {
  send_DebugPlugin(plugin_name, do_debug, debugger_name, debugger_opts, debug_format, wait, rt,
                   status);
}

void ServiceRouter_Proxy::sendRequestPluginConnect(const char* host, int32_t port, int32_t cookie,
                                                   bool wait, RetryHandler* rt,
                                                   STPTransportStatus* status) {
  send_RequestPluginConnect(host, port, cookie, wait, rt, status);
}

void ServiceRouter_Proxy::sendRequestPluginIdForService(int32_t cookie, const char* serviceName,
                                                        const char* working_dir,
                                                        bool startup_if_not_running, bool wait,
                                                        RetryHandler* rt,
                                                        STPTransportStatus* status) {
  send_RequestPluginIdForService(cookie, serviceName, working_dir, startup_if_not_running, wait, rt,
                                 status);
}

void ServiceRouter_Proxy::sendRequestServiceRouterDisconnect(bool wait, RetryHandler* rt,
                                                             STPTransportStatus* status) {
  send_RequestServiceRouterDisconnect(wait, rt, status);
}

void ServiceRouter_Proxy::sendRequestServiceConnection(
    const char* serviceName, int32_t providingPluginID, const char* working_dir, bool local_only,
    int32_t client_cookie, bool no_reuse, bool client_start, bool direct_connect,
    int32_t direct_connect_port, bool wait, RetryHandler* rt, STPTransportStatus* status) {
  // The exported resolvers travel as a flat array of alternating names and values: three of them
  // make a count of 6, with the name of the second at index 2 and its value at index 3. The array
  // is sized by numExportedResolvers and filled by the same isExported() test; if the two
  // disagreed, the loop would write past the end or leave null slots.
  const int32_t exported = numExportedResolvers();
  CountedStringArray pairs;
  pairs.count = 2 * exported;
  pairs.data =
      exported > 0
          ? static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(pairs.count), sizeof(char*)))
          : nullptr;
  int32_t at = 0;
  for (const std::unique_ptr<NameValueResolver>& r : resolvers) {
    if (!r->isExported()) continue;
    pairs.data[at++] = const_cast<char*>(r->getName());
    pairs.data[at++] = const_cast<char*>(r->getValue(r->getName()));
  }
  send_RequestServiceConnection(serviceName, providingPluginID, pairs, working_dir, local_only,
                                client_cookie, no_reuse, client_start, direct_connect,
                                direct_connect_port, wait, rt, status);
  // Only the pointer array belongs to this method, and it can be freed as soon as the sender has
  // returned.
  if (pairs.data != nullptr) gen_free_hook(pairs.data);  // the texts are the resolvers'
}

void ServiceRouter_Proxy::sendDropServiceConnection(int32_t localRN, int32_t serviceRN, bool wait,
                                                    RetryHandler* rt, STPTransportStatus* status) {
  send_DropServiceConnection(localRN, serviceRN, wait, rt, status);
}

void ServiceRouter_Proxy::sendConnectionAcceptedEvent(int32_t serviceRN, int32_t remoteRN,
                                                      bool accept, bool wait, RetryHandler* rt,
                                                      STPTransportStatus* status) {
  send_ConnectionAcceptedEvent(serviceRN, remoteRN, accept, wait, rt, status);
}

void ServiceRouter_Proxy::sendStartPluginEvent(int32_t cookie, bool success,
                                               const char* error_message, bool wait,
                                               RetryHandler* rt, STPTransportStatus* status) {
  send_StartPluginEvent(cookie, success, error_message, wait, rt, status);
}

void ServiceRouter_Proxy::sendSetWorkingDir(const char* working_dir, bool wait, RetryHandler* rt,
                                            STPTransportStatus* status) {
  send_SetWorkingDir(working_dir, wait, rt, status);
}

void ServiceRouter_Proxy::sendPersistentService(bool isPersistent, bool wait, RetryHandler* rt,
                                                STPTransportStatus* status) {
  send_PersistentService(isPersistent, wait, rt, status);
}

void ServiceRouter_Proxy::sendNumPersistentServices(int32_t* num_persistent, int32_t* num_total,
                                                    RetryHandler* rt, STPTransportStatus* status) {
  send_NumPersistentServices(num_persistent, num_total, rt, status);
}

void ServiceRouter_Proxy::sendReserveRNBlock(int32_t count, bool wait, RetryHandler* rt,
                                             STPTransportStatus* status) {
  send_ReserveRNBlock(count, wait, rt, status);
}

void ServiceRouter_Proxy::sendReleaseRN(int32_t rn, bool wait, RetryHandler* rt,
                                        STPTransportStatus* status) {
  // The RN stops counting as ours before the message goes out, and it stays removed even if the
  // send fails.
  ownRNs.erase(rn);
  send_ReleaseRN(rn, wait, rt, status);
}

void ServiceRouter_Proxy::sendRegisterServiceList(CountedStringArray name_list, bool wait,
                                                  RetryHandler* rt, STPTransportStatus* status) {
  send_RegisterServiceList(name_list, wait, rt, status);
}

void ServiceRouter_Proxy::sendRequestValueOfNameOnPlugin(int32_t plugin_id, const char* name,
                                                         bool wait, RetryHandler* rt,
                                                         STPTransportStatus* status) {
  send_RequestValueOfNameOnPlugin(plugin_id, name, wait, rt, status);
}

void ServiceRouter_Proxy::sendValueOfNameOnPluginResponseEvent(int32_t requesting_plugin_id,
                                                               int32_t plugin_id, const char* name,
                                                               const char* value) {
  // Answers another plugin's question, so it waits for the send but passes no status: a failure is
  // not reported to the caller.
  send_ValueOfNameOnPluginResponseEvent(requesting_plugin_id, plugin_id, name, value, true, nullptr,
                                        nullptr);
}

// ---------------------------------------------------------------------------
// Operations

void ServiceRouter_Proxy::disconnect(RetryHandler* rt) {
  notifyShutdownListeners();
  if (isRouterLinkHealthy()) sendRequestServiceRouterDisconnect(true, rt, nullptr);
}

void ServiceRouter_Proxy::notifyShutdownListeners() {
  // Through a copy: a listener may register or leave while it is told.
  const std::vector<SRProxyShutdownListener*> told = shutdownListeners;
  for (SRProxyShutdownListener* listener : told) listener->proxyShuttingDown(this);
  // Clearing the list means a second disconnect() tells nobody twice. It also drops a listener
  // that registered during the loop, which is then never told.
  shutdownListeners.clear();
  orderlyShutdown = true;
}

// Every registered listener hears of every lost connection, not just of its own. Those bound to
// this connection that ask for it are removed afterwards.
void ServiceRouter_Proxy::notifyConnectionDied(STPSpecClass* connection) {
  // Through a copy: a listener may register or leave while it is told.
  const std::vector<ConnectionDiedListener*> told = diedListeners;
  std::vector<ConnectionDiedListener*> leaving;
  for (ConnectionDiedListener* listener : told) {
    listener->connectionDied(connection);
    if (listener->getConnection() == connection && listener->removeWhenDied()) {
      leaving.push_back(listener);
    }
  }
  // Removal waits until the loop is over, and a listener that has already removed itself is simply
  // not found.
  for (ConnectionDiedListener* listener : leaving) remove_first(&diedListeners, listener);
}

// Without a link this first connects, and may launch a router in order to shut it down. True means
// the message was handed to the sender; its status is not looked at.
bool ServiceRouter_Proxy::shutdownRouter(const char* message) {
  if (!ensureConnected(nullptr)) return false;
  send_ShutdownNow(message, true, nullptr, nullptr);
  return true;
}

// Returns -1 if the request failed and leaves *total unwritten in that case; total may be null.
int32_t ServiceRouter_Proxy::numPersistentServices(RetryHandler* rt, int32_t* total) {
  STPTransportStatus st;
  int32_t count = 0;
  int32_t all = 0;
  sendNumPersistentServices(&count, &all, rt, &st);
  if (st.code != 0) return -1;
  if (total != nullptr) *total = all;
  return count;
}

// Only a status code of 0 counts as success, so a false result means the list must not be relied
// on.
bool ServiceRouter_Proxy::getConnectedPluginInfo(RetryHandler* rt, ConnectedPluginInfoList* list) {
  if (list == nullptr) return false;
  STPTransportStatus st;
  send_GetConnectedPluginInfo(list, rt, &st);
  return st.code == 0;
}

// Held-back variables are keyed by name, so setting one twice before joining keeps only the last
// value. A null value is held as an empty string and a null name is dropped. Once joined, or with
// the switch off, the variable is sent at once without waiting.
void ServiceRouter_Proxy::setEnvironmentVariable(const char* name, const char* value) {
  if (GSwitch_Get(&DelaySvcRouterEnvVarPassing) && !joined) {
    if (name != nullptr) pendingEnvironment[name] = value != nullptr ? value : "";
    return;
  }
  send_SetEnvironmentVariable(name, value, false, nullptr, nullptr);
}

// The caller owns the returned text. Null can mean that no reply came, since the status is not
// passed on.
char* ServiceRouter_Proxy::getEnvironmentVariable(const char* name) {
  char* value = nullptr;
  send_GetEnvironmentVariable(name, &value, nullptr, nullptr);
  return value;
}

bool ServiceRouter_Proxy::dumpPluginLog(int32_t plugin_id, const char* reason, bool trace,
                                        const char* trace_filename, const char* history_dir,
                                        uint64_t history_buf_size) {
  send_DumpPluginLog(plugin_id, reason, trace, trace_filename, history_dir, history_buf_size, true,
                     nullptr, nullptr);
  return true;
}

// Null debugger name and options leave those fields unset, and only the configured formats are
// sent. The message is merely queued, so true says nothing about delivery.
bool ServiceRouter_Proxy::debugPlugin(const char* plugin_name, bool do_debug) {
  sendDebugPlugin(plugin_name, do_debug, nullptr, nullptr, settings_.debugFormats.get(), false,
                  nullptr, nullptr);
  return true;
}

void ServiceRouter_Proxy::getLaunchedPluginIds(UTValueList<int32_t>* list) {
  for (const std::unique_ptr<UTCommand>& command : launchedPlugins) {
    list->appendValue(command->getChildId(false));
  }
}

// Drops the command object and its name, so the destructor no longer waits for that child.
bool ServiceRouter_Proxy::forgetLaunchedPlugin(int32_t id) {
  for (auto it = launchedPlugins.begin(); it != launchedPlugins.end(); ++it) {
    if ((*it)->getChildId(false) != id) continue;
    launchedPlugins.erase(it);
    launchedPluginNames.erase(id);
    return true;
  }
  return false;
}

// Takes ownership of command. The base name is stored under the child id, where the destructor
// finds it to label its wait.
void ServiceRouter_Proxy::adoptLaunchedPlugin(UTCommand* command, const char* program) {
  launchedPluginNames[command->getChildId(false)] = UTString(gen_basename(program));
  launchedPlugins.emplace_back(command);
}

// Takes ownership and puts the resolver in front, so newer resolvers are visited before older
// ones, including in the list of exported pairs.
void ServiceRouter_Proxy::addNameValueResolver(NameValueResolver* resolver) {
  resolvers.emplace_front(resolver);
}

int32_t ServiceRouter_Proxy::numExportedResolvers() {
  int32_t n = 0;
  for (const std::unique_ptr<NameValueResolver>& r : resolvers) n += r->isExported() ? 1 : 0;
  return n;
}

// The flag records that any connection was served, while the counter grows only for those the
// caller wants counted.
void ServiceRouter_Proxy::noteServedConnection(bool counted) {
  hadServedConnection = true;
  if (counted) ++servedConnectionCount;
}

// Detaches an endpoint from the proxy's log, but only if it uses that log in at least one
// direction; an endpoint with a log of its own keeps it. It has to run while proxyLog still holds
// the log, since that pointer is what it compares against.
void ServiceRouter_Proxy::takeLogBack(STPSpecClass* endpoint) {
  STPLog* log = proxyLog.get();
  if (endpoint == nullptr || log == nullptr) return;
  if (endpoint->getSendLog() == log || endpoint->getRecvLog() == log) {
    endpoint->setLog(nullptr);
  }
}

void ServiceRouter_Proxy::deleteRecord(ServiceConnectionRecord* record) {
  if (record == nullptr) return;
  // The endpoint may outlive its record (its user holds it), and so may the
  // listener while it delivers a message.
  takeLogBack(record->getConnection());
  if (record->getDirectListener() != nullptr) record->getDirectListener()->setLog(nullptr);
  delete record;
}

// Takes ownership of log, which may be null to end logging. The early return is vital: with the
// same pointer, old and proxyLog would both own the log and it would be deleted twice.
void ServiceRouter_Proxy::setProxyLog(STPLog* log, bool routerLink) {
  if (log == proxyLog.get()) return;
  // old keeps the previous log alive until the method returns, after the records and the proxy's
  // own endpoint have been moved off it.
  std::unique_ptr<STPLog> old = std::move(proxyLog);
  proxyLog.reset(log);
  proxyLogForwards = log != nullptr && !routerLink;
  // Every holder of the old log gets the new one before the old one goes.
  for (UTValueList<ServiceConnectionRecord*>* list :
       {&negotiatingConnections, &activeConnections}) {
    for (UTPtrListNode* n = list->head; n != nullptr; n = n->next) {
      ServiceConnectionRecord* record = UTValueList<ServiceConnectionRecord*>::valueOf(n);
      STPSpecClass* c = record->getConnection();
      if (c != nullptr) c->setLog(log);
      if (record->getDirectListener() != nullptr) record->getDirectListener()->setLog(log);
    }
  }
  // The proxy's own endpoint is touched only if it was using the old log. It gets the new one if
  // router traffic is to be logged and none otherwise, whereas the service connections above get
  // the new log in both cases.
  if (old != nullptr && (getSendLog() == old.get() || getRecvLog() == old.get())) {
    setLog(routerLink ? log : nullptr);
  }
}

void ServiceRouter_Proxy::addConnectionDiedListener(ConnectionDiedListener* listener) {
  diedListeners.push_back(listener);
}

bool ServiceRouter_Proxy::removeConnectionDiedListener(ConnectionDiedListener* listener) {
  return remove_first(&diedListeners, listener);
}

void ServiceRouter_Proxy::addShutdownListener(SRProxyShutdownListener* listener) {
  shutdownListeners.push_back(listener);
}

bool ServiceRouter_Proxy::removeShutdownListener(SRProxyShutdownListener* listener) {
  return remove_first(&shutdownListeners, listener);
}

// ---------------------------------------------------------------------------
// Router link state

bool ServiceRouter_Proxy::ensureConnected(RetryHandler* rt) {
  return joined || connectOrLaunch(rt);
}

// A proxy that has not joined counts as healthy, because there is no link that could have failed.
// Once joined, both the transport and the endpoint must be up.
bool ServiceRouter_Proxy::isRouterLinkHealthy() {
  if (!joined) return true;
  return isRouterTransportUp() && !isConnectionDown();
}

bool ServiceRouter_Proxy::isRouterTransportUp() {
  return getTransport() != nullptr && !getTransport()->isDown();
}

// Not a plain getter: without a link it connects or launches a router first, and returns null if
// that fails.
STPTransport* ServiceRouter_Proxy::getRouterTransport() {
  return ensureConnected(nullptr) ? getTransport() : nullptr;
}

// Free-function entry to registerFactory that turns a null router or factory into false instead of
// a crash.
bool serviceRouterRegisterFactory(ServiceRouter_Proxy* router, ServiceFactory* factory,
                                  RetryHandler* rt) {
  if (router == nullptr || factory == nullptr) return false;
  return router->registerFactory(factory, rt);
}
