// A workbook opened without a client id computes its model from the workbook
// itself and builds its document only when something needs it. Both must be
// exactly what the round trip through the bootstrap document gives: the
// projection computed in place against the round trip on small workbooks
// that reach every rule, and whole sessions opened both ways over the shared
// corpus (models, errors, saves, document bytes, an edit and its undo).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collab/base_fingerprint.h"
#include "collab/bootstrap_blocks.h"
#include "collab/bootstrap_projection.h"
#include "collab/document_support.h"
#include "collab/hydration.h"
#include "corpus_files.h"
#include "session/collab_state.h"
#include "session/document.h"
#include "session/model_copies.h"
#include "session/open.h"
#include "session/range_ops.h"
#include "session/save.h"
#include "session/set_cells.h"
#include "session/undo_redo.h"
#include "session/validation.h"
#include "session_test_util.h"

namespace cmx::session {
namespace deferred_document_test {

using collab::testing::model_difference;
using model::CellValue;

// The projection of the whole round trip, with the array ranges that opening
// carries over; the error text when the document refuses the workbook.
Result<model::WorkbookModel, std::string> round_trip(const model::WorkbookModel& book) {
  auto opened = collab::open_replica(book, {}, std::nullopt, std::nullopt);
  if (!opened) return unexpected(opened.error().text);
  model::WorkbookModel projected = std::move(opened->projection.model);
  copy_sheets_for_staging(book.sheets, projected.sheets);
  return projected;
}

model::SheetCell cell(CellValue value, std::optional<std::string> formula = std::nullopt,
                      std::optional<uint32_t> style = std::nullopt) {
  model::SheetCell out{std::move(value), {}, style};
  if (formula) out.formula = SharedString(*formula);
  return out;
}

model::SheetChart chart(std::string drawing, uint64_t index, uint32_t from_row) {
  model::SheetChart c;
  c.part = "xl/charts/chart1.xml";
  c.drawing = std::move(drawing);
  c.anchor_index = index;
  c.anchor = model::TwoCellAnchor{model::ChartAnchorEditMode::TwoCell, {1, 0, from_row, 0}, {4, 0, from_row + 5, 0}};
  c.refs = {{model::ChartReferenceKind::Values, "Data!$A$1:$A$3"}};
  return c;
}

// Three formats, the third equal to the second once resolved.
model::WorkbookModel styled_book() {
  model::WorkbookModel book;
  book.styles.fonts = {model::Font{}, model::Font{}};
  book.styles.fonts[1].italic = true;
  book.styles.fills = {model::NoFill{}};
  book.styles.borders = {model::Border{}};
  book.styles.cell_xfs = {model::CellXf{0, 0, 0, 0, std::nullopt}, model::CellXf{1, 0, 0, 0, std::nullopt},
                          model::CellXf{1, 0, 0, 0, std::nullopt}};
  model::SheetModel sheet;
  sheet.name = "Data";
  book.sheets.push_back(std::move(sheet));
  return book;
}

model::CellMap& cells_of(model::WorkbookModel& book, size_t sheet = 0) { return book.sheets[sheet].cells; }

struct Case {
  std::string name;
  std::function<model::WorkbookModel()> make;
  bool computed;  // false: the round trip must be taken (and refuses this one)
};

std::vector<Case> cases() {
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"empty sheet", [] { return styled_book(); }, true},
      {"styled empty cells, duplicate formats and records without anything",
       [] {
         model::WorkbookModel book = styled_book();
         cells_of(book)[{0, 0}] = cell(CellValue(), std::nullopt, 2);
         cells_of(book)[{0, 1}] = cell(CellValue::number(1), std::nullopt, 2);
         cells_of(book)[{0, 2}] = cell(CellValue(), std::nullopt, 0);
         cells_of(book)[{3, 3}] = cell(CellValue());  // never written, dropped
         return book;
       },
       true},
      {"values of every kind, negative zero and non-BMP text",
       [] {
         model::WorkbookModel book = styled_book();
         cells_of(book)[{0, 0}] = cell(CellValue::number(-0.0));
         cells_of(book)[{0, 1}] = cell(CellValue::number(0.1));
         cells_of(book)[{0, 2}] = cell(CellValue::number(1e300));
         cells_of(book)[{1, 0}] = cell(CellValue::text("\xF0\x9F\x98\x80 emoji \xF0\x90\x8D\x88"));
         cells_of(book)[{1, 1}] = cell(CellValue::boolean(false));
         cells_of(book)[{1, 2}] = cell(CellValue::error(model::CellErrorCode::Calc));
         cells_of(book)[{1048575, 16383}] = cell(CellValue::text(""));
         return book;
       },
       true},
      {"shared formulas, array formulas and cached results",
       [] {
         model::WorkbookModel book = styled_book();
         model::SheetModel& sheet = book.sheets[0];
         for (uint32_t row = 0; row < 4; ++row) {
           sheet.cells[{row, 1}] = cell(CellValue::number(row), "A" + std::to_string(row + 1) + "*2", 1);
         }
         sheet.cells[{5, 0}] = cell(CellValue(), "SUM(A1:A4)");
         sheet.cells[{6, 0}] = cell(CellValue::number(1), "{1,2}");
         sheet.array_ranges.insert_or_assign({6, 0}, model::CellRange{{6, 0, false, false}, {6, 1, false, false}});
         // An anchor without its formula loses its range.
         sheet.cells[{8, 0}] = cell(CellValue::number(3));
         sheet.array_ranges.insert_or_assign({8, 0}, model::CellRange{{8, 0, false, false}, {9, 0, false, false}});
         sheet.array_ranges.insert_or_assign({12, 0}, model::CellRange{{12, 0, false, false}, {12, 2, false, false}});
         return book;
       },
       true},
      {"many sheets sharing one chart, panes, widths, merges, hyperlinks",
       [] {
         model::WorkbookModel book = styled_book();
         book.sheets.clear();
         for (uint32_t i = 0; i < 120; ++i) {
           model::SheetModel sheet;
           sheet.name = "S" + std::to_string(i);
           sheet.cells[{i, 0}] = cell(CellValue::number(i), std::nullopt, i % 3);
           sheet.col_widths = {{0, 8.5}, {16383, 0.0}};
           sheet.row_heights = {{1048575, 30.0}};
           sheet.merges = {model::CellRange{{1, 1, false, true}, {2, 2, true, false}}};
           sheet.freeze_pane = model::FreezePane{2, 1, {2, 1, false, false}};
           sheet.hyperlinks = {model::SheetHyperlink{{{0, 0, false, false}, {0, 0, false, false}}, std::nullopt,
                                                     "S0!A1", "tip \xE2\x82\xAC", std::nullopt}};
           sheet.charts = {chart("xl/drawings/drawing1.xml", 0, i)};
           sheet.column_styles = {model::ColumnStyle{0, 3, 1}};
           sheet.default_row_height = 12.0;
           book.sheets.push_back(std::move(sheet));
         }
         return book;
       },
       true},
      {"a style sheet without cell formats and no styled cell",
       [] {
         model::WorkbookModel book = styled_book();
         book.styles.cell_xfs.clear();
         cells_of(book)[{0, 0}] = cell(CellValue::number(1));
         return book;
       },
       true},
      {"style index 0 without cell formats",
       [] {
         model::WorkbookModel book = styled_book();
         book.styles.cell_xfs.clear();
         cells_of(book)[{0, 0}] = cell(CellValue::number(1), std::nullopt, 0);
         return book;
       },
       true},
      {"style index out of range",
       [] {
         model::WorkbookModel book = styled_book();
         cells_of(book)[{0, 0}] = cell(CellValue(), std::nullopt, 3);
         return book;
       },
       false},
      {"infinite number",
       [inf] {
         model::WorkbookModel book = styled_book();
         cells_of(book)[{0, 0}] = cell(CellValue::number(-inf));
         return book;
       },
       false},
      {"NaN cached result",
       [] {
         model::WorkbookModel book = styled_book();
         cells_of(book)[{0, 0}] = cell(CellValue::number(std::nan("")), "1/0");
         return book;
       },
       false},
      {"text that is not UTF-8",
       [] {
         model::WorkbookModel book = styled_book();
         cells_of(book)[{0, 0}] = cell(CellValue::text("\xED\xA0\x80"));
         return book;
       },
       false},
      {"formula that is not UTF-8",
       [] {
         model::WorkbookModel book = styled_book();
         cells_of(book)[{0, 0}] = cell(CellValue(), "\"\xC3\"");
         return book;
       },
       false},
      {"sheet name that is not UTF-8",
       [] {
         model::WorkbookModel book = styled_book();
         book.sheets[0].name = "\xFF";
         return book;
       },
       false},
      {"cell key out of bounds",
       [] {
         model::WorkbookModel book = styled_book();
         cells_of(book)[{1048576, 0}] = cell(CellValue::number(1));
         return book;
       },
       false},
      {"column width key out of bounds",
       [] {
         model::WorkbookModel book = styled_book();
         book.sheets[0].col_widths = {{16384, 3.0}};
         return book;
       },
       false},
      {"infinite row height",
       [inf] {
         model::WorkbookModel book = styled_book();
         book.sheets[0].row_heights = {{3, inf}};
         return book;
       },
       false},
      {"freeze pane out of bounds",
       [] {
         model::WorkbookModel book = styled_book();
         book.sheets[0].freeze_pane = model::FreezePane{1, 16385, {1, 0, false, false}};
         return book;
       },
       false},
      {"cell format whose colour does not read back",
       [] {
         model::WorkbookModel book = styled_book();
         book.styles.fills.push_back(model::SolidFill{model::RgbColor{"#FF0000"}});
         book.styles.cell_xfs.push_back(model::CellXf{0, 1, 0, 0, std::nullopt});
         return book;
       },
       false},
  };
}

TEST(DeferredDocument, ProjectionInPlaceIsTheRoundTrip) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const model::WorkbookModel book = c.make();
    model::WorkbookModel in_place = book;
    const bool computed = collab::project_bootstrap_in_place(in_place);
    auto expected = round_trip(book);
    EXPECT_EQ(computed, c.computed);
    if (!computed) {
      // Left as it was, bit for bit (a NaN included), for the round trip to
      // report its error.
      EXPECT_EQ(collab::compute_base_fingerprint(in_place, 6, true, true).value(),
                collab::compute_base_fingerprint(book, 6, true, true).value());
      EXPECT_FALSE(expected.has_value());
      continue;
    }
    ASSERT_TRUE(expected.has_value()) << expected.error();
    EXPECT_EQ(model_difference(in_place, *expected), "");
    // Opening checks the projected cells no more when the workbook's passed:
    // the whole check must give the same answer.
    if (validate_workbook_for_sharing(book)) {
      const auto whole = validate_workbook_for_sharing(in_place);
      const auto without_cells = validate_workbook_for_sharing(in_place, SharingCells::kKnownValid);
      ASSERT_EQ(whole.has_value(), without_cells.has_value());
      if (!whole) EXPECT_EQ(engine_error_display(whole.error()), engine_error_display(without_cells.error()));
    }
  }
}

// A sheet big enough to be checked in runs of rows side by side, and as
// many cells spread over sheets each too small to be cut alone (their runs
// go side by side together): the verdict and the projected model are the
// same on one thread and on many, wherever the one cell that refuses it or
// needs rewriting stands.
TEST(DeferredDocument, BigSheetProjectsAlikeOnOneThreadAndOnMany) {
  constexpr uint32_t kRows = 9'000;
  auto big_book = [](uint32_t sheets) {
    model::WorkbookModel book = styled_book();
    book.sheets.resize(sheets);
    for (uint32_t s = 0; s < sheets; ++s) {
      book.sheets[s].name = "Data" + std::to_string(s);
      model::CellMap& cells = cells_of(book, s);
      for (uint32_t r = 0; r < kRows / sheets; ++r) {
        for (uint32_t c = 0; c < 7; ++c) cells[{r, c}] = cell(CellValue::number(r * 7.0 + c));
        cells[{r, 7}] = cell(CellValue::number(r), "A" + std::to_string(r + 1) + "*2");
      }
      // A legacy array over three rows: the values past its anchor are not content.
      cells[{40, 9}] = cell(CellValue::number(1), "ROW(A1:A3)");
      cells[{41, 9}] = cell(CellValue::number(2));
      cells[{42, 9}] = cell(CellValue::number(3));
      book.sheets[s].array_ranges.insert_or_assign({40, 9},
                                                   model::CellRange{{40, 9, false, false}, {42, 9, false, false}});
    }
    return book;
  };
  struct Case {
    const char* name;
    uint32_t row;  // where the odd cell stands, in rows of the one big sheet
    std::function<model::SheetCell()> odd;
    bool computed;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      {"plain", 0, nullptr, true},
      {"a duplicate format in the middle", kRows / 2, [] { return cell(CellValue::number(5), std::nullopt, 2); }, true},
      {"a record without anything at the end", kRows - 1, [] { return cell(CellValue()); }, true},
      {"an infinite number in the first run", 3, [inf] { return cell(CellValue::number(inf)); }, false},
      {"text that is not UTF-8 in the last run", kRows - 2, [] { return cell(CellValue::text("\xED\xA0\x80")); },
       false},
      {"a style out of range in the middle", kRows / 2 + 1, [] { return cell(CellValue(), std::nullopt, 3); }, false},
  };
  for (const uint32_t sheets : {1u, 9u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(sheets);
      model::WorkbookModel book = big_book(sheets);
      const uint32_t rows = kRows / sheets;
      if (c.odd) cells_of(book, c.row / rows)[{c.row % rows, 9}] = c.odd();
      size_t total = 0;
      for (const model::SheetModel& sheet : book.sheets) total += sheet.cells.size();
      ASSERT_GT(total, size_t{1} << 16);
      if (sheets > 1) ASSERT_LT(cells_of(book).size(), size_t{1} << 16);
      std::optional<model::WorkbookModel> one;
      for (const char* threads : {"1", "3", "4"}) {
        SCOPED_TRACE(threads);
        ::setenv("CINDERMANTLE_THREADS", threads, 1);
        model::WorkbookModel in_place = book;
        const bool computed = collab::project_bootstrap_in_place(in_place);
        ::unsetenv("CINDERMANTLE_THREADS");
        EXPECT_EQ(computed, c.computed);
        if (!one) {
          one = std::move(in_place);
          continue;
        }
        EXPECT_EQ(model_difference(in_place, *one), "");
      }
    }
  }
}

// The replica hydrated straight from the workbook holds exactly what the
// replayed encoded bootstrap holds, and refuses exactly what it refuses.
TEST(DeferredDocument, DirectHydrationIsTheEncodedReplay) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const model::WorkbookModel book = c.make();
    auto base = collab::build_authored_base(book, {}, std::nullopt);
    ASSERT_TRUE(base) << base.error();
    auto direct = crdt::Doc::create(99).value();
    const bool direct_ok = collab::hydrate_bootstrap(*direct, book, *base);
    auto replayed = crdt::Doc::create(99).value();
    bool replayed_ok = false;
    if (auto bootstrap = collab::build_bootstrap_document(book, *base)) {
      replayed_ok = collab::hydrate_from_update(*replayed, collab::encode_document_state(**bootstrap)).has_value();
    }
    EXPECT_EQ(direct_ok, replayed_ok);
    // Measured without building, what the built replica encodes.
    const std::optional<uint64_t> measured = collab::bootstrap_state_bytes(book, *base);
    EXPECT_EQ(measured.has_value(), direct_ok);
    if (measured && direct_ok) {
      EXPECT_EQ(*measured, direct->encode_state_as_update().size());
    }
    if (c.computed) {
      EXPECT_TRUE(direct_ok);
    }
    if (direct_ok && replayed_ok) {
      EXPECT_TRUE(direct->encode_state_as_update() == replayed->encode_state_as_update());
      EXPECT_EQ(direct->state_vector(), replayed->state_vector());
      EXPECT_EQ(direct->roots().size(), replayed->roots().size());
    }
  }
}

std::string testing_package() { return testing::zip(testing::named_sheets({"Data", "More"})); }

std::string display(const EngineError& error) {
  return std::string(engine_error_kind_name(error.kind)) + ": " + engine_error_display(error);
}

// The same call on both sessions: equal errors, or equal reports.
template <typename F>
void same_outcome(WorkbookSession& lazy, WorkbookSession& eager, F&& call) {
  auto a = call(lazy);
  auto b = call(eager);
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) {
    EXPECT_EQ(display(a.error()), display(b.error()));
    return;
  }
  EXPECT_EQ(a->applied, b->applied);
  EXPECT_EQ(a->changed, b->changed);
  EXPECT_EQ(a->cycles, b->cycles);
}

constexpr uint64_t kPeer = 4242;

// Past a few tens of thousands of cells a collaborative open measures the
// state before building the document: the measure refuses exactly what the
// built document refuses, with the same numbers, and lets the rest open with
// the state it measured.
TEST(DeferredDocument, CollaborativeOpenChargesTheCapBeforeBuilding) {
  struct Size {
    std::string name;
    uint32_t cells;
    size_t text;  // 0: numbers
    bool refused;
  };
  const std::vector<Size> sizes = {
      {"many numbers under the cap", 70000, 0, false},
      {"many texts over the cap", 70000, 1000, true},
      {"few texts over the cap, measured once built", 1000, 70000, true},
  };
  for (const Size& size : sizes) {
    SCOPED_TRACE(size.name);
    model::WorkbookModel book = styled_book();
    for (uint32_t i = 0; i < size.cells; ++i) {
      cells_of(book)[{i / 100, i % 100}] =
          size.text ? cell(CellValue::text(std::string(size.text, 'a' + static_cast<char>(i % 26))))
                    : cell(CellValue::number(i));
    }
    auto base = collab::build_authored_base(book, {}, std::nullopt);
    ASSERT_TRUE(base) << base.error();
    const std::optional<uint64_t> measured = collab::bootstrap_state_bytes(book, *base);
    ASSERT_TRUE(measured.has_value());
    EXPECT_EQ(*measured > kMaxCollaborationBytes, size.refused);

    auto eager = open_document(book, {}, std::nullopt, kPeer);
    model::WorkbookModel moved = clone_workbook_model(book);
    auto direct = open_collaborative_document(moved, {}, std::nullopt, kPeer);
    ASSERT_EQ(eager.has_value(), !size.refused);
    ASSERT_EQ(direct.has_value(), !size.refused);
    if (size.refused) {
      EXPECT_EQ(display(direct.error()), display(eager.error()));
      EXPECT_EQ(direct.error().kind, EngineErrorKind::CollaborationDataTooLarge);
      continue;
    }
    EXPECT_EQ(direct->authority.state_bound.bytes, *measured);
    EXPECT_TRUE(collab::encode_document_state(*direct->authority.doc) ==
                collab::encode_document_state(*eager->authority.doc));
  }
}

using Edit = std::function<Result<EditReport, EngineError>(WorkbookSession&)>;

// Typed edits on the first sheet: numbers, a new number format, a formula
// over them, text over a number, a cell emptied, one cell written twice, a
// formula typed again, and a formula over the file's last stored cell.
std::vector<Edit> deferred_edits() {
  auto at = [](uint32_t row, uint32_t col) { return model::CellRef{row, col, false, false}; };
  return {
      [at](WorkbookSession& s) { return set_cell(s, 0, at(0, 0), "42", 0.0); },
      [at](WorkbookSession& s) { return set_cell(s, 0, at(0, 1), "12.5%", 0.0); },
      [at](WorkbookSession& s) {
        return set_many_cells(s, 0, {{at(1, 0), "=A1*2"}, {at(1, 1), "7/3/2021"}, {at(0, 0), "text"}}, 0.0);
      },
      [at](WorkbookSession& s) { return set_cell(s, 0, at(1, 1), "", 0.0); },
      [at](WorkbookSession& s) { return set_cell(s, 0, at(0, 0), "'0042", 0.0); },
      // The same formula typed again: no step.
      [at](WorkbookSession& s) { return set_cell(s, 0, at(1, 0), "=A1*2", 0.0); },
      // A formula over the file's last stored cell of the sheet.
      [at](WorkbookSession& s) {
        const model::CellMap& cells = s.model.sheets[0].cells;
        const model::CellKey last = cells.empty() ? model::CellKey{9, 9} : cells.rbegin()->first;
        return set_cell(s, 0, at(last.row, last.col), "=1+1", 0.0);
      },
  };
}

// Random draws differ between two sessions by design: cells whose formula
// draws are compared by their formula alone.
bool draws(const model::SheetCell& c) {
  return c.formula && c.formula->view().find("RAND") != std::string_view::npos;
}

bool holds_draws(const model::WorkbookModel& book) {
  for (const auto& sheet : book.sheets) {
    for (const auto& [key, c] : sheet.cells) {
      if (draws(c)) return true;
    }
  }
  return false;
}

std::string difference_but_draws(const model::WorkbookModel& a, const model::WorkbookModel& b) {
  if (!holds_draws(a) && !holds_draws(b)) return model_difference(a, b);
  model::WorkbookModel a_copy = clone_workbook_model(a);
  model::WorkbookModel b_copy = clone_workbook_model(b);
  for (model::WorkbookModel* book : {&a_copy, &b_copy}) {
    for (auto& sheet : book->sheets) {
      for (auto& [key, c] : sheet.cells) {
        if (draws(c)) c.value = CellValue{};
      }
    }
  }
  return model_difference(a_copy, b_copy);
}

TEST(DeferredDocument, CorpusOpensAlikeBothWays) {
  const auto files = cmx::testing::corpus_sample(1);
  if (files.empty()) GTEST_SKIP() << "no corpus";
  uint64_t opened = 0;
  uint64_t refused = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const std::string bytes = cmx::testing::file_bytes(path);
    auto lazy_opened = bootstrap_session(bytes, true, std::nullopt, DocumentTiming::kDeferred);
    auto eager_opened = bootstrap_session(bytes, true, std::nullopt, DocumentTiming::kEager);
    ASSERT_EQ(lazy_opened.has_value(), eager_opened.has_value());
    if (!lazy_opened) {
      ++refused;
      EXPECT_EQ(display(lazy_opened.error()), display(eager_opened.error()));
      continue;
    }
    ++opened;
    WorkbookSession& lazy = *lazy_opened.value();
    WorkbookSession& eager = *eager_opened.value();
    EXPECT_EQ(model_difference(lazy.model, eager.model), "");
    const model::WorkbookModel lazy_start = clone_workbook_model(lazy.model);
    EXPECT_EQ(lazy.pinned_charts, eager.pinned_charts);
    EXPECT_EQ(lazy.active_sheet, eager.active_sheet);

    // Reading and saving need no document.
    auto lazy_saved = save_workbook(lazy);
    auto eager_saved = save_workbook(eager);
    ASSERT_EQ(lazy_saved.has_value(), eager_saved.has_value());
    if (lazy_saved) {
      EXPECT_TRUE(*lazy_saved == *eager_saved);
    } else {
      EXPECT_EQ(display(lazy_saved.error()), display(eager_saved.error()));
    }
    EXPECT_EQ(lazy.authority.doc, nullptr);

    // Under the eager session's replica id, so that what the replicas write
    // compares byte for byte.
    lazy.deferred->replica_client_id = client_id(eager).value();
    // Edits before the document is built wait for it; built, it holds them
    // exactly as the document written at once does.
    // And as a replica under that id writes them, file values and formulas
    // it overwrites included.
    auto replica_opened = bootstrap_session(bytes, true, client_id(eager).value(), DocumentTiming::kEager);
    ASSERT_TRUE(replica_opened);
    WorkbookSession& replica = *replica_opened.value();
    for (const auto& edit : deferred_edits()) {
      same_outcome(lazy, eager, edit);
      EXPECT_EQ(difference_but_draws(lazy.model, eager.model), "");
      (void)edit(replica);
    }
    EXPECT_EQ(lazy.authority.doc, nullptr);
    lazy_saved = save_workbook(lazy);
    eager_saved = save_workbook(eager);
    ASSERT_EQ(lazy_saved.has_value(), eager_saved.has_value());
    if (lazy_saved && !holds_draws(lazy.model)) EXPECT_TRUE(*lazy_saved == *eager_saved);
    EXPECT_TRUE(state_as_update(lazy).value() == state_as_update(eager).value());
    EXPECT_TRUE(state_as_update(lazy).value() == state_as_update(replica).value());
    ASSERT_NE(lazy.authority.doc, nullptr);
    EXPECT_EQ(state_vector(lazy).value(), state_vector(eager).value());
    EXPECT_EQ(lazy.authority.base->base_fingerprint, eager.authority.base->base_fingerprint);
    EXPECT_EQ(lazy.authority.base->accepted_fingerprints, eager.authority.base->accepted_fingerprints);
    EXPECT_EQ(client_id(lazy).value(), client_id(eager).value());

    for (int step = 0; step < 3; ++step) {
      same_outcome(lazy, eager, [](WorkbookSession& s) { return undo_redo(s, UndoDirection::Undo, 0.0); });
      EXPECT_EQ(difference_but_draws(lazy.model, eager.model), "");
    }
    same_outcome(lazy, eager, [](WorkbookSession& s) { return set_cell(s, 0, {0, 0, false, false}, "43", 0.0); });
    EXPECT_EQ(difference_but_draws(lazy.model, eager.model), "");
    EXPECT_TRUE(state_as_update(lazy).value() == state_as_update(eager).value());

    // Collaborative: hydrated straight from the workbook, or replayed.
    auto direct_opened = bootstrap_session(bytes, true, kPeer, DocumentTiming::kDeferred);
    auto replayed_opened = bootstrap_session(bytes, true, kPeer, DocumentTiming::kEager);
    ASSERT_EQ(direct_opened.has_value(), replayed_opened.has_value());
    if (!direct_opened) {
      EXPECT_EQ(display(direct_opened.error()), display(replayed_opened.error()));
      continue;
    }
    WorkbookSession& direct = *direct_opened.value();
    WorkbookSession& replayed = *replayed_opened.value();
    EXPECT_EQ(model_difference(direct.model, replayed.model), "");
    EXPECT_EQ(model_difference(direct.model, lazy_start), "");
    ASSERT_TRUE(direct.replica && replayed.replica);
    EXPECT_TRUE(collab::replica_state_eq(*direct.replica, *replayed.replica));
    EXPECT_TRUE(state_as_update(direct).value() == state_as_update(replayed).value());
    same_outcome(direct, replayed, [](WorkbookSession& s) { return set_cell(s, 0, {0, 0, false, false}, "42", 0.0); });
    EXPECT_TRUE(state_as_update(direct).value() == state_as_update(replayed).value());
  }
  std::cout << "opened " << opened << " both ways, refused " << refused << " alike, of " << files.size() << "\n";
}

// A plain session whose document waits, beside one whose document was built
// when it opened, under the same replica id: what each writes compares byte
// for byte.
std::pair<std::unique_ptr<WorkbookSession>, std::unique_ptr<WorkbookSession>> lazy_and_eager(
    const std::string& bytes) {
  std::unique_ptr<WorkbookSession> lazy = bootstrap_session(bytes, true, std::nullopt).value();
  std::unique_ptr<WorkbookSession> eager =
      bootstrap_session(bytes, true, std::nullopt, DocumentTiming::kEager).value();
  lazy->deferred->replica_client_id = client_id(*eager).value();
  return {std::move(lazy), std::move(eager)};
}

// Cell edits wait for the document while nobody listens for their updates;
// a listener gets each edit's update, so its edits build the document.
TEST(DeferredDocument, EditsWaitForTheDocumentUnlessSomeoneListens) {
  const std::string bytes = testing_package();
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "listening" : "nobody listening");
    auto [opened, eager_opened] = lazy_and_eager(bytes);
    WorkbookSession& s = *opened;
    WorkbookSession& eager = *eager_opened;
    std::vector<std::vector<uint8_t>> heard;
    std::vector<std::vector<uint8_t>> eager_heard;
    if (listening) {
      s.listeners->add([&heard](ChangeEvent event) { heard.push_back(std::move(event.update)); });
      eager.listeners->add([&eager_heard](ChangeEvent event) { eager_heard.push_back(std::move(event.update)); });
    }
    for (const auto& edit : deferred_edits()) same_outcome(s, eager, edit);
    EXPECT_EQ(s.authority.doc == nullptr, !listening);
    EXPECT_EQ(heard, eager_heard);
    // Every edit but the formula typed again sends its update.
    EXPECT_EQ(heard.size(), listening ? deferred_edits().size() - 1 : 0u);
    EXPECT_EQ(model_difference(s.model, eager.model), "");
    // Undo is the first thing here that needs the document.
    same_outcome(s, eager, [](WorkbookSession& w) { return undo_redo(w, UndoDirection::Undo, 0.0); });
    EXPECT_EQ(model_difference(s.model, eager.model), "");
    EXPECT_TRUE(state_as_update(s).value() == state_as_update(eager).value());
    ASSERT_NE(s.authority.doc, nullptr);
    EXPECT_NE(client_id(s).value(), s.authority.base->bootstrap_client_id);
    // Built, the next edit writes at once.
    same_outcome(s, eager, [](WorkbookSession& w) { return set_cell(w, 1, {2, 2, false, false}, "9", 0.0); });
    EXPECT_TRUE(state_as_update(s).value() == state_as_update(eager).value());
  }
}

// Row, column and sheet edits, and their undo and redo, wait for the
// document whatever they reach, and the document their replay builds is the
// one written at once.
TEST(DeferredDocument, StructureAndSheetStepsAndTheirUndoWaitForTheDocument) {
  const std::string bytes = testing_package();
  const auto at = [](uint32_t row, uint32_t col) { return model::CellRef{row, col, false, false}; };
  const auto undo = [](WorkbookSession& w) { return undo_redo(w, UndoDirection::Undo, 0.0); };
  const auto redo = [](WorkbookSession& w) { return undo_redo(w, UndoDirection::Redo, 0.0); };
  const auto range = [](uint32_t r1, uint32_t c1, uint32_t r2, uint32_t c2) {
    return model::CellRange{{r1, c1, false, false}, {r2, c2, false, false}};
  };
  struct Case {
    std::string name;
    std::vector<Edit> steps;
  };
  const std::vector<Case> cases = {
      {"rows, columns, merges and widths, undone and redone",
       {[&](WorkbookSession& s) { return set_many_cells(s, 0, {{at(0, 0), "5"}, {at(3, 1), "=A1*2"}}, 0.0); },
        [](WorkbookSession& s) { return apply_range_operation(s, {ops::InsertRows{0, 1, 2}}, 0.0); },
        [&](WorkbookSession& s) { return apply_range_operation(s, {ops::MergeCells{0, range(8, 0, 9, 1)}}, 0.0); },
        [](WorkbookSession& s) { return apply_range_operation(s, {ops::DeleteColumns{0, 0, 1}}, 0.0); },
        [](WorkbookSession& s) { return apply_range_operation(s, {ops::SetColumnWidth{0, 2, 30.0}}, 0.0); },
        undo, undo, undo, redo, undo, redo, redo}},
      {"a sheet added",
       {[](WorkbookSession& s) { return apply_range_operation(s, {ops::InsertSheet{1, "New"}}, 0.0); }}},
      {"a sheet renamed after a row edit, then both undone",
       {[](WorkbookSession& s) { return apply_range_operation(s, {ops::InsertRows{0, 0, 1}}, 0.0); },
        [](WorkbookSession& s) { return apply_range_operation(s, {ops::RenameSheet{1, "Later"}}, 0.0); }, undo,
        undo}},
      {"a sheet removed", {[](WorkbookSession& s) { return apply_range_operation(s, {ops::RemoveSheet{1}}, 0.0); }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [opened, eager_opened] = lazy_and_eager(bytes);
    WorkbookSession& s = *opened;
    WorkbookSession& eager = *eager_opened;
    for (const Edit& step : c.steps) {
      same_outcome(s, eager, step);
      EXPECT_EQ(model_difference(s.model, eager.model), "");
    }
    EXPECT_EQ(s.authority.doc, nullptr);
    EXPECT_EQ(history_depths(s).undo, history_depths(eager).undo);
    EXPECT_EQ(history_depths(s).redo, history_depths(eager).redo);
    EXPECT_TRUE(state_as_update(s).value() == state_as_update(eager).value());
    // Built, both go on alike: every step taken back.
    while (history_depths(eager).undo > 0) same_outcome(s, eager, undo);
    EXPECT_EQ(model_difference(s.model, eager.model), "");
    EXPECT_TRUE(state_as_update(s).value() == state_as_update(eager).value());
  }
}

TEST(DeferredDocument, SharedReadersBuildOneDocument) {
  const std::string bytes = testing_package();
  auto opened = bootstrap_session(bytes, true, std::nullopt);
  ASSERT_TRUE(opened);
  const WorkbookSession& s = *opened.value();
  std::vector<std::vector<uint8_t>> states(4);
  std::vector<std::thread> readers;
  for (auto& state : states) readers.emplace_back([&s, &state] { state = state_as_update(s).value(); });
  for (std::thread& reader : readers) reader.join();
  for (const auto& state : states) EXPECT_EQ(state, states[0]);
  EXPECT_FALSE(states[0].empty());
}

}  // namespace deferred_document_test
}  // namespace cmx::session
