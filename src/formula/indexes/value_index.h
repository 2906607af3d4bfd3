// ValueIndex: the distinct values of a range and the positions where each
// stands, with the values grouped by the keys under which criteria and
// lookups compare them. The keys only narrow the values a search looks at;
// whether a value matches is decided by the search's own test, or for a
// comparison with a number by the Number values' order.
//
// An index follows changes of single cells in place, so that an edit of a
// lookup's keys does not index the range again: what it then holds equals
// what building it over the new values gives, but for the ids the values
// take.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "base/hash_tables.h"
#include "formula/indexes/lookup_order.h"
#include "model/cell_value.h"

namespace cmx::formula {

class ValueIndex {
 public:
  using Ids = absl::InlinedVector<uint32_t, 1>;
  // The ids of the Number values under one key: one, or two for -0 and 0.
  // Eight bytes where Ids takes 24: a key column of 10^5 numbers holds one
  // each.
  class NumberIds {
   public:
    const uint32_t* begin() const { return ids_.data(); }
    const uint32_t* end() const { return ids_.data() + (ids_[0] == kNone ? 0 : ids_[1] == kNone ? 1 : 2); }
    bool empty() const { return ids_[0] == kNone; }
    void push_back(uint32_t id) { ids_[ids_[0] == kNone ? 0 : 1] = id; }
    void erase(uint32_t id) {
      if (ids_[0] == id) {
        ids_[0] = ids_[1];
      } else if (ids_[1] != id) {
        return;
      }
      ids_[1] = kNone;
    }

   private:
    static constexpr uint32_t kNone = UINT32_MAX;
    std::array<uint32_t, 2> ids_{kNone, kNone};
  };

  // Builds the index of a range of `size` positions from its non-Empty
  // values, given in ascending position order, then finish().
  explicit ValueIndex(uint64_t size) : size_(size) {}
  void add(uint32_t position, const model::CellValue& value);
  void finish();
  // Puts `value` (Empty clears it) at a position, in place of what stood
  // there. The value is taken as the range's reads give it.
  void set(uint32_t position, const model::CellValue& value);
  // Makes the finished index that of a range of `size` positions, the new
  // ones Empty, so that a range grown by rows at its end is indexed by
  // appending their cells.
  void grow(uint64_t size) {
    if (size > size_) lookup_order_.reset();
    size_ = std::max(size_, size);
    restamp();
  }
  // Puts a value at a position past every filled one.
  void append(uint32_t position, const model::CellValue& value);
  // Makes the index that of the first `size` positions, clearing the
  // filled ones past them, last first.
  void truncate(uint64_t size);

  uint64_t size() const { return size_; }
  uint64_t filled() const { return filled_; }
  // Tells this index as it stands from any other, and from itself before
  // any change: a helper thread's answer from it stands while it is equal.
  uint64_t serial() const { return serial_; }
  // The value at a position (Empty where none stands).
  const model::CellValue& value_at(uint32_t position) const;

  // Distinct values by id. An id whose value no position holds any more
  // holds Empty, at no position, until a new value takes it.
  size_t count() const { return values_.size(); }
  const model::CellValue& value(uint32_t id) const { return values_[id]; }
  // The ascending positions of value `id`.
  std::span<const uint32_t> positions(uint32_t id) const {
    const uint32_t& slot = slots_[id];
    if (slot == kNoPosition) return {};
    if (slot & kListed) return lists_[slot & ~kListed];
    return std::span<const uint32_t>(&slot, 1);
  }

  // The positions holding values, ascending, and the value at each.
  std::span<const uint32_t> filled_positions() const { return added_positions_; }
  std::span<const uint32_t> filled_ids() const { return value_of_position_; }

  // Number values equal to x (-0 and 0 alike).
  const NumberIds* numbers(double x) const;
  // Text values whose lower-case form is `lowered`.
  const Ids* texts(std::string_view lowered) const;
  // Text values that read as the number x.
  const Ids* numeric_texts(double x) const;
  std::optional<uint32_t> boolean(bool b) const { return b ? true_ : false_; }
  // Every Error value (one per code present).
  std::span<const uint32_t> errors() const { return errors_; }

  // The Number values ascending (equal ones, -0 and 0, in id order), and
  // before each place how many positions the values ahead of it hold: a
  // comparison with a number holds for one run of them.
  struct NumberOrder {
    std::vector<uint32_t> ids;
    std::vector<double> values;
    std::vector<uint64_t> before;  // one more than ids
  };
  const NumberOrder& number_order() const;
  // The values in compare_values order for the approximate lookups, made
  // when first asked for (its cost added to `work`) and kept until a change.
  const LookupOrder& lookup_order(uint64_t& work) const;

 private:
  // Per id, its one position, or with kListed the list in lists_ that
  // holds its positions when there are more: most values of a lookup's
  // keys stand at one position, and take four bytes. Positions stay below
  // kListed: a cached range holds at most 2^26 cells.
  static constexpr uint32_t kNoPosition = UINT32_MAX;
  static constexpr uint32_t kListed = uint32_t{1} << 31;
  static uint64_t number_key(double x);
  // Number keys by their value: whole numbers in runs of eight share one
  // mixed start and stand side by side after it, so that lookups of
  // consecutive whole numbers (a key column's next row) meet the entries
  // they just loaded, while any eight keys at most share a start.
  struct NumberKeyHash {
    size_t operator()(uint64_t key) const {
      const double x = std::bit_cast<double>(key);
      if (!(x > -0x1p62 && x < 0x1p62) || x != static_cast<double>(static_cast<int64_t>(x))) {
        return absl::Hash<uint64_t>{}(key);
      }
      const auto whole = static_cast<uint64_t>(static_cast<int64_t>(x));
      const uint64_t run = absl::Hash<uint64_t>{}(whole >> 3);
      // Abseil takes the slot from the bits above the low seven and a tag
      // from those: the run's slots follow each other and the tags differ.
      return (run << 10) | ((whole & 7) << 7) | ((run + whole) & 0x7f);
    }
  };
  // Values added before the room the rest will take is judged from them.
  static constexpr uint64_t kRoomJudgedAfter = 4096;
  static constexpr uint64_t kMostRoomReserved = uint64_t{1} << 20;
  // Reserves what a range filled as its first `filled_` values, up to
  // `position`, suggests (add()).
  void make_room(uint32_t position);
  void add_position(uint32_t id, uint32_t position);
  // Empty when the id holds no position any more.
  bool remove_position(uint32_t id, uint32_t position);
  // The id of the value, made when no position holds it yet.
  uint32_t intern(const model::CellValue& value);
  // Takes the id of a value no position holds any more out of the keys.
  void release(uint32_t id);
  // Adds or takes out a Text id in numeric_texts_, when made.
  void note_numeric_text(uint32_t id, bool present);
  void restamp();

  uint64_t size_ = 0;
  uint64_t filled_ = 0;
  uint64_t serial_ = 0;
  std::vector<model::CellValue> values_;
  std::vector<uint32_t> slots_;
  std::vector<std::vector<uint32_t>> lists_;
  std::vector<uint32_t> free_ids_;    // released, to be taken again
  std::vector<uint32_t> free_lists_;  // the same for lists_
  std::vector<uint32_t> value_of_position_;  // the id at each of added_positions_
  std::vector<uint32_t> added_positions_;
  cmx::FlatHashMap<std::string_view, uint32_t> by_text_;  // Text values by bytes
  // Number values under their key: one id, or two for -0 and 0.
  cmx::FlatHashMap<uint64_t, NumberIds, NumberKeyHash> numbers_;
  cmx::FlatHashMap<std::string, Ids> texts_;
  // Made when first asked for; a change to what they hold drops them.
  mutable std::optional<cmx::FlatHashMap<uint64_t, Ids>> numeric_texts_;
  mutable std::optional<NumberOrder> number_order_;
  mutable std::optional<LookupOrder> lookup_order_;
  std::optional<uint32_t> true_;
  std::optional<uint32_t> false_;
  std::array<std::optional<uint32_t>, model::kCellErrorCodeCount> error_ids_{};
  std::vector<uint32_t> errors_;
};

}  // namespace cmx::formula
