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
//
// A transport over a connection (TCP) keeps one to the collector: the sender asks it before each
// pass of its exporter whether a new connection has opened (Prepare), so that the exporter sends
// its templates first on it, and a datagram it settles while it has no connection is given up:
// taken, and counted as not sent (TSendResult::NotSent). Its waits (for a connect, for room to
// send) end at the run's end and on its stop request (LimitWaits), and Finish ends it at the run's
// end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/tickcount.h"

namespace vandrel {

// What a send did: Taken datagrams of the batch left, in order; Failure names why the rest did
// not (empty when all of them left).
// NotSent: how many of the taken ones were given up rather than sent (a connection's transport
// without a connection); set only by a transport that holds nothing, for the datagram of the Put.
struct TSendResult {
  std::size_t Taken = 0;
  std::string Failure;
  std::size_t NotSent = 0;
};

// What a transport over a connection did so far: connections opened, attempts that failed
// (refused, timed out, unreachable), and connections lost after they opened (reset, closed by the
// collector).
struct TConnectionCounts {
  std::uint64_t Connects = 0;
  std::uint64_t Failures = 0;
  std::uint64_t Losses = 0;
  std::string LastFailure;  // why the latest attempt failed or the latest connection was lost
};

// What the encoder noted of a datagram, handed on with it: its data records (flow records) and,
// for a v9 or IPFIX datagram that carries the templates, where they end and where the options
// begin (TDatagramInfo, engine/flowexport.h; all 0 when it carries none).
struct TDatagramTag {
  std::uint32_t Records = 0;
  std::uint32_t TemplatesEnd = 0;
  std::uint32_t OptionsBegin = 0;
  std::uint16_t TemplateRecords = 0;
  std::uint16_t OptionRecords = 0;
};

// Several collectors (engine/clustertransport.h): how the datagrams are spread over them, one
// after the other (Datagram) or all of one exporter's to one collector (Exporter), and which of
// them get the templates and options (all, or the first alone).
enum class TSpread : std::uint8_t { Datagram, Exporter };
enum class TTemplatesTo : std::uint8_t { All, First };
// "datagram", "exporter"; "all", "first": the command line's words and the report's.
inline const char* SpreadWord(TSpread Spread) {
  return Spread == TSpread::Exporter ? "exporter" : "datagram";
}
inline const char* TemplatesToWord(TTemplatesTo To) {
  return To == TTemplatesTo::First ? "first" : "all";
}

// What one collector of several was sent: messages (whole datagrams and the parts cut from
// them), the flow records they carried, and the messages that held templates.
struct TCollectorCount {
  std::uint64_t Datagrams = 0;
  std::uint64_t Records = 0;
  std::uint64_t TemplateDatagrams = 0;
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
  // Put for a transport that routes datagrams by what they carry (Routes): Tag is what the
  // encoder noted of Datagram. Others never get it.
  virtual TSendResult PutTagged(std::span<const std::uint8_t> Datagram, const TDatagramTag& Tag,
                                const TTickReading& Time, bool Hold) {
    (void)Tag;
    return Put(Datagram, Time, Hold);
  }
  virtual bool Routes() const { return false; }
  // A routing transport: what each of its collectors was sent; empty for the others.
  virtual std::vector<TCollectorCount> CollectorCounts() const { return {}; }
  // Sends what the transport holds; Taken as for Put.
  virtual TSendResult Flush() { return {}; }
  // How many datagrams it holds.
  virtual std::size_t Held() const { return 0; }
  // Whether the datagrams it holds may wait past the end of their batch, into the next one of a
  // run without waits: the time they were put with goes nowhere (UDP), and more of them at once
  // make longer runs for the system. By default each batch's datagrams leave at its end.
  virtual bool HoldsAcrossBatches() const { return false; }
  // Whether the way to the collector may lose or reorder datagrams (UDP).
  virtual bool Connectionless() const = 0;
  // The largest datagram it takes.
  virtual std::size_t MaxMessage() const = 0;
  // The local port the datagrams leave from; 0 when there is none (yet).
  virtual std::uint16_t LocalPort() const { return 0; }

  // Called before each pass of the exporter is built: a transport over a connection opens one
  // when it has none and its back-off allows, and answers true when a connection has opened since
  // the previous call (the exporter's next datagram then carries its templates). Connectionless
  // ones answer false.
  virtual bool Prepare() { return false; }
  // The waits of the transport end at End (the steady clock; max() for none) or on Stop
  // (borrowed; it outlives the transport's use). Set once, before the first Prepare.
  virtual void LimitWaits(TStopSignal& Stop, TClock::TTime End) {
    (void)Stop;
    (void)End;
  }
  // At the run's end: a transport over a connection sends what it still has, waiting no later
  // than Until (the steady clock), and closes it.
  virtual void Finish(std::chrono::steady_clock::time_point Until) { (void)Until; }
  // What a transport over a connection did; all 0 for a connectionless one.
  virtual TConnectionCounts Connections() const { return {}; }
};

// Makes the transport of the run's exporter Exporter (from 0), which sends from BindAddress
// (empty: the system's choice).
using TTransportMaker =
    std::function<std::unique_ptr<TTransport>(std::size_t Exporter, const std::string& BindAddress)>;

}  // namespace vandrel
