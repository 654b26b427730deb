// Requests through the module's four service exports to the hosted flash
// service, with the independent test host on the other end of the
// in-process link: it creates and negotiates the service as a host does,
// then sends the requests the input gives and answers every host function
// the service sends with the input's next text. Each item is a byte (the
// message id or a lookup by name, reply wanted or one-way, answered at once
// or left for driveIdle) and a text up to a zero byte; a host function asked
// for when the input has run out drops the link, as a host that went away.
// The chip database is loaded from the installation before any request (a
// host names real directories), and the driver's clock moves on at every
// poll instead of taking wall-clock seconds.
#include <cstdint>
#include <string>

#include "services/flash/flash_chipdb.h"
#include "services/flash/flashdriver_protocol.h"
#include "services/flash/lpc2k_chipmatch.h"
#include "services/flash/lpc2k_clock.h"
#include "services/hosting/module_statics.h"
#include "services/hosting/service_exports.h"
#include "support/fuzz/fuzz_support.h"
#include "test_host.h"

namespace {

int64_t gSeconds = 1000;
int64_t fake_seconds(void*) { return gSeconds; }
void fake_pause(void*) { ++gSeconds; }

void quiet_failure(const std::string&) {}

void set_up_once() {
  static bool done = false;
  if (done) return;
  done = true;
  module_log_stats_listener();  // links the module's load-time objects
  test_host::set_failure_reporter(&quiet_failure);
  flash_load_chip_db(kLpc2kChipDbFile, LPC2K_DATA_DIR, "", "");
  static const Lpc2kClockSource source = {&fake_seconds, &fake_pause, nullptr};
  lpc2k_set_clock_source(&source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  set_up_once();
  FuzzInput in(data, size);

  test_host::TestHost host;
  test_host::ServiceExports exports;
  exports.initializeService = &initializeService;
  exports.negotiate = &negotiate;
  exports.driveIdle = &driveIdle;
  exports.shutdownService = &shutdownService;
  host.use_exports(exports);
  const int32_t id = host.create("lpc2kFlash_so");
  if (id <= 0) return 0;
  test_host::ServiceLink& link = host.link(id);
  for (const STPMessageSpec& function : flashdriver_send_table) {
    link.handle(function.name, [&](const test_host::Packet&, test_host::AsciiWriter& reply) {
      if (in.empty()) {
        link.drop_link_instead_of_reply();
      } else {
        reply.text(in.until('\0'));
      }
    });
  }
  if (!link.negotiate()) return 0;
  while (!in.empty() && !link.is_shut_down()) {
    const uint8_t kind = in.byte();
    test_host::Request request;
    request.messageId = (kind & 0x80) != 0 ? -1 : (kind & 0x1f) - 2;
    request.flags = (kind & 0x40) != 0 ? test_host::kFlagOneWay : test_host::kFlagsAsciiRequest;
    request.body = in.until('\0');
    if ((kind & 0x20) != 0) {
      link.send(request);
      link.drive_idle();
    } else {
      link.request(request, 4);
    }
  }
  return 0;
}
