#include "ingest/audit_cut.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "ingest/json_tree.h"

namespace qv {

namespace {

// Flags of one open container.
constexpr uint8_t kObject = 1;    // an object (else an array)
constexpr uint8_t kTx = 2;        // the root's "transaction" object
constexpr uint8_t kMessages = 4;  // a transaction's "messages" array
constexpr uint8_t kInMessage = 8; // an element of a messages array, or inside one

// What the scanner expects next.
enum class St : uint8_t {
  Lead,         // white space before the top-level object
  Value,        // a value (after ':', or after ',' in an array)
  ArrayFirst,   // a value or ']'
  ObjectFirst,  // a key or '}'
  Key,          // a key (after ',' in an object)
  Colon,        // ':' after a key
  After,        // ',' or the close of the container, after a value
  Str,          // inside a string
  StrEsc,       // after a backslash in a string
  StrHex,       // inside the four hexadecimal digits of \u
  NumMinus,     // after a number's '-'
  NumZero,      // after a leading '0'
  NumInt,       // inside the integer digits
  NumDot,       // after the decimal point
  NumFrac,      // inside the fraction digits
  NumE,         // after 'e' or 'E'
  NumSign,      // after the exponent's sign
  NumExp,       // inside the exponent digits
  Lit,          // inside true, false or null
  Trail,        // white space after the top-level object
  Failed,
};

// The member keys the scanner looks for.
enum class KeyName : uint8_t { Other, Transaction, Messages };

bool jsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end a run of plain string content.
struct StopBytes {
  bool stop[256] = {};
  constexpr StopBytes() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopBytes kStop;

}  // namespace

struct AuditLineCut::Scanner {
  uint64_t prefixLen = 0;
  uint64_t base = 0;              // line offset of the piece being scanned
  const char* piece = nullptr;    // the piece being scanned
  St st = St::Lead;
  St runeIn = St::Lead;           // Lead or Trail, while a multi-byte rune of white space is read
  Error err;

  std::vector<uint8_t> stack;     // flags of each open container, outermost first
  std::string closeAll;           // closes every container open at the end of the first bytes, innermost first
  uint64_t begin = 0;             // offset of the top-level '{'

  // The cut: end of the last complete value in the first bytes and the
  // nesting there; rule messages begun since; the first transaction object.
  bool haveCut = false;
  uint64_t cutEnd = 0;
  size_t cutDepth = 0;
  uint64_t sinceCut = 0;
  uint64_t firstTx = UINT64_MAX;

  // The string being read: a key or not; a key's text where it matters.
  bool strIsKey = false;
  bool keyWanted = false;
  char keyBuf[12];
  uint8_t keyLen = 0;
  bool keyBad = false;
  KeyName memberKey = KeyName::Other;
  uint8_t hexLeft = 0;
  uint32_t hexVal = 0;

  // A literal being read; a multi-byte rune of white space being read.
  const char* lit = nullptr;
  uint8_t litAt = 0;
  unsigned char rune[4];
  uint8_t runeLen = 0;
  uint8_t runeNeed = 0;

  uint64_t pos(const char* p) const { return base + static_cast<uint64_t>(p - piece); }

  void fail(std::string message) {
    if (st == St::Failed) return;
    err = Error::make(std::move(message));
    st = St::Failed;
  }
  void failAt(const char* p) { fail(fmt::format("invalid JSON at byte {}", pos(p))); }

  void setCut(uint64_t end) {
    haveCut = true;
    cutEnd = end;
    cutDepth = stack.size();
    sinceCut = 0;
  }

  // A value ended at `end`: a cut point when it lies in the first bytes and
  // outside every rule message.
  void valueDone(uint64_t end) {
    st = stack.empty() ? St::Trail : St::After;
    if (end <= prefixLen && (stack.empty() || !(stack.back() & kInMessage))) setCut(end);
  }

  void open(const char* p, bool object) {
    if (stack.size() >= static_cast<size_t>(kJSONMaxDepth)) {
      fail("exceeded max depth");
      return;
    }
    uint8_t flags = object ? kObject : 0;
    if (!stack.empty()) {
      const uint8_t parent = stack.back();
      if (parent & (kMessages | kInMessage)) {
        flags |= kInMessage;
        if ((parent & kMessages) && object) ++sinceCut;
      } else if (stack.size() == 1 && object && memberKey == KeyName::Transaction) {
        flags |= kTx;
      } else if (stack.size() == 2 && !object && (parent & kTx) && memberKey == KeyName::Messages) {
        flags |= kMessages;
      }
    }
    stack.push_back(flags);
    const uint64_t at = pos(p);
    if ((flags & kTx) && firstTx == UINT64_MAX) firstTx = at;
    st = object ? St::ObjectFirst : St::ArrayFirst;
    if (!(flags & kInMessage) && at + 1 <= prefixLen) setCut(at + 1);
  }

  void close(const char* p, bool object) {
    if (((stack.back() & kObject) != 0) != object) {
      failAt(p);
      return;
    }
    stack.pop_back();
    valueDone(pos(p) + 1);
  }

  void startKey() {
    strIsKey = true;
    // Only the keys of the root and of a transaction object matter.
    keyWanted = stack.size() == 1 || (stack.size() == 2 && (stack.back() & kTx));
    keyLen = 0;
    keyBad = false;
    st = St::Str;
  }

  void keyByte(uint32_t c) {
    if (!keyWanted || !strIsKey) return;
    if (c >= 0x80 || keyLen == sizeof keyBuf) {
      keyBad = true;
      return;
    }
    keyBuf[keyLen++] = static_cast<char>(c);
  }

  void endString(const char* p) {
    if (!strIsKey) {
      valueDone(pos(p) + 1);
      return;
    }
    if (keyWanted) {
      const std::string_view k(keyBuf, keyBad ? 0 : keyLen);
      memberKey = k == "transaction" ? KeyName::Transaction : k == "messages" ? KeyName::Messages : KeyName::Other;
    }
    st = St::Colon;
  }

  // A value's first byte.
  void startValue(const char* p) {
    switch (*p) {
      case '{': open(p, true); return;
      case '[': open(p, false); return;
      case '"':
        strIsKey = false;
        st = St::Str;
        return;
      case 't': lit = "true"; break;
      case 'f': lit = "false"; break;
      case 'n': lit = "null"; break;
      case '-': st = St::NumMinus; return;
      case '0': st = St::NumZero; return;
      default:
        if (*p >= '1' && *p <= '9') {
          st = St::NumInt;
          return;
        }
        failAt(p);
        return;
    }
    litAt = 1;
    st = St::Lit;
  }

  // Plain string content from p; returns where scanning goes on.
  const char* scanString(const char* p, const char* end) {
    if (keyWanted && strIsKey) {
      while (p < end && !kStop.stop[static_cast<unsigned char>(*p)]) keyByte(static_cast<unsigned char>(*p++));
    } else {
      while (p < end && !kStop.stop[static_cast<unsigned char>(*p)]) ++p;
    }
    if (p == end) return p;
    if (*p == '"') {
      endString(p);
    } else if (*p == '\\') {
      st = St::StrEsc;
    } else {
      failAt(p);
      return end;
    }
    return p + 1;
  }

  // White space around the top-level object, as trimSpace takes it.
  void aroundRoot(const char* p) {
    const auto c = static_cast<unsigned char>(*p);
    if (runeLen > 0) {
      rune[runeLen++] = c;
      if ((c & 0xC0) != 0x80) {
        failAt(p);
      } else if (runeLen == runeNeed) {
        const DecodedRune d = decodeRune(std::string_view(reinterpret_cast<const char*>(rune), runeLen), 0);
        if (!d.valid || d.size != runeLen || !isSpaceRune(d.rune)) failAt(p);
        runeLen = 0;
      }
      return;
    }
    if (c >= 0x80) {
      runeNeed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      if (runeNeed == 0) {
        failAt(p);
        return;
      }
      rune[0] = c;
      runeLen = 1;
      return;
    }
    if (asciiSpace(c)) return;
    if (st == St::Lead && c == '{') {
      begin = pos(p);
      open(p, true);
      return;
    }
    if (st == St::Lead) {
      fail("top level is not an object");
    } else {
      failAt(p);
    }
  }

  void scan(const char* p, const char* const end) {
    piece = p;
    while (p < end) {
      if (st == St::Str) {
        p = scanString(p, end);
        continue;
      }
      const auto c = static_cast<unsigned char>(*p);
      switch (st) {
        case St::Failed: return;
        case St::Lead:
        case St::Trail: aroundRoot(p); break;
        case St::Value:
          if (!jsonSpace(c)) startValue(p);
          break;
        case St::ArrayFirst:
          if (jsonSpace(c)) break;
          if (c == ']') {
            close(p, false);
          } else {
            startValue(p);
          }
          break;
        case St::ObjectFirst:
        case St::Key:
          if (jsonSpace(c)) break;
          if (c == '"') {
            startKey();
          } else if (c == '}' && st == St::ObjectFirst) {
            close(p, true);
          } else {
            failAt(p);
          }
          break;
        case St::Colon:
          if (jsonSpace(c)) break;
          if (c == ':') {
            st = St::Value;
          } else {
            failAt(p);
          }
          break;
        case St::After:
          if (jsonSpace(c)) break;
          if (c == ',') {
            st = (stack.back() & kObject) ? St::Key : St::Value;
          } else if (c == '}' || c == ']') {
            close(p, c == '}');
          } else {
            failAt(p);
          }
          break;
        case St::Str: break;  // handled above
        case St::StrEsc:
          switch (c) {
            case '"':
            case '\\':
            case '/': keyByte(c); break;
            case 'b': keyByte('\b'); break;
            case 'f': keyByte('\f'); break;
            case 'n': keyByte('\n'); break;
            case 'r': keyByte('\r'); break;
            case 't': keyByte('\t'); break;
            case 'u':
              hexLeft = 4;
              hexVal = 0;
              st = St::StrHex;
              ++p;
              continue;
            default: failAt(p); return;
          }
          st = St::Str;
          break;
        case St::StrHex: {
          const int h = hexDigit(c);
          if (h < 0) {
            failAt(p);
            return;
          }
          hexVal = hexVal * 16 + static_cast<uint32_t>(h);
          if (--hexLeft == 0) {
            keyByte(hexVal);
            st = St::Str;
          }
          break;
        }
        case St::NumMinus:
          if (c == '0') {
            st = St::NumZero;
          } else if (c >= '1' && c <= '9') {
            st = St::NumInt;
          } else {
            failAt(p);
          }
          break;
        case St::NumZero:
        case St::NumInt:
        case St::NumFrac:
          if (c >= '0' && c <= '9' && st != St::NumZero) break;
          if (c == '.' && st != St::NumFrac) {
            st = St::NumDot;
          } else if (c == 'e' || c == 'E') {
            st = St::NumE;
          } else {
            valueDone(pos(p));  // the byte after the number is read again
            continue;
          }
          break;
        case St::NumDot:
          if (c >= '0' && c <= '9') {
            st = St::NumFrac;
          } else {
            failAt(p);
          }
          break;
        case St::NumE:
          if (c == '+' || c == '-') {
            st = St::NumSign;
            break;
          }
          [[fallthrough]];
        case St::NumSign:
          if (c >= '0' && c <= '9') {
            st = St::NumExp;
          } else {
            failAt(p);
          }
          break;
        case St::NumExp:
          if (c >= '0' && c <= '9') break;
          valueDone(pos(p));
          continue;
        case St::Lit:
          if (c != static_cast<unsigned char>(lit[litAt])) {
            failAt(p);
            break;
          }
          if (lit[++litAt] == '\0') valueDone(pos(p) + 1);
          break;
      }
      ++p;
    }
    base += static_cast<uint64_t>(end - piece);
  }
};

AuditLineCut::AuditLineCut(std::string_view prefix) : s_(std::make_unique<Scanner>()) {
  Scanner& s = *s_;
  s.prefixLen = prefix.size();
  s.scan(prefix.data(), prefix.data() + prefix.size());
  // The containers open at the end of the first bytes: those open at any
  // later cut (within them) are the outermost of these.
  for (auto it = s.stack.rbegin(); it != s.stack.rend(); ++it) s.closeAll.push_back((*it & kObject) ? '}' : ']');
  if (s.firstTx == UINT64_MAX) s.fail(fmt::format("no transaction object begins in the first {} bytes", prefix.size()));
}

AuditLineCut::~AuditLineCut() = default;
AuditLineCut::AuditLineCut(AuditLineCut&&) noexcept = default;
AuditLineCut& AuditLineCut::operator=(AuditLineCut&&) noexcept = default;

void AuditLineCut::feed(std::string_view piece) {
  if (s_->st == St::Failed || piece.empty()) return;
  s_->scan(piece.data(), piece.data() + piece.size());
}

Result<AuditCut> AuditLineCut::finish() const {
  const Scanner& s = *s_;
  Result<AuditCut> r;
  if (s.st == St::Failed) {
    r.error = s.err;
    return r;
  }
  if (s.st != St::Trail || s.runeLen > 0) {
    r.error = Error::make("unexpected end of JSON input");
    return r;
  }
  // A transaction object begun in the first bytes always lies before the
  // cut: the point right after its opening brace is one.
  r.value.begin = s.begin;
  r.value.end = s.cutEnd;
  const size_t depth = std::min(s.cutDepth, s.closeAll.size());
  r.value.closing = s.closeAll.substr(s.closeAll.size() - depth);
  r.value.omitted = s.sinceCut;
  return r;
}

std::string AuditCut::text(std::string_view prefix) const {
  std::string out(prefix.substr(begin, end - begin));
  out += closing;
  return out;
}

void AuditCut::applyTo(std::string& text, size_t from) const {
  text.resize(from + end);
  text.erase(from, begin);
  text += closing;
}

Result<AuditCut> cutAuditLine(std::string_view prefix, std::string_view rest) {
  AuditLineCut cut(prefix);
  cut.feed(rest);
  return cut.finish();
}

}  // namespace qv
