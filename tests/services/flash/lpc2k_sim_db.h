// A chip database for the simulated parts, written from the simulator's own
// part facts: one entry per part with its part ID, name, RAM block and sector
// layout (LPC11xx entries name their model 11).
#pragma once

#include <string>

#include "sim_parts.h"

namespace lpc2k_test {

inline std::string sim_chip_entry(const sim::PartSpec& part) {
  std::string geometry;
  int i = 0;
  for (const sim::SectorRun& run : part.sectors) {
    geometry += "      r" + std::to_string(i++) + " { count = " + std::to_string(run.count) +
                " size = " + std::to_string(run.bytes) + " }\n";
  }
  const std::string model = part.family == sim::Family::kLpc11xx ? "    model_num = 11\n" : "";
  return "  p" + std::to_string(part.partId) + " {\n    part_id = " + std::to_string(part.partId) +
         "\n    cpu_name = \"" + part.name + "\"\n" + model +
         "    ram_size = " + std::to_string(part.ram.front().bytes) + "\n    geometry {\n" + geometry +
         "    }\n  }\n";
}

// The whole file for one part.
inline std::string sim_chip_db(const sim::PartSpec& part) {
  return "lpc2k_chips {\n" + sim_chip_entry(part) + "}\n";
}

}  // namespace lpc2k_test
