// Retry handlers for the STP waits. STPRetryHandler's wait step services one
// transport (one serviceOnce of up to 10000 ms; a 50 ms pause when it has no
// transport), and its retryOp gives up as soon as the transport is missing,
// down or reports an error, besides the RetryHandler rule.
// TimeoutSTPRetryHandler adds an absolute time limit in milliseconds.
// The transport is neither owned nor reference-counted.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_retryhandler.h"

class STPTransport;

class STPRetryHandler : public RetryHandler {
 public:
  // Wait step of a handler over a transport, in milliseconds.
  static constexpr int32_t kServiceMs = 10000;
  // Pause of a handler without a transport, in milliseconds.
  static constexpr int32_t kPauseMs = 50;

  STPRetryHandler();
  // timeLimit is encoded as for RetryHandler.
  explicit STPRetryHandler(int32_t timeLimit);
  explicit STPRetryHandler(STPTransport* transport);
  STPRetryHandler(STPTransport* transport, int32_t timeLimit);
  ~STPRetryHandler() override;

  bool retryOp() override;
  void wait() override;
  bool reservedPredicate() override;

  STPTransport* getTransport() const { return transport; }

 protected:
  STPTransport* transport;
};

class TimeoutSTPRetryHandler : public STPRetryHandler {
 public:
  TimeoutSTPRetryHandler(STPTransport* transport, int32_t milliseconds);
  ~TimeoutSTPRetryHandler() override;
};
