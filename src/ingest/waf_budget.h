// Fitting the recent list's copy of a WAF event into a byte budget, so that
// what an event keeps grows with the budget, never with its audit line.
#pragma once

#include <cstddef>

#include "ingest/waf_event.h"

namespace qv {

// Bytes the event's copy is charged: every text (the raw line included),
// plus the bookkeeping of each list entry, tag and rule message. The fixed
// part of the record and its geo record are not charged.
size_t wafEventBytes(const WAFEvent& ev);

// Cuts `ev` to at most `budget` bytes (wafEventBytes) and gives the storage
// it no longer needs back to the system, so that it holds at most about
// twice its charge. Parts are taken in order until one does not fit: the
// texts (id, timestamp, client address, method, action, host, URI, user
// agent; each cut to what remains, at a UTF-8 character boundary), the
// entries of the severity, category and rule-id lists, the rule messages
// (whole, in order), then the raw line (whole). What does not fit is left
// out and said: TextBytesOmitted, MessagesOmitted (added to), RawBytesOmitted.
// An event within the budget keeps every part.
void fitWAFEvent(WAFEvent& ev, size_t budget);

}  // namespace qv
