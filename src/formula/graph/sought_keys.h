// Sought keys: the ranges an exact lookup or a criterion reads only for the
// cells that equal (or pass) what it seeks, named beside the cell or constant
// it seeks. An edit of a key that neither held nor now holds that value
// cannot change the formula, so the edit's reach passes it by. Likewise the
// range a conditional aggregate sums (or averages, or takes the extremes of)
// is read only where every criterion holds: an edit of an amount whose row
// the criteria pass by cannot change it either.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "formula/graph/sheet_dependents.h"
#include "formula/text/answer_nodes.h"
#include "formula/text/expr.h"
#include "functions/sought_values.h"
#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::formula {

struct EngineState;
class FormulaMarks;

struct SoughtKey {
  const Expr* keys = nullptr;    // a plain reference
  AnswerPart part = AnswerPart::Whole;  // a table's first column or row holds the keys
  const Expr* sought = nullptr;  // a single-cell reference or a constant
  SoughtTest test = SoughtTest::Exact;
};

// The sought keys of a tree. None where the tree may read a key range by
// another road: a name, a table, a formed reference, a range between
// references, or another reference of the keys' size.
std::vector<SoughtKey> find_sought_keys(const Expr& tree);

// A range a conditional aggregate reads only at the places where every
// criterion of its call holds, with those criteria, each one of the tree's
// sought keys and of the range's size; or the criteria of a count of
// several, which reads no other range.
struct SummedRead {
  const Expr* values = nullptr;  // a plain reference; none for a count
  std::vector<SoughtKey> pairs;
};

// The summed reads of a tree whose sought keys are `sought`
// (find_sought_keys). None where another reference of the tree may name
// the summed cells.
std::vector<SummedRead> find_summed_reads(const Expr& tree, const std::vector<SoughtKey>& sought);

// The key ranges of a tree that its lookups and criteria search through a
// value index, whatever they seek: plain references, each with the part of
// it holding the keys.
std::vector<SoughtKey> find_indexed_keys(const Expr& tree);

// The cells a sought key names wherever its formula stands, when none of
// its coordinates moves with the formula and it names no whole column or
// row: (sheet, range), `own_sheet` being the formula's. None otherwise, and
// for a sheet the graph does not know.
std::optional<std::pair<uint32_t, model::CellRange>> fixed_key_cells(const EngineState& state, const SoughtKey& key,
                                                                     uint32_t own_sheet);

// The edited cells that hold no formula, each with the value it held before
// the edit where that is known (KeptIndexes::before_edit).
struct EditedKey {
  CellKey cell;
  std::optional<model::CellValue> before;
};

// The edited cells that hold no formula and no array now, with what each
// held before where the kept indexes knew it (KeptIndexes::begin with the
// edited cells came first); where some formula sums over criteria
// (EngineState::summed_reads), those whose value before is not known too,
// for the summed reads to pass by.
std::vector<EditedKey> edited_keys(const EngineState& state, const std::vector<model::CellAddress>& edited);

// Takes each of `keys` out of the cells whose readers `stack` starts an
// edit's reach from, and reaches its readers itself, passing by each formula
// whose sought keys alone hold the cell and whose sought values neither the
// old nor the new value meets. The formulas reached join `out` and `added`
// and go on `stack`, whose readers the reach then follows. A formula whose
// summed read alone holds the cell is passed by too where the keys at the
// cell's place (which the edit left as they were) fail one of its criteria;
// and where `edited_cells` is one, so is a formula whose edited key meets
// its criterion but whose other criteria fail there.
void reach_past_unsought(const EngineState& state, model::WorkbookModel& model,
                         const std::vector<EditedKey>& keys, size_t edited_cells, std::optional<double> now,
                         std::vector<CellKey>& stack, FormulaMarks& out, std::vector<CellKey>& added);

}  // namespace cmx::formula
