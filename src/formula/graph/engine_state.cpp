// Registering formula cells into the dependency graph: their trees, the ranges they read, the reverse index.
#include "formula/graph/engine_state.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/parallel_jobs.h"
#include "base/thread_heaps.h"
#include "base/unicode.h"
#include "formula/eval/sheet_slots.h"
#include "formula/graph/answered_cells.h"
#include "formula/graph/formula_shapes.h"
#include "formula/graph/overlapping_areas.h"
#include "formula/text/parser.h"
#include "formula/text/static_refs.h"
#include "formula/text/table_ranges.h"
#include "formula/text/unreadable_reads.h"
#include "formula/text/volatile_calls.h"
#include "model/cell_runs.h"

namespace cmx::formula {
namespace {

using model::CellRange;

std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_upper_is(std::string_view name, std::string_view upper) {
  return model::eq_ignore_ascii_case(name, upper);
}

// Registration's working set for one formula.
struct Collected {
  std::vector<ReferencedRange> list;
  // The position of each in the list.
  cmx::FlatHashMap<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>, size_t> seen;

  // A range read anywhere but where a lookup answers counts whole.
  void add(uint32_t sheet, const CellRange& r, bool answer = false) {
    auto [it, fresh] = seen.try_emplace({sheet, r.start.row, r.start.col, r.end.row, r.end.col}, list.size());
    if (fresh) {
      list.push_back(ReferencedRange{sheet, r, answer});
    } else {
      list[it->second].answer = list[it->second].answer && answer;
    }
  }
};


void add_static_references(const EngineState& state, uint32_t sheet, const Expr& expr, Collected& out,
                           std::span<const AnswerNode> answers = {}) {
  for (const QualifiedRange& q : collect_reference_ranges(expr, answers)) {
    if (auto s = qualified_sheet(state, q.sheet, sheet)) out.add(*s, q.range, q.answer);
  }
}

void add_table_references(const EngineState& state, uint32_t sheet, uint32_t row, uint32_t col,
                          const Expr& expr, Collected& out) {
  std::vector<const node::TableRef*> refs;
  walk_read_nodes(expr, [&](const Expr& e) {
    if (const auto* t = e.get<node::TableRef>()) refs.push_back(t);
  });
  for (const node::TableRef* t : refs) {
    const model::WorkbookTable* table = nullptr;
    if (t->table.empty()) {
      table = table_holding(state.tables, sheet, row, col);
    } else if (auto it = state.table_map.find(unicode::to_lower(t->table)); it != state.table_map.end()) {
      table = &it->second;
    }
    if (table == nullptr) continue;
    auto r = table_reference_range(*table, t->spec, model::CellRef{row, col, false, false});
    if (!r) continue;
    out.add(table->sheet, normalized_range(*r));
  }
}

// A name that no defined name holds but a table does reads the table's
// data rows.
void add_table_name_range(const EngineState& state, const NameReference& ref, Collected& out) {
  if (ref.sheet) return;
  auto it = state.table_map.find(unicode::to_lower(ref.name));
  if (it == state.table_map.end()) return;
  auto r = table_reference_range(it->second, TableSpec{}, std::nullopt);
  if (r) out.add(it->second.sheet, normalized_range(*r));
}

std::optional<ExprPtr> parse_name_formula(const EngineState& state, std::string_view text) {
  if (!text.empty() && text.front() == '=') text.remove_prefix(1);
  std::optional<ExprPtr> tree = state.parse_cache.parse_cached(text);
  if (tree) settle_sheet_slots(state.sheet_map, **tree);
  return tree;
}

// The sheet and cells an argument names, through defined names (a name of a
// name too) down to a static reference.
std::optional<ReferencedRange> static_argument_range(const EngineState& state, uint32_t sheet, const Expr& arg) {
  constexpr int kMaxNameDepth = 8;
  const Expr* expr = &arg;
  std::optional<ExprPtr> held;
  for (int depth = 0;; ++depth) {
    const auto* name = expr->get<node::Name>();
    if (name == nullptr) break;
    if (depth == kMaxNameDepth) return std::nullopt;
    auto found = find_graph_name(state, NameReference{name->scope, sheet, name->name});
    if (!found) return std::nullopt;
    held = parse_name_formula(state, found->second->formula);
    if (!held) return std::nullopt;
    sheet = found->second->local_sheet.value_or(found->first);
    expr = held->get();
  }
  auto q = static_reference_of(*expr);
  if (!q) return std::nullopt;
  auto s = qualified_sheet(state, q->sheet, sheet);
  if (!s) return std::nullopt;
  return ReferencedRange{*s, normalized_range(q->range)};
}

// SUMIF and AVERAGEIF whose criteria or sum range a name supplies read the
// sum range in the criteria range's shape, as widened_sum_range finds it for
// ranges written out.
void add_named_sum_ranges(const EngineState& state, uint32_t sheet, const Expr& formula, Collected& out) {
  walk_read_nodes(formula, [&](const Expr& e) {
    const auto* call = e.get<node::Call>();
    if (call == nullptr || call->args.size() != 3) return;
    if (!ascii_upper_is(call->name, "SUMIF") && !ascii_upper_is(call->name, "AVERAGEIF")) return;
    if (call->args[0]->kind() != Expr::Kind::Name && call->args[2]->kind() != Expr::Kind::Name) return;
    auto criteria = static_argument_range(state, sheet, *call->args[0]);
    auto sum = static_argument_range(state, sheet, *call->args[2]);
    if (!criteria || !sum) return;
    if (auto widened = widened_sum_cells(criteria->range, sum->range)) out.add(sum->sheet, *widened);
  });
}

}  // namespace

FormulaEntry formula_entry(const EngineState& state, const CellKey& key, uint32_t index) {
  const FormulaShape* shape = state.shapes[index].get();
  if (!shape->moves) return FormulaEntry{shape, 0, 0};
  return FormulaEntry{shape, static_cast<int32_t>(key.row - shape->row),
                      static_cast<int32_t>(key.col - shape->col)};
}

std::optional<FormulaEntry> find_formula(const EngineState& state, const CellKey& key) {
  std::optional<uint32_t> index = state.formulas.find(key);
  if (!index) return std::nullopt;
  return formula_entry(state, key, *index);
}

std::optional<FormulaEntry> find_formula(const EngineState& state, const CellKey& key,
                                         FormulaTable::Cursor& cursor) {
  std::optional<uint32_t> index = state.formulas.find(key, cursor);
  if (!index) return std::nullopt;
  return formula_entry(state, key, *index);
}

void formula_references(const EngineState& state, const CellKey& key, const FormulaEntry& entry,
                        ReferenceList& out) {
  out.clear();
  if (!entry.shape->moves) {
    auto it = state.fixed_references.find(key);
    if (it != state.fixed_references.end()) out.assign(it->second.begin(), it->second.end());
    return;
  }
  auto dr = static_cast<uint32_t>(entry.shift_rows);
  auto dc = static_cast<uint32_t>(entry.shift_cols);
  auto same = [](const ReferencedRange& a, const ReferencedRange& b) {
    return a.sheet == b.sheet && a.range.start.row == b.range.start.row &&
           a.range.start.col == b.range.start.col && a.range.end.row == b.range.end.row &&
           a.range.end.col == b.range.end.col;
  };
  auto place = [&](const FormulaShape::Reference& r) {
    ReferencedRange placed{r.sheet == kOwnSheet ? key.sheet : r.sheet, r.range, r.answer};
    if (r.rows_move) placed.range.start.row += dr;
    if (r.end_rows_move) placed.range.end.row += dr;
    if (r.cols_move) placed.range.start.col += dc;
    if (r.end_cols_move) placed.range.end.col += dc;
    return placed;
  };
  auto add = [&](const ReferencedRange& placed) {
    bool seen = false;
    for (ReferencedRange& o : out) {
      if (!same(o, placed)) continue;
      // Read anywhere but where a lookup answers, it counts whole.
      o.answer = o.answer && placed.answer;
      seen = true;
    }
    if (!seen) out.push_back(placed);
  };
  for (const FormulaShape::Reference& r : entry.shape->references) add(place(r));
  for (const FormulaShape::Span& span : entry.shape->spans) {
    const ReferencedRange first = place(span.first);
    const ReferencedRange second = place(span.second);
    model::CellRange both;
    both.start.row = std::min(first.range.start.row, second.range.start.row);
    both.start.col = std::min(first.range.start.col, second.range.start.col);
    both.end.row = std::max(first.range.end.row, second.range.end.row);
    both.end.col = std::max(first.range.end.col, second.range.end.col);
    add(ReferencedRange{first.sheet, both});
  }
  if (entry.shape->names) {
    auto it = state.fixed_references.find(key);
    if (it != state.fixed_references.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
}

void array_area_dependents(const EngineState& state, const CellKey& cell,
                           const std::function<void(const CellKey&)>& fn) {
  auto anchor = state.array_anchor_ranges.find(cell);
  if (anchor == state.array_anchor_ranges.end()) return;
  CellRange area = normalized_range(anchor->second);
  auto each = [&](const RangeDependent& e) {
    if (e.dependent == cell || model::range_holds(e.range, cell.row, cell.col)) return;
    fn(e.dependent);
  };
  const auto& filed = range_dependents(state);
  if (auto index = filed.find(cell.sheet); index != filed.end()) index->second.for_each_intersecting(area, each);
  if (state.any_answers) state.answers->readers_meeting(state, cell.sheet, area, each);
}

void answer_readers_of(const EngineState& state, const CellKey& cell, absl::FunctionRef<void(const CellKey&)> fn) {
  state.answers->readers(state, cell, fn);
}

EngineState::EngineState() : answers(std::make_unique<AnsweredCells>()) {}

std::optional<uint32_t> qualified_sheet(const EngineState& state, const std::optional<std::string>& qualifier,
                                        uint32_t own) {
  if (!qualifier) return own;
  auto it = state.sheet_map.find(unicode::to_lower(*qualifier));
  if (it == state.sheet_map.end()) return std::nullopt;
  return it->second;
}

EngineState::~EngineState() = default;

bool EngineState::holds_nothing() const {
  return formulas.empty() && volatile_cells.empty() && limited.empty() && stale.empty() && !budget_ran_out &&
         !budget_marks && cycle_cells.empty() && array_anchor_ranges.empty() && array_ranges_by_sheet.empty() &&
         spill_areas.empty() && !areas_dropped && kept_indexes.empty();
}

namespace {

// A sheet of this many spanning arrays or more has them looked up on
// several threads.
constexpr size_t kThreadedArrayAnchors = size_t{1} << 15;

// The sheet's arrays that reach past their anchor's cell and whose anchors
// hold formulas, ascending by anchor. An array filling its anchor's cell
// alone reaches no other cell: only the others are walked, so a sheet of
// one-cell array formulas costs nothing here. A long list is looked up in
// pieces side by side and put together in order.
std::vector<ArrayAnchor> spanning_array_anchors(const EngineState& state, uint32_t sheet,
                                                const model::ArrayRanges& ranges) {
  const auto& spanning = ranges.spanning_anchors();
  std::vector<model::CellKey> positions(spanning.begin(), spanning.end());
  auto keep = [&](size_t from, size_t to, std::vector<ArrayAnchor>& out) {
    for (size_t i = from; i < to; ++i) {
      const model::CellRange range = ranges.at(positions[i]);
      if (range.start == range.end) continue;
      const CellKey key{sheet, positions[i].row, positions[i].col};
      if (state.formulas.contains(key)) out.push_back(ArrayAnchor{key, range});
    }
  };
  std::vector<ArrayAnchor> anchors;
  const unsigned threads = positions.size() < kThreadedArrayAnchors ? 1 : base::worker_threads();
  if (threads <= 1) {
    anchors.reserve(positions.size());
    keep(0, positions.size(), anchors);
    return anchors;
  }
  std::vector<std::vector<ArrayAnchor>> pieces(size_t{threads} * 2);
  base::run_jobs(pieces.size(), threads, [&](size_t p) {
    const size_t from = positions.size() * p / pieces.size();
    const size_t to = positions.size() * (p + 1) / pieces.size();
    pieces[p].reserve(to - from);
    keep(from, to, pieces[p]);
  });
  size_t kept = 0;
  for (const auto& piece : pieces) kept += piece.size();
  anchors.reserve(kept);
  for (auto& piece : pieces) {
    anchors.insert(anchors.end(), piece.begin(), piece.end());
    piece = {};
  }
  return anchors;
}

}  // namespace

void rebuild_array_range_index(EngineState& state, const std::vector<model::SheetModel>& sheets) {
  // The lists before, each ascending by anchor as the lists after are: the
  // index stands as it was exactly when every sheet's list does.
  const cmx::FlatHashMap<uint32_t, std::vector<ArrayAnchor>> before = std::move(state.array_ranges_by_sheet);
  state.array_ranges_by_sheet.clear();
  state.array_anchor_ranges.clear();
  bool same = true;
  size_t total = 0;
  for (const auto& [sheet, list] : before) {
    if (sheet >= sheets.size() && !list.empty()) same = false;
  }
  for (uint32_t i = 0; i < sheets.size(); ++i) {
    std::vector<ArrayAnchor> anchors = spanning_array_anchors(state, i, sheets[i].array_ranges);
    const auto was = before.find(i);
    const std::vector<ArrayAnchor> none;
    same = same && (was == before.end() ? none : was->second) == anchors;
    if (anchors.empty()) continue;
    total += anchors.size();
    state.array_ranges_by_sheet.emplace(i, std::move(anchors));
  }
  state.array_anchor_ranges.reserve(total);
  for (const auto& [sheet, anchors] : state.array_ranges_by_sheet) {
    for (const ArrayAnchor& a : anchors) state.array_anchor_ranges.emplace(a.anchor, a.range);
  }
  // Array areas order the cells that read them: the order of every formula
  // holds while they stand.
  if (!same) {
    state.whole_order.reset();
    ++state.graph_changes;
    state.array_areas_overlap = std::any_of(state.array_ranges_by_sheet.begin(), state.array_ranges_by_sheet.end(),
                                            [](const auto& sheet) { return areas_overlap(sheet.second); });
  }
}

bool sync_array_range_index(EngineState& state, const std::vector<model::SheetModel>& sheets,
                            const std::vector<model::CellAddress>& edited) {
  for (const model::CellAddress& at : edited) {
    if (at.sheet >= sheets.size()) continue;
    const CellKey key{at.sheet, at.cell.row, at.cell.col};
    const auto& ranges = sheets[at.sheet].array_ranges;
    const auto now = ranges.find(model::CellKey{key.row, key.col});
    const bool anchors = now != ranges.end() && !(now->second.start == now->second.end) && state.formulas.contains(key);
    const auto held = state.array_anchor_ranges.find(key);
    const bool held_anchor = held != state.array_anchor_ranges.end();
    if (anchors != held_anchor || (anchors && !(held->second == now->second))) {
      rebuild_array_range_index(state, sheets);
      return true;
    }
  }
  return false;
}

void set_spill_area(EngineState& state, const CellKey& anchor, std::optional<CellRange> area) {
  auto old = state.spill_areas.find(anchor);
  if (old != state.spill_areas.end()) {
    if (area && old->second == *area) return;
    ++state.graph_changes;
    state.spill_area_index[anchor.sheet].remove(old->second, anchor);
    state.spill_areas.erase(old);
  }
  if (!area) return;
  ++state.graph_changes;
  state.spill_areas.emplace(anchor, *area);
  state.spill_area_index[anchor.sheet].add(*area, anchor);
}

void spill_anchors_over(const EngineState& state, const CellKey& cell,
                        const std::function<void(const CellKey&)>& fn) {
  auto index = state.spill_area_index.find(cell.sheet);
  if (index == state.spill_area_index.end()) return;
  index->second.for_each_containing(cell.row, cell.col, [&](const RangeDependent& e) {
    if (!(e.dependent == cell)) fn(e.dependent);
  });
}

namespace {

// A call of a name no built-in has: a defined name's lambda answers it, if
// one does, and reads what its body names.
std::optional<NameReference> called_name(uint32_t sheet, const node::Call& call) {
  if (call.id != kNotBuiltin || call.name.empty()) return std::nullopt;
  return NameReference{std::nullopt, sheet, call.name, true};
}

}  // namespace

std::vector<NameReference> collect_name_references(uint32_t sheet, const Expr& expr) {
  std::vector<NameReference> out;
  walk_read_nodes(expr, [&](const Expr& e) {
    if (const auto* n = e.get<node::Name>()) {
      out.push_back(NameReference{n->scope, sheet, n->name});
    } else if (const auto* c = e.get<node::Call>()) {
      if (auto called = called_name(sheet, *c)) out.push_back(std::move(*called));
    }
  });
  return out;
}

std::optional<std::pair<uint32_t, const model::DefinedName*>> find_graph_name(
    const EngineState& state, const NameReference& ref) {
  uint32_t lookup = ref.context_sheet;
  if (ref.sheet) {
    auto it = state.sheet_map.find(unicode::to_lower(*ref.sheet));
    if (it == state.sheet_map.end()) return std::nullopt;
    lookup = it->second;
  }
  std::string lower = lowered_ascii(ref.name);
  auto it = state.name_map.find(std::make_pair(lookup, lower));
  if (it == state.name_map.end()) it = state.name_map.find(std::make_pair(kWorkbookScope, lower));
  if (it == state.name_map.end()) return std::nullopt;
  return std::make_pair(lookup, &state.defined_names[it->second]);
}

bool analyze_volatility(uint32_t sheet, const Expr& root, std::vector<NameReference>& names) {
  std::vector<NameReference> found;
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr* expr = stack.back();
    stack.pop_back();
    switch (expr->kind()) {
      case Expr::Kind::Call: {
        const auto& call = expr->as<node::Call>();
        if (is_volatile_call(call.name)) return true;
        if (auto called = called_name(sheet, call)) found.push_back(std::move(*called));
        if (ascii_upper_is(call.name, "OFFSET") &&
            static_offset(call.args).kind == StaticOffsetKind::Dynamic) {
          return true;
        }
        for (auto it = call.args.rbegin(); it != call.args.rend(); ++it) stack.push_back(it->get());
        break;
      }
      case Expr::Kind::RangeOp: {
        const auto& op = expr->as<node::RangeOp>();
        if (!static_range_op(*op.left, *op.right)) return true;
        stack.push_back(op.right.get());
        stack.push_back(op.left.get());
        break;
      }
      case Expr::Kind::Binary:
        stack.push_back(expr->as<node::Binary>().right.get());
        stack.push_back(expr->as<node::Binary>().left.get());
        break;
      case Expr::Kind::Unary:
        stack.push_back(expr->as<node::Unary>().operand.get());
        break;
      case Expr::Kind::Percent:
        stack.push_back(expr->as<node::Percent>().operand.get());
        break;
      case Expr::Kind::Array: {
        const auto& el = expr->as<node::Array>().elements;
        for (auto it = el.rbegin(); it != el.rend(); ++it) stack.push_back(it->get());
        break;
      }
      case Expr::Kind::Name: {
        const auto& n = expr->as<node::Name>();
        found.push_back(NameReference{n.scope, sheet, n.name});
        break;
      }
      default:
        break;
    }
  }
  names.insert(names.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  return false;
}

namespace {

void register_names(EngineState& state, const CellKey& key, const Expr& formula, Collected& refs);

// A formula whose tree is its text's own: references, names and tables are
// resolved for this cell.
std::optional<FormulaEntry> register_fixed(EngineState& state, const CellKey& key,
                                           std::string_view text) {
  auto found_shape = state.shapes_by_text.find(absl::string_view(text.data(), text.size()));
  uint32_t shape = kNoShape;
  if (found_shape != state.shapes_by_text.end()) {
    shape = found_shape->second;
  } else {
    auto parsed = parse_formula(text);
    // A file's formula the parser cannot read (too long, too deep, or in a
    // syntax it does not know) keeps its stored result as an unknown
    // function's is, or shows "#NAME?" where the file's results are
    // placeholders; an edit reaches it through what its text names, or,
    // where that is not all it may read, through every edit.
    ExprPtr tree = parsed.has_value() ? std::move(parsed).value() : unreadable_formula(text);
    settle_sheet_slots(state.sheet_map, *tree);
    shape = static_cast<uint32_t>(state.shapes.size());
    state.shapes.push_back(std::make_unique<FormulaShape>(FormulaShape{std::move(tree), 0, 0, false, {}}));
    state.shapes.back()->answer_nodes = find_answer_nodes(*state.shapes.back()->tree);
    state.shapes.back()->sought_keys = find_sought_keys(*state.shapes.back()->tree);
    state.shapes_by_text.emplace(std::string(text), shape);
  }
  const ExprPtr& formula = state.shapes[shape]->tree;
  Collected refs;
  add_static_references(state, key.sheet, *formula, refs, state.shapes[shape]->answer_nodes);
  add_named_sum_ranges(state, key.sheet, *formula, refs);
  register_names(state, key, *formula, refs);
  state.formulas.set(key, shape);
  if (!refs.list.empty()) state.fixed_references[key] = std::move(refs.list);
  ++state.cells_filed_alone;
  if (!state.shapes[shape]->answer_nodes.empty()) {
    state.any_answers = true;
    ++state.answer_formulas;
  }
  return FormulaEntry{state.shapes[shape].get(), 0, 0};
}

// What the names and tables of the formula at `key` read, into `refs`, and
// whether it is volatile.
void register_names(EngineState& state, const CellKey& key, const Expr& formula, Collected& refs) {
  std::vector<NameReference> names = collect_name_references(key.sheet, formula);
  cmx::FlatHashSet<std::pair<uint32_t, std::string>> visited;
  while (!names.empty()) {
    NameReference n = std::move(names.back());
    names.pop_back();
    auto found = find_graph_name(state, n);
    if (!found) {
      if (!n.call) add_table_name_range(state, n, refs);
      continue;
    }
    if (!visited.insert({found->first, lowered_ascii(n.name)}).second) continue;
    auto name_formula = parse_name_formula(state, found->second->formula);
    if (!name_formula) continue;
    uint32_t c = found->second->local_sheet.value_or(found->first);
    add_static_references(state, c, **name_formula, refs);
    add_named_sum_ranges(state, c, **name_formula, refs);
    add_table_references(state, key.sheet, key.row, key.col, **name_formula, refs);
    auto more = collect_name_references(c, **name_formula);
    names.insert(names.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  add_table_references(state, key.sheet, key.row, key.col, formula, refs);

  std::vector<NameReference> names2;
  bool is_volatile = analyze_volatility(key.sheet, formula, names2);
  cmx::FlatHashSet<std::pair<uint32_t, std::string>> visited2;
  while (!is_volatile && !names2.empty()) {
    NameReference n = std::move(names2.back());
    names2.pop_back();
    auto found = find_graph_name(state, n);
    if (!found) continue;
    if (!visited2.insert({found->first, lowered_ascii(n.name)}).second) continue;
    auto name_formula = parse_name_formula(state, found->second->formula);
    if (!name_formula) continue;
    uint32_t c = found->second->local_sheet.value_or(found->first);
    is_volatile = analyze_volatility(c, **name_formula, names2);
  }
  if (is_volatile || reads_unknown(formula)) state.volatile_cells.insert(key);
}

}  // namespace

namespace {

uint32_t find_or_make_shape(EngineState& state, const CellKey& key, std::string_view text,
                            std::string key_text);

uint32_t recent_shape(const EngineState& state, const CellKey& key, std::string_view text) {
  if (key.col >= state.recent_shapes.size()) return kNoShape;
  uint32_t shape = state.recent_shapes[key.col];
  if (shape == kNoShape) return kNoShape;
  const std::optional<ShapeText>& written = state.shapes[shape]->text;
  return written && shape_text_matches(*written, text, key.row, key.col) ? shape : kNoShape;
}

// What recent_shape() answers for a cell, when known: registering it needs
// no comparison.
constexpr uint32_t kRecentUnknown = kNoShape - 1;

}  // namespace

namespace {

// Registers the cell's shape, the references of a fixed one and its
// volatility, leaving the ranges it reads to file_references().
std::optional<FormulaEntry> register_cell(EngineState& state, const CellKey& key, std::string_view text,
                                          uint32_t recent = kRecentUnknown) {
  uint32_t shape = recent == kRecentUnknown ? recent_shape(state, key, text) : recent;
  if (shape == kNoShape) {
    std::optional<std::string> key_text = shape_key(text, key.row, key.col);
    if (!key_text) return register_fixed(state, key, text);
    shape = find_or_make_shape(state, key, text, std::move(*key_text));
    if (shape == kNoShape) return register_fixed(state, key, text);
    if (key.col < model::MAX_COLS) {
      if (state.recent_shapes.size() <= key.col) state.recent_shapes.resize(key.col + 1, kNoShape);
      state.recent_shapes[key.col] = shape;
    }
  }
  state.formulas.set(key, shape);
  const FormulaShape& made = *state.shapes[shape];
  if (made.forms_ranges) state.volatile_cells.insert(key);
  if (!made.answer_nodes.empty()) {
    state.any_answers = true;
    ++state.answer_formulas;
  }
  if (made.names) {
    ++state.cells_filed_alone;
    Collected refs;
    register_names(state, key, *made.tree, refs);
    if (!refs.list.empty()) state.fixed_references[key] = std::move(refs.list);
  }
  return FormulaEntry{&made, static_cast<int32_t>(key.row - made.row),
                      static_cast<int32_t>(key.col - made.col)};
}

}  // namespace

void register_formula(EngineState& state, const CellKey& key, std::string_view text) {
  state.whole_order.reset();
  ++state.graph_changes;
  ++state.graph_touches;
  note_touched(state, key);
  auto entry = register_cell(state, key, text);
  // Unfiled, the table is filed as it stands when first asked for.
  if (entry && state.ranges_filed.load(std::memory_order_acquire)) file_references(state, key, *entry);
  if (entry && state.any_answers) state.answers->registered(state, key, *entry);
}

namespace {

// A plain reference of a movable shape, with which of its coordinates move.
std::optional<FormulaShape::Reference> shape_reference(const EngineState& state, const Expr& e) {
  auto q = plain_reference_range(e);
  if (!q) return std::nullopt;
  auto sheet = qualified_sheet(state, q->sheet, kOwnSheet);
  if (!sheet) return std::nullopt;
  const bool rows = e.kind() != Expr::Kind::ColumnRange;
  const bool cols = e.kind() != Expr::Kind::RowRange;
  return FormulaShape::Reference{*sheet,
                                 normalized_range(q->range),
                                 rows && !q->range.start.abs_row,
                                 cols && !q->range.start.abs_col,
                                 rows && !q->range.end.abs_row,
                                 cols && !q->range.end.abs_col};
}

// The shape of a text's key, made on first sight; kNoShape when the shape
// cannot move, the parser cannot read the text, or another cell wrote the
// same text (the tree made for it, read as written, is then the fixed
// formula of both: a text copied unchanged down a column is parsed once).
uint32_t find_or_make_shape(EngineState& state, const CellKey& key, std::string_view text,
                            std::string key_text) {
  auto found = state.shapes_by_key.find(key_text);
  uint32_t shape = kNoShape;
  if (found != state.shapes_by_key.end()) {
    shape = found->second;
  } else {
    const absl::string_view written(text.data(), text.size());
    if (state.shapes_by_text.contains(written)) return kNoShape;
    if (auto moving = state.moving_texts.find(written); moving != state.moving_texts.end()) {
      const ExprPtr tree = state.shapes[moving->second]->tree;
      state.shapes_by_text.emplace(std::string(text), static_cast<uint32_t>(state.shapes.size()));
      state.shapes.push_back(std::make_unique<FormulaShape>(FormulaShape{tree, 0, 0, false, {}}));
      state.shapes.back()->answer_nodes = state.shapes[moving->second]->answer_nodes;
      state.shapes.back()->sought_keys = state.shapes[moving->second]->sought_keys;
      return kNoShape;
    }
    auto parsed = parse_formula(text);
    if (!parsed.has_value()) return kNoShape;
    settle_sheet_slots(state.sheet_map, **parsed);
    bool names = false;
    const auto defined = [&](std::string_view name) {
      return !state.name_spellings.empty() && state.name_spellings.contains(lowered_ascii(name));
    };
    if (shape_can_move(**parsed, &names, defined)) {
      auto made = std::make_unique<FormulaShape>(
          FormulaShape{std::move(parsed).value(), key.row, key.col, true, {}});
      made->names = names;
      made->answer_nodes = find_answer_nodes(*made->tree);
      made->sought_keys = find_sought_keys(*made->tree);
      // Every plain reference, repeats kept: two that coincide here may
      // part elsewhere.
      walk_read_nodes(*made->tree, [&](const Expr& e) {
        if (const auto* op = e.get<node::RangeOp>()) {
          const Expr* left = static_reference_node(*op->left);
          const Expr* right = static_reference_node(*op->right);
          std::optional<FormulaShape::Reference> first, second;
          if (left != nullptr && right != nullptr) {
            first = shape_reference(state, *left);
            second = shape_reference(state, *right);
          }
          if (static_range_op(*op->left, *op->right) && first && second) {
            made->spans.push_back(FormulaShape::Span{*first, *second});
          } else {
            made->forms_ranges = true;
          }
          return;
        }
        const std::optional<FormulaShape::Reference> reference = shape_reference(state, e);
        if (!reference) return;
        const FormulaShape::Reference& whole = *reference;
        const AnswerNode* answer = find_answer_node(made->answer_nodes, &e);
        if (answer == nullptr) {
          made->references.push_back(whole);
          return;
        }
        // A table's keys are read whole: their end column (row) moves as
        // their start does; the answers start one further on.
        const AnswerSplit split = split_answer_range(answer->part, whole.range);
        if (split.keys) {
          FormulaShape::Reference keys = whole;
          keys.range = *split.keys;
          if (answer->part == AnswerPart::PastFirstColumn) keys.end_cols_move = keys.cols_move;
          if (answer->part == AnswerPart::PastFirstRow) keys.end_rows_move = keys.rows_move;
          made->references.push_back(keys);
        }
        if (split.answers) {
          FormulaShape::Reference answers = whole;
          answers.range = *split.answers;
          answers.answer = true;
          made->references.push_back(answers);
        }
      });
      made->text = shape_text(text, key.row, key.col);
      shape = static_cast<uint32_t>(state.shapes.size());
      state.shapes.push_back(std::move(made));
      state.moving_texts.emplace(std::string(text), shape);
    }
    state.shapes_by_key.emplace(std::move(key_text), shape);
  }
  return shape;
}

}  // namespace

namespace {

// The shape last recognised in the cell's column when it knows the cell's
// fill, kRecentUnknown otherwise.
uint32_t shape_of_fill(const EngineState& state, const CellKey& key, const model::CellFormula& formula) {
  if (!formula.fill_stands_at(key.row, key.col) || key.col >= state.recent_shapes.size()) return kRecentUnknown;
  const uint32_t shape = state.recent_shapes[key.col];
  if (shape == kNoShape || state.shapes[shape]->fill_text != formula.fill().shape) return kRecentUnknown;
  return shape;
}

// Registers a stored cell (`known` as register_cell() takes it). A fill's
// cell that its column's shape knows is registered without its text; one
// registered by its text teaches the shape its fill when the two write
// alike.
void register_stored(EngineState& state, const CellKey& key, const model::CellFormula& formula, uint32_t known,
                     std::string& scratch) {
  // A fill's shape writes as the cell's: the shape learns it, so that the
  // cells after it (a fill of the next stretch of rows, whose text a run
  // side by side matched) are known by their fill.
  auto learn_fill = [&](uint32_t shape) {
    FormulaShape& made = *state.shapes[shape];
    const std::shared_ptr<const ShapeText>& fill = formula.fill().shape;
    if (made.moves && made.text && made.fill_text != fill && same_shape_text(*fill, *made.text)) made.fill_text = fill;
  };
  if (known == kRecentUnknown) known = shape_of_fill(state, key, formula);
  if (known != kRecentUnknown && known != kNoShape) {
    register_cell(state, key, std::string_view(), known);
    if (formula.is_fill() && state.shapes[known]->fill_text != formula.fill().shape) learn_fill(known);
    return;
  }
  register_cell(state, key, formula.view_in(scratch), known);
  if (!formula.is_fill()) return;
  if (const std::optional<uint32_t> shape = state.formulas.find(key)) learn_fill(*shape);
}

// The shape each column's fill was last recognised by, and its text: what
// cells of a later run are compared with while the runs before it register.
struct RecentTexts {
  std::vector<uint32_t> shapes;
  std::vector<const ShapeText*> texts;
  std::vector<const ShapeText*> fills;  // the fill each shape knows, if any
  static RecentTexts of(const EngineState& state) {
    RecentTexts out{state.recent_shapes, {}, {}};
    out.texts.reserve(out.shapes.size());
    out.fills.reserve(out.shapes.size());
    for (const uint32_t shape : out.shapes) {
      const bool written = shape != kNoShape && state.shapes[shape]->text.has_value();
      out.texts.push_back(written ? &*state.shapes[shape]->text : nullptr);
      out.fills.push_back(written ? state.shapes[shape]->fill_text.get() : nullptr);
    }
    return out;
  }
};

// What comparing a run's cells found beyond their matches: whether each of
// its formula cells continues its column's shape as the runs before it left
// them, names nothing and goes to the next slot of the table, so that the
// run registers beside the others; and then what registering its cells one
// by one leaves beside the table.
struct RunFound {
  bool plain = false;
  size_t count = 0;  // its formula cells
  CellKey first;     // the first of them
  CellKey last;      // and the last
  size_t answers = 0;              // cells whose shape answers lookups
  std::vector<CellKey> volatiles;  // cells of shapes forming ranges, in order
  // Per shape, the last fill the run's cells teach it.
  std::vector<std::pair<uint32_t, const std::shared_ptr<const ShapeText>*>> fills;
};

// Room smaller than this is left to fault in as it is written.
constexpr size_t kPopulatedFrom = size_t{1} << 20;
// Stretches of that room mapped per thread: the first run is short, and
// this thread takes the stretches left once it is registered.
constexpr size_t kPopulatedPartsPerThread = 4;

// Registers a big sheet's formula cells in runs of rows, in the sheet's order
// as one walk does. Most cells continue the fill of the cell above, which
// registering finds by comparing the cell's text with the shape last
// recognised in its column: those comparisons are made for a few runs side
// by side, against the shapes as they stood before those runs, and taken
// for each cell whose column still has that shape when it registers; any
// other cell compares as a walk would.
void register_sheet_in_runs(EngineState& state, uint32_t sheet, const model::CellMap& cells, base::JobCrew& crew) {
  const unsigned threads = crew.threads();
  const auto bounds = model::row_run_bounds(cells, size_t{threads} * kGraphRunsPerThread);
  const size_t runs = bounds.size() - 1;
  auto register_run = [&](size_t run, const std::vector<uint8_t>* matched, const RecentTexts* recent) {
    size_t at = 0;
    std::string scratch;
    for (auto it = bounds[run]; it != bounds[run + 1]; ++it) {
      if (!it->second.formula) continue;
      const CellKey key{sheet, it->first.row, it->first.col};
      uint32_t known = kRecentUnknown;
      if (matched != nullptr && key.col < recent->shapes.size() && key.col < state.recent_shapes.size() &&
          state.recent_shapes[key.col] == recent->shapes[key.col]) {
        known = (*matched)[at] != 0 ? recent->shapes[key.col] : kNoShape;
      }
      ++at;
      register_stored(state, key, it->second.formula, known, scratch);
    }
  };
  // The table's room for the sheet's formulas is taken at once, its pages
  // mapped by the helpers while this thread registers the first run, which
  // sets up each column's shape, and then by this thread too: growing it
  // cell by cell would copy it and fault its pages in here.
  std::vector<size_t> formulas(runs, 0);
  crew.run(runs, [&](size_t run) {
    size_t count = 0;
    for (auto it = bounds[run]; it != bounds[run + 1]; ++it) count += it->second.formula ? 1 : 0;
    formulas[run] = count;
  });
  size_t total = 0;
  for (const size_t count : formulas) total += count;
  const auto [room, room_bytes] = state.formulas.make_room(sheet, total);
  const size_t parts = size_t{threads} * kPopulatedPartsPerThread;
  const std::function<void(size_t)> populate = [&, room = static_cast<char*>(room), room_bytes = room_bytes](size_t part) {
    base::populate_pages(room + room_bytes * part / parts, room_bytes * (part + 1) / parts - room_bytes * part / parts);
  };
  struct Joined {
    base::JobCrew* crew;
    ~Joined() {
      if (crew != nullptr) crew->join();
    }
  } joined{room_bytes >= kPopulatedFrom && crew.launch(parts, threads - 1, populate) ? &crew : nullptr};
  register_run(0, nullptr, nullptr);
  if (joined.crew != nullptr) {
    joined.crew = nullptr;
    crew.take_part_and_join();
  }
  std::vector<std::vector<uint8_t>> matched(threads);
  std::vector<RunFound> found(threads);
  std::vector<size_t> starts(threads);
  // Runs taken side by side whose slots are still to be written: the run,
  // its first slot and the row of the slot before it. Written beside the
  // next batch's comparisons, or before a run registers one by one: the
  // shapes of their columns stand until then.
  struct Unwritten {
    size_t run;
    size_t at;
    uint32_t row_before;
  };
  std::vector<Unwritten> unwritten;
  std::vector<uint32_t> unwritten_shapes;
  auto write_run = [&](const Unwritten& u) {
    size_t at = u.at;
    uint32_t before = u.row_before;
    for (auto it = bounds[u.run]; it != bounds[u.run + 1]; ++it) {
      if (!it->second.formula) continue;
      state.formulas.put_slot(sheet, at++, it->first.row, it->first.col, unwritten_shapes[it->first.col], before);
      before = it->first.row;
    }
  };
  auto write_unwritten = [&] {
    if (unwritten.empty()) return;
    crew.run(unwritten.size(), [&](size_t u) { write_run(unwritten[u]); });
    unwritten.clear();
  };
  for (size_t first = 1; first < runs; first += threads) {
    const size_t count = std::min<size_t>(threads, runs - first);
    const RecentTexts recent = RecentTexts::of(state);
    // Where each run's slots start if every cell before it goes to a slot.
    const bool side_by_side = state.formulas.slots_in(sheet) != 0;
    for (size_t j = 0, at = state.formulas.slots_in(sheet); j < count; at += formulas[first + j], ++j) starts[j] = at;
    const size_t writes = unwritten.size();
    crew.run(writes + count, [&](size_t job) {
      if (job < writes) {
        write_run(unwritten[job]);
        return;
      }
      const size_t j = job - writes;
      std::vector<uint8_t>& out = matched[j];
      out.clear();
      RunFound& run = found[j];
      run = RunFound{};
      run.plain = side_by_side;
      std::string scratch;
      // Per column, a fill the shape has not learnt yet (the next stretch
      // of rows filled apart), compared with the shape's text once rather
      // than through each cell's rendered text.
      std::vector<const ShapeText*> other_fill(recent.texts.size(), nullptr);
      std::vector<uint8_t> other_same(recent.texts.size(), 0);
      auto same_as_shape = [&](uint32_t col, const ShapeText* fill) {
        if (recent.fills[col] == fill) return true;
        if (other_fill[col] != fill) {
          other_fill[col] = fill;
          other_same[col] = same_shape_text(*fill, *recent.texts[col]);
        }
        return other_same[col] != 0;
      };
      // Per column, the last fill its shape learns in the run, and the
      // cell that teaches it.
      std::vector<std::pair<const std::shared_ptr<const ShapeText>*, size_t>> learnt;
      for (auto it = bounds[first + j]; it != bounds[first + j + 1]; ++it) {
        if (!it->second.formula) continue;
        const uint32_t col = it->first.col;
        const ShapeText* text = col < recent.texts.size() ? recent.texts[col] : nullptr;
        const model::CellFormula& formula = it->second.formula;
        bool same = false;
        if (text != nullptr && formula.fill_stands_at(it->first.row, col) &&
            same_as_shape(col, formula.fill().shape.get())) {
          same = true;
        } else {
          same = text != nullptr && shape_text_matches(*text, formula.view_in(scratch), it->first.row, col);
        }
        out.push_back(same);
        if (!run.plain) continue;
        // As register_stored() would register it with the column's shape.
        const FormulaShape* shape = same ? state.shapes[recent.shapes[col]].get() : nullptr;
        if (shape == nullptr || shape->names || !state.formulas.goes_to_slot(sheet, starts[j] + run.count, it->first.row)) {
          run.plain = false;
          continue;
        }
        const CellKey key{sheet, it->first.row, col};
        if (run.count == 0) run.first = key;
        run.last = key;
        if (shape->forms_ranges) run.volatiles.push_back(key);
        if (!shape->answer_nodes.empty()) ++run.answers;
        if (formula.is_fill() && same_as_shape(col, formula.fill().shape.get())) {
          if (learnt.empty()) learnt.resize(recent.texts.size(), {nullptr, 0});
          learnt[col] = {&formula.fill().shape, run.count};
        }
        ++run.count;
      }
      if (!run.plain) return;
      // A shape several columns share learns the last of their fills.
      std::vector<std::tuple<uint32_t, size_t, const std::shared_ptr<const ShapeText>*>> fills;
      for (uint32_t col = 0; col < learnt.size(); ++col) {
        if (learnt[col].first != nullptr) fills.emplace_back(recent.shapes[col], learnt[col].second, learnt[col].first);
      }
      std::sort(fills.begin(), fills.end());
      for (size_t i = 0; i < fills.size(); ++i) {
        if (i + 1 == fills.size() || std::get<0>(fills[i + 1]) != std::get<0>(fills[i])) {
          run.fills.emplace_back(std::get<0>(fills[i]), std::get<2>(fills[i]));
        }
      }
    });
    unwritten.clear();
    // A run all of whose cells continue their columns' shapes as they stood
    // registers side by side with the others: taking its slots, and what
    // registering its cells one by one leaves beside them, here, in order.
    // Any other registers as one walk does, after the runs before it.
    bool recent_moved = false;
    uint32_t last_row = 0;
    if (side_by_side) last_row = state.formulas.slot_cell(sheet, state.formulas.slots_in(sheet) - 1).first.row;
    for (size_t j = 0; j < count; ++j) {
      const RunFound& run = found[j];
      if (run.plain && run.count == 0) continue;
      if (run.plain && (!recent_moved || state.recent_shapes == recent.shapes) &&
          state.formulas.take_slots(run.first, run.last, starts[j], run.count)) {
        if (unwritten.empty()) unwritten_shapes = recent.shapes;
        unwritten.push_back(Unwritten{first + j, starts[j], last_row});
        last_row = run.last.row;
        for (const CellKey& key : run.volatiles) state.volatile_cells.insert(key);
        if (run.answers != 0) {
          state.any_answers = true;
          state.answer_formulas += run.answers;
        }
        for (const auto& [shape, fill] : run.fills) state.shapes[shape]->fill_text = *fill;
        continue;
      }
      write_unwritten();
      register_run(first + j, &matched[j], &recent);
      recent_moved = true;
      const size_t slots = state.formulas.slots_in(sheet);
      if (slots != 0) last_row = state.formulas.slot_cell(sheet, slots - 1).first.row;
    }
  }
  write_unwritten();
}

}  // namespace

std::unique_ptr<EngineState> rebuild_graph(const model::WorkbookModel& model) {
  auto state = std::make_unique<EngineState>();
  state->sheet_count = static_cast<uint32_t>(model.sheets.size());
  // Of two sheets or tables whose names lower-case alike, the first wins, as
  // in evaluation's lookups.
  for (uint32_t i = 0; i < model.sheets.size(); ++i) {
    state->sheet_map.try_emplace(unicode::to_lower(model.sheets[i].name), i);
  }
  state->defined_names = model.defined_names;
  for (size_t i = 0; i < state->defined_names.size(); ++i) {
    const auto& dn = state->defined_names[i];
    state->name_map.try_emplace(
        std::make_pair(dn.local_sheet.value_or(kWorkbookScope), lowered_ascii(dn.name)), i);
    state->name_spellings.insert(lowered_ascii(dn.name));
  }
  for (const auto& table : model.tables) {
    state->table_map.try_emplace(unicode::to_lower(table.name), table);
  }
  state->tables = model.tables;
  // The ranges each cell reads are filed when first asked for
  // (range_dependents()).
  const unsigned threads = base::worker_threads();
  std::optional<base::JobCrew> crew;
  for (uint32_t i = 0; i < model.sheets.size(); ++i) {
    const model::CellMap& cells = model.sheets[i].cells;
    if (threads > 1 && cells.size() >= graph_runs_from) {
      if (!crew) crew.emplace(threads);
      register_sheet_in_runs(*state, i, cells, *crew);
      continue;
    }
    std::string scratch;
    for (const auto& [pos, cell] : cells) {
      if (!cell.formula) continue;
      register_stored(*state, CellKey{i, pos.row, pos.col}, cell.formula, kRecentUnknown, scratch);
    }
  }
  state->formulas.trim();
  rebuild_array_range_index(*state, model.sheets);
  return state;
}

void graph_for_edit(std::unique_ptr<EngineState>& engine, const model::WorkbookModel& model) {
  if (!engine) engine = rebuild_graph(model);
  (void)range_dependents(*engine);
}

void note_touched(const EngineState& state, const CellKey& key) {
  // Past this many, the reach is worked out again: as cheap as following them.
  constexpr size_t kMaxTouched = 4'096;
  if (!state.unsettled_reach || state.touched_past) return;
  if (state.touched_cells.size() >= kMaxTouched) {
    state.touched_past = true;
    state.touched_cells = {};
    return;
  }
  state.touched_cells.push_back(key);
}

void update_graph_cell(EngineState& state, uint32_t sheet, uint32_t row, uint32_t col,
                       std::optional<std::string_view> text) {
  CellKey key{sheet, row, col};
  if (auto entry = find_formula(state, key)) {
    state.whole_order.reset();
    ++state.graph_changes;
    ++state.graph_touches;
    note_touched(state, key);
    if (state.ranges_filed.load(std::memory_order_acquire)) {
      ReferenceList refs;
      formula_references(state, key, *entry, refs);
      for (const ReferencedRange& r : refs) {
        if (r.answer) continue;
        auto sd = state.filed_ranges.find(r.sheet);
        if (sd != state.filed_ranges.end()) sd->second.remove(r.range, key);
      }
    }
    if (!entry->shape->answer_nodes.empty()) {
      state.answers->removing(state, key, *entry);
      --state.answer_formulas;
    }
    state.formulas.erase(key);
    state.fixed_references.erase(key);
  }
  // Tables a workbook without volatile or array formulas leaves empty are
  // not searched.
  if (!state.volatile_cells.empty()) state.volatile_cells.erase(key);
  if (!state.formed_reads.empty() && state.formed_reads.erase(key) != 0) {
    ++state.formed_changes;
    ++state.formed_touches;
    note_touched(state, key);
  }
  if (!state.formed_anywhere.empty() && state.formed_anywhere.erase(key) != 0) ++state.formed_changes;
  if (!state.spill_areas.empty()) set_spill_area(state, key, std::nullopt);
  if (!state.array_anchor_ranges.empty() && state.array_anchor_ranges.erase(key) != 0) {
    state.areas_dropped = true;
    ++state.graph_changes;  // an area, beyond the formula's own reads
  }
  if (!state.array_ranges_by_sheet.empty()) {
    auto list = state.array_ranges_by_sheet.find(sheet);
    if (list != state.array_ranges_by_sheet.end()) {
      std::erase_if(list->second, [&](const ArrayAnchor& a) { return a.anchor == key; });
    }
  }
  if (text) register_formula(state, key, *text);
}

}  // namespace cmx::formula
