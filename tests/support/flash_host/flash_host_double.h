// A scripted debug host for tests of flash-driver code. It answers the host
// functions the driver sends through the host-exchange seam from one table
// (host-function name -> behaviour), written from what the host side of the
// protocol promises and never from the module's tables: requests are read by
// the host library's own parser and replies written by its writer. What the
// host describes (target, bank, the records it keeps for the driver) is plain
// state here; memory, registers and runs are reached through a HostTarget
// that each family of tests supplies with its own state (a scripted LPC part,
// a byte memory, an emulator). Every request is logged, and any call can be
// made to fail: in the transport, by the error record of its reply, or by a
// fixed reply in place of the table's answer.
//
//   MyTarget target;                       // a flash_host::HostTarget
//   flash_host::FlashHostDouble host(&target);
//   host.cpu_string = "id1825";
//   host.fail("target_run", 9, "target did not halt");
//   ... driver code ...
//   EXPECT_EQ(host.count("target_run"), 1);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace flash_host {

// A host's error record; id 0 is none.
struct HostError {
  int32_t id = 0;
  std::string text;
};

// One request as received.
struct Request {
  std::string sent;  // the body as it came
  std::string name;  // the host function
  test_host::AsciiBody body;
  std::vector<uint64_t> data;  // the elements of every array sent, in order

  // A number by its field path ("address", "agent.timeout_ms"); an address
  // gives its one number. 0 when absent.
  uint64_t number(std::string_view path) const;
  // A text by its field path (a string unquoted, a token as written); ""
  // when absent.
  std::string text(std::string_view path) const;
};

// The agent of a target_run request.
struct AgentRun {
  uint64_t start = 0;
  uint64_t finish = 0;
  uint32_t timeout_ms = 0;
};

// The target behind the host: what target_read, target_write, the array
// functions, the register functions and target_run reach. An error returned
// becomes the reply's error record (unless the call already fails by a
// scripted one).
class HostTarget {
 public:
  virtual ~HostTarget() = default;
  virtual bool big_endian() const = 0;
  virtual HostError read(uint64_t address, uint32_t bits, uint64_t* value) = 0;
  virtual HostError write(uint64_t address, uint32_t bits, uint64_t value) = 0;
  // Units of `bytes` bytes each (2 or 4) from address on.
  virtual HostError write_units(uint64_t address, const std::vector<uint64_t>& units, int bytes) = 0;
  virtual HostError read_bytes(uint64_t address, uint8_t* data, size_t size) = 0;
  virtual HostError reg_read(const std::string& name, uint64_t* value) = 0;
  virtual HostError reg_write(const std::string& name, uint64_t value) = 0;
  // Runs the agent until one of the breakpoints (their addresses, in the
  // order they were set), its time-out or a fault.
  virtual void run(const AgentRun& agent, const std::vector<uint64_t>& breakpoints) = 0;
};

// An erase-block region as set_ebr gave it.
struct Region {
  int32_t i, offset, firstBlock, count, size;
  bool valid;
  int32_t pageBytes;
  bool operator==(const Region&) const = default;
};

// A text as print_string gave it.
struct Print {
  std::string text;
  bool error, verbose;
  bool operator==(const Print&) const = default;
};

// Everything a test sets or reads, so that a family of tests can start over
// by assigning a fresh one.
struct HostState {
  // ---- what the host describes
  uint64_t ti = 7;
  uint64_t bi = 7;
  std::string cpu_string = "ARM7TDMI-S";
  uint64_t agent_start = 0x40000200;
  int32_t ram_bytes = 0x2000;
  int32_t device_bits = 8;
  int32_t chip_bits = 8;
  uint64_t base_address = 0;
  uint64_t block_address = 0;
  uint32_t block_size = 4096;

  // ---- what the host keeps for the driver
  bool bank_setup = true;
  int32_t marks = 0;  // mark_bank_setup calls
  std::vector<uint32_t> arch_info = std::vector<uint32_t>(32, 0);
  int32_t arch_reply_words = 32;  // the words get_arch_info answers with
  int32_t device_ports[2] = {0, 0};
  std::vector<uint8_t> block_buffer;
  int32_t block_bytes_claimed = -1;  // get_block_buffer's bytes_copied; -1: the bytes sent
  std::vector<Region> regions;
  std::vector<Print> prints;
  std::map<int32_t, uint64_t> breakpoints;  // set and not cleared: id -> address
  int32_t next_bp = 1;

  // ---- traffic and its scripting
  std::vector<Request> log;
  // Fixed reply bodies by host function, in place of the table's answers.
  std::map<std::string, std::string> replies;
  // Host functions whose every call fails in the transport.
  std::set<std::string> dropped;
  // After this many more requests the link is gone: every later request
  // fails in the transport (and is still logged). -1: never.
  int32_t link_lasts = -1;
  // Set by FlashHostDouble::fail().
  struct Failure {
    int32_t id;
    std::string text;
    int32_t nth;
  };
  std::map<std::string, Failure> failures;
};

class FlashHostDouble : public HostState {
 public:
  // One answer: writes the reply to the call; error is the call's error
  // record so far (scripted by fail()), which the answer may set and which
  // it writes where the function's reply carries one.
  using Answer = std::function<void(FlashHostDouble& host, const Request& call, HostError& error,
                                    test_host::AsciiWriter& reply)>;

  // Installs itself behind the seam until it is destroyed (the seam is then
  // unset). target may be null where no answer reaches it.
  explicit FlashHostDouble(HostTarget* target);
  ~FlashHostDouble();
  FlashHostDouble(const FlashHostDouble&) = delete;
  FlashHostDouble& operator=(const FlashHostDouble&) = delete;

  // The table: every host function the double answers, by name.
  std::map<std::string, Answer> answers;
  // The answer to a host function not in the table: none by default.
  Answer otherwise;
  // For otherwise: a reply that holds only the call's error record.
  static void error_record_only(FlashHostDouble&, const Request&, HostError& error,
                                test_host::AsciiWriter& reply);

  // The call's reply carries the error record {id, text}: every call of what
  // (0 for nth) or the nth call (1-based) of its host function. what is a
  // host function ("target_run"), a register access ("target_regread CPSR")
  // or a single access at an address ("target_write 0xe000e100").
  void fail(const std::string& what, int32_t id, const std::string& text, int32_t nth = 0);

  // Requests whose name is name, in order; all of them for an empty name.
  std::vector<const Request*> requests(const std::string& name = "") const;
  int32_t count(const std::string& name) const;
  // The names of every request, in order.
  std::vector<std::string> names() const;
  // "name", "name regname" or "name address" of every request, in order.
  std::vector<std::string> calls() const;

  HostTarget* target;

 protected:
  // Back to a fresh state; the table, the target and the seam stay.
  void reset_state() { static_cast<HostState&>(*this) = HostState{}; }

 private:
  static bool exchange(void* context, const std::string& request, std::string* reply);
  HostError scripted_error(const Request& call) const;
};

}  // namespace flash_host
