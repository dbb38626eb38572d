// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes. Owns the folder; one thread at a time.
#pragma once

#include <filesystem>
#include <string_view>

namespace vandrel::testing {

class TTempDir {
 public:
  // The folder's name starts with Prefix; throws std::runtime_error when it cannot be made.
  explicit TTempDir(std::string_view Prefix = "vandrel-");
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  // Without "." or ".." steps.
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

}  // namespace vandrel::testing
