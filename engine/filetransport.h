// File outputs: the transports that write a run's datagrams into a file instead of sending them.
//
// TOutputFile is the file: opened (created or emptied) before the run, so that a path that cannot
// be written is found before anything is built, and written only in whole frames: each write
// hands the system a run of complete frames in one call, and a write the disk takes only part of
// (a full disk, a file size limit) is cut back (ftruncate) to the end of the last whole frame, so
// that the file never ends in a torn one. The frames before the failure count as taken, the rest
// as refused, as a socket's failure would. Several transports (one per exporter) share one
// TOutputFile; it has no lock: a run with a file output has one sender thread, and the file is
// written by that thread alone (vandrel-send refuses --threads above 1 with a file output).
//
// TPcapTransport writes every datagram as a frame of a classic pcap file (microsecond stamps,
// link type Ethernet): Ethernet, IPv4 or IPv6, UDP from the exporter's source address and port to
// the collector, with the IPv4 header checksum and the UDP checksum filled in, the frame stamped
// with the time of its clock at the moment it is handed on (on a virtual clock, the datagram's
// scheduled time). The format is written directly rather than through libpcap's dumper: the
// dumper writes through stdio, which neither says which frames reached the disk nor lets a torn
// last frame be cut off. Connectionless, as the UDP it records; messages up to MaxUdpPayload.
//
// TIpfixFileTransport writes IPFIX messages back to back, as an IPFIX file (RFC 5655) holds them;
// the messages carry their export times themselves. Not connectionless (templates need not be
// repeated in a file); messages up to 65,535 octets, the largest an IPFIX length can state.
//
// Both hold the datagrams put with Hold and write them with the batch's end (Flush), one write
// for the lot; a datagram put without Hold is written at once, after those held. A transport is
// used by one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/transport.h"

namespace vandrel {

class TOutputFile {
 public:
  // Creates FileName or empties it, and writes Header (the file format's own header) into it.
  // Fails with EFileError ("Cannot write \"<path>\": <reason>").
  TOutputFile(const std::string& FileName, std::span<const std::uint8_t> Header);
  ~TOutputFile();
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  // Appends Bytes, the frames whose ends (offsets into Bytes, ascending, the last one
  // Bytes.size()) are FrameEnds. Taken counts the whole frames written; on a failure the file is
  // cut back to the end of the last of them and Failure names the reason.
  TSendResult Write(std::span<const std::uint8_t> Bytes, std::span<const std::size_t> FrameEnds);

  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
  int FFd = -1;
  std::uint64_t FSize = 0;  // the bytes of whole frames (and the header) in the file
};

// An endpoint of the frames of a pcap output: an IPv4 address (its 4 octets first in Address) or
// an IPv6 address, and a UDP port.
struct TPcapEndpoint {
  std::array<std::uint8_t, 16> Address{};
  bool Ipv6 = false;
  std::uint16_t Port = 0;
};

// The header of a classic pcap file of Ethernet frames, microsecond stamps, native byte order.
std::vector<std::uint8_t> PcapFileHeader();

// The Ethernet frame of one UDP datagram from Source to Destination (both of one IP version), with
// IPv4 identification Ident, appended to Frame: correct lengths and checksums. Payload holds at
// most MaxUdpPayload octets.
void AppendUdpFrame(std::vector<std::uint8_t>& Frame, const TPcapEndpoint& Source,
                    const TPcapEndpoint& Destination, std::uint16_t Ident,
                    std::span<const std::uint8_t> Payload);

// The staging both file transports share: datagrams turned into frames in one buffer, written by
// the file in one go.
class TFileTransport : public TTransport {
 public:
  TSendResult Send(std::span<const std::span<const std::uint8_t>> Datagrams,
                   const TTickReading& Time) override;
  TSendResult Put(std::span<const std::uint8_t> Datagram, const TTickReading& Time,
                  bool Hold) override;
  TSendResult Flush() override;
  std::size_t Held() const override { return FEnds.size(); }

 protected:
  explicit TFileTransport(std::shared_ptr<TOutputFile> File) : FFile(std::move(File)) {}
  // Appends the frame of Datagram to Frames.
  virtual void AppendFrame(std::vector<std::uint8_t>& Frames,
                           std::span<const std::uint8_t> Datagram) = 0;

 private:
  std::shared_ptr<TOutputFile> FFile;
  std::vector<std::uint8_t> FFrames;  // the held frames, back to back
  std::vector<std::size_t> FEnds;     // where each ends in FFrames
};

class TPcapTransport : public TFileTransport {
 public:
  // Frames from Source to Destination into File, stamped by Clock (borrowed; read by the
  // sender thread).
  TPcapTransport(std::shared_ptr<TOutputFile> File, TClock& Clock, const TPcapEndpoint& Source,
                 const TPcapEndpoint& Destination);

  bool Connectionless() const override { return true; }
  std::size_t MaxMessage() const override;
  std::uint16_t LocalPort() const override { return FSource.Port; }

 protected:
  void AppendFrame(std::vector<std::uint8_t>& Frames,
                   std::span<const std::uint8_t> Datagram) override;

 private:
  TClock& FClock;  // borrowed
  TPcapEndpoint FSource;
  TPcapEndpoint FDestination;
  std::uint16_t FIdent = 0;
};

class TIpfixFileTransport : public TFileTransport {
 public:
  static constexpr std::size_t MaxIpfixMessage = 65535;

  explicit TIpfixFileTransport(std::shared_ptr<TOutputFile> File)
      : TFileTransport(std::move(File)) {}

  bool Connectionless() const override { return false; }
  std::size_t MaxMessage() const override { return MaxIpfixMessage; }

 protected:
  void AppendFrame(std::vector<std::uint8_t>& Frames,
                   std::span<const std::uint8_t> Datagram) override;
};

}  // namespace vandrel
