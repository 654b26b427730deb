// ForwardingSTPLog: a traffic log whose finished lines go to the service
// router as LogMessageEvent messages instead of to a file. Each line begins
// with the time stamp, the program name with this process's id, and the
// originating endpoint's group with its two route numbers. It is never the
// log of the router connection itself, whose own traffic would feed it.
#pragma once

#include "shared/stp_transport/stp_log.h"

class ServiceRouter_plugin_Impl;

class ForwardingSTPLog : public STPLog {
 public:
  // endpoint: the router connection the lines are sent over; not held.
  explicit ForwardingSTPLog(ServiceRouter_plugin_Impl* endpoint);
  ~ForwardingSTPLog() override;

 protected:
  void lineStart(const STPLogOriginator* originator) override;
  void writeLine(const char* line) override;

 private:
  ServiceRouter_plugin_Impl* endpoint;
};
