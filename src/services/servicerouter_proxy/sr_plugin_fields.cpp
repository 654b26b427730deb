/*
 * Walks a field list in step with an array of values and switches on each field's kind to pack,
 * unpack, print or free it. values[i] belongs to fields[i] in all four walks, so the array needs
 * at least count entries in the same order. Values that were unpacked are freed with the same
 * list, since the kind decides what is released.
 */
#include "services/servicerouter_proxy/sr_plugin_fields.h"

#include "shared/gen_progdir.h"
#include "shared/indgen_alloc.h"
#include "shared/stp_transport/stp_binary.h"
#include "shared/stp_transport/stp_log.h"

void sr_pack_fields(STPMessage* msg, const SRFieldDesc* fields, int32_t count,
                    const SRValue* values) {
  for (int32_t i = 0; i < count; ++i) {
    const int32_t id = fields[i].field;
    const SRValue& v = values[i];
    int32_t mark = 0;
    switch (fields[i].kind) {
      case SRKind::Flag:
        binPutU1(msg, id, v.flag ? 1 : 0);
        break;
      case SRKind::U4:
        binPutU4(msg, id, v.u4);
        break;
      case SRKind::U8:
        binPutU8(msg, id, v.u8);
        break;
      case SRKind::Text:
        binPutString(msg, id, v.text);
        break;
      case SRKind::FileName: {
        // The expanded path belongs to this function and is freed once packed; v.text itself stays
        // with the caller.
        char* absolute = gen_path_expand(v.text);
        binPutString(msg, id, absolute);
        if (absolute != nullptr) gen_free_hook(absolute);
        break;
      }
      case SRKind::TextList:
        // mark ties the end of the record to its beginning, so the two calls must enclose exactly
        // the list's contents.
        binBeginStruct(msg, id, &mark);
        plugin_pack(&v.texts, msg);
        binEndStruct(msg, mark);
        break;
      case SRKind::U4List:
        binBeginStruct(msg, id, &mark);
        plugin_pack(&v.u4s, msg);
        binEndStruct(msg, mark);
        break;
      case SRKind::PluginList:
        binBeginStruct(msg, id, &mark);
        // A missing list is packed as an empty one, so the record is still present in the message.
        if (v.plugins != nullptr) {
          plugin_pack(v.plugins, msg);
        } else {
          const ConnectedPluginInfoList empty;
          plugin_pack(&empty, msg);
        }
        binEndStruct(msg, mark);
        break;
    }
  }
}

void sr_unpack_fields(STPMessage* msg, const SRFieldMap& map, const SRFieldDesc* fields,
                      int32_t count, SRValue* values) {
  for (int32_t i = 0; i < count; ++i) {
    // The peer may number its fields differently, so the local id is translated before the lookup.
    // The same map goes to the list readers for the members inside a record.
    const int32_t id = map(fields[i].field);
    SRValue& v = values[i];
    STPBinWindow saved;
    switch (fields[i].kind) {
      case SRKind::Flag:
        v.flag = binGetU1(msg, id) != 0;
        break;
      case SRKind::U4:
        v.u4 = binGetU4(msg, id);
        break;
      case SRKind::U8:
        v.u8 = binGetU8(msg, id);
        break;
      case SRKind::Text:
      case SRKind::FileName:
        // Only packing expands a path; a received file name is kept as it arrived.
        v.text = binGetString(msg, id);
        break;
      case SRKind::TextList:
        // An absent record leaves an empty window: every member reads as absent.
        binGetStruct(msg, id, &saved);
        plugin_unpack(&v.texts, msg, map);
        binEndGetStruct(msg, saved);
        break;
      case SRKind::U4List:
        binGetStruct(msg, id, &saved);
        plugin_unpack(&v.u4s, msg, map);
        binEndGetStruct(msg, saved);
        break;
      case SRKind::PluginList:
        // Leaves before the read window is narrowed, so there is nothing to restore.
        if (v.plugins == nullptr) break;
        binGetStruct(msg, id, &saved);
        plugin_unpack(v.plugins, msg, map);
        binEndGetStruct(msg, saved);
        break;
    }
  }
}

// A LocationEvent for host h prints hostname:"h", then the separator, then port: with its number.
// The separator is written before each field but the first, so nothing trails the last one.
void sr_print_fields(STPLog* log, const SRFieldDesc* fields, int32_t count, const SRValue* values) {
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) log->append(", ");
    log->append(kSRFieldNames[fields[i].field]);
    log->append(":");
    const SRValue& v = values[i];
    switch (fields[i].kind) {
      case SRKind::Flag:
        log->appendHex(v.flag ? 1 : 0, false);
        break;
      case SRKind::U4:
        log->appendHex(v.u4, false);
        break;
      case SRKind::U8:
        log->appendHex64(v.u8, false);
        break;
      case SRKind::Text:
      // A file name is printed as it stands in the value, which may be relative, not in the
      // absolute form that packing sends.
      case SRKind::FileName:
        log->append("\"");
        log->append(v.text);
        log->append("\"");
        break;
      case SRKind::TextList:
        plugin_print(&v.texts, log);
        break;
      case SRKind::U4List:
        plugin_print(&v.u4s, log);
        break;
      case SRKind::PluginList:
        if (v.plugins != nullptr) {
          plugin_print(v.plugins, log);
        } else {
          const ConnectedPluginInfoList empty;
          plugin_print(&empty, log);
        }
        break;
    }
  }
}

void sr_free_fields(const SRFieldDesc* fields, int32_t count, SRValue* values) {
  for (int32_t i = 0; i < count; ++i) {
    SRValue& v = values[i];
    switch (fields[i].kind) {
      case SRKind::Text:
      case SRKind::FileName:
        // Meant for unpacked values only: a value set up for packing can point at the caller's
        // text, which would be freed here. Clearing the pointer lets a repeated call find nothing
        // to release.
        if (v.text != nullptr) gen_free_hook(const_cast<char*>(v.text));
        v.text = nullptr;
        break;
      case SRKind::TextList:
        plugin_free(&v.texts);
        plugin_init(&v.texts);
        break;
      case SRKind::U4List:
        plugin_free(&v.u4s);
        plugin_init(&v.u4s);
        break;
      default:
        break;
    }
  }
}
