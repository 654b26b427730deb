// A loaded flash module driven over the in-process link by the independent
// test host, with every host function answered by a SimHost: loads the
// module, creates the service "lpc2kFlash_so", negotiates listing all 54 host
// functions, and sends driver requests. It counts the messages and the CPU
// time spent inside the module, and can write the traffic to a log.
//
//   sim::ModuleSession session(host);
//   if (!session.open("build/asan/src/lpc2kflash.so", &error)) ...
//   auto reply = session.request("get_detect_rank", test_host::AsciiWriter());
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_host.h"
#include "test_host.h"

namespace sim {

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds();

class ModuleSession {
 public:
  static constexpr const char* kServiceName = "lpc2kFlash_so";

  explicit ModuleSession(SimHost& host);
  ~ModuleSession();

  bool open(const std::string& modulePath, std::string* error);
  // Writes every packet body in both directions to the file (owned by the caller).
  void set_log(std::FILE* log) { log_ = log; }

  // A driver request by name with its input fields; the reply's fields, or
  // nullopt when no reply came.
  std::optional<test_host::AsciiBody> request(const std::string& name, const test_host::AsciiWriter& fields);

  // Driver requests sent plus host functions answered.
  int64_t messages() const { return requests_ + host_.messages(); }
  double module_cpu_seconds() const { return moduleCpu_; }
  // Wire-rule breaches of the module seen by the test host.
  std::vector<std::string> violations() const;

 private:
  void log_line(const char* direction, const std::string& body);

  SimHost& host_;
  std::unique_ptr<test_host::TestHost> testHost_;
  int32_t id_ = -1;
  std::FILE* log_ = nullptr;
  int64_t requests_ = 0;
  double moduleCpu_ = 0;
  double hostCpu_ = 0;  // spent in the simulator during the current request
};

}  // namespace sim
