/*
 * Checks the NetFlow v5 assembler by building flow lists from text lines, assembling one packet
 * against a fixed clock reading and reading the big-endian fields back at their record offsets.
 * Flows with single values give packets that can be stated byte by byte; flows with ranges are
 * checked by seeding the random source again and repeating the draws. The last tests cover what a
 * caller relies on: the order of the callbacks under the list's lock, an untouched buffer after a
 * failure, and appending without a new allocation.
 */
#include "engine/netflow.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/flowsetup.h"
#include "support/lockprobe.h"
#include "support/wire.h"
#include "values/randomsource.h"

namespace vandrel {
namespace {

using testing::AddFlow;
using testing::Be16;
using testing::Be32;
using testing::LockIsFree;
using testing::RecordAt;

// Starts from an empty buffer, so its size is that of the packet alone: 24 bytes of header and 48
// for each record counted.
std::vector<std::uint8_t> Assemble(TSimFlowList& list, const TTickReading& clock,
                                   std::uint32_t sequence = 0) {
  std::vector<std::uint8_t> datagram;
  const std::uint32_t n = AssembleNetFlowV5Packet(list, sequence, clock, datagram);
  EXPECT_EQ(datagram.size(), NetFlowV5PacketSize(n));
  return datagram;
}

// SwapWord exchanges the two lowest bytes and keeps the upper half, while SwapLong reverses all
// four. 70000 is 0x00011170, so the first gives 0x00017011 and the second 0x70110100.
TEST(NetFlowByteOrder, SwapsAsTheWireNeeds) {
  struct {
    std::uint32_t in, word, lng;
  } cases[] = {
      {0x12345678u, 0x12347856u, 0x78563412u},
      {70000u, 0x00017011u, 0x70110100u},  // a port of 70000 keeps 0x1170 in its low bytes
      {9001u, 0x00002923u, 0x29230000u},
      {0u, 0u, 0u},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SwapWord(c.in), c.word) << std::hex << c.in;
    EXPECT_EQ(SwapLong(c.in), c.lng) << std::hex << c.in;
  }
}

TEST(NetFlowPacket, ExactBytesOfOneRecord) {
  TSimFlowList list;
  // The columns are name, enabled, protocol, source address and port, destination address and
  // port, from and to in seconds, pattern and size; a packet count may follow. Single values leave
  // nothing to chance, so every byte can be written down.
  AddFlow(list, "X,1,300,10.1.2.3,70000,192.168.200.4,9001,-180,-5,0,305419896");
  const TTickReading clock{100000, 0x65A0B1C2u, 123456789u};
  const std::vector<std::uint8_t> expected = {
      // header
      0x00, 0x05, 0x00, 0x01,  // version 5, count 1
      0x00, 0x01, 0x86, 0xA0,  // sys_uptime 100000
      0x65, 0xA0, 0xB1, 0xC2,  // unix_secs
      0x07, 0x5B, 0xCD, 0x15,  // unix_nsecs 123456789
      0x01, 0x02, 0x03, 0x04,  // flow_sequence
      0x00, 0x00, 0x00, 0x00,  // engine type and id, sampling interval
      // record
      0x0A, 0x01, 0x02, 0x03,  // srcaddr 10.1.2.3
      0xC0, 0xA8, 0xC8, 0x04,  // dstaddr 192.168.200.4
      0x00, 0x00, 0x00, 0x00,  // nexthop
      0x00, 0x00, 0x00, 0x00,  // input, output
      0x00, 0x03, 0x1B, 0x5E,  // dPkts 203614: 203613 packets of 1500 bytes and one of 396
      0x12, 0x34, 0x56, 0x78,  // dOctets 305419896
      0x00, 0x00, 0x00, 0x00,  // first: 0, as 100000 - 180000 falls before the start
      0x00, 0x01, 0x73, 0x18,  // last: 95000
      0x11, 0x70, 0x23, 0x29,  // srcport 70000 -> 4464, dstport 9001
      0x00, 0x00, 0x2C, 0x00,  // pad1, tcp_flags (no TCP), prot 300 -> 44, tos
      0x00, 0x00, 0x00, 0x00,  // src_as, dst_as
      0x00, 0x00, 0x00, 0x00,  // masks, pad2
  };
  // The four bytes of the sequence number differ, so a wrong byte order cannot pass unnoticed.
  EXPECT_EQ(Assemble(list, clock, 0x01020304u), expected);
}

TEST(NetFlowPacket, NoEnabledFlowGivesABareHeader) {
  const std::vector<std::uint8_t> bare = {0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39,
                                          0,    0,    0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0};
  TSimFlowList list;
  EXPECT_EQ(Assemble(list, {12345, 0, 0}), bare) << "empty list";
  AddFlow(list, "off,0,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,0,1000");
  AddFlow(list, "off too,0,udp,10.0.0.3,3,10.0.0.4,4,-60,0,0,1000");
  EXPECT_EQ(Assemble(list, {12345, 0, 0}), bare) << "only disabled flows";
}

// Times before the exporter's start are 0; times past 2^32 ms wrap.
TEST(NetFlowPacket, FirstAndLastStayAtOrAfterTheStartAndWrapIn32Bits) {
  // A time is T plus 1000 times the seconds, raised to 0 if negative and then cut to 32 bits. In
  // the last row a product cut too early would show in first: INT32_MIN * 1000 is a multiple of
  // 2^32, so it would become 0 and give 5 instead of 0. There last is 5 - 1000 modulo 2^32, which
  // is 0xFFFFFC1D.
  struct {
    std::uint32_t T;
    std::int32_t from, to;
    std::uint32_t first, last;
  } cases[] = {
      {100000, -180, -5, 0, 95000},  // T below 180,000: first at the start
      {180000, -180, 0, 0, 180000},
      {0xFFFFFF00u, 0, 1, 0xFFFFFF00u, 0x2E8u},   // T + 1000 passes 2^32
      {5, INT32_MIN, INT32_MAX, 0, 0xFFFFFC1Du},  // the products are taken whole
  };
  for (const auto& c : cases) {
    TSimFlowList list;
    TSimFlow& flow = AddFlow(list, "f,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,1");
    // Set on the flow itself, so the extreme values do not depend on what the text line accepts.
    flow.FlowFrom = c.from;
    flow.FlowTo = c.to;
    const auto d = Assemble(list, {c.T, 0, 0});
    const std::string label = "T=" + std::to_string(c.T) + " from=" + std::to_string(c.from) +
                              " to=" + std::to_string(c.to);
    EXPECT_EQ(Be32(d, 4), c.T) << label;
    EXPECT_EQ(Be32(d, RecordAt(0) + testing::rfFirst), c.first) << label;
    EXPECT_EQ(Be32(d, RecordAt(0) + testing::rfLast), c.last) << label;
  }
}

// Each flow's source port is its list index, so the ports show which flows made records.
TEST(NetFlowPacket, RecordsOfEnabledFlowsInListOrderWithoutGaps) {
  TSimFlowList list;
  const bool enabled[] = {true, false, true, false, false, true, true, false};
  for (int i = 0; i < 8; ++i) {
    AddFlow(list, "f," + std::string(enabled[i] ? "1" : "0") + ",tcp,10.0.0.1," +
                      std::to_string(i) + ",10.0.0.2,80,-60,0,0,1000");
  }
  const auto d = Assemble(list, {1000, 0, 0});
  // Stops the test here on a wrong size, since the loop below reads up to the fourth record.
  ASSERT_EQ(d.size(), NetFlowV5PacketSize(4));
  EXPECT_EQ(Be16(d, 2), 4);
  const std::uint16_t ports[] = {0, 2, 5, 6};
  for (std::size_t r = 0; r < 4; ++r)
    EXPECT_EQ(Be16(d, RecordAt(r) + testing::rfSrcPort), ports[r]);
}

// The assembler sets no limit of its own, so keeping to MaxNetFlowV5Records is up to the caller:
// 1,364 records make 65,496 bytes, and one more makes 65,544, past MaxUdpPayload. The returned
// count stays whole where the header's does not: for 70,000 flows the header says 4,464.
TEST(NetFlowPacket, AllEnabledFlowsGoIntoOnePacket) {
  // 31 and 1,364 pass the customary 30; 70,000 shows count keeping its low 16 bits.
  for (const std::uint32_t n : {1u, 30u, 31u, 1364u, 1365u, 70000u}) {
    TSimFlowList list;
    for (std::uint32_t i = 0; i < n; ++i) {
      AddFlow(list, "f,1,tcp,10.0.0.1," + std::to_string(i % 65536) + ",10.0.0.2,80,-60,0,0,1");
    }
    std::vector<std::uint8_t> d;
    EXPECT_EQ(AssembleNetFlowV5Packet(list, 0, TTickReading{}, d), n);
    ASSERT_EQ(d.size(), 24 + 48 * std::size_t{n}) << n;
    EXPECT_EQ(Be16(d, 2), n % 65536) << n;
    EXPECT_EQ(Be16(d, RecordAt(n - 1) + testing::rfSrcPort), (n - 1) % 65536) << n;
  }
  EXPECT_EQ(NetFlowV5PacketSize(MaxNetFlowV5Records), 65496u);
  EXPECT_GT(NetFlowV5PacketSize(MaxNetFlowV5Records + 1), MaxUdpPayload);
}

// Patterns 1 to 3 shape their own sizes (engine/flowrecord_test.cpp); any other number but 0
// carries the size of the nearest earlier Pattern-0 record, which patterns 1 to 3 do not change.
TEST(NetFlowPacket, OtherPatternsCarryTheLatestPatternZeroSize) {
  // Each size is a single value, so patterns 1 and 3 give it whatever the clock or the draw says,
  // and the octets alone show whether a record used its own size or a carried one.
  struct {
    const char* line;
    bool record;
    std::uint32_t octets;
  } flows[] = {
      {"a,1,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,4,5000", true, 0},  // no earlier Pattern-0 record
      {"b,1,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,0,111", true, 111},
      {"c,1,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,7,5000", true, 111},
      {"d,0,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,0,999", false, 0},  // disabled: no record, no carry
      {"e,1,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,-1,5000", true, 111},
      {"s,1,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,3,5000", true, 5000},  // a spike pattern's own size
      {"f,1,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,0,222", true, 222},
      {"t,1,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,1,6000", true, 6000},  // the sinus pattern's own
      {"g,1,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,-7,5000", true, 222},  // any number but 0 to 3
  };
  TSimFlowList list;
  // All flows go into one list and one packet, because the size is carried from record to record
  // within it.
  for (const auto& f : flows) AddFlow(list, f.line);
  const auto d = Assemble(list, {1000, 0, 0});
  std::size_t r = 0;
  for (const auto& f : flows) {
    if (!f.record) continue;
    EXPECT_EQ(Be32(d, RecordAt(r++) + testing::rfDOctets), f.octets) << f.line;
  }
  EXPECT_EQ(r, Be16(d, 2));
}

// Replaying the draws on the same values, in the documented order, must give the same packet
// and leave the random source in the same state.
TEST(NetFlowPacket, DrawsInTheDocumentedOrder) {
  TSimFlowList list;
  // The flows cover the cases that change the number of draws: a disabled flow, patterns 0 to 3
  // and one outside them, and packet counts given as a range, as "any" or not at all.
  AddFlow(list, "a,1,6-17,10.1-200.*.*,1000-60000,172.16.*.1-250,1-65535,-60,0,0,1-2000000000");
  AddFlow(list, "b,0,1-200,10.*.*.*,1-60000,10.*.*.*,1-60000,-60,0,0,1-2000000000");
  AddFlow(list, "c,1,0-255,*.*.*.*,0-65535,*.*.*.*,0-65535,-60,0,2,1-2000000000");
  AddFlow(list, "d,1,1-100,1.2.3.0-255,5-9000,4.5.6.*,7-8000,-60,0,0,40-1500,1-1000000");
  AddFlow(list, "e,1,1-100,1.2.3.0-255,5-9000,4.5.6.*,7-8000,-60,0,3,40-1500,2-9");
  AddFlow(list, "f,1,1-100,1.2.3.0-255,5-9000,4.5.6.*,7-8000,-60,0,1,40-1500,any");
  AddFlow(list, "g,1,1-100,1.2.3.0-255,5-9000,4.5.6.*,7-8000,-60,0,5,40-1500");

  RandSeed(4242);
  const auto d = Assemble(list, {0, 0, 0});
  // One more draw records where the packet left the random source; the replay must arrive at the
  // same value.
  const std::uint64_t after = RandomBelow(UINT64_MAX);

  RandSeed(4242);
  std::size_t r = 0;
  std::uint32_t carried = 0;
  TFlowListGuard lock(list.Lock);  // draws through the flows, as the sender does
  for (int i = 0; i < list.Count(); ++i) {
    TSimFlow& f = list.Flows(i);
    // A disabled flow is passed over before any draw, so it must not shift the values of the flows
    // after it.
    if (!f.Enabled) continue;
    const std::size_t at = RecordAt(r++);
    // The order of the statements from here on is what is being tested: addresses, ports,
    // protocol, size, packets. Moving one shifts every later draw. EXPECT_EQ evaluates its
    // arguments once, so a draw written inside it counts once.
    const TQelIpBytes src = f.SourceIp.RandomAddress();
    const TQelIpBytes dst = f.DestIp.RandomAddress();
    EXPECT_EQ(testing::Dotted(d, at + testing::rfSrcAddr), AddressToStr(src)) << f.Name;
    EXPECT_EQ(testing::Dotted(d, at + testing::rfDstAddr), AddressToStr(dst)) << f.Name;
    EXPECT_EQ(Be16(d, at + testing::rfSrcPort), f.SourcePort.RandomValue() & 0xFFFF) << f.Name;
    EXPECT_EQ(Be16(d, at + testing::rfDstPort), f.DestPort.RandomValue() & 0xFFFF) << f.Name;
    // Cut to the byte the record holds before it is compared with 6, so the flags follow the
    // protocol on the wire. 0x1B is FIN, SYN, PSH and ACK together.
    const std::uint32_t protocol = f.Protocol.RandomValue() & 0xFF;
    EXPECT_EQ(d[at + testing::rfProt], protocol) << f.Name;
    EXPECT_EQ(d[at + testing::rfTcpFlags], protocol == 6 ? 0x1B : 0) << f.Name;
    // Takes one draw whichever size results; the maximum comes up once in oneIn times on average.
    const auto spike = [&f](std::uint64_t oneIn) {
      return RandomBelow(oneIn) == 0 ? f.Size.MaxValue : f.Size.MinValue;
    };
    // Only spRandom updates the carried size. The sinus pattern and the numbers outside 0 to 3
    // take no draw for the size, even when the flow gives a range.
    std::uint32_t octets = carried;
    if (f.Pattern == spRandom) octets = carried = f.Size.RandomValue();
    if (f.Pattern == spSinus) octets = f.Size.MinValue;  // t is 0: the clocks are both 0
    if (f.Pattern == spSpikesFew) octets = spike(100);
    if (f.Pattern == spSpikesMany) octets = spike(10);
    EXPECT_EQ(Be32(d, at + testing::rfDOctets), octets) << f.Name;
    // Only a range is drawn. Otherwise the count is the octets divided by 1500, rounded up: 1500
    // gives 1, 1501 gives 2 and 0 gives 0. The largest size here, 2,000,000,000, leaves room for
    // the added 1499 in 32 bits.
    const std::uint32_t packets = f.HasPackets && f.Packets.Kind == nvkRange
                                      ? f.Packets.RandomValue()
                                      : (octets + 1499) / 1500;
    EXPECT_EQ(Be32(d, at + testing::rfDPkts), packets) << f.Name;
  }
  EXPECT_EQ(RandomBelow(UINT64_MAX), after) << "the packet took a different number of draws";
}

// "Afterwards" means after the count, not after the lock is released: both callbacks must find the
// lock held, and the clock must be read exactly once.
TEST(NetFlowPacket, CountsUnderTheLockAndReadsTheClockOnceAfterwards) {
  TSimFlowList list;
  AddFlow(list, "a,1,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,0,1");
  AddFlow(list, "b,0,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,0,1");
  AddFlow(list, "c,1,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,0,1");
  std::vector<std::string> events;
  std::vector<std::uint8_t> d;
  const std::uint32_t n = AssembleNetFlowV5Packet(
      list, 7,
      [&] {
        events.push_back(LockIsFree(list.Lock) ? "clock, unlocked" : "clock");
        return TTickReading{77, 0, 0};
      },
      [&](std::uint32_t counted) {
        events.push_back((LockIsFree(list.Lock) ? "counted, unlocked " : "counted ") +
                         std::to_string(counted));
      },
      d);
  // The disabled flow is left out of both the returned count and the one given to the callback.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(events, (std::vector<std::string>{"counted 2", "clock"}));
  EXPECT_TRUE(LockIsFree(list.Lock));
  EXPECT_EQ(Be32(d, 4), 77u);
  EXPECT_EQ(Be32(d, 16), 7u);
}

TEST(NetFlowPacket, AFailureLeavesTheBufferAsItWasAndTheLockFree) {
  TSimFlowList list;
  AddFlow(list, "a,1,tcp,10.0.0.1,1,10.0.0.2,2,-60,0,0,1");
  // Bytes already in the buffer show that a failure neither empties it nor leaves part of a packet
  // behind. The clock throws after the flows are counted, while the lock is held, so the lock must
  // be released as the exception passes.
  std::vector<std::uint8_t> d = {1, 2, 3};
  EXPECT_THROW(
      AssembleNetFlowV5Packet(
          list, 0, []() -> TTickReading { throw std::runtime_error("no clock"); }, nullptr, d),
      std::runtime_error);
  EXPECT_EQ(d, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(LockIsFree(list.Lock));
}

TEST(NetFlowPacket, AppendsAndReusesTheCallersBuffer) {
  TSimFlowList list;
  for (int i = 0; i < 30; ++i) AddFlow(list, "a,1,tcp,10.0.0.*,1,10.0.0.2,2,-60,0,0,1-100");
  std::vector<std::uint8_t> d = {9, 9};
  AssembleNetFlowV5Packet(list, 0, TTickReading{}, d);
  ASSERT_EQ(d.size(), 2 + NetFlowV5PacketSize(30));
  EXPECT_EQ(d[0], 9);
  EXPECT_EQ(d[1], 9);
  EXPECT_EQ(Be16(d, 2 + 2), 30);  // the header follows what was there

  // The assembler appends, so a caller who reuses a buffer has to clear it before each packet.
  d.clear();
  AssembleNetFlowV5Packet(list, 0, TTickReading{}, d);
  // clear() keeps the vector's capacity and 30 records always take 1,464 bytes, so the address
  // must stay the same. It would change if the packet were built in another vector and moved into
  // this one.
  const std::uint8_t* storage = d.data();
  for (int i = 0; i < 10; ++i) {
    d.clear();
    AssembleNetFlowV5Packet(list, 0, TTickReading{}, d);
    EXPECT_EQ(d.data(), storage) << "packet " << i << " reallocated the buffer";
  }
}

}  // namespace
}  // namespace vandrel
