// Simulation files (.vdx): an INI-style text with the sections [system] and [flows].
//
// WriteSimulationFile writes the exact layout (CR LF line ends, a closing empty line) and never
// destroys the previous file: the text goes to a temporary file in the same folder, which then
// replaces the target. ReadSimulationFile follows the format's own reading rules (not those of a
// general INI library) and replaces the flows while holding the list's Lock.
// Both run on the window's thread (or the command line's main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "flows/simflow.h"

namespace vandrel {

// The [system] settings. A default-constructed one holds the fallbacks that the reader gives
// for a missing file, section or key (and for a number it cannot read).
struct TSimSettings {
  std::string Collector = "10.0.0.230";
  std::int32_t CollectorPort = 2048;
  std::int32_t Speed = 1000;
  std::int32_t SpeedMode = 0;
  // The export format: 5 (NetFlow v5), 9 (NetFlow v9) or 10 (IPFIX). The key is written only
  // when it is not 5, so that a v5 setup saves as it always did.
  std::int32_t Version = 5;
  // The period of the size patterns, in whole seconds (the key patternperiod). Written only when
  // it is not 300, for the same reason.
  std::int32_t PatternPeriod = 300;
};

// The export version a stored number stands for: 9 and 10 as they are, anything else 5.
std::int32_t ExportVersion(std::int32_t Version);

// The pattern period a stored number stands for: a positive number as it is, anything else 300.
std::int32_t PatternPeriod(std::int32_t Seconds);

// The whole text of a simulation file, exactly as WriteSimulationFile writes it.
std::string SimulationFileText(const TSimSettings& settings, const TSimFlowList& flows);

// Writes Text to FileName as a whole: to a temporary file in the target's folder, flushed to the
// disk and renamed over the target, so that a failure never leaves a partly written file behind. The new file
// keeps the old one's permission bits, owner, group and extended attributes (ACLs among them); a
// symbolic link keeps pointing to the file it named, which is replaced. Where a replacement
// cannot keep all of that, or may not happen at all although the file may be written (a file of
// another user, a group the user is not in, a sticky or closed folder, attributes the new file
// refuses), and where the file has other hard links, the file is rewritten in place instead, as
// editors do: space for the text is reserved first where the file system can, then the text is
// written over the old bytes, the file cut to its length and synced. A target that exists but is
// no regular file (a device, say) is written in place as well.
// Throws EFileError "Cannot create file "%s". %s" (the target's full path, the system's error
// text) when the file cannot be created: a missing folder, a folder that cannot be written, a
// target that is a directory or that may not be written. Throws EFileError "Stream write error"
// when writing falls short (a full disk). Either way a replaced file stays exactly as it was and
// no temporary file is left; a file rewritten in place stays as it was when the disk was full
// before the first byte (the reservation fails), not when writing fails later.
void WriteTextFile(const std::string& FileName, std::string_view Text);

// Writes SimulationFileText to FileName as WriteTextFile does.
void WriteSimulationFile(const std::string& FileName, const TSimSettings& settings,
                         const TSimFlowList& flows);

// The sections a reading found (any text is read, so that a file without either is still a
// setup: the fallbacks and no flows).
struct TSimFileSections {
  bool System = false;  // a [system] section
  bool Flows = false;   // a [flows] section
};

// A missing file (or an empty name, or a directory) gives the fallbacks and no flows. Throws
// EFileError "Cannot open file "%s". %s" when an existing file cannot be read; nothing changes then.
// Found, when given, tells which sections the file held.
void ReadSimulationFile(const std::string& FileName, TSimSettings& settings, TSimFlowList& flows,
                        TSimFileSections* Found = nullptr);

// Reads the file from a descriptor that the caller opened (and closes): a pipe, a FIFO or
// standard input is read once, to its end. FileName is for messages only. Throws as
// ReadSimulationFile does when reading fails.
void ReadSimulationDescriptor(int Fd, const std::string& FileName, TSimSettings& settings,
                              TSimFlowList& flows, TSimFileSections* Found = nullptr);

// Interprets the bytes of a file by the reading rules: fills settings, replaces flows under Lock.
// A UTF-8 byte-order mark at the start is skipped.
void ReadSimulationText(std::string_view bytes, TSimSettings& settings, TSimFlowList& flows,
                        TSimFileSections* Found = nullptr);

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

// Test seam: the call that writes the text into the temporary file. It has the contract of
// write(2) (answers the bytes written, or -1 with errno set) and may write less than asked; the
// writer then goes on with the rest. A test installs one that fails part-way to act out a full
// disk. nullptr restores write(2). Set it only while no file is being written.
using TSimFileWriteCall = long (*)(int fd, const void* data, std::size_t size);
void SetSimulationFileWriteCall(TSimFileWriteCall call);

}  // namespace vandrel
