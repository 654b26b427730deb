// The module's load-time objects, built in one translation unit in a fixed
// order: the load flag, the service factory and the log-statistics timer.
#pragma once

class TVKLogStatsTimerListener;

// The log-statistics timer built at load. Calling it also makes sure a
// program that links the core library links the load-time objects with it.
TVKLogStatsTimerListener* module_log_stats_listener();
