// Event-loop listeners that record what the loop does to them, for the
// event-loop tests on every platform. Each handler appends "name:event" to a
// shared log and then runs the test's optional action.
//
// RecordingSocket: a socket listener whose wants the test sets. Made without
//   a socket it is not one (its wants are served without waiting); made with
//   a socket and a receive call, it reads what arrived when it is readable
//   and records "read" with the count the call returned.
// RecordingObject: a waitable object; when signalled it records what its
//   consume call returns (the platform clears the object there), or
//   "signalled".
// RecordingCompletion: a completion listener recording "name:value". Its
//   lookup key is its handle plus 0x1000, so a test sees which of the two a
//   query matched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shared/libcxxutil/ut_idle.h"

namespace idle_test {

using EventLog = std::vector<std::string>;

class RecordingSocket : public SocketListener {
 public:
  RecordingSocket(std::string name, EventLog* log) : name_(std::move(name)), log_(log) {}
  RecordingSocket(std::string name, EventLog* log, ut_socket_handle socket,
                  std::function<int()> receive)
      : name_(std::move(name)), log_(log), socket_(socket), receive_(std::move(receive)) {}

  bool isSocket() override { return socket_ != -1; }
  ut_socket_handle getSocket() override { return socket_; }
  bool wantsRead() override { return read; }
  bool wantsWrite() override { return write; }
  bool wantsExcept() override { return except; }
  bool hasPendingWork() override { return pendingWork; }
  bool isClosed() override { return closed; }
  bool restoreBlockingAfterWait() override { return restore; }
  void onReadable() override { note(receive_ ? "read" + std::to_string(receive_()) : "read"); }
  void onWritable() override { note("write"); }
  void onExcept() override { note("except"); }
  void onPendingWork() override {
    pendingWork = false;
    note("work");
  }
  void onClosed() override {
    closed = false;
    note("closed");
  }

  bool read = false;
  bool write = false;
  bool except = false;
  bool pendingWork = false;
  bool closed = false;
  bool restore = false;
  std::function<void(const std::string&)> action;

 private:
  void note(const std::string& event) {
    log_->push_back(name_ + ":" + event);
    if (action) action(event);
  }
  std::string name_;
  EventLog* log_;
  ut_socket_handle socket_ = -1;
  std::function<int()> receive_;
};

class RecordingObject : public ObjectListener {
 public:
  RecordingObject(std::string name, uint64_t handle, EventLog* log,
                  std::function<std::string(uint64_t handle)> consume = nullptr)
      : ObjectListener(handle), name_(std::move(name)), log_(log), consume_(std::move(consume)) {}
  bool isWaitable() override { return waitable; }
  uint64_t getHandle() override { return handle; }
  void onSignalled() override {
    log_->push_back(name_ + ":" + (consume_ ? consume_(handle) : std::string("signalled")));
  }
  bool waitable = true;

 private:
  std::string name_;
  EventLog* log_;
  std::function<std::string(uint64_t)> consume_;
};

class RecordingCompletion : public CompletionListener {
 public:
  RecordingCompletion(std::string name, uint64_t key, EventLog* log)
      : CompletionListener(key), name_(std::move(name)), log_(log) {}
  bool isWaitable() override { return false; }
  uint64_t getHandle() override { return handle; }
  void onSignalled() override { log_->push_back(name_ + ":" + std::to_string(value)); }
  void setCompletionValue(uint64_t v) override { value = v; }
  bool isCompletionReady() override { return ready; }
  uint64_t lookupKey() override { return handle + 0x1000; }
  bool ready = true;
  uint64_t value = 0;

 private:
  std::string name_;
  EventLog* log_;
};

}  // namespace idle_test
