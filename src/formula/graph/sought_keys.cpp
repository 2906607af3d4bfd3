// Finding the key ranges lookups and criteria read only where keys meet what they seek, and an edit's reach past them.
#include "formula/graph/sought_keys.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "formula/eval/evaluator.h"
#include "formula/eval/value_coercion.h"
#include "formula/graph/engine_state.h"
#include "formula/text/builtin_names.h"
#include "formula/text/static_refs.h"
#include "functions/sought_values.h"
#include "model/cell_finger.h"

namespace cmx::formula {
namespace {

bool sought_call(const node::Call& call, Builtin builtin) { return call.id == static_cast<BuiltinId>(builtin); }

// A constant argument read as a number: a Number, a Bool, a negated Number,
// or an omitted argument (0).
std::optional<double> constant_number(const Expr& e) {
  if (const auto* n = e.get<node::Number>()) return n->value;
  if (const auto* b = e.get<node::Bool>()) return b->value ? 1.0 : 0.0;
  if (const auto* l = e.get<node::Literal>()) {
    if (l->value.is_empty()) return 0.0;
    return std::nullopt;
  }
  if (const auto* u = e.get<node::Unary>()) {
    std::optional<double> x = constant_number(*u->operand);
    if (x && !u->plus) *x = -*x;
    return x;
  }
  return std::nullopt;
}

bool sought_argument(const Expr& e) {
  switch (e.kind()) {
    case Expr::Kind::Ref:
    case Expr::Kind::Number:
    case Expr::Kind::Text:
    case Expr::Kind::Bool:
      return true;
    default:
      return false;
  }
}

// A plain reference as written: its qualifier and its four coordinates with
// whether each is absolute (start row, start column, end row, end column).
struct Box {
  const std::optional<std::string>* sheet = nullptr;
  std::array<uint32_t, 4> at{};
  std::array<bool, 4> fixed{};
};

std::optional<Box> box_of(const Expr& e) {
  Box b;
  if (const auto* r = e.get<node::Ref>()) {
    b.sheet = &r->sheet;
    b.at = {r->cell.row, r->cell.col, r->cell.row, r->cell.col};
    b.fixed = {r->cell.abs_row, r->cell.abs_col, r->cell.abs_row, r->cell.abs_col};
  } else if (const auto* r = e.get<node::Range>()) {
    b.sheet = &r->sheet;
    const model::CellRange& g = r->range;
    b.at = {g.start.row, g.start.col, g.end.row, g.end.col};
    b.fixed = {g.start.abs_row, g.start.abs_col, g.end.abs_row, g.end.abs_col};
  } else if (const auto* r = e.get<node::ColumnRange>()) {
    b.sheet = &r->sheet;
    b.at = {0, r->range.start, model::MAX_ROWS - 1, r->range.end};
    b.fixed = {true, r->range.abs_start, true, r->range.abs_end};
  } else if (const auto* r = e.get<node::RowRange>()) {
    b.sheet = &r->sheet;
    b.at = {r->range.start, 0, r->range.end, model::MAX_COLS - 1};
    b.fixed = {r->range.abs_start, true, r->range.abs_end, true};
  } else {
    return std::nullopt;
  }
  return b;
}

// The keys of a table: its first column (row).
Box keys_box(Box b, AnswerPart part) {
  if (part == AnswerPart::PastFirstColumn) {
    b.at[3] = b.at[1];
    b.fixed[3] = b.fixed[1];
  } else if (part == AnswerPart::PastFirstRow) {
    b.at[2] = b.at[0];
    b.fixed[2] = b.fixed[0];
  }
  return b;
}

// Whether two references may name the same cells in some cell a formula is
// filled into: a coordinate both keep or both move the same way must agree.
bool may_coincide(const Box& a, const Box& b) {
  // An unqualified reference may name the sheet another names.
  if (a.sheet->has_value() && b.sheet->has_value() && unicode::to_lower(**a.sheet) != unicode::to_lower(**b.sheet)) {
    return false;
  }
  for (size_t i = 0; i < 4; ++i) {
    if (a.fixed[i] == b.fixed[i] && a.at[i] != b.at[i]) return false;
  }
  // Ends that both move or both stay keep a size, which must agree.
  for (size_t axis = 0; axis < 2; ++axis) {
    const bool a_keeps = a.fixed[axis] == a.fixed[axis + 2];
    const bool b_keeps = b.fixed[axis] == b.fixed[axis + 2];
    if (a_keeps && b_keeps && a.at[axis + 2] - a.at[axis] != b.at[axis + 2] - b.at[axis]) return false;
  }
  return true;
}

// Calls take(keys, part, sought, test) for each argument of the call that
// it searches for equal keys (or, for a criterion, the keys passing it),
// with the argument holding what it seeks.
template <typename Take>
void lookup_keys(const node::Call& call, Take take) {
  const auto& a = call.args;
  const size_t n = a.size();
  auto constant_is = [&](size_t i, std::initializer_list<double> allowed) {
    const std::optional<double> x = constant_number(*a[i]);
    return x && std::find(allowed.begin(), allowed.end(), *x) != allowed.end();
  };
  if ((sought_call(call, Builtin::VLookup) || sought_call(call, Builtin::HLookup)) && n == 4 && constant_is(3, {0})) {
    const AnswerPart part = sought_call(call, Builtin::VLookup) ? AnswerPart::PastFirstColumn : AnswerPart::PastFirstRow;
    take(1, part, 0, SoughtTest::ExactPatterns);
  } else if (sought_call(call, Builtin::Match) && n == 3 && constant_is(2, {0})) {
    take(1, AnswerPart::Whole, 0, SoughtTest::ExactPatterns);
  } else if ((sought_call(call, Builtin::XMatch) && n >= 2 && n <= 4) || (sought_call(call, Builtin::XLookup) && n >= 3 && n <= 6)) {
    // Exact or pattern match, searched either way but not by halves.
    const size_t mode_at = sought_call(call, Builtin::XMatch) ? 2 : 4;
    if (n > mode_at && !constant_is(mode_at, {0, 2})) return;
    if (n > mode_at + 1 && !constant_is(mode_at + 1, {1, -1})) return;
    const bool patterns = n > mode_at && constant_is(mode_at, {2});
    take(1, AnswerPart::Whole, 0, patterns ? SoughtTest::ExactPatterns : SoughtTest::Exact);
  } else if (sought_call(call, Builtin::CountIf) && n == 2) {
    take(0, AnswerPart::Whole, 1, SoughtTest::Criterion);
  } else if ((sought_call(call, Builtin::SumIf) || sought_call(call, Builtin::AverageIf)) && (n == 2 || n == 3)) {
    take(0, AnswerPart::Whole, 1, SoughtTest::Criterion);
  } else if (sought_call(call, Builtin::CountIfs) && n >= 2 && n % 2 == 0) {
    for (size_t i = 0; i < n; i += 2) take(i, AnswerPart::Whole, i + 1, SoughtTest::Criterion);
  } else if ((sought_call(call, Builtin::SumIfs) || sought_call(call, Builtin::AverageIfs) || sought_call(call, Builtin::MaxIfs) ||
              sought_call(call, Builtin::MinIfs)) &&
             n >= 3 && n % 2 == 1) {
    for (size_t i = 1; i < n; i += 2) take(i, AnswerPart::Whole, i + 1, SoughtTest::Criterion);
  }
}

}  // namespace

std::vector<SoughtKey> find_sought_keys(const Expr& tree) {
  std::vector<SoughtKey> found;
  std::vector<const Expr*> references;
  bool plain = true;
  walk_read_nodes(tree, [&](const Expr& e) {
    switch (e.kind()) {
      case Expr::Kind::Name:
      case Expr::Kind::TableRef:
      case Expr::Kind::RangeOp:
        plain = false;
        return;
      case Expr::Kind::Ref:
      case Expr::Kind::Range:
      case Expr::Kind::ColumnRange:
      case Expr::Kind::RowRange:
        references.push_back(&e);
        return;
      default:
        break;
    }
    const auto* call = e.get<node::Call>();
    if (call == nullptr) return;
    if (sought_call(*call, Builtin::Offset) || model::eq_ignore_ascii_case(call->name, "INDIRECT") ||
        model::eq_ignore_ascii_case(call->name, "OFFSET")) {
      plain = false;
      return;
    }
    const auto& a = call->args;
    // A sum range written as one cell is read as wide as the criteria: cells
    // no reference here names, which an edit must reach whatever its key.
    if (widened_sum_range(call->name, a)) {
      plain = false;
      return;
    }
    lookup_keys(*call, [&](size_t keys, AnswerPart part, size_t sought, SoughtTest test) {
      if (box_of(*a[keys]) && sought_argument(*a[sought])) {
        found.push_back(SoughtKey{a[keys].get(), part, a[sought].get(), test});
      }
    });
  });
  if (!plain) return {};
  // A key range that another reference may name is read whole there.
  std::vector<const Expr*> key_refs;
  for (const SoughtKey& k : found) key_refs.push_back(k.keys);
  std::erase_if(found, [&](const SoughtKey& k) {
    const Box keys = keys_box(*box_of(*k.keys), k.part);
    return std::any_of(references.begin(), references.end(), [&](const Expr* r) {
      if (std::find(key_refs.begin(), key_refs.end(), r) != key_refs.end()) return false;
      return may_coincide(keys, *box_of(*r));
    });
  });
  return found;
}

std::vector<SummedRead> find_summed_reads(const Expr& tree, const std::vector<SoughtKey>& sought) {
  std::vector<SummedRead> found;
  std::vector<const Expr*> references;
  walk_read_nodes(tree, [&](const Expr& e) {
    if (box_of(e)) references.push_back(&e);
    const auto* call = e.get<node::Call>();
    if (call == nullptr) return;
    const auto& a = call->args;
    const size_t n = a.size();
    size_t values = 0;
    size_t first = 0;
    if (sought_call(*call, Builtin::CountIfs) && n >= 4 && n % 2 == 0) {
      // Counts read no range but the keys; their criteria pair up all the same.
      values = n;
      first = 0;
    } else if ((sought_call(*call, Builtin::SumIfs) || sought_call(*call, Builtin::AverageIfs) ||
         sought_call(*call, Builtin::MaxIfs) || sought_call(*call, Builtin::MinIfs)) &&
        n >= 3 && n % 2 == 1) {
      values = 0;
      first = 1;
    } else if ((sought_call(*call, Builtin::SumIf) || sought_call(*call, Builtin::AverageIf)) && n == 3) {
      values = 2;
      first = 0;
    } else {
      return;
    }
    const std::optional<Box> summed = box_of(*a[values < n ? values : 0]);
    if (!summed) return;
    // Each place of the summed range has its keys at the same place of every
    // criteria range, wherever the formula stands.
    auto same_size = [&](const Box& b) {
      for (size_t axis = 0; axis < 2; ++axis) {
        if (b.fixed[axis] != b.fixed[axis + 2] || summed->fixed[axis] != summed->fixed[axis + 2]) return false;
        if (b.at[axis + 2] - b.at[axis] != summed->at[axis + 2] - summed->at[axis]) return false;
      }
      return true;
    };
    SummedRead read{values < n ? a[values].get() : nullptr, {}};
    for (size_t i = first; i + 1 < n; i += 2) {
      const auto key =
          std::find_if(sought.begin(), sought.end(), [&](const SoughtKey& k) { return k.keys == a[i].get(); });
      if (key == sought.end() || key->part != AnswerPart::Whole || !same_size(*box_of(*a[i]))) return;
      read.pairs.push_back(*key);
    }
    found.push_back(std::move(read));
  });
  // Summed cells another reference may name are read there whatever the
  // criteria say; another summed read of them asks its own criteria.
  std::erase_if(found, [&](const SummedRead& read) {
    if (read.values == nullptr) return false;
    const Box summed = *box_of(*read.values);
    return std::any_of(references.begin(), references.end(), [&](const Expr* r) {
      if (std::any_of(found.begin(), found.end(), [&](const SummedRead& other) { return other.values == r; })) {
        return false;
      }
      return may_coincide(summed, *box_of(*r));
    });
  });
  return found;
}

std::vector<SoughtKey> find_indexed_keys(const Expr& tree) {
  std::vector<SoughtKey> found;
  walk_read_nodes(tree, [&](const Expr& e) {
    const auto* call = e.get<node::Call>();
    if (call == nullptr) return;
    const auto& a = call->args;
    auto take = [&](size_t keys, AnswerPart part, size_t sought, SoughtTest test) {
      if (box_of(*a[keys])) found.push_back(SoughtKey{a[keys].get(), part, a[sought].get(), test});
    };
    // A search by halves goes through the index too.
    if (sought_call(*call, Builtin::Match) && (a.size() == 2 || a.size() == 3)) {
      take(1, AnswerPart::Whole, 0, SoughtTest::ExactPatterns);
      return;
    }
    lookup_keys(*call, take);
  });
  return found;
}

std::optional<std::pair<uint32_t, model::CellRange>> fixed_key_cells(const EngineState& state, const SoughtKey& key,
                                                                     uint32_t own_sheet) {
  const std::optional<Box> written = box_of(*key.keys);
  if (!written) return std::nullopt;
  const Box b = keys_box(*written, key.part);
  if (!(b.fixed[0] && b.fixed[1] && b.fixed[2] && b.fixed[3])) return std::nullopt;
  const uint32_t r0 = std::min(b.at[0], b.at[2]);
  const uint32_t r1 = std::max(b.at[0], b.at[2]);
  const uint32_t c0 = std::min(b.at[1], b.at[3]);
  const uint32_t c1 = std::max(b.at[1], b.at[3]);
  // Whole columns and rows are read as far as the sheet is used.
  if (r0 == 0 && r1 == model::MAX_ROWS - 1) return std::nullopt;
  if (c0 == 0 && c1 == model::MAX_COLS - 1) return std::nullopt;
  std::optional<uint32_t> sheet = own_sheet;
  if (b.sheet->has_value()) sheet = qualified_sheet(state, *b.sheet, own_sheet);
  if (!sheet) return std::nullopt;
  return std::pair{*sheet, model::CellRange{model::CellRef{r0, c0, false, false}, model::CellRef{r1, c1, false, false}}};
}

namespace {

uint32_t placed_at(uint32_t at, bool fixed, int32_t by) { return fixed ? at : at + static_cast<uint32_t>(by); }

// The cells of `b` as the formula of `entry` reads them, normalised.
model::CellRange placed_keys(const Box& b, const FormulaEntry& entry) {
  const uint32_t r0 = placed_at(b.at[0], b.fixed[0], entry.shift_rows);
  const uint32_t c0 = placed_at(b.at[1], b.fixed[1], entry.shift_cols);
  const uint32_t r1 = placed_at(b.at[2], b.fixed[2], entry.shift_rows);
  const uint32_t c1 = placed_at(b.at[3], b.fixed[3], entry.shift_cols);
  return model::CellRange{model::CellRef{std::min(r0, r1), std::min(c0, c1), false, false},
                          model::CellRef{std::max(r0, r1), std::max(c0, c1), false, false}};
}

// A shape's sought keys as the cells it is filled into read them.
struct ShapeKeys {
  const FormulaShape* shape = nullptr;
  struct Key {
    Box keys;
    std::optional<uint32_t> sheet;  // none: the formula's own
    bool known_sheet = true;        // a qualifier the graph knows
    std::optional<uint32_t> sought_sheet;  // a sought cell's, as `sheet`
  };
  std::vector<Key> keys;
};

// What the formula at `d` seeks by `k` now: the constant, or the cell's value
// as a read gives it.
std::optional<model::CellValue> sought_value(const EngineState& state, model::CellFinger& cells, size_t sheets,
                                             const CellKey& d, const FormulaEntry& entry, const SoughtKey& k) {
  const Expr& e = *k.sought;
  if (const auto* n = e.get<node::Number>()) return model::CellValue::number(n->value);
  if (const auto* t = e.get<node::Text>()) return model::CellValue::text(t->text);
  if (const auto* b = e.get<node::Bool>()) return model::CellValue::boolean(b->value);
  const auto& ref = e.as<node::Ref>();
  const std::optional<uint32_t> sheet = qualified_sheet(state, ref.sheet, d.sheet);
  if (!sheet || *sheet >= sheets) return std::nullopt;
  const model::CellKey at{placed_at(ref.cell.row, ref.cell.abs_row, entry.shift_rows),
                          placed_at(ref.cell.col, ref.cell.abs_col, entry.shift_cols)};
  model::CellValue storage;
  return read_check(cells.value(*sheet, at), storage);
}

bool same_key_cells(const model::CellRange& a, const model::CellRange& b) {
  return a.start.row == b.start.row && a.start.col == b.start.col && a.end.row == b.end.row &&
         a.end.col == b.end.col;
}

uint64_t packed_cell(const CellKey& k) { return (uint64_t{k.sheet} << 36) | (uint64_t{k.row} << 16) | uint64_t{k.col}; }

// What names the value a formula seeks by `k`, alike for every formula
// seeking the same: the constant's node, or the cell (`sheet` its sheet
// where the reference names one).
uint64_t sought_id(const SoughtKey& k, std::optional<uint32_t> sheet, const CellKey& d, const FormulaEntry& entry) {
  const auto* ref = k.sought->get<node::Ref>();
  if (ref == nullptr) return reinterpret_cast<uintptr_t>(k.sought);
  return (uint64_t{1} << 63) | packed_cell(CellKey{sheet.value_or(d.sheet),
                                                   placed_at(ref->cell.row, ref->cell.abs_row, entry.shift_rows),
                                                   placed_at(ref->cell.col, ref->cell.abs_col, entry.shift_cols)});
}

// The sheet a sought reference names; none for the formula's own, and none
// for a constant.
std::optional<uint32_t> sought_sheet(const EngineState& state, const SoughtKey& k, bool& known) {
  const auto* ref = k.sought->get<node::Ref>();
  if (ref == nullptr || !ref->sheet.has_value()) return std::nullopt;
  std::optional<uint32_t> sheet = qualified_sheet(state, ref->sheet, 0);
  if (!sheet) known = false;
  return sheet;
}

// A shape's summed reads as the cells it is filled into read them, their
// sheets resolved once: none where the sheet is the formula's own.
struct ShapeSums {
  const FormulaShape* shape = nullptr;
  struct Pair {
    Box keys;
    std::optional<uint32_t> sheet;
    const SoughtKey* key = nullptr;
    std::optional<uint32_t> sought_sheet;  // a sought cell's
  };
  struct Read {
    bool summed = true;  // false: a count, with no values read
    Box values;
    std::optional<uint32_t> sheet;
    std::vector<Pair> pairs;
  };
  std::vector<Read> reads;
  bool known = true;  // every qualifier names a sheet the graph knows
};

void resolve_sums(const EngineState& state, const FormulaShape& shape, ShapeSums& out) {
  out.shape = &shape;
  out.reads.clear();
  out.known = true;
  auto sheet_of = [&](const std::optional<std::string>* written) -> std::optional<uint32_t> {
    if (!written->has_value()) return std::nullopt;
    std::optional<uint32_t> sheet = qualified_sheet(state, *written, 0);
    if (!sheet) out.known = false;
    return sheet;
  };
  for (const SummedRead& read : shape.summed_reads) {
    ShapeSums::Read& r = out.reads.emplace_back();
    r.summed = read.values != nullptr;
    if (r.summed) {
      r.values = *box_of(*read.values);
      r.sheet = sheet_of(r.values.sheet);
    }
    for (const SoughtKey& k : read.pairs) {
      ShapeSums::Pair& p = r.pairs.emplace_back();
      p.keys = *box_of(*k.keys);
      p.sheet = sheet_of(p.keys.sheet);
      p.key = &k;
      p.sought_sheet = sought_sheet(state, k, out.known);
    }
  }
}

// Whether the criteria of summed reads hold at one place, asked of many
// formulas: each pair of key cell and sought cell (or constant) is tested
// once.
class SumVerdicts {
 public:
  SumVerdicts(std::optional<double> now, int64_t date_shift) : now_(now), date_shift_(date_shift) {}

  // Whether every criterion of `read` may hold at the place `rows` down and
  // `cols` across its ranges for the formula at `d`, by the keys there now;
  // true where a key or what it seeks cannot be read.
  bool hold(const EngineState& state, model::CellFinger& cells, size_t sheets, const CellKey& d,
            const FormulaEntry& entry, const ShapeSums::Read& read, uint32_t rows, uint32_t cols,
            const CellKey& edited, const Expr* skipped = nullptr) {
    for (const ShapeSums::Pair& p : read.pairs) {
      if (p.key->keys == skipped) continue;
      const uint32_t sheet = p.sheet.value_or(d.sheet);
      if (sheet >= sheets) return true;
      const model::CellRange placed = placed_keys(p.keys, entry);
      const CellKey key{sheet, placed.start.row + rows, placed.start.col + cols};
      // The edited cell itself held another value before.
      if (key == edited) continue;
      const std::pair<uint64_t, uint64_t> asked{packed_cell(key) | (uint64_t{static_cast<uint8_t>(p.key->test)} << 61),
                                                sought_id(*p.key, p.sought_sheet, d, entry)};
      auto [at, fresh] = verdicts_.try_emplace(asked, true);
      if (fresh) {
        const std::optional<model::CellValue> sought = sought_value(state, cells, sheets, d, entry, *p.key);
        model::CellValue storage;
        const model::CellValue& value = read_check(cells.value(key.sheet, model::CellKey{key.row, key.col}), storage);
        at->second = !sought || key_change_meets(p.key->test, *sought, value, value, now_, date_shift_);
      }
      if (!at->second) return false;
    }
    return true;
  }

 private:
  std::optional<double> now_;
  int64_t date_shift_;
  cmx::FlatHashMap<std::pair<uint64_t, uint64_t>, bool> verdicts_;
};

}  // namespace

std::vector<EditedKey> edited_keys(const EngineState& state, const std::vector<model::CellAddress>& edited) {
  std::vector<EditedKey> keys;
  for (const model::CellAddress& a : edited) {
    const CellKey k{a.sheet, a.cell.row, a.cell.col};
    if (state.formulas.contains(k) || state.array_anchor_ranges.contains(k)) continue;
    std::optional<model::CellValue> before = state.kept_indexes.before_edit(a);
    if (before || state.summed_reads) keys.push_back(EditedKey{k, std::move(before)});
  }
  return keys;
}

void reach_past_unsought(const EngineState& state, model::WorkbookModel& model,
                         const std::vector<EditedKey>& keys, size_t edited_cells, std::optional<double> now,
                         std::vector<CellKey>& stack, FormulaMarks& out, std::vector<CellKey>& added) {
  if (keys.empty()) return;
  const int64_t date_shift = date_system_shift(model.date_system);
  const auto& filed = range_dependents(state);
  // The formulas over one range come down a column, reading the cells they
  // seek in turn.
  model::CellFinger cells(model.sheets);
  FormulaTable::Cursor cursor;
  ShapeKeys shape_keys;
  ShapeSums sums;
  SumVerdicts verdicts(now, date_shift);
  // Per edited key: whether the old or the new value meets the criterion
  // a sought value makes.
  cmx::FlatHashMap<uint64_t, bool> met;
  auto reach = [&](const CellKey& d, std::vector<CellKey>& more) {
    if (out.insert(d)) {
      added.push_back(d);
      more.push_back(d);
    }
  };
  std::vector<CellKey> more;
  // A single edited cell: every other key stands as it was.
  const bool alone = keys.size() == 1 && edited_cells == 1;
  for (const EditedKey& edit : keys) {
    const CellKey& c = edit.cell;
    if (std::erase(stack, c) == 0) continue;
    met.clear();
    model::CellValue storage;
    const model::CellValue& after =
        read_check(model::model_peek_cell_value(model, c.sheet, model::CellRef{c.row, c.col, false, false}), storage);
    // Whether the other criteria of the call whose key `k` is hold at the
    // edited cell's place, by their keys there, which only this edit could
    // have moved: where one fails, the place counts for the call neither
    // before nor after. Asked only of an edit of this one key.
    auto others_hold = [&](const CellKey& d, const FormulaEntry& entry, const SoughtKey& k,
                           const model::CellRange& range) {
      if (!alone || entry.shape->summed_reads.empty()) return true;
      if (sums.shape != entry.shape) resolve_sums(state, *entry.shape, sums);
      if (!sums.known) return true;
      for (const ShapeSums::Read& read : sums.reads) {
        if (std::none_of(read.pairs.begin(), read.pairs.end(),
                         [&](const ShapeSums::Pair& p) { return p.key->keys == k.keys; })) {
          continue;
        }
        return verdicts.hold(state, cells, model.sheets.size(), d, entry, read, c.row - range.start.row,
                             c.col - range.start.col, c, k.keys);
      }
      return true;
    };
    // Whether the formula met through `range` reads the cell otherwise, or
    // seeks what the old or the new value meets there.
    auto meets = [&](const CellKey& d, const model::CellRange& range) {
      if ((!state.limited.empty() && state.limited.contains(d)) || (!state.stale.empty() && state.stale.contains(d)) ||
          state.cycle_cells.contains(d)) {
        return true;
      }
      const std::optional<FormulaEntry> entry = find_formula(state, d, cursor);
      if (!entry || entry->shape->sought_keys.empty() || entry->shape->names || !entry->shape->spans.empty()) {
        return true;
      }
      if (shape_keys.shape != entry->shape) {
        shape_keys.shape = entry->shape;
        shape_keys.keys.clear();
        for (const SoughtKey& k : entry->shape->sought_keys) {
          ShapeKeys::Key key{keys_box(*box_of(*k.keys), k.part), std::nullopt, true, std::nullopt};
          if (key.keys.sheet->has_value()) {
            key.sheet = qualified_sheet(state, *key.keys.sheet, 0);
            key.known_sheet = key.sheet.has_value();
          }
          key.sought_sheet = sought_sheet(state, k, key.known_sheet);
          shape_keys.keys.push_back(key);
        }
      }
      bool named = false;
      for (size_t i = 0; i < shape_keys.keys.size(); ++i) {
        const ShapeKeys::Key& key = shape_keys.keys[i];
        const SoughtKey& k = entry->shape->sought_keys[i];
        if (!key.known_sheet) return true;
        if (key.sheet.value_or(d.sheet) != c.sheet || !same_key_cells(placed_keys(key.keys, *entry), range)) continue;
        named = true;
        if (!edit.before) return true;
        auto meets_sought = [&] {
          const std::optional<model::CellValue> sought = sought_value(state, cells, model.sheets.size(), d, *entry, k);
          return !sought || key_change_meets(k.test, *sought, *edit.before, after, now, date_shift);
        };
        if (k.test != SoughtTest::Criterion) {
          if (meets_sought()) return true;
          continue;
        }
        // A criterion is made from what is sought, which many formulas
        // share (a grid's row and column heads): each is made once.
        auto [at, fresh] = met.try_emplace(sought_id(k, key.sought_sheet, d, *entry), true);
        if (fresh) at->second = meets_sought();
        if (at->second && others_hold(d, *entry, k, range)) return true;
      }
      if (named || entry->shape->summed_reads.empty()) return !named;
      if (sums.shape != entry->shape) resolve_sums(state, *entry->shape, sums);
      if (!sums.known) return true;
      for (const ShapeSums::Read& read : sums.reads) {
        if (!read.summed || read.sheet.value_or(d.sheet) != c.sheet ||
            !same_key_cells(placed_keys(read.values, *entry), range)) {
          continue;
        }
        named = true;
        if (verdicts.hold(state, cells, model.sheets.size(), d, *entry, read, c.row - range.start.row,
                          c.col - range.start.col, c)) {
          return true;
        }
      }
      return !named;
    };
    if (state.any_answers) answer_readers_of(state, c, [&](const CellKey& d) { reach(d, more); });
    if (auto sd = filed.find(c.sheet); sd != filed.end()) {
      sd->second.for_each_containing(c.row, c.col, [&](const RangeDependent& e) {
        if (meets(e.dependent, e.range)) reach(e.dependent, more);
      });
    }
  }
  stack.insert(stack.end(), more.begin(), more.end());
}

}  // namespace cmx::formula
