// The parse floor the benchmarks compare against: a bare simdjson ondemand pass
// over one line that reads every member of its object and copies nothing.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string_view>

namespace qv::bench {

// Walks every member of the JSON object in `line`, adding string lengths and
// numbers to `sink` so nothing is optimised away. False when the line is not an object.
inline bool walkEveryMember(simdjson::ondemand::parser& parser, const simdjson::padded_string& line, size_t& sink) {
  simdjson::ondemand::document doc;
  if (parser.iterate(line).get(doc)) return false;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return false;
  for (auto f : obj) {
    simdjson::ondemand::field field;
    if (std::move(f).get(field)) break;
    simdjson::ondemand::value v = field.value();
    simdjson::ondemand::json_type t;
    if (v.type().get(t)) break;
    if (t == simdjson::ondemand::json_type::string) {
      std::string_view s;
      if (!v.get_string().get(s)) sink += s.size();
    } else if (t == simdjson::ondemand::json_type::number) {
      double d;
      if (!v.get_double().get(d)) sink += static_cast<size_t>(d);
    }
  }
  return true;
}

}  // namespace qv::bench
