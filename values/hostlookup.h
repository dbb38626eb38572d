// Host-name lookup for the address value, and the local clock in days.
//
// Each lookup answers the first IPv4 address of a name as dotted text (through ResolveIpv4 of
// values/resolver.h), or throws ESocketError. Tests can replace the lookup and the clock; the
// replacement answers text, which the value parses as it would parse the resolver's.
#pragma once

#include <functional>
#include <string>

namespace vandrel {

class TQelStackPosix {
 public:
  TQelStackPosix() = default;
  TQelStackPosix(const TQelStackPosix&) = delete;
  TQelStackPosix& operator=(const TQelStackPosix&) = delete;

  // First IPv4 address of name in dotted decimal; throws ESocketError when it cannot be resolved.
  std::string ResolveHost(const std::string& name);
};

// The current local date and time in days (a day is 1.0), as the host-name cache keeps it.
double NowInDays();

// Test seams: replace the resolver or the clock; an empty function restores the real one.
void SetHostLookupForTesting(std::function<std::string(const std::string&)> lookup);
void SetClockForTesting(std::function<double()> now);

}  // namespace vandrel
