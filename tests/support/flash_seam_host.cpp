/*
 * Stands in for the debugger side of the flash driver inside a test process. Each host call
 * arrives at SeamHost::exchange as text; BodyReader splits it into a Request, which is logged, and
 * the answer is a canned reply if one was set, otherwise one built by answer() from the host's
 * public fields, the scripted failures and the TargetCore. The constructor hooks the host into two
 * process-wide places, the exchange callback and currentFlashServer, and the destructor takes it
 * out again, so a host must be alive before the driver under test makes its first call.
 */
#include "support/flash_seam_host.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_host_seam.h"
#include "services/flash/flashdriver_server.h"

namespace {

class TestServer : public FlashDriver_Server {
 public:
  explicit TestServer(SeamHost* host) : FlashDriver_Server(nullptr, 0, 0), host_(host) {}
  uint64_t lpc2k_block_crc_hook(uint64_t bi, int32_t) override {
    ++host_->block_crc_hook_calls;
    return bi;
  }

 private:
  SeamHost* host_;
};

// Reads the ascii fields of a request body into req, field paths joined by '.'.
class BodyReader {
 public:
  BodyReader(const std::string& body, SeamHost::Request* req) : s_(body), req_(req) {}
  // The empty prefix leaves top-level keys bare: "target_run agent:{ timeout_ms:0x64 }" gives the
  // name target_run and fields["agent.timeout_ms"] = "0x64".
  void parse() {
    req_->name = word();
    fields("");
  }

 private:
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  std::string word() {
    skip();
    size_t start = i_;
    while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) && s_[i_] != ':' &&
           s_[i_] != '}' && s_[i_] != ']')
      ++i_;
    return s_.substr(start, i_ - start);
  }
  void fields(const std::string& prefix) {
    for (;;) {
      skip();
      // A closing brace is left unread, since value() opened the struct and steps over its end.
      if (i_ >= s_.size() || s_[i_] == '}') return;
      const std::string key = word();
      if (i_ >= s_.size() || s_[i_] != ':') return;  // not a field
      ++i_;
      value(prefix + key);
    }
  }
  void value(const std::string& path) {
    skip();
    if (i_ >= s_.size()) return;
    if (s_[i_] == '{') {
      ++i_;
      skip();
      // Field names must not start with a digit, or a struct would be taken for an address.
      // address:{ 0x4000 } is stored as plain "0x4000" under its own path, so number() can read
      // it.
      if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
        req_->fields[path] = word();  // an address: one unnamed number
      } else {
        fields(path + ".");
      }
      skip();
      if (i_ < s_.size() && s_[i_] == '}') ++i_;
    } else if (s_[i_] == '"') {
      std::string text;
      for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
        text += s_[i_];
      }
      // On an unterminated text this leaves i_ one past the end, so later tests have to be i_ >=
      // s_.size(), not ==.
      ++i_;
      req_->fields[path] = text;
    } else if (s_[i_] == '(') {
      while (i_ < s_.size() && s_[i_] != '[') ++i_;
      ++i_;
      for (;;) {
        skip();
        if (i_ >= s_.size() || s_[i_] == ']') break;
        req_->data.push_back(std::strtoull(word().c_str(), nullptr, 0));
      }
      ++i_;
    } else {
      req_->fields[path] = word();
    }
  }

  const std::string& s_;
  SeamHost::Request* req_;
  size_t i_ = 0;
};

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string einfo_of(int32_t id, const std::string& text) {
  // Going through uint32_t writes -1 as 0xffffffff, not as sixteen digits.
  return "einfo:{ id:" + hex(static_cast<uint32_t>(id)) + " str:\"" + text + "\" } ";
}

void put_units(TargetCore* core, uint64_t address, const std::vector<uint64_t>& units, int bytes) {
  for (uint64_t unit : units) {
    uint8_t raw[4];
    for (int i = 0; i < bytes; ++i) {
      // For 0x1234 in two bytes, a big-endian core gets 12 34 and a little-endian one 34 12.
      raw[i] = static_cast<uint8_t>(unit >> (8 * (core->big_endian() ? bytes - 1 - i : i)));
    }
    core->write(address, raw, bytes);
    address += bytes;
  }
}

}  // namespace

void ScriptedCore::write(uint64_t address, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) memory_[address + i] = data[i];
}

void ScriptedCore::read(uint64_t address, uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    auto it = memory_.find(address + i);
    data[i] = it != memory_.end() ? it->second : 0;
  }
}

bool ScriptedCore::reg_write(const std::string& name, uint64_t value) {
  regs[name] = value;
  return true;
}

bool ScriptedCore::reg_read(const std::string& name, uint64_t* value) {
  auto it = regs.find(name);
  *value = it != regs.end() ? it->second : 0;
  return true;
}

// No code is executed. pc_after_run is applied after regs_after_run, so it wins over a "pc" in
// that map; with no breakpoint and no pc_after_run, pc stays as the map or an earlier write left
// it.
void ScriptedCore::run(uint64_t, const std::vector<uint64_t>& bps, uint32_t) {
  for (const auto& reg : regs_after_run) regs[reg.first] = reg.second;
  if (has_pc_after_run) {
    regs["pc"] = pc_after_run;
  } else if (!bps.empty()) {
    regs["pc"] = bps.front();
  }
}

uint64_t SeamHost::Request::number(const std::string& field) const {
  auto it = fields.find(field);
  return it != fields.end() ? std::strtoull(it->second.c_str(), nullptr, 0) : 0;
}

const std::string& SeamHost::Request::text(const std::string& field) const {
  static const std::string kNone;
  auto it = fields.find(field);
  return it != fields.end() ? it->second : kNone;
}

SeamHost::SeamHost(TargetCore* target) : core(target), server_(new TestServer(this)) {
  saved_server_ = currentFlashServer;
  currentFlashServer = server_;
  flash_set_host_exchange(&SeamHost::exchange, this);
}

// The global is pointed back before the server is released, so it does not name a released object.
// The exchange is cleared rather than restored, so an outer host would lose its hook.
SeamHost::~SeamHost() {
  flash_set_host_exchange(nullptr, nullptr);
  currentFlashServer = static_cast<FlashDriver_server_Impl*>(saved_server_);
  server_->release();
}

// A later call with the same key replaces the earlier one. Addresses in a key must be spelled as
// hex() does: lowercase, no leading zeros.
void SeamHost::fail(const std::string& what, int32_t id, const std::string& text) {
  failures_[what] = {id, text};
}

void SeamHost::reply(const std::string& name, const std::string& body) { replies_[name] = body; }

// The pointers go into log, so the next request may leave them dangling.
std::vector<const SeamHost::Request*> SeamHost::requests(const std::string& name) const {
  std::vector<const Request*> out;
  for (const Request& r : log) {
    if (name.empty() || r.name == name) out.push_back(&r);
  }
  return out;
}

std::vector<std::string> SeamHost::calls() const {
  std::vector<std::string> out;
  for (const Request& r : log) {
    const std::string& reg = r.text("regname");
    if (r.name == "target_read" || r.name == "target_write") {
      out.push_back(r.name + " " + hex(r.number("address")));
    } else {
      out.push_back(reg.empty() ? r.name : r.name + " " + reg);
    }
  }
  return out;
}

bool SeamHost::exchange(void* context, const std::string& body, std::string* reply) {
  auto* host = static_cast<SeamHost*>(context);
  Request request;
  BodyReader(body, &request).parse();
  host->log.push_back(request);
  // With link_lasts at 2, two requests are answered and the count falls to 0, where it stays; a
  // negative value passes both tests untouched.
  if (host->link_lasts == 0) return false;
  if (host->link_lasts > 0) --host->link_lasts;
  auto scripted = host->replies_.find(request.name);
  *reply = scripted != host->replies_.end() ? scripted->second : host->answer(host->log.back());
  return true;
}

std::string SeamHost::answer(const Request& r) {
  int32_t id = 0;
  std::string text;
  for (const std::string& key :
       {r.name, r.name + " " + r.text("regname"), r.name + " " + hex(r.number("address"))}) {
    // Keys run from general to specific and the last match wins, so a failure with id 0 for one
    // address lets that address through while the rest of the function fails.
    auto it = failures_.find(key);
    if (it != failures_.end()) std::tie(id, text) = it->second;
  }
  const std::string einfo = einfo_of(id, text);
  const std::string& n = r.name;
  if (n == "get_ti") return "ti:" + hex(ti) + " ";
  if (n == "get_cpu_string") return "cpu_string:\"" + cpu_string + "\" ";
  if (n == "is_big_endian") return std::string("big_endian:") + (core->big_endian() ? "0x1 " : "0x0 ");
  if (n == "get_agent_start_addr") return "addr:{ " + hex(agent_start) + " } ";
  if (n == "get_target_ram_bytes") return "bytes:" + hex(static_cast<uint32_t>(ram_bytes)) + " ";
  if (n == "get_device_bits") return "device_bits:" + hex(static_cast<uint32_t>(device_bits)) + " ";
  if (n == "f2_block_address") return "address:{ " + hex(block_address) + " } ";
  if (n == "f2_block_size") return "size:" + hex(block_size) + " ";
  if (n == "target_set_bp") {
    // Ids start at 1, so 0x0 never names a breakpoint that was set.
    if (id != 0) return einfo + "id:0x0 ";
    const int32_t bp = next_bp_++;
    breakpoints[bp] = r.number("address");
    return einfo + "id:" + hex(static_cast<uint32_t>(bp)) + " ";
  }
  if (n == "target_clear_bp") {
    breakpoints.erase(static_cast<int32_t>(r.number("bpid")));
    return "";
  }
  if (n == "target_writearray16" || n == "target_writearray32") {
    if (id == 0) put_units(core, r.number("address"), r.data, n == "target_writearray16" ? 2 : 4);
    return einfo;
  }
  if (n == "target_readarray8") {
    if (id != 0) return "data:{ count:0x0 data:(0x0 )[  ] } " + einfo;  // nothing read
    const auto size = static_cast<size_t>(r.number("size"));
    std::vector<uint8_t> bytes(size);
    core->read(r.number("address"), bytes.data(), size);
    std::string out = "data:{ count:" + hex(size) + " data:(" + hex(size) + " )[ ";
    for (uint8_t b : bytes) out += hex(b) + " ";
    return out + " ] } " + einfo;
  }
  if (n == "target_read") return einfo + "val:" + hex(id == 0 ? io[r.number("address")] : 0) + " ";
  if (n == "target_write") {
    if (id == 0) io[r.number("address")] = r.number("data");
    return einfo;
  }
  if (n == "target_regread") {
    uint64_t value = 0;
    // The core is read even when a failure is scripted, and the value goes out beside the error;
    // the register write below skips the core in that case.
    if (!core->reg_read(r.text("regname"), &value) && id == 0) {
      return einfo_of(-1, "no register " + r.text("regname")) + "val:0x0 ";
    }
    return einfo + "val:" + hex(value) + " ";
  }
  if (n == "target_regwrite") {
    if (id == 0 && !core->reg_write(r.text("regname"), r.number("data"))) {
      return einfo_of(-1, "no register " + r.text("regname"));
    }
    return einfo;
  }
  if (n == "target_run") {
    if (id == 0) {
      std::vector<uint64_t> bps;
      // The map is walked by id, so ScriptedCore stops at the oldest breakpoint still set, not at
      // the lowest address.
      for (const auto& bp : breakpoints) bps.push_back(bp.second);
      core->run(r.number("agent.start_addr"), bps, static_cast<uint32_t>(r.number("agent.timeout_ms")));
    }
    return einfo;
  }
  // Any other function succeeds with id 0 unless a failure was scripted for it.
  return einfo;
}
