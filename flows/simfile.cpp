#include "flows/simfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "values/errors.h"
#include "flows/textlines.h"
#include "values/textutil.h"

namespace vandrel {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// ---- Reading ------------------------------------------------------------------------------

// One occurrence of a section, with its lines as the reading rules leave them.
struct TIniSection {
  std::string LowerName;
  std::vector<std::string> Lines;
};

// 'key = value' becomes 'key=value': the blanks and control characters right around the first
// "=" go; the rest of the line stays as it is.
std::string CloseUpFirstEquals(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) {
    return std::string(line);
  }
  std::size_t keyEnd = eq;
  while (keyEnd > 0 && IsBlankOrControl(line[keyEnd - 1])) {
    --keyEnd;
  }
  std::size_t valueStart = eq + 1;
  while (valueStart < line.size() && IsBlankOrControl(line[valueStart])) {
    ++valueStart;
  }
  std::string result(line.substr(0, keyEnd));
  result += '=';
  result += line.substr(valueStart);
  return result;
}

std::vector<TIniSection> ParseSections(std::string_view bytes) {
  std::vector<TIniSection> sections;
  for (const std::string_view rawLine : SplitTextLines(bytes)) {
    const std::string line = Trim(rawLine);
    if (line.empty() || line.front() == ';') {
      continue;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back(
          {LowerCase(Trim(std::string_view(line).substr(1, line.size() - 2))), {}});
      continue;
    }
    if (sections.empty()) {
      continue;  // before the first section header
    }
    sections.back().Lines.push_back(CloseUpFirstEquals(line));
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

// The value of the last line whose key matches, if any.
std::optional<std::string> FindValue(const TIniSection* section, std::string_view key) {
  if (section == nullptr) {
    return std::nullopt;
  }
  const std::string lowerKey = LowerCase(key);
  for (auto it = section->Lines.rbegin(); it != section->Lines.rend(); ++it) {
    const auto eq = it->find('=');
    if (eq != std::string::npos && LowerCase(std::string_view(*it).substr(0, eq)) == lowerKey) {
      return it->substr(eq + 1);
    }
  }
  return std::nullopt;
}

std::int32_t ReadInteger(const TIniSection* section, std::string_view key, std::int32_t fallback) {
  const auto value = FindValue(section, key);
  return value ? StrToIntDef(*value, fallback) : fallback;
}

EFileError OpenError(const std::string& FileName, int err) {
  return EFileError("Cannot open file \"" + FullPath(FileName) + "\". " + SysErrorMessage(err));
}

// The bytes of an open descriptor up to its end or its first NUL (which ends the text anyway,
// and so ends the reading of a device such as /dev/zero). St is the descriptor's status.
std::string ReadDescriptorBytes(int fd, const std::string& FileName, const struct stat& st) {
  std::string bytes;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw OpenError(FileName, errno);
    }
    if (n == 0) {
      break;
    }
    const auto count = static_cast<std::size_t>(n);
    if (const void* nul = std::memchr(buffer, 0, count); nul != nullptr) {
      bytes.append(buffer, static_cast<std::size_t>(static_cast<const char*>(nul) - buffer));
      break;
    }
    bytes.append(buffer, count);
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
  return ReadDescriptorBytes(fd, FileName, st);
}

}  // namespace

std::int32_t ExportVersion(std::int32_t Version) {
  return Version == 9 || Version == 10 ? Version : TSimSettings{}.Version;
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
  text += kLineEnd;
  text += "[flows]";
  text += kLineEnd;
  text += flows.SaveToText();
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
  struct stat st {};
  if (::fstat(Fd, &st) != 0) {
    throw OpenError(FileName, errno);
  }
  const std::string bytes = ReadDescriptorBytes(Fd, FileName, st);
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
  read.Collector = FindValue(system, "collector").value_or(fallback.Collector);
  read.CollectorPort = ReadInteger(system, "collectorport", fallback.CollectorPort);
  read.Speed = ReadInteger(system, "speed", fallback.Speed);
  read.SpeedMode = ReadInteger(system, "speedmode", fallback.SpeedMode);
  read.Version = ExportVersion(ReadInteger(system, "version", fallback.Version));
  read.PatternPeriod =
      PatternPeriod(ReadInteger(system, "patternperiod", fallback.PatternPeriod));

  std::string flowText;
  if (const TIniSection* flowSection = FindSection(sections, "flows")) {
    for (const std::string& line : flowSection->Lines) {
      flowText += line;
      flowText += kLineEnd;
    }
  }

  if (Found != nullptr) {
    Found->System = system != nullptr;
    Found->Flows = FindSection(sections, "flows") != nullptr;
  }
  settings = std::move(read);
  TFlowListGuard lock(flows.Lock);
  flows.LoadFromText(flowText);
}

}  // namespace vandrel
