// The proxy's router session: finding and joining the router, and the
// handlers of the messages that only a joined session receives (connection
// requests and drops, route-number blocks, name queries, plugin starts,
// forwarded logging). This module never starts the proxy: here the join
// answers false, so nothing is ever joined, and those handlers leave the
// message unanswered.
#include "services/servicerouter_proxy/servicerouter_proxy.h"

bool ServiceRouter_Proxy::connectOrLaunch(RetryHandler*) { return false; }

bool ServiceRouter_Proxy::startupWithRouterAt(bool, const char*, int32_t, RetryHandler*) {
  return false;
}

bool ServiceRouter_Proxy::getRouterLocation(char** host, int32_t* port, RetryHandler*) {
  if (routerHost == nullptr) return false;
  if (host != nullptr) *host = routerHost;
  if (port != nullptr) *port = routerPort;
  return true;
}

void ServiceRouter_Proxy::msg_ConnectionRequestedEvent(int32_t, int32_t, int32_t, int32_t,
                                                       CountedStringArray, bool, int32_t,
                                                       const char*) {}

void ServiceRouter_Proxy::msg_ConnectionDroppedEvent(int32_t, int32_t) {}

void ServiceRouter_Proxy::msg_RNBlockReservedEvent(CountedU4Array) {}

void ServiceRouter_Proxy::msg_ForwardedRequestValueOfNameOnPlugin(int32_t, int32_t, const char*) {}

void ServiceRouter_Proxy::msg_StartPlugin(CountedStringArray, int32_t, const char*,
                                          CountedStringArray) {}

void ServiceRouter_Proxy::msg_StartLogging(bool) {}
