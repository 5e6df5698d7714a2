// Lap times of a sequence of stages, for the benchmarks: each lap adds the
// time since the previous lap (or since the clock was made) to one slot of
// a seconds array. Without an array the clock is never read. One clock per
// sequence, on the thread that runs it; timing never bears on the output.
#pragma once

#include <chrono>
#include <cstdint>

class LapClock {
  public:
    explicit LapClock(double* seconds) : seconds_(seconds) {
        if (seconds_) last_ = Clock::now();
    }

    void lap(int32_t slot) {
        if (!seconds_) return;
        const Clock::time_point now = Clock::now();
        seconds_[slot] += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

  private:
    using Clock = std::chrono::steady_clock;
    double* seconds_;
    Clock::time_point last_{};
};
