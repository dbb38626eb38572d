#include "flows/simfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "values/errors.h"
#include "flows/textlines.h"
#include "values/textutil.h"

namespace vandrel {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// ---- Reading ------------------------------------------------------------------------------

// The line without the blanks and control characters at its ends (as Trim, without a copy).
std::string_view TrimmedView(std::string_view line) {
  while (!line.empty() && IsBlankOrControl(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsBlankOrControl(line.back())) line.remove_suffix(1);
  return line;
}

// Calls Visit(line) for every line of text that the reading rules keep: trimmed, neither empty
// nor a comment (";" first).
template <typename TVisit>
void ForEachKeptLine(std::string_view text, TVisit&& Visit) {
  ForEachTextLine(text, [&](std::string_view rawLine) {
    const std::string_view line = TrimmedView(rawLine);
    if (!line.empty() && line.front() != ';') Visit(line);
  });
}

bool IsSectionHeader(std::string_view line) {
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// One occurrence of a section: its name and the text of its lines, up to the next header. The
// lines are read from the text when asked for, so that a large file is not held twice.
struct TIniSection {
  std::string LowerName;
  std::string_view Body;
};

std::vector<TIniSection> ParseSections(std::string_view bytes) {
  std::vector<TIniSection> sections;
  const auto offsetOf = [&](std::string_view part) {
    return static_cast<std::size_t>(part.data() - bytes.data());
  };
  std::size_t bodyStart = 0;
  ForEachKeptLine(bytes, [&](std::string_view line) {
    if (!IsSectionHeader(line)) return;
    if (!sections.empty()) {
      sections.back().Body = bytes.substr(bodyStart, offsetOf(line) - bodyStart);
    }
    sections.push_back({LowerCase(TrimmedView(line.substr(1, line.size() - 2))), {}});
    // The body starts with the rest of the header's line: its line end, which reads as an empty
    // line.
    bodyStart = offsetOf(line) + line.size();
  });
  if (!sections.empty()) {
    sections.back().Body = bytes.substr(bodyStart);
  }
  return sections;
}

// The last occurrence of a section; earlier ones are not merged in.
const TIniSection* FindSection(const std::vector<TIniSection>& sections, std::string_view name) {
  const std::string lowerName = LowerCase(name);
  for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
    if (it->LowerName == lowerName) {
      return &*it;
    }
  }
  return nullptr;
}

// 'key = value': the key and the value of a kept line with an "=", without the blanks and
// control characters right around the first "="; the rest of the line stays as it is.
struct TKeyValue {
  std::string_view Key;
  std::string_view Value;
};
std::optional<TKeyValue> SplitAtFirstEquals(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) {
    return std::nullopt;
  }
  TKeyValue pair{line.substr(0, eq), line.substr(eq + 1)};
  while (!pair.Key.empty() && IsBlankOrControl(pair.Key.back())) pair.Key.remove_suffix(1);
  while (!pair.Value.empty() && IsBlankOrControl(pair.Value.front())) pair.Value.remove_prefix(1);
  return pair;
}

// A flow line as the reader hands it on: 'key = value' becomes 'key=value' (Buffer holds the
// result where it differs from the line).
std::string_view ClosedUpLine(std::string_view line, std::string& Buffer) {
  const auto pair = SplitAtFirstEquals(line);
  const bool closed = !pair || (pair->Key.data() + pair->Key.size() + 1 == pair->Value.data());
  if (closed) {
    return line;
  }
  Buffer.assign(pair->Key);
  Buffer += '=';
  Buffer += pair->Value;
  return Buffer;
}

// The value of the last line whose key matches, if any.
std::optional<std::string> FindValue(const TIniSection* section, std::string_view key) {
  if (section == nullptr) {
    return std::nullopt;
  }
  const std::string lowerKey = LowerCase(key);
  std::optional<std::string> found;
  ForEachKeptLine(section->Body, [&](std::string_view line) {
    if (const auto pair = SplitAtFirstEquals(line); pair && LowerCase(pair->Key) == lowerKey) {
      found = std::string(pair->Value);
    }
  });
  return found;
}

std::int32_t ReadInteger(const TIniSection* section, std::string_view key, std::int32_t fallback) {
  const auto value = FindValue(section, key);
  return value ? StrToIntDef(*value, fallback) : fallback;
}

// A decimal number, its sign and the blanks around it allowed; one beyond 64 bits gives the
// nearest 64-bit number. Nothing for other text.
std::optional<std::int64_t> ReadWideInteger(const TIniSection* section, std::string_view key) {
  const auto value = FindValue(section, key);
  if (!value) return std::nullopt;
  const std::string text = Trim(*value);
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
  if (i >= text.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  bool beyond = false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      beyond = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    return beyond || magnitude > largest ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  }
  return beyond || magnitude > largest ? std::numeric_limits<std::int64_t>::max()
                                       : static_cast<std::int64_t>(magnitude);
}

// An [interfaces] line, "ifIndex=name,speed,description": the description is the rest of the
// line; a line without "=" is an ifIndex alone.
TInterfaceEntry InterfaceEntryOf(std::string_view line) {
  TInterfaceEntry entry;
  const auto pair = SplitAtFirstEquals(line);
  if (!pair) {
    entry.Index = std::string(line);
    return entry;
  }
  entry.Index = std::string(pair->Key);
  std::string_view rest = pair->Value;
  const auto takePart = [&rest] {
    const auto comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    return Trim(part);
  };
  entry.Name = takePart();
  entry.Speed = takePart();
  entry.Description = Trim(rest);
  return entry;
}

// The failure to read the file that a message calls Shown.
EFileError ReadError(const std::string& Shown, int err) {
  return EFileError("Cannot open file \"" + Shown + "\". " + SysErrorMessage(err));
}

EFileError OpenError(const std::string& FileName, int err) {
  return ReadError(FullPath(FileName), err);
}

// The bytes of an open descriptor up to its end or its first NUL (which ends the text anyway,
// and so ends the reading of a device such as /dev/zero). St is the descriptor's status; Shown
// names it in messages. More than MaxSimulationFileBytes before the first NUL is refused, before
// anything is read where the size is known.
std::string ReadDescriptorBytes(int fd, const std::string& Shown, const struct stat& st) {
  std::string bytes;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > MaxSimulationFileBytes) {
      throw ReadError(Shown, EFBIG);
    }
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw ReadError(Shown, errno);
    }
    if (n == 0) {
      break;
    }
    auto count = static_cast<std::size_t>(n);
    const void* nul = std::memchr(buffer, 0, count);
    if (nul != nullptr) {
      count = static_cast<std::size_t>(static_cast<const char*>(nul) - buffer);
    }
    // A file that grew after its size was taken, or a stream, is caught here.
    if (bytes.size() + count > MaxSimulationFileBytes) {
      throw ReadError(Shown, EFBIG);
    }
    bytes.append(buffer, count);
    if (nul != nullptr) {
      break;
    }
  }
  return bytes;
}

// The file's bytes up to its first NUL. Nothing (no file, a directory) gives the empty text.
std::string ReadFileBytes(const std::string& FileName) {
  // O_NONBLOCK keeps a pipe without a writer from blocking the open.
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return {};
    }
    throw OpenError(FileName, errno);
  }
  TFileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw OpenError(FileName, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return {};
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return ReadDescriptorBytes(fd, FullPath(FileName), st);
}

}  // namespace

std::int32_t ExportVersion(std::int32_t Version) {
  return Version == 9 || Version == 10 || Version == 105 ? Version : TSimSettings{}.Version;
}

std::int32_t PatternPeriod(std::int32_t Seconds) {
  return Seconds > 0 ? Seconds : TSimSettings{}.PatternPeriod;
}

std::string SimulationFileText(const TSimSettings& settings, const TSimFlowList& flows) {
  std::string text;
  text += "[system]";
  text += kLineEnd;
  text += "collector=" + settings.Collector;
  text += kLineEnd;
  text += "collectorport=" + IntToStr(settings.CollectorPort);
  text += kLineEnd;
  text += "speed=" + IntToStr(settings.Speed);
  text += kLineEnd;
  text += "speedmode=" + IntToStr(settings.SpeedMode);
  text += kLineEnd;
  // NetFlow v5 writes no key, so that its files stay as they always were.
  if (ExportVersion(settings.Version) != TSimSettings{}.Version) {
    text += "version=" + IntToStr(settings.Version);
    text += kLineEnd;
  }
  if (PatternPeriod(settings.PatternPeriod) != TSimSettings{}.PatternPeriod) {
    text += "patternperiod=" + IntToStr(settings.PatternPeriod);
    text += kLineEnd;
  }
  if (settings.SamplingRate != TSimSettings{}.SamplingRate) {
    text += "samplingrate=" + IntToStr(settings.SamplingRate);
    text += kLineEnd;
  }
  text += kLineEnd;
  const TExporterFacts& facts = settings.Exporter;
  if (facts.HasExporterKeys()) {
    text += "[exporter]";
    text += kLineEnd;
    const std::pair<const char*, const std::string*> keys[] = {
        {"samplinginterval=", &facts.SamplingInterval},
        {"samplingalgorithm=", &facts.SamplingAlgorithm},
        {"sampler=", &facts.Sampler},
        {"nexthop=", &facts.NextHop}};
    for (const auto& [key, value] : keys) {
      if (value->empty()) continue;
      text += key + *value;
      text += kLineEnd;
    }
    text += kLineEnd;
  }
  if (!facts.Interfaces.empty()) {
    text += "[interfaces]";
    text += kLineEnd;
    for (const TInterfaceEntry& entry : facts.Interfaces) {
      text += entry.Index + "=" + entry.Name + "," + entry.Speed + "," + entry.Description;
      text += kLineEnd;
    }
    text += kLineEnd;
  }
  text += "[flows]";
  text += kLineEnd;
  // Flow by flow, as SaveToText would, without a second copy of a long list's text.
  for (int i = 0; i < flows.Count(); ++i) {
    text += flows.Flows(i).SaveToString();
    text += kLineEnd;
  }
  text += kLineEnd;
  return text;
}

void WriteSimulationFile(const std::string& FileName, const TSimSettings& settings,
                         const TSimFlowList& flows) {
  WriteTextFile(FileName, SimulationFileText(settings, flows));
}

void ReadSimulationFile(const std::string& FileName, TSimSettings& settings, TSimFlowList& flows,
                        TSimFileSections* Found) {
  const std::string bytes = FileName.empty() ? std::string() : ReadFileBytes(FileName);
  ReadSimulationText(bytes, settings, flows, Found);
}

void ReadSimulationDescriptor(int Fd, const std::string& FileName, TSimSettings& settings,
                              TSimFlowList& flows, TSimFileSections* Found) {
  const std::string shown = ElideText(FileName, QuotedTextChars);
  struct stat st {};
  if (::fstat(Fd, &st) != 0) {
    throw ReadError(shown, errno);
  }
  const std::string bytes = ReadDescriptorBytes(Fd, shown, st);
  ReadSimulationText(bytes, settings, flows, Found);
}

void ReadSimulationText(std::string_view bytes, TSimSettings& settings, TSimFlowList& flows,
                        TSimFileSections* Found) {
  // Editors on some systems put a UTF-8 byte-order mark before the first line; the writer never
  // writes one.
  constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";
  if (bytes.substr(0, Utf8Bom.size()) == Utf8Bom) {
    bytes.remove_prefix(Utf8Bom.size());
  }
  const std::vector<TIniSection> sections = ParseSections(bytes);

  const TIniSection* system = FindSection(sections, "system");
  const TSimSettings fallback{};
  TSimSettings read;
  const std::optional<std::string> collector = FindValue(system, "collector");
  read.Collector = collector.value_or(fallback.Collector);
  read.CollectorPort = ReadInteger(system, "collectorport", fallback.CollectorPort);
  read.Speed = ReadInteger(system, "speed", fallback.Speed);
  read.SpeedMode = ReadInteger(system, "speedmode", fallback.SpeedMode);
  read.Version = ExportVersion(ReadInteger(system, "version", fallback.Version));
  read.PatternPeriod =
      PatternPeriod(ReadInteger(system, "patternperiod", fallback.PatternPeriod));
  read.SamplingRate = ReadWideInteger(system, "samplingrate").value_or(fallback.SamplingRate);

  const TIniSection* exporter = FindSection(sections, "exporter");
  const std::pair<const char*, std::string*> exporterKeys[] = {
      {"samplinginterval", &read.Exporter.SamplingInterval},
      {"samplingalgorithm", &read.Exporter.SamplingAlgorithm},
      {"sampler", &read.Exporter.Sampler},
      {"nexthop", &read.Exporter.NextHop}};
  for (const auto& [key, value] : exporterKeys) {
    *value = Trim(FindValue(exporter, key).value_or(std::string()));
  }
  if (const TIniSection* interfaces = FindSection(sections, "interfaces")) {
    ForEachKeptLine(interfaces->Body, [&](std::string_view line) {
      read.Exporter.Interfaces.push_back(InterfaceEntryOf(line));
    });
  }

  // The flows are read before the list is locked, so that a long file holds the window up only
  // while the list is swapped.
  std::vector<std::unique_ptr<TSimFlow>> readFlows;
  const TIniSection* flowSection = FindSection(sections, "flows");
  if (flowSection != nullptr) {
    std::string buffer;
    ForEachKeptLine(flowSection->Body, [&](std::string_view line) {
      auto flow = std::make_unique<TSimFlow>();
      flow->LoadFromString(ClosedUpLine(line, buffer));
      readFlows.push_back(std::move(flow));
    });
  }

  if (Found != nullptr) {
    Found->System = system != nullptr;
    Found->Flows = flowSection != nullptr;
    Found->Collector = collector && !collector->empty();
  }
  settings = std::move(read);
  TFlowListGuard lock(flows.Lock);
  flows.Clear();
  for (auto& flow : readFlows) {
    flows.Add(std::move(flow));
  }
}

}  // namespace vandrel
