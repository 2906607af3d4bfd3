// The structured export driver over models built here: the sizes behind its
// budgets, where each budget stops and what the stop says, formula results
// after a calculation, and Markdown under its byte limit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export/export.h"
#include "json/writer.h"

namespace cmx::exports {
namespace {

using json::XlsxExportOptions;

// Owns the parts that one export reads. The source it hands out points into these members, so the
// fixture has to stay alive and in place while that source is in use.
struct Fixture {
  model::WorkbookModel model;
  std::vector<std::string> keys;
  session::SheetSourceTable sources;
  // Nothing here runs a calculation. A test that needs a result, such as a cycle, writes it in by
  // hand before the export.
  session::LastCalculation calculation;
  // Each source points at this one cache, so repeated runs on one fixture share it.
  session::Locked<session::ExportTextCache> cache;

  // Sheets made in the session are known to be visible.
  void add_sheet(std::string name) {
    // The model, the keys and the four source lists are parallel and indexed by sheet position, so
    // each call must grow all of them by one. The key takes the count before the push, which makes
    // the first sheet "sheet:0".
    model.sheets.push_back(model::SheetModel{.name = std::move(name)});
    keys.push_back("sheet:" + std::to_string(keys.size()));
    sources.origins.push_back({});
    sources.source_maps.emplace_back();
    sources.move_maps.emplace_back();
    sources.added.push_back(1);
  }
  // Rows and columns count from zero, so (4, 4) is E5. The sheet must already have been added,
  // because the index is not checked, and a second put at the same place replaces the first cell.
  void put(size_t sheet, uint32_t row, uint32_t col, model::CellValue value, const char* formula = nullptr) {
    model::SheetCell cell{std::move(value), std::nullopt, std::nullopt};
    if (formula != nullptr) cell.formula = SharedString(formula);
    model.sheets[sheet].cells[model::CellKey{row, col}] = std::move(cell);
  }
  ExportSource source() {
    return ExportSource{keys, &model, nullptr, &sources, &calculation, false, &cache};
  }
  // For exports that are expected to succeed. A refusal is recorded as a test failure and gives
  // back an empty document, because the fatal ASSERT macros cannot be used in a function that
  // returns a value. Tests of refusals call the driver directly.
  json::XlsxStructuredContent run(const XlsxExportOptions& options) {
    auto content = build_structured_content(source(), options, json::XlsxAnchorScope::Session);
    EXPECT_TRUE(content.has_value());
    return content ? content.value() : json::XlsxStructuredContent{};
  }
};

TEST(ExportDriver, EmptyDocumentAndReserveDecideTheSmallestBudget) {
  Fixture f;
  f.add_sheet("S");
  json::XlsxStructuredContent empty;
  empty.anchor_scope = json::XlsxAnchorScope::Session;
  // Pins the exact size of a document without sheets or names. Adding, renaming or dropping a
  // field that is written even when empty changes this number.
  EXPECT_EQ(json::count_structured_content_bytes(empty), 304u);
  // A long sheet key raises the reserve above what 1,024 bytes hold.
  f.keys[0] = std::string(500, '"');
  // A quote takes two bytes once escaped in JSON, so this key writes as 1,000 bytes. With the 304
  // of an empty document that already passes 1,024.
  XlsxExportOptions options;
  options.max_bytes = 1024;
  auto refused = build_structured_content(f.source(), options, json::XlsxAnchorScope::Session);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, json::ExportRefusalCode::LimitExceeded);
  const std::string& message = refused.error().message;
  ASSERT_TRUE(message.starts_with("maxBytes must be at least ") && message.ends_with(" for this workbook"));
  // The prefix matched above is 26 characters long, so the number starts at offset 26, and stoul
  // stops at the space after it. Rewording the message means changing this offset too.
  const uint32_t least = static_cast<uint32_t>(std::stoul(message.substr(26)));
  // One byte less must be refused and the stated number itself accepted, which shows that the
  // message gives the true minimum and not an estimate.
  options.max_bytes = least - 1;
  EXPECT_FALSE(build_structured_content(f.source(), options, json::XlsxAnchorScope::Session).has_value());
  options.max_bytes = least;
  const json::XlsxStructuredContent content = f.run(options);
  EXPECT_TRUE(content.truncated);
  EXPECT_LE(json::structured_content_to_json(content).size(), least);
}

TEST(ExportDriver, EveryBudgetStopsWithinItsLimit) {
  Fixture f;
  f.add_sheet("Big");
  f.add_sheet("Later");
  for (uint32_t r = 0; r < 300; ++r) {
    // Makes 12,000 cells, which leaves fewer than 17 bytes for each under the largest byte limit
    // that is meant to stop the export, 200,000.
    for (uint32_t c = 0; c < 40; ++c) f.put(0, r, c, model::CellValue::number(r * 40.0 + c));
  }
  f.put(1, 0, 0, model::CellValue::text("later"));
  struct Case {
    std::optional<uint32_t> max_cells;
    uint32_t max_bytes;
    std::string limit;
  };
  // The first case pairs two cells with a very large byte limit so that the cell count stops it.
  // The others set no cell limit, so only bytes can.
  const Case cases[] = {
      {2, 16777216, "maxCells"}, {std::nullopt, 4096, "maxBytes"}, {std::nullopt, 200000, "maxBytes"}};
  for (const Case& c : cases) {
    XlsxExportOptions options;
    options.max_cells = c.max_cells;
    options.max_bytes = c.max_bytes;
    const json::XlsxStructuredContent content = f.run(options);
    const std::string text = json::structured_content_to_json(content);
    EXPECT_LE(text.size(), c.max_bytes);
    ASSERT_TRUE(content.truncated);
    ASSERT_EQ(content.sheets.size(), 1u);
    EXPECT_TRUE(content.sheets[0].truncated);
    const json::XlsxExportDiagnostic& last = content.diagnostics.back();
    EXPECT_EQ(last.code, json::XlsxDiagnosticCode::Truncated);
    // Drops the three characters of the sheet part from the cell id and keeps the bare address.
    // Cells are written row by row, so with a limit of two the last one is B1. The offset holds
    // only while the sheet part is that short.
    const std::string& after = content.sheets[0].cells.back().id.substr(3);
    EXPECT_EQ(last.message, "Export stopped at the " + c.limit + " limit after cell " + after +
                                " of sheet Big; nothing after that point is covered. Left out: the rest of sheet Big, "
                                "and sheet Later.");
  }
}

// A cut names at most eight later sheets and counts the rest, and the room
// kept for its message holds it at the smallest budget allowed.
TEST(ExportDriver, ACutNamesEightLaterSheetsAndCountsTheRest) {
  Fixture f;
  f.add_sheet("First");
  for (uint32_t r = 0; r < 50; ++r) f.put(0, r, 0, model::CellValue::number(r));
  // Eleven sheets follow the first, so eight are named and the message ends in "and 3 more".
  for (int k = 1; k <= 11; ++k) f.add_sheet("Later" + std::to_string(k));
  XlsxExportOptions options;
  options.max_cells = 2;
  const json::XlsxStructuredContent content = f.run(options);
  EXPECT_EQ(content.diagnostics.back().message,
            "Export stopped at the maxCells limit after cell A2 of sheet First; nothing after that point is covered. "
            "Left out: the rest of sheet First, and sheets Later1, Later2, Later3, Later4, Later5, Later6, Later7, "
            "Later8 and 3 more.");
  // Clears the cell limit so that the second run is stopped by bytes. Checking both the start and
  // the end of its message shows that the long text was not cut to fit.
  options.max_cells.reset();
  options.max_bytes = 1024;
  const json::XlsxStructuredContent smallest = f.run(options);
  ASSERT_TRUE(smallest.truncated);
  EXPECT_TRUE(smallest.diagnostics.back().message.starts_with("Export stopped at the maxBytes limit"));
  EXPECT_TRUE(smallest.diagnostics.back().message.ends_with("Later8 and 3 more."));
  EXPECT_LE(json::structured_content_to_json(smallest).size(), 1024u);
}

TEST(ExportDriver, NamesOverTheBudgetStopBeforeTheFirstSheet) {
  Fixture f;
  f.add_sheet("S");
  for (int i = 0; i < 100; ++i) f.model.defined_names.push_back({"N" + std::to_string(i), "S!$A$1", {}, false});
  // A hidden name is left out but keeps its place in the numbering, so the first one exported is
  // "n1" and not "n0".
  f.model.defined_names[0].hidden = true;
  XlsxExportOptions options;
  options.max_bytes = 2048;
  const json::XlsxStructuredContent content = f.run(options);
  // Defined names are written before the sheets and use up the budget, so no sheet is begun. The
  // stop then has no cell to name and carries no anchor.
  EXPECT_TRUE(content.sheets.empty());
  ASSERT_FALSE(content.defined_names.empty());
  EXPECT_EQ(content.defined_names[0].id, "n1");
  EXPECT_EQ(content.diagnostics.back().message,
            "Export stopped at the maxBytes limit before the first sheet; nothing after that point is covered. Left "
            "out: sheet S.");
  EXPECT_FALSE(content.diagnostics.back().anchor.has_value());
}

TEST(ExportDriver, CellRecordsCarryResultsMergesAndDiagnosticsOncePerSheet) {
  Fixture f;
  f.add_sheet("S");
  f.put(0, 0, 0, model::CellValue::number(1), "A1+1");
  f.put(0, 0, 1, model::CellValue::number(std::numeric_limits<double>::infinity()));
  f.put(0, 1, 0, model::CellValue(), "B9");
  f.put(0, 1, 1, model::CellValue::number(2), "1+1");
  f.model.sheets[0].merges.push_back(model::CellRange{{0, 0}, {1, 0}});
  // Marks A1 of the first sheet as part of a cycle, which is what gives its record the Cycle
  // result despite the stored value 1.
  f.calculation.cycles.push_back(model::CellAddress{0, model::CellRef{0, 0}});
  const json::XlsxStructuredContent content = f.run({});
  const auto& cells = content.sheets[0].cells;
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[0].formula_result, json::XlsxFormulaResult::Cycle);
  // JSON has no way to write infinity, so the record carries a reason in place of the number.
  EXPECT_EQ(cells[1].value, json::XlsxExportValue(json::XlsxValueUnavailable{"non-finite number"}));
  EXPECT_EQ(cells[2].formula_result, json::XlsxFormulaResult::Uncertain);
  EXPECT_EQ(cells[3].formula_result, json::XlsxFormulaResult::Unverified);
  // The flag is true just for the top left cell of the merge. A2 is covered by it, yet still gets
  // its own record, with false.
  EXPECT_EQ(cells[0].merge, (json::XlsxCellMerge{"A1:A2", true}));
  EXPECT_EQ(cells[2].merge, (json::XlsxCellMerge{"A1:A2", false}));
  std::vector<json::XlsxDiagnosticCode> codes;
  for (const auto& d : content.diagnostics) codes.push_back(d.code);
  using C = json::XlsxDiagnosticCode;
  // Compares the whole list, so a repeated code, an extra one or a change of order fails the test.
  EXPECT_EQ(codes, (std::vector<C>{C::FormulaCacheUnverified, C::CalculationFailure, C::ValueUnavailable,
                                   C::FormulaResultMissing}));
}

TEST(ExportDriver, ScopeOrdersSheetsAndClipsRecords) {
  Fixture f;
  f.add_sheet("A");
  f.add_sheet("B");
  f.put(0, 4, 4, model::CellValue::text("x"));
  f.put(1, 0, 0, model::CellValue::text("y"));
  // Covers D4:F6, one row and one column more than the selection below, so the link is kept but
  // marked as clipped.
  f.model.sheets[0].hyperlinks.push_back({model::CellRange{{3, 3}, {5, 5}}, "https://x", {}, {}, {}});
  XlsxExportOptions options;
  // Asks for the second sheet first. The result still follows workbook order, and each id comes
  // from the sheet's place in the workbook.
  options.scope = std::vector<json::XlsxExportScope>{{1, {}}, {0, "D4:E5"}};
  const json::XlsxStructuredContent content = f.run(options);
  ASSERT_EQ(content.sheets.size(), 2u);
  EXPECT_EQ(content.sheets[0].selected_range, "D4:E5");
  // The used range describes the sheet before the selection is applied. It reaches F6 through the
  // hyperlink, although the only cell is E5.
  EXPECT_EQ(content.sheets[0].used_range, "D4:F6");
  ASSERT_EQ(content.sheets[0].hyperlinks.size(), 1u);
  EXPECT_TRUE(content.sheets[0].hyperlinks[0].clipped);
  EXPECT_EQ(content.sheets[1].id, "s1");
}

// The stop line says where the text stopped and what it leaves out, and the
// text never passes maxBytes, whatever stops it.
TEST(MarkdownRender, StaysUnderItsByteLimitAndSaysWhereItStopped) {
  struct Case {
    const char* name;
    uint32_t wide_rows;  // rows of the first sheet, Wide
    size_t later_sheets;  // sheets after it, each of one cell
    bool names;
    std::string ending;  // what the stop line says after "limit"; {row} the last row written
    uint32_t links = 0;  // hyperlinks of the first sheet, listed under its grid
  };
  // The underscore in a sheet name is Markdown markup, so the stop line has to show it escaped.
  // The ending for many sheets is only a beginning, since how many names fit before the count is
  // left open.
  const Case cases[] = {
      {"in the first sheet", 100, 2, true,
       " in sheet Wide after row {row}; not rendered: sheets Later\\_1 and Later\\_2, and the defined names"},
      {"one sheet left", 100, 1, false, " in sheet Wide after row {row}; not rendered: sheet Later\\_1"},
      {"nothing left", 100, 0, false, " in sheet Wide after row {row}"},
      // Sheet names that do not fit the room kept give way to a count.
      {"many sheets", 100, 60, false, " in sheet Wide after row {row}; not rendered: sheets Later\\_1, "},
      {"in the defined names", 2, 0, true, " in the defined names"},
      {"under the grid", 2, 1, false, " in sheet Wide after its grid; not rendered: sheet Later\\_1", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add_sheet("Wide");
    for (uint32_t r = 0; r < c.wide_rows; ++r) {
      // The text is 17 bytes, so a row of 20 cells takes at least 340. A hundred rows far exceed
      // 4,096, while two rows fit and leave the stop to the names or links that follow.
      for (uint32_t col = 0; col < 20; ++col) f.put(0, r, col, model::CellValue::text("text with | pipes"));
    }
    for (uint32_t k = 0; k < c.links; ++k) {
      // Spreads the links over the 20 cells of the first row, ten on each. Their targets alone
      // come to 4,800 bytes.
      const model::CellRef at{0, k % 20, false, false};
      f.model.sheets[0].hyperlinks.push_back(
          model::SheetHyperlink{.range = {at, at}, .external_target = "https://example.com/page"});
    }
    for (size_t k = 1; k <= c.later_sheets; ++k) {
      f.add_sheet("Later_" + std::to_string(k));
      f.put(k, 0, 0, model::CellValue::number(1));
    }
    if (c.names) {
      for (int k = 0; k < 200; ++k) {
        // The 200 names and formulas add up to 4,490 bytes, enough to pass the limit after a small
        // grid.
        f.model.defined_names.push_back(model::DefinedName{.name = "Name" + std::to_string(k),
                                                           .formula = "Wide!$A$1:$T$100"});
      }
    }
    const json::XlsxStructuredContent content = f.run({});
    json::XlsxMarkdownOptions options;
    options.max_bytes = 4096;
    auto rendered = render_markdown(content, options);
    ASSERT_TRUE(rendered.has_value());
    const std::string& text = rendered->markdown;
    EXPECT_LE(text.size(), 4096u);
    EXPECT_TRUE(rendered->truncated);
    // The last grid row written is the one the line names.
    const size_t last_row = text.rfind("\n| ");
    ASSERT_NE(last_row, std::string::npos);
    // Skips the line break, pipe and space, then reads up to the next space, so a row starting "|
    // 12 |" gives "12".
    const std::string row = text.substr(last_row + 3, text.find(' ', last_row + 3) - last_row - 3);
    std::string ending = c.ending;
    if (const size_t at = ending.find("{row}"); at != std::string::npos) ending.replace(at, 5, row);
    const std::string stop = "\n_Markdown stopped at its maxBytes limit" + ending;
    EXPECT_NE(text.find(stop), std::string::npos) << text.substr(text.size() - 300);
    EXPECT_TRUE(text.ends_with("._\n"));
    EXPECT_EQ(rendered->diagnostics.back().code, json::XlsxDiagnosticCode::Truncated);
    EXPECT_TRUE(rendered->diagnostics.back().message.starts_with(
        "Markdown stopped at its maxBytes limit; later content is not rendered."));
  }
}

// A reader of the text alone learns what the grid leaves out or blank.
TEST(MarkdownRender, NamesHiddenLinesAndUnstoredResultsUnderTheGrid) {
  Fixture f;
  f.add_sheet("S");
  for (uint32_t r = 0; r < 6; ++r) {
    f.put(0, r, 0, model::CellValue::number(r));
    f.put(0, r, 2, model::CellValue(), "A1");
  }
  json::XlsxStructuredContent content = f.run({});
  json::XlsxExportSheet& sheet = content.sheets[0];
  // The lists are filled by hand and out of order, and the expected note shows them sorted, with
  // "5:5" shortened to 5 and "B:B" to B.
  sheet.hidden_rows = {"5:5", "2:3"};
  sheet.hidden_columns = {"B:B"};
  for (json::XlsxExportCell& cell : sheet.cells) {
    if (cell.formula) cell.formula_result = json::XlsxFormulaResult::Missing;
  }
  // The escape takes exactly four hex digits, so the 3 after 2013 is the row number following the
  // dash.
  const std::string hidden =
      "Hidden and left out of this grid: rows 2\u20133 and 5; column B. Set includeHiddenRows and "
      "includeHiddenColumns in the export options to show them.";
  // The range runs over rows 2, 3 and 5 as well, so formulas in hidden rows count towards it.
  const std::string missing =
      "Formula results not stored in the file: C1:C6; these cells show blank until the workbook is recalculated.";
  auto rendered = render_markdown(content, {});
  ASSERT_TRUE(rendered.has_value());
  // Fixes the order and layout: the hidden lines first, then the missing results, each as its own
  // italic paragraph.
  EXPECT_NE(rendered->markdown.find("\n\n_" + hidden + "_\n\n_" + missing + "_\n\n"), std::string::npos)
      << rendered->markdown;
  // The same sentences must also arrive as diagnostics, without the italic marks, for callers that
  // don't read the text.
  std::vector<std::string> notes;
  for (const auto& d : rendered->diagnostics) {
    if (d.code == json::XlsxDiagnosticCode::MarkdownLossy) notes.push_back(d.message);
  }
  EXPECT_NE(std::find(notes.begin(), notes.end(), hidden), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), missing), notes.end());

  // The hidden lists stay filled, so the note disappears because of these flags alone.
  content.included.hidden_rows = true;
  content.included.hidden_columns = true;
  rendered = render_markdown(content, {});
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->markdown.find("Hidden and left out"), std::string::npos);
}

}  // namespace
}  // namespace cmx::exports
