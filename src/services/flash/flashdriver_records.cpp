// The records of the flash-driver protocol: init, free, print, pack, unpack.
#include "services/flash/flashdriver_records.h"

#include <cstdint>
#include <type_traits>

#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_marshal.h"
#include "shared/stp_transport/stp_ascii.h"
#include "shared/stp_transport/stp_log.h"

namespace {

// The three counted arrays differ only in their element type.
template <class Array>
void arrayInit(Array* a) {
  // Overwrites data without releasing it, so the record must be fresh or already freed; storage it
  // still owned would be lost.
  a->count = 0;
  a->data = nullptr;
  a->claimed = 0;
}

// Gives back the storage but leaves count and data as they were. The record needs arrayInit before
// it is printed, packed or freed again.
template <class Array>
void arrayFree(Array* a) {
  if (a->data != nullptr) gen_free_hook(a->data);
}

// The number of elements that print and pack may walk. A null data or a negative count gives 0, so
// neither loop touches storage that is not there: count 5 with null data gives 0, count 3 with
// data gives 3.
template <class Array>
int32_t storedElements(const Array* a) {
  return a->data != nullptr && a->count > 0 ? a->count : 0;
}

// The printed count is the raw field, not the number of elements listed: count 4 with null data
// prints 0x4 and an empty list, and a negative count shows as its unsigned bit pattern.
template <class Array>
void arrayPrint(const Array* a, STPLog* log) {
  if (log == nullptr) return;
  log->append("{count:");
  log->appendHex(static_cast<uint32_t>(a->count), false);
  log->append(" data:");
  const int32_t n = storedElements(a);
  for (int32_t i = 0; i < n; ++i) log->appendHex(a->data[i], true);
  log->append("}");
}

// With count 4 and null data this sends count 0x4 and an array of length 0; arrayUnpack at the
// other end turns that into claimed 4 and count 0, so the receiver can see the difference.
template <class Array>
void arrayPack(const Array* a, STPMessage* msg) {
  // Both the count field and the array's own length come from count; a
  // record without storage sends no elements.
  const int32_t n = storedElements(a);
  asciiPutNamedU32(msg, "count", static_cast<uint32_t>(a->count));
  asciiBeginNamedArray(msg, "data", n);
  for (int32_t i = 0; i < n; ++i) asciiPutHex(msg, a->data[i]);
  asciiEndArray(msg);
}

// The earlier data pointer is overwritten, not released, so a record that is reused must be freed
// first.
template <class Array>
void arrayUnpack(Array* a, STPMessage* msg) {
  using Element = std::remove_pointer_t<decltype(a->data)>;
  const auto count = static_cast<int32_t>(asciiGetNamedU32(msg, "count"));
  int32_t saved = 0;
  // The reader bounds n by the bytes left in the body, so a hostile count
  // cannot make this allocate more than the body could describe.
  const int32_t n = asciiGetNamedArray(msg, &saved, "data");
  a->data = nullptr;
  // Only the elements that stand before the closing bracket: a length that
  // claims more must not turn into zeros that pass for data.
  int32_t read = 0;
  // A length of 0 allocates nothing and leaves data null. A positive length allocates even if no
  // element can then be read; arrayFree tests data and not count, so that block is still released.
  if (n > 0) {
    a->data = static_cast<Element*>(gen_calloc_hook(static_cast<uint64_t>(n), sizeof(Element)));
    // Elements arrive as 32-bit numbers and the cast keeps the low bits: 0x1ff read into a byte
    // array is stored as 0xff.
    uint32_t value = 0;
    while (read < n && asciiGetElementU32(msg, &value)) a->data[read++] = static_cast<Element>(value);
  }
  // Runs on both paths, since asciiGetNamedArray was called whatever length it gave.
  asciiEndGetArray(msg, saved);
  // Consumers index by count: never beyond the elements read.
  a->claimed = count < 0 ? 0 : count;
  // A count field of 8 with five elements read gives claimed 8 and count 5. A count field of 3
  // with five read gives count 3, and the last two stay in storage unused.
  a->count = a->claimed < read ? a->claimed : read;
}

// Both words are padded to eight digits so that the boundary between them stays visible: high 1
// and low 0x20 print as 0000000100000020.
void printGadr(const gadr* a, STPLog* log) { log->printf("%.8x%.8x", a->high, a->low); }

// record_pack writes an address as a number without a name, so the field name is carried by a
// struct around it.
void packNamedGadr(STPMessage* msg, const char* name, const gadr* a) {
  asciiBeginNamedStruct(msg, name);
  record_pack(a, msg);
  asciiEndStruct(msg);
}

// The mirror of packNamedGadr: it enters the named struct, reads the unnamed number and leaves
// with the position kept in saved, so that the next field is looked up outside the struct.
void unpackNamedGadr(STPMessage* msg, const char* name, gadr* a) {
  int32_t saved = 0;
  asciiGetNamedStruct(msg, &saved, name);
  record_unpack(a, msg);
  asciiEndGetStruct(msg, saved);
}

}  // namespace

// Plain overloads over the templates: callers pick the operation by pointer type alone, and the
// templates stay private to this file.
void record_init(CountedU1Array* a) { arrayInit(a); }
void record_init(CountedU2Array* a) { arrayInit(a); }
void record_init(CountedU4Array* a) { arrayInit(a); }
void record_free(CountedU1Array* a) { arrayFree(a); }
void record_free(CountedU2Array* a) { arrayFree(a); }
void record_free(CountedU4Array* a) { arrayFree(a); }
void record_print(const CountedU1Array* a, STPLog* log) { arrayPrint(a, log); }
void record_print(const CountedU2Array* a, STPLog* log) { arrayPrint(a, log); }
void record_print(const CountedU4Array* a, STPLog* log) { arrayPrint(a, log); }
void record_pack(const CountedU1Array* a, STPMessage* msg) { arrayPack(a, msg); }
void record_pack(const CountedU2Array* a, STPMessage* msg) { arrayPack(a, msg); }
void record_pack(const CountedU4Array* a, STPMessage* msg) { arrayPack(a, msg); }
void record_unpack(CountedU1Array* a, STPMessage* msg) { arrayUnpack(a, msg); }
void record_unpack(CountedU2Array* a, STPMessage* msg) { arrayUnpack(a, msg); }
void record_unpack(CountedU4Array* a, STPMessage* msg) { arrayUnpack(a, msg); }

// ---------------------------------------------------------------------------
// Error record

void record_init(FlashDriverEinfo* e) {
  e->id = 0;
  e->str = nullptr;
}

void record_free(FlashDriverEinfo* e) {
  if (e->str != nullptr) gen_free_hook(e->str);
}

void record_print(const FlashDriverEinfo* e, STPLog* log) {
  if (log == nullptr) return;
  log->append("{id:");
  log->appendHex(static_cast<uint32_t>(e->id), false);
  log->printf(" str:\"%s\"}", e->str != nullptr ? e->str : "");
}

// A negative id travels as its 32-bit pattern, -1 as 0xffffffff, and record_unpack casts it back
// to -1.
void record_pack(const FlashDriverEinfo* e, STPMessage* msg) {
  asciiPutNamedU32(msg, "id", static_cast<uint32_t>(e->id));
  asciiPutNamedString(msg, "str", e->str);
}

// The text read here belongs to the record until record_free. An earlier str is overwritten
// without being released.
void record_unpack(FlashDriverEinfo* e, STPMessage* msg) {
  e->id = static_cast<int32_t>(asciiGetNamedU32(msg, "id"));
  e->str = asciiGetNamedString(msg, "str");
}

// ---------------------------------------------------------------------------
// Agent record

void record_init(TargetRunAgent* a) {
  a->agent_size = 0;
  a->safe_length = 0;
  a->wait_cycle_begin_off = 0;
  a->wait_cycle_size = 0;
  a->timeout_ms = 0;
}

void record_free(TargetRunAgent*) {}

void record_print(const TargetRunAgent* a, STPLog* log) {
  if (log == nullptr) return;
  log->append("{start_addr:");
  printGadr(&a->start_addr, log);
  log->append(" finish_addr:");
  printGadr(&a->finish_addr, log);
  log->append(" agent_size:");
  log->appendHex(a->agent_size, false);
  log->append(" safe_begin:");
  printGadr(&a->safe_begin, log);
  log->append(" safe_length:");
  log->appendHex(a->safe_length, false);
  log->append(" wait_cycle_begin_off:");
  log->appendHex(a->wait_cycle_begin_off, false);
  log->append(" wait_cycle_size:");
  log->appendHex(a->wait_cycle_size, false);
  log->append(" timeout_ms:");
  log->appendHex(a->timeout_ms, false);
  log->append("}");
}

void record_pack(const TargetRunAgent* a, STPMessage* msg) {
  packNamedGadr(msg, "start_addr", &a->start_addr);
  packNamedGadr(msg, "finish_addr", &a->finish_addr);
  asciiPutNamedU32(msg, "agent_size", a->agent_size);
  packNamedGadr(msg, "safe_begin", &a->safe_begin);
  asciiPutNamedU32(msg, "safe_length", a->safe_length);
  asciiPutNamedU32(msg, "wait_cycle_begin_off", a->wait_cycle_begin_off);
  asciiPutNamedU32(msg, "wait_cycle_size", a->wait_cycle_size);
  asciiPutNamedU32(msg, "timeout_ms", a->timeout_ms);
}

void record_unpack(TargetRunAgent* a, STPMessage* msg) {
  unpackNamedGadr(msg, "start_addr", &a->start_addr);
  unpackNamedGadr(msg, "finish_addr", &a->finish_addr);
  a->agent_size = asciiGetNamedU32(msg, "agent_size");
  unpackNamedGadr(msg, "safe_begin", &a->safe_begin);
  a->safe_length = asciiGetNamedU32(msg, "safe_length");
  a->wait_cycle_begin_off = asciiGetNamedU32(msg, "wait_cycle_begin_off");
  a->wait_cycle_size = asciiGetNamedU32(msg, "wait_cycle_size");
  a->timeout_ms = asciiGetNamedU32(msg, "timeout_ms");
}

// ---------------------------------------------------------------------------
// Target address

void record_init(gadr* a) {
  a->low = 0;
  a->high = 0;
}

void record_free(gadr*) {}

void record_print(const gadr* a, STPLog* log) {
  if (log != nullptr) printGadr(a, log);
}

// For reading by eye only, because the words cannot be told apart afterwards: low 0x12 with high
// 0x3 and low 0x1 with high 0x23 both print 123.
void gadr_print_compact(const gadr* a, STPLog* log) {
  if (log != nullptr) log->printf("%x%x", a->low, a->high);
}

void record_pack(const gadr* a, STPMessage* msg) { asciiPutHex64(msg, gadr_to_u64(a)); }

void record_unpack(gadr* a, STPMessage* msg) { gadr_from_u64(a, asciiGetU64(msg)); }

void gadr_bin_pack(const gadr* a, MarshalBuffer* buffer) {
  buffer->putU32(a->low);
  buffer->putU32(a->high);
}

// The two reads are separate statements because the low word must be taken first, and the operands
// of one expression have no fixed order. high is 64 bits wide so that the shift by 32 is defined:
// low 0x20 and high 1 give 0x100000020.
void gadr_bin_unpack(gadr* a, MarshalBuffer* buffer) {
  const uint32_t low = buffer->getU32();
  const uint64_t high = buffer->getU32();
  gadr_from_u64(a, (high << 32) | low);
}
