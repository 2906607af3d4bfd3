// A value index changed in place, cell by cell, holds what one built afresh
// over the same cells holds: the same values at the same positions, found
// under the same keys, in the same number order. Ids may differ, so the two
// are compared through the values.
#include "formula/indexes/value_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace cmx::formula {
namespace value_index_test {

using model::CellValue;

// A value as a comparable string: kind and bits (-0 apart from 0).
std::string show(const CellValue& v) {
  switch (v.kind()) {
    case CellValue::Kind::Empty:
      return "empty";
    case CellValue::Kind::Number:
      return "n" + std::to_string(std::bit_cast<uint64_t>(v.as_number()));
    case CellValue::Kind::Text:
      return "t" + std::string(v.as_text());
    case CellValue::Kind::Bool:
      return v.as_bool() ? "TRUE" : "FALSE";
    case CellValue::Kind::Error:
      return "e" + std::to_string(static_cast<int>(v.as_error()));
  }
  return "?";
}

// The values of ids found under a key (Ids, or NumberIds for numbers).
template <typename IdList>
std::vector<std::string> shown(const ValueIndex& index, const IdList* ids) {
  std::vector<std::string> out;
  if (ids != nullptr) {
    for (uint32_t id : *ids) out.push_back(show(index.value(id)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Everything a search can read from the index, by value.
std::string contents(const ValueIndex& index) {
  std::string out = "filled " + std::to_string(index.filled()) + "\n";
  auto filled = index.filled_positions();
  auto ids = index.filled_ids();
  for (size_t i = 0; i < filled.size(); ++i) out += std::to_string(filled[i]) + "=" + show(index.value(ids[i])) + " ";
  out += "\n";
  std::map<std::string, std::vector<uint32_t>> by_value;
  for (uint32_t id = 0; id < index.count(); ++id) {
    auto at = index.positions(id);
    if (index.value(id).is_empty()) {
      EXPECT_TRUE(at.empty());
      continue;
    }
    EXPECT_FALSE(at.empty()) << show(index.value(id));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    EXPECT_TRUE(by_value.emplace(show(index.value(id)), std::vector<uint32_t>(at.begin(), at.end())).second);
  }
  for (const auto& [value, at] : by_value) {
    out += value + ":";
    for (uint32_t p : at) out += " " + std::to_string(p);
    out += "\n";
  }
  for (double x : {-0.0, 0.0, 1.0, 5.0, 2.5, -3.0}) {
    for (const std::string& v : shown(index, index.numbers(x))) out += "num " + v + "\n";
    for (const std::string& v : shown(index, index.numeric_texts(x))) out += "numtext " + v + "\n";
  }
  for (const char* t : {"", "north", "5", "ab", "ß"}) {
    for (const std::string& v : shown(index, index.texts(t))) out += "text " + v + "\n";
  }
  for (bool b : {false, true}) {
    if (auto id = index.boolean(b)) out += "bool " + show(index.value(*id)) + "\n";
  }
  std::vector<std::string> errors;
  for (uint32_t id : index.errors()) errors.push_back(show(index.value(id)));
  std::sort(errors.begin(), errors.end());
  for (const std::string& e : errors) out += "error " + e + "\n";
  // A comparison holds for whole runs of equal numbers (-0 and 0 alike, in
  // whichever order their ids put them): the runs and where they start.
  const ValueIndex::NumberOrder& order = index.number_order();
  EXPECT_EQ(order.values.size(), order.ids.size());
  EXPECT_EQ(order.before.size(), order.ids.size() + 1);
  for (size_t k = 0; k < order.values.size(); ++k) {
    EXPECT_EQ(order.values[k], index.value(order.ids[k]).as_number());
    if (k > 0 && order.values[k] == order.values[k - 1]) continue;
    out += "order " + std::to_string(order.values[k] + 0.0) + " from " + std::to_string(order.before[k]) + "\n";
  }
  out += "order end " + std::to_string(order.before.back()) + "\n";
  return out;
}

ValueIndex build(const std::vector<CellValue>& cells) {
  ValueIndex index(cells.size());
  for (uint32_t p = 0; p < cells.size(); ++p) index.add(p, cells[p]);
  index.finish();
  return index;
}

TEST(ValueIndex, ChangedInPlaceHoldsWhatABuildOverTheNewValuesHolds) {
  // Few distinct values over few positions, so that changes make and
  // break duplicates, turn a value's kind, empty and fill positions, and
  // meet texts that differ only in case or read as numbers.
  const CellValue palette[] = {
      CellValue(),
      CellValue::number(0.0),
      CellValue::number(-0.0),
      CellValue::number(1),
      CellValue::number(5),
      CellValue::number(2.5),
      CellValue::text("north"),
      CellValue::text("North"),
      CellValue::text("NORTH"),
      CellValue::text("5"),
      CellValue::text(" 5 "),
      CellValue::text(""),
      CellValue::text("ab"),
      CellValue::text("ß"),
      CellValue::boolean(true),
      CellValue::boolean(false),
      CellValue::error(model::CellErrorCode::NA),
      CellValue::error(model::CellErrorCode::Div0),
  };
  constexpr size_t kPalette = std::size(palette);
  std::mt19937 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const size_t size = 1 + random() % 24;
    std::vector<CellValue> cells(size);
    for (CellValue& v : cells) v = palette[random() % kPalette];
    ValueIndex index = build(cells);
    // Some views are made before the changes, so that the changes must
    // drop or follow them.
    if (trial % 2 == 0) {
      index.number_order();
      index.numeric_texts(5);
    }
    for (int step = 0; step < 40; ++step) {
      const auto p = static_cast<uint32_t>(random() % size);
      cells[p] = palette[random() % kPalette];
      index.set(p, cells[p]);
      if (step % 5 == 4) {
        SCOPED_TRACE(step);
        ASSERT_EQ(contents(index), contents(build(cells)));
      }
    }
    ASSERT_EQ(contents(index), contents(build(cells)));
  }
}

TEST(ValueIndex, ABuildPastTheRoomJudgementHoldsWhatChangesInPlaceMake) {
  // A build reserves room from its first values: what it then holds must
  // not depend on how they foretold the rest. Each shape is built, and made
  // again by changes into an empty index, which reserves nothing.
  // The values a build judges its room from (ValueIndex::kRoomJudgedAfter).
  constexpr uint32_t kJudged = 4096;
  struct Case {
    const char* name;
    uint32_t size;
    CellValue (*at)(uint32_t position);
  };
  const Case cases[] = {
      {"distinct numbers, every position", 3 * kJudged,
       [](uint32_t p) { return CellValue::number(p * 0.5); }},
      {"distinct texts, every position", 2 * kJudged + 7,
       [](uint32_t p) { return CellValue::text("k" + std::to_string(p)); }},
      {"few values repeated", 3 * kJudged,
       [](uint32_t p) { return p % 3 == 0 ? CellValue::text("North") : CellValue::number(p % 5); }},
      {"distinct first, then the same value", 3 * kJudged,
       [](uint32_t p) { return p <= kJudged ? CellValue::number(p) : CellValue::number(5); }},
      {"one position in seven, distinct", 9 * kJudged,
       [](uint32_t p) { return p % 7 == 0 ? CellValue::number(-1.0 * p) : CellValue(); }},
      {"dense first, then empty", 4 * kJudged,
       [](uint32_t p) { return p < kJudged + 100 ? CellValue::number(p) : CellValue(); }},
      {"kinds mixed", 2 * kJudged + 1, [](uint32_t p) {
         switch (p % 4) {
           case 0:
             return CellValue::number(p);
           case 1:
             return CellValue::text(std::to_string(p % 11));
           case 2:
             return CellValue::boolean(p % 8 == 2);
           default:
             return CellValue::error(model::CellErrorCode::NA);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CellValue> cells(c.size);
    for (uint32_t p = 0; p < c.size; ++p) cells[p] = c.at(p);
    ValueIndex changed(c.size);
    changed.finish();
    for (uint32_t p = 0; p < c.size; ++p) {
      if (!cells[p].is_empty()) changed.set(p, cells[p]);
    }
    ASSERT_EQ(contents(build(cells)), contents(changed));
  }
}

}  // namespace value_index_test
}  // namespace cmx::formula
