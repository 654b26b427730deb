// Helpers of the flash-driver tests: a log that keeps its finished lines,
// and text messages for request and reply bodies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/stp_transport/stp_ascii.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_log.h"

namespace flash_test {

class LineLog : public STPLog {
 public:
  std::vector<std::string> lines;

 protected:
  void writeLine(const char* line) override { lines.emplace_back(line); }
};

// A received body (cursor at its start).
inline std::unique_ptr<STPMessage> incoming(const std::string& body) {
  return std::make_unique<STPMessage>(STPMessage::IncomingText{}, body.c_str());
}

// An empty outgoing body.
inline std::unique_ptr<STPMessage> outgoing() {
  return std::make_unique<STPMessage>(STPMessage::OutgoingText{}, "");
}

inline std::string body(const STPMessage* msg) {
  const char* text = asciiBodyText(msg);
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace flash_test
