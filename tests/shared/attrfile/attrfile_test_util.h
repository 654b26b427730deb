// Helpers of the attribute-file tests: captured messages as plain texts, and
// an attribute file read from a text written into a temporary directory.
#pragma once

#include <string>
#include <vector>

#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "support/message_capture.h"

namespace attrfile_test {

// Every captured message as "code:text".
inline std::vector<std::string> texts(const MessageSinkCapture& capture) {
  std::vector<std::string> out;
  for (const CapturedMessage& m : capture.messages()) {
    out.push_back(std::to_string(m.code) + ":" + m.text);
  }
  return out;
}

inline std::string take(char* text) {
  std::string s = text != nullptr ? text : "<null>";
  gen_free_hook(text);
  return s;
}

}  // namespace attrfile_test
