#include "engine/senderrun.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/tflowsender.h"
#include "values/errors.h"

namespace vandrel {

namespace {

// A dotted IPv4 address of four decimal numbers 0 to 255, nothing more; as a host-order number.
std::optional<std::uint32_t> ParseDottedIpv4(std::string_view Text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (Text.empty() || Text.front() != '.') return std::nullopt;
      Text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < Text.size() && digits < 4 && Text[digits] >= '0' && Text[digits] <= '9') {
      ++digits;
    }
    unsigned value = 256;
    if (digits == 0 || digits > 3) return std::nullopt;
    std::from_chars(Text.data(), Text.data() + digits, value);
    if (value > 255) return std::nullopt;
    address = address << 8 | value;
    Text.remove_prefix(digits);
  }
  if (!Text.empty()) return std::nullopt;
  return address;
}

std::string DottedIpv4(std::uint32_t Address) {
  return std::to_string(Address >> 24) + "." + std::to_string(Address >> 16 & 0xFF) + "." +
         std::to_string(Address >> 8 & 0xFF) + "." + std::to_string(Address & 0xFF);
}

}  // namespace

TBindAddresses ExpandBindAddresses(const std::string& Text, std::size_t Count) {
  TBindAddresses result;
  const auto problem = [&](const std::string& why) {
    result.Problem = "--bind " + Text + ": " + why;
    return result;
  };
  std::uint64_t first = 0;
  std::uint64_t size = 0;  // addresses from first on
  const auto dash = Text.find('-');
  const auto slash = Text.find('/');
  const std::optional<std::uint32_t> left =
      ParseDottedIpv4(std::string_view(Text).substr(0, std::min(dash, slash)));
  if (slash != std::string::npos) {
    const std::string_view length = std::string_view(Text).substr(slash + 1);
    unsigned bits = 33;
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), bits);
    if (!left || error != std::errc() || end != length.data() + length.size() || bits > 32 ||
        length.empty() || length.front() == '+') {
      return problem("not an IPv4 prefix such as 127.0.1.0/24");
    }
    const std::uint64_t block = std::uint64_t{1} << (32 - bits);
    if (*left % block != 0) {
      return problem("not the first address of its prefix (" +
                     DottedIpv4(*left & ~static_cast<std::uint32_t>(block - 1)) + "/" +
                     std::to_string(bits) + ")");
    }
    first = *left;
    size = block;
    // Below /31 the first and the last address of a prefix are its network and broadcast.
    if (bits < 31) {
      first += 1;
      size -= 2;
    }
  } else if (dash != std::string::npos && left) {
    const std::optional<std::uint32_t> right =
        ParseDottedIpv4(std::string_view(Text).substr(dash + 1));
    if (!right) return problem("not an IPv4 range such as 127.0.0.2-127.0.0.101");
    if (*right < *left) return problem("the range ends before it starts");
    first = *left;
    size = std::uint64_t{*right} - *left + 1;
  } else {
    // One address, or a host name (which may hold a dash): the resolver has the last word.
    if (Text.empty()) return problem("no address");
    if (Count > 1) {
      return problem("one address for " + std::to_string(Count) +
                     " exporters; give a range or a prefix with an address for each");
    }
    result.Addresses.push_back(Text);
    return result;
  }
  if (size < Count) {
    return problem(std::to_string(size) + (size == 1 ? " address" : " addresses") + " for " +
                   std::to_string(Count) + " exporters");
  }
  for (std::size_t k = 0; k < Count; ++k) {
    result.Addresses.push_back(DottedIpv4(static_cast<std::uint32_t>(first + k)));
  }
  return result;
}

TExportFormat FormatOfVersion(std::int32_t Version) {
  return static_cast<TExportFormat>(ExportVersion(Version));
}

TSimSettings WithOverrides(TSimSettings Settings, const TSenderOverrides& Overrides) {
  if (Overrides.Collector) Settings.Collector = *Overrides.Collector;
  if (Overrides.Port) Settings.CollectorPort = *Overrides.Port;
  if (Overrides.Speed) Settings.Speed = *Overrides.Speed;
  if (Overrides.SpeedMode) Settings.SpeedMode = *Overrides.SpeedMode;
  if (Overrides.Format) Settings.Version = *Overrides.Format;
  if (Overrides.PatternPeriod) Settings.PatternPeriod = *Overrides.PatternPeriod;
  return Settings;
}

TSenderSettings MakeSenderSettings(const TSimSettings& Settings,
                                   const TSenderOverrides& Overrides) {
  const TSimSettings file = WithOverrides(Settings, Overrides);
  TSenderSettings run;
  run.Host = file.Collector;
  run.Port = file.CollectorPort;
  run.Interval = file.Speed;
  run.SpeedMode = file.SpeedMode;
  if (Overrides.Exporters) run.Exporters = *Overrides.Exporters;
  if (Overrides.BindAddress) {
    const TBindAddresses bind =
        ExpandBindAddresses(*Overrides.BindAddress, static_cast<std::size_t>(run.Exporters));
    if (!bind.Problem.empty()) throw Exception(bind.Problem);
    // One exporter from one address runs as it always did.
    if (run.Exporters == 1 && bind.Addresses.front() == *Overrides.BindAddress) {
      run.BindAddress = *Overrides.BindAddress;
    } else {
      run.BindAddresses = bind.Addresses;
    }
  }
  run.Faults = Overrides.Faults;
  if (Overrides.RatePerSecond) run.RatePerSecond = *Overrides.RatePerSecond;
  if (Overrides.MaxPackets) run.MaxPackets = *Overrides.MaxPackets;
  run.Export.Format = FormatOfVersion(file.Version);
  run.Export.PatternPeriod = PatternPeriod(file.PatternPeriod);
  if (Overrides.DomainId) run.Export.DomainId = *Overrides.DomainId;
  if (Overrides.MaxDatagram) run.Export.MaxDatagram = *Overrides.MaxDatagram;
  if (Overrides.TemplatePackets) run.Export.TemplatePackets = *Overrides.TemplatePackets;
  if (Overrides.TemplateSeconds) run.Export.TemplateSeconds = *Overrides.TemplateSeconds;
  return run;
}

std::optional<std::string> CheckFlowsForFormat(const TSimFlowList& FlowList,
                                               TExportFormat Format) {
  for (int i = 0; i < FlowList.Count(); ++i) {
    const TSimFlow& flow = FlowList.Flows(i);
    if (!flow.Enabled) continue;
    const bool source6 = flow.SourceIp.IsIpv6();
    const bool dest6 = flow.DestIp.IsIpv6();
    if (source6 != dest6) {
      return "The flow \"" + flow.Name +
             "\" has an IPv4 and an IPv6 address: its source and destination must both be IPv4 "
             "or both be IPv6.";
    }
    if (source6 && Format == efNetFlowV5) {
      return "The flow \"" + flow.Name +
             "\" has IPv6 addresses, which NetFlow v5 cannot carry: choose NetFlow v9 or IPFIX.";
    }
  }
  return std::nullopt;
}

std::unique_ptr<tflowsender> StartRun(const TSenderSettings& Settings, TSimFlowList& FlowList) {
  auto sender = std::make_unique<tflowsender>(true);
  sender->Configure(Settings, &FlowList);
  sender->Start();
  return sender;
}

TSenderCounters TakeCounters(tflowsender& Sender) {
  TSenderCounters counters;
  counters.PacketsSent = Sender.PacketsSent.load();
  counters.Packets = Sender.PacketsCounter.exchange(0);
  counters.Flows = Sender.FlowsCounter.exchange(0);
  counters.PacketsMissed = Sender.PacketsMissed.load();
  return counters;
}

TSenderCounters TakeCounters(std::span<const std::unique_ptr<tflowsender>> Senders) {
  TSenderCounters total;
  for (const auto& sender : Senders) {
    const TSenderCounters counters = TakeCounters(*sender);
    total.PacketsSent += counters.PacketsSent;
    total.Packets += counters.Packets;
    total.Flows += counters.Flows;
    total.PacketsMissed += counters.PacketsMissed;
  }
  return total;
}

std::vector<TSenderSettings> SplitBetweenThreads(const TSenderSettings& Settings, int Threads) {
  auto threads = static_cast<std::uint64_t>(std::max(Threads, 1));
  if (Settings.MaxPackets > 0) threads = std::min(threads, Settings.MaxPackets);
  if (threads == 1) return {Settings};
  // Shares by exporter, so that every exporter sends about as much as with one thread: each has
  // 1/Exporters of the rate, and the packets are dealt out to the exporters in turn.
  const auto exporters = static_cast<std::uint64_t>(std::max(Settings.Exporters, 1));
  const std::uint64_t perExporter = Settings.MaxPackets / exporters;
  const std::uint64_t rest = Settings.MaxPackets % exporters;
  std::vector<TSenderSettings> split;
  for (std::uint64_t t = 0; t < threads; ++t) {
    TSenderSettings thread = Settings;
    thread.FirstExporter = static_cast<std::int32_t>(t);
    thread.ExporterStep = static_cast<std::int32_t>(threads);
    const std::uint64_t own = (exporters - t + threads - 1) / threads;  // t, t + threads, ...
    thread.RatePerSecond =
        Settings.RatePerSecond * static_cast<double>(own) / static_cast<double>(exporters);
    if (Settings.MaxPackets > 0) {
      thread.MaxPackets = own * perExporter + (rest > t ? (rest - t + threads - 1) / threads : 0);
    }
    split.push_back(std::move(thread));
  }
  return split;
}

TStatisticsTexts StatisticsTexts(const TSenderCounters& Counters) {
  return {std::to_string(Counters.Packets) + " packets/second",
          std::to_string(Counters.Flows) + " flows/second",
          std::to_string(Counters.PacketsSent) + " packets send",
          Counters.PacketsMissed != 0 ? std::to_string(Counters.PacketsMissed) + " packets missed"
                                      : std::string()};
}

}  // namespace vandrel
