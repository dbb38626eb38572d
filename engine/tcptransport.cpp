/*
 * Keeps one non-blocking stream socket to the collector and moves it between three states: none
 * (FSocket is -1), connecting (FConnecting is set) and open. Prepare drives this by resolving the
 * host once, starting a connect when the back-off allows and polling it, while Drop takes a failed
 * attempt or a lost connection back to none. Put writes straight from the caller's buffer and
 * copies just the unwritten tail into FRest, which WriteRest must empty before another message may
 * start. Waits are polled in short slices so that a stop request is noticed while they last.
 */
#include "engine/tcptransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "engine/socketaddress.h"
#include "engine/udpclient.h"
#include "values/errors.h"

namespace vandrel {

namespace {

using TSteady = std::chrono::steady_clock;

// A stop request is looked at this often while a wait lasts.
constexpr auto WaitSlice = std::chrono::milliseconds(20);

// Milliseconds for poll() from Now to Until, at most Slice.
int PollMillis(TSteady::time_point Now, TSteady::time_point Until,
               std::chrono::milliseconds Slice) {
  if (Until <= Now) return 0;
  // Rounded up, because 0.3 ms left would otherwise become a timeout of 0 and the caller would
  // spin. The cap comes before the cast, so a distant end still fits an int: with a slice of 20,
  // 450 ms left gives 20.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(Until - Now);
  return static_cast<int>(std::min(left, Slice).count());
}

}  // namespace

// Opens and resolves nothing yet. The cast wraps, so 65536 becomes port 0, which Resolve refuses.
TTcpTransport::TTcpTransport(const std::string& Host, std::int32_t Port,
                             const std::string& BindAddress, const TTcpTiming& Timing)
    : FHost(Host),
      FPort(static_cast<std::uint16_t>(Port)),
      FBindAddress(BindAddress),
      FTiming(Timing),
      FBackoff(Timing.FirstBackoff) {}

TTcpTransport::~TTcpTransport() {
  if (FSocket >= 0) ::close(FSocket);
}

std::string TTcpTransport::Destination() const {
  return DestinationText(FHost, FPort, FBindAddress);
}

void TTcpTransport::LimitWaits(TStopSignal& Stop, TClock::TTime End) {
  // Just the pointer is kept, so the signal must outlive the waits that look at it.
  FStop = &Stop;
  FEnd = End;
}

void TTcpTransport::Resolve() {
  const auto failure = [this](const std::string& Reason) {
    return ESocketError("Cannot connect to " + Destination() + ": " + Reason);
  };
  // A host that cannot be resolved: the resolver's message names it, once.
  FAddress = ResolveIpv4OrIpv6(FHost, "host", TIpFamily::Ipv4);
  if (!FBindAddress.empty()) {
    try {
      // The host's family is passed along, since a socket of one family cannot bind to an address
      // of the other.
      FLocal = ResolveIpv4OrIpv6(FBindAddress, "local address", FAddress.Family);
    } catch (const ESocketError& e) {
      throw failure(e.what());
    }
    if (FLocal.Family != FAddress.Family) {
      throw failure(std::string("the local address is an ") + FamilyName(FLocal.Family) +
                    " address, and the host is reached over " + FamilyName(FAddress.Family) +
                    ".");
    }
  }
  if (FPort == 0) throw failure("port 0 takes no connections (" + SysErrorMessage(EINVAL) + ").");
  // Set last, so that a Prepare that threw resolves and checks everything again when called again.
  FResolved = true;
}

void TTcpTransport::StartConnect(TTime Now) {
  const auto failure = [this](const std::string& Reason) {
    return ESocketError("Cannot connect to " + Destination() + ": " + Reason);
  };
  const int family = FAddress.Family == TIpFamily::Ipv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw failure("cannot open a TCP socket: " + SysErrorMessage(errno) + ".");
  // Each message is written whole as soon as it is built: nothing waits for more.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!FBindAddress.empty()) {
    // Port 0 leaves the choice of the local port to the system; Opened reads it back.
    const TSocketAddress in = SocketAddress(FLocal, 0);
    if (::bind(fd, in.Get(), in.Length) != 0) {
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      // Not this host's address: no attempt later would do better.
      throw failure("cannot bind to the local address: " + SysErrorMessage(err) + ".");
    }
  }
  // From here the member owns the descriptor and Drop can close it; the failures above had to deal
  // with fd themselves.
  FSocket = fd;
  FConnecting = true;
  FConnectDeadline = Now + FTiming.ConnectTimeout;
  const TSocketAddress to = SocketAddress(FAddress, FPort);
  int result = 0;
  do {
    result = ::connect(fd, to.Get(), to.Length);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    Opened();
  } else if (errno != EINPROGRESS) {
    // EINPROGRESS is the normal answer of a non-blocking connect and leaves FConnecting set for
    // AwaitConnect. Other errors end the attempt and start the back-off.
    Drop(SysErrorMessage(errno), false);
  }
}

bool TTcpTransport::AwaitConnect(TTime Until) {
  for (;;) {
    pollfd ready{FSocket, POLLOUT, 0};
    const TTime now = TSteady::now();
    const int n = ::poll(&ready, 1, PollMillis(now, std::min(Until, FConnectDeadline), WaitSlice));
    if (n < 0 && errno != EINTR) {
      Drop(SysErrorMessage(errno), false);
      return false;
    }
    if (n > 0) {
      int error = 0;
      socklen_t length = sizeof error;
      // A socket polls as ready both when the connect succeeded and when it failed; SO_ERROR tells
      // which.
      if (::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        Drop(SysErrorMessage(error), false);
        return false;
      }
      Opened();
      return true;
    }
    // Read again after the poll. When Prepare passes its own present time as Until, this makes one
    // poll without waiting and returns false, with the attempt still under way for the next
    // Prepare.
    const TTime after = TSteady::now();
    if (after >= FConnectDeadline) {
      Drop("no answer within " + std::to_string(FTiming.ConnectTimeout.count()) + " ms", false);
      return false;
    }
    if (after >= Until || (FStop != nullptr && FStop->Requested())) return false;
  }
}

void TTcpTransport::Opened() {
  FConnecting = false;
  FNewConnection = true;
  FBackoff = FTiming.FirstBackoff;
  ++FCounts.Connects;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    FLocalPort = ntohs(local.ss_family == AF_INET6
                           ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                           : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  }
}

void TTcpTransport::Drop(const std::string& Why, bool Lost) {
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
  FConnecting = false;
  // The tail of a cut message must not go out on the next connection, where the collector would
  // read it as the start of a message.
  FRest.clear();
  FRestDone = 0;
  FCounts.LastFailure = Why;
  const TTime now = TSteady::now();
  if (Lost) {
    ++FCounts.Losses;
    FNextAttempt = now;  // the collector was there a moment ago: try again at once
  } else {
    ++FCounts.Failures;
    FNextAttempt = now + FBackoff;
    // With the default timing, failures in a row wait 100, 200, 400, 800, 1600, 3200 and then 5000
    // ms.
    FBackoff = std::min(FBackoff * 2, FTiming.MaxBackoff);
  }
}

void TTcpTransport::CheckPeer() {
  // A collector sends nothing back; a readable socket says it closed, reset, or sent something.
  for (;;) {
    std::array<std::uint8_t, 512> scrap{};
    const ssize_t n = ::recv(FSocket, scrap.data(), scrap.size(), MSG_DONTWAIT);
    // Discards what was read and goes on, since the end of the stream shows up only behind the
    // data.
    if (n > 0) continue;
    if (n == 0) {
      Drop("the collector closed the connection", true);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Drop(SysErrorMessage(errno), true);
    }
    return;
  }
}

bool TTcpTransport::Prepare() {
  if (!FResolved) Resolve();
  if (FSocket >= 0 && !FConnecting) CheckPeer();
  // Read after CheckPeer, so that a loss found there, whose next attempt is due at once, is
  // retried in this same call.
  const TTime now = TSteady::now();
  if (FSocket < 0 && now >= FNextAttempt && !(FStop != nullptr && FStop->Requested())) {
    StartConnect(now);
  }
  if (FConnecting) {
    // Until a first connection, an attempt is waited for; later ones are only looked at.
    AwaitConnect(FCounts.Connects == 0 ? FEnd : now);
  }
  // Read and cleared together, so one opened connection is reported once.
  const bool opened = FNewConnection;
  FNewConnection = false;
  return opened;
}

bool TTcpTransport::WaitWritable(TTime Until, bool HonourStop) {
  for (;;) {
    if (HonourStop && FStop != nullptr && FStop->Requested()) return false;
    const TTime now = TSteady::now();
    if (now >= Until) return false;
    pollfd ready{FSocket, POLLOUT, 0};
    const int n = ::poll(&ready, 1, PollMillis(now, Until, WaitSlice));
    if (n > 0) return true;  // writable, or a failure that the next write reports
    // Other poll errors also count as writable: the caller's send then meets the failure and drops
    // the connection.
    if (n < 0 && errno != EINTR) return true;
  }
}

bool TTcpTransport::WriteRest(TTime Until, bool HonourStop) {
  while (FRestDone < FRest.size()) {
    const ssize_t n = ::send(FSocket, FRest.data() + FRestDone, FRest.size() - FRestDone,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      FRestDone += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(Until, HonourStop)) return false;
      continue;
    }
    Drop(n < 0 ? SysErrorMessage(errno) : std::string("the connection took no more bytes"), true);
    return false;
  }
  FRest.clear();
  FRestDone = 0;
  return true;
}

TSendResult TTcpTransport::Put(std::span<const std::uint8_t> Datagram, const TTickReading&,
                               bool) {
  TSendResult result;
  // Taken stays 1 even when the message is given up; NotSent marks that case.
  result.Taken = 1;
  if (Datagram.size() > MaxStreamMessage) {
    result.Taken = 0;
    result.Failure = "Cannot send to " + Destination() + ": a message of " +
                     std::to_string(Datagram.size()) + " bytes is larger than the " +
                     std::to_string(MaxStreamMessage) + " bytes IPFIX allows.";
    return result;
  }
  // The message before must be whole first: a wait that ended left it unfinished.
  if (!Connected() || (!FRest.empty() && !WriteRest(FEnd, true))) {
    result.NotSent = 1;
    return result;
  }
  ssize_t n = 0;
  do {
    n = ::send(FSocket, Datagram.data(), Datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    Drop(SysErrorMessage(errno), true);
    result.NotSent = 1;
    return result;
  }
  // A full buffer counts as 0 bytes written. If 600 of 1400 bytes went, FRest gets the other 800.
  const std::size_t written = n < 0 ? 0 : static_cast<std::size_t>(n);
  if (written == Datagram.size()) return result;
  // The system took part of it (or none, its buffer full): the rest goes before anything else.
  FRest.assign(Datagram.begin() + static_cast<std::ptrdiff_t>(written), Datagram.end());
  FRestDone = 0;
  if (WriteRest(FEnd, true)) return result;
  // A message partly written on a connection still open is left in FRest and not counted as
  // NotSent; the next Put or Finish completes it.
  if (!Connected()) {
    result.NotSent = 1;
  } else if (written == 0 && FRestDone == 0) {
    // Not a byte of it left: it is not under way, and nothing waits to be finished.
    FRest.clear();
    result.NotSent = 1;
  }
  return result;
}

TSendResult TTcpTransport::Send(std::span<const std::span<const std::uint8_t>> Datagrams,
                                const TTickReading& Time) {
  TSendResult result;
  for (const std::span<const std::uint8_t> datagram : Datagrams) {
    const TSendResult one = Put(datagram, Time, false);
    result.Taken += one.Taken;
    result.NotSent += one.NotSent;
    if (!one.Failure.empty()) {
      // Stops at an oversized message, leaving the later ones untaken. A lost connection does not
      // stop the loop: the remaining messages are taken as NotSent.
      result.Failure = one.Failure;
      break;
    }
  }
  return result;
}

void TTcpTransport::Finish(std::chrono::steady_clock::time_point Until) {
  if (FSocket < 0) return;
  if (FConnecting) {
    ::close(FSocket);
    // An attempt given up here is not counted as a failure.
    FSocket = -1;
    FConnecting = false;
    return;
  }
  const TTime until = Until;
  // The stop request is ignored, since a stopped run would otherwise never finish its last
  // message.
  if (!FRest.empty() && !WriteRest(until, false)) {
    // WriteRest may already have closed the socket through Drop.
    if (FSocket >= 0) {
      // A torn message at a clean end would read as a malformed one: reset instead.
      const linger abort{1, 0};
      ::setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(FSocket);
      FSocket = -1;
    }
    return;
  }
  if (FSocket < 0) return;
  ::shutdown(FSocket, SHUT_WR);
  // Waits for the collector to acknowledge every byte, so that none is lost with the socket.
  for (;;) {
    int unacknowledged = 0;
    // SIOCOUTQ gives the bytes not yet acknowledged; if it fails, the wait ends too.
    if (::ioctl(FSocket, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) break;
    const TTime now = TSteady::now();
    if (now >= until) break;
    ::poll(nullptr, 0, PollMillis(now, until, std::chrono::milliseconds(5)));
  }
  ::close(FSocket);
  FSocket = -1;
}

}  // namespace vandrel
