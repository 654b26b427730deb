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

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace attrfile_test
