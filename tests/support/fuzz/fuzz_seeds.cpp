// Writes the seed corpora of the fuzz harnesses (run by scripts/fuzz-seeds):
// a session of the LPC2000 driver against the simulated host and part, as
// the driver's tests run it, recorded request by request (request bodies,
// the host's replies, the driver's replies, the framed packets), the plugin
// messages packed by the plugin protocol's own field walk, and small inputs
// for the text parsers. Each harness's corpus directory is emptied first,
// except for the inputs that once crashed or hung a harness (named crash-*
// and timeout-*), which stay for good.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "services/flash/flash_chipdb.h"
#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_host_seam.h"
#include "services/flash/flashdriver_protocol.h"
#include "services/flash/lpc2k_clock.h"
#include "services/flash/lpc2k_server.h"
#include "services/servicerouter_proxy/sr_plugin_fields.h"
#include "services/servicerouter_proxy/sr_plugin_protocol.h"
#include "shared/stp_transport/stp_ascii.h"
#include "shared/stp_transport/stp_binary.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"
#include "sim_clock.h"
#include "sim_host.h"
#include "sim_parts.h"
#include "sim_target.h"
#include "wire.h"

namespace fs = std::filesystem;
using test_host::AsciiWriter;

namespace {

// Root for all corpus directories; main sets it before the first seed, since corpus() builds its
// paths from it.
fs::path gRoot;
// Seeds written in this run, by harness name alone. An entry also marks the harness's directory as
// emptied, so one harness must keep to one directory: under a second one nothing would be created
// or cleared.
std::map<std::string, int> gCounts;

// The corpus directory of a harness, emptied on first use.
fs::path corpus(const std::string& dir, const std::string& harness) {
  const fs::path path = gRoot / dir / harness;
  if (gCounts.find(harness) == gCounts.end()) {
    fs::create_directories(path);
    for (const auto& entry : fs::directory_iterator(path)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind("crash-", 0) != 0 && file.rfind("timeout-", 0) != 0) fs::remove(entry.path());
    }
    gCounts[harness] = 0;
  }
  return path;
}

// The name is the file name, so a second seed of the same name for a harness overwrites the first
// while the count still goes up. Names must therefore be distinct within a harness.
void seed(const std::string& dir, const std::string& harness, const std::string& name,
          const std::string& bytes) {
  const fs::path path = corpus(dir, harness) / name;
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ++gCounts[harness];
}

// Keeps the low eight bits: -1 becomes 0xFF, 0x80 stays 0x80.
std::string byte(int v) { return std::string(1, static_cast<char>(v)); }

// A packet as a peer frames it: header, body, pad bytes, zero word.
std::string framed(int32_t type, int32_t messageId, int32_t flags, int32_t serial,
                   const std::string& body) {
  test_host::Header h;
  h.localRN = 1;
  h.remoteRN = 2;
  h.serial = serial;
  h.type = type;
  h.messageId = messageId;
  h.flags = flags;
  const std::vector<uint8_t> bytes = test_host::encode_packet(h, body);
  return std::string(bytes.begin(), bytes.end());
}

// The transport harness's input for a byte stream: in-process link, chunks
// of at most 255 bytes with nothing consumed before them.
std::string transport_input(bool socket, const std::string& stream) {
  std::string out = byte(socket ? 1 : 0);
  // The length field is one byte, hence 255. A 600-byte stream becomes chunks of 255, 255 and 90
  // bytes, each after its length and a zero; an empty stream leaves just the link byte.
  for (size_t at = 0; at < stream.size(); at += 255) {
    const std::string chunk = stream.substr(at, 255);
    out += byte(static_cast<int>(chunk.size())) + byte(0) + chunk;
  }
  return out;
}

// The endpoint harness's packet: kind, id, flags, routes, body.
std::string endpoint_packet(int kind, int32_t messageId, int32_t flags, const std::string& body) {
  // The length is a single byte, so a body of 300 bytes would be announced as 44; callers have to
  // keep within 255. Message id -1 goes out as 0xFF.
  return byte(kind) + byte(messageId & 0xFF) + byte(flags) + byte(0) +
         byte(static_cast<int>(body.size())) + body;
}

// Scripts that read a body the way its consumers do: named numbers,
// strings, arrays and structs, then an in-order walk.
const std::string kAsciiScript = "\x08\x00\x24\x04\x2b\x0d\x4e\x10\x11\x11\x12\x06\x0a";
const std::string kBinaryScript = "\x03\x13\x27\x09\x0d\x0b\x0d\x1f\x24\x0e\x48";

// Sits between the driver and the simulated host as the installed exchange. It passes each request
// on and keeps copies, so the seeds hold real traffic and the driver sees the host's replies
// unaltered. The host is borrowed and must stay alive while the recorder is installed.
struct Recorder {
  sim::SimHost* host;
  std::vector<std::string> requests;
  std::vector<std::string> replies;
  static bool exchange(void* context, const std::string& request, std::string* reply) {
    auto* self = static_cast<Recorder*>(context);
    self->requests.push_back(request);
    const bool ok = self->host->exchange(request, reply);
    // A failed exchange leaves no reply behind, so the two lists may differ in length and cannot
    // be paired by index.
    if (ok) self->replies.push_back(*reply);
    return ok;
  }
};

// The position in the table is the message id handed to the server. An unknown name gives -1,
// which byte() would turn into 0xFF, so names in the session must match the table exactly.
int32_t handled_index(const std::string& name) {
  for (int32_t i = 0; i < FLASHDRIVER_HANDLED_COUNT; ++i) {
    if (name == flashdriver_handled_table[i].name) return i;
  }
  return -1;
}

// Runs one driver session and turns each step into seeds. One server, one target and one clock
// serve the whole list, so a request meets what earlier ones did to the part. The exchange, the
// clock source and currentFlashServer are process-wide and point at objects of this function,
// hence the undoing at the end.
void flash_session(const std::string& dataDir) {
  sim::VirtualClock clock;
  sim::Target target(*sim::find_part("LPC2148"), clock);
  sim::SimHost host(target);
  Recorder recorder{&host, {}, {}};
  flash_set_host_exchange(&Recorder::exchange, &recorder);
  const Lpc2kClockSource source = {&sim::clock_seconds, &sim::clock_pause, &clock};
  lpc2k_set_clock_source(&source);
  STPTransport* transport = new STPTransport();
  auto* server = new LPC2KFlash_Server(transport, 0, 0);
  transport->decRef();
  FlashDriver_server_Impl* saved = currentFlashServer;
  currentFlashServer = server;

  const uint64_t bi = sim::SimHost::kBankHandle;
  const uint64_t ti = sim::SimHost::kTargetHandle;
  const auto blockFields = [&](uint32_t block) {
    AsciiWriter w;
    w.named_u64("bi", bi).named_u32("block", block);
    return w;
  };
  const std::string buffer = "{ count:0x4 data:(0x4 )[ 0x12 0x34 0x56 0x78  ]  } ";
  // Order matters twice. Block 1 is erased, polled and programmed before it is verified and read,
  // so the later requests work on written flash. And the single-packet seeds below take
  // requests[3], here get_flash_type, so an insertion ahead of it would change what they hold.
  std::vector<std::pair<std::string, std::string>> requests = {
      {"detect", AsciiWriter().word("detect").begin_named_struct("base").hex64(0).end_struct()
                     .named_u64("bi", bi).named_string("option", "").str()},
      {"find_chip_in_db",
       AsciiWriter().word("find_chip_in_db").named_u64("ti", ti).named_u32("bank", 0)
           .named_u32("algorithms_in", 1).named_u32("geometry_in", 0)
           .named_string("userdir", dataDir.c_str()).named_string("sitedir", "")
           .named_string("sitedefaultdir", "").str()},
      {"get_detect_rank", AsciiWriter().word("get_detect_rank").str()},
      {"get_flash_type", AsciiWriter().word("get_flash_type").named_u64("bi", bi).str()},
      {"get_agent_size", AsciiWriter().word("get_agent_size").named_u64("bi", bi).str()},
      {"driver_version", AsciiWriter().word("driver_version").named_u64("bi", bi)
                             .named_u32("size", 0x40).named_u32("einfo_set", 1).str()},
      {"driver_valid", AsciiWriter().word("driver_valid").named_u64("bi", bi)
                           .text("arch_info:{ count:0x2 data:(0x2 )[ 0x1 0x0402ff25  ]  } ").str()},
      {"asynchronous_erase", AsciiWriter().word("asynchronous_erase").named_u64("bi", bi).str()},
      {"block_erased", AsciiWriter().word("block_erased").text(blockFields(1).str())
                           .named_u32("einfo_set", 1).str()},
      {"start_block_erase", AsciiWriter().word("start_block_erase").text(blockFields(1).str())
                                .named_u32("einfo_set", 1).str()},
      {"block_erase_done", AsciiWriter().word("block_erase_done").text(blockFields(1).str())
                               .named_u32("einfo_set", 1).str()},
      {"program_direct", AsciiWriter().word("program_direct").text(blockFields(1).str())
                             .text("buffer:" + buffer).begin_named_struct("start_addr")
                             .hex64(0x2000).end_struct().named_u32("einfo_set", 1).str()},
      {"copy_to_flash",
       AsciiWriter().word("copy_to_flash").text(blockFields(2).str())
           .begin_named_struct("buf_start_addr").hex64(host.buffer_address()).end_struct()
           .begin_named_struct("buf_end_addr").hex64(host.buffer_address() + 0x100).end_struct()
           .begin_named_struct("flash_start_addr").hex64(0x4000).end_struct()
           .named_u32("einfo_set", 1).str()},
      {"verify", AsciiWriter().word("verify").text(blockFields(1).str()).text("buffer:" + buffer)
                     .named_u32("einfo_set", 1).str()},
      {"block_crc", AsciiWriter().word("block_crc").text(blockFields(1).str())
                        .named_u32("einfo_set", 1).str()},
      {"blank_map", AsciiWriter().word("blank_map").text(blockFields(1).str())
                        .named_u32("page_bytes", 0x100).named_u32("map_bytes", 0x10)
                        .named_u32("einfo_set", 1).str()},
      {"read_array", AsciiWriter().word("read_array").named_u64("bi", bi)
                         .begin_named_struct("address").hex64(0x2000).end_struct()
                         .named_u32("size", 0x10).named_u32("einfo_set", 1).str()},
      {"reset", AsciiWriter().word("reset").text(blockFields(0).str())
                    .named_u32("einfo_set", 1).str()},
  };

  std::string stream;
  int32_t serial = 1;
  int replyNumber = 0;
  for (const auto& [name, body] : requests) {
    const int32_t index = handled_index(name);
    // Cleared for each request, so a seed holds just the host replies that its own request caused.
    recorder.requests.clear();
    recorder.replies.clear();
    STPMessage request(STPMessage::IncomingText{}, body.c_str());
    STPMessage reply(STPMessage::OutgoingText{}, "");
    server->handleMessage(&request, &reply, index);
    // A reply without text gives a null pointer, which std::string must not be built from; the
    // seed then gets an empty body.
    const std::string answer = asciiBodyText(&reply) != nullptr ? asciiBodyText(&reply) : "";

    // The database path of this machine is not part of a seed.
    std::string portable = body;
    // Only the copy is changed: the driver has already been given the real path, while in the seed
    // the userdir of find_chip_in_db reads "data".
    if (const size_t at = portable.find(dataDir); at != std::string::npos) {
      portable.replace(at, dataDir.size(), "data");
    }
    seed("services/flash", "flashdriver_dispatch_fuzz", name, byte(index) + portable);
    // Index byte, request, NUL, then each host reply with its own NUL. The NULs separate the
    // parts, so a request with two replies has three of them. The exports seed reuses this with
    // the first byte replaced by 0x80.
    std::string session = byte(index) + portable + '\0';
    for (const std::string& r : recorder.replies) session += r + '\0';
    seed("services/flash", "flash_host_reply_fuzz", name, session);
    // Through the exports: looked up by name, reply wanted, answered at once.
    seed("services/hosting", "service_exports_fuzz", name, byte(0x80) + session.substr(1));
    if (portable.size() <= 255) {
      seed("services/flash", "flash_endpoint_fuzz", name,
           endpoint_packet(2, index, FLASHDRIVER_REQUEST_FLAGS, portable));
    }
    seed("shared/stp_transport", "stp_ascii_fuzz", "request_" + name, byte(13) + kAsciiScript + portable);
    seed("shared/stp_transport", "stp_ascii_fuzz", "reply_" + name, byte(13) + kAsciiScript + answer);
    // At most two host replies per request are taken. replyNumber runs on through the session, so
    // host_0, host_1 and so on do not overwrite one another.
    for (size_t i = 0; i < recorder.replies.size() && i < 2; ++i) {
      seed("shared/stp_transport", "stp_ascii_fuzz", "host_" + std::to_string(replyNumber++),
           byte(13) + kAsciiScript + recorder.replies[i]);
    }
    // The same bytes go to the stream and to a seed of their own. The serial rises by one per
    // packet, from 1, so the joined stream is an unbroken sequence.
    const std::string packet = framed(STP_TYPE_ASCII, index, FLASHDRIVER_REQUEST_FLAGS, serial++, portable);
    stream += packet;
    seed("shared/libcxxutil", "ut_marshal_fuzz", name, byte(0) + byte(12) + "\x02\x02\x22\x06\x0b\x0d\x0f\x10\x07\x12\x08\x0a" + packet);
  }
  // The whole session as one stream, over both links, and a few single packets.
  seed("services/hosting", "service_exports_fuzz", "negotiate_only", "");
  seed("shared/stp_transport", "stp_transport_fuzz", "session_inprocess", transport_input(false, stream));
  seed("shared/stp_transport", "stp_transport_fuzz", "session_socket", transport_input(true, stream));
  seed("shared/stp_transport", "stp_transport_fuzz", "one_request",
       transport_input(false, framed(STP_TYPE_ASCII, 3, 0x41, 7, requests[3].second)));
  seed("shared/stp_transport", "stp_transport_fuzz", "held_request",
       transport_input(false, framed(STP_TYPE_ASCII, 3, 0x41, 0x100, requests[3].second)));
  seed("shared/stp_transport", "stp_transport_fuzz", "sync_and_control",
       transport_input(false, framed(STP_TYPE_SYNC, 0, 0, 1, "") +
                                  framed(STP_TYPE_CONTROL, CTL_MID_SYNC, 0x41, 2, "")));

  // The global goes back first, so it does not name the released server. The hooks are removed
  // after the release, so they still lead to live objects while the server is let go, and before
  // the locals they point at are destroyed.
  currentFlashServer = saved;
  server->release();
  flash_set_host_exchange(nullptr, nullptr);
  lpc2k_set_clock_source(nullptr);
}

// The host's side of the table exchange and the other control messages.
void endpoint_control() {
  test_host::NegotiateInfo info;
  info.name = "client";
  info.vstamp = "1";
  info.tags = {"address", "bi", "einfo", "ti"};
  info.msgs = {{0, "get_cpu_string", 1}, {1, "target_read", 1}};
  // One encoding serves three harnesses: as an endpoint packet, as plain ascii text and framed as
  // a control packet.
  const std::string negotiate = test_host::encode_negotiate(info);
  const std::string detect = "detect base:{ 0x0  } bi:0xb1 option:\"\" ";
  seed("services/flash", "flash_endpoint_fuzz", "negotiate",
       endpoint_packet(0, CTL_MID_NEGOTIATE, 0x41, negotiate));
  // Sends the same request twice after the table exchange, once under id 6 and once under -1, so
  // the second one carries an id byte of 0xFF.
  seed("services/flash", "flash_endpoint_fuzz", "negotiate_then_request",
       endpoint_packet(0, CTL_MID_NEGOTIATE, 0x41, negotiate) +
           endpoint_packet(2, 6, 0x41, detect) + endpoint_packet(2, -1, 0x41, detect));
  seed("services/flash", "flash_endpoint_fuzz", "interface",
       endpoint_packet(0, CTL_MID_INTERFACE, 0x41, ""));
  seed("services/flash", "flash_endpoint_fuzz", "sync",
       endpoint_packet(0, CTL_MID_SYNC, 0x41, "") + endpoint_packet(4, 0, 0, ""));
  seed("services/flash", "flash_endpoint_fuzz", "command",
       endpoint_packet(1, 6, 0x41, detect) + endpoint_packet(1, 0, 0x02, "a"));
  seed("services/flash", "flash_endpoint_fuzz", "binary_reply_discard",
       endpoint_packet(3, 6, 0x41, "\x06\x01\x00\x00") + endpoint_packet(5, -1, 0, "x:0x1 ") +
           endpoint_packet(6, 0, 0, "") + endpoint_packet(7, 0, 0, ""));
  seed("shared/stp_transport", "stp_ascii_fuzz", "negotiate", byte(13) + kAsciiScript + negotiate);
  seed("shared/stp_transport", "stp_transport_fuzz", "negotiate",
       transport_input(false, framed(STP_TYPE_CONTROL, CTL_MID_NEGOTIATE, 0x41, 1, negotiate)));
}

// Every message the router sends the plugin, packed by the field walk with
// sample values, as binary bodies.
void plugin_messages() {
  const char* names[] = {"alpha", "b=2", ""};
  char* texts[] = {const_cast<char*>("arg0"), const_cast<char*>("--flag"), nullptr};
  uint32_t numbers[] = {5, 6, 7};
  for (int32_t id = 0; id < SRIN_COUNT; ++id) {
    const SRMessageDesc& desc = kSRHandledFields[id];
    // kSRMaxFields must be at least the largest desc.count, as the loop below fills that many.
    // Each entry gets a value of each kind, so this code need not look at the type of a field.
    SRValue values[kSRMaxFields];
    for (int32_t f = 0; f < desc.count; ++f) {
      values[f].flag = (f & 1) != 0;
      values[f].u4 = 0x10 + static_cast<uint32_t>(f);
      // Starts above 32 bits, so a value cut to four bytes would lose its top part: field 1 has
      // 0x100000001, with u4 0x11, flag true and text "b=2".
      values[f].u8 = 0x100000000ull + static_cast<uint64_t>(f);
      values[f].text = names[f % 3];
      values[f].texts.count = 2;
      values[f].texts.data = texts;
      values[f].u4s.count = 3;
      values[f].u4s.data = numbers;
    }
    // Each message is packed twice, without and with STP_FLAG_BODY_ORDER. The order byte in the
    // seed has to match how the body was packed, and the "_ordered" suffix keeps the second file
    // from replacing the first.
    for (int order = 0; order < 2; ++order) {
      STPMessage msg(1, 2, STP_TYPE_BINARY, id, 0, order != 0 ? STP_FLAG_BODY_ORDER : 0, 0, 0);
      sr_pack_fields(&msg, desc.fields, desc.count, values);
      msg.rewriteHeader();
      // The explicit length keeps zero bytes in the binary body. The header is left out, and the
      // seeds carry the order, and for the plugin harness the id, as bytes of their own.
      const std::string body(reinterpret_cast<const char*>(msg.packetBytes()) + STP_HEADER_BYTES,
                             static_cast<size_t>(msg.bodyLength()));
      const std::string name = std::string(kSRHandledMessages[id].name) + (order ? "_ordered" : "");
      seed("services/servicerouter_proxy", "sr_plugin_message_fuzz", name,
           byte(id) + byte(order) + body);
      // Ids 0, 3, 6 and so on also feed the binary-body harness, which gets the order, the
      // script's length and the script ahead of the body.
      if (id % 3 == 0) {
        seed("shared/stp_transport", "stp_binary_fuzz", name,
             byte(order) + byte(static_cast<int>(kBinaryScript.size())) + kBinaryScript + body);
      }
    }
  }
}

void text_parsers() {
  const std::string db = [] {
    std::ifstream in(fs::path(LPC2K_DATA_DIR) / "flash" / "flash_chips_lpc2k.odb", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  const std::string dir = "shared/attrfile";
  const std::string h = "attribute_file_fuzz";
  seed(dir, h, "chip_db", db);
  // The NUL ends the main text and starts the piece that %include "1" names. std::string has to
  // come first, as adding a char to a literal would move the pointer.
  seed(dir, h, "include", std::string("%include \"1\"\nchips { a { size = \"8KB\" } }\n") + '\0' +
                              "b { count = 3 valid = 0 }\n");
  // With N as 4 the first condition is 4 * 2 > 7 and defined, which picks x, and M is (4 << 2) | 3
  // = 19.
  seed(dir, h, "macros_and_conditions",
       "%define N 4\n%if ${N} * 2 > 7 && defined(N)\nx { v = ${N} }\n%elif 1\ny { }\n%else\n"
       "z { }\n%endif\n%eval M (N << 2) | 0x3\nm { v = ${M} }\n");
  seed(dir, h, "lists_and_quotes",
       "root {\n  names = { \"a b\", c, \"d\\\"e\" }\n  values = { 1, 0x2, -3 }\n  \"odd name\" { k = v }\n}\n");
  // Pieces are numbered from 1 after the main text: 1 holds a, 2 includes 1 in turn, and 3 holds
  // c, named only inside %ifdef X.
  seed(dir, h, "include_many_and_nested",
       std::string("%include_many \"2\"\n%ifdef X\n%include \"3\"\n%endif\nt { }\n") + '\0' + "a { }\n" +
           '\0' + "b { %include \"1\" }\n" + '\0' + "c { }\n");
  // Malformed on purpose: a key without a value, an unclosed parenthesis, a brace too many and an
  // unknown directive.
  seed(dir, h, "errors", "a { b = \n%if (1\n%endif\n}\n}\n%bogus\n");

  // Switch files and switch arguments in the forms the switch tests use.
  const std::vector<std::pair<std::string, std::string>> switches = {
      {"file", byte(0) + "# switches for this module\n   # an indented comment\n\n"
                         "\treftransportfordeliver\t1   \r\nSampleGSwitch 1\nSampleGSwitch 0\n"
                         "FixSocketActivityStarvation 0"},
      {"unknown", byte(0) + "NoSuchSwitch 1\nSampleGSwitch 1\nnosuchswitch 0\n"},
      {"malformed", byte(0) + "RefTransportForDeliver\nRefTransportForDeliver=0\n"
                              "RefTransportForDeliver off\nRefTransportForDeliver 2\n"
                              "RefTransportForDeliver -4294967296\nRefTransportForDeliver 0 # off\n"
                              "RefTransportForDeliver 0x1\n"},
      {"arguments", byte(3) + "-TVKSampleGSwitch" + '\0' + "-TVKZRefTransportForDeliver" + '\0' +
                        "-TVKArgKestoLogArgsOnStartup" + '\0' + "SampleGSwitch 0\n"},
      {"argument_and_file", byte(1) + "-TVKArgZSampleGSwitch" + '\0' + "KestoLogArgsOnStartup 1\n"},
  };
  // The first byte says how many NUL-terminated arguments precede the file text: 0 in the first
  // three cases, 3 in arguments, 1 in argument_and_file.
  for (const auto& [name, input] : switches) seed("shared", "gen_switch_fuzz", name, input);

  const std::vector<std::pair<std::string, std::string>> atat = {
      {"lines", "x\ny\n"},
      {"blank_lines", "x\n\n\ny"},
      {"carriage_returns", "\r\n  x\r\n\r\n\t y z\r\n"},
      {"remove", "-remove_atatfile\nx\ny\n"},
      {"remove_twice", "-remove_atatfile\n-remove_atatfile\nx"},
      {"only_marker", "-remove_atatfile\n"},
      {"nested_name", "@@other\n-a\n"},
      {"empty", ""},
  };
  for (const auto& [name, input] : atat) seed("shared", "gen_atat_fuzz", name, input);

  // Command lines from the splitter's tests; the first byte picks
  // dash-first (1) and escape decoding (2).
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"quotes", byte(0) + "a \"b c\" d"},
      {"single_quotes", byte(0) + "'x\"y' z"},
      {"escaped_blank", byte(2) + "a\\ b c"},
      {"escapes", byte(2) + "x\\ty \\\"q r"},
      {"dash_first", byte(1) + "prog x"},
      {"leading_blank", byte(0) + " a"},
      {"tabs", byte(3) + "a \t  b\t"},
      {"unclosed", byte(0) + "'one two\" three"},
      {"joined_quotes", byte(2) + "a\"b c\"d e"},
      {"option", byte(0) + "prog -o out -o"},
  };
  for (const auto& [name, input] : lines) seed("shared/libcxxutil", "ut_cmdline_fuzz", name, input);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds TESTS_DIR\n");
    return 2;
  }
  gRoot = argv[1];
  flash_session(LPC2K_DATA_DIR);
  endpoint_control();
  plugin_messages();
  text_parsers();
  // The map is sorted, so the summary comes out by harness name; a count is the number of seeds
  // written, without the crash and timeout inputs that were kept.
  for (const auto& [harness, count] : gCounts) std::printf("%-28s %d seeds\n", harness.c_str(), count);
  return 0;
}
