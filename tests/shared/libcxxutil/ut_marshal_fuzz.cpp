// The marshalling buffer's readers over arbitrary received bytes: the input
// starts with the order flag and a short script of cursor and offset reads
// (numbers, strings, blocks, lines, raw and counted arrays), the rest is the
// data.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_marshal.h"
#include "support/fuzz/fuzz_support.h"

namespace {

// Element widths the array reads accept as sound sizes. Bits 4 and 5 of a script byte pick one, so
// the index stays within 0 to 3.
const int32_t kWidths[] = {1, 2, 4, 8};

void free_block(void* block) {
  // Readers return null when the data runs out, so null is an ordinary result here.
  if (block != nullptr) gen_free_hook(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  FuzzInput in(data, size);
  const uint8_t order = in.byte();
  const size_t steps = in.byte() % 48;
  const std::string script = in.take(steps);
  const std::string bytes = in.rest();

  MarshalBuffer b;
  b.initForRead(bytes.data(), static_cast<int32_t>(bytes.size()));
  b.orderFlag = (order & 1) != 0;
  const int32_t length = b.dataLength();
  int32_t offset = 0;
  for (const char c : script) {
    // One byte carries both operation and operand. For 0x5A (90), 90 % 20 is 10, a counted array;
    // 90 >> 4 is 5, so the width is kWidths[1], 2 bytes.
    const auto op = static_cast<uint8_t>(c);
    const int32_t width = kWidths[(op >> 4) % 4];
    const int32_t small = op >> 4;
    switch (op % 20) {
      case 0: b.getU8(); break;
      case 1: b.getU16(); break;
      case 2: b.getU32(); break;
      case 3: b.getU64(); break;
      case 4: b.getFloat(); break;
      case 5: b.getDouble(); break;
      case 6: free_block(b.getString()); break;
      case 7: b.getBlock(); break;
      case 8: free_block(b.getLine((op & 0x10) != 0)); break;
      case 9: {
        // Sized to exactly the bytes requested, at most 15 * 8 = 120, so one element too many
        // would land outside the vector.
        std::vector<uint8_t> out(static_cast<size_t>(small) * static_cast<size_t>(width));
        b.getArray(out.data(), small, width);
        break;
      }
      case 10: {
        int32_t count = -1;
        void* array = b.getCountedArray(count, width);
        // Never more elements than the data could hold.
        if (count < 0 || count > length) std::abort();
        // Touches the full count * width bytes, so a block shorter than its reported count is
        // noticed.
        if (array != nullptr) fuzz_touch(array, static_cast<size_t>(count) * width);
        free_block(array);
        break;
      }
      case 11: b.getU32At(offset); break;
      case 12: b.getU64At(offset); break;
      case 13: free_block(b.getStringAt(offset)); break;
      case 14: b.getBlockAt(offset); break;
      case 15: {
        int32_t count = -1;
        void* array = b.getCountedArrayAt(offset, count, width);
        if (count < 0 || count > length) std::abort();
        if (array != nullptr) fuzz_touch(array, static_cast<size_t>(count) * width);
        free_block(array);
        break;
      }
      case 16: b.seekRead(small * 4); break;
      // Steps run from -4 to 11, so the cursor also moves backwards.
      case 17: b.skipRead(small - 4); break;
      // Offsets reach 45 with no regard to the data length, so later offset reads can start past
      // its end.
      case 18: offset = small * 3; break;
      default: b.getU8At(offset); b.getU16At(offset); break;
    }
    if (b.remaining() < 0 || b.remaining() > length) std::abort();
  }
  return 0;
}
