// The flat call-back functions: each sends one host function on the current
// server and turns its reply into a plain result.
#include "services/flash/flashdriver_flat.h"

#include <cstdint>
#include <cstring>

#include "services/flash/flashdriver_records.h"
#include "services/flash/flashdriver_server.h"
#include "services/flash/gadr.h"
#include "shared/gen_format.h"
#include "shared/indgen_alloc.h"
#include "shared/stp_transport/stp_transport.h"

// The FlatCall constructor reads this once per call. The functions here neither set nor free it,
// so whoever sets it has to keep the server alive until the running call has returned. While it is
// null nothing is sent and results fall back to their defaults.
FlashDriver_server_Impl* currentFlashServer = nullptr;

namespace {

const char kNoServer[] = "no current flash server";
const char kNoEinfo[] = "host reply without error information";
// A format string: the one %s takes the name that replyLackedResult gives.
const char kNoResult[] = "host reply without %s";

// NUL-padded copy of at most capacity bytes, the last byte then NUL.
void copyText(char* buffer, int32_t capacity, const char* text) {
  // A capacity of 0 would put the final NUL in front of the buffer, and a negative one would turn
  // into a huge size_t.
  if (buffer == nullptr || capacity <= 0) return;
  std::strncpy(buffer, text != nullptr ? text : "", static_cast<size_t>(capacity));
  // strncpy adds no NUL when the text fills the buffer: with capacity 4, "flash" leaves "flas",
  // which this cuts to "fla".
  buffer[capacity - 1] = '\0';
}

// One flat call: the server it goes to, its outcome and the error record of
// the reply. Ending the call writes the caller's error record: the host's
// {id, text} after a reply, {-1, the failure's text} after a transport
// failure and {-1, kNoEinfo} after a reply without its error record, so that
// neither a lost connection nor a reply that says nothing reads as success.
// A link record (of a host function without an error record of its own)
// gets {-1, kNoResult} after a reply that lacks a result, else {0, ""}.
class FlatCall {
 public:
  // Declare it first in a flat function. Its destructor then runs last, after the reply has been
  // copied and released, and fills the caller's record as the function returns.
  explicit FlatCall(FlashDriverEinfoBuf* callerEinfo = nullptr, bool linkRecord = false)
      : server(currentFlashServer), wantsEinfo(callerEinfo != nullptr), out(callerEinfo),
        link(linkRecord) {
    // This status also protects the destructor, which uses server only when the status is
    // STP_STATUS_OK. A caller that finds server null must therefore skip the send and leave the
    // status alone.
    if (server == nullptr) status.set(STP_STATUS_BAD_STATE, kNoServer);
  }
  ~FlatCall() {
    // The order of the tests matters. A transport failure comes first because the two questions to
    // the server are about a reply, and there may have been none. The host's own record is
    // believed only after both have been ruled out.
    if (out != nullptr) {
      if (status.code != STP_STATUS_OK) {
        out->id = -1;
        copyText(out->str, FLASHDRIVER_EINFO_TEXT, status.message);
      } else if (server->replyLackedEinfo()) {
        out->id = -1;
        copyText(out->str, FLASHDRIVER_EINFO_TEXT, kNoEinfo);
      } else if (link && server->replyLackedResult() != nullptr) {
        out->id = -1;
        gen_snprintf(out->str, FLASHDRIVER_EINFO_TEXT, kNoResult, server->replyLackedResult());
      } else {
        // A link call never hands einfo to its sender, so the record still has its initial values
        // here.
        out->id = einfo.id;
        copyText(out->str, FLASHDRIVER_EINFO_TEXT, einfo.str);
      }
    }
    // Runs whether or not the caller gave a record, and only after the text has been copied out of
    // it.
    record_free(&einfo);
  }
  // A copy would release the same einfo twice and write the caller's record twice.
  FlatCall(const FlatCall&) = delete;
  FlatCall& operator=(const FlatCall&) = delete;

  // Fixed for the whole call, so the send and the later questions about its reply go to the same
  // server even if currentFlashServer changes in between.
  FlashDriver_server_Impl* const server;
  // Sent along with the functions that have an error record of their own, to tell the host whether
  // the caller asked for one.
  const bool wantsEinfo;
  FlashDriverEinfo einfo;
  STPTransportStatus status;

 private:
  FlashDriverEinfoBuf* out;
  bool link;
};

gadr toGadr(uint64_t address) {
  gadr a;
  gadr_from_u64(&a, address);
  return a;
}

// Made through gadr, so that the invalid value is defined in one place and survives the conversion
// in both directions.
uint64_t invalidAddress() {
  gadr a;
  gadr_set_invalid(&a);
  return gadr_to_u64(&a);
}

// A host function whose reply is one result, which starts as init (the
// result of a call that fails); its outcome goes to link when given.
template <class R, class... P, class... A>
R askLinked(FlashDriverEinfoBuf* link, R init, void (FlashDriver_server_Impl::*send)(P...),
            A... args) {
  // R comes from init alone, and &result must have exactly the pointer type the sender expects.
  // That is why callers write int32_t{0} or uint16_t{0} and not a plain 0. The null argument is
  // the retry handler.
  FlatCall c(link, true);
  R result = init;
  if (c.server != nullptr) (c.server->*send)(args..., &result, nullptr, &c.status);
  return result;
}

// Drops the outcome: the caller can't tell a failed call from a host that answered with init.
template <class R, class... P, class... A>
R ask(R init, void (FlashDriver_server_Impl::*send)(P...), A... args) {
  return askLinked(nullptr, init, send, args...);
}

// A host function whose reply is an address (invalid when the call fails).
template <class... P, class... A>
uint64_t askAddress(FlashDriverEinfoBuf* link, void (FlashDriver_server_Impl::*send)(P...),
                    A... args) {
  // Starts out invalid and not as 0, since 0 can be a real flash address.
  gadr address = askLinked(link, toGadr(invalidAddress()), send, args...);
  return gadr_to_u64(&address);
}

// A host function whose reply carries nothing but its outcome.
template <class... P, class... A>
void tellLinked(FlashDriverEinfoBuf* link, void (FlashDriver_server_Impl::*send)(P...),
                A... args) {
  FlatCall c(link, true);
  if (c.server != nullptr) (c.server->*send)(args..., nullptr, &c.status);
}

// For calls whose failure the caller does not learn about; nothing is returned or recorded.
template <class... P, class... A>
void tell(void (FlashDriver_server_Impl::*send)(P...), A... args) {
  tellLinked(nullptr, send, args...);
}

// Copies at most capacity received elements, never more than were held, and
// returns how many it copied.
template <class T, class Array>
int32_t copyReceived(T* buffer, int32_t capacity, const Array& received) {
  // After a failed call the array is still empty, so this returns 0 and leaves the buffer
  // untouched.
  if (buffer == nullptr || capacity <= 0 || received.data == nullptr || received.count <= 0) {
    return 0;
  }
  // With 10 elements received and room for 4, four are copied and the rest is dropped without an
  // error.
  const int32_t n = received.count < capacity ? received.count : capacity;
  // T must be the element type of the array, because memcpy does not check it. The received data
  // still belongs to the caller, who frees it.
  std::memcpy(buffer, received.data, static_cast<size_t>(n) * sizeof(T));
  return n;
}

// A private copy of count elements for sending, released by the caller.
template <class T, class Array>
Array copyForSending(const T* data, int32_t count) {
  // Null data or a count of 0 or less gives an empty array, which is still sent and may still be
  // passed to record_free. Array can't be deduced from the arguments, so callers name both types.
  Array a;
  if (data == nullptr || count <= 0) return a;
  // Widened before the multiplication, so a large count can't overflow 32 bits.
  a.data = static_cast<T*>(gen_memdup(data, static_cast<uint64_t>(count) * sizeof(T)));
  a.count = count;
  return a;
}

}  // namespace

uint64_t fd_get_ti(uint64_t bi, FlashDriverEinfoBuf* link) {
  return askLinked(link, uint64_t{0}, &FlashDriver_server_Impl::send_get_ti, bi);
}

uint64_t fd_get_bi(uint64_t ti, int32_t bank, FlashDriverEinfoBuf* link) {
  return askLinked(link, uint64_t{0}, &FlashDriver_server_Impl::send_get_bi, ti, bank);
}

// Written out instead of using askLinked because the reply owns memory that has to be freed after
// the copy. The result may be less than count; words beyond it keep their old contents.
int32_t fd_get_arch_info(uint64_t bi, uint32_t* words, int32_t count, FlashDriverEinfoBuf* link) {
  FlatCall c(link, true);
  CountedU4Array received;
  if (c.server != nullptr) c.server->send_get_arch_info(bi, &received, nullptr, &c.status);
  const int32_t copied = copyReceived(words, count, received);
  record_free(&received);
  return copied;
}

// A null or empty input does not cancel the call: the host is sent an empty array.
void fd_set_arch_info(uint64_t bi, const uint32_t* words, int32_t count,
                      FlashDriverEinfoBuf* link) {
  FlatCall c(link, true);
  CountedU4Array sent = copyForSending<uint32_t, CountedU4Array>(words, count);
  if (c.server != nullptr) c.server->send_set_arch_info(bi, sent, nullptr, &c.status);
  record_free(&sent);
}

void fd_set_device_ports(uint64_t bi, int32_t device_width, int32_t chip_width,
                         FlashDriverEinfoBuf* link) {
  tellLinked(link, &FlashDriver_server_Impl::send_set_device_ports, bi, device_width, chip_width);
}

uint64_t fd_get_base_address(uint64_t bi, FlashDriverEinfoBuf* link) {
  return askAddress(link, &FlashDriver_server_Impl::send_get_base_address, bi);
}

int32_t fd_get_device_bits(uint64_t bi, FlashDriverEinfoBuf* link) {
  return askLinked(link, int32_t{0}, &FlashDriver_server_Impl::send_get_device_bits, bi);
}

int32_t fd_get_chip_bits(uint64_t bi, FlashDriverEinfoBuf* link) {
  return askLinked(link, int32_t{0}, &FlashDriver_server_Impl::send_get_chip_bits, bi);
}

void fd_mark_bank_setup(uint64_t bi) {
  tell(&FlashDriver_server_Impl::send_mark_bank_setup, bi);
}

bool fd_is_bank_setup(uint64_t bi) {
  return ask(false, &FlashDriver_server_Impl::send_is_bank_setup, bi);
}

int32_t fd_get_block_erase_timeout_s(uint64_t bi) {
  return ask(int32_t{0}, &FlashDriver_server_Impl::send_get_block_erase_timeout_s, bi);
}

void fd_set_block_erase_timeout_s(uint64_t bi, int32_t timeout_s) {
  tell(&FlashDriver_server_Impl::send_set_block_erase_timeout_s, bi, timeout_s);
}

// A failed call also returns 0, which is a block number like the others, and there is no record to
// tell the two apart.
int32_t fd_get_timed_block(uint64_t bi) {
  return ask(int32_t{0}, &FlashDriver_server_Impl::send_get_timed_block, bi);
}

void fd_start_block_timer(uint64_t bi, int32_t block) {
  tell(&FlashDriver_server_Impl::send_start_block_timer, bi, block);
}

// A failed call reads as 0 seconds elapsed.
int32_t fd_block_erase_elapsed_s(uint64_t bi, int32_t block) {
  return ask(int32_t{0}, &FlashDriver_server_Impl::send_block_erase_elapsed_s, bi, block);
}

void fd_set_ebr(uint64_t bi, int32_t i, int32_t offset, int32_t first_block, int32_t block_count,
                int32_t block_size, bool valid, int32_t page_bytes, FlashDriverEinfoBuf* link) {
  tellLinked(link, &FlashDriver_server_Impl::send_set_ebr, bi, i, offset, first_block, block_count,
             block_size, valid, page_bytes);
}

bool fd_unlock_blocks_enabled(uint64_t bi) {
  return ask(false, &FlashDriver_server_Impl::send_unlock_blocks_enabled, bi);
}

void fd_bank_clear(uint64_t bi) {
  tell(&FlashDriver_server_Impl::send_bank_clear, bi);
}

bool fd_block_touched(uint64_t bi, int32_t block) {
  return ask(false, &FlashDriver_server_Impl::send_block_touched, bi, block);
}

bool fd_is_shadow_bank(uint64_t bi) {
  return ask(false, &FlashDriver_server_Impl::send_is_shadow_bank, bi);
}

// Gives two counts that can differ: the return value is how many bytes were placed in buffer,
// while bytes_copied is the host's own figure.
int32_t fd_get_block_buffer(uint64_t bi, int32_t block, uint8_t* buffer, int32_t capacity,
                            int32_t* bytes_copied, FlashDriverEinfoBuf* link) {
  FlatCall c(link, true);
  CountedU1Array received;
  // Cleared before the send, so that it is 0 and not left over from an earlier call when nothing
  // is sent.
  if (bytes_copied != nullptr) *bytes_copied = 0;
  if (c.server != nullptr)
    c.server->send_get_block_buffer(bi, block, &received, bytes_copied, nullptr, &c.status);
  const int32_t copied = copyReceived(buffer, capacity, received);
  record_free(&received);
  return copied;
}

// There is no error record here, so bytes_copied is the caller's only hint of how the call went.
void fd_set_block_buffer(uint64_t bi, int32_t block, const uint8_t* data, int32_t count,
                         int32_t* bytes_copied) {
  FlatCall c;
  CountedU1Array sent = copyForSending<uint8_t, CountedU1Array>(data, count);
  if (bytes_copied != nullptr) *bytes_copied = 0;
  if (c.server != nullptr)
    c.server->send_set_block_buffer(bi, block, sent, bytes_copied, nullptr, &c.status);
  record_free(&sent);
}

int32_t fd_get_block_alignment(uint64_t ti) {
  return ask(int32_t{0}, &FlashDriver_server_Impl::send_get_block_alignment, ti);
}

uint64_t fd_get_agent_start_addr(uint64_t ti) {
  return askAddress(nullptr, &FlashDriver_server_Impl::send_get_agent_start_addr, ti);
}

int32_t fd_get_target_ram_bytes(uint64_t ti) {
  return ask(int32_t{0}, &FlashDriver_server_Impl::send_get_target_ram_bytes, ti);
}

// After a failed call text is still null, and the buffer receives an empty string instead of
// keeping its old contents.
void fd_get_cpu_string(uint64_t ti, char* buffer, int32_t capacity, FlashDriverEinfoBuf* link) {
  FlatCall c(link, true);
  char* text = nullptr;
  if (c.server != nullptr) c.server->send_get_cpu_string(ti, &text, nullptr, &c.status);
  copyText(buffer, capacity, text);
  gen_free_ptr(&text);
}

void fd_set_big_endian(uint64_t ti, bool big_endian) {
  tell(&FlashDriver_server_Impl::send_set_big_endian, ti, big_endian);
}

bool fd_is_big_endian(uint64_t ti, FlashDriverEinfoBuf* link) {
  return askLinked(link, false, &FlashDriver_server_Impl::send_is_big_endian, ti);
}

// Returns 0 when there is no server or the call fails for a reason other than being unsupported,
// so 0 is not a version to compare with.
int32_t fd_svc_flash_version() {
  FlatCall c;
  int32_t version = 0;
  if (c.server != nullptr) c.server->send_svc_flash_version(&version, nullptr, &c.status);
  // A host that does not list the function speaks the first version.
  return c.status.code == STP_STATUS_UNSUPPORTED ? 1 : version;
}

void fd_set_erased_val(uint64_t bi, uint8_t e_val) {
  tell(&FlashDriver_server_Impl::send_set_erased_val, bi, e_val);
}

// Counts as in fd_get_block_buffer, but a failure shows only as 0 bytes.
int32_t fd_get_blank_map(uint64_t bi, int32_t block, uint8_t* buffer, int32_t capacity,
                         int32_t* bytes_copied) {
  FlatCall c;
  CountedU1Array received;
  if (bytes_copied != nullptr) *bytes_copied = 0;
  if (c.server != nullptr)
    c.server->send_get_blank_map(bi, block, &received, bytes_copied, nullptr, &c.status);
  const int32_t copied = copyReceived(buffer, capacity, received);
  record_free(&received);
  return copied;
}

// A failed read returns 0, which a register may well hold, so a caller who must know has to pass
// einfo and test its id.
uint64_t fd_target_read(uint64_t ti, uint64_t address, uint8_t bits, FlashDriverEinfoBuf* einfo) {
  FlatCall c(einfo);
  uint64_t val = 0;
  if (c.server != nullptr)
    c.server->send_target_read(ti, toGadr(address), bits, c.wantsEinfo, &c.einfo, &val, nullptr,
                               &c.status);
  return val;
}

// size is both the length asked for and the room in buffer, so a reply that is too long can't
// overrun it. A short reply shows in the return value.
int32_t fd_target_readarray8(uint64_t ti, uint64_t address, uint8_t* buffer, int32_t size,
                             FlashDriverEinfoBuf* einfo) {
  FlatCall c(einfo);
  CountedU1Array received;
  if (c.server != nullptr)
    c.server->send_target_readarray8(ti, toGadr(address), size, &received, c.wantsEinfo, &c.einfo,
                                     nullptr, &c.status);
  const int32_t copied = copyReceived(buffer, size, received);
  record_free(&received);
  return copied;
}

void fd_target_write(uint64_t ti, uint64_t address, uint8_t bits, uint64_t data,
                     FlashDriverEinfoBuf* einfo) {
  FlatCall c(einfo);
  if (c.server != nullptr)
    c.server->send_target_write(ti, toGadr(address), bits, data, c.wantsEinfo, &c.einfo, nullptr,
                                &c.status);
}

namespace {

// The three array writes differ only in their element width and sender.
template <class T, class Array>
using ArraySender = void (FlashDriver_server_Impl::*)(uint64_t, gadr, Array, bool, bool, bool,
                                                      FlashDriverEinfo*, RetryHandler*,
                                                      STPTransportStatus*);

// Count is in elements of T, not bytes: 3 halfwords make a copy of 6 bytes. The private copy lives
// until the send has returned.
template <class T, class Array>
void writeArray(ArraySender<T, Array> send, uint64_t ti, uint64_t address, const T* data,
                int32_t count, bool instructions, bool blockwrite, FlashDriverEinfoBuf* einfo) {
  FlatCall c(einfo);
  Array sent = copyForSending<T, Array>(data, count);
  if (c.server != nullptr)
    (c.server->*send)(ti, toGadr(address), sent, instructions, blockwrite, c.wantsEinfo, &c.einfo,
                      nullptr, &c.status);
  record_free(&sent);
}

}  // namespace

void fd_target_writearray8(uint64_t ti, uint64_t address, const uint8_t* data, int32_t count,
                           bool instructions, bool blockwrite, FlashDriverEinfoBuf* einfo) {
  writeArray<uint8_t, CountedU1Array>(&FlashDriver_server_Impl::send_target_writearray8, ti,
                                      address, data, count, instructions, blockwrite, einfo);
}

// Here count is in halfwords, so 8 covers 16 bytes of target memory.
void fd_target_writearray16(uint64_t ti, uint64_t address, const uint16_t* data, int32_t count,
                            bool instructions, bool blockwrite, FlashDriverEinfoBuf* einfo) {
  writeArray<uint16_t, CountedU2Array>(&FlashDriver_server_Impl::send_target_writearray16, ti,
                                       address, data, count, instructions, blockwrite, einfo);
}

void fd_target_writearray32(uint64_t ti, uint64_t address, const uint32_t* data, int32_t count,
                            bool instructions, bool blockwrite, FlashDriverEinfoBuf* einfo) {
  writeArray<uint32_t, CountedU4Array>(&FlashDriver_server_Impl::send_target_writearray32, ti,
                                       address, data, count, instructions, blockwrite, einfo);
}

uint64_t fd_target_regread(uint64_t ti, const char* regname, FlashDriverEinfoBuf* einfo) {
  FlatCall c(einfo);
  uint64_t val = 0;
  if (c.server != nullptr)
    c.server->send_target_regread(ti, regname, c.wantsEinfo, &c.einfo, &val, nullptr, &c.status);
  return val;
}

// The value travels as a plain 64-bit number even when it is an address; is_addr is what tells the
// host so.
void fd_target_regwrite(uint64_t ti, const char* regname, uint64_t value, bool is_addr,
                        FlashDriverEinfoBuf* einfo) {
  FlatCall c(einfo);
  if (c.server != nullptr)
    c.server->send_target_regwrite(ti, regname, value, is_addr, c.wantsEinfo, &c.einfo, nullptr,
                                   &c.status);
}

// An id of 0 is also the result of a failed call, so check einfo before relying on the breakpoint.
int32_t fd_target_set_bp(uint64_t ti, uint64_t address, uint8_t bits, FlashDriverEinfoBuf* einfo) {
  FlatCall c(einfo);
  int32_t id = 0;
  if (c.server != nullptr)
    c.server->send_target_set_bp(ti, toGadr(address), bits, c.wantsEinfo, &c.einfo, &id, nullptr,
                                 &c.status);
  return id;
}

void fd_target_clear_bp(uint64_t ti, int32_t bpid) {
  tell(&FlashDriver_server_Impl::send_target_clear_bp, ti, bpid);
}

// Only the low 32 bits are sent, and the double cast keeps their pattern: 0x80001000 goes out as a
// negative int32_t. If the host answers with a high word of 0xFFFFFFFF, its form is returned; an
// answer with a high word of 0 leaves the address as it was.
uint64_t fd_target_pad_addr32(uint64_t ti, uint64_t address) {
  FlatCall c;
  gadr padded = toGadr(invalidAddress());
  if (c.server != nullptr)
    c.server->send_target_pad_addr32(ti, static_cast<int32_t>(static_cast<uint32_t>(address)),
                                     &padded, nullptr, &c.status);
  // Only a 32-bit address that the host extends with an all-ones high word
  // takes the host's form.
  if ((address >> 32) == 0 && padded.high == 0xFFFFFFFFu) return gadr_to_u64(&padded);
  return address;
}

// The flag and the text change places on the way to fd_print_string, which takes the text first; a
// swapped pair could still compile.
void fd_print_target_string(uint64_t ti, bool error, const char* str, bool verbose_only) {
  fd_print_string(ti, -1, str, error, verbose_only);
}

void fd_set_status_message(const char* status) {
  tell(&FlashDriver_server_Impl::send_set_status_message, status);
}

void fd_print_plain_string(const char* str) { fd_print_string(0, -1, str, false, false); }

// Besides the error record nothing comes back, so without einfo the caller can't tell whether the
// agent ran to its end.
void fd_target_run(uint64_t ti, const AgentRunDescriptor* descriptor,
                   FlashDriverEinfoBuf* einfo) {
  FlatCall c(einfo);
  TargetRunAgent agent;
  // The descriptor has plain 64-bit addresses while the host's record has gadr, so the fields are
  // moved one by one, and a new field must be added here too. A null descriptor sends the record
  // with its initial values.
  if (descriptor != nullptr) {
    gadr_from_u64(&agent.start_addr, descriptor->start_addr);
    gadr_from_u64(&agent.finish_addr, descriptor->finish_addr);
    gadr_from_u64(&agent.safe_begin, descriptor->safe_begin);
    agent.agent_size = descriptor->agent_size;
    agent.safe_length = descriptor->safe_length;
    agent.wait_cycle_begin_off = descriptor->wait_cycle_begin_off;
    agent.wait_cycle_size = descriptor->wait_cycle_size;
    agent.timeout_ms = descriptor->timeout_ms;
  }
  if (c.server != nullptr)
    c.server->send_target_run(ti, agent, c.wantsEinfo, &c.einfo, nullptr, &c.status);
}

int32_t fd_target_ptr_bits(uint64_t ti, FlashDriverEinfoBuf* einfo) {
  FlatCall c(einfo);
  int32_t bits = 0;
  if (c.server != nullptr)
    c.server->send_target_ptr_bits(ti, c.wantsEinfo, &c.einfo, &bits, nullptr, &c.status);
  return bits;
}

// The host's result is a signed 32-bit number. The cast brings back the unsigned value, so an
// offset of 0x80000000 that arrives negative returns as 2147483648.
uint32_t fd_f2_block_offset(uint64_t bi, int32_t block) {
  FlatCall c;
  int32_t offset = 0;
  if (c.server != nullptr) c.server->send_f2_block_offset(bi, block, &offset, nullptr, &c.status);
  return static_cast<uint32_t>(offset);
}

uint64_t fd_f2_block_address(uint64_t bi, int32_t block, FlashDriverEinfoBuf* link) {
  return askAddress(link, &FlashDriver_server_Impl::send_f2_block_address, bi, block);
}

// Converted like the offset above, but with a link record, so that a size of 0 can be told from a
// failed call.
uint32_t fd_f2_block_size(uint64_t bi, int32_t block, FlashDriverEinfoBuf* link) {
  FlatCall c(link, true);
  int32_t size = 0;
  if (c.server != nullptr) c.server->send_f2_block_size(bi, block, &size, nullptr, &c.status);
  return static_cast<uint32_t>(size);
}

bool fd_f2_block_valid(uint64_t bi, int32_t block) {
  return ask(false, &FlashDriver_server_Impl::send_f2_block_valid, bi, block);
}

uint16_t fd_f2_block_count(uint64_t bi) {
  return ask(uint16_t{0}, &FlashDriver_server_Impl::send_f2_block_count, bi);
}

uint32_t fd_f2_device_size(uint64_t bi) {
  FlatCall c;
  int32_t size = 0;
  if (c.server != nullptr) c.server->send_f2_device_size(bi, &size, nullptr, &c.status);
  return static_cast<uint32_t>(size);
}

// The host answers with 32 bits and the result keeps 16, enough for page sizes up to 65535 bytes.
uint16_t fd_get_page_bytes(uint64_t bi, int32_t block) {
  FlatCall c;
  int32_t page_bytes = 0;
  if (c.server != nullptr)
    c.server->send_get_page_bytes(bi, block, &page_bytes, nullptr, &c.status);
  return static_cast<uint16_t>(page_bytes);
}

// The other two print functions end here. With no outcome reported, a lost message does not
// disturb the flash operation that printed it.
void fd_print_string(uint64_t ti, int32_t bank, const char* str, bool error, bool verbose_only) {
  tell(&FlashDriver_server_Impl::send_print_string, ti, bank, str, error, verbose_only);
}

void fd_log_message(uint64_t ti, const char* str) {
  tell(&FlashDriver_server_Impl::send_log_message, ti, str);
}
