// One table of the user base: an ordered list of records (load and insertion
// order, which enumeration, search and "first match" follow) with a hash
// index on the folded account name, so that lookups never scan.
//
// Layout, chosen for a million accounts:
// - Records live in fixed chunks of slots and never move; a record's id is
//   its slot number. Pointers handed out by EnumAccounts therefore stay
//   valid even across adds (the interface only promises until the next add
//   or delete), and growing the table never copies records.
// - The list order is a vector of 4-byte ids. Deleting marks the slot free
//   and leaves a tombstone in the order vector; the vector is compacted
//   lazily before the next access by position (a pass over 4 bytes per
//   record, no record moves, no index rebuild). Freed ids are reused only
//   after that compaction, so a tombstone can never alias a new record.
// - Each slot carries a sequence number that grows with the list order; it
//   decides "first match" between records whose names fold alike (possible
//   in files and through the contact-list add rule) and finds a record's
//   position by binary search.
// - The index is open addressing with linear probing over 8-byte entries
//   (32-bit name hash, id + 1), at most three quarters full; deletion shifts
//   entries back, so no index tombstones accumulate.
//
// Rec must have a TWideStr AccountName.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "userbase/u_base_names.h"

namespace korvel {

template <class Rec>
class TBaseTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  TBaseTable() = default;
  TBaseTable(const TBaseTable&) = delete;
  TBaseTable& operator=(const TBaseTable&) = delete;
  ~TBaseTable() {
    for (uint32_t id = 0; id < next_unused_; ++id) {
      Slot& s = SlotOf(id);
      if (s.seq != 0) std::destroy_at(&s.rec);
    }
  }

  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  Rec& Get(uint32_t id) { return SlotOf(id).rec; }
  const Rec& Get(uint32_t id) const { return SlotOf(id).rec; }

  // The first record in list order whose name equals the key's ignoring
  // case, or kNone.
  uint32_t Find(const TNameKey& key) const {
    if (index_.empty()) return kNone;
    const size_t mask = index_.size() - 1;
    uint32_t best = kNone;
    uint32_t best_seq = 0;
    for (size_t i = key.hash & mask;; i = (i + 1) & mask) {
      const uint64_t e = index_[i];
      if (e == 0) break;
      if (EntryHash(e) != key.hash) continue;
      const uint32_t id = EntryId(e);
      const Slot& s = SlotOf(id);
      if (!EqualsFolded(s.rec.AccountName.view(), key.folded)) continue;
      if (!may_have_duplicates_) return id;
      if (best == kNone || s.seq < best_seq) {
        best = id;
        best_seq = s.seq;
      }
    }
    return best;
  }

  // Appends rec at the end of the list; returns its id.
  uint32_t Append(Rec&& rec) {
    if (next_seq_ == UINT32_MAX) Renumber();
    MakeNameKey(rec.AccountName.view(), scratch_);
    const uint32_t id = NewId();
    Slot& s = SlotOf(id);
    std::construct_at(&s.rec, std::move(rec));
    s.hash = scratch_.hash;
    s.seq = next_seq_++;
    order_.push_back(id);
    if (bulk_) {
      bulk_entries_.push_back(MakeEntry(s.hash, id));
    } else {
      IndexInsert(scratch_, id);
    }
    ++live_;
    return id;
  }

  // Loading: between BeginBulk and EndBulk, Append leaves the index alone
  // and EndBulk indexes the new records in the order of their home slots.
  // At a million records, inserting in load order costs a cache miss per
  // record; in home order the index is written front to back.
  void BeginBulk() { bulk_ = true; }
  void EndBulk() {
    bulk_ = false;
    std::vector<uint64_t> entries;
    entries.swap(bulk_entries_);
    if (entries.empty()) return;
    ReserveIndex(entries.size());  // no rehash while inserting
    const size_t mask = index_.size() - 1;
    // One counting-sort pass on the top 16 bits of the home slot is enough:
    // the entries of one bucket land within a few cache lines of the index.
    int shift = 0;
    while ((mask >> shift) >= (size_t{1} << 16)) ++shift;
    std::vector<uint32_t> start((mask >> shift) + 2, 0);
    for (uint64_t e : entries) ++start[((EntryHash(e) & mask) >> shift) + 1];
    for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    std::vector<uint64_t> sorted(entries.size());
    for (uint64_t e : entries) sorted[start[(EntryHash(e) & mask) >> shift]++] = e;
    entries.swap(sorted);
    for (uint64_t e : entries) {
      size_t i = EntryHash(e) & mask;
      for (; index_[i] != 0; i = (i + 1) & mask) {
        if (!may_have_duplicates_ && EntryHash(index_[i]) == EntryHash(e) &&
            SameName(EntryId(index_[i]), EntryId(e))) {
          may_have_duplicates_ = true;
        }
      }
      index_[i] = e;
      ++index_used_;
    }
  }

  // Removes a record; its slot is emptied at once.
  void Erase(uint32_t id) {
    Slot& s = SlotOf(id);
    IndexRemove(s.hash, id);
    std::destroy_at(&s.rec);
    s.seq = 0;
    retired_.push_back(id);
    ++dead_in_order_;
    --live_;
    // Bounds the tombstones when many deletes come without a positional
    // access; each compaction is paid for by as many deletes as it removes.
    if (dead_in_order_ > 1024 && dead_in_order_ > live_) Compact();
  }

  // Re-indexes a record after its AccountName was replaced.
  void Rekey(uint32_t id) {
    Slot& s = SlotOf(id);
    MakeNameKey(s.rec.AccountName.view(), scratch_);
    IndexRemove(s.hash, id);
    s.hash = scratch_.hash;
    IndexInsert(scratch_, id);
  }

  // The ids in list order, without tombstones.
  std::span<const uint32_t> Order() {
    Compact();
    return order_;
  }

  // Position of a live record in the list.
  size_t PositionOf(uint32_t id) {
    Compact();
    const uint32_t seq = SlotOf(id).seq;
    auto it = std::lower_bound(order_.begin(), order_.end(), seq,
                               [this](uint32_t a, uint32_t s) { return SlotOf(a).seq < s; });
    return static_cast<size_t>(it - order_.begin());
  }

  // Calls f(const Rec&) for every record in list order.
  template <class F>
  void ForEach(F&& f) const {
    for (uint32_t id : order_) {
      const Slot& s = SlotOf(id);
      if (s.seq != 0) f(s.rec);
    }
  }

  // Prepares room for n more records (used by the loader).
  void Reserve(size_t n) {
    order_.reserve(order_.size() + n);
    if (bulk_) bulk_entries_.reserve(bulk_entries_.size() + n);
    ReserveIndex(bulk_entries_.size() + n);
  }

 private:
  // A free slot holds no record object at all: records are constructed
  // in place by Append and destroyed by Erase, so a chunk costs nothing
  // until it is used and loading moves each record once.
  struct Slot {
    Slot() {}
    ~Slot() {}
    union {
      Rec rec;
    };
    uint32_t hash = 0;
    uint32_t seq = 0;  // 0: the slot holds no record
  };
  static constexpr uint32_t kChunkBits = 12;
  static constexpr uint32_t kChunkSize = 1u << kChunkBits;

  Slot& SlotOf(uint32_t id) { return chunks_[id >> kChunkBits][id & (kChunkSize - 1)]; }
  const Slot& SlotOf(uint32_t id) const { return chunks_[id >> kChunkBits][id & (kChunkSize - 1)]; }

  static uint32_t EntryHash(uint64_t e) { return static_cast<uint32_t>(e >> 32); }
  static uint32_t EntryId(uint64_t e) { return static_cast<uint32_t>(e) - 1; }
  static uint64_t MakeEntry(uint32_t hash, uint32_t id) {
    return (uint64_t{hash} << 32) | (uint64_t{id} + 1);
  }

  uint32_t NewId() {
    if (!free_.empty()) {
      const uint32_t id = free_.back();
      free_.pop_back();
      return id;
    }
    if (next_unused_ == chunks_.size() * kChunkSize) {
      chunks_.push_back(std::make_unique<Slot[]>(kChunkSize));
    }
    return next_unused_++;
  }

  void Compact() {
    if (dead_in_order_ == 0) return;
    std::erase_if(order_, [this](uint32_t id) { return SlotOf(id).seq == 0; });
    dead_in_order_ = 0;
    free_.insert(free_.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }

  // Sequence numbers ran out (four billion appends): number them afresh.
  void Renumber() {
    Compact();
    uint32_t seq = 1;
    for (uint32_t id : order_) SlotOf(id).seq = seq++;
    next_seq_ = seq;
  }

  void IndexInsert(const TNameKey& key, uint32_t id) {
    if ((index_used_ + 1) * 4 > index_.size() * 3) {
      Rehash(index_.empty() ? 16 : index_.size() * 2);
    }
    const size_t mask = index_.size() - 1;
    size_t i = key.hash & mask;
    for (; index_[i] != 0; i = (i + 1) & mask) {
      const uint64_t e = index_[i];
      if (!may_have_duplicates_ && EntryHash(e) == key.hash &&
          EqualsFolded(SlotOf(EntryId(e)).rec.AccountName.view(), key.folded)) {
        may_have_duplicates_ = true;  // lookups now compare sequence numbers
      }
    }
    index_[i] = MakeEntry(key.hash, id);
    ++index_used_;
  }

  void IndexRemove(uint32_t hash, uint32_t id) {
    const size_t mask = index_.size() - 1;
    const uint64_t target = MakeEntry(hash, id);
    size_t i = hash & mask;
    while (index_[i] != target) {
      if (index_[i] == 0) return;  // not indexed; nothing to do
      i = (i + 1) & mask;
    }
    // Backward-shift deletion keeps every probe chain unbroken.
    for (size_t j = i;;) {
      index_[i] = 0;
      for (;;) {
        j = (j + 1) & mask;
        if (index_[j] == 0) {
          --index_used_;
          return;
        }
        const size_t home = EntryHash(index_[j]) & mask;
        // The entry at j may move to i when its home is not cyclically in (i, j].
        const bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
        if (!stays) break;
      }
      index_[i] = index_[j];
      i = j;
    }
  }

  // Room in the index for n more entries.
  void ReserveIndex(size_t n) {
    size_t want = index_.empty() ? 16 : index_.size();
    while ((index_used_ + n) * 4 > want * 3) want *= 2;
    if (want != index_.size()) Rehash(want);
  }

  bool SameName(uint32_t a, uint32_t b) {
    FoldInto(SlotOf(a).rec.AccountName.view(), scratch_.folded);
    return EqualsFolded(SlotOf(b).rec.AccountName.view(), scratch_.folded);
  }

  void Rehash(size_t capacity) {
    std::vector<uint64_t> old;
    old.swap(index_);
    index_.assign(capacity, 0);
    const size_t mask = capacity - 1;
    for (uint64_t e : old) {
      if (e == 0) continue;
      size_t i = EntryHash(e) & mask;
      while (index_[i] != 0) i = (i + 1) & mask;
      index_[i] = e;
    }
  }

  std::vector<std::unique_ptr<Slot[]>> chunks_;
  uint32_t next_unused_ = 0;       // ids below it have been handed out
  std::vector<uint32_t> free_;     // reusable ids
  std::vector<uint32_t> retired_;  // freed ids still present as tombstones in order_
  std::vector<uint32_t> order_;
  size_t dead_in_order_ = 0;
  size_t live_ = 0;
  uint32_t next_seq_ = 1;

  std::vector<uint64_t> index_;
  size_t index_used_ = 0;
  // Set once two records with names that fold alike were indexed; until
  // then a lookup stops at the first equal name.
  bool may_have_duplicates_ = false;
  bool bulk_ = false;
  std::vector<uint64_t> bulk_entries_;  // appended in bulk, not yet indexed

  TNameKey scratch_;
};

}  // namespace korvel
