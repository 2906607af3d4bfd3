// A workbook built cell by cell for recalculation tests, and names for what they check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "formula/graph/engine_state.h"
#include "formula/recalc/recalc.h"
#include "formula/text/parser.h"
#include "formula/text/static_refs.h"
#include "model/sheet_cells.h"

namespace cmx::formula::recalc_book {

using model::CellAddress;
using model::CellErrorCode;
using model::CellRange;
using model::CellValue;

// The text must be a valid A1 reference. A failed parse is recorded against the running test with
// the text shown.
inline model::CellRef ref(std::string_view a1) {
  auto r = model::parse_cell_ref(a1);
  EXPECT_TRUE(r.has_value()) << a1;
  return *r;
}
inline CellKey key(uint32_t sheet, std::string_view a1) {
  auto r = ref(a1);
  return CellKey{sheet, r.row, r.col};
}
inline CellRange range(std::string_view a1) {
  auto r = model::parse_range(a1);
  EXPECT_TRUE(r.has_value()) << a1;
  return *r;
}
// The prefix is the sheet's index, not its name, so B2 on the first sheet reads "0!B2". The
// CellAddress overload writes the same form, so lists of either type compare with the same
// expected strings.
inline std::string name_of(const CellKey& k) {
  return std::to_string(k.sheet) + "!" + model::format_cell_ref(model::CellRef{k.row, k.col});
}
inline std::string name_of(const CellAddress& a) {
  return std::to_string(a.sheet) + "!" + model::format_cell_ref(a.cell);
}
// Keeps the order of the items, so comparing the result checks order and repeats as well as
// membership.
template <typename T>
std::vector<std::string> names(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(name_of(i));
  return out;
}

// Sheets are added in the order of their names, so the index the other methods take is the
// position in that list. The index must be below the number of names given.
struct Book {
  model::WorkbookModel model;
  explicit Book(std::vector<std::string> sheet_names = {"Sheet1"}) {
    for (auto& n : sheet_names) {
      model.sheets.emplace_back();
      model.sheets.back().name = n;
    }
  }
  // The text is stored unparsed, and cached is the value the cell holds until something
  // recalculates it.
  void formula(uint32_t sheet, std::string_view a1, std::string_view text, CellValue cached = {}) {
    auto r = ref(a1);
    model::set_sheet_cell(model.sheets[sheet], r.row, r.col,
                          model::SheetCell{std::move(cached), SharedString(text), {}});
  }
  void value(uint32_t sheet, std::string_view a1, CellValue v) {
    auto r = ref(a1);
    model::set_sheet_cell(model.sheets[sheet], r.row, r.col, model::SheetCell{std::move(v), {}, {}});
  }
  CellValue at(uint32_t sheet, std::string_view a1) const {
    return model::model_cell_value(model, sheet, ref(a1));
  }
};

// Sorting makes the result independent of the order of visiting. It compares text, so "0!A10"
// comes before "0!A2", and expected lists must follow that.
inline std::vector<std::string> sorted_dependents(const EngineState& state, const CellKey& k) {
  std::vector<std::string> out;
  dependents_of(state, k, [&](const CellKey& d) { out.push_back(name_of(d)); });
  std::sort(out.begin(), out.end());
  return out;
}

// Here a prefix is the sheet name carried by the reference, unlike the index in name_of, and a
// reference without a sheet gets none.
inline std::vector<std::string> collected(std::string_view text) {
  auto parsed = parse_formula(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  std::vector<std::string> out;
  for (const auto& q : collect_reference_ranges(**parsed)) {
    out.push_back((q.sheet ? *q.sheet + "!" : std::string()) + model::format_range(q.range));
  }
  return out;
}

// Two runs told apart by what a caller sees of them: the cells changed, on
// cycles and limited, in their order, and the budget taken.
inline bool same_recalc_result(const RecalcResult& a, const RecalcResult& b) {
  return a.changed == b.changed && a.cycles == b.cycles && a.limited == b.limited &&
         a.budget_cells == b.budget_cells && a.budget_bytes == b.budget_bytes && a.budget_ran_out == b.budget_ran_out;
}

}  // namespace cmx::formula::recalc_book
