// Recalculating a stored workbook keeps the results its spreadsheet stored.
// Every workbook of the shared corpus, and one whose results LibreOffice
// stored (tests/fixtures/stored_results, made by the script beside it), is
// opened with its cached values and recalculated, and every formula cell is
// compared with what was cached: numbers within 1e-9 relative, everything
// else exactly. A cell may differ only for one of the reasons below; any
// other difference fails, and the counts by reason are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "arrayfns/frame.h"
#include "formula/text/builtin_names.h"
#include "formula/text/parser.h"
#include "model/address.h"
#include "session/open.h"
#include "session/range_ops.h"
#include "session/recalc_requests.h"
#include "session/save.h"
#include "session_test_util.h"

#include "corpus_files.h"

namespace cmx::session {
namespace {

namespace fs = std::filesystem;
using model::CellValue;

enum class Reason {
  Agrees,
  // No cached result to compare with: the writer left the cell without one.
  NotCached,
  // RAND, RANDBETWEEN, NOW and TODAY give a new result on every calculation.
  Volatile,
  // A function outside our library: the cell keeps its cached result.
  OutsideLibrary,
  // A reference into another workbook, which the formula syntax has no
  // place for: the cell keeps its cached result.
  ExternalLink,
  // The writer stored a placeholder (0) instead of a calculated result.
  PlaceholderResult,
  Unexplained,
};

constexpr std::array<std::string_view, 7> kReasonNames = {
    "agrees", "not cached", "volatile", "outside our library", "external link", "placeholder result", "unexplained"};

// Files whose writer cached placeholders, and the cells concerned.
struct KnownCell {
  std::string_view file;  // the file's name, in whichever corpus folder
  std::string_view cell;  // Sheet!A1
  Reason reason;
};
constexpr KnownCell kKnownCells[] = {
    {"optimize03.xlsx", "Sheet1!B8", Reason::PlaceholderResult},
    {"dynamic_array01.xlsx", "Sheet1!A1", Reason::PlaceholderResult},
};

bool is_volatile(std::string_view upper) {
  return upper == "RAND" || upper == "RANDBETWEEN" || upper == "NOW" || upper == "TODAY";
}

// The first reason the formula's own text gives for a difference, if any.
Reason formula_reason(std::string_view text) {
  if (!text.empty() && text.front() == '=') text.remove_prefix(1);
  auto parsed = formula::parse_formula(text);
  if (!parsed.has_value()) {
    return text.find('[') != std::string_view::npos ? Reason::ExternalLink : Reason::Unexplained;
  }
  Reason found = Reason::Agrees;
  std::vector<const formula::Expr*> todo{parsed.value().get()};
  while (!todo.empty()) {
    const formula::Expr* e = todo.back();
    todo.pop_back();
    auto push = [&](const formula::ExprPtr& child) {
      if (child) todo.push_back(child.get());
    };
    if (const auto* call = e->get<formula::node::Call>()) {
      const auto name = formula::normalise_function_name(call->name);
      if (name && is_volatile(name->view())) return Reason::Volatile;
      if (call->id == formula::kNotBuiltin && !formula::is_array_function_name(call->name)) {
        found = Reason::OutsideLibrary;
      }
      for (const auto& arg : call->args) push(arg);
    } else if (const auto* array = e->get<formula::node::Array>()) {
      for (const auto& element : array->elements) push(element);
    } else if (const auto* unary = e->get<formula::node::Unary>()) {
      push(unary->operand);
    } else if (const auto* binary = e->get<formula::node::Binary>()) {
      push(binary->left);
      push(binary->right);
    } else if (const auto* percent = e->get<formula::node::Percent>()) {
      push(percent->operand);
    } else if (const auto* range = e->get<formula::node::RangeOp>()) {
      push(range->left);
      push(range->right);
    }
  }
  return found;
}

bool same_result(const CellValue& cached, const CellValue& ours) {
  if (cached.is_number() && ours.is_number()) {
    const double a = cached.as_number();
    const double b = ours.as_number();
    return a == b || std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
  }
  return cached == ours;
}

std::string shown(const CellValue& v) {
  switch (v.kind()) {
    case CellValue::Kind::Empty:
      return "Empty";
    case CellValue::Kind::Number:
      return std::to_string(v.as_number());
    case CellValue::Kind::Text:
      return "\"" + std::string(v.as_text()) + "\"";
    case CellValue::Kind::Bool:
      return v.as_bool() ? "TRUE" : "FALSE";
    case CellValue::Kind::Error:
      return std::string(model::error_code_text(v.as_error()));
  }
  return "?";
}

struct Tally {
  std::map<Reason, size_t> cells;
  size_t files = 0;
};

// Opens `bytes` with its cached values, recalculates, and files every
// formula cell under its reason; unexplained differences fail.
void check_workbook(const std::string& bytes, std::string_view label, Tally& tally) {
  auto opened = bootstrap_session(bytes, /*keep_cached=*/true, std::nullopt);
  if (!opened) return;  // refusals are open_corpus_test's subject
  WorkbookSession& session = *opened.value();
  struct Formula {
    uint32_t sheet;
    model::CellKey key;
    std::string text;
    CellValue cached;
  };
  std::vector<Formula> formulas;
  for (uint32_t s = 0; s < session.model.sheets.size(); ++s) {
    for (const auto& [key, cell] : session.model.sheets[s].cells) {
      if (cell.formula) formulas.push_back({s, key, cell.formula->str(), cell.value});
    }
  }
  if (formulas.empty()) return;
  ++tally.files;
  // A fixed "now": only volatile cells may depend on it.
  recalculate_workbook(session, 45000.5);
  for (const Formula& f : formulas) {
    const model::SheetModel& sheet = session.model.sheets[f.sheet];
    const auto it = sheet.cells.find(f.key);
    const CellValue ours = it == sheet.cells.end() ? CellValue() : it->second.value;
    const std::string cell = sheet.name + "!" + model::column_letters(f.key.col) + std::to_string(f.key.row + 1);
    Reason reason = Reason::Agrees;
    if (f.cached.is_empty()) {
      reason = Reason::NotCached;
    } else if (!same_result(f.cached, ours)) {
      reason = formula_reason(f.text);
      for (const KnownCell& known : kKnownCells) {
        if (fs::path(label).filename() == known.file && cell == known.cell) reason = known.reason;
      }
      if (reason == Reason::Agrees || reason == Reason::OutsideLibrary) reason = Reason::Unexplained;
      EXPECT_NE(reason, Reason::Unexplained)
          << label << " " << cell << " =" << f.text << ": stored " << shown(f.cached) << ", ours " << shown(ours);
    } else if (Reason r = formula_reason(f.text); r == Reason::Volatile || r == Reason::OutsideLibrary ||
                                                    r == Reason::ExternalLink) {
      // Equal because the cell kept its cached result.
      reason = r;
    }
    ++tally.cells[reason];
  }
}

void print_tally(std::string_view what, const Tally& tally) {
  std::cout << what << ": " << tally.files << " workbooks with formulas;";
  for (const auto& [reason, count] : tally.cells) {
    std::cout << " " << kReasonNames[static_cast<size_t>(reason)] << " " << count << ";";
  }
  std::cout << "\n";
}

TEST(StoredResults, CorpusWorkbooksKeepTheirResults) {
  const fs::path root = fs::path(CMX_SOURCE_DIR).parent_path() / "shared" / "corpus";
  const std::vector<fs::path> files = cmx::testing::corpus_sample(1);
  if (files.empty()) GTEST_SKIP() << "no corpus at " << root;
  Tally tally;
  for (const fs::path& path : files) {
    const std::string label = fs::relative(path, root).generic_string();
    SCOPED_TRACE(label);
    check_workbook(cmx::testing::file_bytes(path), label, tally);
  }
  print_tally("corpus", tally);
  EXPECT_GT(tally.cells[Reason::Agrees], 0u);
}

TEST(StoredResults, PeerResultsAreKept) {
  const fs::path path = fs::path(CMX_SOURCE_DIR) / "tests/fixtures/stored_results/peer_results.xlsx";
  Tally tally;
  check_workbook(cmx::testing::file_bytes(path), "peer_results.xlsx", tally);
  print_tally("peer results", tally);
  // Every cell of the fixture was calculated by the peer and agrees.
  EXPECT_EQ(tally.cells.size(), 1u);
  EXPECT_EQ(tally.cells[Reason::Agrees], 110u);
}

// A row a filter hid counts again once shown; the filter range follows its
// rows, so a row hidden where it moved is left out again.
TEST(StoredResults, RowsAFilterHidFollowTheirVisibility) {
  const fs::path path = fs::path(CMX_SOURCE_DIR) / "tests/fixtures/stored_results/peer_results.xlsx";
  auto s = testing::open_session(cmx::testing::file_bytes(path));
  ASSERT_TRUE(s);
  uint32_t filt = 0;
  while (filt < s->model.sheets.size() && s->model.sheets[filt].name != "Filt") ++filt;
  ASSERT_LT(filt, s->model.sheets.size());
  auto totals = [&] {
    // SUBTOTAL 9 and 109 over Filt!B2:B8, wherever they moved to.
    const auto& cells = s->model.sheets[0].cells;
    return std::pair{cells.at(model::CellKey{54, 0}).value.as_number(), cells.at(model::CellKey{55, 0}).value.as_number()};
  };
  EXPECT_EQ(totals(), (std::pair{1090.0, 90.0}));
  ASSERT_TRUE(apply_range_operation(*s, {ops::SetRowHeight{filt, 2, 15.0}}, std::nullopt));
  EXPECT_EQ(totals(), (std::pair{1110.0, 110.0}));
  ASSERT_TRUE(apply_range_operation(*s, {ops::InsertRows{filt, 0, 2}}, std::nullopt));
  EXPECT_EQ(s->model.sheets[filt].auto_filter, model::parse_range("A3:B8").value());
  ASSERT_TRUE(apply_range_operation(*s, {ops::SetRowHeight{filt, 4, 0.0}}, std::nullopt));
  EXPECT_EQ(totals(), (std::pair{1090.0, 90.0}));
  // The saved filter moved too: a fresh calculation of the saved bytes agrees.
  auto saved = save_workbook(*s);
  ASSERT_TRUE(saved);
  auto twin = testing::open_session(*saved);
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->model.sheets[filt].auto_filter, s->model.sheets[filt].auto_filter);
  s = std::move(twin);
  EXPECT_EQ(totals(), (std::pair{1090.0, 90.0}));
}

}  // namespace
}  // namespace cmx::session
