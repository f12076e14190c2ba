#include "ingest/access_event.h"

namespace qv {

Result<AccessEvent> ParseAccessLine(std::string_view, std::string_view) {
  return {AccessEvent{}, Error::make("not implemented")};
}
std::string normalizeMethod(std::string_view) { return "UNKNOWN"; }
std::string normalizeHost(std::string_view) { return "none"; }
std::string normalizeScheme(std::string_view) { return "unknown"; }
std::string normalizeProtocol(std::string_view) { return "unknown"; }
std::string normalizeUpstreamStatus(std::string_view) { return "none"; }
std::string normalizeLabel(std::string_view) { return "none"; }
std::pair<double, bool> parseNginxTime(std::string_view) { return {0, false}; }

}  // namespace qv
