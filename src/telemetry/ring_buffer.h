// Bounded list that keeps the newest entries in arrival order.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qv {

// Holds at most `capacity` entries; appending to a full list overwrites the
// oldest entry in place (its storage is reused). Index 0 is the oldest entry.
// Entries live in their own allocations, so an entry built elsewhere can be
// exchanged into the list without copying it.
template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  size_t capacity() const { return cap_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // The slot of a new newest entry: a fresh value while the list is not full,
  // otherwise the oldest entry, which the caller overwrites.
  T& pushSlot() {
    if (items_.size() < cap_) {
      items_.push_back(std::make_unique<T>());
      return *items_.back();
    }
    T& slot = *items_[head_];
    head_ = (head_ + 1) % cap_;
    return slot;
  }

  // Makes `*entry` the newest entry; `entry` gets back the dropped oldest
  // entry (a fresh value while the list is not full), whose storage the
  // caller may reuse. `entry` must not be null.
  void pushExchange(std::unique_ptr<T>& entry) {
    if (items_.size() < cap_) {
      items_.push_back(std::move(entry));
      entry = std::make_unique<T>();
      return;
    }
    items_[head_].swap(entry);
    head_ = (head_ + 1) % cap_;
  }

  // Appends an entry, dropping the oldest when full.
  void push(T v) { pushSlot() = std::move(v); }

  // Entry i counted from the oldest (0) to the newest (size()-1).
  const T& at(size_t i) const { return *items_[(head_ + i) % items_.size()]; }
  // Entry i counted from the newest (0) to the oldest.
  const T& fromNewest(size_t i) const { return at(items_.size() - 1 - i); }

  // Removes every entry and releases the storage.
  void clear() {
    std::vector<std::unique_ptr<T>>().swap(items_);
    head_ = 0;
  }

 private:
  size_t cap_;
  size_t head_ = 0;  // index of the oldest entry once full; 0 before
  std::vector<std::unique_ptr<T>> items_;
};

}  // namespace qv
