/*
 * Routes both clock calls through one module-wide source, which is the production clock until
 * another is set.
 */
#include "services/flash/lpc2k_clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace {

int64_t production_seconds(void*) { return static_cast<int64_t>(std::time(nullptr)); }

void production_pause(void*) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

constexpr Lpc2kClockSource kProductionClock = {production_seconds, production_pause, nullptr};

Lpc2kClockSource g_clock = kProductionClock;

}  // namespace

void lpc2k_set_clock_source(const Lpc2kClockSource* source) {
  // The struct is copied, so it may go away afterwards; whatever its context points to must stay
  // usable.
  g_clock = source != nullptr ? *source : kProductionClock;
  // Each null function falls back on its own, so the two calls below need no null check.
  if (g_clock.seconds == nullptr) g_clock.seconds = production_seconds;
  if (g_clock.pause == nullptr) g_clock.pause = production_pause;
}

int64_t lpc2k_clock_seconds() { return g_clock.seconds(g_clock.context); }

void lpc2k_clock_pause() { g_clock.pause(g_clock.context); }
