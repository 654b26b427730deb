// FlashDriver request bodies through the request dispatch of the LPC2000
// driver's endpoint: the first input byte picks the request (and whether a
// reply is wanted), the rest is its body. Every host function the operation
// sends fails, as over a link that went down, so each request runs its
// unpacking, its checks and its failure path.
#include <cstdint>
#include <memory>
#include <string>

#include "services/flash/flash_fuzz_rig.h"
#include "services/flash/flashdriver_protocol.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "support/fuzz/fuzz_support.h"

namespace {

bool link_down(void*, const std::string&, std::string*) { return false; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  FuzzInput in(data, size);
  const uint8_t choice = in.byte();
  const int32_t index = choice % FLASHDRIVER_HANDLED_COUNT;
  const bool wantReply = (choice & 0x80) == 0;
  const std::string body = in.rest();

  flash_fuzz::Rig rig(&link_down, nullptr);
  STPMessage request(STPMessage::IncomingText{}, body.c_str());
  STPMessage reply(STPMessage::OutgoingText{}, "");
  rig.server->handleMessage(&request, wantReply ? &reply : nullptr, index);
  return 0;
}
