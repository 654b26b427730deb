// A small ascii service for the hosting tests, and its client mirror.
//
// TestService ("server", group "TestService", version "1") handles
//   echo   (reply wanted) text, value, optional array items
//          -> id (the id the handler got), text, value, notes, count, sum
//   note   (one-way)      text; counted, the count comes back in echo's reply
//   relay  (reply wanted) question -> asks the host "ask_host" with the
//          question and answers with the host's answer and whether it came
// and sends ask_host (reply wanted) question -> answer.
//
// TestServiceClient is the other side of the same tables ("client"): it
// handles ask_host (answer = question + kAskHostOffset) and sends echo,
// note and relay. The test copy of the module carries TestService and its
// factory under kTestServiceName; the test programs use the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/stp_transport/stp_specclass.h"

inline constexpr const char* kTestServiceName = "testService_so";
inline constexpr uint32_t kAskHostOffset = 1000;

// The test service's handled table and the client's send table (sorted).
enum TestServiceMessage : int32_t { kTestEcho = 0, kTestNote = 1, kTestRelay = 2 };
extern const STPMessageSpec kTestServiceHandled[3];
// The service's send table and the client's handled table.
extern const STPMessageSpec kTestServiceSends[1];

class TestService : public STPSpecClass {
 public:
  // Attached to the transport with the route numbers (0 takes 2 and 1).
  TestService(STPTransport* transport, int32_t localRN, int32_t remoteRN);

  int32_t defaultLocalRN() override { return 2; }
  int32_t defaultRemoteRN() override { return 1; }
  void handleAsciiMessage(STPMessage* msg, STPMessage* reply, int32_t id) override;

  // Sends ask_host and waits for its reply; false when none came.
  bool askHost(uint32_t question, uint32_t* answer, STPTransportStatus* status);

  int32_t echoCount() const { return echoes; }
  int32_t noteCount() const { return notes; }

 protected:
  ~TestService() override;

 private:
  int32_t echoes = 0;
  int32_t notes = 0;
};

struct EchoReply {
  int32_t id = -1;
  std::string text;
  uint32_t value = 0;
  uint32_t notes = 0;
  uint32_t count = 0;
  uint32_t sum = 0;
};

class TestServiceClient : public STPSpecClass {
 public:
  TestServiceClient();

  int32_t defaultLocalRN() override { return 1; }
  int32_t defaultRemoteRN() override { return 2; }
  void handleAsciiMessage(STPMessage* msg, STPMessage* reply, int32_t id) override;

  // The senders; false when the send failed or no reply came.
  bool echo(const char* text, uint32_t value, const std::vector<uint32_t>& items, EchoReply* out,
            STPTransportStatus* status = nullptr);
  bool note(const char* text, STPTransportStatus* status = nullptr);
  bool relay(uint32_t question, uint32_t* answer, uint32_t* ok,
             STPTransportStatus* status = nullptr);

  int32_t askHostCount() const { return asked; }

 protected:
  ~TestServiceClient() override;

 private:
  int32_t asked = 0;
};
