// Every ascii body reader over an arbitrary received body: the input starts
// with a short script of reads (numbers, strings, raw tokens, arrays,
// structs, in-order walks), the rest is the body. Raw tokens and arrays
// must stay inside the message they came from.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "shared/indgen_alloc.h"
#include "shared/stp_transport/stp_ascii.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "support/fuzz/fuzz_support.h"

namespace {

// The top three bits of an op choose the name, so one script byte carries both the read and its
// field. The empty name at index 6 belongs here: op 0xC0 is 192, whose remainder by 24 is 0, and
// so asks asciiGetNamedU32 for a field called "".
const char* const kNames[] = {"id", "str", "count", "data", "name", "a", "", "bi", "einfo", "x"};

// A token handed out by a reader lies inside the message's storage (an
// empty one may be a shared empty text).
void check_inside(STPMessage* msg, const char* p, int32_t length) {
  if (p == nullptr || length == 0) return;
  const MarshalBuffer& b = msg->buffer();
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  // The sign test has to come first, because a negative length would move the end below the start
  // and become huge in the cast below. A token may end exactly at capacityEnd.
  if (length < 0 || u < b.begin || u + length > b.capacityEnd) std::abort();
  fuzz_touch(p, static_cast<size_t>(length));
}

// The string readers hand over a block the caller owns, or null when no string stands there.
void free_text(char* text) {
  if (text != nullptr) gen_free_hook(text);
}

}  // namespace

// The first byte modulo 48 sets the script length, 0 to 47, and what follows the script becomes
// the packet body. The remainder of a script byte by 24 picks the reader: 0x67 is 103, remainder
// 7, so it calls asciiGetNamedRaw, and 103 >> 5 is 3, so the field is "data". The readers share
// one message, so each starts from the cursor and level the earlier ones left behind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  FuzzInput in(data, size);
  const size_t steps = in.byte() % 48;
  const std::string script = in.take(steps);
  std::unique_ptr<STPMessage> msg(fuzz_received_packet(in.rest(), STP_TYPE_ASCII));
  const int32_t bodyLength = msg->bodyLength();

  enum class Level { Array, Struct };
  // Holds the saved value of each array or struct entered, innermost last. A leaving op acts only
  // when the top entry has its kind, so levels are left in the reverse order of entry, each with
  // its own value. Levels still open when the script ends are simply abandoned.
  std::vector<std::pair<Level, int32_t>> levels;
  for (const char c : script) {
    const auto op = static_cast<uint8_t>(c);
    const char* name = kNames[(op >> 5) % (sizeof kNames / sizeof kNames[0])];
    int32_t length = 0;
    int32_t saved = 0;
    const char* field = nullptr;
    switch (op % 24) {
      case 0: asciiGetNamedU32(msg.get(), name); break;
      case 1: asciiGetNamedU64(msg.get(), name); break;
      case 2: asciiGetU32(msg.get()); break;
      case 3: asciiGetU64(msg.get()); break;
      case 4: free_text(asciiGetNamedString(msg.get(), name)); break;
      case 5: free_text(asciiGetString(msg.get())); break;
      case 6: check_inside(msg.get(), asciiGetRaw(msg.get(), &length), length); break;
      case 7: check_inside(msg.get(), asciiGetNamedRaw(msg.get(), name, &length), length); break;
      case 8: check_inside(msg.get(), asciiGetQuotedRaw(msg.get(), &length), length); break;
      case 9:
        check_inside(msg.get(), asciiGetNamedQuotedRaw(msg.get(), name, &length), length);
        break;
      case 10: check_inside(msg.get(), asciiPeekWord(msg.get(), &length), length); break;
      case 11:
      case 12: {
        const int32_t count = op % 24 == 11 ? asciiGetNamedArray(msg.get(), &saved, name)
                                            : asciiGetArray(msg.get(), &saved);
        // Callers allocate by this count.
        if (count < 0 || count > bodyLength) std::abort();
        levels.emplace_back(Level::Array, saved);
        break;
      }
      case 13:
        if (!levels.empty() && levels.back().first == Level::Array) {
          asciiEndGetArray(msg.get(), levels.back().second);
          levels.pop_back();
        }
        break;
      case 14:
      case 15:
        if (op % 24 == 14) {
          asciiGetNamedStruct(msg.get(), &saved, name);
        } else {
          asciiGetStruct(msg.get(), &saved);
        }
        levels.emplace_back(Level::Struct, saved);
        break;
      case 16:
        if (!levels.empty() && levels.back().first == Level::Struct) {
          asciiEndGetStruct(msg.get(), levels.back().second);
          levels.pop_back();
        }
        break;
      case 17: {
        const char* fieldName = nullptr;
        // The item and its name come back separately, so the name is touched here and the item
        // after the switch.
        field = asciiNextField(msg.get(), &fieldName);
        if (fieldName != nullptr) fuzz_touch(fieldName, 1);
        break;
      }
      case 18: field = asciiNextValue(msg.get()); break;
      case 19: asciiSkipOpenBrace(msg.get()); break;
      case 20: field = asciiFindField(msg.get(), name); break;
      default: {
        // The text functions take the text a caller holds: the cursor.
        const char* cursor = asciiCursor(msg.get());
        if (cursor == nullptr) break;
        if (op % 24 == 21) {
          field = asciiSkipValue(cursor);
        } else if (op % 24 == 22) {
          field = asciiSkipPastColon(cursor);
        } else {
          field = asciiSkipBlanks(cursor);
        }
        break;
      }
    }
    // The walking and skipping functions return a position without a length, so one byte is
    // touched; at the end of the text that byte is the terminator. The cursor is touched after
    // each op as well, even if the op returned nothing.
    if (field != nullptr) fuzz_touch(field, 1);
    if (asciiCursor(msg.get()) != nullptr) fuzz_touch(asciiCursor(msg.get()), 1);
  }
  return 0;
}
