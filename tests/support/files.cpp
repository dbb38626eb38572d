#include "support/files.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "values/errors.h"

namespace vandrel::testing {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& Path, std::string_view Bytes) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

std::vector<std::string> FolderEntries(const fs::path& Folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(Folder)) {
    entries.push_back(entry.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string FileErrorOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EFileError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace vandrel::testing
