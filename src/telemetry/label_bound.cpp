// The overflow record and the admitted first key parts of the label bounds.
#include "telemetry/label_bound.h"

namespace qv {

void LabelOverflows::count(std::string_view breakdown) {
  // A handful of maps at most ever overflow, so a scan finds the entry.
  for (LabelOverflow& o : all_) {
    if (o.Breakdown == breakdown) {
      o.Events += 1;
      return;
    }
  }
  all_.push_back(LabelOverflow{log_, breakdown, 1});
}

std::vector<std::string_view> LabelOverflows::takeNew() {
  std::vector<std::string_view> out;
  for (; reported_ < all_.size(); ++reported_) out.push_back(all_[reported_].Breakdown);
  return out;
}

bool FirstLabels::admit(std::string_view first, size_t hash) {
  if (limit_ == 0) return true;
  if (admitted_.find(first, hash) != admitted_.end()) return true;
  if (admitted_.size() >= limit_) return false;
  admitted_.emplace(std::string(first), true);
  return true;
}

}  // namespace qv
