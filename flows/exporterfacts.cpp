#include "flows/exporterfacts.h"

#include <arpa/inet.h>

#include <charconv>
#include <set>

#include "values/textutil.h"

namespace vandrel {

namespace {

// A whole number in decimal digits alone, at most Max; nothing for other text or a larger one.
std::optional<std::uint64_t> WholeNumber(std::string_view Text, std::uint64_t Max) {
  std::uint64_t value = 0;
  const char* const end = Text.data() + Text.size();
  const auto [stop, error] = std::from_chars(Text.data(), end, value);
  if (Text.empty() || error != std::errc() || stop != end || value > Max) return std::nullopt;
  return value;
}

std::string Quoted(std::string_view Text) { return "\"" + ElideText(Text, QuotedTextChars) + "\""; }

std::optional<std::uint8_t> AlgorithmOf(std::string_view Word) {
  const std::string lower = LowerCase(Word);
  if (lower == "deterministic" || lower == "1") return 1;
  if (lower == "random" || lower == "2") return 2;
  return std::nullopt;
}

bool IsAddress(const std::string& Text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, Text.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, Text.c_str(), buffer) == 1;
}

}  // namespace

std::optional<TSamplerFields> SamplerFieldsOf(std::string_view Word) {
  const std::string lower = LowerCase(Word);
  if (lower == "34") return TSamplerFields::Interval;
  if (lower == "34+35") return TSamplerFields::IntervalAlgorithm;
  if (lower == "table") return TSamplerFields::Table;
  return std::nullopt;
}

std::string_view SamplerWord(TSamplerFields Fields) {
  switch (Fields) {
    case TSamplerFields::IntervalAlgorithm:
      return "34+35";
    case TSamplerFields::Table:
      return "table";
    default:
      return "34";
  }
}

std::optional<std::string> ExporterOptionsOf(const TExporterFacts& Facts, TExporterOptions& Out) {
  TExporterOptions options;
  if (!Facts.SamplingInterval.empty()) {
    const auto interval = WholeNumber(Facts.SamplingInterval, MaxSamplingInterval);
    if (!interval || *interval == 0) {
      return "[exporter] samplinginterval " + Quoted(Facts.SamplingInterval) +
             " is no sampling interval: one packet in N is sampled, N from 1 to 4294967295";
    }
    options.SamplingInterval = static_cast<std::uint32_t>(*interval);
  }
  if (!Facts.SamplingAlgorithm.empty()) {
    const auto algorithm = AlgorithmOf(Facts.SamplingAlgorithm);
    if (!algorithm) {
      return "[exporter] samplingalgorithm " + Quoted(Facts.SamplingAlgorithm) +
             " is neither deterministic nor random";
    }
    options.SamplingAlgorithm = *algorithm;
  }
  if (!Facts.Sampler.empty()) {
    const auto fields = SamplerFieldsOf(Facts.Sampler);
    if (!fields) {
      return "[exporter] sampler " + Quoted(Facts.Sampler) + " is none of 34, 34+35 and table";
    }
    options.Sampler = *fields;
  }
  if (options.SamplingInterval == 0 &&
      (!Facts.SamplingAlgorithm.empty() || !Facts.Sampler.empty())) {
    return std::string("[exporter] ") + (Facts.Sampler.empty() ? "samplingalgorithm" : "sampler") +
           " without a samplinginterval: give the interval the exporter samples with";
  }
  if (!Facts.NextHop.empty()) {
    if (!IsAddress(Facts.NextHop)) {
      return "[exporter] nexthop " + Quoted(Facts.NextHop) + " is no IPv4 or IPv6 address";
    }
    options.NextHop = Facts.NextHop;
  }
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i < Facts.Interfaces.size(); ++i) {
    const TInterfaceEntry& entry = Facts.Interfaces[i];
    const std::string where = "[interfaces] line " + std::to_string(i + 1) + " (ifIndex " +
                              ElideText(entry.Index, QuotedTextChars) + "): the ";
    const auto index = WholeNumber(entry.Index, MaxInterfaceIndex);
    if (!index || *index == 0) {
      return where + "ifIndex is not a whole number from 1 to 4294967295";
    }
    if (!seen.insert(static_cast<std::uint32_t>(*index)).second) {
      return where + "ifIndex is listed twice";
    }
    if (entry.Name.size() > MaxInterfaceText) {
      return where + "name is " + std::to_string(entry.Name.size()) +
             " bytes long; at most 65535 fit";
    }
    const auto hasControl = [](const std::string& Text) {
      for (const char c : Text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
      }
      return false;
    };
    if (hasControl(entry.Name) || hasControl(entry.Description)) {
      return where + (hasControl(entry.Name) ? "name" : "description") +
             " holds a control character (a line end, a tab), which the file cannot hold";
    }
    if (entry.Name.find(',') != std::string::npos) {
      return where + "name holds a comma, which ends a name in the file";
    }
    if (entry.Description.size() > MaxInterfaceText) {
      return where + "description is " + std::to_string(entry.Description.size()) +
             " bytes long; at most 65535 fit";
    }
    std::uint64_t speed = 0;
    if (!entry.Speed.empty()) {
      const auto number = WholeNumber(entry.Speed, UINT64_MAX);
      if (!number) {
        return where + "speed " + Quoted(entry.Speed) + " is not a whole number of bits per second";
      }
      speed = *number;
    }
    options.Interfaces.push_back(
        {static_cast<std::uint32_t>(*index), speed, entry.Name, entry.Description});
  }
  Out = std::move(options);
  return std::nullopt;
}

TExporterFacts ExporterFactsOf(const TExporterOptions& Options) {
  TExporterFacts facts;
  if (Options.SamplingInterval != 0) {
    facts.SamplingInterval = std::to_string(Options.SamplingInterval);
    if (Options.SamplingAlgorithm == 2) facts.SamplingAlgorithm = "random";
    if (Options.Sampler != TSamplerFields::Interval) facts.Sampler = SamplerWord(Options.Sampler);
  }
  facts.NextHop = Options.NextHop;
  for (const TInterfaceOption& option : Options.Interfaces) {
    facts.Interfaces.push_back({std::to_string(option.Index), option.Name,
                                option.Speed == 0 ? std::string() : std::to_string(option.Speed),
                                option.Description});
  }
  return facts;
}

}  // namespace vandrel
