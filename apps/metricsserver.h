// vandrel-send's metrics endpoint (--metrics ADDR:PORT): Prometheus scrapes /metrics over HTTP.
//
// TMetricsBoard holds what the endpoint shows: the run's facts, set once, and the run itself
// while it lasts, whose counters (TSenderRun::LiveTallies and Totals: atomics that only grow) it
// reads at each scrape and writes with MetricsText (engine/metricstext.h). Its lock guards the
// run's pointer between the owning thread and the server's threads; the sender threads never
// take it, so a scrape never holds up a sender. TMetricsServer is the HTTP glue: cpp-httplib's
// server (Debian's libcpp-httplib) listening on one address, on threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/metricstext.h"
#include "engine/senderrun.h"

namespace vandrel {

// Where the endpoint listens: an IPv4 address or an IPv6 one (written in brackets), and a port
// (0: one the system picks).
struct TMetricsEndpoint {
  std::string Address;  // without brackets
  std::uint16_t Port = 0;
  bool Ipv6 = false;
};

// "127.0.0.1:9464" or "[::1]:9464"; none, with Problem set, for another text.
std::optional<TMetricsEndpoint> ParseMetricsEndpoint(std::string_view Text, std::string& Problem);

class TMetricsBoard {
 public:
  // Facts: everything but the counters and the state, which start at zero and Starting.
  explicit TMetricsBoard(TMetricsSnapshot Facts);
  TMetricsBoard(const TMetricsBoard&) = delete;
  TMetricsBoard& operator=(const TMetricsBoard&) = delete;

  // The owning thread: the run to read (borrowed until Detach), its exporters' names and IDs in
  // the order of LiveTallies and when it started; then the state it is in.
  void Attach(const TSenderRun* Run, std::vector<TMetricsExporter> Exporters,
              std::chrono::system_clock::time_point Start);
  void SetState(TRunState State);
  // Keeps the run's last counters and lets go of it; call before the run is destroyed.
  void Detach();

  // Any thread: the exposition of the board as it is now.
  std::string Text(TExposition Format) const;

 private:
  void ReadRun(TMetricsSnapshot& Snapshot) const;

  mutable std::mutex FLock;  // guards FRun and FSnapshot
  const TSenderRun* FRun = nullptr;
  TMetricsSnapshot FSnapshot;
};

class TMetricsServer {
 public:
  // Listens on Endpoint and serves Board (borrowed: it must outlive the server) until destroyed.
  // A socket that cannot listen there fails with Exception, with the system's reason.
  TMetricsServer(const TMetricsEndpoint& Endpoint, const TMetricsBoard& Board);
  // Stops listening, ends the connections and joins the server's threads.
  ~TMetricsServer();
  TMetricsServer(const TMetricsServer&) = delete;
  TMetricsServer& operator=(const TMetricsServer&) = delete;

  // The port it listens on (the system's pick for port 0).
  std::uint16_t Port() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace vandrel
