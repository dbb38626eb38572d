// Debian's nfcapd (package nfdump, 1.7.x) as a NetFlow v5, v9 and IPFIX collector for tests, or
// its sfcapd (package nfdump-sflow) for sFlow, which takes the same arguments and stores the same
// files.
//
// A TNfcapd starts "nfcapd -b Address -p Port -w Folder" and the further arguments given (by
// default "-t 3600": one file for the whole run, as the next rotation is an hour away), after
// creating Folder. nfcapd writes its files nfcapd.YYYYMMDDhhmm at rotation and at SIGTERM, and
// prints its summary on standard error when it ends ("Ident: 'none' Flows: F, Packets: P, ...,
// Sequence Errors: E, Bad Packets: B"). It stops reading at SIGTERM: a test waits until it has
// drained its socket (Drained) before it stops it (Stop).
//
// Owns the process; the destructor kills it when it still runs. Every wait is bounded. One thread
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "childprocess.h"

namespace vandrel::testing {

class TNfcapd {
 public:
  // Starts Program on Address:Port (an IPv4 address of loopback, or ::1) storing into Folder,
  // which it creates. Throws std::runtime_error when the program cannot be started.
  TNfcapd(std::string Address, std::uint16_t Port, std::filesystem::path Folder,
          const std::vector<std::string>& More = {"-t", "3600"},
          const std::string& Program = "nfcapd");
  TNfcapd(const TNfcapd&) = delete;
  TNfcapd& operator=(const TNfcapd&) = delete;

  const std::string& Address() const { return FAddress; }
  std::uint16_t Port() const { return FPort; }
  const std::filesystem::path& Folder() const { return FFolder; }

  // Whether it has bound its port, waiting up to 10 s.
  bool Listening() const;
  // Whether it has read everything queued on its socket, waiting up to 10 s.
  bool Drained() const;

  // Ends it with SIGTERM and waits up to Timeout (then kills it): its exit and its summary.
  TProcessResult Stop(std::chrono::milliseconds Timeout);
  // Waits up to Timeout for its end without a signal, then kills it: what it said, for the
  // message of a test whose nfcapd did not bind.
  TProcessResult Wait(std::chrono::milliseconds Timeout) { return FProcess.Wait(Timeout); }

  // The files it stored in Folder (nfcapd.YYYYMMDDhhmm, not the one it still writes), oldest
  // first.
  std::vector<std::filesystem::path> Files() const;
  // The newest of Files, empty when there is none.
  std::string File() const;

 private:
  std::string FAddress;
  std::uint16_t FPort;
  std::filesystem::path FFolder;
  TChildProcess FProcess;
};

// One exporter as nfdump -E lists it.
struct TNfdumpExporter {
  int Version = 0;
  std::int64_t Id = 0;
  std::int64_t SequenceFailures = 0;
  std::int64_t Packets = 0;
  std::int64_t Flows = 0;
};

// The exporters of nfdump -E's output Out ("SysID: 1, IP: 127.0.0.2, version: 5, ID:  0,
// Sequence failures: 1, packets: 199, flows: 1194"), by IPv4 address.
std::map<std::string, TNfdumpExporter> NfdumpExporters(const std::string& Out);

}  // namespace vandrel::testing
