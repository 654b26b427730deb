// The host's replies to the host functions, while a driver operation of the
// LPC2000 driver runs: the first input byte picks the request, the text up to
// the first zero byte is its body, and each further zero-separated text is
// the host's reply to the next host function the operation sends. When the
// replies run out, the link fails.
#include <cstdint>
#include <string>
#include <vector>

#include "services/flash/flash_fuzz_rig.h"
#include "services/flash/flashdriver_protocol.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "support/fuzz/fuzz_support.h"

namespace {

struct Replies {
  FuzzInput* in;
};

bool answer(void* context, const std::string&, std::string* reply) {
  FuzzInput* in = static_cast<Replies*>(context)->in;
  if (in->empty()) return false;
  *reply = in->until('\0');
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  FuzzInput in(data, size);
  const int32_t index = in.byte() % FLASHDRIVER_HANDLED_COUNT;
  const std::string body = in.until('\0');

  Replies replies{&in};
  flash_fuzz::Rig rig(&answer, &replies);
  STPMessage request(STPMessage::IncomingText{}, body.c_str());
  STPMessage reply(STPMessage::OutgoingText{}, "");
  rig.server->handleMessage(&request, &reply, index);
  return 0;
}
