/*
 * Carries driver requests to the loaded module and answers the host functions it calls from the
 * SimHost. open loads the module, creates the service, registers the handlers and negotiates;
 * request needs the id_ that open obtains. Handlers add their CPU time to hostCpu_, which request
 * subtracts from its own elapsed time to get the module's share.
 */
#include "sim_session.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace sim {

double thread_cpu_seconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  // FILETIME counts 100 ns units in two 32-bit halves, so 10,000,000 units make one second.
  auto value = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 1e7;
  };
  return value(kernel) + value(user);
#else
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
#endif
}

ModuleSession::ModuleSession(SimHost& host) : host_(host), testHost_(new test_host::TestHost) {}

ModuleSession::~ModuleSession() = default;  // the test host shuts the service down

void ModuleSession::log_line(const char* direction, const std::string& body) {
  if (log_ == nullptr) return;
  std::fprintf(log_, "%s %s\n", direction, body.c_str());
}

bool ModuleSession::open(const std::string& modulePath, std::string* error) {
  if (!testHost_->load(modulePath)) {
    *error = "cannot load the module " + modulePath + ": " + testHost_->error();
    return false;
  }
  if (!testHost_->has_service_exports()) {
    *error = "the module " + modulePath + " lacks the exports " + testHost_->missing_exports();
    return false;
  }
  id_ = testHost_->create(kServiceName);
  if (id_ < 0) {
    *error = std::string("the module has no service \"") + kServiceName + "\"";
    return false;
  }
  test_host::ServiceLink& link = testHost_->link(id_);
  // Handlers are registered before negotiate, which lists the host functions to the module. They
  // capture this and the link, so both must outlive them.
  for (const std::string& name : SimHost::function_names()) {
    link.handle(name, [this, &link](const test_host::Packet& p, test_host::AsciiWriter& reply) {
      const double start = thread_cpu_seconds();
      const std::string body = p.text();
      log_line("module:", body);
      std::string answer;
      if (host_.exchange(body, &answer)) {
        reply.text(answer);
        log_line("host:  ", answer);
      } else {
        // A failed exchange ends the link instead of sending an error reply, so the module sees a
        // lost connection.
        link.drop_link_instead_of_reply();
        log_line("host:  ", "(link dropped)");
      }
      hostCpu_ += thread_cpu_seconds() - start;
    });
  }
  if (!link.negotiate()) {
    *error = "negotiation with the service failed";
    return false;
  }
  return true;
}

std::optional<test_host::AsciiBody> ModuleSession::request(const std::string& name,
                                                           const test_host::AsciiWriter& fields) {
  if (id_ < 0 || host_.link_down()) return std::nullopt;
  ++requests_;
  test_host::ServiceLink& link = testHost_->link(id_);
  log_line("host:  ", test_host::AsciiWriter().word(name).str() + fields.str());
  // The host's share is counted per request: 5 ms elapsed with 3 ms spent in handlers adds 2 ms to
  // moduleCpu_. Without the reset, handler time from negotiation or an earlier request would be
  // subtracted again.
  hostCpu_ = 0;
  const double start = thread_cpu_seconds();
  std::optional<test_host::Packet> reply = link.request(name, fields);
  moduleCpu_ += thread_cpu_seconds() - start - hostCpu_;
  if (!reply) return std::nullopt;
  log_line("module:", reply->text());
  return test_host::parse_ascii(reply->text());
}

std::vector<std::string> ModuleSession::violations() const {
  if (id_ < 0 || !testHost_->has_link(id_)) return {};
  return testHost_->link(id_).violations();
}

}  // namespace sim
