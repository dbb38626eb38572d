#include "flows/textfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/tempdir.h"
#include "values/errors.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;
using testing::FileErrorOf;
using testing::FolderEntries;
using testing::ReadBytes;
using testing::WriteBytes;

// Sets a file's (or a link's own) modification time an hour back: long abandoned.
void AgeByAnHour(const fs::path& path) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class TextFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetTextFileWriteCall(nullptr);
    SetTextFileReserveCall(nullptr);
  }

  testing::TTempDir Dir{"textfile-"};
  const fs::path Folder = Dir.Path();
};

TEST(SaveMethodTest, ReplacesOnlyWhatTheNewFileCanTakeOverWhole) {
  const TSaveFacts own{.Owner = 1000, .Group = 100, .User = 1000};
  const struct {
    const char* Label;
    TSaveFacts Facts;
    TSaveMethod Method;
  } cases[] = {
      {"the user's own file", own, TSaveMethod::Replace},
      {"a file of another user", {.Owner = 0, .Group = 100, .User = 1000}, TSaveMethod::InPlace},
      {"a group the user is not in", {.Owner = 1000, .Group = 50, .User = 1000,
                                      .UserInGroup = false}, TSaveMethod::InPlace},
      {"root saving anyone's file", {.Owner = 1000, .Group = 50, .User = 0,
                                     .UserInGroup = false}, TSaveMethod::Replace},
      {"other hard links", {.Links = 2, .Owner = 1000, .Group = 100, .User = 1000},
       TSaveMethod::InPlace},
      {"root and other hard links", {.Links = 3}, TSaveMethod::InPlace},
      {"a closed folder", {.Owner = 1000, .User = 1000, .FolderWritable = false},
       TSaveMethod::InPlace},
      {"no regular file", {.Regular = false}, TSaveMethod::InPlace},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseSaveMethod(c.Facts), c.Method) << c.Label;
  }
}

// ---- Temporary files left by a save that ended abruptly -----------------------------------

// Acts out a crash in the middle of a save: the process ends while writing.
long CrashingWrite(int, const void*, std::size_t) { ::_exit(3); }

// A save that dies part-way leaves its temporary file under a name that says whose it is; the
// next save of the same file removes it once it is old, and the old text stays until then.
TEST_F(TextFileTest, ACrashedSaveLeavesARecognisableFileThatALaterSaveRemoves) {
  const fs::path file = Folder / "setup.vdx";
  WriteBytes(file, "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetTextFileWriteCall(&CrashingWrite);
    WriteTextFile(file.string(), "new");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the save did not crash";

  EXPECT_EQ(ReadBytes(file), "old");
  std::vector<std::string> entries = FolderEntries(Folder);
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(entries[1], "setup.vdx");
  const std::string left = entries[0];
  const std::string stem = ".setup.vdx.vandrel-" + std::to_string(child) + "-";
  EXPECT_EQ(left.substr(0, stem.size()), stem);
  EXPECT_EQ(left.substr(left.size() - 4), ".tmp");
  // A minute has not passed: the file may still be a save's under way on a file system without
  // locks.
  WriteTextFile(file.string(), "newer");
  EXPECT_EQ(FolderEntries(Folder), (std::vector<std::string>{left, "setup.vdx"}));
  AgeByAnHour(Folder / left);
  WriteTextFile(file.string(), "newest");
  EXPECT_EQ(ReadBytes(file), "newest");
  EXPECT_EQ(FolderEntries(Folder), std::vector<std::string>{"setup.vdx"});
}

// Only a file that is unmistakably an abandoned temporary file of this name goes.
TEST_F(TextFileTest, ASaveRemovesOnlyAbandonedTemporaryFilesOfItsOwn) {
  const fs::path file = Folder / "setup.vdx";
  WriteBytes(file, "old");
  const fs::path elsewhere = Folder / "elsewhere";
  WriteBytes(elsewhere, "x");
  fs::create_directory(Folder / "sub");
  enum TKind { kFile, kLocked, kLink, kFolder, kLinked, kOthers };
  const struct {
    const char* Name;
    TKind Kind;
    bool Aged;
    bool Removed;
  } cases[] = {
      {".setup.vdx.vandrel-12345-0.tmp", kFile, true, true},
      {".setup.vdx.vandrel-1-4294967295.tmp", kFile, true, true},
      {".setup.vdx.vandrel-12345-1.tmp", kFile, false, false},   // written a moment ago
      {".setup.vdx.vandrel-12345-2.tmp", kLocked, true, false},  // a save under way
      {".setup.vdx.vandrel-12345-3.tmp", kLink, true, false},
      {".setup.vdx.vandrel-12345-4.tmp", kFolder, true, false},
      {".setup.vdx.vandrel-12345-5.tmp", kLinked, true, false},  // a second name elsewhere
      {".setup.vdx.vandrel-12345-6.tmp", kOthers, true, false},  // another user's
      {".other.vdx.vandrel-12345-0.tmp", kFile, true, false},
      {".setup.vdx.tmp-12345-0", kFile, true, false},
      {".setup.vdx.vandrel-12345-0.tmp.bak", kFile, true, false},
      {".setup.vdx.vandrel-x-0.tmp", kFile, true, false},
      {".setup.vdx.vandrel--0.tmp", kFile, true, false},
      {".setup.vdx.vandrel-12345.tmp", kFile, true, false},
      {"setup.vdx.vandrel-12345-0.tmp", kFile, true, false},
      {".setup.vdx.vandrel-12345-0-1.tmp", kFile, true, false},
  };
  std::vector<int> locks;
  for (const auto& c : cases) {
    const fs::path path = Folder / c.Name;
    switch (c.Kind) {
      case kLink:
        fs::create_symlink(elsewhere, path);
        break;
      case kFolder:
        fs::create_directory(path);
        break;
      case kLinked:
        WriteBytes(path, "x");
        fs::create_hard_link(path, Folder / "sub" / c.Name);
        break;
      case kOthers:
        WriteBytes(path, "x");
        // Only root may give a file away: for another user this file is their own.
        if (::geteuid() == 0) {
          ASSERT_EQ(::chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
        }
        break;
      case kLocked: {
        WriteBytes(path, "x");
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        locks.push_back(fd);
        break;
      }
      case kFile:
        WriteBytes(path, "x");
        break;
    }
    if (c.Aged) AgeByAnHour(path);
  }

  WriteTextFile(file.string(), "new");
  for (int fd : locks) ::close(fd);
  EXPECT_EQ(ReadBytes(file), "new");
  for (const auto& c : cases) {
    const bool removed = c.Removed || (c.Kind == kOthers && ::geteuid() != 0);
    EXPECT_EQ(fs::exists(fs::symlink_status(Folder / c.Name)), !removed) << c.Name;
  }
}

// Acts out a slow save on one thread: its writes wait until the test lets them go.
struct THeldSave {
  std::mutex Mutex;
  std::condition_variable Changed;
  std::thread::id Thread;
  bool Writing = false;  // the held thread has reached its first write
  bool Go = false;
};
THeldSave* gHeld = nullptr;

long HeldWrite(int fd, const void* data, std::size_t size) {
  std::unique_lock lock(gHeld->Mutex);
  if (std::this_thread::get_id() == gHeld->Thread) {
    gHeld->Writing = true;
    gHeld->Changed.notify_all();
    gHeld->Changed.wait(lock, [] { return gHeld->Go; });
  }
  lock.unlock();
  return ::write(fd, data, size);
}

// A save under way keeps its temporary file, however old it looks, while another save of the
// same file tidies the folder; the slower save then ends as it would have.
TEST_F(TextFileTest, ASaveLeavesTheTemporaryFileOfASaveUnderWayAlone) {
  const fs::path file = Folder / "setup.vdx";
  WriteBytes(file, "old");
  THeldSave held;
  gHeld = &held;
  SetTextFileWriteCall(&HeldWrite);
  std::string slowError;
  std::thread slow([&] {
    {
      std::scoped_lock lock(held.Mutex);
      held.Thread = std::this_thread::get_id();
    }
    slowError = FileErrorOf([&] { WriteTextFile(file.string(), "slow"); });
  });
  {
    std::unique_lock lock(held.Mutex);
    held.Changed.wait(lock, [&] { return held.Writing; });
  }
  std::vector<std::string> entries = FolderEntries(Folder);
  ASSERT_EQ(entries.size(), 2u);
  const fs::path temp = Folder / entries[0];
  AgeByAnHour(temp);

  EXPECT_EQ(FileErrorOf([&] { WriteTextFile(file.string(), "quick"); }), "no error");
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_EQ(ReadBytes(file), "quick");
  {
    std::scoped_lock lock(held.Mutex);
    held.Go = true;
  }
  held.Changed.notify_all();
  slow.join();
  gHeld = nullptr;
  EXPECT_EQ(slowError, "no error");
  EXPECT_EQ(ReadBytes(file), "slow");
  EXPECT_EQ(FolderEntries(Folder), std::vector<std::string>{"setup.vdx"});
}

// ---- Space for a rewrite in place ---------------------------------------------------------

// The reservation's answer, and a disk that has Room bytes left beyond RoomFrom: writes over the
// old file's own bytes take no space (as on ext2), writes beyond them fail with ENOSPC.
std::atomic<int> gReserveError{0};
std::atomic<long> gRoomEnd{0};

int FailingReserve(int, off_t) {
  errno = gReserveError.load();
  return -1;
}

long RoomLimitedWrite(int fd, const void* data, std::size_t size) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  const long room = gRoomEnd.load() - static_cast<long>(at);
  if (room <= 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, data, std::min<std::size_t>(size, static_cast<std::size_t>(room)));
}

// A file with another hard link is rewritten in place. Where space cannot be reserved for the
// text, it stays as it was; where the file system has no reservation at all, the text goes in
// when it fits, and the old file stays as it was when it does not.
TEST_F(TextFileTest, ARewriteInPlaceNeverOverwritesTheOldTextWithoutRoomForTheNew) {
  const std::string old(100, 'o');
  const std::string shorter(60, 's');
  const std::string longer(150, 'l');
  const struct {
    const char* Label;
    int ReserveError;
    const std::string* Text;
    long Room;  // free bytes beyond the old file's end
    bool Saved;
  } cases[] = {
      {"the disk is full", ENOSPC, &longer, 0, false},
      {"the quota is full", EDQUOT, &longer, 0, false},
      {"the quota is full, a shorter text", EDQUOT, &shorter, 0, false},
      {"the disk fails", EIO, &longer, 1000, false},
      {"no reservation, no room for more", EOPNOTSUPP, &longer, 0, false},
      {"no reservation, too little room", ENOSYS, &longer, 49, false},
      {"no reservation, room enough", EOPNOTSUPP, &longer, 50, true},
      {"no reservation, a shorter text", EOPNOTSUPP, &shorter, 0, true},
  };
  const fs::path file = Folder / "linked.vdx";
  const fs::path other = Folder / "other-name.vdx";
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove(other, ignored);
    WriteBytes(file, old);
    fs::create_hard_link(file, other);
    gReserveError = c.ReserveError;
    gRoomEnd = static_cast<long>(old.size()) + c.Room;
    SetTextFileReserveCall(&FailingReserve);
    SetTextFileWriteCall(&RoomLimitedWrite);
    const std::string error = FileErrorOf([&] { WriteTextFile(file.string(), *c.Text); });
    SetTextFileWriteCall(nullptr);
    SetTextFileReserveCall(nullptr);
    EXPECT_EQ(error, c.Saved ? "no error" : "Stream write error") << c.Label;
    EXPECT_EQ(ReadBytes(other), c.Saved ? *c.Text : old) << c.Label;
    EXPECT_EQ(fs::hard_link_count(file), 2u) << c.Label;
  }
  EXPECT_EQ(FolderEntries(Folder), (std::vector<std::string>{"linked.vdx", "other-name.vdx"}));
}

// ---- ACLs ---------------------------------------------------------------------------------

// A POSIX ACL in the form of its extended attribute: a version, then tag, permissions and id.
struct TAclEntry {
  std::uint16_t Tag;
  std::uint16_t Perm;
  std::uint32_t Id;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                        kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

std::string AclBytes(const std::vector<TAclEntry>& Entries) {
  std::string bytes;
  const auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const TAclEntry& e : Entries) {
    put(e.Tag, 2);
    put(e.Perm, 2);
    put(e.Id, 4);
  }
  return bytes;
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// The access ACL of a file, or nullopt for none.
std::optional<std::string> AccessAclOf(const fs::path& path) {
  char buffer[256];
  const ssize_t size = ::getxattr(path.c_str(), kAccessAcl, buffer, sizeof buffer);
  if (size < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(size));
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder whose default ACL lets the user "nobody" read every new file: a saved file gets no
// such ACL (nor loses one it had), while a file saved for the first time gets what any new file
// there gets.
TEST_F(TextFileTest, ASaveKeepsTheFilesOwnAclAndModeInAFolderWithADefaultAcl) {
  const fs::path shared = Folder / "shared";
  fs::create_directory(shared);
  const std::string folderDefault = AclBytes({{kUserObj, 7, kNoId},
                                              {kUser, 4, 65534},
                                              {kGroupObj, 5, kNoId},
                                              {kMask, 5, kNoId},
                                              {kOther, 0, kNoId}});
  if (::setxattr(shared.c_str(), "system.posix_acl_default", folderDefault.data(),
                 folderDefault.size(), 0) != 0) {
    GTEST_SKIP() << "the test folder's file system takes no ACLs: " << SysErrorMessage(errno);
  }
  const std::string ownAcl = AclBytes({{kUserObj, 6, kNoId},
                                       {kUser, 6, 1234},
                                       {kGroupObj, 4, kNoId},
                                       {kMask, 6, kNoId},
                                       {kOther, 0, kNoId}});
  const struct {
    const char* Label;
    const char* Name;
    std::optional<std::string> Acl;  // the file's before the save; nullopt: none
    mode_t Mode;
  } cases[] = {
      {"no ACL", "private.vdx", std::nullopt, 0600},
      {"no ACL, readable by the group", "group.vdx", std::nullopt, 0640},
      {"an ACL of its own", "own.vdx", ownAcl, 0660},
  };
  for (const auto& c : cases) {
    const fs::path file = shared / c.Name;
    WriteBytes(file, "old");
    // Made as a file of its own, without what the folder gave it.
    ::removexattr(file.c_str(), kAccessAcl);
    if (c.Acl) {
      ASSERT_EQ(::setxattr(file.c_str(), kAccessAcl, c.Acl->data(), c.Acl->size(), 0), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), c.Mode), 0);
    const std::optional<std::string> acl = AccessAclOf(file);
    ASSERT_EQ(acl.has_value(), c.Acl.has_value()) << c.Label;

    WriteTextFile(file.string(), "new");
    EXPECT_EQ(ReadBytes(file), "new") << c.Label;
    EXPECT_EQ(AccessAclOf(file), acl) << c.Label;
    EXPECT_EQ(ModeOf(file), c.Mode) << c.Label;
  }

  const fs::path created = shared / "new.vdx";
  WriteTextFile(created.string(), "new");
  EXPECT_TRUE(AccessAclOf(created).has_value());
  EXPECT_EQ(FolderEntries(shared),
            (std::vector<std::string>{"group.vdx", "new.vdx", "own.vdx", "private.vdx"}));
}

// ---- Symbolic links -----------------------------------------------------------------------

// A link to a file that does not exist yet stays a link, to the file that the save creates.
TEST_F(TextFileTest, ASaveThroughADanglingLinkCreatesTheFileItNames) {
  fs::create_directory(Folder / "sub");
  const struct {
    const char* Label;
    std::vector<std::pair<std::string, std::string>> Links;  // name, what it holds
    std::string Created;  // the file that holds the text afterwards; empty: none
    int Error;            // the errno of "Cannot create file", or 0
  } cases[] = {
      {"relative", {{"a.vdx", "target.vdx"}}, "target.vdx", 0},
      {"absolute", {{"a.vdx", (Folder / "absolute.vdx").string()}}, "absolute.vdx", 0},
      {"into another folder", {{"a.vdx", "sub/inner.vdx"}}, "sub/inner.vdx", 0},
      {"relative to the link's own folder", {{"sub/a.vdx", "../up.vdx"}}, "up.vdx", 0},
      {"a chain of links", {{"a.vdx", "b.vdx"}, {"b.vdx", "sub/c.vdx"}, {"sub/c.vdx", "end.vdx"}},
       "sub/end.vdx", 0},
      {"into a missing folder", {{"a.vdx", "missing/x.vdx"}}, "", ENOENT},
      {"a loop", {{"a.vdx", "b.vdx"}, {"b.vdx", "a.vdx"}}, "", ELOOP},
  };
  for (const auto& c : cases) {
    for (const auto& [name, contents] : c.Links) fs::create_symlink(contents, Folder / name);
    const fs::path link = Folder / c.Links.front().first;
    const std::string error = FileErrorOf([&] { WriteTextFile(link.string(), "new"); });
    if (c.Error == 0) {
      EXPECT_EQ(error, "no error") << c.Label;
      EXPECT_EQ(ReadBytes(Folder / c.Created), "new") << c.Label;
    } else {
      EXPECT_EQ(error, "Cannot create file \"" + link.string() + "\". " + SysErrorMessage(c.Error))
          << c.Label;
    }
    for (const auto& [name, contents] : c.Links) {
      EXPECT_TRUE(fs::is_symlink(Folder / name)) << c.Label << ": " << name;
      EXPECT_EQ(fs::read_symlink(Folder / name), contents) << c.Label << ": " << name;
      fs::remove(Folder / name);
    }
    if (!c.Created.empty()) fs::remove(Folder / c.Created);
    EXPECT_EQ(FolderEntries(Folder), std::vector<std::string>{"sub"}) << c.Label;
    EXPECT_TRUE(fs::is_empty(Folder / "sub")) << c.Label;
  }
}

}  // namespace
}  // namespace vandrel
