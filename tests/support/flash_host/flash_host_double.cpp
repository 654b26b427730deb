/*
 * Answers the flash driver's requests from a table of functions keyed by host-function name. Each
 * request text enters through exchange(), which parses it, logs it and settles the outcome in a
 * fixed order: transport failure, fixed reply, and last the table's answer with any scripted error
 * already filled in. The answers read the request through its field-path helpers, work on the
 * HostState of the double or on the HostTarget behind it, and write the reply. The log is shared
 * state: nth-call scripting counts from it, so a request has to be logged before its error is
 * looked up.
 */
#include "support/flash_host/flash_host_double.h"

#include <cstdio>
#include <utility>

#include <gtest/gtest.h>

#include "services/flash/flashdriver_host_seam.h"

namespace flash_host {
namespace {

using test_host::AsciiValue;
using test_host::AsciiWriter;

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Walks the path one dotted part at a time, the first looked up in the body and each later one in
// the value just found: "agent.timeout_ms" finds agent, then timeout_ms inside it. A missing part
// ends the walk with null, so callers must test the result.
const AsciiValue* field(const test_host::AsciiBody& body, std::string_view path) {
  const AsciiValue* value = nullptr;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    const std::string_view part = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    value = value == nullptr ? body.find(part) : value->find(part);
    if (value == nullptr || dot == std::string_view::npos) return value;
    start = dot + 1;
  }
}

// Goes depth first, so the elements of several arrays end up in one list in the order sent. An
// element that is no number adds 0, which keeps the positions of those after it.
void collect_arrays(const std::vector<test_host::AsciiItem>& items, std::vector<uint64_t>* out) {
  for (const auto& item : items) {
    if (item.value.kind == AsciiValue::Kind::kArray) {
      for (const auto& element : item.value.items) out->push_back(element.value.number().value_or(0));
    } else if (item.value.kind == AsciiValue::Kind::kStruct) {
      collect_arrays(item.value.items, out);
    }
  }
}

void einfo(AsciiWriter& w, const HostError& e) {
  w.begin_named_struct("einfo").named_u32("id", static_cast<uint32_t>(e.id));
  w.named_string("str", e.text.c_str()).end_struct();
}

// The answers, by host function. Descriptions come from the host's state,
// target accesses go to the target; a scripted error stops the access it
// stands for.
using Entry = std::pair<const char*, void (*)(FlashHostDouble&, const Request&, HostError&, AsciiWriter&)>;
// The lambdas capture nothing, which lets them convert to the plain function pointers of Entry;
// all state comes in through the arguments. The HostError already holds the scripted error, if
// any, when an answer starts.
const Entry kAnswers[] = {
    // ---- what the host describes
    {"get_ti", [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) { w.named_u64("ti", h.ti); }},
    {"get_bi", [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) { w.named_u64("bi", h.bi); }},
    {"get_cpu_string",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) {
       w.named_string("cpu_string", h.cpu_string.c_str());
     }},
    {"is_big_endian",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) {
       w.named_u32("big_endian", h.target->big_endian() ? 1 : 0);
     }},
    {"get_agent_start_addr",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) {
       w.begin_named_struct("addr").hex64(h.agent_start).end_struct();
     }},
    {"get_target_ram_bytes",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) {
       w.named_u32("bytes", static_cast<uint32_t>(h.ram_bytes));
     }},
    {"get_device_bits",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) {
       w.named_u32("device_bits", static_cast<uint32_t>(h.device_bits));
     }},
    {"get_chip_bits",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) {
       w.named_u32("chip_bits", static_cast<uint32_t>(h.chip_bits));
     }},
    {"get_base_address",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) {
       w.begin_named_struct("base_address").hex64(h.base_address).end_struct();
     }},
    {"f2_block_address",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) {
       w.begin_named_struct("address").hex64(h.block_address).end_struct();
     }},
    {"f2_block_size",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) { w.named_u32("size", h.block_size); }},

    // ---- what the host keeps for the driver
    {"is_bank_setup",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) {
       w.named_u32("setup", h.bank_setup ? 1 : 0);
     }},
    {"mark_bank_setup",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter&) {
       ++h.marks;
       h.bank_setup = true;
     }},
    {"get_arch_info",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) {
       w.begin_named_struct("arch_info").named_u32("count", static_cast<uint32_t>(h.arch_reply_words));
       w.begin_named_array("data", h.arch_reply_words);
       for (int32_t i = 0; i < h.arch_reply_words; ++i) w.hex(h.arch_info[static_cast<size_t>(i)]);
       w.end_array().end_struct();
     }},
    {"set_arch_info",
     [](FlashHostDouble& h, const Request& r, HostError&, AsciiWriter&) {
       // Zeroing all 32 words first means a shorter request leaves no old words behind; of 40
       // words sent, the last 8 are dropped.
       h.arch_info.assign(32, 0);
       for (size_t i = 0; i < r.data.size() && i < 32; ++i) h.arch_info[i] = static_cast<uint32_t>(r.data[i]);
     }},
    {"set_device_ports",
     [](FlashHostDouble& h, const Request& r, HostError&, AsciiWriter&) {
       h.device_ports[0] = static_cast<int32_t>(r.number("device_width"));
       h.device_ports[1] = static_cast<int32_t>(r.number("chip_width"));
     }},
    {"get_block_buffer",
     [](FlashHostDouble& h, const Request&, HostError&, AsciiWriter& w) {
       const auto n = static_cast<int32_t>(h.block_buffer.size());
       w.begin_named_struct("buffer").named_u32("count", static_cast<uint32_t>(n)).begin_named_array("data", n);
       for (uint8_t b : h.block_buffer) w.hex(b);
       // A claimed count lets bytes_copied disagree with the array: with 256 bytes held and 100
       // claimed, all 256 are sent and bytes_copied says 100.
       const int32_t claimed = h.block_bytes_claimed >= 0 ? h.block_bytes_claimed : n;
       w.end_array().end_struct().named_u32("bytes_copied", static_cast<uint32_t>(claimed));
     }},
    {"set_block_buffer",
     [](FlashHostDouble& h, const Request& r, HostError&, AsciiWriter& w) {
       h.block_buffer.assign(r.data.begin(), r.data.end());
       w.named_u32("bytes_copied", static_cast<uint32_t>(r.data.size()));
     }},
    {"set_ebr",
     [](FlashHostDouble& h, const Request& r, HostError&, AsciiWriter&) {
       auto n = [&](const char* f) { return static_cast<int32_t>(r.number(f)); };
       h.regions.push_back({n("i"), n("offset"), n("first_block"), n("block_count"), n("block_size"),
                            n("valid") != 0, n("page_bytes")});
     }},
    {"print_string",
     [](FlashHostDouble& h, const Request& r, HostError&, AsciiWriter&) {
       h.prints.push_back(
           {r.body.string("str").value_or(""), r.number("error") != 0, r.number("verbose_only") != 0});
     }},
    {"target_set_bp",
     [](FlashHostDouble& h, const Request& r, HostError& e, AsciiWriter& w) {
       // Ids start at 1, so a failed call answers with id 0, sets no breakpoint and uses up no id.
       int32_t id = 0;
       if (e.id == 0) {
         id = h.next_bp++;
         h.breakpoints[id] = r.number("address");
       }
       einfo(w, e);
       w.named_u32("id", static_cast<uint32_t>(id));
     }},
    {"target_clear_bp",
     [](FlashHostDouble& h, const Request& r, HostError&, AsciiWriter&) {
       h.breakpoints.erase(static_cast<int32_t>(r.number("bpid")));
     }},

    // ---- the target
    {"target_read",
     [](FlashHostDouble& h, const Request& r, HostError& e, AsciiWriter& w) {
       uint64_t value = 0;
       // The target is read whatever e holds. A scripted error takes precedence over the target's
       // own, and with either one val goes out as 0.
       HostError access = h.target->read(r.number("address"), static_cast<uint32_t>(r.number("bits")), &value);
       if (e.id == 0) e = std::move(access);
       einfo(w, e);
       w.named_u64("val", e.id != 0 ? 0 : value);
     }},
    {"target_write",
     [](FlashHostDouble& h, const Request& r, HostError& e, AsciiWriter& w) {
       if (e.id == 0) {
         e = h.target->write(r.number("address"), static_cast<uint32_t>(r.number("bits")), r.number("data"));
       }
       einfo(w, e);
     }},
    {"target_writearray16",
     [](FlashHostDouble& h, const Request& r, HostError& e, AsciiWriter& w) {
       if (e.id == 0) e = h.target->write_units(r.number("address"), r.data, 2);
       einfo(w, e);
     }},
    {"target_writearray32",
     [](FlashHostDouble& h, const Request& r, HostError& e, AsciiWriter& w) {
       if (e.id == 0) e = h.target->write_units(r.number("address"), r.data, 4);
       einfo(w, e);
     }},
    {"target_readarray8",
     [](FlashHostDouble& h, const Request& r, HostError& e, AsciiWriter& w) {
       std::vector<uint8_t> bytes;
       if (e.id == 0) {
         bytes.resize(static_cast<size_t>(r.number("size")));
         e = h.target->read_bytes(r.number("address"), bytes.data(), bytes.size());
         // A failed read may have filled part of the buffer; clearing it makes the reply carry
         // count 0 and an empty array beside the error.
         if (e.id != 0) bytes.clear();  // nothing read
       }
       const auto n = static_cast<int32_t>(bytes.size());
       w.begin_named_struct("data").named_u32("count", static_cast<uint32_t>(n)).begin_named_array("data", n);
       for (uint8_t b : bytes) w.hex(b);
       w.end_array().end_struct();
       einfo(w, e);
     }},
    {"target_regread",
     [](FlashHostDouble& h, const Request& r, HostError& e, AsciiWriter& w) {
       uint64_t value = 0;
       HostError access = h.target->reg_read(r.text("regname"), &value);
       if (e.id == 0 && access.id != 0) {
         e = std::move(access);
         value = 0;
       }
       einfo(w, e);
       w.named_u64("val", value);
     }},
    {"target_regwrite",
     [](FlashHostDouble& h, const Request& r, HostError& e, AsciiWriter& w) {
       if (e.id == 0) e = h.target->reg_write(r.text("regname"), r.number("data"));
       einfo(w, e);
     }},
    {"target_run",
     [](FlashHostDouble& h, const Request& r, HostError& e, AsciiWriter& w) {
       if (e.id == 0) {
         std::vector<uint64_t> bps;
         // The map is ordered by id and ids are handed out in rising order, so the addresses come
         // out in the order they were set.
         for (const auto& bp : h.breakpoints) bps.push_back(bp.second);
         h.target->run({r.number("agent.start_addr"), r.number("agent.finish_addr"),
                        static_cast<uint32_t>(r.number("agent.timeout_ms"))},
                       bps);
       }
       einfo(w, e);
     }},
};

}  // namespace

uint64_t Request::number(std::string_view path) const {
  const AsciiValue* value = field(body, path);
  if (value == nullptr) return 0;
  // Only a struct whose first item is unnamed is unwrapped, so {0x1000} gives 0x1000. The test for
  // empty has to come before items[0] is looked at.
  if (value->kind == AsciiValue::Kind::kStruct && !value->items.empty() && !value->items[0].named) {
    value = &value->items[0].value;  // an address: one unnamed number
  }
  return value->number().value_or(0);
}

std::string Request::text(std::string_view path) const {
  const AsciiValue* value = field(body, path);
  const bool written = value != nullptr && (value->kind == AsciiValue::Kind::kString ||
                                            value->kind == AsciiValue::Kind::kToken);
  return written ? value->text : "";
}

FlashHostDouble::FlashHostDouble(HostTarget* behind) : target(behind) {
  for (const Entry& entry : kAnswers) answers[entry.first] = entry.second;
  flash_set_host_exchange(&FlashHostDouble::exchange, this);
}

// The seam holds a pointer to this object, so it has to be cleared before the object goes. An
// earlier host is not put back.
FlashHostDouble::~FlashHostDouble() { flash_set_host_exchange(nullptr, nullptr); }

void FlashHostDouble::error_record_only(FlashHostDouble&, const Request&, HostError& error,
                                        AsciiWriter& reply) {
  einfo(reply, error);
}

void FlashHostDouble::fail(const std::string& what, int32_t id, const std::string& text, int32_t nth) {
  failures[what] = {id, text, nth};
}

// The pointers point into log, so the next request may leave them dangling when the vector grows;
// use them before the driver runs on.
std::vector<const Request*> FlashHostDouble::requests(const std::string& name) const {
  std::vector<const Request*> out;
  for (const Request& r : log) {
    if (name.empty() || r.name == name) out.push_back(&r);
  }
  return out;
}

// Requests that failed in the transport count too, since they are logged as well. An empty name is
// no wildcard here, unlike in requests().
int32_t FlashHostDouble::count(const std::string& name) const {
  int32_t n = 0;
  for (const Request& r : log) n += r.name == name;
  return n;
}

std::vector<std::string> FlashHostDouble::names() const {
  std::vector<std::string> out;
  for (const Request& r : log) out.push_back(r.name);
  return out;
}

std::vector<std::string> FlashHostDouble::calls() const {
  std::vector<std::string> out;
  for (const Request& r : log) {
    const std::string reg = r.text("regname");
    if (r.name == "target_read" || r.name == "target_write") {
      out.push_back(r.name + " " + hex(r.number("address")));
    } else {
      out.push_back(reg.empty() ? r.name : r.name + " " + reg);
    }
  }
  return out;
}

// Tries the keys from general to specific, and a later match overwrites an earlier one, so
// "target_write 0xe000e100" wins over "target_write". nth is compared with the count of the host
// function, not of the key: "target_regread CPSR" with nth 2 fails only if the second
// target_regread of all is for CPSR.
HostError FlashHostDouble::scripted_error(const Request& call) const {
  HostError error;
  // The current call is already in log, so the first call gives 1 and matches a 1-based nth.
  const int32_t nth = count(call.name);
  for (const std::string& key :
       {call.name, call.name + " " + call.text("regname"), call.name + " " + hex(call.number("address"))}) {
    auto it = failures.find(key);
    if (it != failures.end() && (it->second.nth == 0 || it->second.nth == nth)) {
      error = {it->second.id, it->second.text};
    }
  }
  return error;
}

bool FlashHostDouble::exchange(void* context, const std::string& sent, std::string* reply) {
  auto* host = static_cast<FlashHostDouble*>(context);
  std::string why;
  auto body = test_host::parse_ascii(sent, &why);
  if (!body) {
    ADD_FAILURE() << "a request the host cannot read (" << why << "): " << sent;
    return false;
  }
  // Braced initialisers run left to right, so first_word() is read before the body is moved away.
  Request request{sent, body->first_word(), std::move(*body), {}};
  collect_arrays(request.body.items, &request.data);
  host->log.push_back(std::move(request));
  // Refers into log, so nothing may append to it until the answer is written.
  const Request& call = host->log.back();
  // A dropped function is refused without using up link_lasts. With link_lasts 2, two requests get
  // through and the third is refused, while -1 passes both tests and is never counted down.
  if (host->dropped.count(call.name) != 0 || host->link_lasts == 0) return false;
  if (host->link_lasts > 0) --host->link_lasts;
  // A fixed reply comes before the scripted errors, so fail() has no effect on such a function and
  // no answer runs to change the host's state.
  auto fixed = host->replies.find(call.name);
  if (fixed != host->replies.end()) {
    *reply = fixed->second;
    return true;
  }
  HostError error = host->scripted_error(call);
  AsciiWriter w;
  auto answer = host->answers.find(call.name);
  // With neither a table entry nor otherwise, the exchange still succeeds with nothing written to
  // the reply, and a scripted error goes unseen.
  if (answer != host->answers.end()) {
    answer->second(*host, call, error, w);
  } else if (host->otherwise) {
    host->otherwise(*host, call, error, w);
  }
  *reply = w.str();
  return true;
}

}  // namespace flash_host
