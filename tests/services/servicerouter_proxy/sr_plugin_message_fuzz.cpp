// The router's messages to the plugin: binary bodies unpacked by the field
// walk under the negotiated field ids, printed to the receive log and handed
// to the handlers, which read every text and list they get. The first input
// byte picks the message (a few ids lie outside the table), the rest is the
// body. The handlers here only read: the real ones start processes and open
// connections, which a fuzzer must not do.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "services/servicerouter_proxy/servicerouter_plugin_impl.h"
#include "services/servicerouter_proxy/sr_plugin_protocol.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_log.h"
#include "support/fuzz/fuzz_support.h"

namespace {

void text(const char* s) {
  if (s != nullptr) fuzz_touch(s, std::strlen(s) + 1);
}
void texts(const CountedStringArray& a) {
  for (int32_t i = 0; i < a.count; ++i) text(a.data[i]);
}

class QuietLog : public STPLog {
 protected:
  void writeLine(const char*) override {}
};

class ReadingPlugin : public ServiceRouter_plugin_Impl {
 public:
  void msg_RequestLogDump(const char* reason, bool, const char* trace_filename,
                          const char* history_dir, uint64_t) override {
    text(reason);
    text(trace_filename);
    text(history_dir);
  }
  void msg_LocationEvent(const char* hostname, int32_t) override { text(hostname); }
  void msg_PluginId(int32_t) override {}
  void msg_ConnectionRequestedEvent(int32_t, int32_t, int32_t, int32_t,
                                    CountedStringArray name_value_pairs, bool, int32_t,
                                    const char* direct_connect_addr) override {
    texts(name_value_pairs);
    text(direct_connect_addr);
  }
  void msg_ConnectionDroppedEvent(int32_t, int32_t) override {}
  void msg_ConnectionReplyEvent(const char* serviceName, int32_t, bool, bool, bool, int32_t,
                                int32_t, int32_t, const char* shared_object_name, int32_t,
                                const char* error_msg) override {
    text(serviceName);
    text(shared_object_name);
    text(error_msg);
  }
  void msg_PluginIdForServiceReplyEvent(int32_t, const char* service_name, int32_t,
                                        bool) override {
    text(service_name);
  }
  void msg_RNBlockReservedEvent(CountedU4Array rn_list) override {
    if (rn_list.count > 0) fuzz_touch(rn_list.data, static_cast<size_t>(rn_list.count) * 4);
  }
  void msg_PluginConnectedEvent(int32_t, int32_t, const char* errors) override { text(errors); }
  void msg_ForwardedRequestValueOfNameOnPlugin(int32_t, int32_t, const char* name) override {
    text(name);
  }
  void msg_ValueOfNameOnPluginEvent(int32_t, const char* name, const char* value) override {
    text(name);
    text(value);
  }
  void msg_StartPlugin(CountedStringArray args, int32_t, const char* working_dir,
                       CountedStringArray envs) override {
    texts(args);
    text(working_dir);
    texts(envs);
  }
  void msg_StartLogging(bool) override {}
  void msg_ShutdownNowEvent(const char* shutdown_message) override { text(shutdown_message); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  FuzzInput in(data, size);
  const int32_t id = in.byte() % (SRIN_COUNT + 2);
  const uint8_t order = in.byte();
  std::unique_ptr<STPMessage> msg(fuzz_received_packet(in.rest(), STP_TYPE_BINARY, id));
  if ((order & 1) != 0) msg->setFlags(STP_FLAG_BODY_ORDER);

  QuietLog log;
  auto* plugin = new ReadingPlugin();
  // The router's field names are the plugin's own, in the same order.
  plugin->skipNegotiation(nullptr);
  plugin->setLog(&log);
  plugin->handleMessage(msg.get(), nullptr, id);
  plugin->setLog(nullptr);
  plugin->release();
  return 0;
}
