// The binary body form of STP packets: a sequence of tagged fields, each a
// tag word (field index << 8 | type code) followed by its value, aligned as
// the marshalling buffer aligns them. Writers append fields to an outgoing
// STPMessage; readers find a field by index in a received one, in any order,
// at the level (body, struct or array) they have entered, skipping fields
// they do not know.
//
// Reader state is the message's window (windowStart, windowEnd). While a
// value is read the buffer's data end is narrowed to that value, so no reader
// runs past it. Absent fields read as 0, null or an empty array; a hostile
// length or count never moves the search backwards, never reads outside the
// packet and never allocates more than the field's bytes can fill.
#pragma once

#include <cstdint>

#include "shared/stp_transport/stp_bmsg.h"

// Type codes: low 4 bits the size of fixed-size kinds (0: a length word
// follows the tag), bits 4 to 7 the kind.
constexpr uint32_t STP_BIN_STRING = 0x10;
constexpr uint32_t STP_BIN_U1 = 0x21;
constexpr uint32_t STP_BIN_U2 = 0x22;
constexpr uint32_t STP_BIN_U4 = 0x24;
constexpr uint32_t STP_BIN_U8 = 0x28;
constexpr uint32_t STP_BIN_FLOAT = 0x34;
constexpr uint32_t STP_BIN_DOUBLE = 0x38;
constexpr uint32_t STP_BIN_STRUCT = 0x40;
constexpr uint32_t STP_BIN_ARRAY = 0x50;

// A saved reader window, handed back when a struct or array is left.
struct STPBinWindow {
  int32_t start = 0;
  int32_t end = 0;
};

// Writers.
void binPutString(STPMessage* msg, int32_t index, const char* text);  // null: length 0
void binPutU1(STPMessage* msg, int32_t index, uint8_t value);
void binPutU2(STPMessage* msg, int32_t index, uint16_t value);
void binPutU4(STPMessage* msg, int32_t index, uint32_t value);
void binPutU8(STPMessage* msg, int32_t index, uint64_t value);
void binPutFloat(STPMessage* msg, int32_t index, float value);
void binPutDouble(STPMessage* msg, int32_t index, double value);
// Opens a struct or array field; *mark receives the offset just after its
// length word, which the matching end patches. Without index: index 0.
void binBeginStruct(STPMessage* msg, int32_t index, int32_t* mark);
void binBeginStruct(STPMessage* msg, int32_t* mark);
void binEndStruct(STPMessage* msg, int32_t mark);
void binBeginArray(STPMessage* msg, int32_t index, int32_t* mark);
void binBeginArray(STPMessage* msg, int32_t* mark);
void binEndArray(STPMessage* msg, int32_t mark);
// An array field of raw elements (1, 2, 4 or 8 bytes), without or with a
// 32-bit count before them.
void binPutArray(STPMessage* msg, int32_t index, const void* data, int32_t count, int32_t width);
void binPutCountedArray(STPMessage* msg, int32_t index, const void* data, int32_t count,
                        int32_t width);

// Readers. findTag returns the tag word of the field found, or 0.
uint32_t findTag(STPMessage* msg, int32_t index);
uint32_t binFind(STPMessage* msg, int32_t index);
uint8_t binGetU1(STPMessage* msg, int32_t index);
uint16_t binGetU2(STPMessage* msg, int32_t index);
uint32_t binGetU4(STPMessage* msg, int32_t index);
uint64_t binGetU8(STPMessage* msg, int32_t index);
float binGetFloat(STPMessage* msg, int32_t index);
double binGetDouble(STPMessage* msg, int32_t index);
// A new copy (gen_free_hook), null for a null string, an absent field or a
// length beyond the data.
char* binGetString(STPMessage* msg, int32_t index);
// The bytes inside the message, without copy (null when absent).
const char* binGetBlock(STPMessage* msg, int32_t index);
// Enter a struct or array: the window becomes its contents; *saved keeps the
// enclosing window for the matching end. Without index: index 0.
uint32_t binGetStruct(STPMessage* msg, int32_t index, STPBinWindow* saved);
uint32_t binGetStruct(STPMessage* msg, STPBinWindow* saved);
void binEndGetStruct(STPMessage* msg, const STPBinWindow& saved);
uint32_t binGetArray(STPMessage* msg, int32_t index, STPBinWindow* saved);
uint32_t binGetArray(STPMessage* msg, STPBinWindow* saved);
void binEndGetArray(STPMessage* msg, const STPBinWindow& saved);
// count elements of width bytes into destination (zeros where absent), or a
// counted array into a new block (gen_free_hook) with its count; the window
// stays as it is.
void binGetArrayInto(STPMessage* msg, int32_t index, void* destination, int32_t count,
                     int32_t width);
void* binGetCountedArray(STPMessage* msg, int32_t index, int32_t* count, int32_t width);
