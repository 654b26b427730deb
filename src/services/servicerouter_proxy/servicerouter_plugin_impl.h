// ServiceRouter_plugin_Impl: the plugin side of the service-router protocol
// as an STP endpoint. It carries the protocol's identity, tables and
// field-index map, turns every binary message the router sends into a call
// of one of 14 handlers (pure here; ServiceRouter_Proxy implements them) and
// offers one sender per message the plugin sends. Handlers get texts and
// lists that the dispatcher frees when they return; a handler copies what
// it keeps. Senders hold a reference on the endpoint while they run. One
// thread; the class does no waiting of its own beyond its retry handler.
#pragma once

#include <cstdint>

#include "services/servicerouter_proxy/sr_plugin_fields.h"
#include "services/servicerouter_proxy/sr_plugin_protocol.h"
#include "services/servicerouter_proxy/sr_plugin_records.h"
#include "shared/stp_transport/stp_specclass.h"

class RetryHandler;

class ServiceRouter_plugin_Impl : public STPSpecClass {
 public:
  ServiceRouter_plugin_Impl();

  int32_t defaultLocalRN() override;   // 1
  int32_t defaultRemoteRN() override;  // 2
  // Binary messages (packet type 15): the dispatcher below.
  void handleBinaryMessage(STPMessage* msg, STPMessage* reply, int32_t id) override;

  // Unpacks, logs and hands message id to its handler; an id outside the
  // handled table is logged and dropped.
  void handleMessage(STPMessage* msg, STPMessage* reply, int32_t id);

  // ---- handlers, in slot order
  virtual void msg_RequestLogDump(const char* reason, bool trace, const char* trace_filename,
                                  const char* history_dir, uint64_t history_buf_size) = 0;
  virtual void msg_LocationEvent(const char* hostname, int32_t port) = 0;
  virtual void msg_PluginId(int32_t plugin_id) = 0;
  virtual void msg_ConnectionRequestedEvent(int32_t requesting_plugin_id,
                                            int32_t requesting_plugin_pid, int32_t serviceRN,
                                            int32_t remoteRN, CountedStringArray name_value_pairs,
                                            bool direct_connect, int32_t direct_connect_port,
                                            const char* direct_connect_addr) = 0;
  virtual void msg_ConnectionDroppedEvent(int32_t serviceRN, int32_t remoteRN) = 0;
  virtual void msg_ConnectionReplyEvent(const char* serviceName, int32_t localRN, bool wasFound,
                                        bool is_shared_object, bool wasAccepted, int32_t serviceRN,
                                        int32_t plugin_id, int32_t plugin_pid,
                                        const char* shared_object_name, int32_t client_cookie,
                                        const char* error_msg) = 0;
  virtual void msg_PluginIdForServiceReplyEvent(int32_t cookie, const char* service_name,
                                                int32_t plugin_id, bool found) = 0;
  virtual void msg_RNBlockReservedEvent(CountedU4Array rn_list) = 0;
  virtual void msg_PluginConnectedEvent(int32_t cookie, int32_t pluginID, const char* errors) = 0;
  virtual void msg_ForwardedRequestValueOfNameOnPlugin(int32_t requesting_plugin_id,
                                                       int32_t my_plugin_id, const char* name) = 0;
  virtual void msg_ValueOfNameOnPluginEvent(int32_t plugin_id, const char* name,
                                            const char* value) = 0;
  virtual void msg_StartPlugin(CountedStringArray args, int32_t cookie, const char* working_dir,
                               CountedStringArray envs) = 0;
  virtual void msg_StartLogging(bool log_full_message) = 0;
  virtual void msg_ShutdownNowEvent(const char* shutdown_message) = 0;

  // ---- one-way senders: the request fields, then wait (false: only queue),
  // a retry handler (null: the endpoint's own) and a status (may be null).
  void send_ConnectionAcceptedEvent(int32_t serviceRN, int32_t remoteRN, bool accept, bool wait,
                                    RetryHandler* rt, STPTransportStatus* status);
  void send_DebugPlugin(const char* plugin_name, bool do_debug, const char* debugger,
                        const char* debugger_opts, CountedStringArray debug_format, bool wait,
                        RetryHandler* rt, STPTransportStatus* status);
  void send_DropServiceConnection(int32_t localRN, int32_t serviceRN, bool wait, RetryHandler* rt,
                                  STPTransportStatus* status);
  void send_DumpPluginLog(int32_t plugin_id, const char* reason, bool trace,
                          const char* trace_filename, const char* history_dir,
                          uint64_t history_buf_size, bool wait, RetryHandler* rt,
                          STPTransportStatus* status);
  void send_LogMessageEvent(const char* message, bool wait, RetryHandler* rt,
                            STPTransportStatus* status);
  void send_PersistentService(bool persistent, bool wait, RetryHandler* rt,
                              STPTransportStatus* status);
  void send_RegisterServiceList(CountedStringArray name_list, bool wait, RetryHandler* rt,
                                STPTransportStatus* status);
  void send_ReleaseRN(int32_t rn, bool wait, RetryHandler* rt, STPTransportStatus* status);
  void send_RequestLocation(bool wait, RetryHandler* rt, STPTransportStatus* status);
  void send_RequestPluginConnect(const char* host, int32_t port, int32_t cookie, bool wait,
                                 RetryHandler* rt, STPTransportStatus* status);
  void send_RequestPluginIdForService(int32_t cookie, const char* serviceName,
                                      const char* working_dir, bool startup_if_not_running,
                                      bool wait, RetryHandler* rt, STPTransportStatus* status);
  void send_RequestPluginLaunch(CountedStringArray argv, int32_t cookie, bool client_start,
                                const char* working_dir, bool wait, RetryHandler* rt,
                                STPTransportStatus* status);
  void send_RequestServiceConnection(const char* serviceName, int32_t providingPluginID,
                                     CountedStringArray name_value_pairs, const char* working_dir,
                                     bool local_only, int32_t client_cookie, bool no_reuse,
                                     bool client_start, bool direct_connect,
                                     int32_t direct_connect_port, bool wait, RetryHandler* rt,
                                     STPTransportStatus* status);
  void send_RequestServiceRouterDisconnect(bool wait, RetryHandler* rt, STPTransportStatus* status);
  void send_RequestValueOfNameOnPlugin(int32_t plugin_id, const char* name, bool wait,
                                       RetryHandler* rt, STPTransportStatus* status);
  void send_ReserveRNBlock(int32_t count, bool wait, RetryHandler* rt, STPTransportStatus* status);
  void send_SetEnvironmentVariable(const char* variable, const char* value, bool wait,
                                   RetryHandler* rt, STPTransportStatus* status);
  void send_SetWorkingDir(const char* working_dir, bool wait, RetryHandler* rt,
                          STPTransportStatus* status);
  void send_ShutdownNow(const char* shutdown_message, bool wait, RetryHandler* rt,
                        STPTransportStatus* status);
  void send_StartPluginEvent(int32_t cookie, bool success, const char* error_message, bool wait,
                             RetryHandler* rt, STPTransportStatus* status);
  void send_ValueOfNameOnPluginResponseEvent(int32_t requesting_plugin_id, int32_t plugin_id,
                                             const char* name, const char* value, bool wait,
                                             RetryHandler* rt, STPTransportStatus* status);

  // ---- requests: always wait; the results are written only when a reply came.
  void send_NumPersistentServices(int32_t* num_persistent, int32_t* num_total, RetryHandler* rt,
                                  STPTransportStatus* status);
  // list: an empty list, filled from the reply.
  void send_GetConnectedPluginInfo(ConnectedPluginInfoList* list, RetryHandler* rt,
                                   STPTransportStatus* status);
  // *value: a new copy of the reply's text (the caller frees it) or null.
  void send_GetEnvironmentVariable(const char* variable, char** value, RetryHandler* rt,
                                   STPTransportStatus* status);

 protected:
  ~ServiceRouter_plugin_Impl() override = default;

 private:
  void sendOneWay(int32_t id, const SRValue* values, bool wait, RetryHandler* rt,
                  STPTransportStatus* status);
  // true with the reply's fields in replyValues (to be freed by the caller).
  bool sendRequest(int32_t id, const SRValue* values, SRValue* replyValues, RetryHandler* rt,
                   STPTransportStatus* status);
  SRFieldMap fieldMap() const;
};
