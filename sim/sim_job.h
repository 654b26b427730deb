// The main job as a debug host runs it: detect the part through the loaded
// module, match it in the chip database, then erase and program each sector
// the image covers, read the flash back and compare it and each sector's
// block CRC with the image. Every step checks the target's driver rules.
// Faults can be injected by a short text (see parse_fault).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim_host.h"
#include "sim_target.h"

namespace sim {

// The standard CRC-32 (reflected 0xEDB88320, as IEEE 802.3), the host's own.
uint32_t crc32(const uint8_t* data, size_t size);

struct JobOptions {
  std::string modulePath;
  std::string dbDir;       // holds flash/flash_chips_lpc2k.odb
  std::vector<uint8_t> image;
  std::FILE* log = nullptr;
  std::vector<std::string> faults;  // texts for parse_fault
};

// What the job reports as it goes.
struct JobEvents {
  std::function<void(const std::string&)> line;  // a line for the user
  // Programming progress over the whole image: bytes done of total.
  std::function<void(const std::string& step, uint64_t done, uint64_t total)> progress;
};

struct JobResult {
  bool ok = false;
  std::string failedStep;   // the step that failed, "" on success
  std::string message;      // why it failed
  std::vector<std::string> ruleBreaches;  // driver rules broken on the target
  // One line for each fault that never fired: the module never made the
  // call it waits for, so the run did not exercise it.
  std::vector<std::string> unfiredFaults;
  uint32_t sectorsErased = 0;
  uint64_t bytesProgrammed = 0;
  double targetSeconds = 0;
  double moduleCpuSeconds = 0;
  int64_t messages = 0;
};

// Applies one fault text to the host or the target; false for a text it does
// not know. Forms: host-error:FUNCTION[:N], drop-link:FUNCTION[:N],
// iap-status:COMMAND:STATUS[:N] (COMMAND 0 for any), pc-elsewhere[:N].
bool parse_fault(const std::string& text, SimHost& host, Target& target);
// The fault forms, one per line, for --help.
const char* fault_help();

JobResult run_flash_job(const JobOptions& options, SimHost& host, const JobEvents& events);

}  // namespace sim
