// The LPC2000 chip-database match: finds the detected part in the
// "lpc2k_chips" table of the chip database, tells the user, sends the part's
// geometry to the host and completes the bank's LPC2KTargetData with the
// part's rules.
#pragma once

#include <cstdint>

#include "services/flash/lpc2k_target_data.h"

// The database file, looked for in each directory.
constexpr const char* kLpc2kChipDbFile = "flash\\flash_chips_lpc2k.odb";

// The entry validity test, which also answers driver_valid: every entry and
// every record pass, and no message is written.
bool lpc2k_entry_valid(uint64_t bi, char message[256], const LPC2KTargetData& data);

// algorithmsSelected is not touched; geometrySelected arrives holding the
// host's geometry_in.
void lpc2k_find_chip(uint64_t ti, int32_t bank, bool* algorithmsSelected, bool* geometrySelected,
                     const char* userdir, const char* sitedir, const char* sitedefaultdir);
