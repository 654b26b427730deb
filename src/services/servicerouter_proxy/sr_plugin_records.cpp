/*
 * Moves the compound records of the plugin protocol between memory and a binary message body, and
 * writes them to the traffic log. The caller opens or enters the record tag; pack then writes the
 * fields in a fixed order under this side's ids, and unpack reads them in the same order through
 * the map of the peer's ids. Received counts are treated as claims: they are cut to what the body
 * could hold before memory is allocated, then replaced by the number of elements found.
 */
#include "services/servicerouter_proxy/sr_plugin_records.h"

#include <new>

#include "services/servicerouter_proxy/sr_plugin_protocol.h"
#include "shared/indgen_alloc.h"
#include "shared/stp_transport/stp_binary.h"
#include "shared/stp_transport/stp_log.h"

namespace {

// The smallest element of a text or plugin list: a tag word and a length word.
constexpr int32_t kMinElementBytes = 8;

// The element count a list may claim: the second count field, bounded by the
// bytes left in the record.
int32_t bounded_count(STPMessage* msg, uint32_t claimed) {
  // With 40 bytes left at most 5 elements fit, so a claim of 1000 gives 5 and a claim of 3 stays
  // 3. A claim of 0xffffffff turns into -1 through the signed cast and gives 0.
  const int32_t left = msg->windowEnd() - msg->windowStart();
  const int64_t most = left > 0 ? left / kMinElementBytes : 0;
  const int64_t n = static_cast<int32_t>(claimed);
  if (n <= 0) return 0;
  return static_cast<int32_t>(n < most ? n : most);
}

void print_text(STPLog* log, const char* text) {
  log->append("\"");
  log->append(text);  // null appends nothing
  log->append("\"");
}

void print_count(STPLog* log, int32_t count) {
  log->append("{count:");
  log->appendHex(static_cast<uint32_t>(count), false);
  log->append(" data:");
}

}  // namespace

// ---- CountedU4Array: the flash protocol's record, whose init, free and
// print forms this protocol shares.

void plugin_init(CountedU4Array* a) { record_init(a); }

void plugin_free(CountedU4Array* a) { record_free(a); }

void plugin_print(const CountedU4Array* a, STPLog* log) { record_print(a, log); }

void plugin_pack(const CountedU4Array* a, STPMessage* msg) {
  // The count goes out as it stands, while the array is sent with no elements when data is null.
  // The two can therefore differ, which is why unpack reads past this count and relies on the
  // array's own.
  binPutU4(msg, SRF_count, static_cast<uint32_t>(a->count));
  binPutCountedArray(msg, SRF_data, a->data, a->data != nullptr ? a->count : 0, 4);
}

// Overwrites data without releasing it, so the record must be freshly initialised or already
// freed.
void plugin_unpack(CountedU4Array* a, STPMessage* msg, const SRFieldMap& map) {
  (void)binGetU4(msg, map(SRF_count));
  int32_t stored = 0;
  a->data = static_cast<uint32_t*>(binGetCountedArray(msg, map(SRF_data), &stored, 4));
  a->count = a->data != nullptr ? stored : 0;
}

// ---- CountedStringArray

void plugin_init(CountedStringArray* a) {
  a->count = 0;
  a->data = nullptr;
}

// Releases the texts before the array that holds them. Neither data nor count is reset, so the
// record must go through plugin_init before it is used or freed again.
void plugin_free(CountedStringArray* a) {
  if (a->data == nullptr) return;
  for (int32_t i = 0; i < a->count; ++i) {
    if (a->data[i] != nullptr) gen_free_hook(a->data[i]);
  }
  gen_free_hook(a->data);
}

void plugin_print(const CountedStringArray* a, STPLog* log) {
  print_count(log, a->count);
  // A null data prints the count and no elements, whatever the count says.
  for (int32_t i = 0; a->data != nullptr && i < a->count; ++i) {
    print_text(log, a->data[i]);
    log->append(", ");
  }
  log->append("}");
}

void plugin_pack(const CountedStringArray* a, STPMessage* msg) {
  binPutU4(msg, SRF_count, static_cast<uint32_t>(a->count));
  // The second count is the one plugin_unpack sizes its list by; it reads the first only to step
  // past it.
  binPutU4(msg, SRF_count, static_cast<uint32_t>(a->count));
  for (int32_t i = 0; a->data != nullptr && i < a->count; ++i)
    binPutString(msg, SRF_data, a->data[i]);
}

void plugin_unpack(CountedStringArray* a, STPMessage* msg, const SRFieldMap& map) {
  (void)binGetU4(msg, map(SRF_count));
  const int32_t n = bounded_count(msg, binGetU4(msg, map(SRF_count)));
  a->count = n;
  a->data = n > 0 ? static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(n), sizeof(char*)))
                  : nullptr;
  // An element that is not there ends the list; a text sent as null is there.
  int32_t stored = 0;
  // The tag search is kept apart from reading the text because a null result alone could not tell
  // a missing element from a null one. If 3 are claimed and 2 are present, the loop stops with
  // stored at 2 and the third slot stays unused.
  while (stored < n && findTag(msg, map(SRF_data)) != 0)
    a->data[stored++] = msg->buffer().getString();
  a->count = stored;
  // An empty list is thus left as count 0 with null data, the same state plugin_init gives.
  if (stored == 0) gen_free_ptr(&a->data);
}

// ---- ConnectedPluginInfo

ConnectedPluginInfo::ConnectedPluginInfo()
    : _persistent(false), _exec(nullptr), _pid(-1), _pluginID(-1), _onSameHostAsCaller(false) {}

ConnectedPluginInfo::~ConnectedPluginInfo() { gen_free_ptr(&_exec); }

void plugin_print(const ConnectedPluginInfo* e, STPLog* log) {
  log->append("{_persistent:");
  log->appendHex(e->_persistent ? 1 : 0, false);
  log->append(" _exec:");
  print_text(log, e->_exec);
  log->append(" _pid:");
  log->appendHex(static_cast<uint32_t>(e->_pid), false);
  log->append(" _pluginID:");
  log->appendHex(static_cast<uint32_t>(e->_pluginID), false);
  log->append(" _onSameHostAsCaller:");
  log->appendHex(e->_onSameHostAsCaller ? 1 : 0, false);
  log->append("}");
}

void plugin_pack(const ConnectedPluginInfo* e, STPMessage* msg) {
  binPutU1(msg, SRF_m_persistent, e->_persistent ? 1 : 0);
  binPutString(msg, SRF_m_exec, e->_exec);
  binPutU4(msg, SRF_m_pid, static_cast<uint32_t>(e->_pid));
  binPutU4(msg, SRF_m_pluginID, static_cast<uint32_t>(e->_pluginID));
  binPutU1(msg, SRF_m_onSameHostAsCaller, e->_onSameHostAsCaller ? 1 : 0);
}

void plugin_unpack(ConnectedPluginInfo* e, STPMessage* msg, const SRFieldMap& map) {
  e->_persistent = binGetU1(msg, map(SRF_m_persistent)) != 0;
  // The entry owns its text, so the old one is released before the pointer is replaced.
  gen_free_ptr(&e->_exec);
  e->_exec = binGetString(msg, map(SRF_m_exec));
  e->_pid = static_cast<int32_t>(binGetU4(msg, map(SRF_m_pid)));
  e->_pluginID = static_cast<int32_t>(binGetU4(msg, map(SRF_m_pluginID)));
  e->_onSameHostAsCaller = binGetU1(msg, map(SRF_m_onSameHostAsCaller)) != 0;
}

// ---- ConnectedPluginInfoList

ConnectedPluginInfoList::~ConnectedPluginInfoList() { clear(); }

// The entries were built in place inside a block from the allocation hook, so each destructor is
// called by hand and the block goes back through the matching hook; delete[] would not fit. Count
// must equal the number of entries constructed.
void ConnectedPluginInfoList::clear() {
  if (data != nullptr) {
    for (int32_t i = 0; i < count; ++i) data[i].~ConnectedPluginInfo();
    gen_free_hook(data);
  }
  data = nullptr;
  count = 0;
}

void plugin_print(const ConnectedPluginInfoList* l, STPLog* log) {
  print_count(log, l->count);
  for (int32_t i = 0; l->data != nullptr && i < l->count; ++i) {
    plugin_print(&l->data[i], log);
    log->append(", ");
  }
  log->append("}");
}

void plugin_pack(const ConnectedPluginInfoList* l, STPMessage* msg) {
  binPutU4(msg, SRF_count, static_cast<uint32_t>(l->count));
  binPutU4(msg, SRF_count, static_cast<uint32_t>(l->count));
  for (int32_t i = 0; l->data != nullptr && i < l->count; ++i) {
    int32_t mark = 0;
    // Each entry gets its own nested record under the data field, and the mark ties the end call
    // to this begin. The entry's field ids are thereby kept apart from those of its neighbours.
    binBeginStruct(msg, SRF_data, &mark);
    plugin_pack(&l->data[i], msg);
    binEndStruct(msg, mark);
  }
}

void plugin_unpack(ConnectedPluginInfoList* l, STPMessage* msg, const SRFieldMap& map) {
  (void)binGetU4(msg, map(SRF_count));
  const int32_t n = bounded_count(msg, binGetU4(msg, map(SRF_count)));
  // Until the loop has finished, count is the bounded claim and not the number of constructed
  // entries, so clear() must not run before it is corrected below.
  l->count = n;
  l->data = nullptr;
  if (n <= 0) return;
  void* block = gen_calloc_hook(static_cast<uint64_t>(n), sizeof(ConnectedPluginInfo));
  l->data = static_cast<ConnectedPluginInfo*>(block);
  // An entry that is not there ends the list.
  int32_t stored = 0;
  while (stored < n) {
    STPBinWindow saved;
    const uint32_t tag = binGetStruct(msg, map(SRF_data), &saved);
    if (tag != 0) {
      // Zeroed memory is not yet an object: the class has a virtual destructor and its ids start
      // at -1. The constructor runs only for an entry that was found, which keeps the slots past
      // stored raw.
      new (&l->data[stored]) ConnectedPluginInfo();
      plugin_unpack(&l->data[stored], msg, map);
      ++stored;
    }
    // Runs for a missing entry too, before the loop is left, so the saved window is handed back on
    // both paths.
    binEndGetStruct(msg, saved);
    if (tag == 0) break;
  }
  l->count = stored;
  if (stored == 0) gen_free_ptr(&l->data);
}
