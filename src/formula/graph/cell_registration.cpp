// Registering formula cells into the dependency graph: each cell's shape
// (a tree shared by the cells filled alike) or its own tree, what a fixed
// one reads, and a big sheet's cells in runs side by side; the names they
// read are followed in name_reads.cpp.
#include "formula/graph/registered_reads.h"

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>

#include "base/parallel_jobs.h"
#include "base/thread_heaps.h"
#include "base/unicode.h"
#include "formula/eval/sheet_slots.h"
#include "formula/graph/answered_cells.h"
#include "formula/graph/formula_shapes.h"
#include "formula/text/parser.h"
#include "formula/text/static_refs.h"
#include "formula/text/unreadable_reads.h"
#include "model/cell_runs.h"

namespace cmx::formula {
namespace registering {
namespace {

// The shape's summed reads, found from its sought keys.
void note_summed_reads(EngineState& state, FormulaShape& shape) {
  if (shape.sought_keys.empty()) return;
  shape.summed_reads = find_summed_reads(*shape.tree, shape.sought_keys);
  if (!shape.summed_reads.empty()) state.summed_reads = true;
}

uint32_t find_or_make_shape(EngineState& state, const CellKey& key, std::string_view text,
                            std::string key_text);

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
    note_summed_reads(state, *state.shapes.back());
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
      state.shapes.back()->summed_reads = state.shapes[moving->second]->summed_reads;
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
      note_summed_reads(state, *made);
      // Every plain reference, repeats kept: two that coincide here may
      // part elsewhere.
      walk_read_nodes(*made->tree, [&](const Expr& e) {
        if (const auto* op = e.get<node::RangeOp>()) {
          // An INDEX window reads its range where it answers: the walk
          // below meets that range as each end's answer argument.
          if (is_index_window(*op->left, *op->right)) return;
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
class SheetRuns {
 public:
  SheetRuns(EngineState& state, uint32_t sheet, const model::CellMap& cells, base::JobCrew& crew)
      : state_(state),
        sheet_(sheet),
        crew_(crew),
        threads_(crew.threads()),
        bounds_(model::row_run_bounds(cells, size_t{threads_} * kGraphRunsPerThread)),
        runs_(bounds_.size() - 1),
        matched_(threads_),
        found_(threads_),
        starts_(threads_) {}

  void register_all() {
    register_first_run();
    for (size_t first = 1; first < runs_; first += threads_) {
      register_batch(first, std::min<size_t>(threads_, runs_ - first));
    }
    write_unwritten();
  }

 private:
  // Per shape, the fill a run's cells teach it last.
  using Fills = std::vector<std::pair<uint32_t, const std::shared_ptr<const ShapeText>*>>;
  // Per column, the last fill its shape learns in a run, and the cell (as
  // the run counts them) that teaches it.
  using Learnt = std::vector<std::pair<const std::shared_ptr<const ShapeText>*, size_t>>;

  // A run taken side by side whose slots are still to be written: the run,
  // its first slot and the row of the slot before it. Written beside the
  // next batch's comparisons, or before a run registers one by one: the
  // shapes of their columns stand until then.
  struct Unwritten {
    size_t run;
    size_t at;
    uint32_t row_before;
  };

  // Registers the run's cells one by one, taking what comparing them found
  // (`matched`, against `recent`) for each cell whose column still has the
  // shape it was compared with; both null for a run not compared.
  void register_run(size_t run, const std::vector<uint8_t>* matched, const RecentTexts* recent) {
    size_t at = 0;
    std::string scratch;
    for (auto it = bounds_[run]; it != bounds_[run + 1]; ++it) {
      if (!it->second.formula) continue;
      const CellKey key{sheet_, it->first.row, it->first.col};
      uint32_t known = kRecentUnknown;
      if (matched != nullptr && key.col < recent->shapes.size() && key.col < state_.recent_shapes.size() &&
          state_.recent_shapes[key.col] == recent->shapes[key.col]) {
        known = (*matched)[at] != 0 ? recent->shapes[key.col] : kNoShape;
      }
      ++at;
      register_stored(state_, key, it->second.formula, known, scratch);
    }
  }

  // The table's room for the sheet's formulas is taken at once, its pages
  // mapped by the helpers while this thread registers the first run, which
  // sets up each column's shape, and then by this thread too: growing it
  // cell by cell would copy it and fault its pages in here.
  void register_first_run() {
    formulas_.assign(runs_, 0);
    crew_.run(runs_, [&](size_t run) {
      size_t count = 0;
      for (auto it = bounds_[run]; it != bounds_[run + 1]; ++it) count += it->second.formula ? 1 : 0;
      formulas_[run] = count;
    });
    size_t total = 0;
    for (const size_t count : formulas_) total += count;
    const auto [room, room_bytes] = state_.formulas.make_room(sheet_, total);
    const size_t parts = size_t{threads_} * kPopulatedPartsPerThread;
    const std::function<void(size_t)> populate = [&, room = static_cast<char*>(room),
                                                  room_bytes = room_bytes](size_t part) {
      base::populate_pages(room + room_bytes * part / parts,
                           room_bytes * (part + 1) / parts - room_bytes * part / parts);
    };
    struct Joined {
      base::JobCrew* crew;
      ~Joined() {
        if (crew != nullptr) crew->join();
      }
    } joined{room_bytes >= kPopulatedFrom && crew_.launch(parts, threads_ - 1, populate) ? &crew_ : nullptr};
    register_run(0, nullptr, nullptr);
    if (joined.crew != nullptr) {
      joined.crew = nullptr;
      crew_.take_part_and_join();
    }
  }

  // Compares the cells of the `count` runs from `first` side by side, beside
  // writing the slots of the runs taken before, then takes or registers
  // each in order.
  void register_batch(size_t first, size_t count) {
    const RecentTexts recent = RecentTexts::of(state_);
    // Where each run's slots start if every cell before it goes to a slot.
    const bool side_by_side = state_.formulas.slots_in(sheet_) != 0;
    for (size_t j = 0, at = state_.formulas.slots_in(sheet_); j < count; at += formulas_[first + j], ++j) {
      starts_[j] = at;
    }
    const size_t writes = unwritten_.size();
    crew_.run(writes + count, [&](size_t job) {
      if (job < writes) {
        write_run(unwritten_[job]);
        return;
      }
      compare_run(first, job - writes, recent, side_by_side);
    });
    unwritten_.clear();
    take_or_register(first, count, recent, side_by_side);
  }

  // Compares the cells of run `first + j` with their columns' shapes as
  // `recent` holds them, into matched_[j], and finds whether the run can
  // register beside the others (`side_by_side`: the runs before it took
  // slots), into found_[j].
  void compare_run(size_t first, size_t j, const RecentTexts& recent, bool side_by_side) {
    std::vector<uint8_t>& out = matched_[j];
    out.clear();
    RunFound& run = found_[j];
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
    Learnt learnt;
    for (auto it = bounds_[first + j]; it != bounds_[first + j + 1]; ++it) {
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
      const FormulaShape* shape = same ? state_.shapes[recent.shapes[col]].get() : nullptr;
      if (shape == nullptr || shape->names ||
          !state_.formulas.goes_to_slot(sheet_, starts_[j] + run.count, it->first.row)) {
        run.plain = false;
        continue;
      }
      const CellKey key{sheet_, it->first.row, col};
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
    if (run.plain) run.fills = last_fills(learnt, recent);
  }

  // A shape several columns share learns the last of their fills.
  static Fills last_fills(const Learnt& learnt, const RecentTexts& recent) {
    std::vector<std::tuple<uint32_t, size_t, const std::shared_ptr<const ShapeText>*>> fills;
    for (uint32_t col = 0; col < learnt.size(); ++col) {
      if (learnt[col].first != nullptr) fills.emplace_back(recent.shapes[col], learnt[col].second, learnt[col].first);
    }
    std::sort(fills.begin(), fills.end());
    Fills out;
    for (size_t i = 0; i < fills.size(); ++i) {
      if (i + 1 == fills.size() || std::get<0>(fills[i + 1]) != std::get<0>(fills[i])) {
        out.emplace_back(std::get<0>(fills[i]), std::get<2>(fills[i]));
      }
    }
    return out;
  }

  // A run all of whose cells continue their columns' shapes as they stood
  // registers side by side with the others: taking its slots, and what
  // registering its cells one by one leaves beside them, here, in order.
  // Any other registers as one walk does, after the runs before it.
  void take_or_register(size_t first, size_t count, const RecentTexts& recent, bool side_by_side) {
    bool recent_moved = false;
    uint32_t last_row = 0;
    if (side_by_side) last_row = state_.formulas.slot_cell(sheet_, state_.formulas.slots_in(sheet_) - 1).first.row;
    for (size_t j = 0; j < count; ++j) {
      const RunFound& run = found_[j];
      if (run.plain && run.count == 0) continue;
      if (run.plain && (!recent_moved || state_.recent_shapes == recent.shapes) &&
          state_.formulas.take_slots(run.first, run.last, starts_[j], run.count)) {
        if (unwritten_.empty()) unwritten_shapes_ = recent.shapes;
        unwritten_.push_back(Unwritten{first + j, starts_[j], last_row});
        last_row = run.last.row;
        note_taken(run);
        continue;
      }
      write_unwritten();
      register_run(first + j, &matched_[j], &recent);
      recent_moved = true;
      const size_t slots = state_.formulas.slots_in(sheet_);
      if (slots != 0) last_row = state_.formulas.slot_cell(sheet_, slots - 1).first.row;
    }
  }

  // What registering a run taken side by side leaves beside its slots.
  void note_taken(const RunFound& run) {
    for (const CellKey& key : run.volatiles) state_.volatile_cells.insert(key);
    if (run.answers != 0) {
      state_.any_answers = true;
      state_.answer_formulas += run.answers;
    }
    for (const auto& [shape, fill] : run.fills) state_.shapes[shape]->fill_text = *fill;
  }

  void write_run(const Unwritten& u) {
    size_t at = u.at;
    uint32_t before = u.row_before;
    for (auto it = bounds_[u.run]; it != bounds_[u.run + 1]; ++it) {
      if (!it->second.formula) continue;
      state_.formulas.put_slot(sheet_, at++, it->first.row, it->first.col, unwritten_shapes_[it->first.col], before);
      before = it->first.row;
    }
  }

  void write_unwritten() {
    if (unwritten_.empty()) return;
    crew_.run(unwritten_.size(), [&](size_t u) { write_run(unwritten_[u]); });
    unwritten_.clear();
  }

  EngineState& state_;
  const uint32_t sheet_;
  base::JobCrew& crew_;
  const unsigned threads_;
  const std::vector<model::CellMap::const_iterator> bounds_;  // run r is [bounds_[r], bounds_[r + 1])
  const size_t runs_;
  std::vector<size_t> formulas_;  // per run, its formula cells
  // Per run of a batch: what comparing its cells found, and where its slots
  // start.
  std::vector<std::vector<uint8_t>> matched_;
  std::vector<RunFound> found_;
  std::vector<size_t> starts_;
  std::vector<Unwritten> unwritten_;
  std::vector<uint32_t> unwritten_shapes_;  // the columns' shapes the unwritten runs take
};

void register_sheet_in_runs(EngineState& state, uint32_t sheet, const model::CellMap& cells, base::JobCrew& crew) {
  SheetRuns(state, sheet, cells, crew).register_all();
}

}  // namespace
}  // namespace registering

void register_formula(EngineState& state, const CellKey& key, std::string_view text) {
  state.whole_order.reset();
  ++state.graph_changes;
  ++state.graph_touches;
  note_touched(state, key);
  auto entry = registering::register_cell(state, key, text);
  // Unfiled, the table is filed as it stands when first asked for.
  if (entry && state.ranges_filed.load(std::memory_order_acquire)) file_references(state, key, *entry);
  if (entry && state.any_answers) state.answers->registered(state, key, *entry);
}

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
        std::make_pair(dn.local_sheet.value_or(kWorkbookScope), registering::lowered_ascii(dn.name)), i);
    state->name_spellings.insert(registering::lowered_ascii(dn.name));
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
      registering::register_sheet_in_runs(*state, i, cells, *crew);
      continue;
    }
    std::string scratch;
    for (const auto& [pos, cell] : cells) {
      if (!cell.formula) continue;
      registering::register_stored(*state, CellKey{i, pos.row, pos.col}, cell.formula, registering::kRecentUnknown,
                                   scratch);
    }
  }
  state->formulas.trim();
  rebuild_array_range_index(*state, model.sheets);
  return state;
}

}  // namespace cmx::formula
