#include "nfcapd.h"

#include <signal.h>

#include <algorithm>
#include <regex>
#include <utility>

#include "sendtool.h"
#include "support/polling.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> Command(const std::string& Program, const std::string& Address,
                                 std::uint16_t Port, const fs::path& Folder,
                                 const std::vector<std::string>& More) {
  fs::create_directories(Folder);
  std::vector<std::string> command = {
      Program, "-b", Address, "-p", std::to_string(Port), "-w", Folder.string()};
  command.insert(command.end(), More.begin(), More.end());
  return command;
}

}  // namespace

TNfcapd::TNfcapd(std::string Address, std::uint16_t Port, fs::path Folder,
                 const std::vector<std::string>& More, const std::string& Program)
    : FAddress(std::move(Address)),
      FPort(Port),
      FFolder(std::move(Folder)),
      FProcess(Command(Program, FAddress, FPort, FFolder, More)) {}

bool TNfcapd::Listening() const {
  return PollUntil([&] { return ReceiveQueueBytes(FAddress, FPort) >= 0; }, 10s, 10ms);
}

bool TNfcapd::Drained() const {
  return PollUntil([&] { return ReceiveQueueBytes(FAddress, FPort) == 0; }, 10s, 10ms);
}

TProcessResult TNfcapd::Stop(std::chrono::milliseconds Timeout) {
  FProcess.Signal(SIGTERM);
  return FProcess.Wait(Timeout);
}

std::vector<fs::path> TNfcapd::Files() const {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(FFolder)) {
    if (entry.path().filename().string().rfind("nfcapd.2", 0) == 0) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string TNfcapd::File() const {
  const std::vector<fs::path> files = Files();
  return files.empty() ? std::string() : files.back().string();
}

std::map<std::string, TNfdumpExporter> NfdumpExporters(const std::string& Out) {
  static const std::regex line(
      R"(IP: *([0-9.]+), version: *(\d+), ID: *(\d+), Sequence failures: *(\d+), packets: *(\d+), flows: *(\d+))");
  std::map<std::string, TNfdumpExporter> exporters;
  for (const auto& text : SplitLines(Out)) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    exporters[m[1]] = {std::stoi(m[2]), std::stoll(m[3]), std::stoll(m[4]), std::stoll(m[5]),
                       std::stoll(m[6])};
  }
  return exporters;
}

}  // namespace vandrel::testing
