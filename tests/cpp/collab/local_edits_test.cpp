// Local edits written into the document: random edit sequences must
// project back to the model the same edits give directly, cell-level edits
// write only what they touch, and the sheet order follows the structure
// history through undo and redo; the undo manager makes each integrated
// commit one undo step. The layout kept for the planned paths follows
// every structural write.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "collab/cell_reading.h"
#include "collab/hydration.h"
#include "collab/local_operations.h"
#include "collab/operation_writer.h"
#include "collab/projection.h"
#include "collab/undo_history.h"
#include "crdt/crdt.h"
#include "document_support.h"
#include "ops/apply.h"

namespace cmx::collab {
namespace {

using model::CellValue;

// Builds a two-cell anchor four columns wide and six rows high, starting at from_row. Tests that
// have to name an existing anchor call this again with the same arguments to get an equal one.
model::SheetChart frame(uint64_t index, uint32_t from_row, std::string part = "xl/charts/chart1.xml") {
  model::SheetChart c;
  c.part = std::move(part);
  c.drawing = "xl/drawings/drawing1.xml";
  c.anchor_index = index;
  c.anchor = model::TwoCellAnchor{model::ChartAnchorEditMode::TwoCell, {0, 0, from_row, 0}, {4, 0, from_row + 6, 0}};
  c.refs = {{model::ChartReferenceKind::Values, "Main!$A$1:$A$4"}};
  return c;
}

// Two sheets with values, a formula, styles, a merge, a hyperlink and a chart.
model::WorkbookModel small_workbook() {
  model::WorkbookModel book;
  book.styles.fonts = {model::Font{}, model::Font{}};
  book.styles.fonts[1].italic = true;
  book.styles.fills = {model::NoFill{}};
  book.styles.borders = {model::Border{}};
  // Three formats, so cell styles 0 to 2 are valid. The random tests start from this count, and
  // the refusal test uses 9 as an index beyond it.
  book.styles.cell_xfs = {model::CellXf{0, 0, 0, 0, std::nullopt}, model::CellXf{1, 0, 0, 0, std::nullopt},
                          model::CellXf{0, 0, 0, 10, std::nullopt}};
  model::SheetModel main;
  main.name = "Main";
  main.cells.insert_or_assign({0, 0}, model::SheetCell{CellValue::number(1), {}, 1});
  main.cells.insert_or_assign({1, 0}, model::SheetCell{CellValue::text("two"), {}, std::nullopt});
  // The only formula cell. The tests on unchanged formulas repeat its text and its style 2
  // exactly, so changing either here changes what they prove.
  main.cells.insert_or_assign({2, 0}, model::SheetCell{CellValue::number(3), SharedString("A1+2"), 2});
  // The same range that random_op tries to unmerge; if it moves, that edit has to move with it.
  main.merges = {model::CellRange{{5, 0, false, false}, {5, 2, false, false}}};
  main.hyperlinks = {model::SheetHyperlink{{{1, 0, false, false}, {1, 0, false, false}}, "https://example.org/",
                                           std::nullopt, std::nullopt, std::nullopt}};
  main.charts = {frame(0, 8)};
  book.sheets.push_back(std::move(main));
  model::SheetModel side;
  side.name = "Side";
  // The value by which the undo test recognises this sheet once its removal has been undone.
  side.cells.insert_or_assign({0, 1}, model::SheetCell{CellValue::boolean(true), {}, std::nullopt});
  book.sheets.push_back(std::move(side));
  return book;
}

OpenedReplica open_small() {
  // One set of declared dimensions for each of the two sheets. The 77 is the replica's id, which
  // comes back in the keys of sheets it inserts, such as replica:77:0.
  auto opened = open_replica(small_workbook(), {DeclaredDimensions{}, DeclaredDimensions{}}, std::nullopt, 77);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text);
  return std::move(*opened);
}

model::WorkbookModel project(const Authority& authority) {
  // Reads the model from the document and not from what a caller kept, so a comparison with it
  // proves what was really stored. If the reading fails, the empty workbook returned lets the test
  // go on and fail on its comparison.
  auto projected = decode_document(authority, true);
  EXPECT_TRUE(projected.has_value()) << (projected ? "" : projected.error());
  return projected ? std::move(projected->model) : model::WorkbookModel{};
}

// Collects the style each cell had before the list was applied, so it must be given the untouched
// model. A missing cell, or a sheet index the book does not have yet, is recorded with no style.
// If a list sets one cell twice, the first entry stays.
PreOperationStyles styles_before(const model::WorkbookModel& book, const std::vector<ops::WorkbookOp>& list) {
  PreOperationStyles styles;
  for (const ops::WorkbookOp& op : list) {
    const auto* set = std::get_if<ops::SetCell>(&op);
    if (set == nullptr) continue;
    std::optional<uint32_t> style;
    if (set->address.sheet < book.sheets.size()) {
      const auto& cells = book.sheets[set->address.sheet].cells;
      auto found = cells.find({set->address.cell.row, set->address.cell.col});
      if (found != cells.end()) style = found->second.style;
    }
    styles.emplace(StyledCell{set->address.sheet, set->address.cell.row, set->address.cell.col}, style);
  }
  return styles;
}

// Returned by write so that a test can compare the projection and later hand the inverse back as
// an undo.
struct Written {
  model::WorkbookModel projection;  // the document's projection with the operations applied
  ops::InverseList inverse;
};

// What the local-operation path does: project, apply, write.
Result<Written, std::string> write(Authority& authority, const std::vector<ops::WorkbookOp>& list,
                                   LocalOrigin origin = LocalOrigin::kUser) {
  auto projected = decode_document(authority, false);
  if (!projected) return unexpected(projected.error());
  Written out{std::move(projected->model), {}};
  // Has to come before the loop, which changes the projection in place; afterwards the earlier
  // styles would be gone.
  const PreOperationStyles pre = styles_before(out.projection, list);
  for (const ops::WorkbookOp& op : list) {
    auto inverse = ops::apply_op(out.projection, op);
    // Returns before write_operation is called, so a list that the model refuses leaves the
    // document as it was.
    if (!inverse) return unexpected(std::string("apply refused"));
    // Inverses go to the front, so that the last edit is undone first: for A then B the list is
    // the inverse of B followed by the inverse of A.
    out.inverse.insert(out.inverse.begin(), inverse->begin(), inverse->end());
  }
  // The writer is given the projection with the edits already in it; the earlier styles are passed
  // beside it because that projection no longer shows them.
  CMX_TRY(write_operation(authority, out.projection, list, origin, pre));
  return out;
}

// Both corners are inclusive and relative, so one cell is written with the same row and column
// twice.
model::CellRange range(uint32_t r0, uint32_t c0, uint32_t r1, uint32_t c1) {
  return {{r0, c0, false, false}, {r1, c1, false, false}};
}

// Each styled cell's format, by its catalog id.
std::map<std::tuple<size_t, uint32_t, uint32_t>, CellFormatId> cell_format_ids(const model::WorkbookModel& book) {
  std::map<std::tuple<size_t, uint32_t, uint32_t>, CellFormatId> ids;
  for (size_t i = 0; i < book.sheets.size(); ++i) {
    for (const auto& [key, cell] : book.sheets[i].cells) {
      // Cells without a style get no entry, so a style gained or lost shows as a difference
      // between the maps, just as a changed format does.
      if (cell.style) ids[{i, key.row, key.col}] = cell_format_id_of_style(book.styles, *cell.style).value();
    }
  }
  return ids;
}

// Takes a copy and drops the style sheet along with the cells' style indices. Equal formats may
// have different indices in two models, and expect_same_content compares the formats on their own.
model::WorkbookModel without_styles(model::WorkbookModel book) {
  book.styles = {};
  for (model::SheetModel& sheet : book.sheets) {
    for (auto& [key, cell] : sheet.cells) cell.style.reset();
  }
  return book;
}

// A random edit over a small area of a random sheet.
// `style_count` bounds the style indices a cell may get.
ops::WorkbookOp random_op(std::mt19937& rng, const model::WorkbookModel& book, uint32_t style_count) {
  // The argument must not be zero. The sheet count meets this because the edits drawn below do not
  // remove the last sheet.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const uint32_t sheet = pick(static_cast<uint32_t>(book.sheets.size()));
  // Eight rows by four columns is small on purpose: edits soon meet the same cells, merges and
  // shifted rows, where mistakes in the writer would show.
  const uint32_t row = pick(8);
  const uint32_t col = pick(4);
  // Three of the fourteen outcomes set a cell. The numbers 3 to 12 have one kind of edit each, and
  // the default is reached by 13 alone.
  switch (pick(14)) {
    case 0:
    case 1:
    case 2: {
      model::SheetCell cell;
      switch (pick(4)) {
        case 0: cell.value = CellValue::number(pick(1000) / 8.0); break;
        case 1: cell.value = CellValue::text("t" + std::to_string(pick(50))); break;
        case 2:
          // The cached value is drawn separately and is not the formula's result; the tests
          // compare what is stored and calculate nothing.
          cell.formula = SharedString("A1*" + std::to_string(pick(9)));
          cell.value = CellValue::number(pick(7));
          break;
        default: break;  // the empty record removes the cell
      }
      // Half of the cells get a style. The index is below style_count, so the caller decides which
      // formats may be used.
      if (pick(2) == 0) cell.style = pick(style_count);
      return ops::SetCell{cell, {sheet, {row, col, false, false}}};
    }
    case 3: return ops::MergeCells{sheet, range(row, col, row + pick(2), col + 1)};
    case 4: return ops::UnmergeCells{sheet, range(5, 0, 5, 2)};
    case 5: {
      ops::StylePatch patch;
      patch.bold = pick(2) == 0;
      if (pick(2) == 0) patch.fill_color = "#00ff00";
      return ops::PatchStyle{sheet, range(row, col, row + pick(3), col + pick(2)), patch};
    }
    case 6: {
      ops::NumberFormatMutation mutation{ops::NumberFormatMutationKind::Percent, {}};
      if (pick(2) == 0) mutation = {ops::NumberFormatMutationKind::Custom, "0.000"};
      return ops::SetNumberFormat{sheet, range(row, col, row + pick(2), col), mutation};
    }
    case 7:
      return ops::SetHyperlinks{sheet, {model::SheetHyperlink{range(row, col, row, col), std::nullopt, "Main!A1",
                                                              "go", std::nullopt}}};
    case 8: {
      std::vector<model::SheetChart> charts;
      // A part of its own: copies of one chart share their anchor.
      if (pick(2) == 0) charts.push_back(frame(pick(3), row, "xl/charts/chart" + std::to_string(rng()) + ".xml"));
      return ops::SetCharts{sheet, charts};
    }
    // No value clears the width, so both setting and clearing are drawn; row heights below work
    // the same way.
    case 9: return ops::SetColumnWidth{sheet, col, pick(2) == 0 ? std::optional<double>(8.0 + pick(10)) : std::nullopt};
    case 10: return ops::SetRowHeight{sheet, row, pick(2) == 0 ? std::optional<double>(12.0 + pick(10)) : std::nullopt};
    case 11: return ops::InsertRows{sheet, row, 1 + pick(2)};
    case 12: return ops::DeleteColumns{sheet, col, 1};
    default:
      // Keeps between one and four sheets. With four there is no insertion, and with one the last
      // line inserts instead of removing. The position runs up to the sheet count, so a sheet can
      // also be added at the end.
      if (book.sheets.size() < 4 && pick(2) == 0) {
        return ops::InsertSheet{pick(static_cast<uint32_t>(book.sheets.size()) + 1),
                                "New" + std::to_string(pick(1000))};
      }
      if (book.sheets.size() > 1) return ops::RemoveSheet{sheet};
      return ops::InsertSheet{0, "Only" + std::to_string(pick(1000))};
  }
}

// Each edit is drawn against the model the earlier ones left; edits the
// model refuses (an overlapping merge, a bad sheet index) are not local
// operations and are dropped. `trial` ends as the directly edited model.
std::vector<ops::WorkbookOp> random_list(std::mt19937& rng, model::WorkbookModel& trial, uint32_t style_count) {
  std::vector<ops::WorkbookOp> list;
  // One to three edits are tried, but refused ones are dropped, so the list may come back empty
  // and the callers have to cope with that.
  const int count = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < count; ++i) {
    // Drawn from the model as the earlier edits left it, so that sheet indices fit even after a
    // sheet was inserted or removed in the same list.
    ops::WorkbookOp op = random_op(rng, trial, style_count);
    if (ops::apply_op(trial, op).has_value()) list.push_back(std::move(op));
  }
  return list;
}

// A new format may land elsewhere in the style sheet, so cells compare by
// their formats.
void expect_same_content(const model::WorkbookModel& projected, const model::WorkbookModel& expected) {
  // An assertion in a helper ends the helper and not the test. The random tests therefore check
  // HasFatalFailure after calling this, or they would run on with models that already differ.
  ASSERT_EQ(cell_format_ids(projected), cell_format_ids(expected));
  ASSERT_EQ(testing::model_difference(without_styles(projected), without_styles(expected)), "");
}

TEST(OperationWriter, RandomEditsProjectToTheDirectModel) {
  // Limits the edits to the formats of the base workbook. The edits go to the document without
  // translation here, so an index has to mean the same format in the document as in the direct
  // model.
  const auto base_style_count = static_cast<uint32_t>(small_workbook().styles.cell_xfs.size());
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    // Together with the step below, names the seed and the step in a failure, which is enough to
    // replay it because the generators are seeded.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    OpenedReplica opened = open_small();
    model::WorkbookModel direct = opened.projection.model;
    for (int step = 0; step < 40; ++step) {
      // The edits go to a copy first, and the direct model takes it over once the document has
      // accepted the list.
      model::WorkbookModel trial = direct;
      // Formats the edits add may sit at other indices in the document's
      // style sheet; the base's formats sit at the same ones.
      const std::vector<ops::WorkbookOp> list = random_list(rng, trial, base_style_count);
      SCOPED_TRACE("step " + std::to_string(step));
      auto written = write(opened.authority, list);
      ASSERT_TRUE(written.has_value()) << written.error();
      direct = std::move(trial);
      const model::WorkbookModel projected = project(opened.authority);
      // The document holds what the edits made of its projection, and that
      // is the directly edited model.
      expect_same_content(projected, written->projection);
      // The first comparison checks the writer against its own input, and this one checks that
      // input against a model that has not passed through the document. Both are needed to tell a
      // writing error from a projection error.
      expect_same_content(projected, direct);
      if (HasFatalFailure()) return;
    }
  }
}

// The whole local path with operations built against the live model: every
// style index of the live style sheet, translated into the document's; the
// update of each edit brings a follower replica to the same state.
TEST(LocalOperations, RandomEditsReachTheDocumentAndAFollower) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed + 100);
    OpenedReplica opened = open_small();
    // A replica with an id of its own that starts from the same bootstrap update. From here on it
    // learns of edits to the document through updates alone.
    Authority follower{crdt::Doc::create(5).value(), opened.authority.base, 0};
    ASSERT_TRUE(hydrate_from_update(*follower.doc, opened.bootstrap_update).has_value());
    model::WorkbookModel direct = opened.projection.model;
    for (int step = 0; step < 40; ++step) {
      // The direct model must keep its old state until the local operation has run, because its
      // style sheet is the one that the style indices in the list refer to.
      model::WorkbookModel trial = direct;
      const std::vector<ops::WorkbookOp> list =
          random_list(rng, trial, static_cast<uint32_t>(direct.styles.cell_xfs.size()));
      SCOPED_TRACE("step " + std::to_string(step));
      auto update = apply_local_operation(opened.authority, list, LocalOrigin::kUser, direct.styles);
      ASSERT_TRUE(update.has_value()) << update.error().text;
      direct = std::move(trial);
      // A list that changes nothing in the document has no update, so there is nothing to pass on;
      // the comparisons below still apply.
      if (*update) {
        ASSERT_TRUE(follower.doc->apply_update(**update).has_value());
      }
      // The base is held beside the document and the updates do not carry it. An edit may replace
      // it, so the follower has to take the current one before projecting.
      follower.base = opened.authority.base;
      const model::WorkbookModel projected = project(opened.authority);
      expect_same_content(projected, direct);
      expect_same_content(project(follower), direct);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(OperationWriter, EmptyListWritesNothingAndStillRecordsAStep) {
  OpenedReplica opened = open_small();
  // A planted redo step, so that the last check can see the redo history being emptied; on an
  // already empty history it would prove nothing.
  opened.authority.structure_redo.push_back(StructureStep{{"x"}, {"y"}});
  const auto before = opened.authority.doc->state_vector();
  ASSERT_TRUE(write(opened.authority, {}).has_value());
  EXPECT_EQ(opened.authority.doc->state_vector(), before);
  ASSERT_EQ(opened.authority.structure_undo.size(), 1u);
  // The recorded step leaves the sheet order as it was. It keeps the history in step with the
  // edits, so that a later undo finds one entry for this write too.
  EXPECT_EQ(opened.authority.structure_undo[0].before, opened.authority.structure_undo[0].after);
  EXPECT_TRUE(opened.authority.structure_redo.empty());
}

TEST(OperationWriter, UnchangedFormulaTextIsNotRewritten) {
  OpenedReplica opened = open_small();
  const auto before = opened.authority.doc->state_vector();
  // Same formula, a new cached result, same style: nothing to write.
  model::SheetCell cell{CellValue::number(42), SharedString("A1+2"), 2};
  ASSERT_TRUE(write(opened.authority, {ops::SetCell{cell, {0, {2, 0, false, false}}}}).has_value());
  // The new cached 42 on its own is not a reason to write; the formula text and the style decide.
  EXPECT_EQ(opened.authority.doc->state_vector(), before);
  // Another formula text is written.
  cell.formula = SharedString("A1+3");
  ASSERT_TRUE(write(opened.authority, {ops::SetCell{cell, {0, {2, 0, false, false}}}}).has_value());
  EXPECT_NE(opened.authority.doc->state_vector(), before);
  EXPECT_EQ(*project(opened.authority).sheets[0].cells.at({2, 0}).formula, SharedString("A1+3"));
}

// Reads the counter from the document's metadata. It dereferences without a check, so the document
// must already have been opened with that entry.
int64_t generation(const Authority& authority) {
  return *read_metadata_integer(*authority.doc->find_map(kMetadataRoot), kStructureGenerationKey);
}

TEST(OperationWriter, StructureGenerationCountsStructuralKinds) {
  OpenedReplica opened = open_small();
  Authority& authority = opened.authority;
  // A merge counts as one structural change, so the counter goes from 0 to 1.
  ASSERT_TRUE(write(authority, {ops::MergeCells{0, range(0, 2, 1, 3)}}).has_value());
  EXPECT_EQ(generation(authority), 1);
  model::ChartAnchor moved = model::TwoCellAnchor{model::ChartAnchorEditMode::TwoCell, {1, 0, 9, 0}, {5, 0, 15, 0}};
  // The edit finds the chart by its drawing, its anchor index and its part, and states the old
  // anchor as well. These have to agree with the chart that small_workbook builds with frame(0,
  // 8).
  ops::SetChartAnchor anchor{0, "xl/drawings/drawing1.xml#0", "xl/charts/chart1.xml", frame(0, 8).anchor, moved};
  ASSERT_TRUE(write(authority, {anchor}).has_value());
  // Moving a chart is written to the document, as the projection shows below, but does not count
  // as structural.
  EXPECT_EQ(generation(authority), 1);
  EXPECT_EQ(project(authority).sheets[0].charts[0].anchor, moved);
  // The counter follows the edits and not the writes: two structural edits in one list take it
  // from 1 to 3.
  ASSERT_TRUE(write(authority, {ops::InsertSheet{1, "Mid"}, ops::InsertRows{0, 0, 1}}).has_value());
  EXPECT_EQ(generation(authority), 3);
}

// What memo_layout keeps must be what a first reading gives, after every
// structural write and its undo.
TEST(OperationWriter, KeptLayoutFollowsStructuralWrites) {
  OpenedReplica opened = open_small();
  Authority& authority = opened.authority;
  auto expect_fresh = [&](const std::string& step) {
    // Held over both readings, so that the kept and the fresh layout describe the same state of
    // the document.
    auto lock = authority.doc->read_lock();
    const std::shared_ptr<const DocumentLayout> kept = memo_layout(authority);
    // A second authority over the same document has no layout kept yet, so memo_layout has to read
    // everything anew.
    Authority reader{authority.doc, authority.base, 0};
    const std::shared_ptr<const DocumentLayout> fresh = memo_layout(reader);
    EXPECT_EQ(kept->current_schema, fresh->current_schema) << step;
    EXPECT_EQ(kept->frozen.sheet_order, fresh->frozen.sheet_order) << step;
    EXPECT_EQ(kept->frozen.structure_generation, fresh->frozen.structure_generation) << step;
    EXPECT_EQ(kept->sheets, fresh->sheets) << step;
    EXPECT_EQ(kept->entry_maps, fresh->entry_maps) << step;
    // Compares the number of entries alone; the contents of the maps are compared on the line
    // above.
    EXPECT_EQ(kept->entry_map_index.size(), fresh->entry_map_index.size()) << step;
    // Compares the pointers: the layout on the authority must be the very object that memo_layout
    // returned.
    EXPECT_EQ(kept_layout(authority), kept) << step;
  };
  // The first call also makes the authority keep a layout. Without one, the writes below would
  // have nothing to bring up to date.
  expect_fresh("opened");
  const struct {
    std::string name;
    std::vector<ops::WorkbookOp> list;
  } steps[] = {
      {"a cell", {ops::SetCell{model::SheetCell{CellValue::number(4), {}, std::nullopt}, {0, model::CellRef{7, 1}}}}},
      {"a sheet inserted", {ops::InsertSheet{1, "Mid"}}},
      {"rows inserted", {ops::InsertRows{0, 0, 2}}},
      {"a merge", {ops::MergeCells{0, range(0, 2, 1, 3)}}},
      {"a sheet removed", {ops::RemoveSheet{2}}},
  };
  std::vector<ops::InverseList> inverses;
  // The steps build on one another and their order matters: once Mid is inserted at index 1, the
  // sheet named Side stands at index 2, which is the one removed last.
  for (const auto& step : steps) {
    auto written = write(authority, step.list);
    ASSERT_TRUE(written.has_value()) << step.name << ": " << written.error();
    inverses.push_back(written->inverse);
    expect_fresh(step.name);
  }
  // Undoes the last step first, since each inverse fits only the state right after its own step.
  // The decrement inside the condition lets the unsigned index reach 0 without wrapping.
  for (size_t i = inverses.size(); i-- > 0;) {
    auto undone = write(authority, inverses[i], LocalOrigin::kUndo);
    ASSERT_TRUE(undone.has_value()) << steps[i].name << " undone: " << undone.error();
    expect_fresh(steps[i].name + " undone");
  }
}

// Reads the keys as stored. Names and contents could agree even if a sheet came back under a new
// key, and the test below has to notice that.
std::vector<std::string> order_of(const Authority& authority) {
  return read_sheet_order(*authority.doc->find_array(kSheetOrderRoot)).value();
}

TEST(OperationWriter, UndoAndRedoFollowTheStructureHistory) {
  OpenedReplica opened = open_small();
  Authority& authority = opened.authority;
  // Made of the replica's id 77 and its first sheet number, 0.
  const std::string replica_key = "replica:77:0";

  // The empty list cannot fail on an edit, so the refusal comes from the missing history alone.
  auto empty_undo = write(authority, {}, LocalOrigin::kUndo);
  ASSERT_FALSE(empty_undo.has_value());
  EXPECT_EQ(empty_undo.error(), "sheet-order undo history is empty");

  auto inserted = write(authority, {ops::InsertSheet{0, "First"}});
  ASSERT_TRUE(inserted.has_value()) << inserted.error();
  EXPECT_EQ(order_of(authority), (std::vector<std::string>{replica_key, "sheet:0", "sheet:1"}));
  // The insertion moved the sheets along, so index 2 is now the sheet stored under sheet:1.
  auto removed = write(authority, {ops::RemoveSheet{2}});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(order_of(authority), (std::vector<std::string>{replica_key, "sheet:0"}));

  // Undo the removal: the old key and its sheet come back.
  auto undone = write(authority, removed->inverse, LocalOrigin::kUndo);
  ASSERT_TRUE(undone.has_value()) << undone.error();
  EXPECT_EQ(order_of(authority), (std::vector<std::string>{replica_key, "sheet:0", "sheet:1"}));
  EXPECT_EQ(project(authority).sheets[2].cells.at({0, 1}).value, CellValue::boolean(true));
  // Undo the insertion, then redo it: the same replica key, no new one.
  auto undone_insert = write(authority, inserted->inverse, LocalOrigin::kUndo);
  ASSERT_TRUE(undone_insert.has_value()) << undone_insert.error();
  EXPECT_EQ(order_of(authority), (std::vector<std::string>{"sheet:0", "sheet:1"}));
  // The inverse of the undo is the insertion again, which is what a redo has to apply.
  auto redone = write(authority, undone_insert->inverse, LocalOrigin::kRedo);
  ASSERT_TRUE(redone.has_value()) << redone.error();
  EXPECT_EQ(order_of(authority), (std::vector<std::string>{replica_key, "sheet:0", "sheet:1"}));
  // Still 1 after the redo: the sheet came back under its old key, and no new number was used.
  EXPECT_EQ(authority.replica_sheet_counter, 1u);
  // The two edits make two undo steps and the two undos move both to the redo side. The redo takes
  // one back, which leaves one on each side: the insertion to undo and the removal to redo.
  EXPECT_EQ(authority.structure_undo.size(), 1u);
  EXPECT_EQ(authority.structure_redo.size(), 1u);
  EXPECT_EQ(project(authority).sheets[0].name, "First");
}

TEST(OperationWriter, RefusalsLeaveDocumentAndHistoryAlone) {
  struct Case {
    const char* name;
    // Brings the authority into the state in which the write must be refused; most cases leave it
    // as opened.
    std::function<void(Authority&)> damage;
    std::vector<ops::WorkbookOp> list;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"redo without history", [](Authority&) {}, {}, "sheet-order redo history is empty"},
      {"undo against another order",
       [](Authority& a) { a.structure_undo.push_back({{"sheet:0"}, {"sheet:1", "sheet:0"}}); }, {},
       "sheet-order undo history does not match current state"},
      {"removal beyond the order", [](Authority&) {}, {ops::RemoveSheet{5}}, "sheet removal index 5 is out of range"},
      {"insertion beyond the order", [](Authority&) {}, {ops::InsertSheet{9, "Far"}},
       "sheet insertion index 9 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedReplica opened = open_small();
    c.damage(opened.authority);
    // Saved after the damage, so that a planted step counts as part of the history which the
    // refusal has to leave alone.
    const auto undo = opened.authority.structure_undo;
    const auto state = opened.authority.doc->state_vector();
    auto projected = decode_document(opened.authority, false);
    ASSERT_TRUE(projected.has_value());
    // The origin is taken from the start of the case's name, so the name is not just a label: a
    // new undo or redo case has to begin with that word.
    const LocalOrigin origin = std::string(c.name).starts_with("redo")   ? LocalOrigin::kRedo
                               : std::string(c.name).starts_with("undo") ? LocalOrigin::kUndo
                                                                          : LocalOrigin::kUser;
    // Calls the writer directly with the projection as it was. Through the helper write, the model
    // would refuse the sheet indices first and the writer's own messages would not be reached. No
    // earlier styles are passed because none of the lists sets a cell.
    auto written = write_operation(opened.authority, projected->model, c.list, origin, {});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.error);
    EXPECT_EQ(opened.authority.doc->state_vector(), state);
    EXPECT_EQ(opened.authority.structure_undo, undo);
  }
}

}  // namespace
}  // namespace cmx::collab

namespace cmx::collab {
namespace {

const std::vector<model::DefinedName> kNewNames = {model::DefinedName{"Rate", "Main!$A$1", std::nullopt, false}};

TEST(LocalOperations, RefusedWriteKeepsTheAuthoredBase) {
  OpenedReplica opened = open_small();
  Authority& authority = opened.authority;
  // Keeps a second hold on the base, to show below that a refused edit leaves this same object in
  // place and an accepted one puts another there without changing it.
  const auto base = authority.base;
  const auto state = authority.doc->state_vector();
  // The names apply to the projection, then the writer refuses the undo.
  auto refused = apply_local_operation(authority, {ops::SetDefinedNames{kNewNames}}, LocalOrigin::kUndo,
                                       opened.projection.model.styles);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "sheet-order undo history is empty");
  EXPECT_EQ(authority.base, base);
  // The names had already been applied to the projection when the refusal came, so this shows that
  // they did not leak into the base.
  EXPECT_TRUE(authority.base->defined_names.empty());
  EXPECT_EQ(authority.doc->state_vector(), state);

  // The same edit with another origin is accepted, so the refusal above came from the empty
  // history and not from the names.
  auto accepted = apply_local_operation(authority, {ops::SetDefinedNames{kNewNames}}, LocalOrigin::kUser,
                                        opened.projection.model.styles);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text;
  EXPECT_EQ(authority.base->defined_names, kNewNames);
  EXPECT_TRUE(base->defined_names.empty());  // other holders keep the old base
  EXPECT_EQ(project(authority).defined_names, kNewNames);
}

TEST(LocalOperations, EditsThatChangeNothingGiveNoUpdate) {
  OpenedReplica opened = open_small();
  const model::StyleSheet& styles = opened.projection.model.styles;
  // A deletion first, so that the document has a delete set to leave out.
  auto cleared = apply_local_operation(
      opened.authority, {ops::SetCell{model::SheetCell{}, {0, {1, 0, false, false}}}}, LocalOrigin::kUser, styles);
  ASSERT_TRUE(cleared.has_value());
  // A plain deletion counts as a change and gives an update, even though no new cell content is
  // written.
  EXPECT_TRUE(cleared->has_value());
  // The same formula and style with another cached result: a transaction
  // that writes nothing.
  model::SheetCell same{CellValue::number(99), SharedString("A1+2"), 2};
  auto idle = apply_local_operation(opened.authority, {ops::SetCell{same, {0, {2, 0, false, false}}}},
                                    LocalOrigin::kUser, styles);
  // Two layers: the outer one says that the operation succeeded, the inner one is empty because
  // there is nothing to send.
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->has_value());
}

TEST(LocalOperations, RefusalsCarryTheirTexts) {
  struct Case {
    const char* name;
    std::vector<ops::WorkbookOp> list;
    // The start of the message. The second case gives a prefix alone, as the reason from the model
    // follows it.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"style beyond the source",
       {ops::SetCell{model::SheetCell{CellValue::number(1), {}, 9}, {0, {0, 0, false, false}}}},
       "cell style index 9 is out of range"},
      {"sheet the model lacks", {ops::MergeCells{7, range(0, 0, 1, 1)}},
       "cannot apply local operation to authored state: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedReplica opened = open_small();
    // Taken before the edit, so that the last check can show a refused list left nothing behind in
    // the document.
    const auto state = opened.authority.doc->state_vector();
    auto result = apply_local_operation(opened.authority, c.list, LocalOrigin::kUser, opened.projection.model.styles);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AuthorityError::Kind::kCollaborativeState);
    EXPECT_TRUE(result.error().text.starts_with(c.error)) << result.error().text;
    EXPECT_EQ(opened.authority.doc->state_vector(), state);
  }
}

TEST(LocalOperations, ScratchReplicaLeavesTheLiveOneAlone) {
  OpenedReplica opened = open_small();
  Authority& live = opened.authority;
  const auto state = live.doc->state_vector();
  // The second edit sets a cell on sheet 2, which exists only once the first has inserted it; the
  // edits of one list are applied in order.
  const std::vector<ops::WorkbookOp> list = {ops::InsertSheet{2, "Extra"},
                                             ops::SetCell{model::SheetCell{CellValue::number(8), {}, std::nullopt},
                                                          {2, {0, 0, false, false}}}};
  auto outcome = dry_run_local_operation(live, list, LocalOrigin::kAgent, opened.projection.model.styles);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  // The dry run works on a replica of its own, so the live document, sheet counter and structure
  // history must stay as they were. The values they would take are returned in the outcome
  // instead.
  EXPECT_EQ(live.doc->state_vector(), state);
  EXPECT_EQ(live.replica_sheet_counter, 0u);
  EXPECT_TRUE(live.structure_undo.empty());
  EXPECT_EQ(outcome->replica_sheet_counter, 1u);
  ASSERT_TRUE(outcome->structure_step.has_value());
  // The new key carries the live replica's id 77. If the scratch replica used an id of its own,
  // the key would differ from the one the live replica would give.
  EXPECT_EQ(outcome->structure_step->after, (std::vector<std::string>{"sheet:0", "sheet:1", "replica:77:0"}));
  EXPECT_EQ(outcome->model.sheets[2].cells.at({0, 0}).value, CellValue::number(8));

  // The update continues the live client's clock: applied to the live
  // document it gives the scratch outcome.
  ASSERT_TRUE(live.doc->apply_update(outcome->update).has_value());
  expect_same_content(project(live), outcome->model);
  // The size announced by the dry run is the size the live document really has once the update is
  // applied.
  EXPECT_EQ(encode_document_state(*live.doc).size(), outcome->state_size);

  // Nothing to write gives the empty update.
  auto idle = dry_run_local_operation(live, {}, LocalOrigin::kUser, opened.projection.model.styles);
  // Unlike apply_local_operation, which returns no update in this case, the dry run returns one
  // that holds nothing.
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->update, (std::vector<uint8_t>{0, 0}));
}

}  // namespace
}  // namespace cmx::collab

namespace cmx::collab {
namespace {

model::SheetCell number(double value) { return model::SheetCell{CellValue::number(value), {}, std::nullopt}; }

// A collaborative single-cell set: a dry run, then the update integrated as
// one undo step.
void set_tracked(Authority& authority, const model::StyleSheet& styles, uint32_t row, double value) {
  // Column 3 has no cells on the first sheet of small_workbook, so undoing the first set there
  // leaves no cell at all, which value_at reports as no value.
  auto outcome = dry_run_local_operation(authority, {ops::SetCell{number(value), {0, {row, 3, false, false}}}},
                                         LocalOrigin::kUser, styles);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  auto integrated = integrate_update_as_undo_step(authority, outcome->update);
  ASSERT_TRUE(integrated.has_value()) << integrated.error().text;
  // The dry run left the live authority unchanged and integrating brings in the document's part
  // alone, so the new base and sheet counter are copied over here. This comes last so that a
  // refused update leaves both as they were.
  authority.base = outcome->base;
  authority.replica_sheet_counter = outcome->replica_sheet_counter;
}

std::optional<CellValue> value_at(const Authority& authority, uint32_t row) {
  const model::WorkbookModel book = project(authority);
  auto found = book.sheets[0].cells.find({row, 3});
  // No cell is reported as no value, so that a removed cell can be told from one that holds 0.
  if (found == book.sheets[0].cells.end()) return std::nullopt;
  return found->second.value;
}

TEST(UndoHistory, EachIntegratedCommitIsOneUndoStep) {
  OpenedReplica opened = open_small();
  Authority& authority = opened.authority;
  const model::StyleSheet styles = opened.projection.model.styles;
  // Receives the whole state after the two commits and then just the update of the undo, which
  // shows that this update is enough for another replica.
  Authority follower{crdt::Doc::create(5).value(), authority.base, 0};
  ASSERT_TRUE(hydrate_from_update(*follower.doc, opened.bootstrap_update).has_value());

  // Empty stacks: nothing to undo, nothing changes.
  auto nothing = pop_undo_and_reproject(authority, false);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  // Two commits in quick succession stay two steps.
  set_tracked(authority, styles, 0, 1);
  // The same cell again, so that one undo must bring back 1. Had the two commits been joined into
  // one step, the cell would be gone instead.
  set_tracked(authority, styles, 0, 2);
  EXPECT_EQ(authority.history.undo.size(), 2u);
  // The follower needs both commits before the undo's update, which builds on them.
  ASSERT_TRUE(follower.doc->apply_update(encode_document_state(*authority.doc)).has_value());

  auto undone = pop_undo_and_reproject(authority, false);
  ASSERT_TRUE(undone.has_value()) << undone.error().text;
  ASSERT_TRUE(undone->has_value());
  EXPECT_EQ(value_at(authority, 0), CellValue::number(1));
  // The projection handed back with the undo has to agree with a separate reading of the document.
  EXPECT_EQ((*undone)->projection.model.sheets[0].cells.at({0, 3}).value, CellValue::number(1));
  EXPECT_EQ(authority.history.undo.size(), 1u);
  EXPECT_EQ(authority.history.redo.size(), 1u);
  // The undo's update brings a follower along.
  ASSERT_TRUE(follower.doc->apply_update((*undone)->update).has_value());
  EXPECT_EQ(value_at(follower, 0), CellValue::number(1));

  // True asks for a redo and false for an undo.
  auto redone = pop_undo_and_reproject(authority, true);
  ASSERT_TRUE(redone.has_value() && redone->has_value());
  EXPECT_EQ(value_at(authority, 0), CellValue::number(2));
  // A new commit after an undo empties the redo stack.
  ASSERT_TRUE(pop_undo_and_reproject(authority, false).has_value());
  set_tracked(authority, styles, 1, 7);
  EXPECT_TRUE(authority.history.redo.empty());
  EXPECT_EQ(authority.history.undo.size(), 2u);
}

TEST(UndoHistory, UndoLeavesAPeersChangeInPlace) {
  OpenedReplica opened = open_small();
  Authority& live = opened.authority;
  const model::StyleSheet styles = opened.projection.model.styles;
  // Another id, so that the changes made here are not taken for the live replica's own.
  Authority peer{crdt::Doc::create(9).value(), live.base, 0};
  ASSERT_TRUE(hydrate_from_update(*peer.doc, opened.bootstrap_update).has_value());

  set_tracked(live, styles, 0, 1);
  // Row 4 and not row 0, so that the undo of the live edit and the survival of the peer's edit can
  // be seen in separate cells.
  auto peer_update = apply_local_operation(peer, {ops::SetCell{number(5), {0, {4, 3, false, false}}}},
                                           LocalOrigin::kUser, styles);
  ASSERT_TRUE(peer_update.has_value() && peer_update->has_value());
  // Applied directly to the document and not through integrate_update_as_undo_step, which is the
  // call that records a step.
  ASSERT_TRUE(live.doc->apply_update(**peer_update, "xlsx:remote").has_value());
  EXPECT_EQ(live.history.undo.size(), 1u);  // a remote update is no step

  auto undone = pop_undo_and_reproject(live, false);
  ASSERT_TRUE(undone.has_value() && undone->has_value());
  EXPECT_EQ(value_at(live, 0), std::nullopt);
  EXPECT_EQ(value_at(live, 4), CellValue::number(5));
  // The peer's cell is still there, but it is not offered for undo: with its own single step used
  // up, the live replica has nothing left to take back.
  auto again = pop_undo_and_reproject(live, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(value_at(live, 4), CellValue::number(5));
}

TEST(UndoHistory, RefusalsLeaveTheSavedStacks) {
  OpenedReplica opened = open_small();
  Authority& authority = opened.authority;
  // One real step first, so that the saved stack is not empty and a lost or doubled entry would
  // show.
  set_tracked(authority, opened.projection.model.styles, 0, 1);
  const auto undo = authority.history.undo;
  const auto state = authority.doc->state_vector();

  const std::vector<uint8_t> garbage = {0x05, 0xff, 0x01};
  auto refused = integrate_update_as_undo_step(authority, garbage);
  ASSERT_FALSE(refused.has_value());
  // The kind tells a bad update apart from a fault in the replica's own state.
  EXPECT_EQ(refused.error().kind, AuthorityError::Kind::kInvalidUpdate);
  EXPECT_EQ(authority.history.undo, undo);
  EXPECT_EQ(authority.doc->state_vector(), state);

  // A document that was never hydrated and so has no sheets. It is given the other replica's undo
  // stack to get past the check for an empty one, and the undo then fails for lack of the sheet
  // map.
  Authority bare{crdt::Doc::create(3).value(), authority.base, 0};
  bare.history.undo = undo;
  auto missing = pop_undo_and_reproject(bare, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "missing sheet map");
  // The failed undo must not use up the step, so the stack is the same as before.
  EXPECT_EQ(bare.history.undo, undo);
}

TEST(Staging, UpdatesCheckAgainstTheStateTheyWereStagedOn) {
  OpenedReplica opened = open_small();
  Authority& live = opened.authority;
  const model::StyleSheet styles = opened.projection.model.styles;
  // The state that the first edit is staged on, kept as bytes so that later checks do not depend
  // on what the live document holds.
  const std::vector<uint8_t> base = encode_document_state(*live.doc);
  auto first = dry_run_local_operation(live, {ops::SetCell{number(1), {0, {0, 3, false, false}}}},
                                       LocalOrigin::kUser, styles);
  ASSERT_TRUE(first.has_value());
  // A second edit staged on the state after the first needs its blocks.
  auto later_doc = crdt::Doc::create(41).value();
  ASSERT_TRUE(hydrate_from_update(*later_doc, base).has_value());
  ASSERT_TRUE(later_doc->apply_update(first->update).has_value());
  const std::vector<uint8_t> later = encode_document_state(*later_doc);
  // Staged for the live replica but on top of the later state, so its update continues from the
  // first one.
  auto second = apply_on_scratch_replica(live, {ops::SetCell{number(2), {0, {0, 3, false, false}}}},
                                         LocalOrigin::kUser, styles, later);
  ASSERT_TRUE(second.has_value()) << second.error().text;

  const auto state = live.doc->state_vector();
  auto on_base = stage_update_untracked(*live.doc, base, first->update);
  ASSERT_TRUE(on_base.has_value()) << on_base.error().text;
  // True means that the update fits the given state with nothing missing.
  EXPECT_TRUE(*on_base);
  auto ahead = stage_update_untracked(*live.doc, base, second->update);
  ASSERT_TRUE(ahead.has_value()) << ahead.error().text;
  // The first edit is missing from this state. That is an answer and not an error: the call
  // succeeds and returns false, and the same update fits once the later state is given.
  EXPECT_FALSE(*ahead);
  auto on_later = stage_update_untracked(*live.doc, later, second->update);
  ASSERT_TRUE(on_later.has_value());
  EXPECT_TRUE(*on_later);
  // Three checks were made against the live document, and neither its state nor its undo history
  // may show them.
  EXPECT_EQ(live.doc->state_vector(), state);
  EXPECT_TRUE(live.history.undo.empty());

  auto bad_base = stage_update_untracked(*live.doc, std::vector<uint8_t>{0x07}, first->update);
  ASSERT_FALSE(bad_base.has_value());
  // An unreadable base state is reported as a fault of the collaborative state and not as an
  // invalid update, since the update passed in is a good one.
  EXPECT_EQ(bad_base.error().kind, AuthorityError::Kind::kCollaborativeState);
}

}  // namespace
}  // namespace cmx::collab
