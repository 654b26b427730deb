// Packets from the host delivered to the LPC2000 driver's endpoint over the
// in-process link, as a hosted service gets them: table exchange
// (NEGOTIATE), INTERFACE and SYNC control messages, command messages,
// ascii and binary requests, replies and link-level packets, each framed
// whole (framing itself is the transport harness's). Per packet the input
// gives the type, the message id, the flags, the route numbers and the body
// (a length byte, then the bytes). The endpoint's output is taken as a host
// takes it; the host functions a request sends fail, as over a link that
// went down.
#include <cstdint>
#include <string>
#include <vector>

#include "services/flash/flash_fuzz_rig.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"
#include "support/fuzz/fuzz_support.h"

namespace {

bool link_down(void*, const std::string&, std::string*) { return false; }

const int32_t kTypes[] = {STP_TYPE_CONTROL, STP_TYPE_COMMAND, STP_TYPE_ASCII, STP_TYPE_BINARY,
                          STP_TYPE_SYNC,    STP_TYPE_REPLY,   STP_TYPE_DISCARD, STP_TYPE_CHANNEL};

void put_word(std::vector<uint8_t>* out, uint32_t word) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(word >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  FuzzInput in(data, size);

  auto* transport = new STPTransport();
  FuzzPeerBuffers host;
  transport->attachSharedBuffers(&host.offset, &host.pending, &host.capacity, &host.data, nullptr,
                                 0);
  {
    flash_fuzz::Rig rig(&link_down, nullptr, transport);
    int32_t serial = 1;
    while (!in.empty() && transport->isConnected()) {
      const uint8_t kind = in.byte();
      const int32_t type = kTypes[kind % 8];
      const int32_t messageId = static_cast<int8_t>(in.byte());
      const int32_t flags = in.byte() | (((kind >> 3) & 1) != 0 ? STP_FLAG_BODY_ORDER : 0);
      const uint8_t routes = in.byte();
      const std::string body = in.bytes(255);
      std::vector<uint8_t> packet;
      const int32_t words[11] = {44, static_cast<int32_t>(body.size()), 1 + (routes & 3),
                                 2 + ((routes >> 2) & 3), serial++, (routes >> 4) & 3, type,
                                 messageId, flags, 0, routes >> 6};
      for (int32_t w : words) put_word(&packet, static_cast<uint32_t>(w));
      packet.insert(packet.end(), body.begin(), body.end());
      while (packet.size() % 4 != 0) packet.push_back(0);
      put_word(&packet, 0);
      host.offer(packet, 0);
      STPTransportStatus st;
      transport->handleRead(&st);
      // The host takes whatever the endpoint answered.
      int32_t* offset = nullptr;
      int32_t* pending = nullptr;
      int32_t* capacity = nullptr;
      uint8_t** sent = nullptr;
      transport->getSendBufferCounters(&offset, &pending, &capacity, &sent);
      if (pending != nullptr && offset != nullptr && *pending > 0) {
        fuzz_touch(*sent + *offset, static_cast<size_t>(*pending));
        *pending = 0;
        *offset = 0;
      }
    }
  }
  transport->close();
  transport->decRef();
  return 0;
}
