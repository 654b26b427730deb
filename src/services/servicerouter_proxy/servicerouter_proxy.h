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
// This unit holds the object, its construction and destruction, the
// process-wide start-up and shutdown, the small operations, the virtual
// senders and the handlers that need no more than the proxy's own state.
// The start-up options are parsed in servicerouter_proxy_options.cpp; the
// router's zone file is sr_zonefile.h. In a module that never starts the
// proxy, constructing it opens nothing and sends nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "services/servicerouter_proxy/servicerouter_plugin_impl.h"
#include "services/servicerouter_proxy/sr_connection_helpers.h"
#include "services/servicerouter_proxy/sr_name_values.h"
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

// One ConnectionReplyEvent, kept until a wait takes it; the texts are owned.
struct ConnectionReply {
  ConnectionReply() = default;
  ~ConnectionReply();
  ConnectionReply(const ConnectionReply&) = delete;
  ConnectionReply& operator=(const ConnectionReply&) = delete;

  char* serviceName = nullptr;
  int32_t localRN = 0;
  bool wasFound = false;
  bool is_shared_object = false;
  bool wasAccepted = false;
  int32_t serviceRN = 0;
  int32_t plugin_id = 0;
  int32_t plugin_pid = 0;
  char* shared_object_name = nullptr;
  int32_t client_cookie = 0;
  char* error_msg = nullptr;
};

// The answer of a plugin-connect request.
struct PluginConnectReply {
  int32_t pluginId = -1;
  std::string errors;
};

class ServiceRouter_Proxy : public ServiceRouter_plugin_Impl {
 public:
  // Zero state, the allocated lists and maps, the negotiator and the "cwd"
  // resolver; attaches no transport and opens nothing.
  ServiceRouter_Proxy();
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
  STPLog* getProxyLog() const { return proxyLog; }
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
  bool isRouterGiven() const { return routerGiven; }
  bool isPersistent() const { return persistent; }
  const char* getZoneName() const { return zoneName; }
  const char* getRouterDir() const { return routerDir; }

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

  // ---- members, as the option parser, the join and the tests see them
  int32_t clientCookieCounter = 0;
  int32_t pluginId = -1;
  bool joined = false;
  bool persistent = false;
  std::map<std::string, std::string> pendingEnvironment;
  bool connecting = false;
  bool connectWanted = false;
  bool startupDone = false;
  bool routerGiven = false;
  bool launchAllowed = true;
  bool started = false;
  bool waitForChildren = false;
  char* zoneName = nullptr;
  int32_t clientStartCookie = -1;
  bool clientStartCookieGiven = false;
  char* startupPath = nullptr;
  bool hadServedConnection = false;
  int32_t servedConnectionCount = 0;
  std::map<int32_t, ServiceFactory*>* factoriesByRN = nullptr;
  UTValueList<ServiceFactory*> queuedFactories;
  UTValueList<ServiceFactory*> factoriesAwaitingRN;
  Negotiator* negotiator = nullptr;
  UTValueList<ServiceConnectionRecord*> activeConnections;
  UTValueList<ServiceConnectionRecord*> negotiatingConnections;
  std::map<PluginNameKey, char*> pluginValues;
  std::set<int32_t> ownRNs;
  UTValueList<NameValueResolver*> resolvers;
  UTValueList<ConnectionDiedListener*>* diedListeners = nullptr;
  UTValueList<SRProxyShutdownListener*>* shutdownListeners = nullptr;
  UTValueList<ConnectionReply*>* connectionReplies = nullptr;
  UTValueList<int32_t>* spareRNs = nullptr;
  std::map<int32_t, PluginConnectReply>* pluginConnectReplies = nullptr;
  std::map<PluginNameKey, char*>* valueAnswers = nullptr;
  std::map<int32_t, PluginIdForServiceReply*>* pluginIdReplies = nullptr;
  STPLog* proxyLog = nullptr;
  // proxyLog sends its lines to the router: never the router endpoint's own.
  bool proxyLogForwards = false;
  FILE* proxyLogFile = nullptr;
  bool privateRouter = false;
  bool newRouter = false;
  char* routerHost = nullptr;
  int32_t routerPort = 0;
  char* debugPluginName = nullptr;
  bool stopDebug = false;
  char* debugger = nullptr;
  char* debuggerOptions = nullptr;
  CountedStringArray debugFormats;
  bool debugStartup = false;
  char* debugDebugger = nullptr;
  char* debugDebuggerOptions = nullptr;
  char* routerDir = nullptr;
  char* routerLogFile = nullptr;
  char* routerInternalLog = nullptr;
  bool logFullMessage = false;
  UTCommand* launchedRouter = nullptr;
  UTValueList<UTCommand*>* launchedPlugins = nullptr;
  std::map<int32_t, UTString> launchedPluginNames;
  STPSocketListener* routerListener = nullptr;
  bool orderlyShutdown = false;

 private:
  // Every proxy that exists, linked through these (a factory that goes
  // leaves them all).
  ServiceRouter_Proxy* nextLive = nullptr;
  ServiceRouter_Proxy* prevLive = nullptr;
};

// The registration hook of ServiceFactory: hands a factory to a proxy.
bool serviceRouterRegisterFactory(ServiceRouter_Proxy* router, ServiceFactory* factory,
                                  RetryHandler* rt);
