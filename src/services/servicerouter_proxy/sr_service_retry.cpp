/*
 * Ends a wait on a service connection early: every retry step asks the watched connection first
 * and runs the base handler's step only if it is not down.
 */
#include "services/servicerouter_proxy/sr_service_retry.h"

#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/libcxxutil/ut_tvklog.h"
#include "shared/stp_transport/stp_specclass.h"

// A null proxy is accepted and passes a null transport on.
ServiceConnRetryHandler::ServiceConnRetryHandler(STPSpecClass* watched, int32_t milliseconds,
                                                 ServiceRouter_Proxy* proxy)
    : ServiceConnRetryHandler(watched, milliseconds,
                              proxy != nullptr ? proxy->getRouterTransport() : nullptr) {}

ServiceConnRetryHandler::ServiceConnRetryHandler(STPSpecClass* watched, int32_t milliseconds,
                                                 STPTransport* transport)
    : STPRetryHandler(transport, milliseconds + RetryHandler::kAbsoluteLimitOffset),
      connection(watched) {}

ServiceConnRetryHandler::~ServiceConnRetryHandler() = default;

bool ServiceConnRetryHandler::retryOp() {
  // With a null connection only the base checks apply. The pointer is not owned, so the connection
  // must outlive the handler.
  if (connection != nullptr && connection->isConnectionDown()) {
    KestoLog_message("retryOp", "bool ServiceConnRetryHandler::retryOp(): Connection down");
    return false;
  }
  return STPRetryHandler::retryOp();
}
