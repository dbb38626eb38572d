// The TCP transport: an exporter's IPFIX messages to a collector over one TCP connection (RFC 7011
// section 10.4), from the exporter's bind address when one is given.
//
// Not connectionless: the sender asks Prepare before each pass, which opens the connection when
// there is none and its back-off allows, and answers true once for every connection that opened,
// so that the exporter sends its templates first on it. The host is resolved and the local
// address checked at the first Prepare; a host that does not resolve, a bind address that is not
// this host's or of the other family fails that Prepare with ESocketError (the run's failure).
// Everything else is retried:
//   - an attempt that is refused, unreachable or unanswered for ConnectTimeout fails; the next
//     comes after a back-off of FirstBackoff, doubled after every failure up to MaxBackoff, and
//     set back to FirstBackoff when a connection opens;
//   - a connection that the collector resets or closes is lost; the next attempt comes at once.
// Until the first connection opens, an attempt is waited for (up to ConnectTimeout), so that a
// run's first datagrams go to a collector that answers; later attempts go on while the run does,
// and Prepare looks at them without waiting.
//
// Each datagram is one message, sent whole and in order, with MSG_NOSIGNAL (a lost connection is
// an error of the send, never a SIGPIPE). Put sends it at once; when the system takes only part
// of it, Put waits until the rest has gone before anything else is sent, so that a message is
// never torn. A datagram put while there is no connection (or while the message before it is
// still unfinished because a wait ended) is given up: taken, counted as NotSent. Waits end at the
// run's end and on its stop request (LimitWaits). Finish sends the rest of an unfinished message
// and waits for the collector to take the bytes, until the time it is given, then closes; a
// message still unfinished then is cut off with a reset, not left torn at a clean end. The
// destructor closes at once. Messages up to MaxStreamMessage (65,535 bytes: IPFIX's length
// field). Used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/transport.h"
#include "engine/udplimits.h"
#include "values/resolver.h"

namespace vandrel {

struct TTcpTiming {
  std::chrono::milliseconds FirstBackoff{100};
  std::chrono::milliseconds MaxBackoff{5000};
  std::chrono::milliseconds ConnectTimeout{3000};
};

class TTcpTransport : public TTransport {
 public:
  // To Host and the low 16 bits of Port, from BindAddress (empty: the system's choice).
  TTcpTransport(const std::string& Host, std::int32_t Port, const std::string& BindAddress,
                const TTcpTiming& Timing = {});
  ~TTcpTransport() override;
  TTcpTransport(const TTcpTransport&) = delete;
  TTcpTransport& operator=(const TTcpTransport&) = delete;

  TSendResult Send(std::span<const std::span<const std::uint8_t>> Datagrams,
                   const TTickReading& Time) override;
  TSendResult Put(std::span<const std::uint8_t> Datagram, const TTickReading& Time,
                  bool Hold) override;
  bool Connectionless() const override { return false; }
  std::size_t MaxMessage() const override { return MaxStreamMessage; }
  std::uint16_t LocalPort() const override { return FLocalPort; }
  bool Prepare() override;
  void LimitWaits(TStopSignal& Stop, TClock::TTime End) override;
  void Finish(std::chrono::steady_clock::time_point Until) override;
  TConnectionCounts Connections() const override { return FCounts; }

  // True while a connection is open.
  bool Connected() const { return FSocket >= 0 && !FConnecting; }
  // The local port of the latest connection; 0 before the first.
  std::uint16_t LastLocalPort() const { return FLocalPort; }

 private:
  using TTime = std::chrono::steady_clock::time_point;
  void Resolve();
  void StartConnect(TTime Now);
  // Looks at a connect under way, waiting for it until Until; true once it is open.
  bool AwaitConnect(TTime Until);
  void Opened();
  // Ends the connection or the attempt: Lost for an open connection, a failed attempt otherwise.
  void Drop(const std::string& Why, bool Lost);
  // Looks whether the collector closed or reset an open connection (and reads what it sent).
  void CheckPeer();
  // Writes FRest[FRestDone ..) until it is all gone, a wait ends (Until, stop) or the connection
  // is lost; true when it is all gone.
  bool WriteRest(TTime Until, bool HonourStop);
  // Waits until the socket takes more bytes (or reports a failure), Until or a stop; false when
  // the wait ended without that.
  bool WaitWritable(TTime Until, bool HonourStop);
  std::string Destination() const;

  std::string FHost;
  std::uint16_t FPort = 0;
  std::string FBindAddress;
  TTcpTiming FTiming;
  bool FResolved = false;
  TIpAddress FAddress;
  TIpAddress FLocal;
  int FSocket = -1;
  bool FConnecting = false;
  TTime FConnectDeadline{};
  TTime FNextAttempt{};  // no attempt before this
  std::chrono::milliseconds FBackoff{0};
  bool FNewConnection = false;  // opened since the last Prepare
  std::uint16_t FLocalPort = 0;
  TConnectionCounts FCounts;
  // The message under way: its bytes not written yet are FRest[FRestDone ..).
  std::vector<std::uint8_t> FRest;
  std::size_t FRestDone = 0;
  TStopSignal* FStop = nullptr;  // borrowed
  TTime FEnd = TTime::max();
};

}  // namespace vandrel
