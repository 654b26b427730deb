// The host-exchange seam under the senders.
#include "services/flash/flashdriver_host_seam.h"

namespace {
// Holds one process-wide callback with its context and hands host requests to it while one is set.
FlashHostExchange g_exchange = nullptr;
void* g_context = nullptr;
}  // namespace

void flash_set_host_exchange(FlashHostExchange exchange, void* context) {
  g_exchange = exchange;
  // Clearing the callback drops the context too, so no old pointer stays.
  g_context = exchange != nullptr ? context : nullptr;
}

bool flash_host_exchange_active() { return g_exchange != nullptr; }

bool flash_host_exchange_call(const std::string& requestBody, std::string* replyBody) {
  if (g_exchange == nullptr) return false;
  return g_exchange(g_context, requestBody, replyBody);
}
