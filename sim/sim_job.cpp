/*
 * Runs one flash job from fault texts to finished result: it arms the requested faults, opens the
 * module session, then detects, matches, programs and verifies in that order. Each stage relies on
 * what earlier ones left: matching lists the blocks the image covers, programming fills the host's
 * block buffers for them, and verifying compares flash with those same buffers. Driver requests go
 * through one bracket that collects rule breaches under the step's name. The first failing stage
 * ends the chain, but breaches, unfired faults and timings are still gathered afterwards.
 */
#include "sim_job.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "sim_session.h"

namespace sim {

using test_host::AsciiBody;
using test_host::AsciiWriter;

// Works bit by bit without a table. Empty input gives 0, since the initial all-ones value is
// simply inverted.
uint32_t crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // When the low bit is 1, 0u - 1 is a mask of all ones and the polynomial is applied; when it
    // is 0, the mask is 0 and only the shift remains.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

namespace {

// An empty text gives no parts, and a trailing separator adds none: "a:" gives one part, while
// "a::b" gives three with an empty middle one.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// Base 0 lets the text choose its radix: "16" and "0x10" both give 16, and "010" gives 8. Empty
// text and trailing characters are refused; *value may be written even then.
bool to_int(const std::string& s, long* value) {
  if (s.empty()) return false;
  char* end = nullptr;
  *value = std::strtol(s.c_str(), &end, 0);
  return *end == '\0';
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// The einfo of a reply: empty when it reports success.
std::string einfo_text(const AsciiBody& reply) {
  const test_host::AsciiValue* e = reply.find("einfo");
  if (e == nullptr) return "the reply carries no error information";
  const test_host::AsciiValue* id = e->find("id");
  // A missing or non-numeric id counts as 0 and so as success; only a missing einfo is an error in
  // itself.
  const uint64_t n = id != nullptr ? id->number().value_or(0) : 0;
  if (n == 0) return "";
  const test_host::AsciiValue* s = e->find("str");
  std::string text = s != nullptr ? s->string().value_or("") : "";
  // An error without text still needs a non-empty result, because callers take an empty string as
  // success. The cast prints a negative id with its sign.
  return text.empty() ? "error " + std::to_string(static_cast<int32_t>(n)) : text;
}

// State of a single run. It keeps references to the options, host and events, so they must outlive
// it, and result_ and blocks_ build up without ever being reset, so a Job is run once.
class Job {
 public:
  Job(const JobOptions& options, SimHost& host, const JobEvents& events)
      : options_(options), host_(host), target_(host.target()), events_(events), session_(host) {}

  JobResult run();

 private:
  void say(const std::string& text) {
    if (events_.line) events_.line(text);
  }
  // Always returns false, so a stage can record its failure and leave in one return statement.
  bool fail(const std::string& step, const std::string& message) {
    result_.failedStep = step;
    result_.message = message;
    return false;
  }
  // One driver request as one operation on the target; nullopt (and the job
  // failed) when no reply came.
  std::optional<AsciiBody> operation(const std::string& step, const std::string& name,
                                     const AsciiWriter& fields);
  bool step_einfo(const std::string& step, const std::string& name, const AsciiWriter& fields,
                  std::optional<AsciiBody>* reply = nullptr);
  bool detect();
  bool match();
  bool flash();
  bool verify();

  const JobOptions& options_;
  SimHost& host_;
  Target& target_;
  const JobEvents& events_;
  ModuleSession session_;
  JobResult result_;
  std::vector<int32_t> blocks_;  // the blocks the image covers
};

std::optional<AsciiBody> Job::operation(const std::string& step, const std::string& name,
                                        const AsciiWriter& fields) {
  target_.begin_operation();
  std::optional<AsciiBody> reply = session_.request(name, fields);
  // Breaches are taken before the reply is checked, so a request that got no answer still reports
  // them. They do not stop the job here; run() turns them into a failure at the end.
  for (std::string& v : target_.end_operation()) result_.ruleBreaches.push_back(step + ": " + v);
  if (!reply) {
    fail(step, host_.link_down() ? "the link to the module dropped" : "the module did not answer " + name);
  }
  return reply;
}

bool Job::step_einfo(const std::string& step, const std::string& name, const AsciiWriter& fields,
                     std::optional<AsciiBody>* out) {
  std::optional<AsciiBody> reply = operation(step, name, fields);
  if (!reply) return false;
  const std::string error = einfo_text(*reply);
  // The link is checked before the error text: a module that loses the link partway may still
  // reply, and its own error would then hide the real cause. *out is set only on full success.
  if (host_.link_down()) return fail(step, "the link to the module dropped (" + error + ")");
  if (!error.empty()) return fail(step, error);
  if (out != nullptr) *out = std::move(reply);
  return true;
}

// Uses operation() and not step_einfo(), because the outcome is in the reply's detected field. The
// architecture words are read only once that field is non-zero.
bool Job::detect() {
  AsciiWriter f;
  f.begin_named_struct("base").hex64(0).end_struct().named_u64("bi", SimHost::kBankHandle).named_string("option", "");
  std::optional<AsciiBody> reply = operation("detecting the part", "detect", f);
  if (!reply) return false;
  if (reply->u32("detected") == 0) return fail("detecting the part", "the module did not detect an LPC part");
  const std::vector<uint32_t>& arch = host_.arch_info();
  say("Part detected: IAP part ID " + hex(arch[1]) + " (" + target_.part().name + " simulated, " +
      target_.family().cpuString + ")");
  return true;
}

bool Job::match() {
  AsciiWriter f;
  f.named_u64("ti", SimHost::kTargetHandle).named_u32("bank", 0).named_u32("algorithms_in", 1)
      .named_u32("geometry_in", 0).named_string("userdir", options_.dbDir.c_str())
      .named_string("sitedir", "").named_string("sitedefaultdir", "");
  // Marks where the printed list stood, so that only text printed during this request is passed
  // on. Verbose-only text is left out unless it is an error.
  const size_t printedBefore = host_.printed().size();
  std::optional<AsciiBody> reply = operation("matching the part in the chip database", "find_chip_in_db", f);
  if (!reply) return false;
  for (size_t i = printedBefore; i < host_.printed().size(); ++i) {
    const PrintedText& t = host_.printed()[i];
    if (!t.verboseOnly || t.error) {
      std::string text = t.text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      say(std::string(t.error ? "module error: " : "module: ") + text);
    }
  }
  // Both are needed: the module must report a geometry, and it must have defined blocks in the
  // host, since the later stages work from the host's regions.
  if (reply->u32("geometry_selected") == 0 || host_.block_count() == 0)
    return fail("matching the part in the chip database",
                "part ID " + hex(host_.arch_info()[1]) + " is not in the chip database under " + options_.dbDir);
  // Widened to 64 bits before multiplying, so large regions do not overflow. Regions not marked
  // valid add nothing.
  uint64_t total = 0;
  for (const auto& [i, r] : host_.regions())
    if (r.valid) total += static_cast<uint64_t>(r.blockCount) * static_cast<uint32_t>(r.blockSize);
  say("Flash: " + std::to_string(host_.block_count()) + " sectors, " + std::to_string(total / 1024) + " KiB");
  if (options_.image.size() > total)
    return fail("checking the image", "the image has " + std::to_string(options_.image.size()) +
                                          " bytes, more than the part's " + std::to_string(total) + " bytes of flash");
  for (int32_t b = 0; b < host_.block_count(); ++b) {
    uint32_t address = 0, size = 0;
    // The image starts at bank offset 0, so a block is covered when its offset lies below the
    // image size. With 4096-byte sectors, a 5000-byte image covers sectors 0 and 1, and a
    // 4096-byte image only sector 0. An empty image covers none, and the later stages then have
    // nothing to do.
    if (host_.block_place(b, &address, &size) && address < options_.image.size()) blocks_.push_back(b);
  }
  return true;
}

bool Job::flash() {
  const uint64_t total = options_.image.size();
  uint64_t done = 0;
  for (int32_t b : blocks_) {
    uint32_t address = 0, size = 0;
    host_.block_place(b, &address, &size);
    // The tail of the last sector is filled with 0xFF, as whole sectors are programmed. match()
    // kept only blocks that start inside the image, so the subtraction below cannot wrap.
    std::vector<uint8_t> data(size, 0xFF);
    const size_t n = std::min<size_t>(size, options_.image.size() - address);
    std::copy_n(options_.image.begin() + address, n, data.begin());
    // Must precede the erase and copy requests: the download below reads from the host's buffer,
    // not from this local copy.
    host_.set_block_buffer(b, data);
    const std::string sector = "sector " + std::to_string(b);
    if (events_.progress) events_.progress("erasing " + sector, done, total);
    AsciiWriter e;
    e.named_u64("bi", SimHost::kBankHandle).named_u32("block", static_cast<uint32_t>(b)).named_u32("einfo_set", 1);
    if (!step_einfo("erasing " + sector, "start_block_erase", e)) return false;
    ++result_.sectorsErased;
    // Splits the sector into pieces that fit the RAM buffer: 4096 bytes through a 1536-byte buffer
    // go as 1536, 1536 and 1024. buffer_bytes() must be non-zero for the loop to advance.
    for (uint32_t off = 0; off < size; off += host_.buffer_bytes()) {
      const uint32_t chunk = std::min(host_.buffer_bytes(), size - off);
      // The host's download into target RAM, from its block buffer.
      const std::vector<uint8_t>& buffer = host_.block_buffer(b);
      if (!target_.load_ram(host_.buffer_address(), buffer.data() + off, chunk))
        return fail("programming " + sector, "cannot load the buffer into target RAM");
      if (events_.progress) events_.progress("programming " + sector, done, total);
      AsciiWriter c;
      // The end address is exclusive, one past the last byte loaded.
      c.named_u64("bi", SimHost::kBankHandle).named_u32("block", static_cast<uint32_t>(b))
          .begin_named_struct("buf_start_addr").hex64(host_.buffer_address()).end_struct()
          .begin_named_struct("buf_end_addr").hex64(host_.buffer_address() + chunk).end_struct()
          .begin_named_struct("flash_start_addr").hex64(address + off).end_struct()
          .named_u32("einfo_set", 1);
      if (!step_einfo("programming " + sector, "copy_to_flash", c)) return false;
      // Counts padding too, so a 5000-byte image in 4096-byte sectors adds up to 8192, while the
      // progress value below is capped at the image size.
      result_.bytesProgrammed += chunk;
      done = std::min<uint64_t>(total, address + off + chunk);
    }
    if (events_.progress) events_.progress("programmed " + sector, done, total);
  }
  return true;
}

bool Job::verify() {
  for (int32_t b : blocks_) {
    uint32_t address = 0, size = 0;
    host_.block_place(b, &address, &size);
    // The reference is the block buffer, padding included, because the module may have altered it
    // after the image was copied in. Comparing with the raw image would report such a change as a
    // flash error.
    const std::vector<uint8_t>& want = host_.block_buffer(b);
    std::vector<uint8_t> got;
    std::string error;
    if (!target_.read_bytes(address, size, &got, &error))
      return fail("reading back sector " + std::to_string(b), error);
    if (got != want) {
      // Finds the first differing byte so that the message can give its flash address.
      size_t i = 0;
      while (i < got.size() && got[i] == want[i]) ++i;
      return fail("reading back sector " + std::to_string(b),
                  "flash differs from the image at " + hex(address + static_cast<uint32_t>(i)));
    }
    AsciiWriter c;
    c.named_u64("bi", SimHost::kBankHandle).named_u32("block", static_cast<uint32_t>(b)).named_u32("einfo_set", 1);
    std::optional<AsciiBody> reply;
    if (!step_einfo("block CRC of sector " + std::to_string(b), "block_crc", c, &reply)) return false;
    const uint32_t crc = static_cast<uint32_t>(reply->u64("crc"));
    // Taken over the full padded sector, the same range that was read back above.
    const uint32_t expected = crc32(want.data(), want.size());
    if (crc != expected)
      return fail("block CRC of sector " + std::to_string(b),
                  "the module's CRC " + hex(crc) + " differs from the image's " + hex(expected));
  }
  say("Read back " + std::to_string(blocks_.size()) + " sectors: equal to the image; block CRCs equal");
  const std::vector<uint8_t>& first = host_.block_buffer(0);
  // Compares the first 32 bytes of the buffer with the image to tell the user that the module
  // changed them. It is a notice only, and needs sector 0 covered and at least 32 image bytes.
  if (!blocks_.empty() && blocks_.front() == 0 && options_.image.size() >= 32 &&
      !std::equal(first.begin(), first.begin() + 32, options_.image.begin()))
    say("The vector checksum word was patched into the image");
  return true;
}

JobResult Job::run() {
  session_.set_log(options_.log);
  // Each fault's place among the host's or the target's faults.
  struct Armed {
    // Points into options_.faults, which does not change during the run.
    const std::string* text;
    bool onHost;
    size_t index;
  };
  std::vector<Armed> armed;
  for (const std::string& f : options_.faults) {
    // A new fault goes to the end of its list, so the list's size before parsing is the new
    // fault's index. Whether the host's list grew tells which of the two lists took it.
    const size_t hostFaults = host_.fault_states().size();
    const size_t targetFaults = target_.fault_states().size();
    // An unknown fault ends the job before the module is loaded, leaving timings and message
    // counts at zero.
    if (!parse_fault(f, host_, target_)) {
      fail("reading the options", "unknown fault \"" + f + "\"");
      return result_;
    }
    const bool onHost = host_.fault_states().size() > hostFaults;
    armed.push_back({&f, onHost, onHost ? hostFaults : targetFaults});
  }
  std::string error;
  const int64_t startNs = target_.clock().now_ns();
  // Opened after the faults are armed, so calls made while loading already count towards them.
  if (!session_.open(options_.modulePath, &error)) {
    fail("loading the module", error);
  } else if (detect() && match() && flash() && verify()) {
    result_.ok = true;
  }
  // Collected even after a failed stage, next to the breaches from the target.
  for (std::string& v : session_.violations()) result_.ruleBreaches.push_back("wire: " + v);
  // A breach fails only a job that otherwise succeeded; an earlier failure keeps its own step and
  // message.
  if (result_.ok && !result_.ruleBreaches.empty()) {
    result_.ok = false;
    result_.failedStep = "checking the driver's rules";
    result_.message = result_.ruleBreaches.front();
  }
  const std::vector<FaultState> hostStates = host_.fault_states();
  const std::vector<FaultState> targetStates = target_.fault_states();
  for (const Armed& a : armed) {
    const FaultState& state = (a.onHost ? hostStates : targetStates)[a.index];
    // An unfired fault is reported but leaves ok as it is. For one waiting on call 3 when the
    // module made 2, the line gives both numbers.
    if (state.fired) continue;
    result_.unfiredFaults.push_back(
        "fault " + *a.text + " never fired: " +
        (state.seen == 0 ? std::string("the module never made its call")
                         : "the module made its call " + std::to_string(state.seen) + " time(s), the fault waits for call " +
                               std::to_string(state.nth)));
  }
  // Time on the target's clock, counted from just before the module was opened.
  result_.targetSeconds = static_cast<double>(target_.clock().now_ns() - startNs) / 1e9;
  result_.moduleCpuSeconds = session_.module_cpu_seconds();
  result_.messages = session_.messages();
  return result_;
}

}  // namespace

// Arguments are checked before anything is armed, so a refused text leaves both host and target as
// they were. N defaults to 1 and must be at least 1: "pc-elsewhere:2" gives n = 2.
bool parse_fault(const std::string& text, SimHost& host, Target& target) {
  const std::vector<std::string> p = split(text, ':');
  if (p.empty()) return false;
  long a = 0, b = 0, n = 1;
  if ((p[0] == "host-error" || p[0] == "drop-link") && (p.size() == 2 || p.size() == 3)) {
    if (p.size() == 3 && (!to_int(p[2], &n) || n < 1)) return false;
    const std::vector<std::string> names = SimHost::function_names();
    if (std::find(names.begin(), names.end(), p[1]) == names.end()) return false;
    if (p[0] == "drop-link") {
      host.drop_link_at(p[1], static_cast<int>(n));
      return true;
    }
    // Can still be false for a known function, since one without an einfo has no way to report an
    // error. Dropping the link has no such limit.
    return host.fail_host_function(p[1], static_cast<int>(n));
  }
  if (p[0] == "iap-status" && (p.size() == 3 || p.size() == 4)) {
    if (!to_int(p[1], &a) || !to_int(p[2], &b) || a < 0 || b < 0) return false;
    if (p.size() == 4 && (!to_int(p[3], &n) || n < 1)) return false;
    target.inject_iap_status(static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<int>(n));
    return true;
  }
  if (p[0] == "pc-elsewhere" && p.size() <= 2) {
    if (p.size() == 2 && (!to_int(p[1], &n) || n < 1)) return false;
    target.leave_pc_elsewhere(static_cast<int>(n));
    return true;
  }
  return false;
}

const char* fault_help() {
  return "  host-error:FUNCTION[:N]       the Nth call of a host function with einfo fails\n"
         "  drop-link:FUNCTION[:N]        the link drops at the Nth call of a host function\n"
         "  iap-status:COMMAND:STATUS[:N] the Nth IAP command COMMAND (0: any) answers STATUS\n"
         "  pc-elsewhere[:N]              the Nth IAP run stops away from its return stub\n";
}

JobResult run_flash_job(const JobOptions& options, SimHost& host, const JobEvents& events) {
  return Job(options, host, events).run();
}

}  // namespace sim
