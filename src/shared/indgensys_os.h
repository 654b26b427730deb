// The platform calls behind indgensys (internal).
#pragma once

#include <cstdint>

// The platform's full form of name (not null, not empty) into buffer: its
// length when it fits capacity with its terminator, the size it needs
// (terminator included) when it does not, 0 when it cannot be formed.
int32_t gen_os_full_path(const char* name, char* buffer, int32_t capacity);
