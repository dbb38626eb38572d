#include "engine/udpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "engine/socketaddress.h"
#include "engine/udplimits.h"
#include "values/errors.h"
#include "values/textutil.h"

namespace vandrel {

namespace {

struct TSegmentControl {
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> Bytes;
};

}  // namespace

std::optional<TIpAddress> RouteSourceAddress(const TIpAddress& Destination) {
  const bool ipv6 = Destination.Family == TIpFamily::Ipv6;
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // A connected UDP socket has its route and source chosen; no datagram leaves.
  const TSocketAddress to = SocketAddress(Destination, 9);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  std::optional<TIpAddress> result;
  if (::connect(fd, to.Get(), to.Length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    TIpAddress address;
    address.Family = Destination.Family;
    if (ipv6) {
      std::memcpy(address.Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr,
                  16);
    } else {
      std::memcpy(address.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, 4);
    }
    result = address;
  }
  ::close(fd);
  return result;
}

struct TUdpClient::TMessages {
  std::array<iovec, MaxBatch> Parts{};
  std::array<mmsghdr, MaxBatch> Messages{};
  std::array<std::size_t, MaxBatch> Covers{};   // datagrams per message
  std::array<std::size_t, MaxBatch> Lengths{};  // bytes per message
  std::array<TSegmentControl, MaxBatch> Controls{};
};

TUdpClient::~TUdpClient() {
  if (FSocket >= 0) ::close(FSocket);
}

void TUdpClient::SetDestination(const std::string& Host, std::int32_t Port,
                                const std::string& BindAddress) {
  if (FSocket >= 0) return;
  FHost = Host;
  FPort = static_cast<std::uint16_t>(Port);
  FBindAddress = BindAddress;
}

void TUdpClient::Open() {
  const auto failure = [this](const std::string& Reason) {
    return ESocketError("Cannot send to " + Destination() + ": " + Reason);
  };
  const auto resolve = [&](const std::string& Name, std::string_view What, TIpFamily Preferred) {
    try {
      return ResolveIpv4OrIpv6(Name, What, Preferred);
    } catch (const ESocketError& e) {
      throw failure(e.what());
    }
  };
  // A host that cannot be resolved: the resolver's message names it, once.
  const TIpAddress address = ResolveIpv4OrIpv6(FHost, "host", TIpFamily::Ipv4);
  const TIpAddress local =
      FBindAddress.empty() ? TIpAddress{} : resolve(FBindAddress, "local address", address.Family);
  if (!FBindAddress.empty() && local.Family != address.Family) {
    throw failure(std::string("the local address is an ") + FamilyName(local.Family) +
                  " address, and the host is reached over " + FamilyName(address.Family) + ".");
  }
  // The system would send to port 0 on a connected socket; sendto() refuses it.
  if (FPort == 0) throw failure("port 0 takes no datagrams (" + SysErrorMessage(EINVAL) + ").");
  const int family = address.Family == TIpFamily::Ipv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failure("cannot open a UDP socket: " + SysErrorMessage(errno) + ".");
  if (!FBindAddress.empty()) {
    const TSocketAddress in = SocketAddress(local, 0);
    if (::bind(fd, in.Get(), in.Length) != 0) {
      const int err = errno;
      ::close(fd);
      throw failure("cannot bind to the local address: " + SysErrorMessage(err) + ".");
    }
  }
  // Connected, the socket skips the route lookup that an addressed send makes for every
  // datagram.
  const TSocketAddress to = SocketAddress(address, FPort);
  if (::connect(fd, to.Get(), to.Length) != 0) {
    const int err = errno;
    ::close(fd);
    throw failure(SysErrorMessage(err) + ".");
  }
  FAddress = address;
  FSocket = fd;
}

void TUdpClient::Send(std::span<const std::uint8_t> Datagram) {
  SendBatch(std::span<const std::span<const std::uint8_t>>(&Datagram, 1));
}

void TUdpClient::SendBatch(std::span<const std::span<const std::uint8_t>> Datagrams) {
  std::string failure;
  SendSome(Datagrams, failure);
  if (!failure.empty()) throw ESocketError(failure);
}

// A run of datagrams of one size (the last of the run may be shorter) goes out as one message
// that the system cuts into those datagrams (UDP_SEGMENT): one way through the stack for the run
// instead of one for each datagram. What leaves is the same datagrams.
std::size_t TUdpClient::PrepareMessages(std::span<const std::span<const std::uint8_t>> Datagrams,
                                        TMessages& M) const {
  const std::size_t count = Datagrams.size();
  for (std::size_t i = 0; i < count; ++i) {
    // The system only reads through these pointers.
    M.Parts[i].iov_base = const_cast<std::uint8_t*>(Datagrams[i].data());
    M.Parts[i].iov_len = Datagrams[i].size();
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++used) {
    const std::size_t size = M.Parts[i].iov_len;
    const TSegmentRun segmentRun =
        FSegments ? SegmentRun(count - i, [&M, i](std::size_t k) { return M.Parts[i + k].iov_len; })
                  : TSegmentRun{1, size};
    const std::size_t run = segmentRun.Datagrams;
    mmsghdr& message = M.Messages[used];
    message = mmsghdr{};
    message.msg_hdr.msg_iov = &M.Parts[i];
    message.msg_hdr.msg_iovlen = run;
    if (run > 1) {
      message.msg_hdr.msg_control = M.Controls[used].Bytes.data();
      message.msg_hdr.msg_controllen = M.Controls[used].Bytes.size();
      cmsghdr* control = CMSG_FIRSTHDR(&message.msg_hdr);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(size);
      std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
    }
    M.Covers[used] = run;
    M.Lengths[used] = segmentRun.Bytes;
    i += run;
  }
  return used;
}

std::size_t TUdpClient::SendSome(std::span<const std::span<const std::uint8_t>> Datagrams,
                                 std::string& Failure) {
  for (const std::span<const std::uint8_t> datagram : Datagrams) {
    if (datagram.size() > MaxUdpPayload) {
      Failure = "Cannot send a datagram of " + std::to_string(datagram.size()) + " bytes to " +
                Destination() + ": one UDP datagram holds at most " +
                std::to_string(MaxUdpPayload) + " bytes.";
      return 0;
    }
  }
  if (Datagrams.empty()) return 0;
  if (FSocket < 0) {
    try {
      Open();
    } catch (const ESocketError& e) {
      Failure = e.what();
      return 0;
    }
  }
  TMessages messages;
  std::size_t done = 0;
  bool failedBefore = false;  // the previous call failed without sending
  while (done < Datagrams.size()) {
    const std::size_t used = PrepareMessages(
        Datagrams.subspan(done, std::min(MaxBatch, Datagrams.size() - done)), messages);
    int sent;
    do {
      sent = ::sendmmsg(FSocket, messages.Messages.data(), static_cast<unsigned>(used), 0);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      const int err = errno;
      if (!Retry(err, messages.Covers[0], failedBefore)) {
        Failure = "Cannot send to " + Destination() + ": " + SysErrorMessage(err) + ".";
        return done;
      }
      continue;
    }
    failedBefore = false;
    // A datagram leaves whole or not at all; a shorter one would be a fault of the system.
    for (std::size_t m = 0; m < static_cast<std::size_t>(sent); ++m) {
      if (messages.Messages[m].msg_len != messages.Lengths[m]) {
        Failure = "Sent only " + std::to_string(messages.Messages[m].msg_len) + " of " +
                  std::to_string(messages.Lengths[m]) + " bytes to " + Destination() + ".";
        return done;
      }
      done += messages.Covers[m];
    }
  }
  return done;
}

bool TUdpClient::Retry(int Error, std::size_t FirstCovers, bool& FailedBefore) {
  // A system, a route or a device that cannot cut datagrams out of a run refuses it whole
  // (nothing of it went out): the datagrams go out one by one from then on.
  if (FSegments && FirstCovers > 1 &&
      (Error == EINVAL || Error == EIO || Error == EMSGSIZE || Error == ENOPROTOOPT ||
       Error == EOPNOTSUPP)) {
    FSegments = false;
    return true;
  }
  // A connected socket reports the ICMP answer that an earlier datagram drew (port or host
  // unreachable, ...) as the failure of a later send, which it then does not carry out, and
  // forgets the answer: the send is made again, so that such answers fail nothing, as on an
  // unconnected socket. "Connection refused" comes only from such an answer; any other failure
  // that comes again at once is the send's own.
  if (Error == ECONNREFUSED || !FailedBefore) {
    FailedBefore = true;
    return true;
  }
  return false;
}

std::string TUdpClient::Destination() const { return DestinationText(FHost, FPort, FBindAddress); }

std::string DestinationText(std::string_view Host, std::uint16_t Port,
                            std::string_view BindAddress) {
  const std::string host = ElideText(Host, QuotedTextChars);
  // An IPv6 address holds colons: the brackets keep the port apart from it.
  std::string text =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(Port);
  if (!BindAddress.empty()) text += " from " + ElideText(BindAddress, QuotedTextChars);
  return text;
}

std::uint16_t TUdpClient::LocalPort() const {
  if (FSocket < 0) return 0;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

}  // namespace vandrel
