/*
 * Builds sFlow datagrams with the exporter and reads them back with a decoder of its own, so that
 * the lengths, offsets and values on the wire are checked apart from the code that wrote them.
 * Flow lines become a list, BuildPass turns the list into datagrams, and Decode sorts their
 * samples into flow and counter samples to compare with worked numbers. An exporter carries
 * sequences, sample pools and interface counters from pass to pass, so the order of passes and
 * restarts decides the expected values. Random draws come from one generator, which is seeded
 * again before a pass where two exporters must agree. The last tests send whole runs through a
 * transport in memory and compare the datagrams with the run's tallies.
 */
#include "engine/sflowexport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/flowexport.h"
#include "engine/memorytransport.h"
#include "engine/senderrun.h"
#include "support/flowsetup.h"
#include "support/wire.h"
#include "values/errors.h"
#include "values/randomsource.h"

namespace vandrel {
namespace {

using testing::AddFlow;
using testing::Be16;
using testing::Be32;
using testing::Be64;
using testing::Dotted;

// One sample as a collector of our own reads it: the datagram is walked with the lengths each
// part states, and every structural fault is a test failure.
struct TSample {
  // Kept as the wire states it: 1 and 2 are compact flow and counter samples, 3 and 4 their
  // expanded forms.
  std::uint32_t Format = 0;
  // Flow and counter samples are numbered apart: the first datagram of an exporter can hold flow
  // sample 1 and counter sample 1.
  std::uint32_t Sequence = 0;
  std::uint32_t SourceId = 0;
  // flow samples
  std::uint32_t Rate = 0;
  // The packets the samples so far stand for, this one included: at a rate of 100 the eighth flow
  // sample states 800.
  std::uint32_t Pool = 0;
  std::uint32_t Input = 0;
  std::uint32_t Output = 0;
  // The length of the whole frame, not of the octets in Header, and with the stripped octets
  // counted in.
  std::uint32_t Frame = 0;
  // The 4 octets of the frame check sequence, which Frame counts and Header lacks.
  std::uint32_t Stripped = 0;
  // As long as the stated header length, without the padding that fills the last word on the wire.
  std::vector<std::uint8_t> Header;
  // counter samples
  std::uint32_t IfIndex = 0;
  // Octets are 64-bit counters and packets 32-bit ones, so the two are read with different widths.
  std::uint64_t InOctets = 0;
  std::uint32_t InPackets = 0;
  std::uint64_t OutOctets = 0;
  std::uint32_t OutPackets = 0;
};

// Flow and counter samples go to separate lists, so their order is kept within a kind but not
// between the kinds.
struct TDatagram {
  std::uint32_t Version = 0;
  std::uint32_t AgentType = 0;
  std::vector<std::uint8_t> Agent;
  std::uint32_t SubAgent = 0;
  std::uint32_t Sequence = 0;
  std::uint32_t Uptime = 0;
  std::vector<TSample> Flows;
  std::vector<TSample> Counters;
};

// Needs at least a whole datagram header. A sample that runs past the end stops the walk and
// returns what was read so far; a wrong value inside a sample is reported and the walk goes on.
TDatagram Decode(std::span<const std::uint8_t> d) {
  TDatagram m;
  m.Version = Be32(d, 0);
  m.AgentType = Be32(d, 4);
  // The address type decides where the rest lies: with 16 octets for IPv6 instead of 4, the header
  // takes 40 octets instead of 28.
  const std::size_t agent = m.AgentType == 2 ? 16 : 4;
  m.Agent.assign(d.begin() + 8, d.begin() + 8 + static_cast<std::ptrdiff_t>(agent));
  std::size_t at = 8 + agent;
  m.SubAgent = Be32(d, at);
  m.Sequence = Be32(d, at + 4);
  m.Uptime = Be32(d, at + 8);
  const std::uint32_t count = Be32(d, at + 12);
  at += 16;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The format and length words must be there before they are read; the sample's own length is
    // checked against the datagram only after that.
    if (at + 8 > d.size()) {
      ADD_FAILURE() << "sample " << i << " cut off";
      return m;
    }
    TSample s;
    s.Format = Be32(d, at);
    // Counts the octets after the format and length words, which is why the steps to the next
    // sample add 8 to it.
    const std::size_t length = Be32(d, at + 4);
    EXPECT_EQ(length % 4, 0u);
    if (at + 8 + length > d.size()) {
      ADD_FAILURE() << "sample " << i << " of " << length << " octets overruns the datagram";
      return m;
    }
    // An expanded sample (3, 4) states the source ID's type and index, and each interface's
    // format and value, in a word each: it is read here as the compact one it equals.
    const bool expanded = s.Format == 3 || s.Format == 4;
    std::size_t body = at + 8;
    s.Sequence = Be32(d, body);
    if (expanded) {
      EXPECT_EQ(Be32(d, body + 4), 0u) << "source ID type";
      s.SourceId = Be32(d, body + 8);
      // Moves the base past the extra word, so that the offsets below serve both layouts: the rate
      // is at body + 8 either way.
      body += 4;
    } else {
      s.SourceId = Be32(d, body + 4);
    }
    if (s.Format == 1 || s.Format == 3) {
      s.Rate = Be32(d, body + 8);
      s.Pool = Be32(d, body + 12);
      EXPECT_EQ(Be32(d, body + 16), 0u) << "drops";
      if (expanded) {
        EXPECT_EQ(Be32(d, body + 20), 0u) << "input format";
        s.Input = Be32(d, body + 24);
        EXPECT_EQ(Be32(d, body + 28), 0u) << "output format";
        s.Output = Be32(d, body + 32);
        // The two interface formats are two more words. Together with the source ID's type that
        // makes 12 octets, the amount the length check below adds for expanded samples.
        body += 8;
      } else {
        s.Input = Be32(d, body + 20);
        s.Output = Be32(d, body + 24);
      }
      EXPECT_EQ(Be32(d, body + 28), 1u) << "flow records";
      EXPECT_EQ(Be32(d, body + 32), 1u) << "raw packet header";
      const std::size_t recordLength = Be32(d, body + 36);
      // 40 octets run from the sequence number to the end of the record's length word. A header of
      // 54 octets gives a record of 16 + 56 = 72 and a compact sample of 112.
      EXPECT_EQ(40 + recordLength + (expanded ? 12 : 0), length);
      EXPECT_EQ(Be32(d, body + 40), 1u) << "Ethernet";
      s.Frame = Be32(d, body + 44);
      s.Stripped = Be32(d, body + 48);
      const std::size_t headerLength = Be32(d, body + 52);
      // Four words come before the header, which is padded to a whole word: 54 octets take (54 +
      // 3) / 4 * 4 = 56.
      EXPECT_EQ(16 + (headerLength + 3) / 4 * 4, recordLength);
      const auto header = d.begin() + static_cast<std::ptrdiff_t>(body + 56);
      s.Header.assign(header, header + static_cast<std::ptrdiff_t>(headerLength));
      m.Flows.push_back(s);
    } else if (s.Format == 2 || s.Format == 4) {
      EXPECT_EQ(Be32(d, body + 8), 1u) << "counter records";
      EXPECT_EQ(Be32(d, body + 12), 1u) << "generic interface counters";
      EXPECT_EQ(Be32(d, body + 16), 88u);
      // Start of the counter record's 88 octets. Only the fields the tests need are read, at their
      // fixed offsets from here.
      const std::size_t c = body + 20;
      s.IfIndex = Be32(d, c);
      EXPECT_EQ(Be32(d, c + 4), 6u) << "ifType";
      s.InOctets = Be64(d, c + 24);
      s.InPackets = Be32(d, c + 32);
      s.OutOctets = Be64(d, c + 56);
      s.OutPackets = Be32(d, c + 64);
      // 20 octets up to the counter record and its 88 make 108; the source ID's type word makes it
      // 112 when expanded.
      EXPECT_EQ(length, expanded ? 112u : 108u);
      m.Counters.push_back(s);
    } else {
      // An unknown format is a failure but does not end the walk, as its stated length still leads
      // to the next sample.
      ADD_FAILURE() << "sample format " << s.Format;
    }
    // Steps by the stated length rather than by what was read, so a wrong length shows in the next
    // sample or in the check after the loop.
    at += 8 + length;
  }
  EXPECT_EQ(at, d.size()) << "octets after the last sample";
  return m;
}

// The IPv4 header's checksum over its 20 octets, as a receiver checks it: all ones when right.
std::uint16_t OnesSum(std::span<const std::uint8_t> h) {
  std::uint32_t sum = 0;
  // Ten words of at most 0xFFFF cannot overflow 32 bits, so the carries can wait until the end:
  // 0x2FFFD folds to 0xFFFD + 2 = 0xFFFF.
  for (std::size_t i = 0; i < 20; i += 2) sum += Be16(h, i);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The common settings of these tests, with an IPv4 agent. DomainId comes out as the datagram's
// sub-agent ID, hence the 7 that the tests expect.
TExportSettings SflowSettings(std::uint32_t rate = 512, std::size_t maxDatagram = 1400) {
  TExportSettings settings;
  settings.Format = efSflow;
  settings.SamplingRate = rate;
  settings.MaxDatagram = maxDatagram;
  settings.DomainId = 7;
  settings.AgentAddress = {192, 0, 2, 1};
  return settings;
}

// The first value is the uptime in milliseconds. Passes built with this same reading have no time
// between them, so no counter interval can run out.
const TTickReading Clock{100000, 1700000000u, 0};

TEST(SflowExport, OneTcpRecordMakesAFlowSampleAndTheCountersOfItsInterface) {
  TSimFlowList list;
  AddFlow(list, "web,1,tcp,10.1.2.3,40000,192.168.200.4,80,-60,0,0,1000");
  TFlowExporter exporter(SflowSettings());
  RandSeed(1);
  ASSERT_EQ(exporter.BuildPass(list, Clock), 1u);
  ASSERT_EQ(exporter.DatagramCount(), 1u);
  const std::span<const std::uint8_t> d = exporter.Datagram(0);
  // The datagram header, a flow sample with a 54-octet header padded to 56 (8 + 40 + 16 + 56), and
  // a counter sample (8 + 108).
  EXPECT_EQ(d.size(), 28u + 120u + 116u);
  EXPECT_EQ(exporter.Info(0).CounterSamples, 1u);
  EXPECT_EQ(exporter.Info(0).FrameBytes, 1000u);
  const TDatagram m = Decode(d);
  EXPECT_EQ(m.Version, 5u);
  EXPECT_EQ(m.AgentType, 1u);
  EXPECT_EQ(Dotted(m.Agent, 0), "192.0.2.1");
  EXPECT_EQ(m.SubAgent, 7u);
  EXPECT_EQ(m.Sequence, 1u);
  EXPECT_EQ(m.Uptime, 100000u);
  ASSERT_EQ(m.Flows.size(), 1u);
  const TSample& f = m.Flows[0];
  EXPECT_EQ(f.Sequence, 1u);
  EXPECT_EQ(f.SourceId, 0u);
  EXPECT_EQ(f.Rate, 512u);
  EXPECT_EQ(f.Pool, 512u);
  EXPECT_EQ(f.Frame, 1000u);  // 1,000 bytes in one packet
  EXPECT_EQ(f.Stripped, 4u);
  const std::vector<std::uint8_t> expected = {
      0x02, 0x56, 0x44, 0x00, 0x00, 0x02, 0x02, 0x56, 0x44, 0x00, 0x00, 0x01, 0x08, 0x00,
      // IPv4: total length 1000 - 14 - 4 = 982, DF, TTL 64, TCP, checksum
      0x45, 0x00, 0x03, 0xD6, 0x00, 0x00, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00,  // checksum below
      10, 1, 2, 3, 192, 168, 200, 4,
      // TCP: ports 40000 and 80, data offset 5, SYN ACK PSH FIN, window 65535
      0x9C, 0x40, 0x00, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x1B, 0xFF, 0xFF, 0, 0, 0, 0};
  // Must stop the test when it fails, because the checksum octets are reached by index below.
  ASSERT_EQ(f.Header.size(), expected.size());
  std::vector<std::uint8_t> header = f.Header;
  EXPECT_EQ(OnesSum(std::span(header).subspan(14)), 0xFFFF) << "IPv4 header checksum";
  // The IPv4 checksum is 10 octets into the header that starts at 14. It has been checked by its
  // sum, so it is cleared to match the zeros in the expected octets.
  header[24] = header[25] = 0;
  EXPECT_EQ(header, expected);
  ASSERT_EQ(m.Counters.size(), 1u);
  const TSample& c = m.Counters[0];
  EXPECT_EQ(c.Sequence, 1u);
  EXPECT_EQ(c.IfIndex, 0u);
  // Counters are scaled up from the samples: one sampled packet of 1,000 octets at a rate of 512
  // counts as 512 packets and 512,000 octets.
  EXPECT_EQ(c.InOctets, 512u * 1000u);
  EXPECT_EQ(c.InPackets, 512u);
  EXPECT_EQ(c.OutOctets, 512u * 1000u);
  EXPECT_EQ(c.OutPackets, 512u);
}

// The sampled header of each protocol and family, and the frame length it states. Each case is
// built by an exporter whose datagram buffer holds a wider header of all-ones ports and addresses
// from the pass before, so that a field or padding octet left unwritten shows.
TEST(SflowExport, SampledHeadersByProtocol) {
  const struct {
    const char* line;
    // Ethernet's 14 octets, the IP header's 20 or 40, and the transport header: 20 for TCP, 8 for
    // UDP and ICMP, none for other protocols. TCP over IPv6 gives 14 + 40 + 20 = 74.
    std::size_t header;
    // The record's bytes divided by its packets, but no less than the sampled header and 4 octets:
    // 10 bytes of UDP over IPv6 become 62 + 4 = 66.
    std::uint32_t frame;
  } cases[] = {
      {"tcp,1,tcp,10.0.0.1,1000,10.0.0.2,80,-1,0,0,3000", 54, 1500},  // 2 packets of 1,500
      {"udp,1,udp,10.0.0.1,5353,10.0.0.2,53,-1,0,0,100", 42, 100},
      {"icmp,1,icmp,10.0.0.1,0,10.0.0.2,769,-1,0,0,84", 42, 84},  // port 769: type 3, code 1
      {"small,1,tcp,10.0.0.1,1,10.0.0.2,2,-1,0,0,20", 54, 58},    // at least the header
      {"gre,1,47,10.0.0.1,0,10.0.0.2,0,-1,0,0,500", 34, 500},     // no transport header
      {"tcp6,1,tcp,2001:db8::1,1000,2001:db8::2,443,-1,0,0,1200", 74, 1200},
      {"udp6,1,udp,2001:db8::1,1000,2001:db8::2,53,-1,0,0,10", 62, 66},
      {"icmp6,1,58,2001:db8::1,0,2001:db8::2,32768,-1,0,0,64", 62, 66},  // echo request
  };
  // One exporter for all cases, since a new one would bring a fresh buffer without the leftovers
  // this test depends on.
  TFlowExporter exporter(SflowSettings(1));
  TSimFlowList dirty;
  AddFlow(dirty, "dirty,1,tcp,2001:db8::ffff,65535,2001:db8::fffe,65535,-1,0,0,65000");
  for (const auto& c : cases) {
    ASSERT_EQ(exporter.BuildPass(dirty, Clock), 1u);
    TSimFlowList list;
    AddFlow(list, c.line);
    ASSERT_EQ(exporter.BuildPass(list, Clock), 1u) << c.line;
    const TDatagram m = Decode(exporter.Datagram(0));
    ASSERT_EQ(m.Flows.size(), 1u) << c.line;
    const TSample& f = m.Flows[0];
    EXPECT_EQ(f.Frame, c.frame) << c.line;
    ASSERT_EQ(f.Header.size(), c.header) << c.line;
    const std::span<const std::uint8_t> h = f.Header;
    const bool ipv6 = Be16(h, 12) == 0x86DD;
    // Where the transport header starts: 14 + 40 for IPv6, 14 + 20 for IPv4.
    const std::size_t l4 = ipv6 ? 54 : 34;
    // The next header field is 6 octets into an IPv6 header, the protocol 9 octets into an IPv4
    // one.
    const std::uint8_t protocol = ipv6 ? h[20] : h[23];
    if (ipv6) {
      EXPECT_EQ(h[14] >> 4, 6) << c.line;
      // The 18 are Ethernet's 14 octets and the 4 stripped ones. IPv6 leaves its own 40 out of the
      // length, so a frame of 1,200 states 1,142.
      EXPECT_EQ(Be16(h, 18), c.frame - 18 - 40) << c.line << ": payload length";
      EXPECT_EQ(h[21], 64) << c.line;
    } else {
      // IPv4 counts its own header, so only the 18 octets around the packet come off: 1,500 states
      // 1,482.
      EXPECT_EQ(Be16(h, 16), c.frame - 18) << c.line << ": total length";
      EXPECT_EQ(h[22], 64) << c.line;
      EXPECT_EQ(OnesSum(h.subspan(14)), 0xFFFF) << c.line;
    }
    // The octets of the transport header that are 0 (sequence and acknowledgment numbers,
    // checksums, urgent pointer, the rest of an ICMP header), from its start.
    std::vector<std::size_t> zeros;
    switch (protocol) {
      case 6:
        // A data offset of five words, that is 20 octets without options.
        EXPECT_EQ(h[l4 + 12], 0x50) << c.line;
        zeros = {4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19};
        break;
      case 17:
        // Covers the UDP header and its data: a frame of 100 over IPv4 states 100 - 18 - 20 = 62.
        EXPECT_EQ(Be16(h, l4 + 4), c.frame - 18 - (ipv6 ? 40 : 20)) << c.line << ": UDP length";
        zeros = {6, 7};
        break;
      case 1:
        EXPECT_EQ(h[l4], 3) << c.line;
        EXPECT_EQ(h[l4 + 1], 1) << c.line;
        zeros = {2, 3, 4, 5, 6, 7};
        break;
      case 58:
        // The type and code come from the destination port's high and low octet: 32768 is 128 *
        // 256 + 0.
        EXPECT_EQ(h[l4], 128) << c.line;
        EXPECT_EQ(h[l4 + 1], 0) << c.line;
        zeros = {2, 3, 4, 5, 6, 7};
        break;
      default:
        EXPECT_EQ(protocol, 47) << c.line;
    }
    for (const std::size_t z : zeros) EXPECT_EQ(h[l4 + z], 0) << c.line << ": octet " << z;
    // The padding to a whole word after the header: the datagram header (IPv4 agent, 28), the
    // flow sample's opening (36), its record count and the raw header record's opening (28).
    const std::span<const std::uint8_t> d = exporter.Datagram(0);
    // A header of 54 octets ends at 146 and is padded to 148, so octets 146 and 147 are checked. A
    // header of whole words would give an empty loop.
    for (std::size_t i = 92 + c.header; i < 92 + (c.header + 3) / 4 * 4; ++i) {
      EXPECT_EQ(d[i], 0) << c.line << ": padding octet " << i;
    }
  }
}

TEST(SflowExport, FrameLengthStaysWithinWhatTheIpLengthCanState) {
  TFlowRecord record;
  record.Protocol = 17;
  record.Bytes = 4'000'000'000;
  record.Packets = 1;
  // The IPv4 total length has 16 bits and includes its header, so the frame stops at 65,553
  // however many bytes the record has.
  EXPECT_EQ(SampledFrameLength(record, false), 14u + 65535u + 4u);
  // The IPv6 payload length has 16 bits too but leaves out the 40-octet header, so that comes on
  // top.
  EXPECT_EQ(SampledFrameLength(record, true), 14u + 40u + 65535u + 4u);
  record.Bytes = 900;
  record.Packets = 0;  // a record without packets: its bytes as one
  EXPECT_EQ(SampledFrameLength(record, false), 900u);
  record.Bytes = 0;
  // Without bytes the frame is as long as its headers: Ethernet, IPv4 and UDP, then the 4 stripped
  // octets.
  EXPECT_EQ(SampledFrameLength(record, false), 14u + 20u + 8u + 4u);
}

// Sequences, pools and counters go on from pass to pass; the counters come again only after
// the interval, and a restart begins everything afresh.
TEST(SflowExport, SequencesPoolsAndCountersAcrossPassesAndARestart) {
  TSimFlowList list;
  AddFlow(list, "a,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,200");
  AddFlow(list, "b,1,udp,10.0.0.1,3,10.0.0.2,4,-1,0,0,300");
  TExportSettings settings = SflowSettings(100);
  settings.CounterSeconds = 20;
  TFlowExporter exporter(settings);
  const struct {
    std::uint32_t ticks;
    bool restart;
    // The expected sequence number of the pass's only datagram, which begins at 1 again after a
    // restart.
    std::uint32_t datagram;
    // Two records a pass move this on by two: 1, 3, 5, 7.
    std::uint32_t firstSample;
    std::size_t counters;
    // Counters grow in passes that send none: by the fourth pass four times 500 bytes at a rate of
    // 100 have added up to 200,000.
    std::uint64_t inOctets;  // of the counter sample, when there is one
  } passes[] = {
      {1000, false, 1, 1, 1, 100 * 500},
      {11000, false, 2, 3, 0, 0},
      {20999, false, 3, 5, 0, 0},  // 19.999 s after the first counters
      {21000, false, 4, 7, 1, 100 * 2000},
      {22000, true, 1, 1, 1, 100 * 500},  // rebooted: from the start
      {23000, false, 2, 3, 0, 0},
  };
  for (const auto& p : passes) {
    // The restart comes before the pass, so that the pass's own samples are already numbered from
    // 1 and its counters are due at once.
    if (p.restart) exporter.Restart(p.ticks);
    ASSERT_EQ(exporter.BuildPass(list, TTickReading{p.ticks, 0, 0}), 2u) << p.ticks;
    ASSERT_EQ(exporter.DatagramCount(), 1u);
    const TDatagram m = Decode(exporter.Datagram(0));
    EXPECT_EQ(m.Sequence, p.datagram) << p.ticks;
    EXPECT_EQ(exporter.DatagramSequence(0), p.datagram) << p.ticks;
    ASSERT_EQ(m.Flows.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(m.Flows[i].Sequence, p.firstSample + i) << p.ticks;
      EXPECT_EQ(m.Flows[i].Pool, 100 * (p.firstSample + i)) << p.ticks;
    }
    ASSERT_EQ(m.Counters.size(), p.counters) << p.ticks;
    if (p.counters == 1) {
      EXPECT_EQ(m.Counters[0].InOctets, p.inOctets) << p.ticks;
      // Two packets of 200 and 300 bytes average 250, so 200,000 octets must be 800 packets.
      EXPECT_EQ(m.Counters[0].InPackets * 250u, p.inOctets) << p.ticks;
      EXPECT_EQ(m.Counters[0].OutOctets, p.inOctets) << p.ticks;
    }
  }
}

TEST(SflowExport, NoCounterSamplesWithoutAnInterval) {
  TSimFlowList list;
  AddFlow(list, "a,1,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,200");
  TExportSettings settings = SflowSettings();
  // An interval of 0 turns counter samples off altogether, also in the first pass, where they
  // would otherwise be due.
  settings.CounterSeconds = 0;
  TFlowExporter exporter(settings);
  for (std::uint32_t ticks : {0u, 100000u, 200000u}) {
    exporter.BuildPass(list, TTickReading{ticks, 0, 0});
    EXPECT_TRUE(Decode(exporter.Datagram(0)).Counters.empty()) << ticks;
  }
}

// A pass fills datagrams of at most MaxDatagram octets with the records in list order; each ends
// where the next sample (and the counters the datagram owes) would not fit.
TEST(SflowExport, RecordsFillDatagramsInListOrder) {
  // From the smallest size the exporter accepts to the largest, which is also the most a UDP
  // datagram over IPv4 can carry.
  for (const std::size_t max :
       {std::size_t{392}, std::size_t{700}, std::size_t{1400}, std::size_t{65507}}) {
    TSimFlowList list;
    for (int i = 0; i < 100; ++i) {
      // The source port is the record's place in the list, so order and completeness can be read
      // from the headers. Mixing TCP and UDP gives samples of 120 and 108 octets.
      AddFlow(list, "f,1," + std::string(i % 3 == 0 ? "tcp" : "udp") + ",10.0.0.1," +
                        std::to_string(i) + ",10.0.0.2,80,-1,0,0,500");
    }
    TFlowExporter exporter(SflowSettings(1000, max));
    ASSERT_EQ(exporter.BuildPass(list, Clock), 100u);
    std::uint32_t port = 0;
    std::uint32_t sequence = 0;
    for (std::size_t i = 0; i < exporter.DatagramCount(); ++i) {
      const std::span<const std::uint8_t> d = exporter.Datagram(i);
      EXPECT_LE(d.size(), max);
      const TDatagram m = Decode(d);
      EXPECT_EQ(m.Sequence, i + 1);
      // All datagrams come from one pass at one time, so the counters are due only once, in the
      // first.
      EXPECT_EQ(m.Counters.size(), i == 0 ? 1u : 0u);
      EXPECT_EQ(exporter.DatagramRecords(i), m.Flows.size());
      for (const TSample& f : m.Flows) {
        EXPECT_EQ(f.Sequence, ++sequence);
        // Offset 34 is the source port, just after the Ethernet and IPv4 headers.
        EXPECT_EQ(Be16(f.Header, 34), port++) << "max " << max;
      }
      if (i + 1 < exporter.DatagramCount()) {
        // the next sample, of a TCP or UDP record, would not have fitted
        const std::size_t next = port % 3 == 0 ? 120 : 108;
        // The port has moved on to the next datagram's first record, so it tells that sample's
        // size. With a limit of 392 the first datagram is 28 + 116 + 120 + 108 = 372, and another
        // 108 would pass it.
        EXPECT_GT(d.size() + next, max) << "max " << max << ", datagram " << i;
      }
    }
    EXPECT_EQ(port, 100u);
  }
}

// The same seed draws the same records in sFlow as in IPFIX.
TEST(SflowExport, TheSameRecordsAsTheOtherFormats) {
  TSimFlowList list;
  testing::FillFlows(list, 10);
  TExportSettings ipfix;
  ipfix.Format = efIpfix;
  ipfix.NoteRecords = true;
  TExportSettings sflow = SflowSettings();
  sflow.NoteRecords = true;
  TFlowExporter a(ipfix);
  TFlowExporter b(sflow);
  RandSeed(42);
  a.BuildPass(list, Clock);
  // The first pass has used up random draws, so the generator goes back to the same seed before
  // the second.
  RandSeed(42);
  b.BuildPass(list, Clock);
  std::vector<TRecordCounts> counts[2];
  // The two formats can split the records over datagrams differently, so the counts are gathered
  // into one list for each exporter before they are compared.
  for (std::size_t i = 0; i < a.DatagramCount(); ++i) a.DatagramRecordCounts(i, counts[0]);
  for (std::size_t i = 0; i < b.DatagramCount(); ++i) b.DatagramRecordCounts(i, counts[1]);
  ASSERT_EQ(counts[0].size(), 10u);
  ASSERT_EQ(counts[1].size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(counts[0][i].Flow, counts[1][i].Flow);
    EXPECT_EQ(counts[0][i].Packets, counts[1][i].Packets);
    EXPECT_EQ(counts[0][i].Bytes, counts[1][i].Bytes);
  }
}

TEST(SflowExport, AnIpv6AgentAndAnEmptyPass) {
  TSimFlowList list;
  AddFlow(list, "off,0,udp,10.0.0.1,1,10.0.0.2,2,-1,0,0,200");
  TExportSettings settings = SflowSettings();
  const std::optional<TSflowAgent> agent = ParseAgentAddress("2001:db8::5");
  ASSERT_TRUE(agent);
  settings.AgentAddress = agent->Address;
  settings.AgentIpv6 = agent->Ipv6;
  TFlowExporter exporter(settings);
  EXPECT_EQ(exporter.BuildPass(list, Clock), 0u);
  // A pass without records still yields a datagram, which carries the header alone.
  ASSERT_EQ(exporter.DatagramCount(), 1u);
  const std::span<const std::uint8_t> d = exporter.Datagram(0);
  ASSERT_EQ(d.size(), 40u);  // header alone: no interface named yet
  const TDatagram m = Decode(d);
  EXPECT_EQ(m.AgentType, 2u);
  EXPECT_EQ(m.Agent, (std::vector<std::uint8_t>{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 5}));
  EXPECT_EQ(m.SubAgent, 7u);
}

// Expanded samples carry the same values in their own layout, and take more room.
TEST(SflowExport, ExpandedSamplesCarryTheSameValues) {
  TSimFlowList list;
  for (int i = 0; i < 40; ++i) {
    AddFlow(list, "f,1,tcp,10.0.0.1," + std::to_string(i) + ",10.0.0.2,80,-1,0,0,700");
  }
  TExportSettings compact = SflowSettings(64);
  TExportSettings expanded = compact;
  expanded.SflowExpanded = true;
  TFlowExporter a(compact);
  TFlowExporter b(expanded);
  RandSeed(3);
  ASSERT_EQ(a.BuildPass(list, Clock), 40u);
  // Both exporters must draw from the same point, or a difference could come from the draws and
  // not from the layout.
  RandSeed(3);
  ASSERT_EQ(b.BuildPass(list, Clock), 40u);
  std::vector<TSample> flows[2];
  std::vector<TSample> counters[2];
  for (std::size_t i = 0; i < a.DatagramCount(); ++i) {
    const TDatagram m = Decode(a.Datagram(i));
    flows[0].insert(flows[0].end(), m.Flows.begin(), m.Flows.end());
    counters[0].insert(counters[0].end(), m.Counters.begin(), m.Counters.end());
    // Offset 28 is the first sample's format word, right after a header with an IPv4 agent.
    EXPECT_EQ(Be32(a.Datagram(i), 28), 1u) << "compact flow sample";
  }
  for (std::size_t i = 0; i < b.DatagramCount(); ++i) {
    const TDatagram m = Decode(b.Datagram(i));
    flows[1].insert(flows[1].end(), m.Flows.begin(), m.Flows.end());
    counters[1].insert(counters[1].end(), m.Counters.begin(), m.Counters.end());
    EXPECT_EQ(Be32(b.Datagram(i), 28), 3u) << "expanded flow sample";
    EXPECT_LE(b.Datagram(i).size(), 1400u);
  }
  // Later datagrams, without counters, hold 11 and 10 samples. The 40 records thus need 4 compact
  // datagrams (10, 11, 11, 8) and 5 expanded ones (9, 10, 10, 10, 1).
  EXPECT_GT(b.DatagramCount(), a.DatagramCount());  // 10 samples of 120 octets, 9 of 132
  ASSERT_EQ(flows[0].size(), 40u);
  ASSERT_EQ(flows[1].size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(flows[0][i].Sequence, flows[1][i].Sequence);
    EXPECT_EQ(flows[0][i].Pool, flows[1][i].Pool);
    EXPECT_EQ(flows[0][i].Frame, flows[1][i].Frame);
    EXPECT_EQ(flows[0][i].Header, flows[1][i].Header);
  }
  // The counters of the first datagram count its samples.
  ASSERT_EQ(counters[1].size(), 1u);
  // The counters cover the samples up to their own datagram, not the whole pass: nine records of
  // 700 octets at a rate of 64 make 403,200.
  EXPECT_EQ(counters[1][0].InOctets, 64u * 700u * b.DatagramRecords(0));
  // The larger samples raise the smallest accepted datagram from 392 to 412, and both sides of
  // that limit are tried.
  expanded.MaxDatagram = 411;
  EXPECT_THROW(TFlowExporter{expanded}, Exception) << "expanded: 412 at least";
  expanded.MaxDatagram = 412;
  EXPECT_NO_THROW(TFlowExporter{expanded});
}

TEST(SflowExport, AgentAddresses) {
  // Only a literal address of either family is accepted: host names are not resolved, and a prefix
  // is refused even when its address part is valid.
  const struct {
    const char* text;
    bool valid;
    bool ipv6;
  } cases[] = {
      {"192.0.2.1", true, false},  {"::1", true, true},
      {"2001:db8::1", true, true}, {"", false, false},
      {"localhost", false, false}, {"10.0.0.0/8", false, false},
      {"1.2.3", false, false},     {"2001:db8::/32", false, false},
      {"256.1.1.1", false, false},
  };
  for (const auto& c : cases) {
    const std::optional<TSflowAgent> agent = ParseAgentAddress(c.text);
    ASSERT_EQ(agent.has_value(), c.valid) << c.text;
    if (agent) {
      EXPECT_EQ(agent->Ipv6, c.ipv6) << c.text;
    }
  }
}

TEST(SflowExport, SettingsItRefuses) {
  // The constructor does the refusing, so bad settings never get as far as a pass. Both size
  // limits are inclusive: 392 is accepted and 391 is not.
  EXPECT_THROW(TFlowExporter(SflowSettings(0)), Exception);
  EXPECT_THROW(TFlowExporter(SflowSettings(1, 391)), Exception);
  EXPECT_THROW(TFlowExporter(SflowSettings(1, 65508)), Exception);
  EXPECT_NO_THROW(TFlowExporter(SflowSettings(1, 392)));
  // 105 is the number that selects sFlow in the settings; the datagrams themselves state version
  // 5.
  EXPECT_EQ(FormatOfVersion(105), efSflow);
  EXPECT_EQ(FormatOfWord("SFLOW"), efSflow);
  EXPECT_EQ(FormatInfo(efSflow).HeaderVersion, 5);
}

// An IPv6 record needs a larger datagram than the table's IPv4 minimum.
TEST(SflowExport, Ipv6RecordsFitTheirMinimum) {
  TSimFlowList list;
  AddFlow(list, "tcp6,1,tcp,2001:db8::1,1000,2001:db8::2,443,-1,0,0,1200");
  TExportSettings settings = SflowSettings(1, MinDatagramSize(efSflow, true));
  settings.AgentIpv6 = true;
  TFlowExporter exporter(settings);
  EXPECT_EQ(exporter.BuildPass(list, Clock), 1u);
  // An IPv6 agent makes the header 40 octets. The 74-octet TCP header is padded to 76, so the flow
  // sample takes 8 + 40 + 16 + 76 = 140.
  EXPECT_EQ(exporter.Datagram(0).size(), 40u + 140u + 116u);
}

// A run's exporters: each agent is the address its exporter sends from unless one is named for
// all, and the tallies count what collectors make of the samples.
TEST(SflowExport, AgentsOfARunAndWhatItsTalliesCount) {
  const struct {
    const char* label;
    std::string agent;                  // --agent
    std::vector<std::string> expected;  // the agent of each exporter, as its datagrams carry it
  } cases[] = {
      {"bind addresses", "", {"127.0.0.2", "127.0.0.3", "127.0.0.1"}},  // a host name: 127.0.0.1
      {"one agent", "192.0.2.9", {"192.0.2.9", "192.0.2.9", "192.0.2.9"}},
  };
  for (const auto& c : cases) {
    TSimFlowList list;
    AddFlow(list, "a,1,tcp,10.0.0.1,1,10.0.0.2,2,-1,0,0,3000");  // 2 packets of 1,500
    AddFlow(list, "b,1,udp,10.0.0.1,3,10.0.0.2,4,-1,0,0,100");
    TSenderSettings run;
    run.SpeedMode = 3;
    run.Exporters = 3;
    run.BindAddresses = {"127.0.0.2", "127.0.0.3", "collector.example"};
    // Shared by three exporters, so two datagrams each: the first with counters, the second
    // without.
    run.MaxPackets = 6;
    run.CountRecords = true;
    run.Agent = c.agent;
    run.Export = SflowSettings(10);
    // Puts the default address back, so that the agent expected below can come only from the run's
    // own choice and not from the helper's 192.0.2.1.
    run.Export.AgentAddress = TExportSettings{}.AgentAddress;
    run.Export.DomainId = 20;
    // Declared before the sender that writes to it, so it is destroyed after the sender.
    TMemoryWire wire;
    TSenderRun sender(run, list, 1, nullptr, TMemoryTransport::Maker(wire));
    // The datagrams and tallies are read only once the run has ended.
    sender.WaitFor();
    ASSERT_EQ(sender.FailureMessage(), "") << c.label;
    ASSERT_EQ(wire.Datagrams.size(), 6u) << c.label;
    for (const TWireDatagram& datagram : wire.Datagrams) {
      const TDatagram m = Decode(datagram.Bytes);
      EXPECT_EQ(Dotted(m.Agent, 0), c.expected[datagram.Exporter]) << c.label;
      EXPECT_EQ(m.SubAgent, 20 + datagram.Exporter) << c.label;
      // The exporters take turns, so the wire's first three datagrams are one from each, at the
      // exporter's own index. A datagram equal to that one is the exporter's first; any other is
      // its second.
      EXPECT_EQ(m.Sequence, datagram.Bytes == wire.Datagrams[datagram.Exporter].Bytes ? 1u : 2u)
          << c.label;
    }
    const std::vector<TExporterTally> tallies = sender.ExporterTallies();
    ASSERT_EQ(tallies.size(), 3u);
    for (const TExporterTally& tally : tallies) {
      EXPECT_EQ(tally.Records, 4u) << c.label;
      EXPECT_EQ(tally.CounterSamples, 1u) << c.label;
      // Each sample stands for as many packets as the rate, whatever its record counted: 4 samples
      // at 10 make 40.
      EXPECT_EQ(tally.SampledPackets, 10u * 4u) << c.label;
      // Two passes over a 1,500-octet and a 100-octet frame, times the rate of 10, make 32,000.
      EXPECT_EQ(tally.SampledBytes, 10u * 2u * (1500u + 100u)) << c.label;
      // Not scaled by the rate: the TCP record has 2 packets and the UDP record 1, sent twice.
      EXPECT_EQ(tally.Packets, 2u * (2u + 1u)) << c.label;  // the records' own counts
      EXPECT_EQ(tally.LastSequence, 2u) << c.label;
    }
  }
}

TEST(SflowExport, AnAgentThatIsNoAddressFailsTheRun) {
  TSimFlowList list;
  AddFlow(list, "a,1,tcp,10.0.0.1,1,10.0.0.2,2,-1,0,0,3000");
  TSenderSettings run;
  run.SpeedMode = 3;
  run.MaxPackets = 1;
  run.Agent = "router.example";
  run.Export = SflowSettings();
  TMemoryWire wire;
  TSenderRun sender(run, list, 1, nullptr, TMemoryTransport::Maker(wire));
  // The bad agent does not throw here: the run ends by itself, keeps the reason as its failure
  // message and sends nothing.
  sender.WaitFor();
  EXPECT_NE(sender.FailureMessage().find("router.example"), std::string::npos);
  EXPECT_TRUE(wire.Datagrams.empty());
}

}  // namespace
}  // namespace vandrel
