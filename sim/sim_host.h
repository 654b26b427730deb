// The simulated debug host: answers the 54 host functions of the flash-driver
// protocol for one target and one flash bank, keeping the bank and target
// state a host keeps (architecture words, set-up mark, erase-block regions,
// block buffers, device ports) and reaching the target through sim::Target.
// Target failures come back as an einfo with a non-zero id. It works on ascii
// bodies (the request as the module sends it, the reply as the host writes
// it), so one set of handlers serves both a loaded module and a driver test
// that swaps the module's link for exchange().
//
//   sim::SimHost host(target);
//   std::string reply;
//   host.exchange("get_cpu_string ti:0x71 ", &reply);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim_target.h"

namespace test_host {
struct AsciiBody;
class AsciiWriter;
}  // namespace test_host

namespace sim {

// An erase-block region as set_ebr defines it.
struct EraseRegion {
  int32_t offset = 0;
  int32_t firstBlock = 0;
  int32_t blockCount = 0;
  int32_t blockSize = 0;
  bool valid = false;
  int32_t pageBytes = 0;
};

struct PrintedText {
  std::string text;
  bool error = false;
  bool verboseOnly = false;
};

class SimHost {
 public:
  static constexpr uint64_t kTargetHandle = 0x71;
  static constexpr uint64_t kBankHandle = 0xB1;
  static constexpr int32_t kTargetErrorId = 1;    // a target access failed
  static constexpr int32_t kInjectedErrorId = 99;  // an injected host error

  explicit SimHost(Target& target);

  // One host function. False when the link is down (the request got no reply).
  bool exchange(const std::string& request, std::string* reply);
  // exchange() as a plain function on a SimHost passed as context, in the form
  // of the module's host-exchange seam.
  static bool exchange_hook(void* host, const std::string& request, std::string* reply);
  // The names of the 54 host functions, in byte order.
  static std::vector<std::string> function_names();

  Target& target() { return target_; }

  // ---- bank state ----
  const std::vector<uint32_t>& arch_info() const { return arch_; }
  void set_arch_info(const std::vector<uint32_t>& words);
  bool bank_setup() const { return setup_; }
  void set_bank_setup(bool setup) { setup_ = setup; }
  const std::map<int32_t, EraseRegion>& regions() const { return regions_; }
  // Blocks the regions define, and a block's bank offset and size.
  int32_t block_count() const;
  bool block_place(int32_t block, uint32_t* address, uint32_t* size) const;
  const std::vector<uint8_t>& block_buffer(int32_t block) const;
  void set_block_buffer(int32_t block, std::vector<uint8_t> data) { buffers_[block] = std::move(data); }
  int32_t device_width() const { return deviceWidth_; }
  int32_t chip_width() const { return chipWidth_; }
  const std::vector<PrintedText>& printed() const { return printed_; }
  void on_print(std::function<void(const PrintedText&)> hook) { printHook_ = std::move(hook); }

  // Target RAM the host uses for programming buffers and code agents.
  uint32_t buffer_address() const { return bufferAddress_; }
  uint32_t buffer_bytes() const { return bufferBytes_; }
  void set_buffer_area(uint32_t address, uint32_t bytes);
  // RAM offered to code agents (get_target_ram_bytes); 0 until a CPU emulator
  // can run them.
  void set_agent_area(uint32_t address, uint32_t bytes);

  // ---- traffic ----
  int64_t messages() const { return messages_; }
  int64_t calls_of(const std::string& name) const;
  void on_request(std::function<void(const std::string&)> hook) { requestHook_ = std::move(hook); }

  // ---- faults ----
  // The nth call from now of that host function fails with an einfo instead
  // of being done. False for a name that carries no einfo.
  bool fail_host_function(const std::string& name, int nth = 1);
  // The nth call from now of that host function gets no reply, and the link
  // stays down afterwards.
  void drop_link_at(const std::string& name, int nth = 1);
  bool link_down() const { return linkDown_; }
  // The faults set so far, in order; seen counts the calls of the function.
  std::vector<FaultState> fault_states() const;

 private:
  using Handler = bool (SimHost::*)(const test_host::AsciiBody& in, test_host::AsciiWriter& out,
                                    std::string* error);
  struct Entry {
    const char* name;
    Handler handler;
    bool einfo;
  };
  static const std::vector<Entry>& table();
  const EraseRegion* region_of(int32_t block, int32_t* index) const;
  void refresh_write_rules();

  bool h_target_read(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_target_readarray8(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_target_write(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_target_writearray8(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_target_writearray16(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_target_writearray32(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_target_regread(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_target_regwrite(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_target_set_bp(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_target_clear_bp(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_target_pad_addr32(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_target_ptr_bits(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_target_run(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_print_string(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_nothing(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_ti(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_bi(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_arch_info(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_set_arch_info(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_set_device_ports(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_base_address(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_chip_bits(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_device_bits(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_mark_bank_setup(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_is_bank_setup(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_block_erase_timeout_s(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_set_block_erase_timeout_s(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_timed_block(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_start_block_timer(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_block_erase_elapsed_s(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_set_ebr(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_unlock_blocks_enabled(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_bank_clear(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_block_touched(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_is_shadow_bank(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_block_alignment(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_agent_start_addr(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_target_ram_bytes(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_cpu_string(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_set_big_endian(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_is_big_endian(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_block_buffer(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_set_block_buffer(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_f2_block_offset(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_f2_block_address(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_f2_block_size(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_f2_block_valid(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_f2_block_count(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_f2_device_size(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_svc_flash_version(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_set_erased_val(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_blank_map(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);
  bool h_get_page_bytes(const test_host::AsciiBody&, test_host::AsciiWriter&, std::string*);

  Target& target_;
  std::vector<uint32_t> arch_;
  bool setup_ = false;
  std::map<int32_t, EraseRegion> regions_;
  std::map<int32_t, std::vector<uint8_t>> buffers_;
  int32_t deviceWidth_ = 32, chipWidth_ = 32;
  int32_t eraseTimeoutS_ = 0, timedBlock_ = -1;
  bool bigEndian_ = false;
  int32_t erasedVal_ = 0xFF;
  std::vector<PrintedText> printed_;
  std::function<void(const PrintedText&)> printHook_;
  std::function<void(const std::string&)> requestHook_;
  uint32_t bufferAddress_ = 0, bufferBytes_ = 0;
  uint32_t agentAddress_ = 0, agentBytes_ = 0;

  int64_t messages_ = 0;
  std::map<std::string, int64_t> calls_;
  struct HostFault {
    std::string name;
    bool drop;  // the link drops; else the call fails with an einfo
    int nth;
    int seen = 0;
    bool fired = false;
  };
  // Whether a fault of that kind is due on this call of name (one per call;
  // another due on the same call waits for the next).
  bool fault_due(const std::string& name, bool drop);
  std::vector<HostFault> faults_;
  bool linkDown_ = false;
};

}  // namespace sim
