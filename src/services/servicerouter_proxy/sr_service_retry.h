// ServiceConnRetryHandler: the retry handler of a wait on one service
// connection. Each step services the router transport (or the transport it
// was given) as any STP handler does; it gives up as soon as the watched
// connection is down, besides the usual limit and transport checks.
#pragma once

#include <cstdint>

#include "shared/stp_transport/stp_retryhandler.h"

class ServiceRouter_Proxy;
class STPSpecClass;
class STPTransport;

class ServiceConnRetryHandler : public STPRetryHandler {
 public:
  // milliseconds: the time limit (positive). The first form waits on the
  // proxy's router transport, none when no router session can be had.
  ServiceConnRetryHandler(STPSpecClass* connection, int32_t milliseconds,
                          ServiceRouter_Proxy* proxy);
  ServiceConnRetryHandler(STPSpecClass* connection, int32_t milliseconds, STPTransport* transport);
  ~ServiceConnRetryHandler() override;

  bool retryOp() override;

 private:
  STPSpecClass* connection;  // not held
};
