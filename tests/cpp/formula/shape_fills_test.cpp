// Formulas filled down and across share trees; each cell still gives what its own text gives.
#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "formula/eval/evaluator.h"
#include "formula/graph/engine_state.h"
#include "formula/graph/fill_texts.h"
#include "formula/recalc/recalc.h"
#include "formula/text/parser.h"
#include "formula/text/printer.h"
#include "formula/text/static_refs.h"
#include "model/sheet_cells.h"
#include "own_references.h"
#include "recalc_book.h"
#include "test_util.h"

namespace cmx::formula {
namespace shape_fills_test {

using namespace recalc_book;

// Cells filled down and across with texts that differ only in where their
// references point share trees; each must still give what its own text
// gives when parsed and evaluated alone.
TEST(Shapes, SharedTreesGiveWhatOwnTextsGive) {
  Book book({"Sheet1", "Data"});
  for (uint32_t r = 1; r <= 6; ++r) {
    std::string row = std::to_string(r);
    book.value(0, "A" + row, CellValue::number(r * 3.0));
    book.value(0, "B" + row, CellValue::number(100.0 - r));
    book.value(1, "A" + row, CellValue::number(r * 7.0));
  }
  book.value(0, "B3", CellValue::text("x"));
  const std::vector<std::string> templates = {
      "A{r}+B{r}", "A{r}*$A$1", "SUM(A{r}:B{n})", "SUM($A$1:A{r})", "ROW(A{r})*10+COLUMN()",
      "INDEX(A:A,{r})", "Data!A{r}*2", "SUM(Data!{r}:{n})", "COUNT(A:B)+A{r}", "A{r}&\"-\"&B{r}",
      "IF(A{r}>9,B{n},A{r})", "SUM(A{r}:A{n})/Data!A{n}", "-A{r}%", "MAX(Data!A{r}:A{n},B{r})",
      // Names a LET or LAMBDA binds move with the formula.
      "LET(x,A{r}*1.2,y,IF(B{r}>95,x,x/2),ROUND(y,2))", "LET(f,LAMBDA(a,b,a*b+1),f(A{r},3))",
      "LET(s,A{r}:B{n},SUM(s)*2)", "LET(x,A{r},LET(x,x*2,x+B{r}))", "_xlfn.LET(_xlpm.v,A{r},_xlpm.v+Data!A{n})",
  };
  const size_t first_let = templates.size() - 5;
  auto fill = [](std::string text, uint32_t r) {
    for (auto [mark, value] : {std::pair{"{r}", r}, std::pair{"{n}", r + 1}}) {
      for (size_t at; (at = text.find(mark)) != std::string::npos;) {
        text.replace(at, 3, std::to_string(value));
      }
    }
    return text;
  };
  std::vector<std::pair<CellKey, std::string>> cells;
  for (uint32_t t = 0; t < templates.size(); ++t) {
    for (uint32_t r = 1; r <= 5; ++r) {
      CellKey k{0, r - 1, 3 + t};
      cells.emplace_back(k, fill(templates[t], r));
      model::set_sheet_cell(book.model.sheets[0], k.row, k.col,
                            model::SheetCell{{}, SharedString(cells.back().second), {}});
    }
  }
  auto [state, result] = recalculate_all(book.model, std::nullopt);
  EXPECT_LT(state->shapes.size(), cells.size());  // the fills share trees
  model::ModelCellSource source(book.model);
  for (const auto& [k, text] : cells) {
    if (k.col - 3 >= first_let) {
      EXPECT_TRUE(find_formula(*state, k)->shape->moves) << text;
    }
    EvalContext ctx = new_context(source, 0, model::CellRef{k.row, k.col, false, false},
                                  std::nullopt, nullptr, nullptr, model::DateSystem::V1900);
    CellValue own = eval_scalar(*parse_formula(text).value(), ctx);
    if (own.is_empty()) own = CellValue::number(0);
    EXPECT_EQ(model::model_cell_value(book.model, 0, {k.row, k.col}), own) << text;
    ReferenceList refs;
    formula_references(*state, k, *find_formula(*state, k), refs);
    const std::vector<ReferencedRange> expect =
        testing::own_references(*parse_formula(text).value(), [](const auto& sheet) { return sheet ? 1u : 0u; });
    EXPECT_EQ(std::vector<ReferencedRange>(refs.begin(), refs.end()), expect) << text;
  }
}

// A text recognised from a shape's written text has that shape's key; one
// that is not is left to the key, so a miss costs speed only.
TEST(Shapes, WrittenTextRecognisesOnlyItsOwnKey) {
  struct Case {
    const char* written;
    uint32_t row;
    const char* other;
    uint32_t other_row;
    bool recognised;
  };
  const Case cases[] = {
      {"A1+1", 1, "A2+1", 2, true},
      {"A1+1", 1, "A3+1", 2, false},
      {"A1 + 1", 1, "A2 + 1", 2, true},
      {"A1+1", 1, "A2+1 ", 2, false},  // same key, not the same text
      {"$A$1*B2", 1, "$A$1*B3", 2, true},
      {"$A$1*B2", 1, "$A$2*B3", 2, false},
      {"A$1*$B2", 1, "A$1*$B9", 8, true},
      {"SUM(A1:B2)", 0, "SUM(A2:B3)", 1, true},
      {"SUM($A1:$A3)", 0, "SUM($A2:$A4)", 1, true},
      {"SUM(B2:A1)", 0, "SUM(B3:A2)", 1, false},  // written reversed
      {"a1+1", 1, "a2+1", 2, false},
      {"Sheet2!A1+1", 1, "Sheet2!A2+1", 2, true},
      {"'Sheet 2'!A1+1", 1, "'Sheet 2'!A2+1", 2, true},
      {"Sheet2!A1+1", 1, "Sheet3!A2+1", 2, false},
      {"SUM(A:A)+A1", 1, "SUM(A:A)+A2", 2, true},
      {"SUM(A:A)+A1", 1, "SUM(B:B)+A2", 2, false},
      {"LOG10(A1)", 1, "LOG10(A2)", 2, true},
      {"\"A1\"&A1", 1, "\"A1\"&A2", 2, true},
      {"\"A1\"&A1", 1, "\"A2\"&A2", 2, false},
      {"A1+1", 1, "A0+1", 0, false},           // moved off the grid
      {"A1048576", 5, "A1048577", 6, false},  // moved off the grid
      {"Z1+1", 0, "Z1000+1", 999, true},
      {"A1+1", 1, "A2+1+1", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.written) + " / " + c.other);
    const uint32_t col = 3;
    std::optional<ShapeText> written = shape_text(c.written, c.row, col);
    bool recognised = written && shape_text_matches(*written, c.other, c.other_row, col);
    EXPECT_EQ(recognised, c.recognised);
    if (recognised) {
      EXPECT_EQ(shape_key(c.written, c.row, col), shape_key(c.other, c.other_row, col));
    }
  }
  // Registered down a column, the recognised cells share the first cell's
  // shape and read what their own texts say.
  Book book;
  for (uint32_t r = 1; r <= 5; ++r) {
    book.formula(0, "B" + std::to_string(r), "A" + std::to_string(r) + "*2+$A$1");
  }
  book.formula(0, "B6", "A6*2+$A$2");
  auto state = rebuild_graph(book.model);
  const FormulaShape* first = find_formula(*state, key(0, "B1"))->shape;
  EXPECT_EQ(find_formula(*state, key(0, "B5"))->shape, first);
  EXPECT_NE(find_formula(*state, key(0, "B6"))->shape, first);
  EXPECT_EQ(sorted_dependents(*state, key(0, "A4")), (std::vector<std::string>{"0!B4"}));
  EXPECT_EQ(sorted_dependents(*state, key(0, "A2")), (std::vector<std::string>{"0!B2", "0!B6"}));
}

// Calls of a function the library does not have, filled down, share one
// tree as any fill does and read what their own texts name; a name some
// scope of the workbook defines may be a lambda, whose calls stay each with
// a tree of its own, and array functions keep their own rules.
TEST(Shapes, CallsOutsideTheLibraryShareTheirFill) {
  struct Case {
    const char* name;
    const char* text;  // {r}: the cell's row
    bool shared;
  };
  const Case cases[] = {
      {"outside", "OUTSIDECALC(A{r},$A$1)", true},
      {"prefixed", "_xlfn.OUTSIDECALC(A{r})+A{r}", true},
      {"inside a built-in", "IFERROR(OUTSIDECALC(A{r}),A{r}*2)", true},
      {"defined for the workbook", "DEFINEDCALC(A{r})", false},
      {"defined for another sheet", "LOCALCALC(A{r})", false},
      {"prefixed and defined", "_xlfn.DEFINEDCALC(A{r})", false},
      {"an argument that does not move", "OUTSIDECALC(OFFSET(A{r},1,0))", false},
      {"an array function forming references", "BYROW(A{r}:A{r},LAMBDA(x,x))", false},
  };
  Book book({"Sheet1", "Sheet2"});
  book.model.defined_names = {{"DefinedCalc", "LAMBDA(x,x*2)", std::nullopt, false},
                              {"LocalCalc", "LAMBDA(x,x*3)", 1, false}};
  for (uint32_t r = 1; r <= 6; ++r) book.value(0, "A" + std::to_string(r), CellValue::number(r));
  const auto text_at = [](std::string text, uint32_t r) {
    for (size_t at; (at = text.find("{r}")) != std::string::npos;) text.replace(at, 3, std::to_string(r));
    return text;
  };
  for (uint32_t c = 0; c < std::size(cases); ++c) {
    for (uint32_t r = 2; r <= 5; ++r) {
      model::set_sheet_cell(book.model.sheets[0], r - 1, 2 + c,
                            model::SheetCell{{}, SharedString(text_at(cases[c].text, r)), {}});
    }
  }
  auto state = rebuild_graph(book.model);
  for (uint32_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].name);
    const FormulaEntry first = *find_formula(*state, CellKey{0, 1, 2 + c});
    const FormulaEntry last = *find_formula(*state, CellKey{0, 4, 2 + c});
    EXPECT_EQ(first.shape == last.shape, cases[c].shared);
    EXPECT_EQ(last.shape->moves, cases[c].shared);
    for (uint32_t r = 2; r <= 5; ++r) {
      const CellKey k{0, r - 1, 2 + c};
      ReferenceList refs;
      formula_references(*state, k, *find_formula(*state, k), refs);
      const std::vector<ReferencedRange> expect = testing::own_references(
          *parse_formula(text_at(cases[c].text, r)).value(), [](const auto&) { return 0u; });
      EXPECT_EQ(std::vector<ReferencedRange>(refs.begin(), refs.end()), expect) << r;
    }
  }
  // Each call is reached from the cells it names, and from no other (the
  // OFFSET reads the row below).
  EXPECT_EQ(sorted_dependents(*state, key(0, "A4")),
            (std::vector<std::string>{"0!C4", "0!D4", "0!E4", "0!F4", "0!G4", "0!H4", "0!I3", "0!J4"}));
  // Calculated, the calls give "#NAME?", the defined ones their lambda's value.
  (void)recalculate_all(book.model, std::nullopt);
  EXPECT_EQ(book.at(0, "C4"), CellValue::error(model::CellErrorCode::Name));
  EXPECT_EQ(book.at(0, "E4"), CellValue::number(8));
  EXPECT_EQ(book.at(0, "F4"), CellValue::number(8));
  EXPECT_EQ(book.at(0, "G4"), CellValue::error(model::CellErrorCode::Name));
  EXPECT_EQ(book.at(0, "H4"), CellValue::number(8));
}

// Random formulas, each filled into several cells as a fill would write it
// (relative parts follow the cell, absolute ones stay): every cell gives what
// its own text gives alone.
TEST(Shapes, RandomFillsGiveWhatOwnTextsGive) {
  uint64_t seed = 777;
  auto next = [&](uint32_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((seed >> 33) % bound);
  };
  Book book({"Sheet1", "Data"});
  for (uint32_t r = 0; r < 30; ++r) {
    for (uint32_t c = 0; c < 8; ++c) {
      CellValue v = (r + c) % 7 == 3 ? CellValue::text("t") : CellValue::number((r * 8 + c) % 13);
      model::set_sheet_cell(book.model.sheets[0], r, c, model::SheetCell{v, {}, {}});
      model::set_sheet_cell(book.model.sheets[1], r, c, model::SheetCell{CellValue::number(r + c), {}, {}});
    }
  }
  // A coordinate: fixed, or a distance from the formula's cell. Formulas
  // stand in columns 12..15, so every distance stays left of them.
  struct Coord {
    bool fixed;
    int32_t value;
    uint32_t at(uint32_t origin) const { return fixed ? value : origin + value; }
  };
  auto row_coord = [&] {
    return next(2) ? Coord{true, int32_t(next(20))} : Coord{false, int32_t(next(11))};
  };
  auto col_coord = [&] {
    return next(2) ? Coord{true, int32_t(next(8))} : Coord{false, -int32_t(5 + next(8))};
  };
  auto cell_text = [](Coord r, Coord c, uint32_t row, uint32_t col) {
    return std::string(c.fixed ? "$" : "") + model::column_letters(c.at(col)) + (r.fixed ? "$" : "") +
           std::to_string(r.at(row) + 1);
  };
  // A formula is a function of its cell.
  using Gen = std::function<std::string(uint32_t, uint32_t)>;
  std::function<Gen(int)> term = [&](int depth) -> Gen {
    std::string sheet = next(4) == 0 ? "Data!" : "";
    switch (next(depth > 0 ? 9 : 4)) {
      case 0:
      case 1: {
        Coord r = row_coord(), c = col_coord();
        return [=](uint32_t row, uint32_t col) { return sheet + cell_text(r, c, row, col); };
      }
      case 2: {
        Coord r1 = row_coord(), c1 = col_coord(), r2 = row_coord(), c2 = col_coord();
        return [=](uint32_t row, uint32_t col) {
          return "SUM(" + sheet + cell_text(r1, c1, row, col) + ":" + cell_text(r2, c2, row, col) + ")";
        };
      }
      case 3: {
        Coord c = col_coord();
        return [=](uint32_t, uint32_t col) {
          std::string letters = (c.fixed ? "$" : "") + model::column_letters(c.at(col));
          return "COUNT(" + sheet + letters + ":" + letters + ")";
        };
      }
      case 4: {
        Gen a = term(depth - 1), b = term(depth - 1);
        const char* op = next(2) ? "+" : "*";
        return [=](uint32_t row, uint32_t col) { return "(" + a(row, col) + op + b(row, col) + ")"; };
      }
      case 5: {
        Gen a = term(depth - 1), b = term(depth - 1), c = term(depth - 1);
        return [=](uint32_t row, uint32_t col) {
          return "IF(" + a(row, col) + ">5," + b(row, col) + "," + c(row, col) + ")";
        };
      }
      case 6: {
        Coord r = row_coord(), c = col_coord();
        const char* fn = next(2) ? "ROW(" : "COLUMN(";
        return [=](uint32_t row, uint32_t col) { return fn + sheet + cell_text(r, c, row, col) + ")*3"; };
      }
      case 7: {
        Coord c = col_coord();
        uint32_t k = 1 + next(9);
        return [=](uint32_t, uint32_t col) {
          std::string letters = (c.fixed ? "$" : "") + model::column_letters(c.at(col));
          return "INDEX(" + sheet + letters + ":" + letters + "," + std::to_string(k) + ")";
        };
      }
      default: {
        Gen a = term(depth - 1);
        return [=](uint32_t row, uint32_t col) { return "-" + a(row, col) + "&\"x\""; };
      }
    }
  };
  std::vector<std::pair<CellKey, std::string>> cells;
  for (int f = 0; f < 40; ++f) {
    Gen gen = term(2);
    for (int copy = 0; copy < 4; ++copy) {
      CellKey k{0, next(60), 12 + next(4)};
      if (std::any_of(cells.begin(), cells.end(), [&](const auto& c) { return c.first == k; })) continue;
      cells.emplace_back(k, gen(k.row, k.col));
      model::set_sheet_cell(book.model.sheets[0], k.row, k.col,
                            model::SheetCell{{}, SharedString(cells.back().second), {}});
    }
  }
  auto [state, result] = recalculate_all(book.model, std::nullopt);
  EXPECT_TRUE(result.cycles.empty());
  EXPECT_LT(state->shapes.size(), cells.size() / 2);  // the fills share trees
  model::ModelCellSource source(book.model);
  for (const auto& [k, text] : cells) {
    SCOPED_TRACE(text);
    ExprPtr own_tree = parse_formula(text).value();
    EvalContext ctx = new_context(source, 0, model::CellRef{k.row, k.col, false, false},
                                  std::nullopt, nullptr, nullptr, model::DateSystem::V1900);
    CellValue own = eval_scalar(*own_tree, ctx);
    if (own.is_empty()) own = CellValue::number(0);
    ASSERT_EQ(model::model_cell_value(book.model, 0, {k.row, k.col}), own);
    ReferenceList refs;
    formula_references(*state, k, *find_formula(*state, k), refs);
    const std::vector<ReferencedRange> expect =
        testing::own_references(*own_tree, [](const auto& sheet) { return sheet ? 1u : 0u; });
    ASSERT_EQ(std::vector<ReferencedRange>(refs.begin(), refs.end()), expect);
  }
}

// Big sheets register their formulas with the comparisons of their texts
// made on several threads, run by run: the cells get the shapes, the fixed
// references, the volatility and the trees one walk gives them, whether a
// fill runs through many runs, breaks in the middle of one, starts again
// in another column's shape, or meets texts copied unchanged, blank cells,
// cells that cannot move and a fill that goes on from one sheet to the next.
TEST(Shapes, SheetsRegisteredInRunsOnManyThreadsAsByOneWalk) {
  const size_t kept = graph_runs_from;
  graph_runs_from = 1;
  auto same_on_many_threads = [](const model::WorkbookModel& model) -> std::unique_ptr<EngineState> {
    auto registered = [&](const char* threads) {
      ::setenv("CINDERMANTLE_THREADS", threads, 1);
      return rebuild_graph(model);
    };
    auto one = registered("1");
    for (const char* threads : {"2", "4", "8"}) {
      SCOPED_TRACE(threads);
      const auto many = registered(threads);
      EXPECT_EQ(one->formulas.sorted(), many->formulas.sorted());
      EXPECT_TRUE(one->formulas == many->formulas);
      EXPECT_EQ(one->shapes.size(), many->shapes.size());
      for (size_t i = 0; i < std::min(one->shapes.size(), many->shapes.size()); ++i) {
        // The fill a shape learnt last, of those the sheet's stripes made.
        EXPECT_EQ(one->shapes[i]->fill_text, many->shapes[i]->fill_text) << i;
        EXPECT_EQ(one->shapes[i]->row, many->shapes[i]->row) << i;
        EXPECT_EQ(one->shapes[i]->col, many->shapes[i]->col) << i;
        EXPECT_EQ(one->shapes[i]->moves, many->shapes[i]->moves) << i;
        EXPECT_EQ(expr_to_formula(*one->shapes[i]->tree), expr_to_formula(*many->shapes[i]->tree)) << i;
      }
      EXPECT_EQ(one->fixed_references, many->fixed_references);
      EXPECT_EQ(one->volatile_cells, many->volatile_cells);
      EXPECT_EQ(one->recent_shapes, many->recent_shapes);
      EXPECT_EQ(one->cells_filed_alone, many->cells_filed_alone);
    }
    ::unsetenv("CINDERMANTLE_THREADS");
    return one;
  };
  for (uint32_t seed = 0; seed < 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t below) { return static_cast<uint32_t>(rng() % below); };
    Book book({"Sheet1", "Data"});
    const std::vector<std::string> fills = {"A{r}*{k}+B{p}", "SUM($A$1:A{r})+{k}", "Data!A{r}-{k}", "1+{k}",
                                            "OFFSET(A{r},1,0)*{k}", "IF(A{r}>{k},B{r},\"no\")", "NOW()*0+A{r}"};
    for (uint32_t s = 0; s < 2; ++s) {
      const uint32_t rows = 150 + pick(200);
      for (uint32_t r = 1; r <= rows; ++r) {
        book.value(s, "A" + std::to_string(r), CellValue::number(r));
        book.value(s, "B" + std::to_string(r), CellValue::number(r % 7));
      }
      for (uint32_t c = 2; c < 7; ++c) {
        std::string fill = fills[pick(fills.size())];
        uint32_t k = pick(4);
        for (uint32_t r = 1; r <= rows; ++r) {
          // A fill breaks now and then, for a cell or for good.
          if (pick(40) == 0) {
            fill = fills[pick(fills.size())];
            k = pick(4);
          }
          if (pick(25) == 0) continue;
          std::string text = pick(30) == 0 ? fills[pick(fills.size())] : fill;
          for (const auto& [from, to] : {std::pair<std::string, std::string>{"{r}", std::to_string(r)},
                                         {"{p}", std::to_string(r > 1 ? r - 1 : 1)},
                                         {"{k}", std::to_string(k)}}) {
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, 3, to);
          }
          book.formula(s, model::column_letters(c) + std::to_string(r), text);
        }
      }
    }
    const auto one = same_on_many_threads(book.model);
    // Most cells were found continuing a fill.
    size_t moving = 0;
    for (const auto& [key, shape] : one->formulas.sorted()) moving += one->shapes[shape]->moves ? 1 : 0;
    EXPECT_GT(one->formulas.size(), 1000u);
    EXPECT_GT(moving, one->formulas.size() / 3);
  }
  // One cell of another fill near the end: the cell after it takes the
  // column's fill back as its shape, whichever run compared it.
  for (uint32_t other = 380; other < 400; ++other) {
    SCOPED_TRACE(other);
    Book book;
    for (uint32_t r = 1; r <= 400; ++r) {
      const std::string row = std::to_string(r);
      book.formula(0, "C" + row, r == other ? "B" + row + "+7" : "A" + row + "*2");
    }
    same_on_many_threads(book.model);
  }
  // Texts turned into fills a stretch of rows apart from the next, so that
  // a column holds a fill of its own in each: the column's shape learns
  // each one, and the runs find the cells by it as one walk does. The
  // table's room for this many is mapped ahead, on the crew and this thread.
  {
    Book book;
    constexpr uint32_t kRows = 45'000;
    for (uint32_t r = 1; r <= kRows; ++r) {
      const std::string row = std::to_string(r);
      book.formula(0, "C" + row, r % 5000 == 7 ? "B" + row + "+7" : "A" + row + "*2+$B$1");
      book.formula(0, "D" + row, "SUM(C$1:C" + row + ")");
    }
    drop_fill_texts(book.model.sheets);
    size_t filled = 0;
    for (const auto& [key, cell] : book.model.sheets[0].cells) filled += cell.formula.is_fill() ? 1 : 0;
    EXPECT_GT(filled, size_t{kRows} * 2 - 100);
    const auto one = same_on_many_threads(book.model);
    EXPECT_EQ(one->formulas.size(), size_t{kRows} * 2);
    EXPECT_LT(one->shapes.size(), 10u);
  }
  graph_runs_from = kept;
}

// Runs whose cells all continue their columns' shapes register side by
// side, each writing its own stretch of the table: the table comes out
// slot for slot, block for block and count for count as one walk leaves
// it, with the same cells kept apart past a gap, and the same shapes, fills
// learnt, volatile cells and lookup counts, on any number of threads, on
// random sheets of fills that run through many runs and break off, blank
// rows and gaps, single cells, texts turned into fills, and shapes that
// name, form ranges or answer lookups.
TEST(Shapes, RunsRegisteredSideBySideLeaveTheTableOneWalkLeaves) {
  const size_t kept = graph_runs_from;
  graph_runs_from = 1;
  const std::vector<std::string> fills = {
      "A{r}*{k}+B{p}",        "SUM($A$1:A{r})+{k}",
      "VLOOKUP(A{r},$A$1:$B$3000,2,FALSE)+{k}", "SUM(A{r}:INDEX(B:B,{r}+{k}))",
      "Rate*A{r}+{k}",        "Data!A{r}-{k}",
      "IF(A{r}>{k},B{r},\"no\")", "NOW()*0+A{r}"};
  for (uint32_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t below) { return static_cast<uint32_t>(rng() % below); };
    Book book({"Sheet1", "Data"});
    book.model.defined_names.push_back({"Rate", "Data!$B$1", std::nullopt, false});
    for (uint32_t s = 0; s < 2; ++s) {
      const uint32_t rows = 200 + pick(600);
      // A sheet may start its formulas some way down, and jump far ahead
      // after a while: past the block index's reach, those cells are kept
      // apart.
      uint32_t r = 1 + (pick(3) == 0 ? pick(400) : 0);
      std::vector<std::string> column_fill(6);
      std::vector<uint32_t> column_k(6);
      for (uint32_t c = 0; c < 6; ++c) {
        column_fill[c] = fills[pick(fills.size())];
        column_k[c] = pick(4);
      }
      for (uint32_t n = 0; n < rows; ++n, ++r) {
        if (pick(60) == 0) r += 1 + pick(30);
        if (pick(400) == 0) r += 2000 + pick(20000);
        book.value(s, "A" + std::to_string(r), CellValue::number(r));
        for (uint32_t c = 0; c < 6; ++c) {
          // A fill breaks now and then, for a cell or for good; a column
          // stays empty in stretches.
          if (pick(80) == 0) {
            column_fill[c] = fills[pick(fills.size())];
            column_k[c] = pick(4);
          }
          if (pick(20) == 0 || (c == 5 && (r / 50) % 2 == 0)) continue;
          std::string text = column_fill[c];
          uint32_t k = column_k[c];
          if (pick(50) == 0) {
            text = fills[pick(fills.size())];
            k = 10 + pick(1000);  // a single cell of its own
          }
          for (const auto& [from, to] : {std::pair<std::string, std::string>{"{r}", std::to_string(r)},
                                         {"{p}", std::to_string(r > 1 ? r - 1 : 1)},
                                         {"{k}", std::to_string(k)}}) {
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, 3, to);
          }
          book.formula(s, model::column_letters(2 + c) + std::to_string(r), text);
        }
      }
    }
    if (seed % 2 == 0) drop_fill_texts(book.model.sheets);
    auto registered = [&](const char* threads) {
      ::setenv("CINDERMANTLE_THREADS", threads, 1);
      return rebuild_graph(book.model);
    };
    const auto one = registered("1");
    EXPECT_GT(one->formulas.size(), 1000u);
    for (const char* threads : {"2", "3", "8"}) {
      SCOPED_TRACE(threads);
      const auto many = registered(threads);
      EXPECT_TRUE(one->formulas == many->formulas);
      EXPECT_EQ(one->formulas.sorted(), many->formulas.sorted());
      ASSERT_EQ(one->shapes.size(), many->shapes.size());
      for (size_t i = 0; i < one->shapes.size(); ++i) {
        const FormulaShape& a = *one->shapes[i];
        const FormulaShape& b = *many->shapes[i];
        EXPECT_EQ(std::tie(a.row, a.col, a.moves, a.names, a.forms_ranges),
                  std::tie(b.row, b.col, b.moves, b.names, b.forms_ranges))
            << i;
        EXPECT_EQ(expr_to_formula(*a.tree), expr_to_formula(*b.tree)) << i;
        // The fills are the sheet's own, shared by both.
        EXPECT_EQ(a.fill_text, b.fill_text) << i;
      }
      EXPECT_EQ(one->volatile_cells, many->volatile_cells);
      EXPECT_EQ(one->fixed_references, many->fixed_references);
      EXPECT_EQ(one->recent_shapes, many->recent_shapes);
      EXPECT_EQ(one->cells_filed_alone, many->cells_filed_alone);
      EXPECT_EQ(one->any_answers, many->any_answers);
      EXPECT_EQ(one->answer_formulas, many->answer_formulas);
    }
    ::unsetenv("CINDERMANTLE_THREADS");
  }
  // A column filled unbroken through stripes of rows, each turned into a
  // fill of its own: runs taken side by side teach the column's shape each
  // stripe's fill, and it ends with the last.
  {
    Book book;
    constexpr uint32_t kRows = 40'000;
    for (uint32_t r = 1; r <= kRows; ++r) book.formula(0, "C" + std::to_string(r), "A" + std::to_string(r) + "*2+$B$1");
    drop_fill_texts(book.model.sheets);
    const model::CellFormula& last = book.model.sheets[0].cells.find(model::CellKey{kRows - 1, 2})->second.formula;
    ASSERT_TRUE(last.is_fill());
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE(threads);
      ::setenv("CINDERMANTLE_THREADS", threads, 1);
      const auto state = rebuild_graph(book.model);
      ASSERT_EQ(state->shapes.size(), 1u);
      EXPECT_EQ(state->shapes[0]->fill_text, last.fill().shape);
    }
    ::unsetenv("CINDERMANTLE_THREADS");
  }
  graph_runs_from = kept;
}

}  // namespace shape_fills_test
}  // namespace cmx::formula
