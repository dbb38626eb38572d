#include "loopbackcapture.h"

#include <csignal>
#include <system_error>
#include <utility>

#include "support/polling.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::uintmax_t FileSize(const fs::path& File) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(File, error);
  return error ? 0 : size;
}

}  // namespace

TLoopbackCapture::TLoopbackCapture(fs::path Pcap, const std::string& Filter,
                                   std::chrono::milliseconds StopTimeout)
    : FPcap(std::move(Pcap)),
      FStopTimeout(StopTimeout),
      FTshark({"tshark", "-i", "lo", "-B", "64", "-f", Filter, "-w", FPcap.string()}) {}

TLoopbackCapture::~TLoopbackCapture() { Stop(); }

bool TLoopbackCapture::Started(const std::function<void()>& Probe) {
  const auto probeSeen = [&] {
    const std::uintmax_t before = FileSize(FPcap);
    if (before == 0) return false;
    Probe();
    return PollUntil([&] { return FileSize(FPcap) > before; }, 300ms, 10ms);
  };
  return PollUntil(probeSeen, 20s, 50ms);
}

TProcessResult TLoopbackCapture::Stop() {
  if (!FStopped) {
    FStopped = true;
    FTshark.Signal(SIGINT);
    FResult = FTshark.Wait(FStopTimeout);
  }
  return FResult;
}

}  // namespace vandrel::testing
