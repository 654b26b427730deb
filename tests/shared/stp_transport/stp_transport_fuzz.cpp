// Bytes arriving at a transport, framed, delivered to the listeners and
// answered: over the in-process link (the peer's counters and data, always
// consistent, as a host guarantees) or over a connected socket. The first
// input byte picks the link; then each chunk is a length byte, a byte of
// leading bytes the peer has already consumed (in-process only) and the
// chunk's bytes. Listeners take or hold back messages by a bit of the
// message's serial and answer every request that wants a reply.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "shared/stp_transport/stp_ascii.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"
#include "support/fuzz/fuzz_support.h"

namespace {

class AnsweringListener : public ResponseListener {
 public:
  explicit AnsweringListener(STPTransport* t) : transport(t) {}
  bool handle(STPMessage* msg, bool) override {
    const char* text = asciiBodyText(msg);
    if (text != nullptr) fuzz_touch(text, 1);
    // Held back once, so it is offered again from the queue.
    if ((msg->serial() & 0x100) != 0 && held.insert(msg).second) return false;
    if ((msg->flags() & STP_FLAG_REPLY_WANTED) != 0) {
      STPMessage* reply =
          STPTransport::newReply(msg->remoteRN(), msg->localRN(), msg->serial(), 0);
      asciiPutNamedU32(reply, "value", 1);
      transport->enqueueMessage(reply);
      delete reply;
    }
    return true;
  }
  const char* groupName() override { return "Fuzz"; }
  const char* messageName(STPMessage*) override { return nullptr; }

  STPTransport* transport;
  std::set<STPMessage*> held;
};

void drain(int fd) {
  uint8_t sink[4096];
  while (read(fd, sink, sizeof sink) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  FuzzInput in(data, size);
  const bool overSocket = (in.byte() & 1) != 0;

  auto* transport = new STPTransport();
  FuzzPeerBuffers peer;
  int fds[2] = {-1, -1};
  if (overSocket) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    transport->bindFD(fds[0]);
  } else {
    transport->attachSharedBuffers(&peer.offset, &peer.pending, &peer.capacity, &peer.data,
                                   nullptr, 0);
  }
  AnsweringListener listener(transport);
  for (int32_t localRN = 1; localRN <= 2; ++localRN) {
    for (int32_t type : {STP_TYPE_CONTROL, STP_TYPE_COMMAND, STP_TYPE_ASCII, STP_TYPE_BINARY}) {
      transport->addListener(localRN, 3 - localRN, &listener, type);
    }
  }

  while (!in.empty() && transport->isConnected()) {
    const size_t length = in.byte();
    const size_t consumed = in.byte() % 8;
    const std::string chunk = in.take(length);
    STPTransportStatus st;
    if (overSocket) {
      if (write(fds[1], chunk.data(), chunk.size()) < 0) break;
    } else {
      std::vector<uint8_t> bytes(consumed, 0xEE);
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      peer.offer(std::move(bytes), consumed);
    }
    transport->handleRead(&st);
    transport->deliverQueuedMessage(1, 2, STP_TYPE_ASCII);
    transport->deliverQueuedMessage(2, 1, STP_TYPE_ASCII);
    if (overSocket) {
      transport->handleWrite(&st);
      drain(fds[1]);
    }
  }
  transport->removeListener(&listener);
  transport->close();
  transport->decRef();
  if (fds[1] >= 0) close(fds[1]);
  return 0;
}
