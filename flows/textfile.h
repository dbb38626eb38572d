// Saving a text file as a whole, so that a failure never loses the previous file: the .vdx
// simulation files (flows/simfile.h) and vandrel-send's run report are written by WriteTextFile.
// Also the two small helpers that the readers of those files share with it: the path a message
// shows, and a descriptor closed on every path.
// Plain functions of their arguments (but for the test seam): any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrel {

// The name as the user is shown it in messages: absolute and without "." or ".." steps. An empty
// name stays empty.
std::string FullPath(const std::string& FileName);

// Closes a descriptor on every path.
class TFileHandle {
 public:
  explicit TFileHandle(int fd) : FFd(fd) {}
  ~TFileHandle() {
    if (FFd >= 0) {
      ::close(FFd);
    }
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  int Get() const { return FFd; }
  // Closes now and answers close's result.
  int Close() {
    const int result = ::close(FFd);
    FFd = -1;
    return result;
  }

 private:
  int FFd;
};

// Writes Text to FileName as a whole: to a temporary file in the target's folder, flushed to the
// disk and renamed over the target, so that a failure never leaves a partly written file behind.
// The new file keeps the old one's permission bits, owner, group and extended attributes (ACLs
// among them) and takes none that the folder gives new files (a default ACL's), so that a save
// never widens who may read it; a file that did not exist gets what the folder gives, as any
// program's new file does. A symbolic link keeps pointing to the file it named, which is
// replaced; a dangling one to the file it names, which is created. Where a replacement
// cannot keep all of that, or may not happen at all although the file may be written (a file of
// another user, a group the user is not in, a sticky or closed folder, attributes the new file
// refuses), and where the file has other hard links, the file is rewritten in place instead, as
// editors do: space for the text is reserved first (where the file system cannot reserve, the
// part of the text beyond the old file's length is written at its end first), then the text is
// written over the old bytes, the file cut to its length and synced. A target that exists but is
// no regular file (a device, say) is written in place as well.
// The temporary file is named ".NAME.vandrel-PID-N.tmp" (NAME the target's name, PID the saving
// process's); one that a save ending abruptly (a crash, a kill) left behind is removed by a
// later save of the same name once it is a minute old and no save holds its lock.
// Throws EFileError "Cannot create file "%s". %s" (the target's full path, the system's error
// text) when the file cannot be created: a missing folder, a folder that cannot be written, a
// target that is a directory or that may not be written. Throws EFileError "Stream write error"
// when writing falls short (a full disk) or space for a rewrite in place cannot be reserved (a
// full disk or quota). Either way a replaced file stays exactly as it was and no temporary file
// is left; a file rewritten in place stays as it was when the space cannot be reserved, not when
// writing fails later (a failing disk).
void WriteTextFile(const std::string& FileName, std::string_view Text);

// What decides how an existing file is saved: the file, its folder and the user saving it.
struct TSaveFacts {
  bool Regular = true;         // a regular file (anything else is always written in place)
  unsigned long Links = 1;     // its hard links
  unsigned Owner = 0;          // its owner and group
  unsigned Group = 0;
  unsigned User = 0;           // the saving process's effective user
  bool UserInGroup = true;     // the file's group is the user's, or one of the user's groups
  bool FolderWritable = true;  // the user may create and remove files in the folder
};

enum class TSaveMethod {
  Replace,  // a temporary file renamed over the old one
  InPlace,  // the old file truncated and written
};

// Replace where the new file can have the old one's owner and group and may be renamed over it,
// and the old file has no other link; InPlace otherwise. Root (user 0) may give a file to anyone;
// another user only keeps a file of their own, which a sticky folder lets them rename over too.
TSaveMethod ChooseSaveMethod(const TSaveFacts& Facts);

// Test seams, each set only while no file is being written; nullptr restores the system's call.
// The call that writes the text. It has the contract of write(2) (answers the bytes written, or
// -1 with errno set) and may write less than asked; the writer then goes on with the rest. A test
// installs one that fails part-way to act out a full disk.
using TTextFileWriteCall = long (*)(int fd, const void* data, std::size_t size);
void SetTextFileWriteCall(TTextFileWriteCall call);
// The call that reserves space for Length bytes from the start of a file rewritten in place,
// keeping its size: fallocate(2) with FALLOC_FL_KEEP_SIZE (0, or -1 with errno set). A test
// installs one that fails as a file system without reservation, or a full quota, does.
using TTextFileReserveCall = int (*)(int fd, off_t length);
void SetTextFileReserveCall(TTextFileReserveCall call);

}  // namespace vandrel
