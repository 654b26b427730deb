// A seam under the host-function senders for fast tests of driver code: with
// an exchange set, every host function is answered by a call in place of the
// STP link. Packing, the SEND and RECV log lines, unpacking and the rules of
// the flat functions run as usual; only the send-and-wait leg is replaced,
// and every host function counts as negotiated while the seam is set.
#pragma once

#include <string>

// requestBody is the exact ascii body the sender would put in its request
// packet (message name first, as on the wire); *replyBody receives the exact
// ascii body of the host's reply. false means the transport failed.
using FlashHostExchange = bool (*)(void* context, const std::string& requestBody,
                                   std::string* replyBody);
// null: the STP link again.
void flash_set_host_exchange(FlashHostExchange exchange, void* context);

// For the senders: whether an exchange is set, and one exchange through it.
bool flash_host_exchange_active();
bool flash_host_exchange_call(const std::string& requestBody, std::string* replyBody);
