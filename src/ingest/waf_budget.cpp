#include "ingest/waf_budget.h"

#include <string>
#include <vector>

#include "base/text_cut.h"

namespace qv {

namespace {

// A string or list whose capacity is more than twice its size and this
// many spare units is given back; less is not worth a copy.
constexpr size_t kSpareUnits = 16;

constexpr size_t entryBytes(const std::string& s) { return sizeof(std::string) + s.size(); }

size_t messageBytes(const RuleMessage& m) {
  size_t n = sizeof(RuleMessage) + m.RuleID.size() + m.Message.size() + m.Severity.size() + m.File.size() +
             m.Line.size() + m.Data.size();
  for (const std::string& t : m.Tags) n += entryBytes(t);
  return n;
}

template <typename T>
void giveBackSpare(T& v) {
  if (v.capacity() > 2 * v.size() + kSpareUnits) v.shrink_to_fit();
}

void giveBackSpare(RuleMessage& m) {
  for (std::string* t : {&m.RuleID, &m.Message, &m.Severity, &m.File, &m.Line, &m.Data}) giveBackSpare(*t);
  for (std::string& t : m.Tags) giveBackSpare(t);
  giveBackSpare(m.Tags);
}

// Keeps the entries of `list` that fit, in order; returns the bytes of the texts dropped.
size_t fitList(std::vector<std::string>& list, TextBudget& b) {
  size_t kept = 0;
  while (kept < list.size() && b.takeWhole(entryBytes(list[kept]))) ++kept;
  size_t dropped = 0;
  for (size_t i = kept; i < list.size(); ++i) dropped += list[i].size();
  list.resize(kept);
  return dropped;
}

}  // namespace

size_t wafEventBytes(const WAFEvent& ev) {
  size_t n = ev.ID.size() + ev.Timestamp.size() + ev.ClientIP.size() + ev.Method.size() + ev.Action.size() +
             ev.Host.size() + ev.URI.size() + ev.UserAgent.size() + ev.Raw.size();
  for (const auto* list : {&ev.Severities, &ev.Categories, &ev.RuleIDs}) {
    for (const std::string& s : *list) n += entryBytes(s);
  }
  for (const RuleMessage& m : ev.Messages) n += messageBytes(m);
  return n;
}

void fitWAFEvent(WAFEvent& ev, size_t budget) {
  TextBudget b(budget);
  for (std::string* t : {&ev.ID, &ev.Timestamp, &ev.ClientIP, &ev.Method, &ev.Action, &ev.Host, &ev.URI,
                         &ev.UserAgent}) {
    t->resize(b.take(*t).size());
    giveBackSpare(*t);
  }
  uint64_t textCut = b.cut();
  for (auto* list : {&ev.Severities, &ev.Categories, &ev.RuleIDs}) {
    textCut += fitList(*list, b);
    for (std::string& s : *list) giveBackSpare(s);
    giveBackSpare(*list);
  }
  ev.TextBytesOmitted += textCut;

  size_t kept = 0;
  while (kept < ev.Messages.size() && b.takeWhole(messageBytes(ev.Messages[kept]))) ++kept;
  ev.MessagesOmitted += ev.Messages.size() - kept;
  ev.Messages.resize(kept);
  for (RuleMessage& m : ev.Messages) giveBackSpare(m);
  giveBackSpare(ev.Messages);

  if (!b.takeWhole(ev.Raw.size())) {
    ev.RawBytesOmitted += ev.Raw.size();
    std::string().swap(ev.Raw);
  }
  giveBackSpare(ev.Raw);
}

}  // namespace qv
