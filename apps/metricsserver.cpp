#include "apps/metricsserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include "values/errors.h"
#include "values/textutil.h"

namespace vandrel {

std::optional<TMetricsEndpoint> ParseMetricsEndpoint(std::string_view Text, std::string& Problem) {
  const auto fail = [&] {
    Problem = "--metrics " + ElideText(std::string(Text), QuotedTextChars) +
              ": not ADDR:PORT with an IPv4 address, or an IPv6 one in brackets, and a port from "
              "0 to 65535, such as 127.0.0.1:9464 or [::1]:9464";
    return std::nullopt;
  };
  const std::size_t colon = Text.rfind(':');
  if (colon == std::string_view::npos) return fail();
  std::string_view host = Text.substr(0, colon);
  const std::string_view port = Text.substr(colon + 1);
  TMetricsEndpoint endpoint;
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number > 65535) {
    return fail();
  }
  endpoint.Port = static_cast<std::uint16_t>(number);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return fail();
    endpoint.Ipv6 = true;
  } else {
    in_addr address{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return fail();
  }
  endpoint.Address = std::string(host);
  return endpoint;
}

TMetricsBoard::TMetricsBoard(TMetricsSnapshot Facts) : FSnapshot(std::move(Facts)) {}

void TMetricsBoard::Attach(const TSenderRun* Run, std::vector<TMetricsExporter> Exporters,
                           std::chrono::system_clock::time_point Start) {
  std::scoped_lock lock(FLock);
  FRun = Run;
  FSnapshot.ExporterCounters = std::move(Exporters);
  FSnapshot.StartTime =
      std::chrono::duration<double>(Start.time_since_epoch()).count();
}

void TMetricsBoard::SetState(TRunState State) {
  std::scoped_lock lock(FLock);
  FSnapshot.State = State;
}

void TMetricsBoard::Detach() {
  std::scoped_lock lock(FLock);
  ReadRun(FSnapshot);
  FRun = nullptr;
}

void TMetricsBoard::ReadRun(TMetricsSnapshot& Snapshot) const {
  if (FRun == nullptr) return;
  const std::vector<TExporterTally> live = FRun->LiveTallies();
  for (std::size_t k = 0; k < live.size() && k < Snapshot.ExporterCounters.size(); ++k) {
    Snapshot.ExporterCounters[k].Tally = live[k];
  }
  Snapshot.PacketsMissed = static_cast<std::uint64_t>(FRun->Totals().PacketsMissed);
}

std::string TMetricsBoard::Text(TExposition Format) const {
  TMetricsSnapshot snapshot;
  {
    std::scoped_lock lock(FLock);
    snapshot = FSnapshot;
    ReadRun(snapshot);
  }
  return MetricsText(snapshot, Format);
}

namespace {

// Why a socket cannot listen on Endpoint, found with a socket of our own (cpp-httplib's bind
// says only that it failed): empty when it can.
std::string ListenProblem(const TMetricsEndpoint& Endpoint) {
  const int fd = ::socket(Endpoint.Ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysErrorMessage(errno);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int result = 0;
  if (Endpoint.Ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(Endpoint.Port);
    inet_pton(AF_INET6, Endpoint.Address.c_str(), &address.sin6_addr);
    result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Endpoint.Port);
    inet_pton(AF_INET, Endpoint.Address.c_str(), &address.sin_addr);
    result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (result == 0) result = ::listen(fd, 1);
  const int error = errno;
  ::close(fd);
  return result == 0 ? std::string() : SysErrorMessage(error);
}

// Scrapes are few and short: two threads serve them, apart from the sender threads.
constexpr std::size_t ServerThreads = 2;

}  // namespace

struct TMetricsServer::TImpl {
  httplib::Server Server;
  std::thread Thread;
  std::uint16_t Port = 0;
  std::atomic<bool> Ended{false};  // the server's loop has returned
};

TMetricsServer::TMetricsServer(const TMetricsEndpoint& Endpoint, const TMetricsBoard& Board)
    : FImpl(std::make_unique<TImpl>()) {
  const std::string shown =
      Endpoint.Ipv6 ? "[" + Endpoint.Address + "]:" + std::to_string(Endpoint.Port)
                    : Endpoint.Address + ":" + std::to_string(Endpoint.Port);
  if (const std::string problem = ListenProblem(Endpoint); !problem.empty()) {
    throw Exception("--metrics " + shown + ": cannot listen there: " + problem);
  }
  httplib::Server& server = FImpl->Server;
  server.new_task_queue = [] { return new httplib::ThreadPool(ServerThreads); };
  // SO_REUSEADDR alone: cpp-httplib's default, SO_REUSEPORT, would let a second process share
  // the port and answer half the scrapes.
  server.set_socket_options([](socket_t Socket) {
    const int yes = 1;
    ::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_keep_alive_timeout(5);
  server.set_read_timeout(5);
  server.set_write_timeout(5);
  server.Get("/metrics", [&Board](const httplib::Request& Request, httplib::Response& Response) {
    const TExposition format = ExpositionFor(Request.get_header_value("Accept"));
    Response.set_content(Board.Text(format), MetricsContentType(format));
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& Response) {
    Response.set_content("vandrel-send: metrics at /metrics\n", "text/plain; charset=utf-8");
  });
  if (Endpoint.Port == 0) {
    const int port = server.bind_to_any_port(Endpoint.Address);
    if (port <= 0) throw Exception("--metrics " + shown + ": cannot listen there");
    FImpl->Port = static_cast<std::uint16_t>(port);
  } else {
    if (!server.bind_to_port(Endpoint.Address, Endpoint.Port)) {
      throw Exception("--metrics " + shown + ": cannot listen there");
    }
    FImpl->Port = Endpoint.Port;
  }
  FImpl->Thread = std::thread([this] {
    FImpl->Server.listen_after_bind();
    FImpl->Ended = true;
  });
  // stop() before the server's loop runs would leave the loop running for ever.
  while (!FImpl->Server.is_running() && !FImpl->Ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TMetricsServer::~TMetricsServer() {
  FImpl->Server.stop();
  if (FImpl->Thread.joinable()) FImpl->Thread.join();
}

std::uint16_t TMetricsServer::Port() const { return FImpl->Port; }

}  // namespace vandrel
