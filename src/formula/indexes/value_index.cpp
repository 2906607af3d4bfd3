// Building a range's value index, changing it in place, and looking values
// up by key.
#include "formula/indexes/value_index.h"

#include <algorithm>
#include <bit>

#include <atomic>

#include "base/unicode.h"
#include "formula/eval/value_coercion.h"
#include "formula/indexes/cache_looks.h"

namespace cmx::formula {

using model::CellValue;

namespace {

// Serials of indexes as they stand, unique in the process.
std::atomic<uint64_t> g_index_serials{0};

// Equal values share an id: numbers to the bit (-0 is not 0), texts byte for byte.
bool same_value(const CellValue& a, const CellValue& b) {
  if (a.is_number() && b.is_number()) {
    return std::bit_cast<uint64_t>(a.as_number()) == std::bit_cast<uint64_t>(b.as_number());
  }
  return a == b;
}

void erase_id(ValueIndex::Ids& ids, uint32_t id) {
  ids.erase(std::find(ids.begin(), ids.end(), id));
}

}  // namespace

uint64_t ValueIndex::number_key(double x) { return std::bit_cast<uint64_t>(x == 0 ? 0.0 : x); }

uint32_t ValueIndex::intern(const CellValue& value) {
  auto fresh = [&] {
    uint32_t id;
    if (free_ids_.empty()) {
      id = static_cast<uint32_t>(values_.size());
      values_.push_back(value);
      slots_.push_back(kNoPosition);
    } else {
      id = free_ids_.back();
      free_ids_.pop_back();
      values_[id] = value;
    }
    return id;
  };
  switch (value.kind()) {
    case CellValue::Kind::Number: {
      auto [it, inserted] = numbers_.try_emplace(number_key(value.as_number()));
      for (uint32_t id : it->second) {
        if (same_value(values_[id], value)) return id;
      }
      // The entry stays put: fresh() touches no key.
      const uint32_t id = fresh();
      it->second.push_back(id);
      return id;
    }
    case CellValue::Kind::Text: {
      auto found = by_text_.find(value.as_text());
      if (found != by_text_.end()) return found->second;
      const uint32_t id = fresh();
      // The key views the copy the index holds, which stays put.
      by_text_.emplace(values_[id].as_text(), id);
      texts_[unicode::to_lower(value.as_text())].push_back(id);
      note_numeric_text(id, /*present=*/true);
      return id;
    }
    case CellValue::Kind::Bool: {
      std::optional<uint32_t>& slot = value.as_bool() ? true_ : false_;
      if (!slot) slot = fresh();
      return *slot;
    }
    case CellValue::Kind::Error: {
      std::optional<uint32_t>& slot = error_ids_[static_cast<size_t>(value.as_error())];
      if (!slot) {
        slot = fresh();
        errors_.push_back(*slot);
      }
      return *slot;
    }
    case CellValue::Kind::Empty:
      break;
  }
  return 0;  // never: Empty has no id
}

void ValueIndex::note_numeric_text(uint32_t id, bool present) {
  // Kept up to date rather than dropped: a running range gains texts row
  // by row, and making the groups again each time would read every text.
  if (!numeric_texts_) return;
  const std::optional<double> n = parse_number_text(values_[id].as_text());
  if (!n) return;
  Ids& ids = (*numeric_texts_)[number_key(*n)];
  auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (present) {
    ids.insert(at, id);
  } else if (at != ids.end() && *at == id) {
    ids.erase(at);
    if (ids.empty()) numeric_texts_->erase(number_key(*n));
  }
}

void ValueIndex::release(uint32_t id) {
  const CellValue& value = values_[id];
  switch (value.kind()) {
    case CellValue::Kind::Number: {
      auto it = numbers_.find(number_key(value.as_number()));
      it->second.erase(id);
      if (it->second.empty()) numbers_.erase(it);
      break;
    }
    case CellValue::Kind::Text: {
      by_text_.erase(value.as_text());
      auto it = texts_.find(unicode::to_lower(value.as_text()));
      erase_id(it->second, id);
      if (it->second.empty()) texts_.erase(it);
      note_numeric_text(id, /*present=*/false);
      break;
    }
    case CellValue::Kind::Bool:
      (value.as_bool() ? true_ : false_).reset();
      break;
    case CellValue::Kind::Error:
      error_ids_[static_cast<size_t>(value.as_error())].reset();
      errors_.erase(std::find(errors_.begin(), errors_.end(), id));
      break;
    case CellValue::Kind::Empty:
      return;
  }
  values_[id] = CellValue();
  free_ids_.push_back(id);
}

void ValueIndex::add_position(uint32_t id, uint32_t position) {
  uint32_t& slot = slots_[id];
  if (slot == kNoPosition) {
    slot = position;
    return;
  }
  if ((slot & kListed) == 0) {
    uint32_t list;
    if (free_lists_.empty()) {
      list = static_cast<uint32_t>(lists_.size());
      lists_.emplace_back();
    } else {
      list = free_lists_.back();
      free_lists_.pop_back();
    }
    lists_[list].push_back(slot);
    slot = list | kListed;
  }
  std::vector<uint32_t>& held = lists_[slot & ~kListed];
  // Built in ascending order; a later change lands anywhere.
  if (held.empty() || held.back() < position) {
    held.push_back(position);
  } else {
    held.insert(std::lower_bound(held.begin(), held.end(), position), position);
  }
}

bool ValueIndex::remove_position(uint32_t id, uint32_t position) {
  uint32_t& slot = slots_[id];
  if ((slot & kListed) == 0) {
    slot = kNoPosition;
    return true;
  }
  std::vector<uint32_t>& held = lists_[slot & ~kListed];
  held.erase(std::lower_bound(held.begin(), held.end(), position));
  if (!held.empty()) return false;
  free_lists_.push_back(slot & ~kListed);
  slot = kNoPosition;
  return true;
}

void ValueIndex::make_room(uint32_t position) {
  // Positions come ascending: the share of them filled so far, and of
  // those the share of distinct values, tell what the rest will hold. A
  // lookup's key column, a value per row and each its own, then grows its
  // tables once rather than a doubling at a time; a column of a few values
  // repeated reserves for the positions only. Room reserved and never
  // filled is address space, not memory touched, but for the tables'
  // control bytes.
  // A range of millions reserves for the first of them only, then grows
  // as before: what a wrong guess holds stays small.
  const uint64_t expected =
      std::min<uint64_t>({size_, filled_ * size_ / (uint64_t{position} + 1), kMostRoomReserved});
  if (expected <= filled_) return;
  value_of_position_.reserve(expected);
  added_positions_.reserve(expected);
  if (values_.size() * 2 <= filled_) return;
  const uint64_t distinct = expected * values_.size() / filled_;
  values_.reserve(distinct);
  slots_.reserve(distinct);
  numbers_.reserve(distinct * numbers_.size() / values_.size());
  by_text_.reserve(distinct * by_text_.size() / values_.size());
  texts_.reserve(distinct * texts_.size() / values_.size());
}

void ValueIndex::add(uint32_t position, const CellValue& value) {
  if (value.is_empty()) return;
  if (filled_ == kRoomJudgedAfter) make_room(position);
  ++filled_;
  value_of_position_.push_back(intern(value));
  added_positions_.push_back(position);
}

void ValueIndex::restamp() { serial_ = g_index_serials.fetch_add(1, std::memory_order_relaxed) + 1; }

void ValueIndex::finish() {
  restamp();
  // Each id's positions at once, in room made to measure: a value at many
  // positions fills its list in one go rather than growing it.
  std::vector<uint32_t> count(values_.size(), 0);
  for (uint32_t id : value_of_position_) ++count[id];
  for (uint32_t id = 0; id < count.size(); ++id) {
    if (count[id] < 2) continue;
    slots_[id] = static_cast<uint32_t>(lists_.size()) | kListed;
    lists_.emplace_back().reserve(count[id]);
  }
  for (size_t i = 0; i < added_positions_.size(); ++i) {
    const uint32_t id = value_of_position_[i];
    if (count[id] > 1) {
      lists_[slots_[id] & ~kListed].push_back(added_positions_[i]);
    } else {
      slots_[id] = added_positions_[i];
    }
  }
}

void ValueIndex::append(uint32_t position, const CellValue& value) {
  if (value.is_empty()) return;
  restamp();
  const uint32_t id = intern(value);
  add_position(id, position);
  if (value.is_number()) number_order_.reset();
  lookup_order_.reset();
  value_of_position_.push_back(id);
  added_positions_.push_back(position);
  ++filled_;
}

void ValueIndex::truncate(uint64_t size) {
  restamp();
  while (!added_positions_.empty() && added_positions_.back() >= size) set(added_positions_.back(), CellValue());
  if (size < size_) lookup_order_.reset();
  size_ = std::min(size_, size);
}

const CellValue& ValueIndex::value_at(uint32_t position) const {
  static const CellValue kEmpty;
  auto at = std::lower_bound(added_positions_.begin(), added_positions_.end(), position);
  if (at == added_positions_.end() || *at != position) return kEmpty;
  return values_[value_of_position_[static_cast<size_t>(at - added_positions_.begin())]];
}

void ValueIndex::set(uint32_t position, const CellValue& value) {
  auto at = std::lower_bound(added_positions_.begin(), added_positions_.end(), position);
  const auto i = static_cast<size_t>(at - added_positions_.begin());
  const bool was_filled = at != added_positions_.end() && *at == position;
  if (was_filled) {
    const uint32_t old = value_of_position_[i];
    if (same_value(values_[old], value)) return;
    restamp();
    if (values_[old].is_number()) number_order_.reset();
    lookup_order_.reset();
    if (remove_position(old, position)) release(old);
  }
  if (value.is_empty()) {
    if (was_filled) {
      added_positions_.erase(at);
      value_of_position_.erase(value_of_position_.begin() + static_cast<std::ptrdiff_t>(i));
      --filled_;
    }
    return;
  }
  restamp();
  const uint32_t id = intern(value);
  add_position(id, position);
  if (value.is_number()) number_order_.reset();
  lookup_order_.reset();
  if (was_filled) {
    value_of_position_[i] = id;
  } else {
    added_positions_.insert(at, position);
    value_of_position_.insert(value_of_position_.begin() + static_cast<std::ptrdiff_t>(i), id);
    ++filled_;
  }
}

const ValueIndex::NumberIds* ValueIndex::numbers(double x) const {
  auto it = numbers_.find(number_key(x));
  return it == numbers_.end() ? nullptr : &it->second;
}

const ValueIndex::Ids* ValueIndex::texts(std::string_view lowered) const {
  auto it = texts_.find(std::string(lowered));
  return it == texts_.end() ? nullptr : &it->second;
}

const ValueIndex::Ids* ValueIndex::numeric_texts(double x) const {
  // A helper thread may not make it: the index is shared.
  if (!numeric_texts_) {
    CacheLooks::refuse();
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

const ValueIndex::NumberOrder& ValueIndex::number_order() const {
  if (number_order_) return *number_order_;
  CacheLooks::refuse();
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
    order.before.push_back(order.before.back() + positions(id).size());
  }
  return order;
}

const LookupOrder& ValueIndex::lookup_order(uint64_t& work) const {
  if (!lookup_order_) {
    CacheLooks::refuse();
    lookup_order_ = build_lookup_order(*this, work);
  }
  return *lookup_order_;
}

}  // namespace cmx::formula
