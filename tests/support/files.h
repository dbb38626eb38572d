// Small file helpers for tests of code that reads and writes files: a file's bytes, writing
// bytes, the names in a folder, and the message of the EFileError an action raises. They fail
// quietly (an unreadable file reads as empty); a test checks what it reads. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::testing {

// The whole file as bytes; empty when it cannot be read.
std::string ReadBytes(const std::filesystem::path& Path);

// Makes the file hold exactly Bytes, creating it when missing.
void WriteBytes(const std::filesystem::path& Path, std::string_view Bytes);

// The names of the entries of Folder, sorted.
std::vector<std::string> FolderEntries(const std::filesystem::path& Folder);

// The message of the EFileError that Action raises, or "no error"; other exceptions pass.
std::string FileErrorOf(const std::function<void()>& Action);

}  // namespace vandrel::testing
