// Every binary body reader over an arbitrary received body: the input
// starts with the body-order choice and a short script of reads (fields by
// index in any order, strings, blocks, nested structs and arrays, raw and
// counted arrays), the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "shared/indgen_alloc.h"
#include "shared/stp_transport/stp_binary.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "support/fuzz/fuzz_support.h"

// Drives one message through the read calls its input picks and checks the results that have a
// firm bound. Two leading bytes give the body order and the script length, and the order flag is
// set before the first read. The calls share the message's read state, so what one finds depends
// on those before it. Opened levels are kept on a stack and closed newest first. A broken bound
// aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  FuzzInput in(data, size);
  const uint8_t order = in.byte();
  const size_t steps = in.byte() % 48;
  const std::string script = in.take(steps);
  std::unique_ptr<STPMessage> msg(fuzz_received_packet(in.rest(), STP_TYPE_BINARY));
  if ((order & 1) != 0) msg->setFlags(STP_FLAG_BODY_ORDER);
  const int32_t bodyLength = msg->bodyLength();

  enum class Level { Array, Struct };
  std::vector<std::pair<Level, STPBinWindow>> levels;
  for (const char c : script) {
    const auto op = static_cast<uint8_t>(c);
    // The low four bits pick the call and the high four the field: 0x97 is a string read (7) of
    // index 9.
    const int32_t index = op >> 4;  // small indexes, as real messages use
    STPBinWindow saved;
    switch (op % 16) {
      case 0: findTag(msg.get(), index); break;
      case 1: binGetU1(msg.get(), index); break;
      case 2: binGetU2(msg.get(), index); break;
      case 3: binGetU4(msg.get(), index); break;
      case 4: binGetU8(msg.get(), index); break;
      case 5: binGetFloat(msg.get(), index); break;
      case 6: binGetDouble(msg.get(), index); break;
      case 7: {
        char* text = binGetString(msg.get(), index);
        if (text != nullptr) gen_free_hook(text);
        break;
      }
      case 8: {
        const char* block = binGetBlock(msg.get(), index);
        const MarshalBuffer& b = msg->buffer();
        const auto* u = reinterpret_cast<const uint8_t*>(block);
        // The block points into the message's own buffer, so it is checked against that buffer and
        // not freed.
        if (block != nullptr && (u < b.begin || u > b.capacityEnd)) std::abort();
        break;
      }
      case 9:
      case 10:
        if (op % 16 == 9) {
          binGetStruct(msg.get(), index, &saved);
        } else {
          binGetStruct(msg.get(), &saved);
        }
        // Pushed whether or not a struct was found, since a failed open is ended with its saved
        // window too.
        levels.emplace_back(Level::Struct, saved);
        break;
      case 11:
      case 12:
        if (op % 16 == 11) {
          binGetArray(msg.get(), index, &saved);
        } else {
          binGetArray(msg.get(), &saved);
        }
        levels.emplace_back(Level::Array, saved);
        break;
      case 13:
        if (!levels.empty()) {
          if (levels.back().first == Level::Array) {
            binEndGetArray(msg.get(), levels.back().second);
          } else {
            binEndGetStruct(msg.get(), levels.back().second);
          }
          levels.pop_back();
        }
        break;
      case 14: {
        const int32_t widths[] = {1, 2, 4, 8};
        const int32_t width = widths[index % 4];
        const int32_t count = index;
        // The index serves as field, count and width choice: index 6 gives width 4 and count 6, so
        // out has exactly 24 bytes and a write past them can be caught.
        std::vector<uint8_t> out(static_cast<size_t>(count * width));
        binGetArrayInto(msg.get(), index, out.data(), count, width);
        break;
      }
      default: {
        const int32_t widths[] = {1, 2, 4, 8};
        const int32_t width = widths[index % 4];
        // Starts at -1 so that a reader that returns without setting it trips the check below.
        int32_t count = -1;
        void* block = binGetCountedArray(msg.get(), index, &count, width);
        // Never more elements than the body's bytes could hold.
        if (count < 0 || count > bodyLength) std::abort();
        if (block != nullptr) {
          fuzz_touch(block, static_cast<size_t>(count) * static_cast<size_t>(width));
          gen_free_hook(block);
        }
        break;
      }
    }
  }
  return 0;
}
