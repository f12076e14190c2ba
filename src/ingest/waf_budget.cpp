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
             m.Line.size() + m.Data.size() + m.Target.size();
  for (const std::string& t : m.Tags) n += entryBytes(t);
  return n;
}

template <typename T>
void giveBackSpare(T& v) {
  if (v.capacity() > 2 * v.size() + kSpareUnits) v.shrink_to_fit();
}

void giveBackSpare(RuleMessage& m) {
  for (std::string* t : {&m.RuleID, &m.Message, &m.Severity, &m.File, &m.Line, &m.Data, &m.Target}) {
    giveBackSpare(*t);
  }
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

// Bytes of heap storage the event's texts and lists hold (their capacity,
// where a short text held in place counts nothing): what giving back spare
// storage could shrink, beside the charge of wafEventBytes.
size_t heapBytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() : 0; }

template <typename T>
size_t heapBytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

size_t heldBytes(const WAFEvent& ev) {
  size_t n = heapBytes(ev.Raw) + heapBytes(ev.Messages);
  for (const std::string* t : {&ev.ID, &ev.Timestamp, &ev.ClientIP, &ev.Method, &ev.Action, &ev.Host, &ev.URI,
                               &ev.UserAgent}) {
    n += heapBytes(*t);
  }
  for (const auto* list : {&ev.Severities, &ev.Categories, &ev.RuleIDs}) {
    n += heapBytes(*list);
    for (const std::string& s : *list) n += heapBytes(s);
  }
  for (const RuleMessage& m : ev.Messages) {
    for (const std::string* t : {&m.RuleID, &m.Message, &m.Severity, &m.File, &m.Line, &m.Data, &m.Target}) {
      n += heapBytes(*t);
    }
    n += heapBytes(m.Tags);
    for (const std::string& t : m.Tags) n += heapBytes(t);
  }
  return n;
}

// Storage an event may hold beyond twice its charge before it is given back.
constexpr size_t kHeldSlack = 4096;

void giveBackSpare(WAFEvent& ev) {
  for (std::string* t : {&ev.ID, &ev.Timestamp, &ev.ClientIP, &ev.Method, &ev.Action, &ev.Host, &ev.URI,
                         &ev.UserAgent}) {
    giveBackSpare(*t);
  }
  for (auto* list : {&ev.Severities, &ev.Categories, &ev.RuleIDs}) {
    for (std::string& s : *list) giveBackSpare(s);
    giveBackSpare(*list);
  }
  for (RuleMessage& m : ev.Messages) giveBackSpare(m);
  giveBackSpare(ev.Messages);
  giveBackSpare(ev.Raw);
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
  }
  uint64_t textCut = b.cut();
  for (auto* list : {&ev.Severities, &ev.Categories, &ev.RuleIDs}) textCut += fitList(*list, b);
  ev.TextBytesOmitted += textCut;

  size_t kept = 0;
  while (kept < ev.Messages.size() && b.takeWhole(messageBytes(ev.Messages[kept]))) ++kept;
  ev.MessagesOmitted += ev.Messages.size() - kept;
  ev.Messages.resize(kept);

  if (!b.takeWhole(ev.Raw.size())) {
    ev.RawBytesOmitted += ev.Raw.size();
    std::string().swap(ev.Raw);
  }
  // Storage reused from event to event keeps the capacity of the longest
  // texts it held; it is given back only when the event holds more than
  // about twice what it is charged, so ordinary events cost no copies.
  if (heldBytes(ev) > 2 * wafEventBytes(ev) + kHeldSlack) giveBackSpare(ev);
}

}  // namespace qv
