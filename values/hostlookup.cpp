#include "values/hostlookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>

#include "values/errors.h"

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

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

std::string TQelStackPosix::ResolveHost(const std::string& name) {
  if (const auto& lookup = LookupOverride()) return lookup(name);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (rc != 0) {
    const std::string reason = rc == EAI_SYSTEM ? SysErrorMessage(errno) : gai_strerror(rc);
    throw ESocketError("Cannot resolve host \"" + name + "\". " + reason);
  }
  for (const addrinfo* info = list.get(); info != nullptr; info = info->ai_next) {
    if (info->ai_family != AF_INET || info->ai_addr == nullptr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(info->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) return text;
  }
  throw ESocketError("Cannot resolve host \"" + name + "\". No IPv4 address.");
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
