// The compound records of the service-router plugin protocol: the counted
// list of 32-bit numbers (CountedU4Array, the flash protocol's record), the
// counted list of texts, and the list of connected plugins with its entries.
// Each has init (or its constructor), free (or its destructor), print (into
// a traffic log), pack (into an outgoing binary body, inside the record tag
// the caller opened) and unpack (from a received body, inside the record tag
// the caller entered, every field looked up through the endpoint's
// field-index map).
//
// Body form inside the record tag: count, then (text and plugin lists) count
// once more, then one data field per element; a 32-bit list carries its
// elements in one counted array field. A received list never claims more
// elements than its body holds: the number of elements is bounded by the
// bytes present before anything is allocated, an element that is not there
// ends the list, and count is set to the elements actually stored.
#pragma once

#include <cstdint>

#include "services/flash/flashdriver_records.h"

class STPLog;
class STPMessage;

// Own field id -> the id the peer uses for the same name (-1: unknown).
struct SRFieldMap {
  const int32_t* map = nullptr;
  int32_t count = 0;
  int32_t operator()(int32_t own) const {
    return map != nullptr && own >= 0 && own < count ? map[own] : -1;
  }
};

struct CountedStringArray {
  int32_t count = 0;
  char** data = nullptr;  // count texts, each owned (or null)
};

class ConnectedPluginInfo {
 public:
  ConnectedPluginInfo();
  virtual ~ConnectedPluginInfo();  // releases _exec
  ConnectedPluginInfo(const ConnectedPluginInfo&) = delete;
  ConnectedPluginInfo& operator=(const ConnectedPluginInfo&) = delete;

  bool _persistent;
  char* _exec;
  int32_t _pid;
  int32_t _pluginID;
  bool _onSameHostAsCaller;
};

class ConnectedPluginInfoList {
 public:
  ConnectedPluginInfoList() = default;
  virtual ~ConnectedPluginInfoList();  // destroys the entries and releases data
  ConnectedPluginInfoList(const ConnectedPluginInfoList&) = delete;
  ConnectedPluginInfoList& operator=(const ConnectedPluginInfoList&) = delete;

  // Destroys the entries, releases data; count 0.
  void clear();

  int32_t count = 0;
  ConnectedPluginInfo* data = nullptr;
};

// {count:0x2 data:0x5, 0x6, }
void plugin_init(CountedU4Array* a);
void plugin_free(CountedU4Array* a);  // releases data; the fields keep their values
void plugin_print(const CountedU4Array* a, STPLog* log);
void plugin_pack(const CountedU4Array* a, STPMessage* msg);
void plugin_unpack(CountedU4Array* a, STPMessage* msg, const SRFieldMap& map);

// {count:0x2 data:"a", "", } (a null text prints as "")
void plugin_init(CountedStringArray* a);
void plugin_free(CountedStringArray* a);
void plugin_print(const CountedStringArray* a, STPLog* log);
void plugin_pack(const CountedStringArray* a, STPMessage* msg);
void plugin_unpack(CountedStringArray* a, STPMessage* msg, const SRFieldMap& map);

// {_persistent:0x0 _exec:"" _pid:0xffffffff _pluginID:0xffffffff _onSameHostAsCaller:0x0}
void plugin_print(const ConnectedPluginInfo* e, STPLog* log);
void plugin_pack(const ConnectedPluginInfo* e, STPMessage* msg);
void plugin_unpack(ConnectedPluginInfo* e, STPMessage* msg, const SRFieldMap& map);

// {count:0x1 data:{...}, }; unpack overwrites an empty list.
void plugin_print(const ConnectedPluginInfoList* l, STPLog* log);
void plugin_pack(const ConnectedPluginInfoList* l, STPMessage* msg);
void plugin_unpack(ConnectedPluginInfoList* l, STPMessage* msg, const SRFieldMap& map);
