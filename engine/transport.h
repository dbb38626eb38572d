// Where a sender's datagrams go: the transport of one exporter.
//
// A TTransport takes finished datagrams with the time of the pass that built them (the clock
// reading their headers carry), and says how many of them it took: a failure leaves the
// datagrams before the failing one taken and names itself, so that the sender counts only what
// left. The sender hands an exporter's datagrams on one at a time (Put) and says when a batch is
// complete (Flush); a transport that gains by sending several at once (UDP) may hold them until
// then, one that does not sends each as it comes. It says whether it is connectionless (datagrams
// may be lost or reordered on the way, and templates are sent again from time to time) and the
// largest message it takes. One transport serves one exporter of one sender thread; it is used by
// that thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "engine/tickcount.h"

namespace vandrel {

// What a send did: Taken datagrams of the batch left, in order; Failure names why the rest did
// not (empty when all of them left).
struct TSendResult {
  std::size_t Taken = 0;
  std::string Failure;
};

class TTransport {
 public:
  virtual ~TTransport() = default;

  // Sends Datagrams in order, each whole, stamped with Time. An empty batch sends nothing.
  virtual TSendResult Send(std::span<const std::span<const std::uint8_t>> Datagrams,
                           const TTickReading& Time) = 0;
  // Hands Datagram on, stamped with Time. With Hold the transport may keep a copy, to send it
  // with the ones after it; without, it goes now, after any the transport still holds. Taken
  // counts the datagrams that left during this call (held ones included, in the order handed
  // on); Taken 0 without a failure says it holds Datagram. By default each datagram goes at once.
  virtual TSendResult Put(std::span<const std::uint8_t> Datagram, const TTickReading& Time,
                          bool Hold) {
    (void)Hold;
    return Send(std::span<const std::span<const std::uint8_t>>(&Datagram, 1), Time);
  }
  // Sends what the transport holds; Taken as for Put.
  virtual TSendResult Flush() { return {}; }
  // How many datagrams it holds.
  virtual std::size_t Held() const { return 0; }
  // Whether the way to the collector may lose or reorder datagrams (UDP).
  virtual bool Connectionless() const = 0;
  // The largest datagram it takes.
  virtual std::size_t MaxMessage() const = 0;
  // The local port the datagrams leave from; 0 when there is none (yet).
  virtual std::uint16_t LocalPort() const { return 0; }
};

// Makes the transport of the run's exporter Exporter (from 0), which sends from BindAddress
// (empty: the system's choice).
using TTransportMaker =
    std::function<std::unique_ptr<TTransport>(std::size_t Exporter, const std::string& BindAddress)>;

}  // namespace vandrel
