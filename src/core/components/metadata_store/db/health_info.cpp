// Health record rules.
#include "core/components/metadata_store/db/health_info.hpp"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

namespace corvane {

// Whole seconds of the system clock since its epoch; duration_cast truncates the fraction, so a
// time 0.9 s past a second still reads as that second.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The drift bound is strict: with now at 1000, a check time of 1059 passes, and 1060 (exactly the
// tolerated drift ahead) fails.
bool HealthInfo::is_valid(std::int64_t now) const {
  return seeders >= 0 && leechers >= 0 && last_check < now + TOLERABLE_TIME_DRIFT;
}

bool HealthInfo::old(std::int64_t now) const { return last_check < now - HEALTH_FRESHNESS_SECONDS; }

// Older only by more than the check window: against another record checked at 1000, a check at 940
// is not older, but one at 939 is.
bool HealthInfo::older_than(const HealthInfo& other) const { return last_check < other.last_check - HEALTH_CHECK_WINDOW; }

bool HealthInfo::much_older_than(const HealthInfo& other) const {
  return last_check + HEALTH_FRESHNESS_SECONDS < other.last_check;
}

// A self-checked record wins over any record that is not self-checked. It also wins over a
// self-checked one checked more than the window earlier. Otherwise the larger (seeders, leechers)
// pair wins, seeders compared first. A record from elsewhere never replaces one it trails by more
// than the window. Nor does it replace a self-checked one under four hours old.
bool HealthInfo::should_replace(const HealthInfo& previous, std::int64_t now) const {
  if (infohash != previous.infohash) throw std::invalid_argument("An attempt to compare health for different infohashes");
  if (!is_valid(now)) return false;
  const auto counts = std::make_pair(seeders, leechers);
  const auto previous_counts = std::make_pair(previous.seeders, previous.leechers);
  if (self_checked) {
    if (!previous.self_checked) return true;
    if (previous.older_than(*this)) return true;
    return counts > previous_counts;
  }
  if (older_than(previous)) return false;
  if (previous.self_checked && !previous.old(now)) return false;
  if (previous.much_older_than(*this)) return true;
  return counts > previous_counts;
}

// Negative spans read like positive ones. Each unit divides down with truncation, and a month
// counts 30 days: 90 seconds give "a minute" and 7200 give "2 hours".
std::string natural_delta(std::int64_t seconds) {
  if (seconds < 0) seconds = -seconds;
  constexpr std::int64_t minute = 60, hour = 3600, day = 86400, month = 30 * day, year = 365 * day;
  auto plural = [](std::int64_t count, const char* one, const char* unit) {
    return count == 1 ? std::string(one) : fmt::format("{} {}s", count, unit);
  };
  if (seconds < 1) return "a moment";
  if (seconds < minute) return plural(seconds, "a second", "second");
  if (seconds < hour) return plural(seconds / minute, "a minute", "minute");
  if (seconds < day) return plural(seconds / hour, "an hour", "hour");
  if (seconds < month) return plural(seconds / day, "a day", "day");
  if (seconds < year) return plural(seconds / month, "a month", "month");
  return plural(seconds / year, "a year", "year");
}

std::string HealthInfo::to_string(std::int64_t now) const {
  std::string status;
  if (last_check < 0) status = "invalid time";
  else if (last_check == 0) status = "never checked";
  else if (last_check == now) status = self_checked ? "just self-checked" : "just checked";
  else status = natural_delta(now - last_check) + (last_check < now ? " ago" : " in the future");
  if (self_checked && last_check != now) status += ", self-checked";
  // The first four infohash bytes appear as eight lower-case hex digits, or fewer when the
  // infohash is shorter.
  static constexpr char digits[] = "0123456789abcdef";
  std::string prefix;
  for (std::size_t i = 0; i < 4 && i < infohash.size(); ++i) {
    const auto c = static_cast<unsigned char>(infohash[i]);
    prefix += digits[c >> 4];
    prefix += digits[c & 0xf];
  }
  return fmt::format("HealthInfo('{}', {}/{}, {})", prefix, seeders, leechers, status);
}

}  // namespace corvane
