// The runs whose datagrams are kept as golden fixtures (tests/engine/golden/<Name>.hex).
//
// Each scenario is one run of one sender thread: a setup as a .vdx text, and what vandrel-send's
// command line would add to it. The fixtures hold the datagrams the sender of commit b64b80a
// handed to its sockets for these runs, on the virtual clock that README.md beside this file
// describes, so that a rebuilt sender can be held to the same bytes. Plain C++ with standard
// types only: any engine's test can include it.
//
// How a scenario becomes a run (as vandrel-send does it):
//   - the setup is read as a simulation file; the collector is a loopback receiver (its address
//     and port are in no datagram);
//   - every field below is given as the command-line option named beside it;
//   - RandSeed(Seed) right before the run starts, and Seed is also the faults' seed;
//   - one thread; no --rate, no --seconds: the run ends after MaxPackets datagrams (counted as
//     --packets counts them: dropped ones included, duplicates once).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vandrel::golden {

struct TGoldenScenario {
  std::string_view Name;            // the fixture is <Name>.hex
  std::string_view Setup;           // the .vdx text
  std::string_view Format;          // --format: "v5", "v9" or "ipfix"
  std::int32_t Exporters = 1;       // --exporters
  std::uint64_t Seed = 1;           // --seed
  std::uint64_t MaxPackets = 200;   // --packets
  std::int32_t SpeedMode = 3;       // --mode: 3 sends in batches without a wait; 0 one by one
  std::int32_t Interval = 0;        // --speed: with mode 0, 0 yields before every pass
  std::size_t MaxDatagram = 1400;   // --max-datagram
  std::uint32_t DomainId = 0;       // --domain-id
  std::uint32_t TemplatePackets = 20;  // --template-packets
  std::uint32_t TemplateSeconds = 30;  // --template-seconds
  double Drop = 0;                  // --drop
  double Duplicate = 0;             // --duplicate
  double Reorder = 0;               // --reorder
  double RebootSeconds = 0;         // --reboot-every
  bool TemplatesLate = false;       // --template-late
};

// IPv4 flows: TCP, UDP and ICMP, Random sizes, one with a Packets count and one with a range of
// them, one disabled.
inline constexpr std::string_view Ipv4Setup = R"([system]
collector=127.0.0.1
collectorport=2055
speed=0
speedmode=3

[flows]
Web,1,TCP,192.168.10.2-254,1024-65535,172.16.0.80,80-443,-3,0,0,500-20000
DNS,1,UDP,192.168.10.2-254,1024-65535,172.16.0.53,53,-1,0,0,60-120,1
Ping,1,ICMP,192.168.10.*,0,172.16.0.1,2048,-2,-1,0,84
Off,0,UDP,192.168.10.9,123,172.16.0.123,123,-1,0,0,76
Bulk,1,TCP,198.51.100.1-9,1024-2048,203.0.113.7,22,-4,-2,0,1000-90000,5-40
)";

// The size patterns over a period of one second, so that Sinus swings within a run.
inline constexpr std::string_view PatternSetup = R"([system]
collector=127.0.0.1
collectorport=2055
speed=0
speedmode=3
patternperiod=1

[flows]
Sinus,1,TCP,192.168.20.1-50,1024-65535,172.16.1.10,443,-2,0,1,1000-9000
Spikes few,1,UDP,192.168.20.1-50,5000-5100,172.16.1.11,514,-1,0,2,100-60000
Spikes many,1,TCP,192.168.20.1-50,1024-65535,172.16.1.12,8080,-3,-1,3,200-30000,2-9
Random,1,UDP,192.168.20.*,1024-65535,172.16.1.13,161,-1,0,0,70-700
)";

// IPv6 flows alone (v9 and IPFIX): template 257 only in data sets.
inline constexpr std::string_view Ipv6Setup = R"([system]
collector=127.0.0.1
collectorport=2055
speed=0
speedmode=3

[flows]
Web6,1,TCP,2001:db8:10::2-ff,1024-65535,2001:db8:20::80,443,-3,0,0,800-150000
DNS6,1,UDP,2001:db8:10::2-ff,1024-65535,2001:db8:20::53,53,-1,0,0,60-120,1
Ping6,1,58,2001:db8:10::2-ff,0,2001:db8:20::1,32768,-2,0,0,104
)";

// IPv4 and IPv6 flows in turn, so that data sets of 256 and 257 alternate within a datagram.
inline constexpr std::string_view MixedSetup = R"([system]
collector=127.0.0.1
collectorport=2055
speed=0
speedmode=3

[flows]
Web,1,TCP,192.168.10.2-254,1024-65535,172.16.0.80,443,-3,0,0,800-150000
DNS,1,UDP,192.168.10.2-254,1024-65535,172.16.0.53,53,-1,0,0,60-120,1
Web6,1,TCP,2001:db8:10::2-ff,1024-65535,2001:db8:20::80,443,-3,0,0,800-150000
Ping,1,ICMP,192.168.10.*,0,172.16.0.1,2048,-2,-1,0,84
Ping6,1,58,2001:db8:10::2-ff,0,2001:db8:20::1,32768,-2,0,0,104
DNS6,1,UDP,2001:db8:10::2-ff,1024-65535,2001:db8:20::53,53,-1,0,0,60-120,1
Sinus6,1,TCP,2001:db8:*::1-ff,1024-65535,2001:db8:20::443,443,-2,0,1,1000-9000,3-30
Spikes,1,UDP,192.168.30.1-20,1024-65535,172.16.2.1,514,-1,0,3,100-60000
)";

// More flows than a small datagram holds: a pass goes out in several datagrams.
inline constexpr std::string_view SplitSetup = R"([system]
collector=127.0.0.1
collectorport=2055
speed=0
speedmode=3

[flows]
Web,1,TCP,192.168.10.2-254,1024-65535,172.16.0.80,443,-3,0,0,800-150000
DNS,1,UDP,192.168.10.2-254,1024-65535,172.16.0.53,53,-1,0,0,60-120,1
Web6,1,TCP,2001:db8:10::2-ff,1024-65535,2001:db8:20::80,443,-3,0,0,800-150000
Web6 b,1,TCP,2001:db8:11::2-ff,1024-65535,2001:db8:20::81,8443,-2,0,0,800-15000
Ping,1,ICMP,192.168.10.*,0,172.16.0.1,2048,-2,-1,0,84
Mail,1,TCP,198.51.100.1-9,1024-65535,203.0.113.25,25,-4,-1,0,1500-80000
Ping6,1,58,2001:db8:10::2-ff,0,2001:db8:20::1,32768,-2,0,0,104
NTP,1,UDP,192.168.10.2-254,123,172.16.0.123,123,-1,0,2,76-900
DNS6,1,UDP,2001:db8:10::2-ff,1024-65535,2001:db8:20::53,53,-1,0,0,60-120,1
Syslog,1,UDP,192.168.30.1-20,1024-65535,172.16.2.1,514,-1,0,3,100-60000
)";

inline constexpr std::array Scenarios{
    // NetFlow v5
    TGoldenScenario{.Name = "v5-ipv4-batched", .Setup = Ipv4Setup, .Format = "v5", .Seed = 11},
    TGoldenScenario{.Name = "v5-ipv4-paced", .Setup = Ipv4Setup, .Format = "v5", .Seed = 12,
                    .MaxPackets = 150, .SpeedMode = 0},
    TGoldenScenario{.Name = "v5-patterns", .Setup = PatternSetup, .Format = "v5", .Seed = 13,
                    .MaxPackets = 300},
    TGoldenScenario{.Name = "v5-exporters3", .Setup = Ipv4Setup, .Format = "v5", .Exporters = 3,
                    .Seed = 14, .MaxPackets = 240, .DomainId = 7},
    TGoldenScenario{.Name = "v5-drop", .Setup = Ipv4Setup, .Format = "v5", .Seed = 15,
                    .Drop = 0.1},
    TGoldenScenario{.Name = "v5-duplicate", .Setup = Ipv4Setup, .Format = "v5", .Seed = 16,
                    .Duplicate = 0.1},
    TGoldenScenario{.Name = "v5-reorder", .Setup = Ipv4Setup, .Format = "v5", .Seed = 17,
                    .SpeedMode = 0, .Reorder = 0.2},
    TGoldenScenario{.Name = "v5-reboot", .Setup = Ipv4Setup, .Format = "v5", .Seed = 18,
                    .MaxPackets = 180, .SpeedMode = 0, .RebootSeconds = 0.05},
    TGoldenScenario{.Name = "v5-faults-all", .Setup = Ipv4Setup, .Format = "v5", .Exporters = 3,
                    .Seed = 19, .MaxPackets = 240, .Drop = 0.1, .Duplicate = 0.1,
                    .Reorder = 0.2, .RebootSeconds = 0.05},

    // NetFlow v9
    TGoldenScenario{.Name = "v9-ipv4-batched", .Setup = Ipv4Setup, .Format = "v9", .Seed = 21},
    TGoldenScenario{.Name = "v9-ipv4-paced", .Setup = Ipv4Setup, .Format = "v9", .Seed = 22,
                    .MaxPackets = 150, .SpeedMode = 0},
    TGoldenScenario{.Name = "v9-ipv6-batched", .Setup = Ipv6Setup, .Format = "v9", .Seed = 23,
                    .TemplatePackets = 5, .TemplateSeconds = 0},
    TGoldenScenario{.Name = "v9-mixed-paced", .Setup = MixedSetup, .Format = "v9", .Seed = 24,
                    .SpeedMode = 0, .DomainId = 500},
    TGoldenScenario{.Name = "v9-patterns", .Setup = PatternSetup, .Format = "v9", .Seed = 25,
                    .MaxPackets = 300},
    TGoldenScenario{.Name = "v9-exporters3", .Setup = MixedSetup, .Format = "v9", .Exporters = 3,
                    .Seed = 26, .MaxPackets = 240, .DomainId = 100},
    TGoldenScenario{.Name = "v9-split-batched", .Setup = SplitSetup, .Format = "v9", .Seed = 27,
                    .MaxPackets = 250, .MaxDatagram = 300},
    TGoldenScenario{.Name = "v9-split-paced", .Setup = SplitSetup, .Format = "v9", .Seed = 28,
                    .MaxPackets = 250, .SpeedMode = 0, .MaxDatagram = 400},
    TGoldenScenario{.Name = "v9-drop", .Setup = MixedSetup, .Format = "v9", .Seed = 29,
                    .Drop = 0.1},
    TGoldenScenario{.Name = "v9-duplicate", .Setup = MixedSetup, .Format = "v9", .Seed = 30,
                    .SpeedMode = 0, .Duplicate = 0.1},
    TGoldenScenario{.Name = "v9-reorder", .Setup = MixedSetup, .Format = "v9", .Seed = 31,
                    .Reorder = 0.2},
    TGoldenScenario{.Name = "v9-reboot", .Setup = MixedSetup, .Format = "v9", .Seed = 32,
                    .MaxPackets = 180, .SpeedMode = 0, .RebootSeconds = 0.05},
    TGoldenScenario{.Name = "v9-template-late", .Setup = MixedSetup, .Format = "v9", .Seed = 33,
                    .MaxPackets = 100, .TemplatesLate = true},
    TGoldenScenario{.Name = "v9-faults-all", .Setup = SplitSetup, .Format = "v9", .Exporters = 3,
                    .Seed = 34, .MaxPackets = 300, .MaxDatagram = 400, .DomainId = 9,
                    .Drop = 0.1, .Duplicate = 0.1, .Reorder = 0.2, .RebootSeconds = 0.05,
                    .TemplatesLate = true},

    // IPFIX
    TGoldenScenario{.Name = "ipfix-ipv4-batched", .Setup = Ipv4Setup, .Format = "ipfix",
                    .Seed = 41},
    TGoldenScenario{.Name = "ipfix-ipv4-paced", .Setup = Ipv4Setup, .Format = "ipfix",
                    .Seed = 42, .MaxPackets = 150, .SpeedMode = 0},
    TGoldenScenario{.Name = "ipfix-ipv6-paced", .Setup = Ipv6Setup, .Format = "ipfix",
                    .Seed = 43, .SpeedMode = 0, .TemplatePackets = 0, .TemplateSeconds = 0},
    TGoldenScenario{.Name = "ipfix-mixed-batched", .Setup = MixedSetup, .Format = "ipfix",
                    .Seed = 44, .DomainId = 70000},
    TGoldenScenario{.Name = "ipfix-patterns", .Setup = PatternSetup, .Format = "ipfix",
                    .Seed = 45, .MaxPackets = 300, .SpeedMode = 0},
    TGoldenScenario{.Name = "ipfix-exporters3", .Setup = MixedSetup, .Format = "ipfix",
                    .Exporters = 3, .Seed = 46, .MaxPackets = 240, .SpeedMode = 0,
                    .DomainId = 100},
    TGoldenScenario{.Name = "ipfix-split-batched", .Setup = SplitSetup, .Format = "ipfix",
                    .Seed = 47, .MaxPackets = 250, .MaxDatagram = 320},
    TGoldenScenario{.Name = "ipfix-split-paced", .Setup = SplitSetup, .Format = "ipfix",
                    .Seed = 48, .MaxPackets = 250, .SpeedMode = 0, .MaxDatagram = 500},
    TGoldenScenario{.Name = "ipfix-drop", .Setup = MixedSetup, .Format = "ipfix", .Seed = 49,
                    .SpeedMode = 0, .Drop = 0.1},
    TGoldenScenario{.Name = "ipfix-duplicate", .Setup = MixedSetup, .Format = "ipfix",
                    .Seed = 50, .Duplicate = 0.1},
    TGoldenScenario{.Name = "ipfix-reorder", .Setup = MixedSetup, .Format = "ipfix", .Seed = 51,
                    .SpeedMode = 0, .Reorder = 0.2},
    TGoldenScenario{.Name = "ipfix-reboot", .Setup = MixedSetup, .Format = "ipfix", .Seed = 52,
                    .MaxPackets = 180, .RebootSeconds = 0.05},
    TGoldenScenario{.Name = "ipfix-template-late", .Setup = MixedSetup, .Format = "ipfix",
                    .Seed = 53, .MaxPackets = 100, .SpeedMode = 0, .TemplatesLate = true},
    TGoldenScenario{.Name = "ipfix-faults-all", .Setup = SplitSetup, .Format = "ipfix",
                    .Exporters = 3, .Seed = 54, .MaxPackets = 300, .MaxDatagram = 500,
                    .DomainId = 9, .Drop = 0.1, .Duplicate = 0.1, .Reorder = 0.2,
                    .RebootSeconds = 0.05, .TemplatesLate = true},
};

}  // namespace vandrel::golden
