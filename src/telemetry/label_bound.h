// Bounds on the distinct labels the store keeps: each breakdown map holds at
// most a set number of labels and each series family at most a set number of
// first key parts; past the bound an event counts under kOverflowLabel. The
// check runs only when a label is not in its map yet, so counting a label
// already present costs what it cost without a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/text_map.h"
#include "telemetry/count_map.h"

namespace qv {

// The label under which a full map counts every label it does not hold.
inline constexpr std::string_view kOverflowLabel = "__other__";

// Events that a full map counted under kOverflowLabel.
struct LabelOverflow {
  std::string_view Log;        // kAccessLogName or kAuditLogName (static text)
  std::string_view Breakdown;  // the map's JSON key ("by_host") or the series family ("http_series")
  uint64_t Events = 0;

  friend bool operator==(const LabelOverflow&, const LabelOverflow&) = default;
};

// The overflow record of one store part: per map, in the order the maps
// first overflowed, the events counted under kOverflowLabel.
class LabelOverflows {
 public:
  // An empty record of the log named `log` (static text).
  explicit LabelOverflows(std::string_view log) : log_(log) {}
  // Counts one event of map `breakdown` (static text) under kOverflowLabel.
  void count(std::string_view breakdown);
  // Every map that overflowed so far.
  const std::vector<LabelOverflow>& all() const { return all_; }
  // The maps that overflowed for the first time since the last call.
  std::vector<std::string_view> takeNew();
  // True when a map overflowed for the first time since the last takeNew.
  bool hasNew() const { return reported_ < all_.size(); }

 private:
  std::string_view log_;
  std::vector<LabelOverflow> all_;
  size_t reported_ = 0;  // entries of all_ that takeNew handed out
};

// Counts one under `label`, whose hash code is `hash`, unless `m` holds
// `limit` labels (0: no bound) without it: then one under kOverflowLabel,
// and the answer is false.
inline bool addCountBounded(CountMap& m, std::string_view label, size_t hash, size_t limit) {
  auto it = m.find(label, hash);
  if (it != m.end()) [[likely]] {
    it->second += 1;
    return true;
  }
  if (limit != 0 && m.size() >= limit) [[unlikely]] {
    addCount(m, kOverflowLabel);
    return false;
  }
  m.emplace(std::string(label), 1);
  return true;
}

// As above, computing the hash code.
inline bool addCountBounded(CountMap& m, std::string_view label, size_t limit) {
  return addCountBounded(m, label, CountMap::hash(label), limit);
}

// The first key parts a series family admitted, up to `limit` (0: no bound,
// and nothing is kept).
class FirstLabels {
 public:
  explicit FirstLabels(size_t limit) : limit_(limit) {}
  // True when a series whose first key part is `first` (hash code `hash`)
  // may be made: the part is admitted already or there is room for it.
  bool admit(std::string_view first, size_t hash);

 private:
  size_t limit_;
  TextMap<bool> admitted_;
};

// One series family: its series by joined key, and the first key parts it
// admitted. Takes the table hints of its series map.
template <typename V>
struct SeriesFamily {
  SeriesFamily(std::string_view familyName, size_t limit) : name(familyName), firsts(limit) {}

  void prefetch(size_t hash) const { series.prefetch(hash); }
  void prefetchForWrite(size_t hash) const { series.prefetchForWrite(hash); }

  std::string_view name;  // in the overflow record (static text)
  InlineKeyMap<V> series;
  FirstLabels firsts;
};

// How many distinct labels the store's maps accept (0: no bound).
struct LabelLimits {
  size_t labels = 0;  // per breakdown map
  size_t series = 0;  // first key parts per series family
};

// The JSON key of the count map at `m` inside `s` (a summary with jsonMembers), empty when none.
template <typename Summary>
std::string_view breakdownName(const Summary& s, const CountMap& m) {
  std::string_view name;
  std::apply(
      [&](const auto&... member) {
        auto check = [&](const auto& mem) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(s.*mem.ptr)>, CountMap>) {
            if (&(s.*mem.ptr) == &m) name = mem.key;
          }
        };
        (check(member), ...);
      },
      jsonMembers(static_cast<const Summary*>(nullptr)));
  return name;
}

}  // namespace qv
