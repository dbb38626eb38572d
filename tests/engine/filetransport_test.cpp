// The file outputs' pieces: the UDP frames of a pcap (lengths and checksums, summed here byte by
// byte), and the output file's whole-frame writes when the disk takes only part of a write.

#include "engine/filetransport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "values/errors.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

// The ones' complement sum of 16-bit big-endian words, folded: 0xFFFF over a range whose checksum
// is right.
std::uint16_t OnesSum(const std::vector<std::uint8_t>& Bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < Bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(Bytes[i] << 8) + (i + 1 < Bytes.size() ? Bytes[i + 1] : 0);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

struct TFrameCase {
  const char* Name;
  bool Ipv6;
  std::size_t PayloadSize;
};

TEST(PcapFrame, LengthsAndChecksumsHoldForEitherVersionAndAnyPayload) {
  const TFrameCase cases[] = {
      {"ipv4 empty", false, 0},   {"ipv4 odd", false, 1397}, {"ipv4 even", false, 1400},
      {"ipv6 empty", true, 0},    {"ipv6 odd", true, 333},   {"ipv4 largest", false, 65507},
      {"ipv6 large", true, 9001},
  };
  for (const TFrameCase& c : cases) {
    TPcapEndpoint source, destination;
    source.Ipv6 = destination.Ipv6 = c.Ipv6;
    for (std::size_t i = 0; i < 16; ++i) {
      source.Address[i] = static_cast<std::uint8_t>(0xF0 + i);
      destination.Address[i] = static_cast<std::uint8_t>(0x11 * i);
    }
    source.Port = 49152;
    destination.Port = 2055;
    std::vector<std::uint8_t> payload(c.PayloadSize);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::vector<std::uint8_t> frame = {0xEE};  // appended after what is there
    AppendUdpFrame(frame, source, destination, 0x1234, payload);
    frame.erase(frame.begin());

    const std::size_t ip = 14, addressSize = c.Ipv6 ? 16 : 4;
    const std::size_t udp = ip + (c.Ipv6 ? 40 : 20);
    ASSERT_EQ(frame.size(), udp + 8 + payload.size()) << c.Name;
    EXPECT_EQ(frame[12], c.Ipv6 ? 0x86 : 0x08) << c.Name;
    const std::size_t udpLength = 8 + payload.size();
    EXPECT_EQ((frame[udp + 4] << 8) | frame[udp + 5], udpLength) << c.Name;
    EXPECT_EQ((frame[udp] << 8) | frame[udp + 1], 49152) << c.Name;
    EXPECT_EQ((frame[udp + 2] << 8) | frame[udp + 3], 2055) << c.Name;
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + udp + 8)) << c.Name;
    std::vector<std::uint8_t> pseudo;
    if (c.Ipv6) {
      EXPECT_EQ((frame[ip + 4] << 8) | frame[ip + 5], udpLength) << c.Name;
      pseudo.assign(frame.begin() + ip + 8, frame.begin() + ip + 40);
    } else {
      EXPECT_EQ((frame[ip + 2] << 8) | frame[ip + 3], 20 + udpLength) << c.Name;
      EXPECT_EQ(OnesSum({frame.begin() + ip, frame.begin() + ip + 20}), 0xFFFF) << c.Name;
      pseudo.assign(frame.begin() + ip + 12, frame.begin() + ip + 20);
    }
    EXPECT_EQ(pseudo.size(), 2 * addressSize);
    pseudo.insert(pseudo.end(), {0, 0, static_cast<std::uint8_t>(udpLength >> 8),
                                 static_cast<std::uint8_t>(udpLength), 0, 0, 0, 17});
    pseudo.insert(pseudo.end(), frame.begin() + udp, frame.end());
    // An odd payload is summed as if a zero byte followed it.
    if (pseudo.size() % 2 != 0) pseudo.push_back(0);
    EXPECT_EQ(OnesSum(pseudo), 0xFFFF) << c.Name;
    EXPECT_NE((frame[udp + 6] << 8) | frame[udp + 7], 0) << c.Name;
  }
}

// A file size limit makes the disk take part of a write, as a full one does: the frames that fit
// whole stay, the torn one is cut off, and a later write adds nothing torn either. In a child
// process, so that the limit binds only there.
TEST(OutputFile, AShortWriteLeavesWholeFramesOnly) {
  testing::TTempDir dir;
  const fs::path file = dir.Path() / "frames";
  constexpr std::size_t Header = 10, Frame = 100;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{Header + 2 * Frame + Frame / 2, Header + 2 * Frame + Frame / 2};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    try {
      TOutputFile output(file.string(), std::vector<std::uint8_t>(Header, 0xAA));
      const std::vector<std::uint8_t> frames(4 * Frame, 0x55);
      const std::vector<std::size_t> ends = {Frame, 2 * Frame, 3 * Frame, 4 * Frame};
      const TSendResult first = output.Write(frames, ends);
      if (first.Taken != 2 || first.Failure.find("Cannot write") == std::string::npos) ::_exit(11);
      const TSendResult second = output.Write(std::span(frames).first(Frame), std::span(ends).first(1));
      if (second.Taken != 0 || second.Failure.empty()) ::_exit(12);
    } catch (...) {
      ::_exit(13);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(file), Header + 2 * Frame);
}

TEST(OutputFile, AFileThatCannotBeMadeFailsAtOnce) {
  testing::TTempDir dir;
  EXPECT_THROW(TOutputFile((dir.Path() / "no" / "such").string(), {}), EFileError);
  EXPECT_THROW(TOutputFile(dir.Path().string(), {}), EFileError);  // a folder
}

}  // namespace
}  // namespace vandrel
