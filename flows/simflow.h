// Flow templates and the flow list.
//
// A TSimFlow is one template from which the sender builds one flow record per pass. It owns its
// seven values for its whole life; they are never replaced, only changed through SetText.
//
// A TSimFlowList owns its flows in display order, which is also the order of the records in a
// packet. The program has one list, owned by the window and borrowed by the sender. Lock keeps the
// two threads apart: every change of the list's membership or of a flow's fields is made while
// holding Lock, and the sender holds it while it builds a packet. The window's thread (the only
// one that changes flows) may read without it. Nothing in this file takes Lock itself.
//
// Clang's thread-safety analysis checks the rule where it can (flows/flowlistlock.h). Add, Delete,
// Clear, LoadFromText and the non-const accessors Flows and FlowAt are REQUIRES(Lock): a call
// without a TFlowListGuard on Lock fails a clang build. The sender reads through FlowAt, so its
// assembly cannot compile without the guard either. The const functions need no lock: they are
// the window thread's reads, and the analysis cannot tell threads apart. A flow's fields are not
// guarded one by one (that would put every read of them under the analysis, the window's too);
// the check sits on the way to a changeable TSimFlow& instead. A reader goes through a const list
// (std::as_const); a TSimFlow& kept after its guard has ended escapes the check, so none is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flows/flowfields.h"
#include "flows/flowlistlock.h"
#include "values/QelNetworkTypes.h"

namespace vandrel {

// The size patterns a flow's Pattern names. Any other number is kept and draws no size: its
// records carry the bytes of the record before (engine/flowrecord.h says how each one works).
enum TSizePattern : std::int32_t {
  spRandom = 0,
  spSinus = 1,
  spSpikesFew = 2,
  spSpikesMany = 3,
};

// Why a flow line cannot hold Text in one of the flow's fields (Name: the name, the first field),
// or nullopt where it can: a "," would split the field in two and move every later one; a line
// break, or a NUL, would end the line; a name whose first character other than blanks and
// control characters is ";" turns the line into a comment, which the next reading drops.
// Single-byte text is assumed (the window refuses other characters itself).
std::optional<std::string> FlowFieldProblem(std::string_view Text, bool Name);

class TSimFlow {
 public:
  // A flow holding the defaults: 'New,1,TCP,10.0.0.1,1000,10.0.0.2,80,-60,0,0,1000'.
  TSimFlow();
  ~TSimFlow() = default;
  TSimFlow(const TSimFlow&) = delete;
  TSimFlow& operator=(const TSimFlow&) = delete;

  // The flow line: the eleven fields joined by ",", and a twelfth, Packets, only when the flow
  // has one (HasPackets) or has more fields, so that a flow without them saves exactly as
  // before; then the flow's more fields (More), one NAME=VALUE field each, as read (an empty
  // twelfth field stands for no Packets before them).
  std::string SaveToString() const;
  // Sets every field from a flow line. Never throws for bad content. A twelfth field goes to
  // SetPackets (an empty one, or none, leaves the flow without Packets); of the fields after it,
  // those of the form NAME=VALUE are the flow's more fields (SetMoreFields), and any other is
  // ignored, as readers that know eleven fields ignore the twelfth (and readers that know twelve
  // ignore the more fields).
  void LoadFromString(std::string_view line);

  // Gives the flow the more fields of Texts (NAME=VALUE each, flows/flowfields.h), or takes
  // them away when Texts is empty.
  void SetMoreFields(std::vector<std::string> Texts);
  // The more fields as the flow line holds them, joined by ","; empty when the flow has none.
  std::string MoreFieldsText() const;

  // Gives the flow a Packets value read from text, or takes it away when the text holds nothing
  // but blanks and control characters. Any other text is given, "any" and "none" included, and
  // prints back as the value prints (GetText).
  void SetPackets(std::string_view text);
  // The Packets field as the flow line holds it: empty when the flow has none.
  std::string PacketsText() const;

  std::string Name = "New";
  bool Enabled = true;
  TQelNetValueProtocol Protocol;
  TQelNetValueIp SourceIp;
  TQelNetValueRange SourcePort;
  TQelNetValueIp DestIp;
  TQelNetValueRange DestPort;
  std::int32_t FlowFrom = -60;
  std::int32_t FlowTo = 0;
  std::int32_t Pattern = 0;
  TQelNetValueRange Size;
  // The packet count of the flow's records, when HasPackets. A flow without it (the default)
  // sends the fewest packets of at most 1,500 bytes that carry a record's bytes, and so does a
  // flow whose Packets is "any" or "none": only a range (nvkRange) is drawn.
  bool HasPackets = false;
  TQelNetValueRange Packets;
  // The flow's optional per-flow fields and NAT profile (flows/flowfields.h); none (the default)
  // for a flow whose records carry none of them. Set through SetMoreFields.
  std::unique_ptr<TFlowFields> More;
};

class TSimFlowList {
 public:
  TSimFlowList() = default;
  ~TSimFlowList();  // destroys every flow, the last first
  TSimFlowList(const TSimFlowList&) = delete;
  TSimFlowList& operator=(const TSimFlowList&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  // Appends and takes ownership; answers the new index. A null flow is refused with EListError
  // "Invalid class typecast", so that every item is a flow.
  int Add(std::unique_ptr<TSimFlow> flow) REQUIRES(Lock);
  // Removes and destroys the flow at index; throws EListError "List index out of bounds (%d)".
  void Delete(int index) REQUIRES(Lock);
  // Removes the flow at index and hands it over; throws as Delete does.
  std::unique_ptr<TSimFlow> Take(int index) REQUIRES(Lock);
  // Puts flow at index (0 to Count(), both included), moving the later ones on; refuses a null
  // flow as Add does and an index outside that range as Delete does.
  void Insert(int index, std::unique_ptr<TSimFlow> flow) REQUIRES(Lock);
  // Removes and destroys every flow, the last first.
  void Clear() REQUIRES(Lock);
  // The stored flow itself; throws EListError "List index out of bounds (%d)". The flow may be
  // changed only while Lock is held; reading it through a const list needs no lock.
  TSimFlow& Flows(int index) REQUIRES(Lock);
  const TSimFlow& Flows(int index) const;
  // The same without the check, for the sender's loops over 0..Count()-1 under Lock: an index
  // outside that range is undefined behaviour.
  TSimFlow& FlowAt(int index) REQUIRES(Lock) { return *FItems[static_cast<std::size_t>(index)]; }

  // Replaces the whole content by one flow per line (CR LF, lone LF, lone CR; NUL ends the text;
  // an empty line is a flow too). Should setting a flow fail, the flows of the earlier lines stay
  // and the error goes to the caller.
  void LoadFromText(std::string_view text) REQUIRES(Lock);
  // One line per flow, each followed by CR LF; the empty text for an empty list.
  std::string SaveToText() const;

  // Guards the list's membership and every flow's fields between the window and the sender.
  // Re-entrant: the thread that holds it may take it again.
  mutable TFlowListLock Lock;

 private:
  void DestroyAll();  // the last first

  std::vector<std::unique_ptr<TSimFlow>> FItems;
};

}  // namespace vandrel
