#include "flows/textfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "values/errors.h"

namespace vandrel {

namespace {

long SystemWrite(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

int SystemReserve(int fd, off_t length) { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length); }

std::atomic<TTextFileWriteCall> gWriteCall{&SystemWrite};
std::atomic<TTextFileReserveCall> gReserveCall{&SystemReserve};

// Writes all of text; false (errno set where the call set it) when writing falls short.
bool WriteAll(int fd, std::string_view text) {
  const TTextFileWriteCall call = gWriteCall.load();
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

// The temporary files of a save are named ".NAME.vandrel-PID-N.tmp" after the target NAME (its
// first 200 bytes: room for the rest within the longest name a folder holds), the saving
// process's PID and a counter.
constexpr std::size_t kTempNameRoom = 200;
constexpr std::string_view kTempMark = ".vandrel-";
constexpr std::string_view kTempEnd = ".tmp";

std::string TempNamePrefix(const std::string& name) {
  return "." + name.substr(0, kTempNameRoom) + std::string(kTempMark);
}

// Whether Entry is named as a temporary file of a save of Name.
bool IsTempNameOf(std::string_view Entry, const std::string& Name) {
  const std::string prefix = TempNamePrefix(Name);
  if (Entry.substr(0, prefix.size()) != prefix || Entry.size() < prefix.size() + kTempEnd.size() ||
      Entry.substr(Entry.size() - kTempEnd.size()) != kTempEnd) {
    return false;
  }
  // PID-N between them.
  const std::string_view numbers =
      Entry.substr(prefix.size(), Entry.size() - prefix.size() - kTempEnd.size());
  const auto dash = numbers.find('-');
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(numbers.substr(0, dash)) &&
         digits(numbers.substr(dash + 1));
}

// A temporary file untouched for this long, and locked by no save, was left by one that ended
// abruptly. (The lock alone tells; the age covers the moment between a save's creating its file
// and locking it.)
constexpr std::time_t kAbandonedAfterSeconds = 60;

// Removes from Folder the temporary files that saves of Name left behind when they ended
// abruptly (a crash, a power cut, a kill): those named as ours, regular files of the saving user
// with no other link, untouched for kAbandonedAfterSeconds and locked by no save under way.
// Anything else stays; failures are ignored, as this only tidies.
void RemoveAbandonedTempFiles(const std::filesystem::path& Folder, const std::string& Name) {
  DIR* dir = ::opendir(Folder.c_str());
  if (dir == nullptr) return;
  const int dirFd = ::dirfd(dir);
  const uid_t user = ::geteuid();
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsTempNameOf(entry->d_name, Name)) continue;
    const int fd = ::openat(dirFd, entry->d_name,
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    TFileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != user || st.st_nlink != 1 ||
        now - st.st_mtime < kAbandonedAfterSeconds) {
      continue;
    }
    // A save under way holds its file's lock until the file has its final name.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    // Only the file that was checked: names are created exclusively, so none can take its place
    // while it is there.
    struct stat named {};
    if (::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
      ::unlinkat(dirFd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

// The temporary file beside the target: removed again unless it has been renamed over it. It is
// locked (flock) from its creation until it is renamed or removed, so that a save that tidies
// the folder meanwhile leaves it alone.
class TTempFile {
 public:
  TTempFile() = default;
  ~TTempFile() {
    FFile.reset();
    if (!FPath.empty()) {
      ::unlink(FPath.c_str());
    }
    FLock.reset();
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  // Creates a new file in folder, named after name; answers errno on failure, else 0.
  int Create(const std::filesystem::path& folder, const std::string& name) {
    static std::atomic<unsigned> counter{0};
    const std::string stem = TempNamePrefix(name) + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string path =
          (folder / (stem + std::to_string(counter++) + std::string(kTempEnd))).string();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        FFile.emplace(fd);
        FPath = std::move(path);
        // The lock belongs to the open file, which a second descriptor keeps open after Close.
        // A file system without locks leaves the file to the age rule.
        ::flock(fd, LOCK_EX | LOCK_NB);
        FLock.emplace(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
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
  std::optional<TFileHandle> FLock;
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

// The file a text is written to, as found before writing.
struct TWriteTarget {
  // Absolute; for a symbolic link, the file the link names (which a dangling link names too).
  std::filesystem::path Path;
  bool Exists = false;
  struct stat Status {};  // of the existing file

  // An existing device or pipe, which WriteInPlace writes.
  bool WrittenInPlace() const { return Exists && !S_ISREG(Status.st_mode); }
};

// The name a dangling symbolic link at Path leads to: the file to create. Follows the links the
// way the system does (a relative one from its own folder) as far as the first name that does
// not exist; Path itself where it is no link. Throws "Cannot create file" (ELOOP) for too many.
std::filesystem::path DanglingLinkTarget(std::filesystem::path Path, const std::string& fullPath) {
  // As many links as the system follows in one name.
  constexpr int kMaxLinks = 40;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(Path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return Path;
    }
    std::string contents(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(Path.c_str(), contents.data(), contents.size());
    if (length < 0 || static_cast<std::size_t>(length) >= contents.size()) {
      return Path;  // changed meanwhile: the save goes to the name as given
    }
    contents.resize(static_cast<std::size_t>(length));
    const std::filesystem::path next(contents);
    Path = next.is_absolute() ? next : Path.parent_path() / next;
  }
  throw CreateError(fullPath, ELOOP);
}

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
    // A dangling link stays a link, to the file now created, as editors do.
    target.Path = DanglingLinkTarget(std::move(target.Path), fullPath);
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

// Makes sure that Text can be written over the open file Fd (of status Status) from its start
// without the disk running out part-way, which would leave neither the old text nor the new.
// False, errno set and the file as it was, where that cannot be made sure: a full disk or quota,
// a failing one.
bool ReserveSpace(int Fd, const struct stat& Status, std::string_view Text) {
  if (Text.empty()) {
    return true;
  }
  int result = 0;
  do {
    result = gReserveCall.load()(Fd, static_cast<off_t>(Text.size()));
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    return true;
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS) {
    return false;
  }
  // A file system that cannot reserve (ext2, NFS before 4.2): the old bytes are overwritten
  // where they lie, which takes no space, and what the text has beyond them is written at the
  // end first, synced so that a full disk shows, and cut off again when it does not fit.
  const auto oldSize = static_cast<std::size_t>(Status.st_size);
  if (Text.size() <= oldSize) {
    return true;
  }
  if (::lseek(Fd, Status.st_size, SEEK_SET) == Status.st_size &&
      WriteAll(Fd, Text.substr(oldSize)) && ::fsync(Fd) == 0 && ::lseek(Fd, 0, SEEK_SET) == 0) {
    return true;
  }
  const int err = errno;
  [[maybe_unused]] const int cut = ::ftruncate(Fd, Status.st_size);
  errno = err;
  return false;
}

// Rewrites an existing regular file with text: space is reserved first (ReserveSpace), so that a
// full disk leaves the old bytes as they were; then the text goes over them from the start and
// the file is cut to its length and synced.
void RewriteInPlace(const std::string& target, const std::string& fullPath, std::string_view text) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    throw CreateError(fullPath, errno);
  }
  TFileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !ReserveSpace(fd, st, text)) {
    StreamWriteError();
  }
  if (!WriteAll(fd, text) || ::ftruncate(fd, static_cast<off_t>(text.size())) != 0 ||
      ::fsync(fd) != 0 || file.Close() != 0) {
    StreamWriteError();
  }
}

// The names of the extended attributes of the file at Path, or of the open file Fd where Path
// is empty, that this process can see (each ends in a NUL). None where they cannot be listed.
std::vector<char> AttributeNames(const std::filesystem::path& Path, int Fd) {
  const auto list = [&](char* names, std::size_t size) {
    return Path.empty() ? ::flistxattr(Fd, names, size) : ::listxattr(Path.c_str(), names, size);
  };
  std::vector<char> names;
  for (;;) {
    const ssize_t size = list(nullptr, 0);
    if (size <= 0) return {};  // none, or none that can be listed
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = list(names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return names;
    }
    if (errno != ERANGE) return {};  // grew meanwhile: ERANGE; anything else: none to list
  }
}

bool HasName(const std::vector<char>& Names, std::string_view Name) {
  for (std::size_t at = 0; at < Names.size();) {
    const std::string_view name(Names.data() + at);
    if (name == Name) return true;
    at += name.size() + 1;
  }
  return false;
}

// Gives the new file Fd exactly the extended attributes of the file at Source that this process
// can read (POSIX ACLs are the system.posix_acl_* ones): each of Source's is set, and each that
// Fd has and Source has not is removed, such as the access ACL that a folder's default ACL gives
// every file made in it. False when one of them cannot be set or removed; a file system without
// extended attributes has none to lose.
bool MatchExtendedAttributes(const std::filesystem::path& Source, int Fd) {
  const std::vector<char> names = AttributeNames(Source, -1);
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
  const std::vector<char> inherited = AttributeNames({}, Fd);
  for (std::size_t at = 0; at < inherited.size();) {
    const char* name = inherited.data() + at;
    at += std::strlen(name) + 1;
    if (!HasName(names, name) && ::fremovexattr(Fd, name) != 0 && errno != ENODATA) {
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
  const std::string name = target.Path.filename().string();
  RemoveAbandonedTempFiles(folder, name);
  TTempFile temp;
  if (const int err = temp.Create(folder, name); err != 0) {
    if (target.Exists && (err == EACCES || err == EPERM)) return false;
    throw CreateError(fullPath, err);
  }
  if (target.Exists) {
    // Keep what a file rewritten in place would have kept, and nothing that the folder gives a
    // new file. The owner first: a change of owner clears the set-user-ID bits that the mode
    // then sets. The mode last: taking away an inherited ACL leaves its mask in the group bits.
    if (::fchown(temp.Fd(), target.Status.st_uid, target.Status.st_gid) != 0) return false;
    if (!MatchExtendedAttributes(target.Path, temp.Fd())) return false;
    if (::fchmod(temp.Fd(), target.Status.st_mode & 07777) != 0) return false;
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

void SetTextFileWriteCall(TTextFileWriteCall call) {
  gWriteCall.store(call != nullptr ? call : &SystemWrite);
}

void SetTextFileReserveCall(TTextFileReserveCall call) {
  gReserveCall.store(call != nullptr ? call : &SystemReserve);
}

}  // namespace vandrel
