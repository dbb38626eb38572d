// pmacct's nfacctd (Debian package pmacct, 1.7.x) as a second, independent NetFlow v5, v9 and
// IPFIX collector for tests; its sfacctd, with the same configuration under its own key prefix,
// as an sFlow v5 collector that scales every sample by its sampling rate (sfacctd_renormalize).
// nfacctd scales NetFlow v9 and IPFIX records by their exporter's sampler when asked
// (TRenormalize::Yes), and every row shows the sampling_rate nfacctd found for it.
//
// A TNfacctd writes nfacctd's configuration into a temporary folder of its own, starts nfacctd
// on a free UDP port of BindAddress and returns once both of its processes are ready: the core,
// which receives the datagrams, and its print plugin, a child process that keeps one row per
// record in memory (the export sequence number is one of the keys, so records of different
// packets never merge). Stop waits until what arrived has reached the plugin, stops nfacctd,
// waits for both processes to end and reads the CSV file that the plugin wrote at its end.
//
// Why the waits are there (seen with nfacctd 1.7.7):
// - The plugin zeroes its whole cache, about 4 KB per cache entry, before it reads anything; with
//   200,003 entries that took 20 to 35 s on a loaded machine. A SIGINT that arrives earlier
//   crashes the plugin (SIGSEGV in its exit handler): nothing is written, no "Purging cache"
//   line is logged, and the core still exits with 0. So the cache is sized from MaxRows, and the
//   start waits until the plugin sleeps in poll().
// - At SIGINT the core hands its last partial buffer to the plugin, sleeps 2 s and then sends
//   the plugin SIGINT; the plugin writes its cache to the file and exits. Records still queued
//   then are lost, so Stop first waits until the socket's queue is empty and the plugin idle.
// - A record's packet count of 0 is no obstacle: such records are stored like any other.
//
// Owns its folder and the nfacctd processes; the destructor kills whatever still runs. One
// thread only. Linux only: readiness and idleness are read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "childprocess.h"
#include "sendtool.h"

namespace vandrel::testing {

// One row of the CSV file: one stored record.
struct TNfacctdRow {
  std::string SourceIp;
  std::string DestIp;
  std::int64_t SourcePort = 0;
  std::int64_t DestPort = 0;  // an ICMP flow's type and code as type * 256 + code
  int Protocol = -1;  // a number; nfacctd prints names for some ("tcp"), read back as numbers
  int TcpFlags = 0;
  int Tos = 0;
  std::int64_t Packets = 0;
  std::int64_t Bytes = 0;
  std::int64_t StartMs = 0;  // unix time in milliseconds (whole seconds for v5 and v9)
  std::int64_t EndMs = 0;
  std::int64_t ExportMs = 0;  // the export header's time
  int ExportVersion = 0;      // 5, 9 or 10 (IPFIX)
  std::int64_t Sequence = 0;  // the export header's sequence number
  std::int64_t SystemId = 0;  // v5: engine id; v9: source id; IPFIX: observation domain id
  std::int64_t InputInterface = 0;   // in_iface
  std::int64_t OutputInterface = 0;  // out_iface
  std::int64_t SourceAs = 0;         // src_as
  std::int64_t DestAs = 0;           // dst_as
  std::int64_t Vlan = 0;             // vlan
  // sampling_rate: the interval of the exporter's sampler that nfacctd found for the record, 0
  // when it found none; 1 once nfacctd_renormalize scaled the record by it.
  std::int64_t SamplingRate = 0;
};

struct TNfacctdResult {
  std::vector<TNfacctdRow> Rows;
  // The row count of the "Purging cache - END (..., QN: n/n, ...)" line, -1 when there is none.
  std::int64_t PurgedRows = -1;
  // What went wrong, one line each: a wait that ran out, an exit other than 0, a crashed plugin,
  // warnings in the log, a row that did not parse. Empty when nfacctd ran and ended cleanly.
  std::vector<std::string> Problems;
  std::string Log;  // nfacctd's log file
};

// Which of pmacct's collectors runs.
enum class TPmacctCollector { Nfacctd, Sfacctd };

// Whether nfacctd multiplies each record's packets and bytes by its exporter's sampling interval
// (nfacctd_renormalize). sfacctd always does.
enum class TRenormalize { No, Yes };

class TNfacctd {
 public:
  // Starts nfacctd on a free UDP port of BindAddress (an IPv4 or IPv6 address) with a cache for
  // at least MaxRows rows, and waits up to Timeout for it to be ready. Throws std::runtime_error,
  // with the log, when it cannot start or is not ready in time.
  explicit TNfacctd(std::string BindAddress = "127.0.0.1", std::int64_t MaxRows = 100000,
                    std::chrono::milliseconds Timeout = std::chrono::seconds(60),
                    TPmacctCollector Collector = TPmacctCollector::Nfacctd,
                    TRenormalize Renormalize = TRenormalize::No);
  ~TNfacctd();
  TNfacctd(const TNfacctd&) = delete;
  TNfacctd& operator=(const TNfacctd&) = delete;

  const std::string& BindAddress() const { return FBindAddress; }
  std::uint16_t Port() const { return FPort; }

  // Waits until what arrived has reached the plugin, stops nfacctd, waits for every one of its
  // processes to end and reads the rows it stored. Each wait is bounded by the Timeout given to
  // the constructor. Once only.
  TNfacctdResult Stop();

 private:
  bool PluginsIdle() const;
  void KillPlugins();

  std::string FBindAddress;
  std::chrono::milliseconds FTimeout;
  std::string FProgram;  // "nfacctd" or "sfacctd": also its processes' name
  TTempDir FDir;
  std::uint16_t FPort = 0;
  std::unique_ptr<TChildProcess> FCore;
  std::vector<pid_t> FPlugins;  // the core's children, found at the start
  bool FStopped = false;
};

// Reads the print plugin's CSV output (header row first); rows or columns that do not parse are
// reported in Problems.
std::vector<TNfacctdRow> ParseNfacctdCsv(const std::string& Text,
                                         std::vector<std::string>& Problems);

}  // namespace vandrel::testing
