// The plugin side of the service-router protocol as data: the endpoint's
// identity, the field-name table (a field's id is its position), the table of
// the 14 messages the router sends the plugin and of the 24 the plugin sends
// the router (both sorted by name in byte order, id = position), the packet
// flags of each outgoing message, and the field list of every message, which
// drives packing, unpacking, printing and freeing (sr_plugin_fields.h). The
// spec texts travel to the router in the interface reply; nothing here parses
// them.
#pragma once

#include <cstdint>

#include "shared/stp_transport/stp_specclass.h"

constexpr const char* kSRGroupName = "ServiceRouter";
constexpr const char* kSRSideName = "plugin";
constexpr const char* kSRVersionStamp = "1";
constexpr uint32_t kSRGroupFlags = 0;
constexpr int32_t kSRDefaultLocalRN = 1;
constexpr int32_t kSRDefaultRemoteRN = 2;

// Field ids. Member names of records, which begin with '_', are SRF_m...
enum SRFieldId : int32_t {
  SRF_m_exec = 0,
  SRF_m_onSameHostAsCaller = 1,
  SRF_m_persistent = 2,
  SRF_m_pid = 3,
  SRF_m_pluginID = 4,
  SRF_accept = 5,
  SRF_args = 6,
  SRF_argv = 7,
  SRF_client_cookie = 8,
  SRF_client_start = 9,
  SRF_cookie = 10,
  SRF_count = 11,
  SRF_data = 12,
  SRF_debug_format = 13,
  SRF_debugger = 14,
  SRF_debugger_opts = 15,
  SRF_direct_connect = 16,
  SRF_direct_connect_addr = 17,
  SRF_direct_connect_port = 18,
  SRF_do_debug = 19,
  SRF_envs = 20,
  SRF_error_message = 21,
  SRF_error_msg = 22,
  SRF_errors = 23,
  SRF_found = 24,
  SRF_history_buf_size = 25,
  SRF_history_dir = 26,
  SRF_host = 27,
  SRF_hostname = 28,
  SRF_is_shared_object = 29,
  SRF_localRN = 30,
  SRF_local_only = 31,
  SRF_log_full_message = 32,
  SRF_message = 33,
  SRF_my_plugin_id = 34,
  SRF_name = 35,
  SRF_name_list = 36,
  SRF_name_value_pairs = 37,
  SRF_no_reuse = 38,
  SRF_num_persistent = 39,
  SRF_num_total = 40,
  SRF_persistent = 41,
  SRF_pluginID = 42,
  SRF_plugin_id = 43,
  SRF_plugin_info = 44,
  SRF_plugin_name = 45,
  SRF_plugin_pid = 46,
  SRF_port = 47,
  SRF_providingPluginID = 48,
  SRF_reason = 49,
  SRF_remoteRN = 50,
  SRF_requesting_plugin_id = 51,
  SRF_requesting_plugin_pid = 52,
  SRF_rn = 53,
  SRF_rn_list = 54,
  SRF_serviceName = 55,
  SRF_serviceRN = 56,
  SRF_service_name = 57,
  SRF_shared_object_name = 58,
  SRF_shutdown_message = 59,
  SRF_startup_if_not_running = 60,
  SRF_success = 61,
  SRF_trace = 62,
  SRF_trace_filename = 63,
  SRF_value = 64,
  SRF_variable = 65,
  SRF_wasAccepted = 66,
  SRF_wasFound = 67,
  SRF_working_dir = 68,
  SRF_COUNT = 69
};

// Incoming messages (router to plugin), by id.
enum SRHandledId : int32_t {
  SRIN_ConnectionDroppedEvent = 0,
  SRIN_ConnectionReplyEvent = 1,
  SRIN_ConnectionRequestedEvent = 2,
  SRIN_ForwardedRequestValueOfNameOnPlugin = 3,
  SRIN_LocationEvent = 4,
  SRIN_PluginConnectedEvent = 5,
  SRIN_PluginId = 6,
  SRIN_PluginIdForServiceReplyEvent = 7,
  SRIN_RNBlockReservedEvent = 8,
  SRIN_RequestLogDump = 9,
  SRIN_ShutdownNowEvent = 10,
  SRIN_StartLogging = 11,
  SRIN_StartPlugin = 12,
  SRIN_ValueOfNameOnPluginEvent = 13,
  SRIN_COUNT = 14
};

// Outgoing messages (plugin to router), by id.
enum SRSendId : int32_t {
  SROUT_ConnectionAcceptedEvent = 0,
  SROUT_DebugPlugin = 1,
  SROUT_DropServiceConnection = 2,
  SROUT_DumpPluginLog = 3,
  SROUT_GetConnectedPluginInfo = 4,
  SROUT_GetEnvironmentVariable = 5,
  SROUT_LogMessageEvent = 6,
  SROUT_NumPersistentServices = 7,
  SROUT_PersistentService = 8,
  SROUT_RegisterServiceList = 9,
  SROUT_ReleaseRN = 10,
  SROUT_RequestLocation = 11,
  SROUT_RequestPluginConnect = 12,
  SROUT_RequestPluginIdForService = 13,
  SROUT_RequestPluginLaunch = 14,
  SROUT_RequestServiceConnection = 15,
  SROUT_RequestServiceRouterDisconnect = 16,
  SROUT_RequestValueOfNameOnPlugin = 17,
  SROUT_ReserveRNBlock = 18,
  SROUT_SetEnvironmentVariable = 19,
  SROUT_SetWorkingDir = 20,
  SROUT_ShutdownNow = 21,
  SROUT_StartPluginEvent = 22,
  SROUT_ValueOfNameOnPluginResponseEvent = 23,
  SROUT_COUNT = 24
};

// How a field is carried and held: a flag (bool), a 32-bit or 64-bit
// number, a text, a file name (a text made absolute when sent), a text list
// (CountedStringArray), a 32-bit list (CountedU4Array) or the list of
// connected plugins (ConnectedPluginInfoList).
enum class SRKind : uint8_t { Flag, U4, U8, Text, FileName, TextList, U4List, PluginList };

struct SRFieldDesc {
  int32_t field;  // SRFieldId
  SRKind kind;
};

// The fields of one message in spec order; for the three requests also the
// fields of the reply. packetFlags: the header flags an outgoing message
// carries (the table flags with 0x10 carried as 0x20).
struct SRMessageDesc {
  const SRFieldDesc* fields;
  int32_t count;
  const SRFieldDesc* replyFields;
  int32_t replyCount;
  int32_t packetFlags;
};

extern const char* const kSRFieldNames[SRF_COUNT];
extern const STPMessageSpec kSRHandledMessages[SRIN_COUNT];
extern const STPMessageSpec kSRSendMessages[SROUT_COUNT];
extern const SRMessageDesc kSRHandledFields[SRIN_COUNT];
extern const SRMessageDesc kSRSendFields[SROUT_COUNT];
