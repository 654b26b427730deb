// The module's load-time objects, built in one translation unit in a fixed
// order: the load flag, the service factory and the log-statistics timer.
#pragma once

class TVKLogStatsTimerListener;

// The load flag: clear when the module is loaded, set by the first load-time
// object. initializeService refuses to run without it.
bool module_load_flag();
// Test support: sets or clears the load flag in-process.
void module_set_load_flag_for_tests(bool value);

// The log-statistics timer built at load. Calling it also makes sure a
// program that links the core library links the load-time objects with it.
TVKLogStatsTimerListener* module_log_stats_listener();
