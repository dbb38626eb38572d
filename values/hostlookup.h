// Host-name lookup through the system resolver, and the local clock in days.
//
// The only code of the value subsystem that talks to the operating system. Each lookup answers
// the first IPv4 address (getaddrinfo, AF_INET) of a name as dotted text, or throws
// ESocketError. Tests can replace the lookup and the clock.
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
