// tshark capturing on the loopback interface into a file, for tests that check a run's packets as
// they went over lo (sFlow datagrams, a TCP stream).
//
// A TLoopbackCapture starts "tshark -i lo -B 64 -f Filter -w Pcap": the capture buffer of 64 MB
// keeps a busy machine from dropping packets. tshark starts capturing a while after it starts,
// and where capturing is not permitted it never does: Started tells, by a probe. Stop ends it
// with SIGINT, as the destructor does when a test leaves early: tshark then stops its dumpcap,
// which a SIGKILL of tshark alone would leave capturing. tshark reads a file still being written.
//
// Owns the tshark process. Every wait is bounded. One thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "childprocess.h"

namespace vandrel::testing {

class TLoopbackCapture {
 public:
  // Starts tshark capturing what the capture filter Filter passes into Pcap; StopTimeout bounds
  // the wait for its end. Throws std::runtime_error when tshark cannot be started.
  TLoopbackCapture(std::filesystem::path Pcap, const std::string& Filter,
                   std::chrono::milliseconds StopTimeout);
  ~TLoopbackCapture();
  TLoopbackCapture(const TLoopbackCapture&) = delete;
  TLoopbackCapture& operator=(const TLoopbackCapture&) = delete;

  // Whether the capture runs, waiting up to 20 s: once tshark has written its file, Probe sends
  // a packet that Filter passes, and the capture runs once the file grows by it. The capture
  // hands packets over in order: once a probe shows, all before it have.
  bool Started(const std::function<void()>& Probe);

  // Ends tshark with SIGINT and waits up to StopTimeout (then kills it): its exit and its
  // messages. Once; later calls answer the first one's result.
  TProcessResult Stop();

 private:
  std::filesystem::path FPcap;
  std::chrono::milliseconds FStopTimeout;
  TChildProcess FTshark;
  bool FStopped = false;
  TProcessResult FResult;
};

}  // namespace vandrel::testing
