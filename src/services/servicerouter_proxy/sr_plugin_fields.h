// The field walk of the plugin protocol: one engine that packs, unpacks,
// prints and frees the fields of any message from its field list
// (sr_plugin_protocol.h), so the dispatcher and the senders carry no
// per-message code beyond moving values in and out of handler and sender
// arguments.
#pragma once

#include <cstdint>

#include "services/servicerouter_proxy/sr_plugin_protocol.h"
#include "services/servicerouter_proxy/sr_plugin_records.h"

class STPLog;
class STPMessage;

// One field's value; the member that its kind names is used. Unpacked texts
// and lists are owned by the value until sr_free_fields.
struct SRValue {
  bool flag = false;
  uint32_t u4 = 0;
  uint64_t u8 = 0;
  const char* text = nullptr;
  CountedStringArray texts;
  CountedU4Array u4s;
  ConnectedPluginInfoList* plugins = nullptr;  // the caller's list to fill or pack
};

// The most fields a message of the protocol has.
constexpr int32_t kSRMaxFields = 12;

// Each field under its own id; a record in a record tag; a file name made
// absolute first (null stays null).
void sr_pack_fields(STPMessage* msg, const SRFieldDesc* fields, int32_t count,
                    const SRValue* values);
// Each field looked up under the peer's id; absent fields read as 0, false,
// null or an empty list.
void sr_unpack_fields(STPMessage* msg, const SRFieldMap& map, const SRFieldDesc* fields,
                      int32_t count, SRValue* values);
// "name:value" for each field, separated by ", ": numbers and flags in
// hexadecimal, texts in double quotes, lists in their print form.
void sr_print_fields(STPLog* log, const SRFieldDesc* fields, int32_t count, const SRValue* values);
// Releases the texts and lists an unpack made (not the caller's plugin list).
void sr_free_fields(const SRFieldDesc* fields, int32_t count, SRValue* values);
