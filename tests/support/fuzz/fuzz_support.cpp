/*
 * Sets up a fuzz process and supplies harnesses with packets and memory checks. Once fuzz_setup
 * has run, the module's messages, asserts and prints all reach quiet_message, which formats into a
 * local buffer and drops the text, while an exit request aborts. The packet builder and fuzz_touch
 * share no state with those hooks.
 */
#include "support/fuzz/fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "shared/gen_format.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/stp_transport/stp_bmsg.h"

namespace {

// Formats like the default sink (so outside text still passes through the
// formatter) but keeps the harness quiet.
void quiet_message(int, const char* format, va_list args) {
  char line[512];
  va_list copy;
  // Formatting walks the copy, so the caller's args are not consumed.
  va_copy(copy, args);
  gen_vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
}

void quiet_print(const char* format, va_list args) { quiet_message(0, format, args); }

[[noreturn]] void crash_on_exit(int status, const char* reason) {
  std::fprintf(stderr, "fuzz: the module ended the process (status %d): %s\n", status,
               reason != nullptr ? reason : "(no reason)");
  std::abort();
}

}  // namespace

void fuzz_setup() {
  static bool done = false;
  if (done) return;
  done = true;
  gen_message_sink = quiet_message;
  gen_assert_sink = quiet_message;
  gen_print_sink = quiet_print;
  gen_exit_hook = crash_on_exit;
}

STPMessage* fuzz_received_packet(const std::string& body, int32_t type, int32_t messageId) {
  std::string bytes(44, '\0');
  // Same word order as receivedPacket in stp_specclass_test_util.h: header length, body length,
  // local 1, remote 2, serial 7, 0, type, message id, flags 0, tag 0, depth 1.
  const int32_t words[11] = {44, static_cast<int32_t>(body.size()), 1, 2, 7, 0, type, messageId,
                             0,  0,  1};
  for (int i = 0; i < 11; ++i) {
    stpStoreWord(reinterpret_cast<uint8_t*>(&bytes[4 * i]), static_cast<uint32_t>(words[i]));
  }
  bytes += body;
  // The caller owns the returned message.
  return new STPMessage(reinterpret_cast<const uint8_t*>(bytes.data()), 44,
                        static_cast<int32_t>(body.size()));
}

void fuzz_touch(const void* p, size_t n) {
  // Being volatile keeps the compiler from dropping the reads.
  volatile uint8_t sink = 0;
  const auto* bytes = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) sink = sink + bytes[i];
  (void)sink;
}
