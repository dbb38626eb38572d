// The sender at full speed to a loopback receiver while the test's thread, as the window's thread
// does, changes the flows under the list's Lock: adds, deletes, edits through SetText, enables
// and disables flows, opens simulation files (the examples and generated setups of thousands of
// flows, rewritten while sending) and saves the list. Nothing may race or hang, the sender may
// not fail, and every datagram that arrives must be well formed, each record traceable to a flow
// that existed: every template the test uses has a destination port that points to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "flows/simfile.h"
#include "flows/simflow.h"
#include "flows/threadsafety.h"
#include "values/textutil.h"
#include "engine/flowrecord.h"
#include "engine/senderrun.h"
#include "engine/tflowsender.h"
#include "support/flowsetup.h"
#include "support/loopbackreceiver.h"
#include "support/polling.h"
#include "support/tempdir.h"
#include "support/wire.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using testing::Be16;
using testing::Be32;
using testing::PollUntil;
using testing::RecordAt;
using testing::TLoopbackReceiver;

constexpr auto LoadDuration = std::chrono::seconds(3);
constexpr auto WaitDeadline = std::chrono::seconds(30);  // of every wait for the receiver
constexpr int MaxEnabled = 1300;  // below the 1,364 records one datagram holds
constexpr int MaxFlows = 3000;

// Templates the edits switch between, each with a destination port of its own. They cover every
// address form, ranges, "any" and "none", a comment, every size pattern and one that carries the
// size of an earlier record, and packet counts given and derived.
const char* const kVariants[] = {
    "v1,1,tcp,10.0.0.1,1000,10.0.0.2,20001,-60,0,0,1000",
    "v2,1,udp,192.168.1-3.*,1024-65535,10.1.0.0/16,20002,-300,-5,0,60-1500",
    "v3,1,icmp,10.0.0.1 ;gw,0,172.16.*.1-5,20003,2147483647,-2147483648,0,84",
    "v4,1,6-17,10.9.8.7/255.0.255.0,1-2,10.0.0.9-3,20004,0,0,2,5",
    "v5,1,47,router1,5,10.0.0.0/40,20005,-1,0,0,0-2147483647",
    "v6,1,ospfigp,*.*.*.*,any,none,20006,-60,0,3,none",
    "v7,0,tcp,10.0.0.1,1000,10.0.0.2,20007,-60,0,0,1000",
    "v8,1,tcp,10.0.0.3,1-65535,10.0.0.4,20008,-60,0,1,100-90000,3-70",
    "v9,1,udp,10.0.0.5,53,10.0.0.6,20009,-5,0,7,60-120,1",
    "v10,1,tcp,10.0.0.7,80,10.0.0.8,20010,-5,0,0,40-3000,any",
};

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto comma = line.find(',', start);
    fields.push_back(line.substr(start, comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// Makes flow the template of line field by field, as the editor writes back into a flow.
void EditInto(TSimFlow& flow, const std::string& line) {
  const auto f = Fields(line);
  flow.Name = f[0];
  flow.Protocol.SetText(f[2]);
  flow.SourceIp.SetText(f[3]);
  flow.SourcePort.SetText(f[4]);
  flow.DestIp.SetText(f[5]);
  flow.DestPort.SetText(f[6]);
  flow.FlowFrom = StrToIntDef(f[7], 0);
  flow.FlowTo = StrToIntDef(f[8], 0);
  flow.Pattern = StrToIntDef(f[9], 0);
  flow.Size.SetText(f[10]);
  flow.SetPackets(f.size() > 11 ? f[11] : "");
}

// A setup of Count flows with destination ports from FirstPort on, every Stride-th one enabled.
std::string GeneratedSetup(int Count, int FirstPort, int Stride) {
  static const char* const sources[] = {"10.%d.0.*", "192.168.%d.1-200", "172.16.%d.0/24",
                                        "10.0.%d.7"};
  static const char* const protocols[] = {"tcp", "udp", "icmp", "6-17"};
  std::string text = "[system]\r\ncollector=127.0.0.1\r\ncollectorport=9\r\n\r\n[flows]\r\n";
  for (int i = 0; i < Count; ++i) {
    char source[32];
    std::snprintf(source, sizeof source, sources[i % 4], i % 256);
    text += "g" + std::to_string(i) + "," + (i % Stride == 0 ? "1" : "0") + "," + protocols[i % 4] +
            "," + source + "," + std::to_string(1024 + i) + "-65535,10.200." +
            std::to_string(i / 256) + "." + std::to_string(i % 256) + "," +
            std::to_string(FirstPort + i) + ",-" + std::to_string(i % 600) + ",0," +
            std::to_string(i % 5) + "," + std::to_string(40 + i) + "-90000" +
            (i % 7 == 0 ? ",1-" + std::to_string(1 + i % 100) : "") + "\r\n";
  }
  return text;
}

void WriteText(const fs::path& path, const std::string& text) {
  TSimSettings settings;
  TSimFlowList flows;
  ReadSimulationText(text, settings, flows);
  WriteSimulationFile(path.string(), settings, flows);
}

// Every flow a record may come from, found by its destination port.
class TTemplates {
 public:
  void AddLine(const std::string& line) {
    auto flow = std::make_unique<TSimFlow>();
    flow->LoadFromString(line);
    const TQelNetValueRange& port = flow->DestPort;
    if (port.Kind == nvkRange && port.MinValue == port.MaxValue) {
      FByPort.emplace(port.MinValue, flow.get());
    } else {
      FWide.push_back(flow.get());
    }
    FAll.push_back(std::move(flow));
  }
  void AddFile(const std::string& text) {
    TSimSettings settings;
    TSimFlowList flows;
    ReadSimulationText(text, settings, flows);
    for (int i = 0; i < flows.Count(); ++i) AddLine(std::as_const(flows).Flows(i).SaveToString());
  }

  // Whether the record at offset r of datagram d can come from one of the templates. Earlier
  // holds 0 and the dOctets of the packet's records before it: a flow whose pattern carries a
  // size carries one of them.
  bool Traced(const std::vector<std::uint8_t>& d, std::size_t r, std::uint32_t ticks,
              const std::unordered_set<std::uint32_t>& earlier) const {
    const std::uint16_t port = Be16(d, r + testing::rfDstPort);
    const auto [from, to] = FByPort.equal_range(port);
    for (auto it = from; it != to; ++it) {
      if (Fits(*it->second, d, r, ticks, earlier)) return true;
    }
    for (const TSimFlow* flow : FWide) {
      if (Fits(*flow, d, r, ticks, earlier)) return true;
    }
    return false;
  }

 private:
  // Values that stand for anything ("any", "none", a host name) draw what they held before,
  // which depends on the flow's history: any number or address fits them.
  static bool InRange(const TQelNetValueRange& v, std::uint32_t value) {
    return v.Kind != nvkRange || (v.MinValue <= value && value <= v.MaxValue);
  }
  static bool InAddress(const TQelNetValueIp& v, const std::uint8_t* a) {
    switch (v.Kind) {
      case nvkIp:
        return std::equal(v.Address.begin(), v.Address.end(), a);
      case nvkSubnet:
        // UpperOrMask holds the mask last octet first.
        for (std::size_t k = 0; k < 4; ++k) {
          const std::uint8_t mask = v.UpperOrMask[3 - k];
          if ((a[k] & mask) != (v.Address[k] & mask)) return false;
        }
        return true;
      case nvkIpRange:
        for (std::size_t k = 0; k < 4; ++k) {
          const auto low = std::min(v.Address[k], v.UpperOrMask[k]);
          const auto high = std::max(v.Address[k], v.UpperOrMask[k]);
          if (a[k] < low || a[k] > high) return false;
        }
        return true;
      default:
        return true;
    }
  }
  // The sinus may stand anywhere between the bounds of Size, a spike on one of them.
  static bool FitsOctets(const TSimFlow& f, std::uint32_t octets,
                         const std::unordered_set<std::uint32_t>& earlier) {
    switch (f.Pattern) {
      case spRandom:
      case spSinus:
        return InRange(f.Size, octets);
      case spSpikesFew:
      case spSpikesMany:
        return f.Size.Kind != nvkRange || octets == f.Size.MinValue || octets == f.Size.MaxValue;
      default:
        return earlier.count(octets) != 0;
    }
  }
  static bool Fits(const TSimFlow& f, const std::vector<std::uint8_t>& d, std::size_t r,
                   std::uint32_t ticks, const std::unordered_set<std::uint32_t>& earlier) {
    const std::uint32_t octets = Be32(d, r + testing::rfDOctets);
    const std::uint32_t packets = Be32(d, r + testing::rfDPkts);
    const bool drawnPackets = f.HasPackets && f.Packets.Kind == nvkRange;
    return InRange(f.DestPort, Be16(d, r + testing::rfDstPort)) &&
           InRange(f.SourcePort, Be16(d, r + testing::rfSrcPort)) &&
           InRange(f.Protocol, d[r + testing::rfProt]) && InAddress(f.SourceIp, &d[r]) &&
           InAddress(f.DestIp, &d[r + testing::rfDstAddr]) &&
           Be32(d, r + testing::rfFirst) == UptimeAt(ticks, f.FlowFrom) &&
           Be32(d, r + testing::rfLast) == UptimeAt(ticks, f.FlowTo) &&
           FitsOctets(f, octets, earlier) &&
           (drawnPackets ? InRange(f.Packets, packets)
                         : packets == (std::uint64_t{octets} + 1499) / 1500) &&
           d[r + testing::rfTcpFlags] == (d[r + testing::rfProt] == 6 ? 0x1B : 0);
  }

  std::vector<std::unique_ptr<TSimFlow>> FAll;
  std::unordered_multimap<std::uint32_t, const TSimFlow*> FByPort;
  std::vector<const TSimFlow*> FWide;
};

// Receives and checks datagrams on its own thread until it is destroyed.
class TCheckingReceiver {
 public:
  explicit TCheckingReceiver(const TTemplates& Templates)
      : FTemplates(Templates), FThread([this] { Run(); }) {}
  ~TCheckingReceiver() { Finish(); }
  TCheckingReceiver(const TCheckingReceiver&) = delete;
  TCheckingReceiver& operator=(const TCheckingReceiver&) = delete;

  // Checks what has arrived by now and stops receiving.
  void Finish() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }

  std::uint16_t Port() const { return FSocket.Port(); }
  std::int64_t Packets() const { return FPackets; }
  std::int64_t Records() const { return FRecords; }
  std::int64_t LargestCount() const { return FLargest; }
  std::int64_t LatestCount() const { return FLatest; }
  std::vector<std::string> Faults() const {
    std::scoped_lock lock(FFaultLock);
    return FFaults;
  }

 private:
  void Run() {
    while (!FStop) {
      if (const auto got = FSocket.Receive(20)) Check(got->Bytes);
    }
    for (const auto& got : FSocket.Drain()) Check(got.Bytes);
  }

  void Fault(std::string what) {
    std::scoped_lock lock(FFaultLock);
    if (FFaults.size() < 10) FFaults.push_back(std::move(what));
  }

  void Check(const std::vector<std::uint8_t>& d) {
    const std::string packet = "packet " + std::to_string(FPackets.load());
    ++FPackets;
    if (d.size() < 24 || (d.size() - 24) % 48 != 0) {
      return Fault(packet + ": " + std::to_string(d.size()) + " bytes");
    }
    const std::size_t count = Be16(d, 2);
    if (d.size() != 24 + 48 * count) {
      return Fault(packet + ": count " + std::to_string(count) + " in " + std::to_string(d.size()) +
                   " bytes");
    }
    if (Be16(d, 0) != 5 || Be32(d, 20) != 0) return Fault(packet + ": header");
    FLatest = static_cast<std::int64_t>(count);
    if (FLatest > FLargest) FLargest = FLatest.load();
    const std::uint32_t ticks = Be32(d, 4);
    std::unordered_set<std::uint32_t> earlier{0};
    for (std::size_t i = 0; i < count; ++i) {
      ++FRecords;
      const std::size_t r = RecordAt(i);
      if (!FTemplates.Traced(d, r, ticks, earlier)) {
        return Fault(packet + ", record " + std::to_string(i) + ": destination port " +
                     std::to_string(Be16(d, r + testing::rfDstPort)) + " from no flow");
      }
      earlier.insert(Be32(d, r + testing::rfDOctets));
    }
  }

  const TTemplates& FTemplates;
  TLoopbackReceiver FSocket;
  std::atomic<bool> FStop{false};
  std::atomic<std::int64_t> FPackets{0};
  std::atomic<std::int64_t> FRecords{0};
  std::atomic<std::int64_t> FLargest{0};
  std::atomic<std::int64_t> FLatest{0};
  mutable std::mutex FFaultLock;  // guards FFaults
  std::vector<std::string> FFaults;
  std::thread FThread;  // last: starts once everything else is set up
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* line : kVariants) Templates.AddLine(line);
    for (const auto& entry : fs::directory_iterator(VANDREL_EXAMPLES_DIR)) {
      if (entry.path().extension() != ".vdx") continue;
      Examples.push_back(entry.path().string());
      std::ifstream in(entry.path(), std::ios::binary);
      Templates.AddFile({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    }
    ASSERT_FALSE(Examples.empty());
  }

  void Start(tflowsender& sender, std::uint16_t port) {
    sender.FlowList = &Flows;
    sender.Settings.Host = "127.0.0.1";
    sender.Settings.Port = port;
    sender.Settings.SpeedMode = 3;
    sender.Start();
  }

  testing::TTempDir Dir{"vandrel-stress-"};
  std::vector<std::string> Examples;
  TTemplates Templates;
  TSimFlowList Flows;
};

// Takes Lock as the window's thread does, noting in Longest the longest wait for it.
class SCOPED_CAPABILITY TTimedGuard {
 public:
  TTimedGuard(TFlowListLock& lock, steady_clock::duration& longest) ACQUIRE(lock) : FLock(lock) {
    const auto asked = steady_clock::now();
    FLock.lock();
    longest = std::max(longest, steady_clock::now() - asked);
  }
  ~TTimedGuard() RELEASE() { FLock.unlock(); }
  TTimedGuard(const TTimedGuard&) = delete;
  TTimedGuard& operator=(const TTimedGuard&) = delete;

 private:
  TFlowListLock& FLock;
};

int EnabledCount(const TSimFlowList& flows) {
  int n = 0;
  for (int i = 0; i < flows.Count(); ++i) n += flows.Flows(i).Enabled ? 1 : 0;
  return n;
}

TEST_F(LoadTest, EditsAndFileWorkWhileSendingAtFullSpeed) {
  const std::string setupA = GeneratedSetup(2000, 30000, 2);
  const std::string setupB = GeneratedSetup(2500, 33000, 3);
  Templates.AddFile(setupA);
  Templates.AddFile(setupB);
  const fs::path generated = Dir.Path() / "generated.vdx";
  const fs::path saved = Dir.Path() / "saved.vdx";

  {
    TFlowListGuard lock(Flows.Lock);
    for (const char* line : kVariants) testing::AddFlow(Flows, line);
  }

  // With the process-wide random source a pass holds the list whole; with the exporter's own
  // generator (a seed) a batch holds it shared for all its passes.
  for (const bool seeded : {false, true}) {
    SCOPED_TRACE(seeded ? "the exporter's own generator" : "the process-wide random source");
    TCheckingReceiver receiver(Templates);
    tflowsender sender(true);
    if (seeded) sender.Settings.RecordSeed = 20240601;
    Start(sender, receiver.Port());

    std::mt19937 pick(20240601);  // the test's own choices; the sender owns the random source
    auto below = [&pick](int n) { return static_cast<int>(pick() % static_cast<unsigned>(n)); };
    auto longestWait = steady_clock::duration::zero();
    int operations = 0, reads = 0, writes = 0;
    std::int64_t takenPackets = 0;
    TRateReader rates;
    const auto until = steady_clock::now() + LoadDuration;
    while ((steady_clock::now() < until || operations < 100) && !sender.Finished()) {
      ++operations;
      if (operations % 10 == 0) {
        // The window's once-a-second statistics, here far more often.
        takenPackets += rates.Read(sender.Totals()).Packets;
      }
      const std::string variant = kVariants[below(static_cast<int>(std::size(kVariants)))];
      const int op = operations % 40 == 0 ? 100 : operations % 40 == 20 ? 101 : below(100);
      if (op < 25) {
        // Add, enabled only while the packet stays within one datagram.
        if (Flows.Count() >= MaxFlows) continue;
        auto flow = std::make_unique<TSimFlow>();
        flow->LoadFromString(variant);
        flow->Enabled = EnabledCount(Flows) < MaxEnabled;
        const TTimedGuard lock(Flows.Lock, longestWait);
        Flows.Add(std::move(flow));
      } else if (op < 50) {
        if (Flows.Count() == 0) continue;
        const TTimedGuard lock(Flows.Lock, longestWait);
        Flows.Delete(below(Flows.Count()));
      } else if (op < 75) {
        if (Flows.Count() == 0) continue;
        const TTimedGuard lock(Flows.Lock, longestWait);
        EditInto(Flows.Flows(below(Flows.Count())), variant);
      } else if (op < 100) {
        if (Flows.Count() == 0) continue;
        const int index = below(Flows.Count());
        const bool enable =
            !std::as_const(Flows).Flows(index).Enabled && EnabledCount(Flows) < MaxEnabled;
        const TTimedGuard lock(Flows.Lock, longestWait);
        Flows.Flows(index).Enabled = enable;
      } else if (op == 100) {
        // Open: an example, or the generated setup, rewritten just before.
        TSimSettings settings;
        if (reads % 2 == 0) {
          ReadSimulationFile(Examples[below(static_cast<int>(Examples.size()))], settings, Flows);
        } else {
          WriteText(generated, reads % 4 == 1 ? setupA : setupB);
          ReadSimulationFile(generated.string(), settings, Flows);
        }
        ++reads;
      } else {
        // Save: reads the flows without Lock, as the window's thread may.
        WriteSimulationFile(saved.string(), TSimSettings{}, Flows);
        ++writes;
      }
    }
    sender.Terminate();
    sender.WaitFor();

    EXPECT_EQ(sender.FailureMessage(), "");
    EXPECT_GT(sender.PacketsSent.load(), 0);
    EXPECT_EQ(takenPackets + rates.Read(sender.Totals()).Packets, sender.PacketsSent.load());
    EXPECT_GT(reads, 0);
    EXPECT_GT(writes, 0);
    ASSERT_TRUE(PollUntil([&] { return receiver.Packets() > 0; }, WaitDeadline));
    receiver.Finish();
    const auto faults = receiver.Faults();
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    std::cout << operations << " changes (" << reads << " files opened, " << writes
              << " saved) while " << sender.PacketsSent.load() << " packets were sent; "
              << receiver.Packets() << " received with " << receiver.Records() << " records, up to "
              << receiver.LargestCount() << " in one packet; the longest wait"
              << " for Lock took "
              << std::chrono::duration_cast<std::chrono::microseconds>(longestWait).count()
              << " us\n";
  }
}

// A setup of thousands of flows opened while sending reaches the next packets whole; so does
// one without flows.
TEST_F(LoadTest, ASetupOfThousandsOfFlowsOpenedWhileSending) {
  const std::string large = GeneratedSetup(3000, 30000, 3);  // 1,000 enabled
  Templates.AddFile(large);
  const fs::path file = Dir.Path() / "large.vdx";
  WriteText(file, large);
  const fs::path empty = Dir.Path() / "empty.vdx";
  WriteText(empty, "[flows]\r\n");

  TCheckingReceiver receiver(Templates);
  tflowsender sender(true);
  Start(sender, receiver.Port());
  ASSERT_TRUE(PollUntil([&] { return receiver.Packets() > 0; }, WaitDeadline));
  EXPECT_EQ(receiver.LatestCount(), 0);

  TSimSettings settings;
  ReadSimulationFile(file.string(), settings, Flows);
  ASSERT_EQ(Flows.Count(), 3000);
  EXPECT_TRUE(PollUntil([&] { return receiver.LatestCount() == 1000; }, WaitDeadline));
  ReadSimulationFile(empty.string(), settings, Flows);
  EXPECT_TRUE(PollUntil([&] { return receiver.LatestCount() == 0; }, WaitDeadline));

  sender.Terminate();
  sender.WaitFor();
  receiver.Finish();
  EXPECT_EQ(sender.FailureMessage(), "");
  EXPECT_EQ(receiver.LargestCount(), 1000);
  const auto faults = receiver.Faults();
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

}  // namespace
}  // namespace vandrel
