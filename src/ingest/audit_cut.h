// Cutting an audit line too long to keep whole down to a JSON text the audit
// decoder reads: its first bytes up to their last complete value, with the
// containers still open there closed, and a count of the rule messages left
// out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// Where an over-long audit line was cut: the kept part of its first bytes,
// what closes it, and how many rule messages did not fit.
struct AuditCut {
  size_t begin = 0;      // first kept byte of the line's first bytes (white space before the text skipped)
  size_t end = 0;        // one past the last kept byte
  std::string closing;   // the brackets that close the containers open at `end`, innermost first
  uint64_t omitted = 0;  // rule messages begun after the cut

  // The repaired text: bytes [begin, end) of the line's first bytes `prefix`, then `closing`.
  std::string text(std::string_view prefix) const;

  // Replaces text[from...], which holds the line's first bytes, with the repaired text.
  void applyTo(std::string& text, size_t from) const;
};

// Cuts one over-long audit line in a single pass over its bytes, keeping
// none of them: the first bytes (the part of the line held in memory) are
// scanned at construction, the rest is fed piece by piece, then finish()
// tells where the first bytes were cut.
//
// The cut lies after the last complete value of the first bytes: an object
// is cut after a complete member, an array after a complete element, an
// empty container right after its opening bracket, never inside a string,
// number or literal. Inside a messages array of the transaction
// ({"transaction":{"messages":[...]}}) it lies only between whole elements;
// its object elements are the rule messages counted as omitted when they
// begin after the cut.
// The whole line must be one JSON object (white space around it, as
// trimSpace takes it, is skipped) nested at most kJSONMaxDepth deep, and a
// transaction object must have begun before the cut; otherwise finish()
// gives an error. Memory stays bounded by the nesting limit.
class AuditLineCut {
 public:
  // Scans the line's first bytes; `prefix` is not kept past the call.
  explicit AuditLineCut(std::string_view prefix);
  ~AuditLineCut();
  AuditLineCut(AuditLineCut&&) noexcept;
  AuditLineCut& operator=(AuditLineCut&&) noexcept;

  // Scans the next piece of the rest of the line (line end not included).
  void feed(std::string_view piece);

  // Ends the line: where its first bytes are cut, or why the line gives no event.
  Result<AuditCut> finish() const;

 private:
  struct Scanner;
  std::unique_ptr<Scanner> s_;
};

// The cut of a line held whole in memory: `prefix` then `rest`.
Result<AuditCut> cutAuditLine(std::string_view prefix, std::string_view rest);

}  // namespace qv
