#include "flows/textfile.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "values/errors.h"

namespace vandrel {

namespace {

long SystemWrite(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

std::atomic<TSimFileWriteCall> gWriteCall{&SystemWrite};

// Writes all of text; false (errno set where the call set it) when writing falls short.
bool WriteAll(int fd, std::string_view text) {
  const TSimFileWriteCall call = gWriteCall.load();
  while (!text.empty()) {
    const long n = call(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

[[noreturn]] void StreamWriteError() { throw EFileError("Stream write error"); }

// The temporary file beside the target: removed again unless it has been renamed over it.
class TTempFile {
 public:
  TTempFile() = default;
  ~TTempFile() {
    FFile.reset();
    if (!FPath.empty()) {
      ::unlink(FPath.c_str());
    }
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  // Creates a new file in folder, named after name; answers errno on failure, else 0.
  int Create(const std::filesystem::path& folder, const std::string& name) {
    static std::atomic<unsigned> counter{0};
    // Room for the suffix within the longest name a folder holds.
    const std::string stem = "." + name.substr(0, 200) + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string path = (folder / (stem + std::to_string(counter++))).string();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        FFile.emplace(fd);
        FPath = std::move(path);
        return 0;
      }
      if (errno != EEXIST) {
        return errno;
      }
    }
    return EEXIST;
  }
  // Fd and Close only after a successful Create.
  int Fd() const { return FFile->Get(); }
  int Close() { return FFile->Close(); }
  const std::string& Path() const { return FPath; }
  // The file now has its final name and must stay.
  void Keep() { FPath.clear(); }

 private:
  std::optional<TFileHandle> FFile;
  std::string FPath;
};

// Makes a completed rename last through a crash; a failure here loses nothing that is not
// already on the disk, so it is not reported.
void SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

EFileError CreateError(const std::string& fullPath, int err) {
  return EFileError("Cannot create file \"" + fullPath + "\". " + SysErrorMessage(err));
}

// Devices and pipes cannot be replaced by a rename without removing them: they are written as
// they are.
void WriteInPlace(const std::string& target, const std::string& fullPath, std::string_view text) {
  // O_NONBLOCK: a pipe without a reader fails at once instead of hanging the caller.
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    throw CreateError(fullPath, errno);
  }
  TFileHandle file(fd);
  if (!WriteAll(fd, text) || file.Close() != 0) {
    StreamWriteError();
  }
}

// The file a simulation file is written to, as found before writing.
struct TWriteTarget {
  std::filesystem::path Path;  // absolute; for a symbolic link, the file the link names
  bool Exists = false;
  struct stat Status {};  // of the existing file

  // An existing device or pipe, which WriteInPlace writes.
  bool WrittenInPlace() const { return Exists && !S_ISREG(Status.st_mode); }
};

// Finds the file to write for FileName (fullPath as messages show it). Throws "Cannot create
// file" for an empty name, a directory, and a file the user may not write.
TWriteTarget ResolveWriteTarget(const std::string& FileName, const std::string& fullPath) {
  if (FileName.empty()) {
    throw CreateError(fullPath, ENOENT);
  }
  TWriteTarget target;
  std::error_code ec;
  target.Path = std::filesystem::absolute(FileName, ec);
  if (ec) {
    throw CreateError(fullPath, ec.value());
  }
  target.Exists = ::stat(target.Path.c_str(), &target.Status) == 0;
  if (!target.Exists && errno != ENOENT) {
    throw CreateError(fullPath, errno);
  }
  if (!target.Exists) {
    return target;
  }
  if (S_ISDIR(target.Status.st_mode)) {
    throw CreateError(fullPath, EISDIR);
  }
  // Creating the file in place would have failed on a file the user may not write.
  if (::access(target.Path.c_str(), W_OK) != 0) {
    throw CreateError(fullPath, errno);
  }
  // Replace the file a symbolic link names, not the link.
  struct stat lst {};
  if (!target.WrittenInPlace() && ::lstat(target.Path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    auto resolved = std::filesystem::canonical(target.Path, ec);
    if (!ec) {
      target.Path = std::move(resolved);
    }
  }
  return target;
}

// The facts ChooseSaveMethod weighs, for an existing target.
TSaveFacts SaveFactsOf(const TWriteTarget& target) {
  TSaveFacts facts;
  facts.Regular = S_ISREG(target.Status.st_mode);
  facts.Links = static_cast<unsigned long>(target.Status.st_nlink);
  facts.Owner = target.Status.st_uid;
  facts.Group = target.Status.st_gid;
  facts.User = ::geteuid();
  facts.UserInGroup = ::getegid() == target.Status.st_gid;
  if (!facts.UserInGroup) {
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
    const int got = count > 0 ? ::getgroups(count, groups.data()) : 0;
    facts.UserInGroup = std::find(groups.begin(), groups.begin() + std::max(got, 0),
                                  target.Status.st_gid) != groups.begin() + std::max(got, 0);
  }
  facts.FolderWritable = ::access(target.Path.parent_path().c_str(), W_OK | X_OK) == 0;
  return facts;
}

// Rewrites an existing regular file with text: space is reserved first, so that a full disk
// leaves the old bytes as they were; then the text goes over them from the start and the file is
// cut to its length and synced.
void RewriteInPlace(const std::string& target, const std::string& fullPath, std::string_view text) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    throw CreateError(fullPath, errno);
  }
  TFileHandle file(fd);
  if (!text.empty() &&
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0 &&
      errno == ENOSPC) {
    StreamWriteError();
  }
  if (!WriteAll(fd, text) || ::ftruncate(fd, static_cast<off_t>(text.size())) != 0 ||
      ::fsync(fd) != 0 || file.Close() != 0) {
    StreamWriteError();
  }
}

// Gives the new file Fd the extended attributes of the file at Source that this process can read
// (POSIX ACLs are the system.posix_acl_* ones). False when one of them cannot be set; a file
// system without extended attributes has none to lose.
bool CopyExtendedAttributes(const std::filesystem::path& Source, int Fd) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = ::listxattr(Source.c_str(), nullptr, 0);
    if (size <= 0) return true;  // none, or none that can be listed
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::listxattr(Source.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return true;  // grew meanwhile: ERANGE; anything else: nothing to copy
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    ssize_t size = ::getxattr(Source.c_str(), name, nullptr, 0);
    if (size < 0) continue;  // one this process may not read
    value.resize(static_cast<std::size_t>(size));
    size = ::getxattr(Source.c_str(), name, value.data(), value.size());
    if (size < 0) continue;
    if (::fsetxattr(Fd, name, value.data(), static_cast<std::size_t>(size), 0) != 0 &&
        errno != ENOTSUP) {
      return false;
    }
  }
  return true;
}

// Writes text to a temporary file in the target's folder, flushes it to the disk and renames it
// over the target; the folder is synced afterwards so that the rename lasts. False, with the
// target untouched, where the replacement turns out unable to keep the target's owner, group or
// attributes, or may not rename over it: the caller then writes in place.
bool ReplaceFile(const TWriteTarget& target, const std::string& fullPath, std::string_view text) {
  const std::filesystem::path folder = target.Path.parent_path();
  TTempFile temp;
  if (const int err = temp.Create(folder, target.Path.filename().string()); err != 0) {
    if (target.Exists && (err == EACCES || err == EPERM)) return false;
    throw CreateError(fullPath, err);
  }
  if (target.Exists) {
    // Keep what a file rewritten in place would have kept. The owner first: a change of owner
    // clears the set-user-ID bits that the mode then sets.
    if (::fchown(temp.Fd(), target.Status.st_uid, target.Status.st_gid) != 0) return false;
    ::fchmod(temp.Fd(), target.Status.st_mode & 07777);
    // After the mode: an access ACL sets the mode bits it holds.
    if (!CopyExtendedAttributes(target.Path, temp.Fd())) return false;
  }
  if (!WriteAll(temp.Fd(), text) || ::fsync(temp.Fd()) != 0 || temp.Close() != 0) {
    StreamWriteError();
  }
  if (::rename(temp.Path().c_str(), target.Path.c_str()) != 0) {
    if (target.Exists && (errno == EACCES || errno == EPERM)) return false;
    throw CreateError(fullPath, errno);
  }
  temp.Keep();
  SyncFolder(folder);
  return true;
}

}  // namespace

std::string FullPath(const std::string& FileName) {
  if (FileName.empty()) {
    return FileName;
  }
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(FileName, ec);
  return ec ? FileName : absolute.lexically_normal().string();
}

TSaveMethod ChooseSaveMethod(const TSaveFacts& Facts) {
  if (!Facts.Regular || Facts.Links > 1 || !Facts.FolderWritable) return TSaveMethod::InPlace;
  const bool root = Facts.User == 0;
  // Only root may give a file away, and only a member of a group give a file to it.
  if (!root && (Facts.Owner != Facts.User || !Facts.UserInGroup)) return TSaveMethod::InPlace;
  // (A sticky folder lets the file's owner rename over it: the owner rule covers that too.)
  return TSaveMethod::Replace;
}

void WriteTextFile(const std::string& FileName, std::string_view text) {
  const std::string fullPath = FullPath(FileName);
  const TWriteTarget target = ResolveWriteTarget(FileName, fullPath);
  if (target.WrittenInPlace()) {
    WriteInPlace(target.Path.string(), fullPath, text);
    return;
  }
  if (target.Exists && ChooseSaveMethod(SaveFactsOf(target)) == TSaveMethod::InPlace) {
    RewriteInPlace(target.Path.string(), fullPath, text);
    return;
  }
  if (!ReplaceFile(target, fullPath, text)) {
    RewriteInPlace(target.Path.string(), fullPath, text);
  }
}

void SetSimulationFileWriteCall(TSimFileWriteCall call) {
  gWriteCall.store(call != nullptr ? call : &SystemWrite);
}

}  // namespace vandrel
