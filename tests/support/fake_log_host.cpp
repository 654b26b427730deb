// A fake logging host and a decoder of its records; see fake_log_host.h.
#include "support/fake_log_host.h"

#include <gtest/gtest.h>

#include "shared/libcxxutil/ut_tvklog_os.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// The host callbacks are plain functions without a context argument, so they reach the live host
// through this pointer; that is why only one host may exist at a time.
FakeLogHost* FakeLogHost::current_ = nullptr;

namespace {

// Leaves recognisable values in the thread error and in errno, so that client code which does not
// preserve them across a callback can be noticed.
void clobber(const FakeLogHost* h) {
  if (!h->clobber_thread_error) return;
  ut_tvklog_set_thread_error(9001);
  errno = 9002;
}

bool fail(std::string* error, const std::string& why, size_t word_index) {
  if (error != nullptr) *error = why + " (record ending at word " + std::to_string(word_index) + ")";
  return false;
}

// A packed string of `bytes` bytes at p: its NUL lies in the last word and the
// last byte is 0.
bool unpack(const uint32_t* p, uint32_t bytes, std::string* out) {
  // "hello" must take 8 bytes: its NUL at index 5 lies in the last word. In 12 bytes the same NUL
  // comes before index 8 and is rejected. An empty string takes 4 bytes.
  if (bytes == 0 || bytes % 4 != 0) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  // A zero last byte guarantees that the memchr below finds a NUL.
  if (b[bytes - 1] != 0) return false;
  const void* nul = std::memchr(b, 0, bytes);
  size_t length = static_cast<const unsigned char*>(nul) - b;
  if (length < bytes - 4) return false;  // a NUL before the last word: wrong word count
  out->assign(reinterpret_cast<const char*>(b), length);
  return true;
}

}  // namespace

// Gives the bytes in memory order: on a little-endian machine 0x11223344 yields 44 33 22 11.
std::vector<uint8_t> log_word_bytes(uint32_t word) {
  uint8_t b[4];
  std::memcpy(b, &word, 4);
  return {b[0], b[1], b[2], b[3]};
}

// Each pass takes the record that ends at pos and moves pos to that record's first word. On
// failure *out is left as it was and *error, if given, names the reason.
bool decode_log_records(const uint32_t* begin, const uint32_t* end,
                        std::vector<DecodedLogRecord>* out, std::string* error) {
  // Records are read from their end: the type word says how the rest is laid out.
  std::vector<DecodedLogRecord> found;
  const uint32_t* pos = end;
  while (pos > begin) {
    size_t avail = static_cast<size_t>(pos - begin);
    size_t index = avail;
    DecodedLogRecord r;
    r.type = static_cast<int32_t>(pos[-1]);
    const uint32_t* first = nullptr;
    auto need = [&](size_t words) { return avail >= words; };
    switch (r.type) {
      case KESTO_TYPE_TSC_HIGH:
        if (!need(2)) return fail(error, "short time-stamp-high record", index);
        r.timestamp = pos[-2];
        first = pos - 2;
        break;
      case KESTO_TYPE_FUNC_ENTRY:
      case KESTO_TYPE_FUNC_EXIT:
        if (!need(4)) return fail(error, "short address record", index);
        // The low half comes first: words 0x89ABCDEF, 0x01234567 give 0x0123456789ABCDEF.
        r.value = pos[-3] | (static_cast<uint64_t>(pos[-2]) << 32);
        first = pos - 4;
        break;
      case KESTO_TYPE_FLAG_SET:
      case KESTO_TYPE_FLAG_CLEAR:
        if (!need(3)) return fail(error, "short flag record", index);
        r.value = pos[-2];
        first = pos - 3;
        break;
      default: {
        const uint32_t* cursor = pos - 1;  // at the type word
        uint32_t text_bytes = 0;
        uint32_t value_words = 0;
        if (r.type >= 6 && r.type <= 17) {
          value_words = r.type <= 11 ? 1 : 2;
          // Besides the value, the record needs its type and category byte count, plus at least
          // one category word and the time stamp in front.
          if (!need(2 + value_words + 2)) return fail(error, "short value record", index);
          r.category_bytes = *--cursor;
          cursor -= value_words;
          r.value = cursor[0];
          if (value_words == 2) r.value |= static_cast<uint64_t>(cursor[1]) << 32;
        } else {
          size_t fixed = (r.type == KESTO_TYPE_SCOPE_BEGIN || r.type == KESTO_TYPE_SCOPE_END) ? 1 : 0;
          if (!need(3 + fixed + 1)) return fail(error, "short text record", index);
          if (fixed != 0) r.depth = *--cursor;
          r.lengths = *--cursor;
          // The upper half counts text bytes, the lower half category bytes: 0x000C0008 means 12
          // bytes of text and 8 of category, so 5 string words.
          text_bytes = r.lengths >> 16;
          r.category_bytes = r.lengths & 0xFFFF;
        }
        if (r.category_bytes == 0 || r.category_bytes % 4 != 0 || r.category_bytes > 256) {
          return fail(error, "bad category byte count " + std::to_string(r.category_bytes), index);
        }
        if (text_bytes % 4 != 0 || text_bytes > 16384) {
          return fail(error, "bad text byte count " + std::to_string(text_bytes), index);
        }
        size_t string_words = (r.category_bytes + text_bytes) / 4;
        // Checked before any pointer is moved back by these counts, so a corrupt length cannot
        // lead to reads before begin. The extra word is the time stamp.
        if (static_cast<size_t>(cursor - begin) < string_words + 1) {
          return fail(error, "strings reach before the start", index);
        }
        // An empty text still takes one word for its NUL, so a count of zero means that the record
        // carries no text.
        if (text_bytes != 0) {
          r.has_text = true;
          r.text_bytes = text_bytes;
          if (!unpack(cursor - text_bytes / 4, text_bytes, &r.text)) {
            return fail(error, "malformed packed text", index);
          }
        }
        const uint32_t* category = cursor - string_words;
        if (!unpack(category, r.category_bytes, &r.category)) {
          return fail(error, "malformed packed category", index);
        }
        first = category - 1;
        break;
      }
    }
    if (r.type != KESTO_TYPE_TSC_HIGH) r.timestamp = first[0];
    r.words.assign(first, pos);
    // Points into the caller's buffer, unlike words, which is a copy; it is of use only while that
    // buffer is neither freed nor refilled.
    r.at = first;
    found.push_back(std::move(r));
    pos = first;
  }
  // Reading backwards found the newest record first; this restores the order of writing.
  std::reverse(found.begin(), found.end());
  *out = std::move(found);
  return true;
}

// The memory reaches past the advertised limit by one longest record and 64 spare words, so a
// record that starts below the limit and runs over it still lands in owned memory.
FakeLogHost::FakeLogHost(uint32_t limit_words)
    : limit_words_(limit_words), memory_words_(limit_words + KESTO_LONGEST_RECORD_WORDS + 64) {
  if (current_ != nullptr) ADD_FAILURE() << "two FakeLogHost objects at once";
  current_ = this;
  reset_client();
}

void FakeLogHost::reset_client() {
  KestoLog_reset_client_state();
  KestoLog_set_tsc_source(&FakeLogHost::cb_tsc);
}

FakeLogHost::~FakeLogHost() {
  // Done while current_ is still set, so a callback made during the reset would still find this
  // host.
  KestoLog_reset_client_state();
  for (void* block : live_) std::free(block);
  if (!live_.empty()) ADD_FAILURE() << live_.size() << " log host block(s) never released";
  current_ = nullptr;
}

KestoHostCallbacks FakeLogHost::table(uint8_t version, bool with_override) {
  KestoHostCallbacks t{};
  t.version = version;
  t.getThreadBuffer = &FakeLogHost::cb_get_thread_buffer;
  t.getTls = &FakeLogHost::cb_get_tls;
  t.flag = &flag_byte;
  t.release = &FakeLogHost::cb_release;
  t.allocate = &FakeLogHost::cb_allocate;
  if (with_override) t.recordWriter = &FakeLogHost::cb_override;
  return t;
}

void FakeLogHost::register_table(uint8_t version, bool with_override) {
  register_table(table(version, with_override));
}

void FakeLogHost::register_table(const KestoHostCallbacks& t) {
  KESTO_SharedLibraryRegistrationCallbackV2(&t);
}

// Refills the whole memory, including the part past the limit, with the fill pattern that
// untouched_after_write() looks for. The pointers are derived after the assign, which may
// allocate.
void FakeLogHost::reset_slot(Slot& s) {
  s.words.assign(memory_words_, kFakeLogFill);
  s.buf = KestoThreadBuffer{};
  s.buf.start = s.words.data();
  s.buf.write = s.buf.start;
  s.buf.limit = s.buf.start + limit_words_;
}

// Gives the calling thread its own slot, made on first use. The mutex covers only the map; the
// returned reference stays valid after unlocking because the map holds the slot through a pointer
// and does not move it.
FakeLogHost::Slot& FakeLogHost::slot() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& entry = slots_[std::this_thread::get_id()];
  if (!entry) {
    entry = std::make_unique<Slot>();
    reset_slot(*entry);
  }
  return *entry;
}

KestoThreadBuffer* FakeLogHost::buffer() { return &slot().buf; }

uint32_t* FakeLogHost::memory() { return slot().words.data(); }

std::vector<DecodedLogRecord> FakeLogHost::records() {
  Slot& s = slot();
  std::vector<DecodedLogRecord> out;
  std::string error;
  // A write pointer past the limit is accepted as long as it stays within the memory.
  if (s.buf.write < s.buf.start || s.buf.write > s.words.data() + memory_words_) {
    ADD_FAILURE() << "write pointer outside the buffer";
    return out;
  }
  if (!decode_log_records(s.buf.start, s.buf.write, &out, &error)) {
    ADD_FAILURE() << "log records do not decode: " << error;
  }
  return out;
}

std::vector<DecodedLogRecord> FakeLogHost::records_with_category(const std::string& category) {
  std::vector<DecodedLogRecord> out;
  for (auto& r : records()) {
    if (r.category == category) out.push_back(std::move(r));
  }
  return out;
}

void FakeLogHost::clear() { reset_slot(slot()); }

// Also covers the words past the limit. A stray write that happens to store the fill value goes
// unnoticed.
bool FakeLogHost::untouched_after_write() {
  Slot& s = slot();
  const uint32_t* end = s.words.data() + memory_words_;
  return std::all_of(static_cast<const uint32_t*>(s.buf.write), end,
                     [](uint32_t w) { return w == kFakeLogFill; });
}

KestoThreadBuffer* FakeLogHost::cb_get_thread_buffer() {
  FakeLogHost* h = current_;
  if (h == nullptr) return nullptr;
  // Counted before the no_buffer test, so refused requests show up in the count too.
  ++h->get_thread_buffer_calls;
  clobber(h);
  if (h->no_buffer) return nullptr;
  return h->buffer();
}

void FakeLogHost::cb_get_tls(uint32_t** index_out, KestoTlsBufferGetterFn* getter_out) {
  FakeLogHost* h = current_;
  if (h == nullptr) return;
  ++h->get_tls_calls;
  clobber(h);
  // PlatformIndex leaves *getter_out and None leaves both outputs as the caller set them, so the
  // caller can tell the modes apart only if it initialised them.
  switch (h->tls_mode) {
    case TlsMode::Getter:
      *index_out = &h->tls_index_;
      *getter_out = &FakeLogHost::cb_getter;
      break;
    case TlsMode::PlatformIndex:
      *index_out = &h->tls_index_;
      break;
    case TlsMode::None:
      break;
  }
}

KestoThreadBuffer* FakeLogHost::cb_getter(uint32_t index) {
  FakeLogHost* h = current_;
  if (h == nullptr) return nullptr;
  ++h->getter_calls;
  clobber(h);
  if (index != h->tls_index_) {
    ADD_FAILURE() << "getter called with index " << index;
    return nullptr;
  }
  if (h->no_buffer) return nullptr;
  return h->buffer();
}

void FakeLogHost::cb_release(void* block) {
  FakeLogHost* h = current_;
  if (h == nullptr) return;
  ++h->releases;
  clobber(h);
  // An unknown or already released block is reported and not freed, which keeps a double release
  // from corrupting the heap.
  if (h->live_.erase(block) == 0) {
    ADD_FAILURE() << "release of a block the host did not hand out";
    return;
  }
  std::free(block);
}

void* FakeLogHost::cb_allocate(uint64_t count, uint64_t size) {
  FakeLogHost* h = current_;
  if (h == nullptr) return nullptr;
  ++h->allocations;
  h->allocation_sizes.push_back(count * size);
  clobber(h);
  // A negative count means no limit. With 2, two requests are served and the third gets null;
  // refused requests are still counted and their sizes recorded.
  if (h->allocations_allowed == 0) return nullptr;
  if (h->allocations_allowed > 0) --h->allocations_allowed;
  void* block = std::calloc(static_cast<size_t>(count), static_cast<size_t>(size));
  if (block != nullptr) h->live_.insert(block);
  return block;
}

void FakeLogHost::cb_override(const char* category, const void* payload, int32_t type,
                              uint32_t value) {
  FakeLogHost* h = current_;
  if (h == nullptr) return;
  OverrideCall call{};
  if (category != nullptr) call.category = category;
  call.type = type;
  call.value = value;
  // For these types the payload is a binary number without a NUL, so it must not be read as a
  // string. Types 12 to 17 carry 8 bytes, the others 4.
  bool value_layout = (type >= 6 && type <= 17) || type == KESTO_TYPE_FLAG_SET ||
                      type == KESTO_TYPE_FLAG_CLEAR;
  if (value_layout) {
    size_t size = (type >= 12 && type <= 17) ? 8 : 4;
    if (payload != nullptr) std::memcpy(&call.raw, payload, size);
  } else if (payload != nullptr) {
    call.text = static_cast<const char*>(payload);
  }
  clobber(h);
  h->override_calls.push_back(std::move(call));
}

uint64_t FakeLogHost::cb_tsc() {
  FakeLogHost* h = current_;
  if (h == nullptr) return 0;
  static thread_local bool inside = false;
  // The flag is kept per thread and stops endless recursion when during_tsc itself logs and so
  // asks for the time again; the inner call just gets the time.
  if (h->during_tsc && !inside) {
    inside = true;
    h->during_tsc();
    inside = false;
  }
  // Read after during_tsc has run, so a time changed there takes effect in this call.
  return h->tsc_;
}
