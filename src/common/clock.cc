/*
 * Reads the system clock as epoch milliseconds or seconds and formats a millisecond stamp as UTC
 * text with std::chrono calendar types.
 */
#include "common/clock.h"

#include <chrono>
#include <cstdio>

namespace kelvra {

int64_t NowMillis() {
  using namespace std::chrono;
  // Integer division truncates toward zero, so before 1970 -1500 µs reads -1 ms, not -2.
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000;
}

int64_t NowSeconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

std::string IsoUtcTime(int64_t millis) {
  using namespace std::chrono;
  sys_time<milliseconds> when{milliseconds(millis)};
  sys_days day = floor<days>(when);
  year_month_day date{day};
  // What remains after flooring to the day, so never negative; milliseconds are then dropped, not
  // rounded.
  hh_mm_ss<milliseconds> time{when - day};
  char text[40];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace kelvra
