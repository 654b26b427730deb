// The target's time. A clock gives nanoseconds of target time since the
// simulation began; modelled work (IAP erase and programming, a run that times
// out) is added on top, so that the total is what the real part would have
// taken. VirtualClock advances only when told (fast tests: a poll pause moves
// it by 5 ms); WallClock follows the host computer's steady clock, for a
// loaded module that no test seam reaches.
//
//   sim::VirtualClock clock;
//   Lpc2kClockSource source{&sim::clock_seconds, &sim::clock_pause, &clock};
#pragma once

#include <chrono>
#include <cstdint>

namespace sim {

class SimClock {
 public:
  virtual ~SimClock() = default;
  int64_t now_ns() const { return base_ns() + modelled_; }
  // Time the target spent on modelled work.
  void add_modelled(int64_t ns) { modelled_ += ns; }
  int64_t modelled_ns() const { return modelled_; }
  // What a poll between two clock reads costs.
  virtual void pause() = 0;
  // How far (in percent) a clock measured against this clock may be off the
  // true one: host-call latency on a loaded machine shifts a wall-clock
  // measurement, while the factors a wrong divider or prescaler gives are 50
  // percent and more.
  virtual uint32_t measurement_tolerance_percent() const = 0;

 protected:
  virtual int64_t base_ns() const = 0;

 private:
  int64_t modelled_ = 0;
};

class VirtualClock : public SimClock {
 public:
  static constexpr int64_t kPauseNs = 5'000'000;
  void pause() override { ns_ += kPauseNs; }
  uint32_t measurement_tolerance_percent() const override { return 1; }
  void advance(int64_t ns) { ns_ += ns; }

 protected:
  int64_t base_ns() const override { return ns_; }

 private:
  int64_t ns_ = 0;
};

class WallClock : public SimClock {
 public:
  WallClock() : start_(std::chrono::steady_clock::now()) {}
  void pause() override {}
  uint32_t measurement_tolerance_percent() const override { return 25; }

 protected:
  int64_t base_ns() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// The driver's replaceable seconds clock, on a SimClock passed as context: a
// calendar-like count of whole seconds and a pause that advances the clock.
inline int64_t clock_seconds(void* clock) {
  return 1'700'000'000 + static_cast<SimClock*>(clock)->now_ns() / 1'000'000'000;
}
inline void clock_pause(void* clock) { static_cast<SimClock*>(clock)->pause(); }

}  // namespace sim
