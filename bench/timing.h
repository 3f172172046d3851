// The one clock every benchmark times with.
#pragma once

#include <chrono>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secs_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace bench
