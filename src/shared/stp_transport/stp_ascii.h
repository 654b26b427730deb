// The ascii body form of STP packets: blank-separated items, most of them a
// name, a colon and a value (numbers "0x1f ", strings "\"a\\nb\" ", raw
// tokens, arrays "(0x2 )[ 0x1 0x2  ] " and structs "{ id:0x1  } "). Writers
// append to an outgoing STPMessage; readers find items by name in a received
// one, at the level (body, struct or array) the reader has entered.
//
// Reader state lives in the message: the cursor (the buffer's read position,
// where values are parsed) and the text cursor of the message, here called
// scanPos, where the next named lookup starts. Readers never stop the
// program: an absent item reads as 0, null or an empty text. They rely on the
// text being NUL-terminated, which every received and text message is.
//
// Strings returned as new texts come from the allocation hooks and belong to
// the caller (gen_free_hook). Raw tokens point into the message and are not
// terminated; their length is given.
#pragma once

#include <cstdint>

#include "shared/stp_transport/stp_bmsg.h"

// Writers.
void asciiPutWord(STPMessage* msg, const char* word);
void asciiPutHex(STPMessage* msg, uint32_t value);
void asciiPutHex64(STPMessage* msg, uint64_t value);
void asciiPutNamedU32(STPMessage* msg, const char* name, uint32_t value);
void asciiPutNamedU64(STPMessage* msg, const char* name, uint64_t value);
void asciiPutString(STPMessage* msg, const char* text);
void asciiPutNamedString(STPMessage* msg, const char* name, const char* text);
void asciiPutNamedRaw(STPMessage* msg, const char* name, const char* text);
void asciiPutNamedQuotedRaw(STPMessage* msg, const char* name, const char* text);
void asciiPutQuotedRaw(STPMessage* msg, const char* text);
void asciiPutText(STPMessage* msg, const char* text);
void asciiPutBytes(STPMessage* msg, const void* bytes, int32_t count);
void asciiBeginArray(STPMessage* msg, int32_t count);  // count < 0: no count
void asciiBeginNamedArray(STPMessage* msg, const char* name, int32_t count);
void asciiEndArray(STPMessage* msg);
void asciiBeginStruct(STPMessage* msg);
void asciiBeginNamedStruct(STPMessage* msg, const char* name);
void asciiEndStruct(STPMessage* msg);

// Readers.
// Position of the value of item "name:" at the current level, or null; the
// cursor is left on the value.
const char* asciiFindField(STPMessage* msg, const char* name);
uint32_t asciiGetNamedU32(STPMessage* msg, const char* name);
uint64_t asciiGetNamedU64(STPMessage* msg, const char* name);
uint32_t asciiGetU32(STPMessage* msg);
uint64_t asciiGetU64(STPMessage* msg);
// The next element of the array the reader has entered, as a number at the
// cursor. false, with *value and the cursor untouched, at the array's
// closing bracket (or the end of its level or of the body) and at an element
// that is not wholly a number: a count that claims more elements than follow
// gets only those that do.
bool asciiGetElementU32(STPMessage* msg, uint32_t* value);
char* asciiGetNamedString(STPMessage* msg, const char* name);
char* asciiGetString(STPMessage* msg);
// Tokens and quoted raw texts point into the message (an empty text when
// absent) and are not terminated. The caller may terminate one in place for
// a comparison when it puts the character back afterwards.
char* asciiGetRaw(STPMessage* msg, int32_t* length);
char* asciiGetNamedRaw(STPMessage* msg, const char* name, int32_t* length);
char* asciiGetQuotedRaw(STPMessage* msg, int32_t* length);
char* asciiGetNamedQuotedRaw(STPMessage* msg, const char* name, int32_t* length);
char* asciiPeekWord(STPMessage* msg, int32_t* length);

// Containers. saved receives the enclosing level's lookup position; hand it
// back when leaving. An array's count is never more than the rest of the body
// can hold, so a caller may allocate and loop on it.
int32_t asciiGetNamedArray(STPMessage* msg, int32_t* saved, const char* name);
int32_t asciiGetArray(STPMessage* msg, int32_t* saved);
void asciiEndGetArray(STPMessage* msg, int32_t saved);
void asciiGetNamedStruct(STPMessage* msg, int32_t* saved, const char* name);
void asciiGetStruct(STPMessage* msg, int32_t* saved);
void asciiEndGetStruct(STPMessage* msg, int32_t saved);

// Walking the current level in order: the value position (cursor on it) or
// null at the end of the level.
const char* asciiNextField(STPMessage* msg, const char** name);
const char* asciiNextValue(STPMessage* msg);
void asciiSkipOpenBrace(STPMessage* msg);

const char* asciiBodyText(const STPMessage* msg);
const char* asciiCursor(const STPMessage* msg);

// Text functions on NUL-terminated text.
const char* asciiSkipBlanks(const char* text);
const char* asciiSkipPastColon(const char* text);
// Position after the value at text and the blanks that follow it.
const char* asciiSkipValue(const char* text);
