/*
 * Answers a flash module's text requests as a debug host would, from a simulated target and from
 * bank records kept here. Each request is parsed, counted, checked against the planned faults and
 * passed by name to a handler, whose fields form the reply. The target_ handlers mostly forward to
 * the target, while the bank handlers store what the module sets and return it to later queries.
 * Block queries therefore depend on the regions sent earlier through set_ebr. Whenever an area or
 * the arch words change, the target's list of permitted writes is rebuilt from them.
 */
#include "sim_host.h"

#include <algorithm>

#include "wire.h"

namespace sim {

using test_host::AsciiBody;
using test_host::AsciiValue;
using test_host::AsciiWriter;

namespace {

// Accepts a bare number or a record around one. An absent or unreadable field becomes 0, so
// handlers cannot tell a missing field from a zero one.
uint64_t number_of(const AsciiValue* v) {
  if (v == nullptr) return 0;
  if (v->kind == AsciiValue::Kind::kToken) return v->number().value_or(0);
  // An address: a record holding one unnamed number.
  if (v->kind == AsciiValue::Kind::kStruct && !v->items.empty())
    return v->items.front().value.number().value_or(0);
  return 0;
}

uint64_t field(const AsciiBody& in, const char* name) { return number_of(in.find(name)); }
// Keeps the low 32 bits. Handlers that expect a signed value cast the result back, so 0xFFFFFFFF
// becomes -1.
uint32_t field32(const AsciiBody& in, const char* name) { return static_cast<uint32_t>(field(in, name)); }

// The elements of a counted array field.
std::vector<uint32_t> elements(const AsciiBody& in, const char* name) {
  // The length comes from the items actually present; the record's count field is not consulted. A
  // missing or misshapen field gives an empty vector.
  std::vector<uint32_t> out;
  const AsciiValue* record = in.find(name);
  if (record == nullptr || record->kind != AsciiValue::Kind::kStruct) return out;
  const AsciiValue* data = record->find("data");
  if (data == nullptr || data->kind != AsciiValue::Kind::kArray) return out;
  for (const auto& item : data->items) out.push_back(static_cast<uint32_t>(number_of(&item.value)));
  return out;
}

std::string text_of(const AsciiBody& in, const char* name) { return in.string(name).value_or(""); }

// Writes the record-around-one-number form that number_of unwraps on the way in.
void put_address(AsciiWriter& out, const char* name, uint64_t address) {
  out.begin_named_struct(name).hex64(address).end_struct();
}

// Writes the count ahead of the data. Each element is widened to 32 bits, so byte vectors come out
// as numbers and not as characters.
template <typename T>
void put_array(AsciiWriter& out, const char* name, const std::vector<T>& values) {
  const int32_t n = static_cast<int32_t>(values.size());
  out.begin_named_struct(name).named_u32("count", static_cast<uint32_t>(n)).begin_named_array("data", n);
  for (T v : values) out.hex(static_cast<uint32_t>(v));
  out.end_array().end_struct();
}

// The outcome record: id 0 with an empty text means success.
void put_einfo(AsciiWriter& out, int32_t id, const std::string& text) {
  out.begin_named_struct("einfo").named_u32("id", static_cast<uint32_t>(id)).named_string("str", text.c_str()).end_struct();
}

// The IAP work area from the RAM base the driver stored (command and result
// blocks, stack, return stub).
constexpr uint32_t kWorkAreaBytes = 292;

}  // namespace

// The arch record starts as 32 zero words, which refresh_write_rules reads as "nothing stored
// yet".
SimHost::SimHost(Target& target) : target_(target), arch_(32, 0) {
  const RamBlock& ram = target_.main_ram();
  // With 16 KiB of RAM or more, the 4096-byte buffer starts 2 KiB above the agent. From a RAM base
  // of 0x40000000 the agent is at 0x40000400 and the buffer at 0x40000C00. A smaller RAM gives
  // both the same address and the buffer 1024 bytes.
  const bool roomy = ram.bytes >= 16 * 1024;
  agentAddress_ = ram.base + 0x400;
  bufferAddress_ = ram.base + 0x400 + (roomy ? 0x800 : 0);
  bufferBytes_ = roomy ? 4096 : 1024;
  // Run once here so that the family's work area is writable before the module has stored any arch
  // words.
  refresh_write_rules();
}

// The permitted checksum write is placed relative to the buffer, so moving the buffer means
// rebuilding the rules.
void SimHost::set_buffer_area(uint32_t address, uint32_t bytes) {
  bufferAddress_ = address;
  bufferBytes_ = bytes;
  refresh_write_rules();
}

// A size of 0 means that there is no agent area and withdraws its write permission.
void SimHost::set_agent_area(uint32_t address, uint32_t bytes) {
  agentAddress_ = address;
  agentBytes_ = bytes;
  refresh_write_rules();
}

// The new words replace the old ones entirely and may be fewer than 32, which is why
// refresh_write_rules checks the size before reading each index.
void SimHost::set_arch_info(const std::vector<uint32_t>& words) {
  arch_ = words;
  refresh_write_rules();
}

void SimHost::refresh_write_rules() {
  // Permissions are added one by one below, so the old ones go first; otherwise an area that has
  // moved would stay writable at its former address.
  target_.clear_allowed_writes();
  // Detection calls the IAP ROM before the bank's record names its RAM base:
  // the family's work area (LPC546xx keeps it 256 bytes up) is allowed too.
  target_.allow_writes(target_.family().ramBase, 0x100 + kWorkAreaBytes);
  // Word 4 holds the RAM base of the IAP work area. While it is 0 or absent, no such area is
  // permitted and the target is told of one with length 0.
  const uint32_t workBase = arch_.size() > 4 ? arch_[4] : 0;
  if (workBase != 0) target_.allow_writes(workBase, kWorkAreaBytes);
  target_.set_iap_work_area(workBase, workBase != 0 ? kWorkAreaBytes : 0);
  if (agentBytes_ != 0) target_.allow_writes(agentAddress_, agentBytes_);
  // The low byte of word 12 is the offset of the vector checksum, accepted only from 1 to 31,
  // inside the 32-byte vector table. Offset 0x14 with the buffer at 0x40000C00 permits the four
  // bytes from 0x40000C14.
  const uint32_t checksumOffset = arch_.size() > 12 ? arch_[12] & 0xFF : 0;
  if (checksumOffset != 0 && checksumOffset < 32) target_.allow_writes(bufferAddress_ + checksumOffset, 4);
  // Word 7 carries the clock the module measured, in kHz; 0 stands for no measurement.
  target_.set_measured_clock_khz(arch_.size() > 7 ? arch_[7] : 0);
}

// Maps request names to handlers. The last column says whether the reply ends with an einfo
// record. Where it is false, the handler's return value goes nowhere, so a handler that can fail
// needs true here. That column also decides which functions fail_host_function accepts.
const std::vector<SimHost::Entry>& SimHost::table() {
  static const std::vector<Entry> entries = {
      {"bank_clear", &SimHost::h_bank_clear, false},
      {"block_erase_elapsed_s", &SimHost::h_block_erase_elapsed_s, false},
      {"block_touched", &SimHost::h_block_touched, false},
      {"f2_block_address", &SimHost::h_f2_block_address, false},
      {"f2_block_count", &SimHost::h_f2_block_count, false},
      {"f2_block_offset", &SimHost::h_f2_block_offset, false},
      {"f2_block_size", &SimHost::h_f2_block_size, false},
      {"f2_block_valid", &SimHost::h_f2_block_valid, false},
      {"f2_device_size", &SimHost::h_f2_device_size, false},
      {"get_agent_start_addr", &SimHost::h_get_agent_start_addr, false},
      {"get_arch_info", &SimHost::h_get_arch_info, false},
      {"get_base_address", &SimHost::h_get_base_address, false},
      {"get_bi", &SimHost::h_get_bi, false},
      {"get_blank_map", &SimHost::h_get_blank_map, false},
      {"get_block_alignment", &SimHost::h_get_block_alignment, false},
      {"get_block_buffer", &SimHost::h_get_block_buffer, false},
      {"get_block_erase_timeout_s", &SimHost::h_get_block_erase_timeout_s, false},
      {"get_chip_bits", &SimHost::h_get_chip_bits, false},
      {"get_cpu_string", &SimHost::h_get_cpu_string, false},
      {"get_device_bits", &SimHost::h_get_device_bits, false},
      {"get_page_bytes", &SimHost::h_get_page_bytes, false},
      {"get_target_ram_bytes", &SimHost::h_get_target_ram_bytes, false},
      {"get_ti", &SimHost::h_get_ti, false},
      {"get_timed_block", &SimHost::h_get_timed_block, false},
      {"is_bank_setup", &SimHost::h_is_bank_setup, false},
      {"is_big_endian", &SimHost::h_is_big_endian, false},
      {"is_shadow_bank", &SimHost::h_is_shadow_bank, false},
      {"log_message", &SimHost::h_print_string, false},
      {"mark_bank_setup", &SimHost::h_mark_bank_setup, false},
      {"print_string", &SimHost::h_print_string, false},
      {"set_arch_info", &SimHost::h_set_arch_info, false},
      {"set_big_endian", &SimHost::h_set_big_endian, false},
      {"set_block_buffer", &SimHost::h_set_block_buffer, false},
      {"set_block_erase_timeout_s", &SimHost::h_set_block_erase_timeout_s, false},
      {"set_device_ports", &SimHost::h_set_device_ports, false},
      {"set_ebr", &SimHost::h_set_ebr, false},
      {"set_erased_val", &SimHost::h_set_erased_val, false},
      {"set_status_message", &SimHost::h_nothing, false},
      {"start_block_timer", &SimHost::h_start_block_timer, false},
      {"svc_flash_version", &SimHost::h_svc_flash_version, false},
      {"target_clear_bp", &SimHost::h_target_clear_bp, false},
      {"target_pad_addr32", &SimHost::h_target_pad_addr32, false},
      {"target_ptr_bits", &SimHost::h_target_ptr_bits, true},
      {"target_read", &SimHost::h_target_read, true},
      {"target_readarray8", &SimHost::h_target_readarray8, true},
      {"target_regread", &SimHost::h_target_regread, true},
      {"target_regwrite", &SimHost::h_target_regwrite, true},
      {"target_run", &SimHost::h_target_run, true},
      {"target_set_bp", &SimHost::h_target_set_bp, true},
      {"target_write", &SimHost::h_target_write, true},
      {"target_writearray16", &SimHost::h_target_writearray16, true},
      {"target_writearray32", &SimHost::h_target_writearray32, true},
      {"target_writearray8", &SimHost::h_target_writearray8, true},
      {"unlock_blocks_enabled", &SimHost::h_unlock_blocks_enabled, false},
  };
  return entries;
}

std::vector<std::string> SimHost::function_names() {
  std::vector<std::string> names;
  for (const Entry& e : table()) names.push_back(e.name);
  return names;
}

// Returns false only when the link is down. A request that cannot be parsed or has an unknown name
// still returns true, with an empty reply.
bool SimHost::exchange(const std::string& request, std::string* reply) {
  reply->clear();
  if (linkDown_) return false;
  std::optional<AsciiBody> in = test_host::parse_ascii(request);
  if (!in) return true;
  const std::string name = in->first_word();
  // Counted before the lookup and the faults, so unknown names and requests that fail on purpose
  // are in the totals too. Unparsable text is not.
  ++messages_;
  ++calls_[name];
  if (requestHook_) requestHook_(name);
  // Tested before the handler runs, so the request that loses the link has no effect on the
  // target. The flag then makes later exchanges fail at the top.
  if (fault_due(name, true)) {
    linkDown_ = true;
    return false;
  }
  const auto& entries = table();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return name == e.name; });
  if (it == entries.end()) return true;
  AsciiWriter out;
  // The handler is skipped here as well: the module gets an error record alone and the target
  // stays as it was.
  if (fault_due(name, false)) {
    put_einfo(out, kInjectedErrorId, "injected failure of " + name);
    *reply = out.str();
    return true;
  }
  std::string error;
  const bool ok = (this->*(it->handler))(*in, out, &error);
  // Failing handlers return before they add their own fields, so a failed reply holds nothing but
  // the error record.
  if (it->einfo) put_einfo(out, ok ? 0 : kTargetErrorId, ok ? "" : error);
  *reply = out.str();
  return true;
}

// Lets a plain function pointer with a context reach the member function. The context must point
// to a SimHost, since the cast is unchecked.
bool SimHost::exchange_hook(void* host, const std::string& request, std::string* reply) {
  return static_cast<SimHost*>(host)->exchange(request, reply);
}

int64_t SimHost::calls_of(const std::string& name) const {
  // Uses find because indexing would insert an entry for a name that was never called, which a
  // const method cannot do.
  auto it = calls_.find(name);
  return it == calls_.end() ? 0 : it->second;
}

// Refuses unknown names and functions without an einfo record, which have no way to report an
// error. Calls are counted from 1, starting when the fault is added.
bool SimHost::fail_host_function(const std::string& name, int nth) {
  for (const Entry& e : table()) {
    if (name == e.name && e.einfo) {
      faults_.push_back({name, false, nth});
      return true;
    }
  }
  return false;
}

// Takes a name without checking it against the table; one that is never requested just stays
// unfired in fault_states.
void SimHost::drop_link_at(const std::string& name, int nth) { faults_.push_back({name, true, nth}); }

// Counts this call for each waiting fault of the same name and kind, and fires at most one of
// them.
bool SimHost::fault_due(const std::string& name, bool drop) {
  bool due = false;
  for (HostFault& f : faults_) {
    if (f.fired || f.drop != drop || f.name != name) continue;
    // The comparison is >= because a fault can be held back by another. With two faults both set
    // for call 1, the first fires on call 1; the second has then seen 1 but waits, and fires on
    // call 2 with 2 seen.
    if (++f.seen >= f.nth && !due) due = f.fired = true;
  }
  return due;
}

std::vector<FaultState> SimHost::fault_states() const {
  // Keeps the order in which the faults were added, so a caller can match the states to its own
  // list.
  std::vector<FaultState> out;
  for (const HostFault& f : faults_) out.push_back({f.fired, f.seen, f.nth});
  return out;
}

// ---- erase-block regions ------------------------------------------------------

const EraseRegion* SimHost::region_of(int32_t block, int32_t* index) const {
  for (const auto& [i, r] : regions_) {
    // Subtracting keeps the test free of overflow in firstBlock + blockCount. A region with first
    // block 8 and 14 blocks holds blocks 8 to 21, and block 10 gets index 2. A count of 0 matches
    // no block.
    if (block >= r.firstBlock && block - r.firstBlock < r.blockCount) {
      if (index != nullptr) *index = block - r.firstBlock;
      return &r;
    }
  }
  return nullptr;
}

// Takes the highest region end instead of adding up the counts, so gaps in the numbering are
// included. Regions 0 to 7 and 8 to 21 give 22; no regions give 0.
int32_t SimHost::block_count() const {
  int32_t n = 0;
  for (const auto& [i, r] : regions_) n = std::max(n, r.firstBlock + r.blockCount);
  return n;
}

// Adds whole blocks to the region's offset: with offset 0x8000, first block 8 and size 0x8000,
// block 10 starts at 0x8000 + 2 * 0x8000 = 0x18000. For an unknown block the outputs are left
// untouched, so callers set them to 0 beforehand.
bool SimHost::block_place(int32_t block, uint32_t* address, uint32_t* size) const {
  int32_t index = 0;
  const EraseRegion* r = region_of(block, &index);
  if (r == nullptr) return false;
  *address = static_cast<uint32_t>(r->offset) + static_cast<uint32_t>(index) * static_cast<uint32_t>(r->blockSize);
  *size = static_cast<uint32_t>(r->blockSize);
  return true;
}

const std::vector<uint8_t>& SimHost::block_buffer(int32_t block) const {
  // A lasting empty vector, so that a reference can be returned for a block without a buffer.
  static const std::vector<uint8_t> none;
  auto it = buffers_.find(block);
  return it == buffers_.end() ? none : it->second;
}

// ---- target access ------------------------------------------------------------

bool SimHost::h_target_read(const AsciiBody& in, AsciiWriter& out, std::string* error) {
  uint64_t v = 0;
  if (!target_.read(static_cast<uint32_t>(field(in, "address")), static_cast<int>(field32(in, "bits")), &v, error))
    return false;
  out.named_u64("val", v);
  return true;
}

bool SimHost::h_target_readarray8(const AsciiBody& in, AsciiWriter& out, std::string* error) {
  std::vector<uint8_t> data;
  const int32_t size = static_cast<int32_t>(field32(in, "size"));
  // A size above 0x7FFFFFFF turns negative in the cast and is refused here, before it could become
  // a huge read.
  if (size < 0) {
    *error = "negative size";
    return false;
  }
  if (!target_.read_bytes(static_cast<uint32_t>(field(in, "address")), static_cast<uint32_t>(size), &data, error))
    return false;
  put_array(out, "data", data);
  return true;
}

bool SimHost::h_target_write(const AsciiBody& in, AsciiWriter&, std::string* error) {
  // Adds no fields of its own; the einfo record that exchange appends carries the result.
  return target_.write(static_cast<uint32_t>(field(in, "address")), static_cast<int>(field32(in, "bits")),
                       field(in, "data"), error);
}

bool SimHost::h_target_writearray8(const AsciiBody& in, AsciiWriter&, std::string* error) {
  // The three array writers differ only in the element width passed on, in bytes: 1, 2 or 4.
  return target_.write_elements(static_cast<uint32_t>(field(in, "address")), 1, elements(in, "data"), error);
}
bool SimHost::h_target_writearray16(const AsciiBody& in, AsciiWriter&, std::string* error) {
  return target_.write_elements(static_cast<uint32_t>(field(in, "address")), 2, elements(in, "data"), error);
}
bool SimHost::h_target_writearray32(const AsciiBody& in, AsciiWriter&, std::string* error) {
  return target_.write_elements(static_cast<uint32_t>(field(in, "address")), 4, elements(in, "data"), error);
}

bool SimHost::h_target_regread(const AsciiBody& in, AsciiWriter& out, std::string* error) {
  uint64_t v = 0;
  if (!target_.reg_read(text_of(in, "regname"), &v, error)) return false;
  out.named_u64("val", v);
  return true;
}

bool SimHost::h_target_regwrite(const AsciiBody& in, AsciiWriter&, std::string* error) {
  return target_.reg_write(text_of(in, "regname"), field(in, "data"), error);
}

bool SimHost::h_target_set_bp(const AsciiBody& in, AsciiWriter& out, std::string* error) {
  const int32_t id = target_.set_breakpoint(static_cast<uint32_t>(field(in, "address")),
                                            static_cast<int>(field32(in, "bits")), error);
  // A negative id means that the target refused the breakpoint. Otherwise the module hands the id
  // back as bpid in target_clear_bp.
  if (id < 0) return false;
  out.named_u32("id", static_cast<uint32_t>(id));
  return true;
}

bool SimHost::h_target_clear_bp(const AsciiBody& in, AsciiWriter&, std::string*) {
  target_.clear_breakpoint(static_cast<int32_t>(field32(in, "bpid")));
  return true;
}

bool SimHost::h_target_pad_addr32(const AsciiBody& in, AsciiWriter& out, std::string*) {
  // Wraps a plain 32-bit number in an address record, with the upper bits zero.
  put_address(out, "address", field32(in, "addr32"));
  return true;
}

bool SimHost::h_target_ptr_bits(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u32("bits", 32);
  return true;
}

bool SimHost::h_target_run(const AsciiBody& in, AsciiWriter&, std::string* error) {
  // The run parameters sit in a nested record. Without it the call fails, but a single missing
  // member reads as 0.
  const AsciiValue* agent = in.find("agent");
  if (agent == nullptr || agent->kind != AsciiValue::Kind::kStruct) {
    *error = "target_run without an agent record";
    return false;
  }
  RunRequest r;
  r.start = static_cast<uint32_t>(number_of(agent->find("start_addr")));
  r.finish = static_cast<uint32_t>(number_of(agent->find("finish_addr")));
  r.agentSize = static_cast<uint32_t>(number_of(agent->find("agent_size")));
  r.safeBegin = static_cast<uint32_t>(number_of(agent->find("safe_begin")));
  r.safeLength = static_cast<uint32_t>(number_of(agent->find("safe_length")));
  r.timeoutMs = static_cast<uint32_t>(number_of(agent->find("timeout_ms")));
  return target_.run(r, error);
}

// ---- printing and handles -----------------------------------------------------

bool SimHost::h_print_string(const AsciiBody& in, AsciiWriter&, std::string*) {
  PrintedText t{text_of(in, "str"), field32(in, "error") != 0, field32(in, "verbose_only") != 0};
  // Stored before the hook is called, so a hook that looks at the printed texts finds this one
  // among them.
  printed_.push_back(t);
  if (printHook_) printHook_(t);
  return true;
}

// For requests that are accepted without effect; the caller receives an empty reply.
bool SimHost::h_nothing(const AsciiBody&, AsciiWriter&, std::string*) { return true; }

bool SimHost::h_unlock_blocks_enabled(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u32("unlock", 0);
  return true;
}

bool SimHost::h_get_ti(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u64("ti", kTargetHandle);
  return true;
}

bool SimHost::h_get_bi(const AsciiBody& in, AsciiWriter& out, std::string*) {
  // Only bank 0 exists, so any other number gets a null handle.
  out.named_u64("bi", field32(in, "bank") == 0 ? kBankHandle : 0);
  return true;
}

// ---- bank state -----------------------------------------------------------------

bool SimHost::h_get_arch_info(const AsciiBody&, AsciiWriter& out, std::string*) {
  put_array(out, "arch_info", arch_);
  return true;
}

bool SimHost::h_set_arch_info(const AsciiBody& in, AsciiWriter&, std::string*) {
  // Goes through the public setter so that the write permissions follow the new words before the
  // next request arrives.
  set_arch_info(elements(in, "arch_info"));
  return true;
}

bool SimHost::h_set_device_ports(const AsciiBody& in, AsciiWriter&, std::string*) {
  // Both widths are returned unchanged by get_device_bits and get_chip_bits.
  deviceWidth_ = static_cast<int32_t>(field32(in, "device_width"));
  chipWidth_ = static_cast<int32_t>(field32(in, "chip_width"));
  return true;
}

bool SimHost::h_get_base_address(const AsciiBody&, AsciiWriter& out, std::string*) {
  // Flash starts at address 0 on the simulated bank, which is why block offsets and block
  // addresses agree.
  put_address(out, "base_address", 0);
  return true;
}

bool SimHost::h_get_chip_bits(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u32("chip_bits", static_cast<uint32_t>(chipWidth_));
  return true;
}

bool SimHost::h_get_device_bits(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u32("device_bits", static_cast<uint32_t>(deviceWidth_));
  return true;
}

bool SimHost::h_mark_bank_setup(const AsciiBody&, AsciiWriter&, std::string*) {
  // Stays set until bank_clear, so the module can see whether the bank has already been described.
  setup_ = true;
  return true;
}

bool SimHost::h_is_bank_setup(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u32("setup", setup_ ? 1 : 0);
  return true;
}

bool SimHost::h_get_block_erase_timeout_s(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u32("timeout_s", static_cast<uint32_t>(eraseTimeoutS_));
  return true;
}

bool SimHost::h_set_block_erase_timeout_s(const AsciiBody& in, AsciiWriter&, std::string*) {
  eraseTimeoutS_ = static_cast<int32_t>(field32(in, "timeout_s"));
  return true;
}

bool SimHost::h_get_timed_block(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u32("block", static_cast<uint32_t>(timedBlock_));
  return true;
}

bool SimHost::h_start_block_timer(const AsciiBody& in, AsciiWriter&, std::string*) {
  // Remembers only which block was started, not when; get_timed_block returns it.
  timedBlock_ = static_cast<int32_t>(field32(in, "block"));
  return true;
}

bool SimHost::h_block_erase_elapsed_s(const AsciiBody&, AsciiWriter& out, std::string*) {
  // With no start time kept, the elapsed time is reported as 0 for whichever block was started.
  out.named_u32("elapsed_s", 0);
  return true;
}

bool SimHost::h_set_ebr(const AsciiBody& in, AsciiWriter&, std::string*) {
  EraseRegion r;
  r.offset = static_cast<int32_t>(field32(in, "offset"));
  r.firstBlock = static_cast<int32_t>(field32(in, "first_block"));
  r.blockCount = static_cast<int32_t>(field32(in, "block_count"));
  r.blockSize = static_cast<int32_t>(field32(in, "block_size"));
  r.valid = field32(in, "valid") != 0;
  r.pageBytes = static_cast<int32_t>(field32(in, "page_bytes"));
  // Stored under the index the module sends, so sending the same index again replaces that region.
  regions_[static_cast<int32_t>(field32(in, "i"))] = r;
  return true;
}

bool SimHost::h_bank_clear(const AsciiBody&, AsciiWriter&, std::string*) {
  // Forgets the regions, the block buffers and the setup mark. The arch words, widths and timeout
  // are kept, and the regions have to be sent again before block queries find anything.
  regions_.clear();
  buffers_.clear();
  setup_ = false;
  return true;
}

bool SimHost::h_block_touched(const AsciiBody& in, AsciiWriter& out, std::string*) {
  // A block counts as touched once a buffer has been stored for it since the last bank_clear, even
  // an empty one.
  out.named_u32("touched", buffers_.count(static_cast<int32_t>(field32(in, "block"))) ? 1 : 0);
  return true;
}

bool SimHost::h_is_shadow_bank(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u32("shadow", 0);
  return true;
}

bool SimHost::h_get_block_alignment(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u32("block_alignment", 4);
  return true;
}

bool SimHost::h_get_agent_start_addr(const AsciiBody&, AsciiWriter& out, std::string*) {
  // Reports the area fixed by the constructor or set_agent_area, the same one refresh_write_rules
  // opens for writing; get_target_ram_bytes gives its size.
  put_address(out, "addr", agentAddress_);
  return true;
}

bool SimHost::h_get_target_ram_bytes(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u32("bytes", agentBytes_);
  return true;
}

bool SimHost::h_get_cpu_string(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_string("cpu_string", target_.family().cpuString);
  return true;
}

bool SimHost::h_set_big_endian(const AsciiBody& in, AsciiWriter&, std::string*) {
  bigEndian_ = field32(in, "big_endian") != 0;
  return true;
}

bool SimHost::h_is_big_endian(const AsciiBody&, AsciiWriter& out, std::string*) {
  // The LPC parts are little-endian whatever the host was told.
  out.named_u32("big_endian", 0);
  return true;
}

bool SimHost::h_get_block_buffer(const AsciiBody& in, AsciiWriter& out, std::string*) {
  // A block without a buffer yields an empty array and a bytes_copied of 0, not an error.
  const std::vector<uint8_t>& data = block_buffer(static_cast<int32_t>(field32(in, "block")));
  put_array(out, "buffer", data);
  out.named_u32("bytes_copied", static_cast<uint32_t>(data.size()));
  return true;
}

bool SimHost::h_set_block_buffer(const AsciiBody& in, AsciiWriter& out, std::string*) {
  std::vector<uint8_t> data;
  for (uint32_t v : elements(in, "buffer")) data.push_back(static_cast<uint8_t>(v));
  // The size is written before the vector is moved into the map, since a moved-from vector no
  // longer holds it.
  out.named_u32("bytes_copied", static_cast<uint32_t>(data.size()));
  buffers_[static_cast<int32_t>(field32(in, "block"))] = std::move(data);
  return true;
}

bool SimHost::h_f2_block_offset(const AsciiBody& in, AsciiWriter& out, std::string*) {
  uint32_t address = 0, size = 0;
  // The result is ignored on purpose: for an unknown block the offset stays 0. That equals the
  // offset of a block at the start of flash, so f2_block_valid is what tells them apart.
  block_place(static_cast<int32_t>(field32(in, "block")), &address, &size);
  out.named_u32("offset", address);
  return true;
}

bool SimHost::h_f2_block_address(const AsciiBody& in, AsciiWriter& out, std::string*) {
  uint32_t address = 0, size = 0;
  if (!block_place(static_cast<int32_t>(field32(in, "block")), &address, &size)) {
    // All ones marks an unknown block, because address 0 belongs to a real one.
    put_address(out, "address", ~0ull);
    return true;
  }
  put_address(out, "address", address);
  return true;
}

bool SimHost::h_f2_block_size(const AsciiBody& in, AsciiWriter& out, std::string*) {
  uint32_t address = 0, size = 0;
  // An unknown block gets size 0 through the initial values above.
  block_place(static_cast<int32_t>(field32(in, "block")), &address, &size);
  out.named_u32("size", size);
  return true;
}

bool SimHost::h_f2_block_valid(const AsciiBody& in, AsciiWriter& out, std::string*) {
  const EraseRegion* r = region_of(static_cast<int32_t>(field32(in, "block")), nullptr);
  // Two cases give 0: a block outside the regions, and one whose region was sent with valid as 0.
  out.named_u32("valid", r != nullptr && r->valid ? 1 : 0);
  return true;
}

bool SimHost::h_f2_block_count(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u32("count", static_cast<uint32_t>(block_count()));
  return true;
}

bool SimHost::h_f2_device_size(const AsciiBody&, AsciiWriter& out, std::string*) {
  // Adds up the regions, so gaps between them do not count, while regions marked invalid do. 8
  // blocks of 0x1000 and 14 of 0x8000 give 0x8000 + 0x70000 = 0x78000.
  uint32_t total = 0;
  for (const auto& [i, r] : regions_)
    total += static_cast<uint32_t>(r.blockCount) * static_cast<uint32_t>(r.blockSize);
  out.named_u32("size", total);
  return true;
}

bool SimHost::h_svc_flash_version(const AsciiBody&, AsciiWriter& out, std::string*) {
  out.named_u32("version", 1);
  return true;
}

bool SimHost::h_set_erased_val(const AsciiBody& in, AsciiWriter&, std::string*) {
  erasedVal_ = static_cast<int32_t>(field32(in, "e_val"));
  return true;
}

bool SimHost::h_get_blank_map(const AsciiBody&, AsciiWriter& out, std::string*) {
  // The empty map gives the module no block that it could take as known to be blank.
  put_array(out, "buffer", std::vector<uint8_t>());
  out.named_u32("bytes_copied", 0);
  return true;
}

bool SimHost::h_get_page_bytes(const AsciiBody& in, AsciiWriter& out, std::string*) {
  const EraseRegion* r = region_of(static_cast<int32_t>(field32(in, "block")), nullptr);
  // The page size belongs to the region, so its blocks share one value; an unknown block gets 0.
  out.named_u32("page_bytes", r != nullptr ? static_cast<uint32_t>(r->pageBytes) : 0);
  return true;
}

}  // namespace sim
