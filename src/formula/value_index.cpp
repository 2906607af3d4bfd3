// Building a range's value index and looking values up by key.
#include "formula/value_index.h"

#include <algorithm>
#include <bit>

#include "base/unicode.h"
#include "formula/value_coercion.h"

namespace cmx::formula {

using model::CellValue;

// Indexes the values of a range so that equal values share one id and the positions of each can be
// found without a scan. add() takes cells in ascending position, hands out ids in order of first
// appearance and tracks the gaps between filled cells. finish() must follow the last add(): it
// closes the final gap and groups positions by id. Lookups then map a key to a list of ids, and
// two of the tables they use are built on first request.
void ValueIndex::note_empty(uint64_t from, uint64_t to) {
  // Gaps arrive in ascending order, so the first one fixes the start and each later one moves the
  // end.
  if (!has_empty_) first_empty_ = from;
  has_empty_ = true;
  last_empty_ = to;
}

// Negative and positive zero compare equal but differ in bits, so both are given the key of 0.0.
uint64_t ValueIndex::number_key(double x) { return std::bit_cast<uint64_t>(x == 0 ? 0.0 : x); }

void ValueIndex::add(uint32_t position, const CellValue& value) {
  if (value.is_empty()) return;
  // Skipped positions are the empty cells: after position 0, adding position 3 notes 1 to 2 as
  // empty.
  if (position > next_position_) note_empty(next_position_, position - 1);
  // Widened before adding, so the largest 32-bit position does not wrap to zero.
  next_position_ = uint64_t{position} + 1;
  ++filled_;
  uint32_t id = 0;
  auto fresh = [&] {
    id = static_cast<uint32_t>(values_.size());
    values_.push_back(value);
    return id;
  };
  switch (value.kind()) {
    case CellValue::Kind::Number: {
      // Ids follow exact bits while lookup follows number_key(): 0.0 and -0.0 get two ids, both
      // listed under one key.
      auto [it, inserted] = by_bits_.try_emplace(std::bit_cast<uint64_t>(value.as_number()), 0);
      if (inserted) {
        it->second = fresh();
        numbers_[number_key(value.as_number())].push_back(id);
      }
      id = it->second;
      break;
    }
    case CellValue::Kind::Text: {
      auto found = by_text_.find(value.as_text());
      if (found == by_text_.end()) {
        fresh();
        // The key views the copy the index holds, which stays put.
        by_text_.emplace(values_.back().as_text(), id);
        // Spellings that differ only in case keep their own ids but share this list, as "Abc" and
        // "ABC" do under "abc".
        texts_[unicode::to_lower(value.as_text())].push_back(id);
      } else {
        id = found->second;
      }
      break;
    }
    case CellValue::Kind::Bool: {
      std::optional<uint32_t>& slot = value.as_bool() ? true_ : false_;
      if (!slot) slot = fresh();
      id = *slot;
      break;
    }
    case CellValue::Kind::Error: {
      std::optional<uint32_t>& slot = error_ids_[static_cast<size_t>(value.as_error())];
      if (!slot) {
        slot = fresh();
        errors_.push_back(*slot);
      }
      id = *slot;
      break;
    }
    case CellValue::Kind::Empty:
      return;
  }
  value_of_position_.push_back(id);
  added_positions_.push_back(position);
}

void ValueIndex::finish() {
  if (next_position_ < size_) note_empty(next_position_, size_ - 1);
  // With no empty cell, both bounds hold the size, one past the last position.
  if (!has_empty_) first_empty_ = last_empty_ = size_;
  // Positions grouped by value, each group ascending: a counting sort.
  first_.assign(values_.size() + 1, 0);
  // Counts go one slot up so that the running sum leaves each group's start at its id. Ids 0, 1, 0
  // at positions 0, 1, 3 give starts 0, 2, 3 and positions 0, 3, 1.
  for (uint32_t id : value_of_position_) ++first_[id + 1];
  for (size_t i = 1; i < first_.size(); ++i) first_[i] += first_[i - 1];
  positions_.resize(added_positions_.size());
  // A separate cursor for each group, since first_ must keep the starts.
  std::vector<uint32_t> next(first_.begin(), first_.end() - 1);
  for (size_t i = 0; i < added_positions_.size(); ++i) {
    positions_[next[value_of_position_[i]]++] = added_positions_[i];
  }
  // Only add() needs this map; by_text_ stays because numeric_texts() reads it.
  by_bits_ = {};
}

const ValueIndex::Ids* ValueIndex::numbers(double x) const {
  auto it = numbers_.find(number_key(x));
  return it == numbers_.end() ? nullptr : &it->second;
}

// The caller passes text already lowered as add() lowers it; no folding happens here.
const ValueIndex::Ids* ValueIndex::texts(std::string_view lowered) const {
  auto it = texts_.find(std::string(lowered));
  return it == texts_.end() ? nullptr : &it->second;
}

const ValueIndex::Ids* ValueIndex::numeric_texts(double x) const {
  if (!numeric_texts_) {
    numeric_texts_.emplace();
    for (const auto& [text, id] : by_text_) {
      if (std::optional<double> n = parse_number_text(text)) (*numeric_texts_)[number_key(*n)].push_back(id);
    }
    // Filled from a hash map: put each group in id order.
    for (auto& [key, ids] : *numeric_texts_) std::sort(ids.begin(), ids.end());
  }
  auto it = numeric_texts_->find(number_key(x));
  return it == numeric_texts_->end() ? nullptr : &it->second;
}

// Needs finish() first, as cell counts come from first_. Entry i of before is the number of cells
// holding values sorted ahead of i: one 3 and two 5s give values 3, 5 and before 0, 1, 3.
const ValueIndex::NumberOrder& ValueIndex::number_order() const {
  if (number_order_) return *number_order_;
  NumberOrder& order = number_order_.emplace();
  for (uint32_t id = 0; id < values_.size(); ++id) {
    if (values_[id].is_number()) order.ids.push_back(id);
  }
  std::stable_sort(order.ids.begin(), order.ids.end(), [&](uint32_t a, uint32_t b) {
    return values_[a].as_number() < values_[b].as_number();
  });
  order.values.reserve(order.ids.size());
  order.before.reserve(order.ids.size() + 1);
  order.before.push_back(0);
  for (uint32_t id : order.ids) {
    order.values.push_back(values_[id].as_number());
    order.before.push_back(order.before.back() + (first_[id + 1] - first_[id]));
  }
  return order;
}

}  // namespace cmx::formula
