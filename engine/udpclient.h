// A UDP client that sends datagrams to one IPv4 or IPv6 host and port.
//
// The destination is given once (SetDestination); the host is resolved and the socket opened at
// the first send, and both are kept until the client is destroyed, so all datagrams leave from
// one local port. The socket is connected to the destination; the ICMP answers that datagrams
// draw ("port unreachable" from a collector that is not listening, "host unreachable", ...), which
// such a socket reports as failures of later sends, fail no send: the send is made again.
// SendBatch hands up to MaxBatch datagrams to the system in one call (sendmmsg), which costs far
// less per datagram than one call each; consecutive datagrams of one size go as one message that
// the system cuts into them (UDP segmentation offload), where the system can.
// Failures are ESocketError with a message that says what failed, where the datagrams were to
// go (DestinationText: host and port, and the local address when one is set) and why, in the
// system's words where the system refused; long names are elided (ElideText).
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/udplimits.h"
#include "values/resolver.h"

namespace vandrel {

// Where datagrams go, as messages name it: "collector.lab:2055", an IPv6 address in brackets
// ("[::1]:2055"), and " from " and BindAddress when it is not empty; Host and BindAddress are
// elided when long (ElideText, QuotedTextChars).
std::string DestinationText(std::string_view Host, std::uint16_t Port,
                            std::string_view BindAddress = {});

// The local address the system would send from to Destination: a UDP socket is connected to it
// (which sends nothing) and asked for its own address. Nothing when there is no route.
std::optional<TIpAddress> RouteSourceAddress(const TIpAddress& Destination);

// The most datagrams the system cuts out of one message (UDP_SEGMENT).
inline constexpr std::size_t MaxSegmentsPerMessage = 64;

// The datagrams that leave as one message the system cuts into them (UDP_SEGMENT), and their
// bytes.
struct TSegmentRun {
  std::size_t Datagrams = 0;
  std::size_t Bytes = 0;
};

// The message that the first of Count datagrams (SizeAt(k): the size of the k-th, from 0) leaves
// in: a run of the first one's size, ended by a shorter one (which it takes, as the last of a
// message may be shorter), by MaxSegmentsPerMessage datagrams or by the bytes one UDP datagram
// holds. At least one datagram when Count is; a first datagram of 0 bytes goes alone.
template <typename TSizeAt>
TSegmentRun SegmentRun(std::size_t Count, const TSizeAt& SizeAt) {
  if (Count == 0) return {};
  const std::size_t size = SizeAt(std::size_t{0});
  TSegmentRun run{1, size};
  if (size == 0) return run;
  while (run.Datagrams < Count && run.Datagrams < MaxSegmentsPerMessage) {
    const std::size_t next = SizeAt(run.Datagrams);
    if (next > size || run.Bytes + next > MaxUdpPayload) break;
    run.Bytes += next;
    ++run.Datagrams;
    if (next < size) break;  // a shorter one ends the run
  }
  return run;
}

class TUdpClient {
 public:
  TUdpClient() = default;
  ~TUdpClient();  // closes the socket
  TUdpClient(const TUdpClient&) = delete;
  TUdpClient& operator=(const TUdpClient&) = delete;

  // Sets where the datagrams go (Host: name, dotted IPv4 address or IPv6 address; the low 16 bits
  // of Port) and, when BindAddress is not empty, the local address to send from, of the family
  // Host resolves to. Takes effect at the first Send; later calls change nothing once the socket
  // is open. Host resolves through ResolveIpv4OrIpv6: a name with an IPv4 address is sent to
  // over IPv4, an IPv6 literal or a name with IPv6 addresses alone over IPv6 (an AF_INET6
  // socket).
  void SetDestination(const std::string& Host, std::int32_t Port,
                      const std::string& BindAddress = {});

  // Sends Datagram whole, as one UDP datagram. Throws ESocketError when the host cannot be
  // resolved (ResolveIpv4OrIpv6's message, which names it) or the local address cannot
  // ("Cannot send to <D>: " and the resolver's message), the local
  // address is of the other family ("Cannot send to <D>: the local address is an IPv6 address,
  // and the host is reached over IPv4."), the socket cannot be opened ("Cannot send to <D>:
  // cannot open a UDP socket: <reason>.") or bound ("... cannot bind to the local address:
  // <reason>."), the port is 0, the datagram is larger than MaxUdpPayload (65,507 bytes), or the
  // system refuses the send ("Cannot send to <D>: <reason>.") or sends only part of it. <D> is
  // DestinationText of the destination and the local address.
  void Send(std::span<const std::uint8_t> Datagram);

  // The most datagrams SendBatch hands to the system in one call.
  static constexpr std::size_t MaxBatch = 64;

  // Sends every datagram of Datagrams whole and in order, each as one UDP datagram, in calls of
  // up to MaxBatch; a call that sends only some of them is followed by one for the rest. Fails as
  // Send does; a datagram too large fails the batch before any of it is sent, and a failure of
  // the system leaves the datagrams before the failing one sent. An empty batch sends nothing
  // (and opens nothing).
  void SendBatch(std::span<const std::span<const std::uint8_t>> Datagrams);

  // SendBatch that does not throw: answers how many datagrams of Datagrams the system took, in
  // order, and sets Failure to what SendBatch would throw when that is not all of them.
  std::size_t SendSome(std::span<const std::span<const std::uint8_t>> Datagrams,
                       std::string& Failure);

  // The local UDP port the datagrams leave from; 0 before the first Send.
  std::uint16_t LocalPort() const;
  // True once the socket is open: after the first send that got as far as opening it.
  bool IsOpen() const { return FSocket >= 0; }

 private:
  // The messages of one sendmmsg call: up to MaxBatch datagrams.
  struct TMessages;
  void Open();
  std::size_t PrepareMessages(std::span<const std::span<const std::uint8_t>> Datagrams,
                              TMessages& Messages) const;
  // Whether a failed call with system error Error is made again (the first message covering
  // FirstCovers datagrams; FailedBefore: the previous call failed too).
  bool Retry(int Error, std::size_t FirstCovers, bool& FailedBefore);
  std::string Destination() const;  // DestinationText of this client's destination

  std::string FHost;
  std::uint16_t FPort = 0;
  std::string FBindAddress;
  int FSocket = -1;
  // Runs of datagrams of one size leave as one message cut up by the system (UDP_SEGMENT), until
  // the system refuses that once.
  bool FSegments = true;
  TIpAddress FAddress;  // the resolved destination
};

}  // namespace vandrel
