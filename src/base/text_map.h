// Hash tables keyed by text, looked up by std::string_view, by a hash code
// computed ahead of the lookup, and told ahead which lookups come next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "base/packed_texts.h"
#include "base/string_hash.h"

namespace qv {

namespace detail {
struct Layout;
}  // namespace detail

// Open-addressing table from text to V (an absl::flat_hash_map), whose
// lookups take a std::string_view and optionally its hash code (hash()).
// Element addresses are not stable across insertions; iteration order is
// unspecified.
template <typename V, typename Key = std::string>
class TextMap : public absl::flat_hash_map<Key, V, StringHash, StringEq> {
  using Base = absl::flat_hash_map<Key, V, StringHash, StringEq>;

 public:
  using Base::Base;

  // The hash code of a key, as find(key, hash) and the hints below take it.
  static size_t hash(std::string_view key) { return hashText(key); }

  // Hints that a lookup of `hash` comes after a while: the table starts
  // loading where that lookup begins.
  void prefetch(size_t hash) const;
  // Hints that the entry of `hash`, if present, is read next; costs least
  // when prefetch(hash) came a while before.
  void prefetchEntry(size_t hash) const;
  // As prefetchEntry, for an entry that is about to be changed.
  void prefetchForWrite(size_t hash) const;
};

// A table key whose text lies inside the table's slot up to 43 bytes (the
// key fills one 64-byte line); longer ones on the heap.
using InlineKey = PackedTexts<1, 43>;
static_assert(sizeof(InlineKey) == 64);

// As TextMap, with keys kept beside their values: for tables looked up far
// more often than filled, whose keys are seldom long.
template <typename V>
using InlineKeyMap = TextMap<V, InlineKey>;

}  // namespace qv

// ---- implementation ----------------------------------------------------------
//
// The hints read the table's control bytes and slots, which absl keeps
// private; its debugging hook, a friend of every table, is specialised here
// for that purpose only.

namespace absl {
ABSL_NAMESPACE_BEGIN
namespace container_internal {
namespace hashtable_debug_internal {

template <>
struct HashtableDebugAccess<qv::detail::Layout, void> {
  // Starts fetching the control bytes at which a lookup of `hash` begins and
  // the first slot they describe (what raw_hash_set::prefetch fetches).
  template <typename Set>
  static void fetchStart(const Set& s, size_t hash) {
    base_internal::PrefetchT2(s.ctrl_);
    const size_t start = probe(s.ctrl_, hash, s.capacity_).offset();
    base_internal::PrefetchT0(s.ctrl_ + start);
    base_internal::PrefetchT0(s.slots_ + start);
  }

  // Starts fetching every slot whose control byte matches `hash` along its
  // probe sequence, as find(key, hash) visits them, without comparing keys:
  // the slots are not waited for, only the control bytes are read.
  template <typename Set>
  static void fetchEntries(const Set& s, size_t hash, bool forWrite) {
    auto seq = probe(s.ctrl_, hash, s.capacity_);
    while (true) {
      Group g{s.ctrl_ + seq.offset()};
      for (uint32_t i : g.Match(H2(hash))) {
        fetchLines(reinterpret_cast<const char*>(s.slots_ + seq.offset(i)), sizeof(*s.slots_), forWrite);
      }
      if (g.MaskEmpty()) return;
      seq.next();
    }
  }

 private:
  static void fetchLines(const char* at, size_t bytes, bool forWrite) {
    for (size_t off = 0; off < bytes; off += 64) {
      if (forWrite) {
        fetchLineForWrite(at + off);
      } else {
        fetchLine(at + off);
      }
    }
  }
  // Volatile, so that a walk whose only effect is this is kept.
  static void fetchLine(const char* p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*p));
#else
    __builtin_prefetch(p);
#endif
  }
  // The line arrives owned for writing: a line another core has read since
  // this one last wrote it costs no second wait when the write comes.
  static void fetchLineForWrite(const char* p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(*p));
#else
    __builtin_prefetch(p, 1);
#endif
  }
};

}  // namespace hashtable_debug_internal
}  // namespace container_internal
ABSL_NAMESPACE_END
}  // namespace absl

namespace qv {

namespace detail {
using Access = absl::container_internal::hashtable_debug_internal::HashtableDebugAccess<Layout, void>;
}  // namespace detail

template <typename V, typename Key>
void TextMap<V, Key>::prefetch(size_t hash) const {
  detail::Access::fetchStart(static_cast<const typename Base::raw_hash_set&>(*this), hash);
}

template <typename V, typename Key>
void TextMap<V, Key>::prefetchEntry(size_t hash) const {
  detail::Access::fetchEntries(static_cast<const typename Base::raw_hash_set&>(*this), hash, false);
}

template <typename V, typename Key>
void TextMap<V, Key>::prefetchForWrite(size_t hash) const {
  detail::Access::fetchEntries(static_cast<const typename Base::raw_hash_set&>(*this), hash, true);
}

}  // namespace qv
