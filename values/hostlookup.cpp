#include "values/hostlookup.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "values/resolver.h"

namespace vandrel {

namespace {

std::function<std::string(const std::string&)>& LookupOverride() {
  static std::function<std::string(const std::string&)> lookup;
  return lookup;
}

std::function<double()>& ClockOverride() {
  static std::function<double()> now;
  return now;
}

}  // namespace

std::string TQelStackPosix::ResolveHost(const std::string& name) {
  if (const auto& lookup = LookupOverride()) return lookup(name);
  return ResolveIpv4(name, "host").ToText();
}

double NowInDays() {
  if (const auto& now = ClockOverride()) return now();

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since_epoch).count();
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm local{};
  long offset = 0;
  if (localtime_r(&whole, &local) != nullptr) offset = local.tm_gmtoff;
  return (seconds + static_cast<double>(offset)) / 86400.0;
}

void SetHostLookupForTesting(std::function<std::string(const std::string&)> lookup) {
  LookupOverride() = std::move(lookup);
}

void SetClockForTesting(std::function<double()> now) { ClockOverride() = std::move(now); }

}  // namespace vandrel
