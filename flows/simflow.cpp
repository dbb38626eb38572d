#include "flows/simflow.h"

#include "values/errors.h"
#include "flows/textlines.h"
#include "values/textutil.h"

namespace vandrel {

namespace {

// Takes the next comma-separated field off the front of rest. Every field but the name (and the
// values of enterprise elements, flows/flowfields.h) is lower-cased, so that the capitals the
// protocol printer writes can be read again.
std::string NextField(std::string_view& rest, bool lowerCase) {
  std::string_view field;
  if (const auto comma = rest.find(','); comma != std::string_view::npos) {
    field = rest.substr(0, comma);
    rest.remove_prefix(comma + 1);
  } else {
    // The last field leaves rest empty, as a trailing comma does; further calls then give empty
    // fields, so a short line needs no special case.
    field = rest;
    rest = {};
  }
  return lowerCase ? LowerCase(field) : std::string(field);
}

[[noreturn]] void IndexError(int index) {
  throw EListError("List index out of bounds (" + IntToStr(index) + ")");
}

}  // namespace

TSimFlow::TSimFlow() {
  Protocol.SetText("tcp");
  SourceIp.SetText("10.0.0.1");
  SourcePort.SetText("1000");
  DestIp.SetText("10.0.0.2");
  DestPort.SetText("80");
  Size.SetText("1000");
}

std::optional<std::string> FlowFieldProblem(std::string_view Text, bool Name) {
  if (Text.find(',') != std::string_view::npos) {
    return "A flow's fields cannot hold \",\": the file separates the fields with it.";
  }
  // The length 3 is given because the set holds a NUL, at which a plain C string would end.
  if (Text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return "A flow's fields cannot hold a line break: the file keeps each flow on one line.";
  }
  if (Name) {
    std::size_t first = 0;
    while (first < Text.size() && IsBlankOrControl(Text[first])) ++first;
    // The size test covers a name of blanks alone, where first has run to the end; in "  ;x" it
    // stops at 2 and the name is refused.
    if (first < Text.size() && Text[first] == ';') {
      return "A flow's name cannot begin with \";\": the file would take the flow for a comment "
             "and drop it.";
    }
  }
  return std::nullopt;
}

std::string TSimFlow::SaveToString() const {
  std::string line;
  line.reserve(96);
  line += Name;
  line += Enabled ? ",1," : ",0,";
  line += Protocol.GetText();
  line += ',';
  line += SourceIp.GetText();
  line += ',';
  line += SourcePort.GetText();
  line += ',';
  line += DestIp.GetText();
  line += ',';
  line += DestPort.GetText();
  line += ',';
  line += IntToStr(FlowFrom);
  line += ',';
  line += IntToStr(FlowTo);
  line += ',';
  line += IntToStr(Pattern);
  line += ',';
  line += Size.GetText();
  // More forces this comma even without Packets: the line then ends "1000,,a=1", and the empty
  // field keeps a=1 from being read as the packet count.
  if (HasPackets || More) {
    line += ',';
    line += PacketsText();
  }
  if (More) {
    line += ',';
    line += MoreFieldsText();
  }
  return line;
}

void TSimFlow::LoadFromString(std::string_view line) {
  std::string_view rest = line;
  Name = NextField(rest, false);
  Enabled = NextField(rest, true) == "1";
  Protocol.SetText(NextField(rest, true));
  SourceIp.SetText(NextField(rest, true));
  SourcePort.SetText(NextField(rest, true));
  DestIp.SetText(NextField(rest, true));
  DestPort.SetText(NextField(rest, true));
  FlowFrom = StrToIntDef(NextField(rest, true), 0);
  FlowTo = StrToIntDef(NextField(rest, true), 0);
  Pattern = StrToIntDef(NextField(rest, true), 0);
  Size.SetText(NextField(rest, true));
  SetPackets(NextField(rest, true));
  std::vector<std::string> more;
  while (!rest.empty()) {
    std::string field = NextField(rest, false);
    // An enterprise element's strings are sent as written: only its name is lower-cased.
    const auto equals = field.find('=');
    if (IsEnterpriseFieldText(field) && equals != std::string::npos) {
      field = LowerCase(std::string_view(field).substr(0, equals)) + field.substr(equals);
    } else {
      field = LowerCase(field);
    }
    if (IsFlowFieldText(field)) more.push_back(std::move(field));
  }
  SetMoreFields(std::move(more));
}

void TSimFlow::SetMoreFields(std::vector<std::string> Texts) {
  if (Texts.empty()) {
    More.reset();
    return;
  }
  // The new fields are built before the old ones are released, so an exception on the way leaves
  // More as it was.
  More = std::make_unique<TFlowFields>(ReadFlowFields(std::move(Texts)));
}

std::string TSimFlow::MoreFieldsText() const {
  std::string text;
  if (!More) return text;
  for (const std::string& field : More->Texts) {
    if (!text.empty()) text += ',';
    text += field;
  }
  return text;
}

void TSimFlow::SetPackets(std::string_view text) {
  HasPackets = !Trim(text).empty();
  if (HasPackets) {
    Packets.SetText(text);
    return;
  }
  // Without Packets the value is that of a fresh flow: nothing given earlier lingers in it.
  Packets.Kind = nvkNone;
  Packets.MinValue = 0;
  Packets.MaxValue = 0;
  Packets.Comment.clear();
}

std::string TSimFlow::PacketsText() const { return HasPackets ? Packets.GetText() : std::string(); }

// No other thread can hold Lock while the list is destroyed.
TSimFlowList::~TSimFlowList() { DestroyAll(); }

int TSimFlowList::Add(std::unique_ptr<TSimFlow> flow) {
  if (!flow) {
    // Every item is a flow; a null one would only fail later, in the sender.
    throw EListError("Invalid class typecast");
  }
  FItems.push_back(std::move(flow));
  return Count() - 1;
}

void TSimFlowList::Delete(int index) {
  if (index < 0 || index >= Count()) {
    IndexError(index);
  }
  // Later flows move down one index, but the flow objects stay where they are, as the vector holds
  // only pointers.
  FItems.erase(FItems.begin() + index);
}

std::unique_ptr<TSimFlow> TSimFlowList::Take(int index) {
  if (index < 0 || index >= Count()) {
    IndexError(index);
  }
  std::unique_ptr<TSimFlow> flow = std::move(FItems[static_cast<std::size_t>(index)]);
  FItems.erase(FItems.begin() + index);
  return flow;
}

void TSimFlowList::Insert(int index, std::unique_ptr<TSimFlow> flow) {
  if (!flow) throw EListError("Invalid class typecast");
  if (index < 0 || index > Count()) {
    IndexError(index);
  }
  FItems.insert(FItems.begin() + index, std::move(flow));
}

void TSimFlowList::Clear() { DestroyAll(); }

// Popping from the back fixes the order of destruction, which the vector's own clear leaves open.
void TSimFlowList::DestroyAll() {
  while (!FItems.empty()) {
    FItems.pop_back();
  }
}

TSimFlow& TSimFlowList::Flows(int index) {
  if (index < 0 || index >= Count()) {
    IndexError(index);
  }
  return *FItems[static_cast<std::size_t>(index)];
}

const TSimFlow& TSimFlowList::Flows(int index) const {
  if (index < 0 || index >= Count()) {
    IndexError(index);
  }
  return *FItems[static_cast<std::size_t>(index)];
}

void TSimFlowList::LoadFromText(std::string_view text) {
  Clear();
  for (const std::string_view line : SplitTextLines(text)) {
    auto flow = std::make_unique<TSimFlow>();
    // Filled before it is added, so a half-read flow never enters the list.
    flow->LoadFromString(line);
    Add(std::move(flow));
  }
}

std::string TSimFlowList::SaveToText() const {
  std::string text;
  for (const auto& flow : FItems) {
    text += flow->SaveToString();
    text += "\r\n";
  }
  return text;
}

}  // namespace vandrel
