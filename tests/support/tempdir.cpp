#include "support/tempdir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace vandrel::testing {

TTempDir::TTempDir(std::string_view Prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(Prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  FPath = std::filesystem::path(pattern).lexically_normal();
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

}  // namespace vandrel::testing
