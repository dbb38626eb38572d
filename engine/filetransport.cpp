#include "engine/filetransport.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "engine/byteorder.h"
#include "engine/packetheaders.h"
#include "engine/udplimits.h"
#include "values/errors.h"

namespace vandrel {

namespace {

constexpr std::uint32_t PcapMagicMicros = 0xA1B2C3D4;
constexpr std::uint32_t PcapLinkEthernet = 1;
constexpr std::uint32_t PcapSnapLength = 262144;
constexpr std::size_t PcapFileHeaderSize = 24;
constexpr std::size_t PcapRecordHeaderSize = 16;
constexpr std::size_t UdpHeaderSize = 8;
constexpr std::uint8_t IpProtocolUdp = 17;
constexpr std::uint8_t HopLimit = 64;
// Locally administered MAC addresses: the exporter's side and the collector's.
constexpr TMacAddress SourceMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr TMacAddress DestinationMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

void StoreNative32(std::uint8_t* Out, std::uint32_t Value) { std::memcpy(Out, &Value, 4); }
void StoreNative16(std::uint8_t* Out, std::uint16_t Value) { std::memcpy(Out, &Value, 2); }

// The ones' complement sum (RFC 1071) of Bytes as 16-bit words, an odd last byte padded with a
// zero, added to Sum (below 2^48), in the host's byte order and not yet folded (below 2^48): the
// sum of words read in either byte order is the same sum with its bytes swapped, so the words are
// read as the host stores them, 64 bits at a time in two independent sums whose carries are
// added back (2^64 is 1 in ones' complement arithmetic as 2^16 is), and only the folded result is
// swapped (FoldChecksum). Spans summed one after the other must each start at an even offset of
// the whole.
std::uint64_t AddWords(std::uint64_t Sum, std::span<const std::uint8_t> Bytes) {
  const std::uint8_t* at = Bytes.data();
  std::size_t left = Bytes.size();
  std::uint64_t second = 0, carries = 0;
  for (; left >= 16; at += 16, left -= 16) {
    std::uint64_t words[2];
    std::memcpy(words, at, 16);
    carries += __builtin_add_overflow(Sum, words[0], &Sum);
    carries += __builtin_add_overflow(second, words[1], &second);
  }
  carries += __builtin_add_overflow(Sum, second, &Sum);
  // Below 2^34 once folded to 32 bits and the carries added: room for the rest.
  Sum = (Sum & 0xFFFFFFFF) + (Sum >> 32) + carries;
  for (; left >= 4; at += 4, left -= 4) {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    Sum += word;
  }
  if (left >= 2) {
    std::uint16_t word;
    std::memcpy(&word, at, 2);
    Sum += word;
    at += 2;
    left -= 2;
  }
  if (left == 1) {
    Sum += std::endian::native == std::endian::little ? std::uint64_t{*at}
                                                      : std::uint64_t{*at} << 8;
  }
  return Sum;
}

// The 16-bit big-endian value Value as AddWords adds it.
std::uint64_t Word(std::uint16_t Value) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(Value);
  return Value;
}

// The checksum of a sum of AddWords, in the host's order of a big-endian field's value.
std::uint16_t FoldChecksum(std::uint64_t Sum) {
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  auto folded = static_cast<std::uint16_t>(~Sum & 0xFFFF);
  if constexpr (std::endian::native == std::endian::little) folded = __builtin_bswap16(folded);
  return folded;
}

std::string WriteProblem(const std::string& FileName, int Error) {
  return "Cannot write \"" + FileName + "\": " + SysErrorMessage(Error);
}

}  // namespace

TOutputFile::TOutputFile(const std::string& FileName, std::span<const std::uint8_t> Header)
    : FFileName(FileName) {
  do {
    FFd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  } while (FFd < 0 && errno == EINTR);
  if (FFd < 0) throw EFileError(WriteProblem(FileName, errno));
  if (!Header.empty()) {
    const std::size_t end = Header.size();
    const TSendResult written = Write(Header, std::span<const std::size_t>(&end, 1));
    if (!written.Failure.empty()) {
      ::close(FFd);
      FFd = -1;
      throw EFileError(written.Failure);
    }
  }
}

TOutputFile::~TOutputFile() {
  if (FFd >= 0) ::close(FFd);
}

TSendResult TOutputFile::Write(std::span<const std::uint8_t> Bytes,
                               std::span<const std::size_t> FrameEnds) {
  TSendResult result;
  std::size_t done = 0;
  int error = 0;
  while (done < Bytes.size()) {
    const ssize_t n = ::write(FFd, Bytes.data() + done, Bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  std::size_t whole = 0;
  while (result.Taken < FrameEnds.size() && FrameEnds[result.Taken] <= done) {
    whole = FrameEnds[result.Taken];
    ++result.Taken;
  }
  if (error != 0) {
    // A torn frame is cut off, and the next write starts where it began.
    if (done > whole) {
      if (::ftruncate(FFd, static_cast<off_t>(FSize + whole)) != 0 ||
          ::lseek(FFd, static_cast<off_t>(FSize + whole), SEEK_SET) < 0) {
        result.Failure = WriteProblem(FFileName, error) +
                         "; its last frame is torn and could not be cut off: " +
                         SysErrorMessage(errno);
        FSize += whole;
        return result;
      }
    }
    result.Failure = WriteProblem(FFileName, error);
  }
  FSize += whole;
  return result;
}

std::vector<std::uint8_t> PcapFileHeader() {
  std::vector<std::uint8_t> header(PcapFileHeaderSize, 0);
  StoreNative32(header.data(), PcapMagicMicros);
  StoreNative16(header.data() + 4, 2);  // version 2.4
  StoreNative16(header.data() + 6, 4);
  // thiszone and sigfigs stay 0.
  StoreNative32(header.data() + 16, PcapSnapLength);
  StoreNative32(header.data() + 20, PcapLinkEthernet);
  return header;
}

void AppendUdpFrame(std::vector<std::uint8_t>& Frame, const TPcapEndpoint& Source,
                    const TPcapEndpoint& Destination, std::uint16_t Ident,
                    std::span<const std::uint8_t> Payload) {
  const std::size_t ipHeader = Source.Ipv6 ? Ipv6HeaderSize : Ipv4HeaderSize;
  const std::size_t udpLength = UdpHeaderSize + Payload.size();
  const std::size_t start = Frame.size();
  Frame.resize(start + EthernetHeaderSize + ipHeader + UdpHeaderSize);
  std::uint8_t* out = Frame.data() + start;
  StoreEthernetHeader(out, DestinationMac, SourceMac, Source.Ipv6);
  std::uint8_t* ip = out + EthernetHeaderSize;
  const std::size_t addressSize = Source.Ipv6 ? 16 : 4;
  // The UDP checksum's pseudo-header: the addresses, the protocol and the UDP length.
  std::uint64_t sum = AddWords(0, std::span(Source.Address.data(), addressSize));
  sum = AddWords(sum, std::span(Destination.Address.data(), addressSize));
  sum += Word(IpProtocolUdp) + Word(static_cast<std::uint16_t>(udpLength));
  if (Source.Ipv6) {
    StoreIpv6Header(ip, 0, static_cast<std::uint16_t>(udpLength), IpProtocolUdp, HopLimit,
                    Source.Address.data(), Destination.Address.data());
  } else {
    StoreIpv4Header(ip, {.Tos = 0,
                         .Length = static_cast<std::uint16_t>(Ipv4HeaderSize + udpLength),
                         .Ident = Ident,
                         .Ttl = HopLimit,
                         .Protocol = IpProtocolUdp,
                         .Source = Source.Address.data(),
                         .Dest = Destination.Address.data()});
  }
  std::uint8_t* udp = ip + ipHeader;
  StoreBe16(udp, Source.Port);
  StoreBe16(udp + 2, Destination.Port);
  StoreBe16(udp + 4, static_cast<std::uint16_t>(udpLength));
  StoreBe16(udp + 6, 0);
  sum = AddWords(sum, std::span<const std::uint8_t>(udp, UdpHeaderSize));
  sum = AddWords(sum, Payload);
  std::uint16_t checksum = FoldChecksum(sum);
  // 0 means "no checksum" in UDP: a sum that comes to 0 is sent as its other form.
  if (checksum == 0) checksum = 0xFFFF;
  StoreBe16(udp + 6, checksum);
  Frame.insert(Frame.end(), Payload.begin(), Payload.end());
}

TSendResult TFileTransport::Send(std::span<const std::span<const std::uint8_t>> Datagrams,
                                 const TTickReading&) {
  for (const std::span<const std::uint8_t> datagram : Datagrams) {
    AppendFrame(FFrames, datagram);
    FEnds.push_back(FFrames.size());
  }
  return Flush();
}

TSendResult TFileTransport::Put(std::span<const std::uint8_t> Datagram, const TTickReading&,
                                bool Hold) {
  AppendFrame(FFrames, Datagram);
  FEnds.push_back(FFrames.size());
  if (Hold) return {};
  return Flush();
}

TSendResult TFileTransport::Flush() {
  if (FEnds.empty()) return {};
  const TSendResult result = FFile->Write(FFrames, FEnds);
  // The frames that were not written are not kept: the sender ends on the failure.
  FFrames.clear();
  FEnds.clear();
  return result;
}

TPcapTransport::TPcapTransport(std::shared_ptr<TOutputFile> File, TClock& Clock,
                               const TPcapEndpoint& Source, const TPcapEndpoint& Destination)
    : TFileTransport(std::move(File)), FClock(Clock), FSource(Source), FDestination(Destination) {}

std::size_t TPcapTransport::MaxMessage() const {
  return FSource.Ipv6 ? 65535 - UdpHeaderSize : MaxUdpPayload;
}

void TPcapTransport::AppendFrame(std::vector<std::uint8_t>& Frames,
                                 std::span<const std::uint8_t> Datagram) {
  const TTickReading now = FClock.Read();
  const std::size_t start = Frames.size();
  Frames.resize(start + PcapRecordHeaderSize);
  AppendUdpFrame(Frames, FSource, FDestination, FIdent++, Datagram);
  const auto length = static_cast<std::uint32_t>(Frames.size() - start - PcapRecordHeaderSize);
  std::uint8_t* record = Frames.data() + start;
  StoreNative32(record, now.UnixSecs);
  StoreNative32(record + 4, now.UnixNsecs / 1000);
  StoreNative32(record + 8, length);
  StoreNative32(record + 12, length);
}

void TIpfixFileTransport::AppendFrame(std::vector<std::uint8_t>& Frames,
                                      std::span<const std::uint8_t> Datagram) {
  Frames.insert(Frames.end(), Datagram.begin(), Datagram.end());
}

}  // namespace vandrel
