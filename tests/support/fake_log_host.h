// A fake logging host for tests: a callback table with one record buffer per
// thread (pre-filled with 0xAA bytes), an allocator that counts its blocks, a
// recording record-writer override and a fixed, settable time-stamp counter;
// plus a decoder of the binary log records.
//
// Typical use:
//   FakeLogHost host;
//   host.register_table();           // or register_table(t) with a modified host.table()
//   KestoLog_message("cat", "text");
//   auto records = host.records();   // the calling thread's records, in order
// The destructor resets the logging client to its unregistered state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/libcxxutil/ut_tvklog.h"

// One decoded record.
struct DecodedLogRecord {
  int32_t type = 0;
  uint32_t timestamp = 0;        // low half of the counter; for type 3 the previous high half
  std::string category;          // up to its NUL
  uint32_t category_bytes = 0;   // bytes of the packed category (a multiple of 4)
  bool has_text = false;
  std::string text;
  uint32_t text_bytes = 0;
  uint32_t lengths = 0;          // the lengths word of text and scope records
  uint64_t value = 0;            // 32/64-bit value, bits of a float/double, address, flag value
  uint32_t depth = 0;            // scope records
  std::vector<uint32_t> words;   // the record's raw words
  const uint32_t* at = nullptr;  // where it begins in the buffer
};

// Decodes the records in [begin, end), which must hold whole records. Returns
// false (with a reason) when the words do not form records.
bool decode_log_records(const uint32_t* begin, const uint32_t* end,
                        std::vector<DecodedLogRecord>* out, std::string* error);

// Packed-string helpers for expectations: the bytes of a word in memory order.
std::vector<uint8_t> log_word_bytes(uint32_t word);

inline constexpr uint32_t kFakeLogFill = 0xAAAAAAAAu;

class FakeLogHost {
 public:
  // How the host answers getTls.
  enum class TlsMode {
    Getter,         // an index and a getter that returns the thread's buffer
    PlatformIndex,  // an index only: the client reads the platform's TLS slot
    None,           // leaves both untouched
  };

  struct OverrideCall {
    std::optional<std::string> category;  // nullopt for a null category
    int32_t type;
    uint32_t value;
    std::optional<std::string> text;  // text layouts: the payload as text (nullopt when null)
    uint64_t raw = 0;                 // value layouts: the payload's bits
  };

  explicit FakeLogHost(uint32_t limit_words = 8192);
  ~FakeLogHost();
  FakeLogHost(const FakeLogHost&) = delete;
  FakeLogHost& operator=(const FakeLogHost&) = delete;

  // A table of the given version with every callback of this host; the
  // record-writer override only when asked (the client reads it only from
  // version 3 on).
  KestoHostCallbacks table(uint8_t version = 4, bool with_override = false);
  void register_table(uint8_t version = 4, bool with_override = false);
  void register_table(const KestoHostCallbacks& table);
  // Puts the client back to its unregistered state (this host's counter stays).
  void reset_client();

  // The calling thread's buffer (made on first use) and its memory.
  KestoThreadBuffer* buffer();
  uint32_t* memory();
  size_t memory_words() const { return memory_words_; }
  // Records from the start of the calling thread's buffer to its write pointer.
  std::vector<DecodedLogRecord> records();
  std::vector<DecodedLogRecord> records_with_category(const std::string& category);
  // Rewinds the calling thread's buffer and fills it with 0xAA again.
  void clear();
  // True when every word from the write pointer to the end is still 0xAA.
  bool untouched_after_write();

  // Time-stamp counter seen by the client; during_tsc runs inside each read
  // (while the buffer is claimed).
  void set_tsc(uint64_t value) { tsc_ = value; }
  std::function<void()> during_tsc;

  TlsMode tls_mode = TlsMode::Getter;
  void set_platform_tls_index(uint32_t index) { tls_index_ = index; }
  bool no_buffer = false;        // getThreadBuffer returns null
  int allocations_allowed = -1;  // allocations that succeed before all fail; -1: no limit
  // The callbacks overwrite errno and the thread's last-error value, as a real
  // host's may.
  bool clobber_thread_error = false;

  // Counters of the callbacks (the buffer callbacks may run on any thread).
  std::atomic<int> get_thread_buffer_calls{0};
  std::atomic<int> get_tls_calls{0};
  std::atomic<int> getter_calls{0};
  int allocations = 0;
  int releases = 0;
  std::vector<uint64_t> allocation_sizes;  // count * size of each request
  size_t live_blocks() const { return live_.size(); }
  std::vector<OverrideCall> override_calls;
  uint8_t flag_byte = 0;

 private:
  struct Slot {
    std::vector<uint32_t> words;
    KestoThreadBuffer buf{};
  };
  Slot& slot();
  void reset_slot(Slot& s);

  static KestoThreadBuffer* cb_get_thread_buffer();
  static void cb_get_tls(uint32_t** index_out, KestoTlsBufferGetterFn* getter_out);
  static KestoThreadBuffer* cb_getter(uint32_t index);
  static void cb_release(void* block);
  static void* cb_allocate(uint64_t count, uint64_t size);
  static void cb_override(const char* category, const void* payload, int32_t type, uint32_t value);
  static uint64_t cb_tsc();

  static FakeLogHost* current_;
  uint32_t limit_words_;
  size_t memory_words_;
  uint64_t tsc_ = 0x1000;
  uint32_t tls_index_ = 7;
  std::mutex mutex_;
  std::map<std::thread::id, std::unique_ptr<Slot>> slots_;
  std::set<void*> live_;
};
