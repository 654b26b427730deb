// Helpers of the endpoint tests: a small ascii protocol endpoint whose
// tables and handlers the test chooses, a sender that follows the contract
// of generated senders, an in-process pair whose transports tell each other
// of new bytes (as a host's read callback does), a log that keeps its lines,
// and builders of received packets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/stp_transport/stp_ascii.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_log.h"
#include "shared/stp_transport/stp_specclass.h"
#include "shared/stp_transport/stp_transport.h"

namespace ep_test {

// A log that keeps its finished lines.
class RecordingLog : public STPLog {
 public:
  std::vector<std::string> lines;

 protected:
  void writeLine(const char* line) override { lines.emplace_back(line); }
};

struct HandledCall {
  int32_t type;
  int32_t id;        // as the handler got it
  int32_t headerId;  // the header's message id at that moment
  bool hadReply;
  std::string body;
};

// The body text of a message (up to its terminator).
inline std::string bodyText(const STPMessage* msg) {
  const char* text = asciiBodyText(msg);
  return text != nullptr ? std::string(text) : std::string();
}

class TestEndpoint : public STPSpecClass {
 public:
  struct Tables {
    const char* group = "Test";
    const char* role = "server";
    const char* vstamp = "1";
    const STPMessageSpec* handled = nullptr;
    int32_t handledCount = 0;
    const STPMessageSpec* sends = nullptr;
    int32_t sendCount = 0;
    const char* const* tags = nullptr;
    int32_t tagCount = 0;
    int32_t defaultLocal = 2;
    int32_t defaultRemote = 1;
  };

  explicit TestEndpoint(const Tables& t)
      : defaultLocal(t.defaultLocal), defaultRemote(t.defaultRemote) {
    setIdentity(t.group, t.role, t.vstamp, 0);
    installTagNames(t.tags, t.tagCount);
    installHandledTable(t.handled, t.handledCount);
    installSendTable(t.sends, t.sendCount);
  }
  ~TestEndpoint() override {
    if (onDestroy) onDestroy(*this);
    if (destroyed != nullptr) *destroyed = true;
  }

  int32_t defaultLocalRN() override { return defaultLocal; }
  int32_t defaultRemoteRN() override { return defaultRemote; }
  void connectionStateChanged() override { ++stateChanges; }

  void handleAsciiMessage(STPMessage* msg, STPMessage* reply, int32_t id) override {
    calls.push_back({STP_TYPE_ASCII, id, msg->messageId(), reply != nullptr, bodyText(msg)});
    if (onAscii) onAscii(msg, reply, id);
  }
  uint8_t handleCommandMessage(STPMessage* msg, STPMessage* reply, int32_t id,
                               uint32_t action) override {
    calls.push_back({STP_TYPE_COMMAND, id, msg->messageId(), reply != nullptr, bodyText(msg)});
    lastAction = action;
    if (onCommand) return onCommand(msg, reply, id, action);
    return STPSpecClass::handleCommandMessage(msg, reply, id, action);
  }

  // Access to state a generated subclass sets.
  void setNegotiated(bool v) { setNegotiatedState(v); }
  void setPeerFlags(uint32_t v) { setPeerFlagsState(v); }
  STPMessageSpec* sendEntry(int32_t i) { return sendEntryAt(i); }
  STPLog* defaultLogObject() const { return getDefaultLog(); }
  bool isCustomRetryHandler() const { return hasCustomRetryHandler(); }
  void setRoleAndStamp(const char* role, const char* stamp) {
    setIdentity(getGroupName(), role, stamp, getNegotiateFlags());
  }

  struct CallResult {
    bool sent = false;
    STPTransportStatus status;
    std::optional<std::string> reply;  // the reply body, when one came
  };

  // Sends sendMessages[index] with fields after its name as a generated
  // sender does: a request that wants a reply waits for it; a one-way
  // message is sent (waits) or only queued (!waits).
  CallResult call(int32_t index, const std::string& fields, bool waits = true,
                  int32_t type = STP_TYPE_ASCII) {
    CallResult result;
    addRef();
    auto* condition = new STP_RetryCondition(this);
    RetryHandler* rt = nullptr;
    const STPMessageSpec* entry = &getSendMessages()[index];
    const bool wantsReply = (entry->flags & STP_SPEC_REPLY_WANTED) != 0;
    if (send(entry, wantsReply || waits, &rt, condition, &result.status)) {
      result.sent = true;
      if (getSendLog() != nullptr && (entry->flags & STP_SPEC_NO_SEND_LOG) == 0) {
        getSendLog()->append(fields.c_str());
        getSendLog()->append("\n");
        getSendLog()->logEnd(logOriginator(), 1);
      }
      const int32_t flags =
          wantsReply ? (STP_FLAG_REPLY_WANTED | STP_FLAG_STRICT_WAIT) : STP_FLAG_ONE_WAY;
      STPMessage* packet = STPTransport::newRequest(getLocalRN(), getRemoteRN(), type, entry->id, flags);
      asciiPutWord(packet, entry->name);
      asciiPutText(packet, fields.c_str());
      if (wantsReply) {
        const int32_t serial = getTransport()->sendMessage(packet, rt, &result.status);
        delete packet;
        if (sendDone(entry, true, rt, condition, serial)) {
          raiseHandlerDepth();
          STPMessage* reply = getTransport()->awaitResponse(serial, rt, condition, &result.status);
          lowerHandlerDepth();
          if (reply != nullptr) {
            logActivity(false);
            result.reply = bodyText(reply);
            delete reply;
          }
        }
      } else {
        if (waits) {
          getTransport()->sendMessage(packet, rt, &result.status);
        } else {
          getTransport()->enqueueMessage(packet);
        }
        delete packet;
        sendDone(entry, waits, rt, condition, -1);
      }
    }
    delete condition;
    release();
    return result;
  }

  std::vector<HandledCall> calls;
  std::function<void(STPMessage*, STPMessage*, int32_t)> onAscii;
  std::function<uint8_t(STPMessage*, STPMessage*, int32_t, uint32_t)> onCommand;
  std::function<void(TestEndpoint&)> onDestroy;
  uint32_t lastAction = 0;
  int32_t stateChanges = 0;
  bool* destroyed = nullptr;

 private:
  int32_t defaultLocal;
  int32_t defaultRemote;
};

// Two linked in-process transports; each one's sends make the other read at
// once, as a host's read callback does. The pair holds one reference on each.
struct LinkedPair {
  STPTransport* a = nullptr;
  STPTransport* b = nullptr;
  int32_t idA = 0;
  int32_t idB = 0;

  explicit LinkedPair(bool notify = true) {
    EXPECT_TRUE(STPTransport::makeInProcessPair(&a, &b));
    idA = a->getId();
    idB = b->getId();
    if (!notify) return;
    int32_t* offset = nullptr;
    int32_t* pending = nullptr;
    int32_t* capacity = nullptr;
    uint8_t** data = nullptr;
    b->getSendBufferCounters(&offset, &pending, &capacity, &data);
    a->attachSharedBuffers(offset, pending, capacity, data, &STPTransport::readCallback, idB);
    a->getSendBufferCounters(&offset, &pending, &capacity, &data);
    b->attachSharedBuffers(offset, pending, capacity, data, &STPTransport::readCallback, idA);
  }
  ~LinkedPair() { drop(); }
  // Gives up the pair's own references (endpoints may still hold theirs).
  void drop() {
    if (a != nullptr) a->decRef();
    if (b != nullptr) b->decRef();
    a = b = nullptr;
  }
  LinkedPair(const LinkedPair&) = delete;
  LinkedPair& operator=(const LinkedPair&) = delete;
};

// A received packet: 44-byte header and body (no zero word added).
inline STPMessage* receivedPacket(int32_t localRN, int32_t remoteRN, int32_t serial, int32_t type,
                                  int32_t messageId, int32_t flags, const std::string& body,
                                  int32_t tag = 0, int32_t depth = 1) {
  std::vector<uint8_t> bytes(44);
  const int32_t words[11] = {44,      static_cast<int32_t>(body.size()),
                             localRN, remoteRN,
                             serial,  0,
                             type,    messageId,
                             flags,   tag,
                             depth};
  for (int i = 0; i < 11; ++i) stpStoreWord(bytes.data() + 4 * i, static_cast<uint32_t>(words[i]));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return new STPMessage(bytes.data(), 44, static_cast<int32_t>(body.size()));
}

// The body of the packet at the front of a transport's send buffer.
inline std::string firstQueuedBody(STPTransport* t, STPFrame* frame = nullptr) {
  const STPBuffer& buf = t->sendBuffer();
  STPFrame f;
  if (stpCheckFrame(buf.data + buf.offset, buf.pending, &f) != STPFrameStatus::Complete)
    return "<none>";
  if (frame != nullptr) *frame = f;
  const char* body = reinterpret_cast<const char*>(buf.data + buf.offset + f.headerLength);
  return std::string(body, static_cast<size_t>(f.bodyLength)).c_str();  // without the zero word
}

}  // namespace ep_test
