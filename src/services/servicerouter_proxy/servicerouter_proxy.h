// ServiceRouter_Proxy: a plugin process's side of its link with the service
// router. One global proxy per process, created by the first ServiceFactory
// (through the factory's creation hook) or by the start-up; it is the plugin
// endpoint of the router protocol and keeps what the plugin knows of the
// router: the transport, its plugin id, its registered factories, service
// connections, launched processes and the values other plugins published.
//
// The router transport is the endpoint's own; the proxy holds one reference
// of its own to it besides the endpoint's, and its destruction closes the
// transport and drops that reference.
//
// Its state is private: what the start-up and the options decide is its
// ServiceRouterSettings, the rest is read through accessors. It owns its
// texts, replies, resolvers and launched commands through holders, so its
// destructor is left with the ordered shut-down and the child waits.
//
// This unit holds the object, its construction and destruction, the
// process-wide start-up and shutdown, the small operations, the virtual
// senders and the handlers that need no more than the proxy's own state.
// The start-up options are parsed in servicerouter_proxy_options.cpp; the
// router's zone file is sr_zonefile.h. In a module that never starts the
// proxy, constructing it opens nothing and sends nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/servicerouter_plugin_impl.h"
#include "services/servicerouter_proxy/sr_connection_helpers.h"
#include "services/servicerouter_proxy/sr_name_values.h"
#include "services/servicerouter_proxy/sr_owned_text.h"
#include "services/servicerouter_proxy/sr_plugin_records.h"
#include "shared/gen_switch.h"
#include "shared/libcxxutil/ut_ptrlist.h"

class RetryHandler;
class ServiceFactory;
class UTCommand;
class STPLog;
class STPSocketListener;
class SharedObjectConnection;

// On: environment variables set before the router is joined are queued and
// sent with the session.
extern GSwitch DelaySvcRouterEnvVarPassing;

// One ConnectionReplyEvent, kept until a wait takes it.
struct ConnectionReply {
  OwnedText serviceName;
  int32_t localRN = 0;
  bool wasFound = false;
  bool is_shared_object = false;
  bool wasAccepted = false;
  int32_t serviceRN = 0;
  int32_t plugin_id = 0;
  int32_t plugin_pid = 0;
  OwnedText shared_object_name;
  int32_t client_cookie = 0;
  OwnedText error_msg;
};

// The answer of a plugin-connect request.
struct PluginConnectReply {
  int32_t pluginId = -1;
  std::string errors;
};

// A list of texts that frees them when it goes (the debug formats).
class OwnedStringArray {
 public:
  OwnedStringArray() = default;
  ~OwnedStringArray() { plugin_free(&list_); }
  OwnedStringArray(const OwnedStringArray&) = delete;
  OwnedStringArray& operator=(const OwnedStringArray&) = delete;

  const CountedStringArray& get() const { return list_; }
  // Takes list in place of the one held, which is freed.
  void reset(CountedStringArray list) {
    plugin_free(&list_);
    list_ = list;
  }

 private:
  CountedStringArray list_;
};

// What the start-up arguments and options decide, and where the router is
// (by option, or from its first LocationEvent). The start-up and its option
// parser fill it; a caller that sets a proxy up by hand (a test) may change
// it before the join.
struct ServiceRouterSettings {
  bool persistent = false;
  bool launchAllowed = true;
  bool privateRouter = false;
  bool newRouter = false;
  bool routerGiven = false;  // a router to join was named by option
  int32_t routerPort = 0;
  OwnedText routerHost;
  OwnedText zoneName;
  OwnedText startupPath;  // handed to the zone-file functions
  OwnedText routerDir;
  int32_t clientStartCookie = -1;  // from the router that launched this plugin
  bool clientStartCookieGiven = false;
  // The debug request sent at set-up.
  OwnedText debugPluginName;
  bool stopDebug = false;
  OwnedText debugger;
  OwnedText debuggerOptions;
  OwnedStringArray debugFormats;
  // The debugger started on this process at start-up.
  bool debugStartup = false;
  OwnedText debugDebugger;
  OwnedText debugDebuggerOptions;
  // Kept for the router; nothing else reads them.
  OwnedText routerLogFile;
  OwnedText routerInternalLog;
  bool logFullMessage = false;
};

class ServiceRouter_Proxy : public ServiceRouter_plugin_Impl {
 public:
  // Zero state, the negotiator and the "cwd" resolver; attaches no
  // transport and opens nothing.
  ServiceRouter_Proxy();
  // Shuts down in order (the negotiator, the service connections, the log,
  // the router link), then polls or waits for the launched children.
  ~ServiceRouter_Proxy() override;

  // ---- process-wide
  // The global proxy, or null.
  static ServiceRouter_Proxy* global();
  // Creates the global proxy when there is none (the factories' hook).
  static void createGlobal();
  static bool startup(bool persistent, int32_t* argc, char** argv, const char* path,
                      bool privateRouter, RetryHandler* rt, bool connect, bool launchAllowed);
  static void shutdown(bool waitForChildren);
  static void setReportAbnormalShutdown(bool flag);
  static bool hasRouterOption(int32_t argc, char** argv);
  static bool classifyRouterOption(int32_t argc, char** argv, int32_t index, int32_t* count);
  static bool waitForLastPersistentService(RetryHandler* rt, int32_t limitMs);
  static bool reportStrayPersistentServices(RetryHandler* rt);
  // Called before a launched router that did not end in time is ended:
  // prints which plugins still hold it (all to standard error).
  static void describeLingeringRouter(int32_t child, const char* name);
  // The next request cookie (the first is 1).
  static int32_t nextRequestCookie();
  // A factory that is being destroyed leaves every proxy: its queue, the
  // factories awaiting a route number, the route numbers dealt to it and
  // the negotiator's connections made by it.
  static void forgetFactory(ServiceFactory* factory);

  // ---- message handlers
  void msg_RequestLogDump(const char* reason, bool trace, const char* trace_filename,
                          const char* history_dir, uint64_t history_buf_size) override;
  void msg_LocationEvent(const char* hostname, int32_t port) override;
  void msg_PluginId(int32_t plugin_id) override;
  void msg_ConnectionRequestedEvent(int32_t requesting_plugin_id, int32_t requesting_plugin_pid,
                                    int32_t serviceRN, int32_t remoteRN,
                                    CountedStringArray name_value_pairs, bool direct_connect,
                                    int32_t direct_connect_port,
                                    const char* direct_connect_addr) override;
  void msg_ConnectionDroppedEvent(int32_t serviceRN, int32_t remoteRN) override;
  void msg_ConnectionReplyEvent(const char* serviceName, int32_t localRN, bool wasFound,
                                bool is_shared_object, bool wasAccepted, int32_t serviceRN,
                                int32_t plugin_id, int32_t plugin_pid,
                                const char* shared_object_name, int32_t client_cookie,
                                const char* error_msg) override;
  void msg_PluginIdForServiceReplyEvent(int32_t cookie, const char* service_name, int32_t plugin_id,
                                        bool found) override;
  void msg_RNBlockReservedEvent(CountedU4Array rn_list) override;
  void msg_PluginConnectedEvent(int32_t cookie, int32_t pluginID, const char* errors) override;
  void msg_ForwardedRequestValueOfNameOnPlugin(int32_t requesting_plugin_id, int32_t my_plugin_id,
                                               const char* name) override;
  void msg_ValueOfNameOnPluginEvent(int32_t plugin_id, const char* name,
                                    const char* value) override;
  void msg_StartPlugin(CountedStringArray args, int32_t cookie, const char* working_dir,
                       CountedStringArray envs) override;
  void msg_StartLogging(bool log_full_message) override;
  void msg_ShutdownNowEvent(const char* shutdown_message) override;

  // ---- virtual senders: the proxy's own code sends these messages only
  // through them, so a derived class can change how a message leaves.
  virtual void sendDebugPlugin(const char* plugin_name, bool do_debug, const char* debugger,
                               const char* debugger_opts, CountedStringArray debug_format,
                               bool wait, RetryHandler* rt, STPTransportStatus* status);
  virtual void sendRequestPluginConnect(const char* host, int32_t port, int32_t cookie, bool wait,
                                        RetryHandler* rt, STPTransportStatus* status);
  virtual void sendRequestPluginIdForService(int32_t cookie, const char* serviceName,
                                             const char* working_dir, bool startup_if_not_running,
                                             bool wait, RetryHandler* rt,
                                             STPTransportStatus* status);
  virtual void sendRequestServiceRouterDisconnect(bool wait, RetryHandler* rt,
                                                  STPTransportStatus* status);
  // The name/value pairs are the exported resolvers' names and values.
  virtual void sendRequestServiceConnection(const char* serviceName, int32_t providingPluginID,
                                            const char* working_dir, bool local_only,
                                            int32_t client_cookie, bool no_reuse, bool client_start,
                                            bool direct_connect, int32_t direct_connect_port,
                                            bool wait, RetryHandler* rt,
                                            STPTransportStatus* status);
  virtual void sendDropServiceConnection(int32_t localRN, int32_t serviceRN, bool wait,
                                         RetryHandler* rt, STPTransportStatus* status);
  virtual void sendConnectionAcceptedEvent(int32_t serviceRN, int32_t remoteRN, bool accept,
                                           bool wait, RetryHandler* rt, STPTransportStatus* status);
  virtual void sendStartPluginEvent(int32_t cookie, bool success, const char* error_message,
                                    bool wait, RetryHandler* rt, STPTransportStatus* status);
  virtual void sendSetWorkingDir(const char* working_dir, bool wait, RetryHandler* rt,
                                 STPTransportStatus* status);
  virtual void sendPersistentService(bool persistent, bool wait, RetryHandler* rt,
                                     STPTransportStatus* status);
  virtual void sendNumPersistentServices(int32_t* num_persistent, int32_t* num_total,
                                         RetryHandler* rt, STPTransportStatus* status);
  virtual void sendReserveRNBlock(int32_t count, bool wait, RetryHandler* rt,
                                  STPTransportStatus* status);
  // Forgets rn as one of the plugin's own first.
  virtual void sendReleaseRN(int32_t rn, bool wait, RetryHandler* rt, STPTransportStatus* status);
  virtual void sendRegisterServiceList(CountedStringArray name_list, bool wait, RetryHandler* rt,
                                       STPTransportStatus* status);
  virtual void sendRequestValueOfNameOnPlugin(int32_t plugin_id, const char* name, bool wait,
                                              RetryHandler* rt, STPTransportStatus* status);
  // Always waits until sent, with the endpoint's own retry handler.
  virtual void sendValueOfNameOnPluginResponseEvent(int32_t requesting_plugin_id, int32_t plugin_id,
                                                    const char* name, const char* value);

  // ---- router link (the join itself: servicerouter_proxy_join.cpp)
  bool ensureConnected(RetryHandler* rt);
  bool connectOrLaunch(RetryHandler* rt);
  // A proxy that never joined counts as healthy.
  bool isRouterLinkHealthy();
  bool isRouterTransportUp();
  STPTransport* getRouterTransport();
  bool getRouterLocation(char** host, int32_t* port, RetryHandler* rt);
  bool startupWithRouterAt(bool persistent, const char* host, int32_t port, RetryHandler* rt);

  // ---- operations
  // Tells the shutdown listeners, then asks a healthy router to drop this plugin.
  void disconnect(RetryHandler* rt);
  void notifyShutdownListeners();
  void notifyConnectionDied(STPSpecClass* connection);
  bool shutdownRouter(const char* message);
  // The persistent count (total in *total), -1 when the router cannot answer.
  int32_t numPersistentServices(RetryHandler* rt, int32_t* total);
  bool getConnectedPluginInfo(RetryHandler* rt, ConnectedPluginInfoList* list);
  void setEnvironmentVariable(const char* name, const char* value);
  char* getEnvironmentVariable(const char* name);
  bool dumpPluginLog(int32_t plugin_id, const char* reason, bool trace, const char* trace_filename,
                     const char* history_dir, uint64_t history_buf_size);
  bool debugPlugin(const char* plugin_name, bool do_debug);
  // The child ids of the launched plugins, in launch order.
  void getLaunchedPluginIds(UTValueList<int32_t>* list);
  // Deletes the first launched plugin's command with that child id (the
  // process keeps running); false when none has it.
  bool forgetLaunchedPlugin(int32_t id);
  void addNameValueResolver(NameValueResolver* resolver);
  int32_t numExportedResolvers();
  // Takes ownership and deletes the previous log; setting the current log
  // again changes nothing. Every holder of the old log (the service
  // connections, the router endpoint) gets the new one before the old one
  // goes. A log that forwards its lines to the router (routerLink false) is
  // never the router endpoint's own: that endpoint then takes its default log.
  void setProxyLog(STPLog* log, bool routerLink = true);
  STPLog* getProxyLog() const { return proxyLog.get(); }
  // An endpoint the proxy lets go of gives the proxy's log back and takes
  // its own default, so that no line of it reaches a log the proxy deletes.
  void takeLogBack(STPSpecClass* endpoint);
  // Deletes a record that has left its list, its connection and direct
  // listener giving the proxy's log back first.
  void deleteRecord(ServiceConnectionRecord* record);
  void setWaitForChildren(bool flag) { waitForChildren = flag; }
  void addConnectionDiedListener(ConnectionDiedListener* listener);
  bool removeConnectionDiedListener(ConnectionDiedListener* listener);
  void addShutdownListener(SRProxyShutdownListener* listener);
  bool removeShutdownListener(SRProxyShutdownListener* listener);
  // Writes nothing in this module; 0.
  int32_t writeTraceHistory(const char* reason, const char* trace_filename);

  int32_t getPluginId() const { return pluginId; }
  bool isRouterGiven() const { return settings_.routerGiven; }
  bool isPersistent() const { return settings_.persistent; }
  const char* getZoneName() const { return settings_.zoneName.get(); }
  const char* getRouterDir() const { return settings_.routerDir.get(); }

  // ---- finding and joining the router (servicerouter_proxy_join.cpp)
  bool connectTo(const char* host, int32_t port, int32_t peerPid);
  // Always refused in this module.
  bool launchServiceRouter(RetryHandler* rt, bool privateRouter);
  bool startupMe(bool persistent, RetryHandler* rt);
  bool startupOnTransport(bool persistent, STPTransport* transport, RetryHandler* rt);
  // The router link went down: every service connection carried over it is
  // marked down, its died listeners are told and its record goes.
  void routerLinkLost();
  // The wait of every request to the router: steps until done() holds, the
  // router transport goes down, keepGoing() (may be empty) says stop, or
  // the handler (null: the endpoint's own) gives up. true when done.
  bool routerWait(RetryHandler* rt, const std::function<bool()>& done,
                  const std::function<bool()>& keepGoing);

  // ---- the session (servicerouter_proxy_session.cpp)
  bool initializeSession(bool persistent, RetryHandler* rt);
  bool waitForPluginId(RetryHandler* rt);
  bool setPersistent(bool persistent, RetryHandler* rt, STPTransportStatus* status);
  bool registerFactory(ServiceFactory* factory, RetryHandler* rt);

  // ---- service connections (servicerouter_proxy_connections.cpp)
  bool requestServiceConnection(const char* serviceName, STPSpecClass* endpoint, bool* wasFound,
                                bool* accepted, RetryHandler* rt, const char* workingDir,
                                bool localOnly, bool noReuse, bool clientStart,
                                bool directConnect, char** errorText);
  bool requestServiceConnectionFromPlugin(const char* serviceName, STPSpecClass* endpoint,
                                          int32_t providingPluginId, RetryHandler* rt,
                                          bool directConnect, char** errorText);
  bool awaitConnectionReply(const char* serviceName, STPSpecClass* endpoint, bool* wasFound,
                            bool* accepted, int32_t cookie, RetryHandler* rt,
                            DirectConnect_STPSocketListener* directListener, char** errorText);
  int32_t requestPluginIdForService(const char* serviceName, const char* workingDir,
                                    RetryHandler* rt, bool startupIfNotRunning, bool* found);
  bool dropServiceConnection(STPSpecClass* connection, RetryHandler* rt, bool force);
  STPSpecClass* findConnectionByPlugin(int32_t pluginId);
  bool isClientConnection(STPSpecClass* connection);
  int32_t numServiceConnections();
  bool hasServedConnection() const { return hadServedConnection; }
  int32_t numServedConnections() const { return servedConnectionCount; }
  int32_t takeClientCookie() { return clientCookieCounter++; }
  void addActiveConnection(STPSpecClass* connection, bool sharedObject, int32_t pluginId,
                           bool providerSide, SharedObjectConnection* sharedConnection,
                           DirectConnect_STPSocketListener* directListener);
  void appendActiveRecord(ServiceConnectionRecord* record);
  void removeActiveConnection(STPSpecClass* connection);
  void addNegotiatingConnection(STPSpecClass* connection, int32_t pluginId, bool providerSide,
                                DirectConnect_STPSocketListener* directListener);
  void removeNegotiatingConnection(STPSpecClass* connection);
  ServiceConnectionRecord* takeNegotiatingRecord(STPSpecClass* connection);

  // ---- plugin launch, plugin connect, name queries (servicerouter_proxy_plugins.cpp)
  int32_t requestPluginLaunch(char** argv, int32_t argc, RetryHandler* rt, bool clientStart,
                              char** errorText, const char* workingDir);
  int32_t requestPluginLaunch(const char* commandLine, RetryHandler* rt, bool clientStart,
                              char** errorText);
  int32_t requestPluginConnect(const char* host, int32_t port, RetryHandler* rt,
                               char** errorText);
  int32_t awaitPluginConnected(int32_t cookie, RetryHandler* rt, char** errorText);
  // The caller owns what these two give.
  char* awaitValueOfName(int32_t pluginId, const char* name, RetryHandler* rt);
  PluginIdForServiceReply* awaitPluginIdForService(int32_t cookie, RetryHandler* rt);
  // The value stays owned by pluginValues.
  const char* getValueOfNameOnPlugin(int32_t pluginId, const char* name, RetryHandler* rt);
  const char* getPluginWorkingDir(int32_t pluginId, RetryHandler* rt);
  // New file names (the caller frees them), or null.
  char* resolvePathForPlugin(int32_t pluginId, const char* name, RetryHandler* rt);
  char* resolvePathForConnection(STPSpecClass* connection, const char* name, RetryHandler* rt);
  int32_t pluginIdOfConnection(STPSpecClass* connection);

  // ---- start-up options (servicerouter_proxy_options.cpp)
  // Takes the proxy's words out of the argument vector and records them.
  void parseOptions(int32_t* argc, char** argv);
  // Warns about inconsistent debugging options; false when it warned.
  bool checkOptions();
  // Starts the debugger of -sr_debug_debugger on this process when
  // -sr_debug_startup asked for it with both its options.
  void launchStartupDebugger();

  // -sr_log: the proxy's log written to the named file, or to standard
  // error for "-".
  void openProxyLog(const char* name);

  // ---- state, as the proxy's collaborators and the tests see it
  ServiceRouterSettings& settings() { return settings_; }
  const ServiceRouterSettings& settings() const { return settings_; }
  bool isJoined() const { return joined; }
  bool isStarted() const { return started; }
  bool isStartupDone() const { return startupDone; }
  bool isConnecting() const { return connecting; }
  bool wantsConnection() const { return connectWanted; }
  bool hadOrderlyShutdown() const { return orderlyShutdown; }
  // The cookie the next service-connection request takes.
  int32_t nextClientCookie() const { return clientCookieCounter; }
  const std::map<std::string, std::string>& getPendingEnvironment() const {
    return pendingEnvironment;
  }
  const std::deque<ServiceFactory*>& getQueuedFactories() const { return queuedFactories; }
  const std::deque<ServiceFactory*>& getFactoriesAwaitingRN() const { return factoriesAwaitingRN; }
  const std::map<int32_t, ServiceFactory*>& getFactoriesByRN() const { return factoriesByRN; }
  const std::vector<int32_t>& getSpareRNs() const { return spareRNs; }
  const std::set<int32_t>& getOwnRNs() const { return ownRNs; }
  // Notes rn as a route number of this plugin's own.
  void addOwnRN(int32_t rn) { ownRNs.insert(rn); }
  Negotiator* getNegotiator() const { return negotiator.get(); }
  const UTValueList<ServiceConnectionRecord*>& getActiveConnections() const {
    return activeConnections;
  }
  const UTValueList<ServiceConnectionRecord*>& getNegotiatingConnections() const {
    return negotiatingConnections;
  }
  // A provider-side connection finished negotiating or died while it did;
  // counted when its record became an active one.
  void noteServedConnection(bool counted);
  const std::map<PluginNameKey, OwnedText>& getPluginValues() const { return pluginValues; }
  const std::deque<std::unique_ptr<ConnectionReply>>& getConnectionReplies() const {
    return connectionReplies;
  }
  const std::map<int32_t, PluginConnectReply>& getPluginConnectReplies() const {
    return pluginConnectReplies;
  }
  const std::map<PluginNameKey, OwnedText>& getValueAnswers() const { return valueAnswers; }
  const std::map<int32_t, std::unique_ptr<PluginIdForServiceReply>>& getPluginIdReplies() const {
    return pluginIdReplies;
  }
  const std::deque<std::unique_ptr<NameValueResolver>>& getResolvers() const { return resolvers; }
  const std::vector<ConnectionDiedListener*>& getDiedListeners() const { return diedListeners; }
  const std::vector<std::unique_ptr<UTCommand>>& getLaunchedPlugins() const {
    return launchedPlugins;
  }
  const std::map<int32_t, UTString>& getLaunchedPluginNames() const { return launchedPluginNames; }
  // Takes a started plugin process, kept under its child id with the base
  // name of its program; destruction waits for it.
  void adoptLaunchedPlugin(UTCommand* command, const char* program);
  STPSocketListener* getRouterListener() const { return routerListener.get(); }
  FILE* getProxyLogFile() const { return proxyLogFile; }

 private:
  // The steps of awaitConnectionReply after its checks: the wait for the
  // reply with the service's name and the cookie (taken out of the stored
  // ones), then the link to a service in a library or the attachment to the
  // provider over the direct link or the router's; each of the last two
  // gives false after releasing the listener, and true with it in the record.
  std::unique_ptr<ConnectionReply> takeConnectionReply(const char* serviceName, int32_t cookie,
                                                       RetryHandler* rt, STPTransport* link);
  bool linkSharedService(const ConnectionReply& reply, const char* serviceName,
                         STPSpecClass* endpoint, DirectConnect_STPSocketListener** listener);
  bool attachToProvider(const ConnectionReply& reply, STPSpecClass* endpoint, RetryHandler* rt,
                        STPTransport* link, DirectConnect_STPSocketListener** listener);

  ServiceRouterSettings settings_;
  int32_t clientCookieCounter = 0;
  int32_t pluginId = -1;
  // Negotiation with the router succeeded; never cleared.
  bool joined = false;
  // Environment variables queued before the join.
  std::map<std::string, std::string> pendingEnvironment;
  // Guards connectOrLaunch against re-entry.
  bool connecting = false;
  bool connectWanted = false;
  bool startupDone = false;
  bool started = false;
  bool waitForChildren = false;
  bool hadServedConnection = false;
  int32_t servedConnectionCount = 0;
  std::map<int32_t, ServiceFactory*> factoriesByRN;
  std::deque<ServiceFactory*> queuedFactories;      // registered before the join
  std::deque<ServiceFactory*> factoriesAwaitingRN;  // announced, no route number yet
  std::unique_ptr<Negotiator> negotiator;
  UTValueList<ServiceConnectionRecord*> activeConnections;
  UTValueList<ServiceConnectionRecord*> negotiatingConnections;
  std::map<PluginNameKey, OwnedText> pluginValues;  // learnt from other plugins
  std::set<int32_t> ownRNs;
  // The names this plugin publishes, newest first.
  std::deque<std::unique_ptr<NameValueResolver>> resolvers;
  // Listeners belong to whoever registered them.
  std::vector<ConnectionDiedListener*> diedListeners;
  std::vector<SRProxyShutdownListener*> shutdownListeners;
  std::deque<std::unique_ptr<ConnectionReply>> connectionReplies;
  std::vector<int32_t> spareRNs;
  std::map<int32_t, PluginConnectReply> pluginConnectReplies;
  std::map<PluginNameKey, OwnedText> valueAnswers;
  std::map<int32_t, std::unique_ptr<PluginIdForServiceReply>> pluginIdReplies;
  std::unique_ptr<STPLog> proxyLog;
  // proxyLog sends its lines to the router: never the router endpoint's own.
  bool proxyLogForwards = false;
  FILE* proxyLogFile = nullptr;  // written by proxyLog; closed after it
  std::unique_ptr<UTCommand> launchedRouter;
  std::vector<std::unique_ptr<UTCommand>> launchedPlugins;
  std::map<int32_t, UTString> launchedPluginNames;
  std::unique_ptr<STPSocketListener> routerListener;
  bool orderlyShutdown = false;
  // Every proxy that exists, linked through these (a factory that goes
  // leaves them all).
  ServiceRouter_Proxy* nextLive = nullptr;
  ServiceRouter_Proxy* prevLive = nullptr;
};

// The registration hook of ServiceFactory: hands a factory to a proxy.
bool serviceRouterRegisterFactory(ServiceRouter_Proxy* router, ServiceFactory* factory,
                                  RetryHandler* rt);
