#include "shared/stp_transport/stp_retryhandler.h"

#include <climits>

#include "shared/libcxxutil/ut_tvklog.h"
#include "shared/stp_transport/stp_retryhandler_os.h"
#include "shared/stp_transport/stp_transport.h"

namespace {
const char kRetryCategory[] = "retryOp";
}  // namespace

STPRetryHandler::STPRetryHandler() : RetryHandler(), transport(nullptr) {}

STPRetryHandler::STPRetryHandler(int32_t timeLimit) : RetryHandler(timeLimit), transport(nullptr) {}

STPRetryHandler::STPRetryHandler(STPTransport* transport) : RetryHandler(), transport(transport) {}

STPRetryHandler::STPRetryHandler(STPTransport* transport, int32_t timeLimit)
    : RetryHandler(timeLimit), transport(transport) {}

STPRetryHandler::~STPRetryHandler() = default;

bool STPRetryHandler::reservedPredicate() { return false; }

void STPRetryHandler::wait() {
  if (transport == nullptr) {
    stp_retry_os_pause(0, kPauseMs * 1000);
    return;
  }
  transport->serviceOnce(kServiceMs);
}

bool STPRetryHandler::retryOp() {
  if (!RetryHandler::retryOp()) {
    return false;
  }
  if (transport == nullptr || transport->isDown()) {
    KestoLog_message(kRetryCategory, "bool STPRetryHandler::retryOp(): Transport dead");
    return false;
  }
  const STPTransportStatus* status = transport->getStatus();
  if (status != nullptr && status->code != 0) {
    KestoLog_printf(kRetryCategory, "bool STPRetryHandler::retryOp(): Transport error: %s",
                    status->message);
    return false;
  }
  return true;
}

TimeoutSTPRetryHandler::TimeoutSTPRetryHandler(STPTransport* transport, int32_t milliseconds)
    : STPRetryHandler(transport) {
  if (milliseconds > 0 && milliseconds <= INT32_MAX - kAbsoluteLimitOffset) {
    limitMs = decodeTimeLimit(milliseconds + kAbsoluteLimitOffset);
  } else {
    // Outside the encoding: 0 or less is no time at all, a value too large
    // to encode keeps its own size.
    limitMs = milliseconds > 0 ? milliseconds : 0;
  }
}

TimeoutSTPRetryHandler::~TimeoutSTPRetryHandler() = default;
