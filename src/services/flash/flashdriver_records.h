// The compound records of the flash-driver protocol: three counted arrays of
// 8-, 16- and 32-bit elements, the error record {id, text}, the agent record
// of a target run, and the target address. Each record has the same five
// operations: record_init, record_free, record_print (into a traffic log),
// record_pack (into an outgoing ascii body, inside the struct the caller has
// begun) and record_unpack (from a received body, inside the struct the
// caller has entered). The address has in addition its binary pack and
// unpack as two 32-bit words and a compact print form.
//
// An unpacked array or text owns its storage (gen allocation hooks) until
// record_free gives it back; a record filled for packing keeps whatever
// ownership its caller gave it, pack only reads. Unpacking never reads past
// the body: a missing field reads as 0, null or an empty array, and an
// unpacked array's count is never more than the elements it holds.
#pragma once

#include <cstdint>

#include "services/flash/gadr.h"

class MarshalBuffer;
class STPLog;
class STPMessage;

struct CountedU1Array {
  int32_t count = 0;
  uint8_t* data = nullptr;
  int32_t claimed = 0;  // what a received count field claimed (record_unpack)
};

struct CountedU2Array {
  int32_t count = 0;
  uint16_t* data = nullptr;
  int32_t claimed = 0;  // what a received count field claimed (record_unpack)
};

struct CountedU4Array {
  int32_t count = 0;
  uint32_t* data = nullptr;
  int32_t claimed = 0;  // what a received count field claimed (record_unpack)
};

// Field `einfo`: the error record of a reply. id 0 means no failure.
struct FlashDriverEinfo {
  int32_t id = 0;
  char* str = nullptr;  // NUL-terminated, or null
};

// Field `agent` of target_run: what the host needs to run a code agent.
struct TargetRunAgent {
  gadr start_addr;
  gadr finish_addr;
  uint32_t agent_size = 0;
  gadr safe_begin;
  uint32_t safe_length = 0;
  uint32_t wait_cycle_begin_off = 0;
  uint32_t wait_cycle_size = 0;
  uint32_t timeout_ms = 0;
};

// ---- counted arrays
// init: count 0, data null. free: releases data (fields keep their values).
// print: {count:0x2 data:0x12, 0x0, }. pack: count:0x2 data:(0x2 )[ 0x12 0x0  ]
void record_init(CountedU1Array* a);
void record_init(CountedU2Array* a);
void record_init(CountedU4Array* a);
void record_free(CountedU1Array* a);
void record_free(CountedU2Array* a);
void record_free(CountedU4Array* a);
void record_print(const CountedU1Array* a, STPLog* log);
void record_print(const CountedU2Array* a, STPLog* log);
void record_print(const CountedU4Array* a, STPLog* log);
void record_pack(const CountedU1Array* a, STPMessage* msg);
void record_pack(const CountedU2Array* a, STPMessage* msg);
void record_pack(const CountedU4Array* a, STPMessage* msg);
// Elements are cut to the element width; only those before the array's
// closing bracket are read. count = the smaller of the count field and the
// number of elements read (0 when either is below 1); claimed = the count
// field (0 when below 0), so that a consumer that needs every element can
// tell a body that claims more than it carries (count < claimed). Packing
// ignores claimed.
void record_unpack(CountedU1Array* a, STPMessage* msg);
void record_unpack(CountedU2Array* a, STPMessage* msg);
void record_unpack(CountedU4Array* a, STPMessage* msg);

// ---- error record
// print: {id:0x5 str:"text"} (null text: ""). pack: id:0x5 str:"text" (null: null ).
void record_init(FlashDriverEinfo* e);
void record_free(FlashDriverEinfo* e);
void record_print(const FlashDriverEinfo* e, STPLog* log);
void record_pack(const FlashDriverEinfo* e, STPMessage* msg);
void record_unpack(FlashDriverEinfo* e, STPMessage* msg);

// ---- agent record
// init clears the five numbers and leaves the addresses alone. free does
// nothing (the record owns nothing). print: {start_addr:... timeout_ms:0x1388}.
void record_init(TargetRunAgent* a);
void record_free(TargetRunAgent* a);
void record_print(const TargetRunAgent* a, STPLog* log);
void record_pack(const TargetRunAgent* a, STPMessage* msg);
void record_unpack(TargetRunAgent* a, STPMessage* msg);

// ---- target address
// print: sixteen lower-case digits, high word first. pack: the 64-bit value
// as one unnamed number (0x1 followed by eight digits of the low word).
// unpack: one unnamed 64-bit number at the reading position (0 when absent).
void record_init(gadr* a);  // both words 0
void record_free(gadr* a);  // nothing to release
void record_print(const gadr* a, STPLog* log);
void record_pack(const gadr* a, STPMessage* msg);
void record_unpack(gadr* a, STPMessage* msg);
// Low word then high word, each without leading zeros, prefix or separator.
void gadr_print_compact(const gadr* a, STPLog* log);
// Binary forms: the low word, then the high word.
void gadr_bin_pack(const gadr* a, MarshalBuffer* buffer);
void gadr_bin_unpack(gadr* a, MarshalBuffer* buffer);
