// The seconds clock of the LPC2000 clock measurement, replaceable so that a
// simulated target can run the measurement on its own virtual time. The
// production clock is the C runtime's time(), and a pause sleeps a few
// milliseconds so that the measurement does not spin a core for seconds.
#pragma once

#include <cstdint>

struct Lpc2kClockSource {
  int64_t (*seconds)(void* context);  // the current time in whole seconds (production: time())
  void (*pause)(void* context);       // between two polls (production: sleeps a few ms)
  void* context;
};

void lpc2k_set_clock_source(const Lpc2kClockSource* source);  // null: production clock

// The clock in use.
int64_t lpc2k_clock_seconds();
void lpc2k_clock_pause();
