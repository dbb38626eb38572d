#include "flows/simflow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "flows/simfile.h"
#include "values/errors.h"

namespace vandrel {
namespace {

// Eleven fields in file order: name, enabled, protocol, source address and port, destination
// address and port, from, to, pattern, size. The twelfth, Packets, is absent because a new flow
// has none. It must match what a default-constructed TSimFlow prints, so changing a default means
// changing this line too.
constexpr const char* kDefaultLine = "New,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000";

// Loads into a fresh flow on each call, so the result depends on the text alone and not on a line
// loaded earlier.
std::string LineOf(std::string_view text) {
  TSimFlow flow;
  flow.LoadFromString(text);
  return flow.SaveToString();
}

// Reads through a const reference and so uses the const overload of Flows. The names come out in
// index order, which lets one comparison check both count and order.
std::vector<std::string> Names(const TSimFlowList& list) {
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) {
    names.push_back(list.Flows(i).Name);
  }
  return names;
}

// Every field but the name stays at its default. The flow is returned as a unique_ptr because the
// list's Add takes ownership.
std::unique_ptr<TSimFlow> NamedFlow(const std::string& name) {
  auto flow = std::make_unique<TSimFlow>();
  flow->Name = name;
  return flow;
}

// Numbers are held as ranges: the protocol TCP is a range whose lower end is 6, and a single port
// has the same value at both ends. The printed line at the end covers the fields that are not
// checked one by one.
TEST(SimFlow, StartsWithTheDefaults) {
  TSimFlow flow;
  EXPECT_EQ(flow.Name, "New");
  EXPECT_TRUE(flow.Enabled);
  EXPECT_EQ(flow.Protocol.Kind, nvkRange);
  EXPECT_EQ(flow.Protocol.MinValue, 6u);
  EXPECT_EQ(flow.SourceIp.Kind, nvkIp);
  EXPECT_EQ(flow.DestIp.GetText(), "10.0.0.2");
  EXPECT_EQ(flow.SourcePort.MinValue, 1000u);
  EXPECT_EQ(flow.DestPort.MaxValue, 80u);
  EXPECT_EQ(flow.FlowFrom, -60);
  EXPECT_EQ(flow.FlowTo, 0);
  EXPECT_EQ(flow.Pattern, 0);
  EXPECT_EQ(flow.Size.MinValue, 1000u);
  EXPECT_FALSE(flow.HasPackets);
  EXPECT_EQ(flow.PacketsText(), "");
  EXPECT_EQ(flow.SaveToString(), kDefaultLine);
}

// Each field differs from its default, so a field that the loader skipped would show. UDP becomes
// 17, the address with a span and a star becomes an IP range, the one with /16 a subnet, and
// 60-1500 sets 1500 as the upper size.
TEST(SimFlow, LoadsEveryFieldOfALine) {
  TSimFlow flow;
  flow.LoadFromString("Web Out,0,UDP,192.168.1-3.*,1024-65535,10.1.0.0/16,53,-300,-5,2,60-1500");
  EXPECT_EQ(flow.Name, "Web Out");
  EXPECT_FALSE(flow.Enabled);
  EXPECT_EQ(flow.Protocol.MinValue, 17u);
  EXPECT_EQ(flow.SourceIp.Kind, nvkIpRange);
  EXPECT_EQ(flow.SourcePort.MinValue, 1024u);
  EXPECT_EQ(flow.SourcePort.MaxValue, 65535u);
  EXPECT_EQ(flow.DestIp.Kind, nvkSubnet);
  EXPECT_EQ(flow.DestPort.MinValue, 53u);
  EXPECT_EQ(flow.FlowFrom, -300);
  EXPECT_EQ(flow.FlowTo, -5);
  EXPECT_EQ(flow.Pattern, 2);
  EXPECT_EQ(flow.Size.MaxValue, 1500u);
}

// Lines in the printed form read back to the same line.
TEST(SimFlow, PrintedLinesReadBackUnchanged) {
  // Each line is already in the printed form, with protocol names in capitals and ranges in
  // ascending order. The Ping line holds both 32-bit limits with the start after the end: these
  // two fields are separate integers and are not put in order, while the ends of a range such as
  // 9-3 are.
  const char* lines[] = {
      kDefaultLine,
      "Web Out,0,UDP,192.168.1-3.*,1024-65535,10.1.0.0/16,53,-300,-5,2,60-1500",
      "Ping,1,ICMP,10.0.0.1 ;gw,0,any,2048,2147483647,-2147483648,3,84",
      "OSPF,1,OSPFIGP,10.0.0.0/255.0.255.0,any,none,6-17,0,0,0,none",
      "Odd proto,1,47,10.0.0.1,1,10.0.0.2,2,0,0,0,0",
      "Mixed Case Name,1,6-17,router1,1-2,10.0.*.1-5,3,1,1,1,1",
      // The twelfth field, Packets, as a range, a single number, "any" and "none".
      "Web,1,TCP,192.168.1.2-254,1024-65535,10.0.0.80,443,-60,0,0,800-150000,2-120",
      "DNS,1,UDP,10.0.0.1,53,10.0.0.2,53,-5,0,0,60-120,1",
      "Any,0,TCP,10.0.0.1,1,10.0.0.2,2,0,0,1,100-200,any",
      "None,0,TCP,10.0.0.1,1,10.0.0.2,2,0,0,2,100-200,none",
      "Zero,1,TCP,10.0.0.1,1,10.0.0.2,2,0,0,3,0,0",
  };
  for (const char* line : lines) {
    EXPECT_EQ(LineOf(line), line) << line;
  }
}

// IPv6 texts hold no comma, so they take one field each like any address.
TEST(SimFlow, Ipv6LinesReadBackUnchanged) {
  const char* lines[] = {
      "v6,1,UDP,2001:db8::1,1024-65535,2001:db8:0:12::/64,53,-60,0,0,100",
      "v6 ranges,1,TCP,2001:db8:*::1-ff ;lab,1000,::ffff:10.0.0.1,80,-5,0,0,1500",
      "mixed,0,47,10.0.0.1,1,::/0 ;all,2,0,0,0,0",
  };
  for (const char* line : lines) {
    EXPECT_EQ(LineOf(line), line) << line;
  }
  TSimFlow flow;
  flow.LoadFromString(lines[1]);
  EXPECT_EQ(flow.SourceIp.Kind, nvkIp6Range);
  EXPECT_EQ(flow.SourceIp.Comment, "lab");
  EXPECT_EQ(flow.DestIp.Kind, nvkIp6);
  EXPECT_EQ(flow.DestPort.MinValue, 80u);
  // Upper-case hex is read like any value text and printed in lower case.
  EXPECT_EQ(LineOf("n,1,tcp,2001:DB8::A,1,FE80::/10,2,0,0,0,0"),
            "n,1,TCP,2001:db8::a,1,fe80::/10,2,0,0,0,0");
}

TEST(SimFlow, FlowLineEdgeCases) {
  struct Case {
    const char* line;
    const char* printed;
  } cases[] = {
      // Every comma ends a field: the name's comma shifts all later fields to the right, the
      // eleventh field's text becoming Packets, and what follows the twelfth comma is lost.
      {"a,b,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000",
       "a,0,ICMP,tcp,0,,0,80,-60,0,0,1000"},
      // A comma inside a comment splits the field as well.
      {"c,1,TCP,10.0.0.1 ;x,y,1000,10.0.0.2,80,-60,0,0,1000",
       "c,1,TCP,10.0.0.1 ;x,0,,0,80,-60,0,0,1000"},
      // A twelfth field that is empty or blank gives no Packets: the line prints with eleven.
      {"e,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,100,", "e,1,TCP,10.0.0.1,1,10.0.0.2,2,0,0,0,100"},
      {"e,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,100, \t", "e,1,TCP,10.0.0.1,1,10.0.0.2,2,0,0,0,100"},
      {"e,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,100,,7", "e,1,TCP,10.0.0.1,1,10.0.0.2,2,0,0,0,100"},
      // Any other text gives Packets, read like Size: lower-cased, ordered, numbers or nothing.
      {"e,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,100,9-3", "e,1,TCP,10.0.0.1,1,10.0.0.2,2,0,0,0,100,3-9"},
      {"e,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,100, 5", "e,1,TCP,10.0.0.1,1,10.0.0.2,2,0,0,0,100,5"},
      {"e,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,100,ANY", "e,1,TCP,10.0.0.1,1,10.0.0.2,2,0,0,0,100,any"},
      {"e,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,100,x", "e,1,TCP,10.0.0.1,1,10.0.0.2,2,0,0,0,100,0"},
      {"e,1,tcp,10.0.0.1,1,10.0.0.2,2,0,0,0,100,4,extra",
       "e,1,TCP,10.0.0.1,1,10.0.0.2,2,0,0,0,100,4"},
      // Missing fields are the empty text.
      {"web", "web,0,0,,0,,0,0,0,0,0"},
      {"", ",0,0,,0,,0,0,0,0,0"},
      {"web,1,udp", "web,1,UDP,,0,,0,0,0,0,0"},
      // Value texts are read lower-cased: protocol names, host names and comments.
      {"n,1,TCP,10.0.0.1 ;Web,1000,ROUTER1;DNS,80,0,0,0,1000",
       "n,1,TCP,10.0.0.1 ;web,1000,router1 ;dns,80,0,0,0,1000"},
      {"n,1,Udp,10.0.0.1,1000,10.0.0.2,80,0,0,0,1000", "n,1,UDP,10.0.0.1,1000,10.0.0.2,80,0,0,0,1000"},
      // The name keeps its letter case and its blanks.
      {"  My FLOW  ,1,tcp,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000",
       "  My FLOW  ,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000"},
      // An address the parser rejects prints as nothing.
      {"x,1,tcp,10.0.0.1,1000,10.0.0.256,80,-60,0,0,1000", "x,1,TCP,10.0.0.1,1000,,80,-60,0,0,1000"},
  };
  for (const auto& c : cases) {
    // The quotes in the message make leading and trailing blanks visible.
    EXPECT_EQ(LineOf(c.line), c.printed) << "line: '" << c.line << "'";
  }
}

// The more fields after the twelfth: kept as written, an empty twelfth field before them when
// the flow has no Packets, and read into their values.
TEST(SimFlow, MoreFieldsReadBackUnchangedAndSayTheirValues) {
  // Holds exactly eleven fields, so in base + ",,in=3" the first comma ends Size, the second ends
  // an empty Packets, and in=3 is the thirteenth field.
  const std::string base = "e,1,TCP,10.0.0.1,1,10.0.0.2,2,0,0,0,100";
  const struct {
    std::string Line;
    std::string Printed;  // empty: the line itself
  } cases[] = {
      {base + ",,in=3,out=5", ""},
      {base + ",2-9,vlan=100,nat=1,xsrc=198.51.100.7", ""},
      {base + ",,mpls=16001:5:0,bogus=1", ""},  // unknown names are kept (and refused at a run)
      {base + ",7,x,sas=64512,,y", base + ",7,sas=64512"},  // other fields are ignored
      {base + ",,IN=3", base + ",,in=3"},                   // lower-cased as every field
      {base + ",,", base},                                  // nothing after the twelfth
      {base + ",,x", base},
  };
  for (const auto& c : cases) {
    const std::string& printed = c.Printed.empty() ? c.Line : c.Printed;
    EXPECT_EQ(LineOf(c.Line), printed) << c.Line;
    // The printed form must be stable: loading it once more may not change it, even where the
    // first load dropped or lower-cased something.
    EXPECT_EQ(LineOf(printed), printed) << c.Line;
  }

  TSimFlow flow;
  flow.LoadFromString(base + ",,in=3,vlan=100,mpls=16001:5:0,direction=out,app=3:80,"
                             "nexthop=10.0.0.254,xdst=203.0.113.9,in=7");
  // Fatal on purpose, since the checks below dereference More.
  ASSERT_NE(flow.More, nullptr);
  EXPECT_FALSE(flow.HasPackets);
  EXPECT_EQ(flow.More->Problem, std::nullopt);
  EXPECT_EQ(flow.More->Number(ffInput), 7u);  // the later of two
  EXPECT_EQ(flow.More->Number(ffVlan), 100u);
  // The three parts of mpls are packed into one number: the last takes the lowest bit, the middle
  // one the three bits above it, and the label the rest. For 16001:5:0 that is 256016 + 10 + 0 =
  // 256026. FlowFieldValueText has to undo this packing to give the text back.
  EXPECT_EQ(flow.More->Number(ffMpls), 16001u << 4 | 5u << 1 | 0u);
  EXPECT_EQ(flow.More->Number(ffDirection), 1u);
  // The part before the colon goes above the low 24 bits: 3:80 becomes 50331648 + 80 = 50331728.
  EXPECT_EQ(flow.More->Number(ffApplication), 3u << 24 | 80u);
  EXPECT_EQ(FlowFieldValueText(*flow.More, ffNextHop), "10.0.0.254");
  EXPECT_EQ(FlowFieldValueText(*flow.More, ffPostNatDest), "203.0.113.9");
  EXPECT_EQ(FlowFieldValueText(*flow.More, ffMpls), "16001:5:0");
  EXPECT_TRUE(flow.More->OwnTemplate(false));
  EXPECT_FALSE(flow.More->Has(ffOutput));

  // Fields that 256 and 257 carry take a template of their own only in v9 and above 65535.
  flow.LoadFromString(base + ",,in=3,sas=70000");
  // The argument selects v9. 70000 does not fit in 16 bits, so the same flow needs its own
  // template with true but not with false.
  EXPECT_FALSE(flow.More->OwnTemplate(false));
  EXPECT_TRUE(flow.More->OwnTemplate(true));
  // The boundary itself: 65535 is the largest 16-bit value and still needs no template of its own.
  flow.LoadFromString(base + ",,in=3,sas=65535");
  EXPECT_FALSE(flow.More->OwnTemplate(true));
  // A line without them leaves none behind.
  flow.LoadFromString(base);
  // The same object held More a moment ago, so this shows that a load clears it instead of merging
  // into it.
  EXPECT_EQ(flow.More, nullptr);
  EXPECT_EQ(flow.SaveToString(), base);
}

// Enterprise elements keep the case of their strings through a load and a save (their names are
// lower-cased), and read into their PEN, ID, length and values; the same element given twice
// takes the later value at the place of the first.
TEST(SimFlow, EnterpriseElementsKeepTheirStringsAndSayTheirValues) {
  const std::string base = "e,1,TCP,10.0.0.1,1,10.0.0.2,2,0,0,0,100";
  TSimFlow flow;
  flow.LoadFromString(base + ",,E32473.7=S:Ge-0/0/1| Uplink A,in=3,e9.12=u4:100-199,"
                             "e32473.7=s:Ge-0/0/1|Uplink B,e6871.3=s16:Fixed,VLAN=5");
  EXPECT_EQ(flow.SaveToString(), base + ",,e32473.7=S:Ge-0/0/1| Uplink A,in=3,e9.12=u4:100-199,"
                                        "e32473.7=s:Ge-0/0/1|Uplink B,e6871.3=s16:Fixed,vlan=5");
  ASSERT_NE(flow.More, nullptr);
  EXPECT_EQ(flow.More->Problem, std::nullopt);
  ASSERT_EQ(flow.More->Enterprise.size(), 3u);
  const TEnterpriseField& strings = flow.More->Enterprise[0];
  EXPECT_EQ(strings.Pen, 32473u);
  EXPECT_EQ(strings.Id, 7u);
  EXPECT_EQ(strings.Length, VariableFieldLength);
  EXPECT_TRUE(strings.Text);
  EXPECT_EQ(strings.Strings, (std::vector<std::string>{"Ge-0/0/1", "Uplink B"}));
  EXPECT_EQ(strings.MaxSize(), 9u);  // one length octet and the longest string
  const TEnterpriseField& number = flow.More->Enterprise[1];
  EXPECT_EQ(number.Pen, 9u);
  EXPECT_EQ(number.Length, 4u);
  EXPECT_FALSE(number.Text);
  EXPECT_EQ(number.Min, 100u);
  EXPECT_EQ(number.Max, 199u);
  EXPECT_EQ(flow.More->Enterprise[2].Length, 16u);
  EXPECT_EQ(flow.More->Enterprise[2].Strings, std::vector<std::string>{"Fixed"});
  EXPECT_EQ(flow.More->Number(ffVlan), 5u);
  // A template of their own in IPFIX only: v9 carries none of them.
  flow.LoadFromString(base + ",,in=3,e9.1=u1:1");
  EXPECT_TRUE(flow.More->OwnTemplate(false));
  EXPECT_FALSE(flow.More->OwnTemplate(true));
  // The 3-octet length form from 255 octets on.
  flow.LoadFromString(base + ",,e1.1=s:" + std::string(254, 'a') + "|b");
  EXPECT_EQ(flow.More->Enterprise.at(0).MaxSize(), 255u);
  flow.LoadFromString(base + ",,e1.1=s:" + std::string(255, 'a'));
  EXPECT_EQ(flow.More->Enterprise.at(0).MaxSize(), 258u);
}

// A name that FlowFieldProblem lets through survives a save and an Open of the file; what it
// refuses would not.
TEST(SimFlow, FieldsRefuseWhatAFlowLineCannotHold) {
  // A comma would split the field, and a line break or NUL would cut the line short, so these are
  // refused everywhere. A semicolon is refused only in a name, and only as its first character
  // after blanks, because the name begins the line; "a;b" passes.
  const struct {
    std::string Text;
    bool NameProblem;   // as a name
    bool ValueProblem;  // as any other field
  } cases[] = {
      {"Web server", false, false},  {"a;b", false, false},     {"", false, false},
      {"80,443", true, true},        {",", true, true},         {"; note", true, false},
      {";", true, false},            {" \t;x", true, false},     {"x\ny", true, true},
      {"x\ry", true, true},          {std::string("x\0y", 3), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FlowFieldProblem(c.Text, true).has_value(), c.NameProblem) << c.Text;
    EXPECT_EQ(FlowFieldProblem(c.Text, false).has_value(), c.ValueProblem) << c.Text;
    // Refused names stop here, because only accepted ones are promised to survive the file. The
    // empty name is among the accepted, so a line that starts with a comma must still count as one
    // flow.
    if (c.NameProblem) continue;
    TSimFlowList list;
    TFlowListGuard lock(list.Lock);
    auto flow = std::make_unique<TSimFlow>();
    flow->Name = c.Text;
    list.Add(std::move(flow));
    TSimSettings settings;
    TSimFlowList read;
    // The file text is complete before the call starts, so settings can serve both as its source
    // and as the target of the read.
    ReadSimulationText(SimulationFileText(settings, list), settings, read);
    ASSERT_EQ(read.Count(), 1) << c.Text;
    EXPECT_EQ(std::as_const(read).Flows(0).SaveToString(), list.Flows(0).SaveToString()) << c.Text;
  }
  EXPECT_EQ(FlowFieldProblem("80,443", false),
            "A flow's fields cannot hold \",\": the file separates the fields with it.");
}

// The first line fills Packets with a range and a comment. After "x" the flow no longer prints
// Packets, so stale values there would not show in the line; its kind, upper end and comment are
// therefore checked directly.
TEST(SimFlow, LoadingALineResetsEveryField) {
  TSimFlow flow;
  flow.LoadFromString("Ping,1,ICMP,10.0.0.1,0,any,2048,-5,-1,3,84,1-2 ;echo");
  flow.LoadFromString("x");
  EXPECT_EQ(flow.SaveToString(), "x,0,0,,0,,0,0,0,0,0");
  EXPECT_FALSE(flow.HasPackets);
  EXPECT_EQ(flow.Packets.Kind, nvkNone);
  EXPECT_EQ(flow.Packets.MaxValue, 0u);
  EXPECT_EQ(flow.Packets.Comment, "");
}

// Packets is given by any text but blanks; "given" is what the line and the editor show.
TEST(SimFlow, PacketsAreGivenByTextThatIsNotBlank) {
  struct Case {
    const char* text;
    bool given;
    TQelNetValueKind kind;
    std::uint32_t min, max;
    const char* shown;
  } cases[] = {
      {"", false, nvkNone, 0, 0, ""},
      {" \t\r", false, nvkNone, 0, 0, ""},
      {"1", true, nvkRange, 1, 1, "1"},
      {"40-2", true, nvkRange, 2, 40, "2-40"},
      {"0", true, nvkRange, 0, 0, "0"},
      {"any", true, nvkAny, 0, 0, "any"},
      {"none", true, nvkNone, 0, 0, "none"},
      {" ", false, nvkNone, 0, 0, ""},
      {"abc", true, nvkRange, 0, 0, "0"},
  };
  for (const auto& c : cases) {
    TSimFlow flow;
    flow.SetPackets("7-9");  // whatever was given before does not matter
    flow.SetPackets(c.text);
    EXPECT_EQ(flow.HasPackets, c.given) << "'" << c.text << "'";
    EXPECT_EQ(flow.Packets.Kind, c.kind) << "'" << c.text << "'";
    // For "any" and "none" the table's zeros are not compared, as the bounds matter only for a
    // range or after a reset.
    if (c.kind == nvkRange || !c.given) {
      EXPECT_EQ(flow.Packets.MinValue, c.min) << "'" << c.text << "'";
      EXPECT_EQ(flow.Packets.MaxValue, c.max) << "'" << c.text << "'";
    }
    EXPECT_EQ(flow.PacketsText(), c.shown) << "'" << c.text << "'";
  }
}

// The field is compared as text, without trimming or number conversion, so " 1" and "01" leave the
// flow disabled just like "0".
TEST(SimFlow, EnabledOnlyForExactlyOne) {
  struct Case {
    const char* field;
    bool enabled;
  } cases[] = {{"1", true},   {"0", false},   {"", false},     {" 1", false}, {"1 ", false},
               {"01", false}, {"true", false}, {"yes", false}, {"2", false},  {"-1", false}};
  for (const auto& c : cases) {
    TSimFlow flow;
    flow.LoadFromString(std::string("n,") + c.field + ",tcp,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000");
    EXPECT_EQ(flow.Enabled, c.enabled) << "enabled field: '" << c.field << "'";
  }
}

// Leading blanks are accepted but trailing ones make the whole field 0. Hexadecimal may start with
// 0x, x or $, and $FFFFFFFF fills all 32 bits and reads as -1, while decimal 2147483648 is out of
// range and gives 0. A leading zero does not mean octal: "012" is 12.
TEST(SimFlow, IntegerFieldsUseTheNumberConversionWithDefaultZero) {
  struct Case {
    const char* field;
    std::int32_t value;
  } cases[] = {
      {"-60", -60},       {" -60", -60},       {"-60 ", 0},         {"0x1e", 30},
      {"0X1E", 30},       {"$ff", 255},        {"$FF", 255},        {"x10", 16},
      {"+5", 5},          {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"2147483648", 0},  {"12a", 0},          {"", 0},             {"-", 0},
      {"0x", 0},          {"012", 12},         {"$FFFFFFFF", -1},   {"1.5", 0},
  };
  for (const auto& c : cases) {
    // Each text is tried in all three integer fields. The others hold 7, so a value that landed in
    // the wrong field would be noticed.
    for (int position = 0; position < 3; ++position) {
      std::string fields[3] = {"7", "7", "7"};
      fields[position] = c.field;
      TSimFlow flow;
      flow.LoadFromString("n,1,tcp,10.0.0.1,1000,10.0.0.2,80," + fields[0] + "," + fields[1] +
                          "," + fields[2] + ",1000");
      const std::int32_t read[3] = {flow.FlowFrom, flow.FlowTo, flow.Pattern};
      // Positions 0 to 2 are reported as fields 8 to 10, counted from one.
      EXPECT_EQ(read[position], c.value) << "field " << 8 + position << ": '" << c.field << "'";
      EXPECT_EQ(flow.Size.MinValue, 1000u) << c.field;
    }
  }
}

// CR LF counts as one line end, and a lone CR or LF as one each. In "a\n\rb" the LF and CR are
// therefore two ends with an empty line between, and "a\r\r\nb" splits as CR, then CR LF. An end
// at the very end opens no further line. A NUL stops the reading, so the cases with one use string
// literals that keep their full length.
TEST(SimFlowList, LoadFromTextSplitsLines) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\n", {"a"}},
      {"a\r", {"a"}},
      {"\r\n", {""}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\nb\rc\r\nd\r\n", {"a", "b", "c", "d"}},
      {"\n\n", {"", ""}},
      {"a\0b\r\nc"s, {"a"}},
      {"a\r\n\0b"s, {"a"}},
      {"\0a"s, {}},
  };
  for (const auto& c : cases) {
    TSimFlowList list;
    TFlowListGuard lock(list.Lock);
    // Must be gone afterwards: loading replaces the list's contents and does not append.
    list.Add(NamedFlow("old"));
    list.LoadFromText(c.text);
    // Spells out the control characters, which would otherwise garble the failure message or be
    // invisible in it.
    std::string shown;
    for (char ch : c.text) {
      shown += ch == '\r' ? std::string("<CR>") : ch == '\n' ? std::string("<LF>")
                                                 : ch == '\0' ? std::string("<NUL>")
                                                              : std::string(1, ch);
    }
    EXPECT_EQ(Names(list), c.names) << "text: '" << shown << "'";
  }
}

TEST(SimFlowList, LoadFromTextStartsEachFlowFromTheDefaults) {
  TSimFlowList list;
  TFlowListGuard lock(list.Lock);
  // Leaves foreign addresses in the list, so that bytes carried over from this load into the next
  // would differ from the defaults checked below.
  list.LoadFromText("a,1,tcp,1.2.3.4,1000,9.9.9.9\r\n");
  // A host name keeps the address bytes held before; a failed address keeps those it did not
  // reach. Those bytes are the defaults' for every new flow, not the previous line's.
  list.LoadFromText("a\r\nb,1,udp,router1,1000,10.0.0.256,80\r\n");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Flows(0).SaveToString(), "a,0,0,,0,,0,0,0,0,0");
  const TSimFlow& b = list.Flows(1);
  EXPECT_EQ(b.SaveToString(), "b,1,UDP,router1,1000,,80,0,0,0,0");
  EXPECT_EQ(b.SourceIp.Address, (TQelIpBytes{10, 0, 0, 1}));
  EXPECT_EQ(b.DestIp.Address, (TQelIpBytes{10, 0, 0, 2}));
}

// An empty list gives empty text and not a lone line end. The last line is terminated too, which
// LoadFromText does not take for an additional empty flow.
TEST(SimFlowList, SaveToTextEndsEveryLineWithCrLf) {
  TSimFlowList list;
  TFlowListGuard lock(list.Lock);
  EXPECT_EQ(list.SaveToText(), "");
  list.Add(std::make_unique<TSimFlow>());
  EXPECT_EQ(list.SaveToText(), std::string(kDefaultLine) + "\r\n");
  list.Add(NamedFlow("Second"));
  // The non-const Flows returns a reference to the stored flow, so this edit shows up in the next
  // SaveToText.
  list.Flows(1).Enabled = false;
  EXPECT_EQ(list.SaveToText(), std::string(kDefaultLine) +
                                   "\r\nSecond,0,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000\r\n");

  TSimFlowList copy;
  // Each list has its own Lock, so the copy needs a second guard.
  TFlowListGuard copyLock(copy.Lock);
  copy.LoadFromText(list.SaveToText());
  EXPECT_EQ(copy.SaveToText(), list.SaveToText());
}

TEST(SimFlowList, AddDeleteAndClearKeepDisplayOrder) {
  TSimFlowList list;
  TFlowListGuard lock(list.Lock);
  EXPECT_EQ(list.Add(NamedFlow("a")), 0);
  EXPECT_EQ(list.Add(NamedFlow("b")), 1);
  EXPECT_EQ(list.Add(NamedFlow("c")), 2);
  TSimFlow* c = &list.Flows(2);
  list.Delete(1);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(&list.Flows(1), c) << "Flows answers the stored object itself";
  // Take hands the flow itself over; Insert puts it back where it was, or at either end.
  std::unique_ptr<TSimFlow> taken = list.Take(1);
  EXPECT_EQ(taken.get(), c);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a"}));
  list.Insert(0, std::move(taken));
  list.Insert(2, NamedFlow("e"));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"c", "a", "e"}));
  EXPECT_EQ(&list.Flows(0), c);
  EXPECT_THROW(list.Insert(4, NamedFlow("x")), EListError);
  EXPECT_THROW(list.Insert(-1, NamedFlow("x")), EListError);
  EXPECT_THROW(list.Insert(0, nullptr), EListError);
  EXPECT_THROW(list.Take(3), EListError);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"c", "a", "e"}));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Add(NamedFlow("d")), 0);
}

// Covers a negative index, the first index past the end (2 with two flows), one further out and
// the smallest 32-bit value. Both overloads of Flows and Delete must fail with the same message.
TEST(SimFlowList, IndexOutsideTheListFails) {
  TSimFlowList list;
  TFlowListGuard lock(list.Lock);
  list.Add(NamedFlow("a"));
  list.Add(NamedFlow("b"));
  const TSimFlowList& constList = list;
  for (int index : {-1, 2, 5, INT32_MIN}) {
    const std::string message = "List index out of bounds (" + std::to_string(index) + ")";
    // Written as try and catch because the message is compared as well as the type. ADD_FAILURE is
    // not fatal, so the remaining calls and indexes still run.
    try {
      list.Flows(index);
      ADD_FAILURE() << "Flows(" << index << ") did not fail";
    } catch (const EListError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    try {
      constList.Flows(index);
      ADD_FAILURE() << "const Flows(" << index << ") did not fail";
    } catch (const EListError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    try {
      list.Delete(index);
      ADD_FAILURE() << "Delete(" << index << ") did not fail";
    } catch (const EListError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // A failed Delete must leave the list as it was.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "b"}));

  TSimFlowList empty;
  TFlowListGuard emptyLock(empty.Lock);
  // With no flows even index 0 is out of range.
  EXPECT_THROW(empty.Flows(0), EListError);
}

// The null is refused on entry, before the list grows, so code that walks the list does not meet
// an empty entry.
TEST(SimFlowList, RefusesANullFlow) {
  TSimFlowList list;
  TFlowListGuard lock(list.Lock);
  try {
    list.Add(nullptr);
    ADD_FAILURE() << "Add(nullptr) did not fail";
  } catch (const EListError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid class typecast");
  }
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace vandrel
