// The flash-driver protocol as data: its identity, the table of the 18
// requests the module serves and the table of the 54 host functions it
// sends (both sorted by name in byte order, id = position, flags 1), and for
// every message the list of its fields in field-spec order with their kind
// and direction. One engine packs, unpacks, prints and releases the fields of
// any message by that list, so the dispatcher and the senders hold no
// per-message code beyond a table row and one typed call.
#pragma once

#include <cstdint>

#include "shared/stp_transport/stp_specclass.h"

class STPLog;
class STPMessage;

constexpr const char* FLASHDRIVER_GROUP = "FlashDriver";
constexpr const char* FLASHDRIVER_SIDE = "server";
constexpr const char* FLASHDRIVER_VSTAMP = "1";
constexpr int32_t FLASHDRIVER_HANDLED_COUNT = 18;
constexpr int32_t FLASHDRIVER_SEND_COUNT = 54;
// Packet flags of a host-function request: reply wanted, strict wait.
constexpr int32_t FLASHDRIVER_REQUEST_FLAGS = 0x41;

extern const STPMessageSpec flashdriver_handled_table[FLASHDRIVER_HANDLED_COUNT];
extern const STPMessageSpec flashdriver_send_table[FLASHDRIVER_SEND_COUNT];

// How a field travels and what variable holds it.
enum class FlashFieldKind : uint8_t {
  Num,     // %num%, int32_t
  Bool,    // %num%, bool (non-zero is true)
  Byte,    // %num%, uint8_t
  Half,    // %num%, uint16_t (a reply keeps the low 16 bits)
  Long,    // %lnum%, uint64_t
  Text,    // %str%, const char* (request) or char* (reply, owned)
  Addr,    // {}, gadr
  Bytes,   // counted array, CountedU1Array
  Halves,  // counted array, CountedU2Array
  Words,   // counted array, CountedU4Array
  Einfo,   // {id str}, FlashDriverEinfo
  Agent,   // agent record, TargetRunAgent
};

struct FlashField {
  const char* name;
  FlashFieldKind kind;
  bool output;  // a reply field
};

struct FlashFieldList {
  const FlashField* fields;
  int32_t count;
};

// Field lists by table position.
extern const FlashFieldList flashdriver_handled_fields[FLASHDRIVER_HANDLED_COUNT];
extern const FlashFieldList flashdriver_send_fields[FLASHDRIVER_SEND_COUNT];

// The most fields any message has.
constexpr int32_t FLASHDRIVER_MAX_FIELDS = 10;

// The engine. values[i] points at the variable of field i; only fields of
// the chosen direction (output true: reply fields) are touched.
// Reset: numbers 0, flags false, texts null, records initialised; addresses
// too unless keepAddresses.
void flashFieldsReset(const FlashFieldList& list, void* const* values, bool output,
                      bool keepAddresses);
// Writes each field under its name.
void flashFieldsPack(const FlashFieldList& list, void* const* values, bool output,
                     STPMessage* msg);
// Reads each field by its name (texts and arrays become owned copies).
// Returns bit (1 << i) set for each field i that the body lacks (a number
// or text without its item, a record without its struct; its value is then
// 0, false, null or empty), so a caller can tell a missing field apart.
uint32_t flashFieldsUnpack(const FlashFieldList& list, void* const* values, bool output,
                           STPMessage* msg);
// name:value pairs separated by ", ".
void flashFieldsPrint(const FlashFieldList& list, void* const* values, bool output, STPLog* log);
// Releases the owned texts and arrays of the chosen direction.
void flashFieldsRelease(const FlashFieldList& list, void* const* values, bool output);
