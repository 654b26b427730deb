// Shared pieces of the fuzz harnesses: the process set-up every harness
// runs first (messages formatted but not printed, the exit hook turned into
// an abort, because a module that ends its host's process on a peer's input
// has crashed the host), and a reader that splits one fuzz input into the
// choices and byte strings a harness needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The peer's side of an in-process link: the counters and send buffer a
// transport attached with attachSharedBuffers reads.
struct FuzzPeerBuffers {
  int32_t offset = 0;
  int32_t pending = 0;
  int32_t capacity = 0;
  uint8_t* data = nullptr;
  std::vector<uint8_t> storage;

  // Offers bytes from start to the end, and exactly those: the buffer ends
  // where they end, so a read past them shows.
  void offer(std::vector<uint8_t> bytes, size_t start) {
    storage = std::move(bytes);
    data = storage.data();
    offset = static_cast<int32_t>(start);
    pending = static_cast<int32_t>(storage.size() - start);
    capacity = static_cast<int32_t>(storage.size());
  }
};

// Installs the hooks once per process.
void fuzz_setup();

// Consumes a fuzz input front to back; past its end every read gives 0 or
// an empty string, so any input is a valid script.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t left() const { return size_ - pos_; }

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return v;
  }
  // Up to max bytes, the length taken from the next byte.
  std::string bytes(size_t max) {
    size_t n = byte();
    if (n > max) n = max;
    return take(n);
  }
  // Up to the next separator byte (not included) or the end.
  std::string until(char separator) {
    const size_t start = pos_;
    while (pos_ < size_ && data_[pos_] != static_cast<uint8_t>(separator)) ++pos_;
    std::string s(reinterpret_cast<const char*>(data_) + start, pos_ - start);
    if (pos_ < size_) ++pos_;
    return s;
  }
  std::string rest() { return take(left()); }
  std::string take(size_t n) {
    if (n > left()) n = left();
    std::string s(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A text as a NUL-terminated string stops at its first NUL byte, as any C
// caller's text does.
inline std::string fuzz_c_text(const std::string& s) { return std::string(s.c_str()); }

class STPMessage;

// A received packet as a transport cuts it out of its buffer: a 44-byte
// header with the given type and the body bytes as they came.
STPMessage* fuzz_received_packet(const std::string& body, int32_t type, int32_t messageId = 1);

// Reads every byte of [p, p + n): a reader that hands out a range it does
// not own is caught here, not later in a caller.
void fuzz_touch(const void* p, size_t n);
