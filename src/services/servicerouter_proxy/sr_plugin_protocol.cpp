/*
 * Holds the constant tables that describe the plugin protocol; nothing here runs. Each message
 * appears twice: as a spec with its name and layout text, and as a field list that the field walk
 * follows to move values. A message is found by its position, so the spec table and the field
 * table of one direction must keep the same row order. A new message therefore needs a spec row,
 * its field arrays and a field row at the same index, and any new field needs a name in the name
 * table.
 */
#include "services/servicerouter_proxy/sr_plugin_protocol.h"

// Indexed by field id, so the order must match the SRF_ numbering, or fields would be printed
// under wrong names. The names stand in byte order, where an underscore sorts after capitals and
// before small letters: localRN comes before local_only, and debug_format before debugger. Near
// twins such as pluginID, plugin_id and _pluginID, or serviceName and service_name, are separate
// fields and cannot stand in for one another.
const char* const kSRFieldNames[SRF_COUNT] = {
    "_exec",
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
    "working_dir",
};

// Every incoming message is one-way and may be delivered while another is handled.
const STPMessageSpec kSRHandledMessages[SRIN_COUNT] = {
    {"ConnectionDroppedEvent", "serviceRN:%u4% remoteRN:%u4% ", 0, 0x12},
    {"ConnectionReplyEvent",
     "serviceName:%str% localRN:%u4% wasFound:%u1% is_shared_object:%u1% wasAccepted:%u1% "
     "serviceRN:%u4% plugin_id:%u4% plugin_pid:%u4% shared_object_name:%fn% client_cookie:%u4% "
     "error_msg:%str% ",
     1, 0x12},
    {"ConnectionRequestedEvent",
     "requesting_plugin_id:%u4% requesting_plugin_pid:%u4% serviceRN:%u4% remoteRN:%u4% "
     "name_value_pairs:{count:%u4% data:*(count)[%str%] } direct_connect:%u1% "
     "direct_connect_port:%u4% direct_connect_addr:%str% ",
     2, 0x12},
    {"ForwardedRequestValueOfNameOnPlugin",
     "requesting_plugin_id:%u4% my_plugin_id:%u4% name:%str% ", 3, 0x12},
    {"LocationEvent", "hostname:%str% port:%u4% ", 4, 0x12},
    {"PluginConnectedEvent", "cookie:%u4% pluginID:%u4% errors:%str% ", 5, 0x12},
    {"PluginId", "plugin_id:%u4% ", 6, 0x12},
    {"PluginIdForServiceReplyEvent", "cookie:%u4% service_name:%str% plugin_id:%u4% found:%u1% ", 7,
     0x12},
    {"RNBlockReservedEvent", "rn_list:{count:%u4% data:%dar%(count, %u4%) } ", 8, 0x12},
    {"RequestLogDump",
     "reason:%str% trace:%u1% trace_filename:%str% history_dir:%str% history_buf_size:%u8% ", 9,
     0x12},
    {"ShutdownNowEvent", "shutdown_message:%str% ", 10, 0x12},
    {"StartLogging", "log_full_message:%u1% ", 11, 0x12},
    {"StartPlugin",
     "args:{count:%u4% data:*(count)[%str%] } cookie:%u4% working_dir:%fn% envs:{count:%u4% "
     "data:*(count)[%str%] } ",
     12, 0x12},
    {"ValueOfNameOnPluginEvent", "plugin_id:%u4% name:%str% value:%str% ", 13, 0x12},
};

// In the layout text a bar separates what is sent from what comes back: GetEnvironmentVariable
// sends variable and gets value, while NumPersistentServices sends nothing and gets two numbers. A
// layout without a bar has no reply fields. The number after the layout equals the row's index and
// has to be renumbered when a row is inserted. The last number is not always the one in
// kSRSendFields: DumpPluginLog has 0x12 here and 0x22 there, so it cannot be copied blindly
// between the tables.
const STPMessageSpec kSRSendMessages[SROUT_COUNT] = {
    {"ConnectionAcceptedEvent", "serviceRN:%u4% remoteRN:%u4% accept:%u1% ", 0, 0x2},
    {"DebugPlugin",
     "plugin_name:%str% do_debug:%u1% debugger:%str% debugger_opts:%str% debug_format:{count:%u4% "
     "data:*(count)[%str%] } ",
     1, 0x2},
    {"DropServiceConnection", "localRN:%u4% serviceRN:%u4% ", 2, 0x2},
    {"DumpPluginLog",
     "plugin_id:%u4% reason:%str% trace:%u1% trace_filename:%str% history_dir:%str% "
     "history_buf_size:%u8% ",
     3, 0x12},
    {"GetConnectedPluginInfo",
     "| plugin_info:{count:%u4% data:*(count)[{_persistent:%u1% _exec:%str% _pid:%u4% "
     "_pluginID:%u4% _onSameHostAsCaller:%u1% }] } ",
     4, 0x1},
    {"GetEnvironmentVariable", "variable:%str% | value:%str% ", 5, 0x11},
    {"LogMessageEvent", "message:%str% ", 6, 0x2},
    {"NumPersistentServices", "| num_persistent:%u4% num_total:%u4% ", 7, 0x1},
    {"PersistentService", "persistent:%u1% ", 8, 0x2},
    {"RegisterServiceList", "name_list:{count:%u4% data:*(count)[%str%] } ", 9, 0x2},
    {"ReleaseRN", "rn:%u4% ", 10, 0x2},
    {"RequestLocation", "", 11, 0x2},
    {"RequestPluginConnect", "host:%str% port:%u4% cookie:%u4% ", 12, 0x2},
    {"RequestPluginIdForService",
     "cookie:%u4% serviceName:%str% working_dir:%fn% startup_if_not_running:%u1% ", 13, 0x2},
    {"RequestPluginLaunch",
     "argv:{count:%u4% data:*(count)[%str%] } cookie:%u4% client_start:%u1% working_dir:%fn% ", 14,
     0x2},
    {"RequestServiceConnection",
     "serviceName:%str% providingPluginID:%u4% name_value_pairs:{count:%u4% data:*(count)[%str%] } "
     "working_dir:%fn% local_only:%u1% client_cookie:%u4% no_reuse:%u1% client_start:%u1% "
     "direct_connect:%u1% direct_connect_port:%u4% ",
     15, 0x2},
    {"RequestServiceRouterDisconnect", "", 16, 0x2},
    {"RequestValueOfNameOnPlugin", "plugin_id:%u4% name:%str% ", 17, 0x2},
    {"ReserveRNBlock", "count:%u4% ", 18, 0x2},
    {"SetEnvironmentVariable", "variable:%str% value:%str% ", 19, 0x2},
    {"SetWorkingDir", "working_dir:%fn% ", 20, 0x2},
    {"ShutdownNow", "shutdown_message:%str% ", 21, 0x2},
    {"StartPluginEvent", "cookie:%u4% success:%u1% error_message:%str% ", 22, 0x2},
    {"ValueOfNameOnPluginResponseEvent",
     "requesting_plugin_id:%u4% plugin_id:%u4% name:%str% value:%str% ", 23, 0x2},
};

namespace {

// The arrays from here on repeat the layout texts in a form the field walk can follow, and must
// agree with them in order and type: %u1% is Flag, %u4% is U4, %u8% is U8, %str% is Text, %fn% is
// FileName, and a counted record is one of the list kinds. A mismatch would make the walk read or
// write a field differently from what the spec announces.
constexpr SRFieldDesc kConnectionDroppedEventFields[] = {{SRF_serviceRN, SRKind::U4},
                                                         {SRF_remoteRN, SRKind::U4}};
// The longest list here, with 11 entries against a kSRMaxFields of 12, so one more field fits
// before that constant has to be raised. client_cookie is also a field of
// RequestServiceConnection; both messages are one-way, so it is the value by which a reply can be
// paired with its request.
constexpr SRFieldDesc kConnectionReplyEventFields[] = {{SRF_serviceName, SRKind::Text},
                                                       {SRF_localRN, SRKind::U4},
                                                       {SRF_wasFound, SRKind::Flag},
                                                       {SRF_is_shared_object, SRKind::Flag},
                                                       {SRF_wasAccepted, SRKind::Flag},
                                                       {SRF_serviceRN, SRKind::U4},
                                                       {SRF_plugin_id, SRKind::U4},
                                                       {SRF_plugin_pid, SRKind::U4},
                                                       {SRF_shared_object_name, SRKind::FileName},
                                                       {SRF_client_cookie, SRKind::U4},
                                                       {SRF_error_msg, SRKind::Text}};
// The port and address are unpacked whatever direct_connect says. If the peer leaves them out they
// read as 0 and null, so the flag has to be looked at first.
constexpr SRFieldDesc kConnectionRequestedEventFields[] = {{SRF_requesting_plugin_id, SRKind::U4},
                                                           {SRF_requesting_plugin_pid, SRKind::U4},
                                                           {SRF_serviceRN, SRKind::U4},
                                                           {SRF_remoteRN, SRKind::U4},
                                                           {SRF_name_value_pairs, SRKind::TextList},
                                                           {SRF_direct_connect, SRKind::Flag},
                                                           {SRF_direct_connect_port, SRKind::U4},
                                                           {SRF_direct_connect_addr, SRKind::Text}};
// requesting_plugin_id is also in the ValueOfNameOnPluginResponseEvent list, so the answer can
// name the plugin that asked.
constexpr SRFieldDesc kForwardedRequestValueOfNameOnPluginFields[] = {
    {SRF_requesting_plugin_id, SRKind::U4},
    {SRF_my_plugin_id, SRKind::U4},
    {SRF_name, SRKind::Text}};
constexpr SRFieldDesc kLocationEventFields[] = {{SRF_hostname, SRKind::Text},
                                                {SRF_port, SRKind::U4}};
// errors is a single text in spite of its plural name. The plugin id here is the field pluginID,
// not the plugin_id that most neighbouring messages use.
constexpr SRFieldDesc kPluginConnectedEventFields[] = {
    {SRF_cookie, SRKind::U4}, {SRF_pluginID, SRKind::U4}, {SRF_errors, SRKind::Text}};
constexpr SRFieldDesc kPluginIdFields[] = {{SRF_plugin_id, SRKind::U4}};
// Pairs with RequestPluginIdForService through cookie. The service is named by service_name here
// but by serviceName in the request, and the ids must stay different to match the two layouts. A
// missing found reads as false.
constexpr SRFieldDesc kPluginIdForServiceReplyEventFields[] = {{SRF_cookie, SRKind::U4},
                                                               {SRF_service_name, SRKind::Text},
                                                               {SRF_plugin_id, SRKind::U4},
                                                               {SRF_found, SRKind::Flag}};
// The layout has a plain array of %u4% rather than a sequence of strings, hence U4List and not
// TextList.
constexpr SRFieldDesc kRNBlockReservedEventFields[] = {{SRF_rn_list, SRKind::U4List}};
// The same five fields, in the same order, as DumpPluginLog after its leading plugin_id, so a
// change to one of the two lists usually concerns the other.
constexpr SRFieldDesc kRequestLogDumpFields[] = {{SRF_reason, SRKind::Text},
                                                 {SRF_trace, SRKind::Flag},
                                                 {SRF_trace_filename, SRKind::Text},
                                                 {SRF_history_dir, SRKind::Text},
                                                 {SRF_history_buf_size, SRKind::U8}};
constexpr SRFieldDesc kShutdownNowEventFields[] = {{SRF_shutdown_message, SRKind::Text}};
constexpr SRFieldDesc kStartLoggingFields[] = {{SRF_log_full_message, SRKind::Flag}};
// args and envs are two independent lists, each with its own count. cookie comes back in
// StartPluginEvent, which reports success or an error text.
constexpr SRFieldDesc kStartPluginFields[] = {{SRF_args, SRKind::TextList},
                                              {SRF_cookie, SRKind::U4},
                                              {SRF_working_dir, SRKind::FileName},
                                              {SRF_envs, SRKind::TextList}};
constexpr SRFieldDesc kValueOfNameOnPluginEventFields[] = {
    {SRF_plugin_id, SRKind::U4}, {SRF_name, SRKind::Text}, {SRF_value, SRKind::Text}};
constexpr SRFieldDesc kConnectionAcceptedEventFields[] = {
    {SRF_serviceRN, SRKind::U4}, {SRF_remoteRN, SRKind::U4}, {SRF_accept, SRKind::Flag}};
// debug_format is a list of texts in spite of its singular name, while debugger_opts is one text.
constexpr SRFieldDesc kDebugPluginFields[] = {{SRF_plugin_name, SRKind::Text},
                                              {SRF_do_debug, SRKind::Flag},
                                              {SRF_debugger, SRKind::Text},
                                              {SRF_debugger_opts, SRKind::Text},
                                              {SRF_debug_format, SRKind::TextList}};
// Not the mirror of ConnectionDroppedEvent: that one carries serviceRN and then remoteRN, this one
// localRN and then serviceRN.
constexpr SRFieldDesc kDropServiceConnectionFields[] = {{SRF_localRN, SRKind::U4},
                                                        {SRF_serviceRN, SRKind::U4}};
// trace_filename and history_dir are Text, not FileName, so they are sent as given and a relative
// path stays relative. history_buf_size is 8 bytes wide and must keep the U8 kind, or large sizes
// would be cut to 32 bits.
constexpr SRFieldDesc kDumpPluginLogFields[] = {
    {SRF_plugin_id, SRKind::U4},     {SRF_reason, SRKind::Text},
    {SRF_trace, SRKind::Flag},       {SRF_trace_filename, SRKind::Text},
    {SRF_history_dir, SRKind::Text}, {SRF_history_buf_size, SRKind::U8}};
// A reply list, used for unpacking. The entries go into the list the caller supplies through
// SRValue::plugins; with a null pointer the field is skipped.
constexpr SRFieldDesc kGetConnectedPluginInfoReply[] = {{SRF_plugin_info, SRKind::PluginList}};
// Request and reply have separate arrays because one is packed and the other unpacked, each with
// its own count. The unpacked value is a text that sr_free_fields has to release.
constexpr SRFieldDesc kGetEnvironmentVariableFields[] = {{SRF_variable, SRKind::Text}};
constexpr SRFieldDesc kGetEnvironmentVariableReply[] = {{SRF_value, SRKind::Text}};
constexpr SRFieldDesc kLogMessageEventFields[] = {{SRF_message, SRKind::Text}};
constexpr SRFieldDesc kNumPersistentServicesReply[] = {{SRF_num_persistent, SRKind::U4},
                                                       {SRF_num_total, SRKind::U4}};
constexpr SRFieldDesc kPersistentServiceFields[] = {{SRF_persistent, SRKind::Flag}};
constexpr SRFieldDesc kRegisterServiceListFields[] = {{SRF_name_list, SRKind::TextList}};
constexpr SRFieldDesc kReleaseRNFields[] = {{SRF_rn, SRKind::U4}};
constexpr SRFieldDesc kRequestPluginConnectFields[] = {
    {SRF_host, SRKind::Text}, {SRF_port, SRKind::U4}, {SRF_cookie, SRKind::U4}};
// working_dir is a FileName, so packing makes it absolute. A relative path such as "src" would
// otherwise be taken against the receiver's own directory.
constexpr SRFieldDesc kRequestPluginIdForServiceFields[] = {
    {SRF_cookie, SRKind::U4},
    {SRF_serviceName, SRKind::Text},
    {SRF_working_dir, SRKind::FileName},
    {SRF_startup_if_not_running, SRKind::Flag}};
constexpr SRFieldDesc kRequestPluginLaunchFields[] = {{SRF_argv, SRKind::TextList},
                                                      {SRF_cookie, SRKind::U4},
                                                      {SRF_client_start, SRKind::Flag},
                                                      {SRF_working_dir, SRKind::FileName}};
// Ten fields, the longest list on the sending side. The provider is named by providingPluginID, a
// field of its own beside plugin_id. direct_connect_port is packed even when direct_connect is
// false.
constexpr SRFieldDesc kRequestServiceConnectionFields[] = {{SRF_serviceName, SRKind::Text},
                                                           {SRF_providingPluginID, SRKind::U4},
                                                           {SRF_name_value_pairs, SRKind::TextList},
                                                           {SRF_working_dir, SRKind::FileName},
                                                           {SRF_local_only, SRKind::Flag},
                                                           {SRF_client_cookie, SRKind::U4},
                                                           {SRF_no_reuse, SRKind::Flag},
                                                           {SRF_client_start, SRKind::Flag},
                                                           {SRF_direct_connect, SRKind::Flag},
                                                           {SRF_direct_connect_port, SRKind::U4}};
constexpr SRFieldDesc kRequestValueOfNameOnPluginFields[] = {{SRF_plugin_id, SRKind::U4},
                                                             {SRF_name, SRKind::Text}};
// A plain number here, although the same field name also serves as the length member inside the
// list records.
constexpr SRFieldDesc kReserveRNBlockFields[] = {{SRF_count, SRKind::U4}};
constexpr SRFieldDesc kSetEnvironmentVariableFields[] = {{SRF_variable, SRKind::Text},
                                                         {SRF_value, SRKind::Text}};
constexpr SRFieldDesc kSetWorkingDirFields[] = {{SRF_working_dir, SRKind::FileName}};
// Equal in content to kShutdownNowEventFields, but this message is sent and the other received, so
// each direction can change without the other.
constexpr SRFieldDesc kShutdownNowFields[] = {{SRF_shutdown_message, SRKind::Text}};
// The error text is error_message here and error_msg in ConnectionReplyEvent; swapping the two ids
// would put the text under a field the layout does not have.
constexpr SRFieldDesc kStartPluginEventFields[] = {
    {SRF_cookie, SRKind::U4}, {SRF_success, SRKind::Flag}, {SRF_error_message, SRKind::Text}};
// The incoming ValueOfNameOnPluginEvent has the same fields without requesting_plugin_id.
constexpr SRFieldDesc kValueOfNameOnPluginResponseEventFields[] = {
    {SRF_requesting_plugin_id, SRKind::U4},
    {SRF_plugin_id, SRKind::U4},
    {SRF_name, SRKind::Text},
    {SRF_value, SRKind::Text}};

}  // namespace

// Row i describes the message in row i of kSRHandledMessages. Each row gives the sent fields and
// their count, then the reply fields and theirs; the reply part is empty throughout, as no
// incoming message has one. The counts are written by hand and must equal the array lengths: a
// larger one makes the walk read past the array, a smaller one silently drops the last fields.
const SRMessageDesc kSRHandledFields[SRIN_COUNT] = {
    {kConnectionDroppedEventFields, 2, nullptr, 0, 0x0},
    {kConnectionReplyEventFields, 11, nullptr, 0, 0x0},
    {kConnectionRequestedEventFields, 8, nullptr, 0, 0x0},
    {kForwardedRequestValueOfNameOnPluginFields, 3, nullptr, 0, 0x0},
    {kLocationEventFields, 2, nullptr, 0, 0x0},
    {kPluginConnectedEventFields, 3, nullptr, 0, 0x0},
    {kPluginIdFields, 1, nullptr, 0, 0x0},
    {kPluginIdForServiceReplyEventFields, 4, nullptr, 0, 0x0},
    {kRNBlockReservedEventFields, 1, nullptr, 0, 0x0},
    {kRequestLogDumpFields, 5, nullptr, 0, 0x0},
    {kShutdownNowEventFields, 1, nullptr, 0, 0x0},
    {kStartLoggingFields, 1, nullptr, 0, 0x0},
    {kStartPluginFields, 4, nullptr, 0, 0x0},
    {kValueOfNameOnPluginEventFields, 3, nullptr, 0, 0x0},
};

// Parallel to kSRSendMessages. The rows that are empty on both sides are RequestLocation at index
// 11 and RequestServiceRouterDisconnect at index 16; no array name identifies them, so they are
// easily displaced when rows move. A count of 0 keeps the walk from touching the null pointer.
// GetConnectedPluginInfo and NumPersistentServices have only reply fields, and
// GetEnvironmentVariable has one field each way.
const SRMessageDesc kSRSendFields[SROUT_COUNT] = {
    {kConnectionAcceptedEventFields, 3, nullptr, 0, 0x2},
    {kDebugPluginFields, 5, nullptr, 0, 0x2},
    {kDropServiceConnectionFields, 2, nullptr, 0, 0x2},
    {kDumpPluginLogFields, 6, nullptr, 0, 0x22},
    {nullptr, 0, kGetConnectedPluginInfoReply, 1, 0x1},
    {kGetEnvironmentVariableFields, 1, kGetEnvironmentVariableReply, 1, 0x21},
    {kLogMessageEventFields, 1, nullptr, 0, 0x2},
    {nullptr, 0, kNumPersistentServicesReply, 2, 0x1},
    {kPersistentServiceFields, 1, nullptr, 0, 0x2},
    {kRegisterServiceListFields, 1, nullptr, 0, 0x2},
    {kReleaseRNFields, 1, nullptr, 0, 0x2},
    {nullptr, 0, nullptr, 0, 0x2},
    {kRequestPluginConnectFields, 3, nullptr, 0, 0x2},
    {kRequestPluginIdForServiceFields, 4, nullptr, 0, 0x2},
    {kRequestPluginLaunchFields, 4, nullptr, 0, 0x2},
    {kRequestServiceConnectionFields, 10, nullptr, 0, 0x2},
    {nullptr, 0, nullptr, 0, 0x2},
    {kRequestValueOfNameOnPluginFields, 2, nullptr, 0, 0x2},
    {kReserveRNBlockFields, 1, nullptr, 0, 0x2},
    {kSetEnvironmentVariableFields, 2, nullptr, 0, 0x2},
    {kSetWorkingDirFields, 1, nullptr, 0, 0x2},
    {kShutdownNowFields, 1, nullptr, 0, 0x2},
    {kStartPluginEventFields, 3, nullptr, 0, 0x2},
    {kValueOfNameOnPluginResponseEventFields, 4, nullptr, 0, 0x2},
};
