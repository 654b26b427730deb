/*
 * Fills in the two hooks of a traffic log: one writes the prefix as a line starts, the other sends
 * the line once it is complete. The router pointer is used without a reference, so the router
 * object must outlive this log.
 */
#include "services/servicerouter_proxy/sr_forwarding_log.h"

#include "services/servicerouter_proxy/servicerouter_plugin_impl.h"
#include "shared/indgen_alloc.h"
#include "shared/indgeninit.h"
#include "shared/indgensys.h"
#include "shared/stp_transport/stp_specclass.h"

ForwardingSTPLog::ForwardingSTPLog(ServiceRouter_plugin_Impl* router) : endpoint(router) {}

ForwardingSTPLog::~ForwardingSTPLog() = default;

void ForwardingSTPLog::lineStart(const STPLogOriginator* originator) {
  const STPSpecClass* from = originator != nullptr ? originator->getEndpoint() : nullptr;
  char* stamp = currentTimeStamp();
  // Without an originating endpoint the group is empty and both route numbers are 0: program prog
  // with process id 42 gives "stamp: prog(42): (0,0): ".
  printf("%s: %s(%d): %s(%d,%d): ", stamp != nullptr ? stamp : "", gen_get_program_name(),
         gen_getpid(), from != nullptr ? from->getGroupName() : "",
         from != nullptr ? from->getLocalRN() : 0, from != nullptr ? from->getRemoteRN() : 0);
  gen_free_hook(stamp);
}

void ForwardingSTPLog::writeLine(const char* line) {
  if (endpoint != nullptr) endpoint->send_LogMessageEvent(line, false, nullptr, nullptr);
}
