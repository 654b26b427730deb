// Shared between the files of STPTransport (internal).
#pragma once

#include <cstdint>

// Frees the tag-context stack and its spare entries (the registry has become
// empty).
void stp_chain_release_stack();
// Whether any transport is registered.
bool stp_transport_registry_exists();
// Status texts of a failed send or receive with the given socket error code.
const char* stp_write_error_text(int32_t code);
const char* stp_read_error_text(int32_t code);
