// Fuzzes registration and recalculation: the input is a small workbook of
// two sheets, one cell per line ("<cell byte><kind byte><text>"), where the
// kind makes a formula, an array formula with a declared area, a number or a
// text. The whole workbook is recalculated, then every cell is edited again
// in reverse order with the graph updated and the edit recalculated, every
// range read through the cache. The lists stay sorted and duplicate-free,
// the graph's dependents agree with a scan of every registered reference,
// and a twin whose edits recalculate every formula holds the same values
// and reports the same changes, limited cells and cycles.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "formula/graph/answered_cells.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/recalc.h"
#include "model/address.h"
#include "model/sheet_cells.h"

using namespace cmx;
using namespace cmx::formula;

namespace {

constexpr uint32_t kSide = 6;

struct Line {
  CellKey key;
  uint8_t kind = 0;
  std::string text;
};

// Says which check failed, since the checks are inlined out of the trace.
void check(bool ok, unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "recalc_fuzz: check failed at line %u\n", line);
  std::abort();
}

void check_result(const RecalcResult& r, size_t sheets) {
  check(std::is_sorted(r.changed.begin(), r.changed.end(), model::address_less));
  for (size_t i = 1; i < r.changed.size(); ++i) check(model::address_less(r.changed[i - 1], r.changed[i]));
  for (const auto& a : r.changed) check(a.sheet < sheets);
}

bool contains(const model::CellRange& r, uint32_t row, uint32_t col) {
  return r.start.row <= row && row <= r.end.row && r.start.col <= col && col <= r.end.col;
}

void check_dependents(const EngineState& state) {
  for (uint32_t s = 0; s < 2; ++s) {
    for (uint32_t row = 0; row < kSide + 2; ++row) {
      for (uint32_t col = 0; col < kSide + 2; ++col) {
        CellKey cell{s, row, col};
        std::vector<CellKey> got;
        dependents_of(state, cell, [&](const CellKey& d) { got.push_back(d); });
        std::vector<CellKey> expect;
        auto anchor = state.array_anchor_ranges.find(cell);
        ReferenceList refs;
        for (const auto& [key, shape] : state.formulas.sorted()) {
          formula_references(state, key, *find_formula(state, key), refs);
          // A lookup that answered from some cells of a range reads the
          // range only there; one not yet answered reads it whole.
          const auto answered = state.answers->answered(key);
          const CellKey reader = key;
          // Whether `r` holds the cell or, read by another cell than the
          // anchor, meets the area of the array anchored there.
          auto meets = [&](const model::CellRange& r) {
            if (contains(r, row, col)) return true;
            if (anchor == state.array_anchor_ranges.end() || reader == cell) return false;
            const auto& a = anchor->second;
            return r.start.row <= std::max(a.start.row, a.end.row) && std::min(a.start.row, a.end.row) <= r.end.row &&
                   r.start.col <= std::max(a.start.col, a.end.col) && std::min(a.start.col, a.end.col) <= r.end.col;
          };
          for (const auto& ref : refs) {
            if (ref.sheet != s) continue;
            const bool hit = ref.answer && answered
                                 ? std::any_of(answered->begin(), answered->end(),
                                               [&](const ReferencedRange& a) { return a.sheet == s && meets(a.range); })
                                 : meets(ref.range);
            if (hit) expect.push_back(key);
          }
        }
        std::sort(got.begin(), got.end());
        std::sort(expect.begin(), expect.end());
        check(got == expect);
      }
    }
  }
}

// The cells of a report, as a set.
std::vector<model::CellAddress> as_set(std::vector<model::CellAddress> cells) {
  std::sort(cells.begin(), cells.end(), model::address_less);
  cells.erase(std::unique(cells.begin(), cells.end(),
                          [](const model::CellAddress& a, const model::CellAddress& b) {
                            return !model::address_less(a, b) && !model::address_less(b, a);
                          }),
              cells.end());
  return cells;
}

bool same_report(const RecalcResult& a, const RecalcResult& b) {
  return as_set(a.changed) == as_set(b.changed) && as_set(a.limited) == as_set(b.limited) &&
         as_set(a.cycles) == as_set(b.cycles);
}

bool same_sheets(const model::WorkbookModel& a, const model::WorkbookModel& b) {
  for (size_t s = 0; s < a.sheets.size(); ++s) {
    if (!(a.sheets[s].cells == b.sheets[s].cells) || !(a.sheets[s].array_ranges == b.sheets[s].array_ranges)) {
      return false;
    }
  }
  return true;
}

// Whether two declared array areas of a sheet share a cell, or an area
// holds a formula of another cell: a workbook holds neither (it settles a
// write into an area before recalculating), and where a model does, which
// of the two fills the shared cells depends on the order they are
// evaluated in.
bool arrays_meet(const model::WorkbookModel& model) {
  for (const auto& sheet : model.sheets) {
    for (auto a = sheet.array_ranges.begin(); a != sheet.array_ranges.end(); ++a) {
      for (auto b = std::next(a); b != sheet.array_ranges.end(); ++b) {
        if (model::ranges_intersect(a->second, b->second)) return true;
      }
      for (const auto& [pos, cell] : sheet.cells) {
        if (cell.formula && !(pos == a->first) && contains(a->second, pos.row, pos.col)) return true;
      }
    }
  }
  return false;
}

void apply(model::WorkbookModel& model, const Line& line) {
  model::SheetModel& sheet = model.sheets[line.key.sheet];
  model::CellKey pos{line.key.row, line.key.col};
  switch (line.kind % 4) {
    case 0:
      model::set_sheet_cell(sheet, pos.row, pos.col, model::SheetCell{{}, SharedString(line.text), {}});
      break;
    case 1:
      model::set_sheet_cell(sheet, pos.row, pos.col, model::SheetCell{{}, SharedString(line.text), {}});
      sheet.array_ranges.insert_or_assign(
          pos, model::CellRange{{pos.row, pos.col}, {pos.row + line.kind / 4 % 3, pos.col + line.kind / 12 % 3}});
      break;
    case 2:
      model::set_sheet_cell(sheet, pos.row, pos.col,
                            model::SheetCell{model::CellValue::number(line.text.size()), {}, {}});
      break;
    default:
      model::set_sheet_cell(sheet, pos.row, pos.col, model::SheetCell{model::CellValue::text(line.text), {}, {}});
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<Line> lines;
  while (!input.empty() && lines.size() < 40) {
    size_t end = input.find('\n');
    std::string_view text = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (text.size() < 2 || text.size() > 200) continue;
    auto c = static_cast<uint8_t>(text[0]);
    lines.push_back(Line{CellKey{c % 2u, (c / 2u) % kSide, (c / 12u) % kSide},
                         static_cast<uint8_t>(text[1]), std::string(text.substr(2))});
  }
  model::WorkbookModel model;
  for (const char* name : {"Sheet1", "Other"}) {
    model.sheets.emplace_back();
    model.sheets.back().name = name;
  }
  model.defined_names.push_back({"Rate", "Sheet1!$A$1", std::nullopt, false});
  model.defined_names.push_back({"Loop", "Loop+1", std::nullopt, false});
  for (const Line& line : lines) apply(model, line);
  // Random draws differ from one evaluation to the next: no twin then.
  bool twin_agrees = std::none_of(lines.begin(), lines.end(), [](const Line& line) {
    return line.text.find("RAND") != std::string::npos || line.text.find("rand") != std::string::npos;
  }) && !arrays_meet(model);
  model::WorkbookModel twin = model;
  auto [state, first] = recalculate_all(model, 45000.0, RecalcOptions{true, 1});
  std::unique_ptr<EngineState> twin_state = recalculate_all(twin, 45000.0, RecalcOptions{true, 1}).first;
  check_result(first, model.sheets.size());
  check_dependents(*state);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // A write over a value an array spilled is settled by the workbook
    // before its recalculation, which this skips: the roads may part there.
    const auto covering = model.sheets[it->key.sheet].array_ranges.covering(it->key.row, it->key.col);
    if (covering && !(covering->first == model::CellKey{it->key.row, it->key.col})) twin_agrees = false;
    apply(model, *it);
    if (arrays_meet(model)) twin_agrees = false;
    const model::SheetCell* cell = nullptr;
    auto& cells = model.sheets[it->key.sheet].cells;
    auto found = cells.find(model::CellKey{it->key.row, it->key.col});
    if (found != cells.end()) cell = &found->second;
    std::optional<std::string_view> text;
    if (cell != nullptr && cell->formula) text = cell->formula->view();
    update_graph_cell(*state, it->key.sheet, it->key.row, it->key.col, text);
    // Every range read through the cache, so that the indexes kept between
    // edits follow the edits of their cells.
    const std::vector<model::CellAddress> edited{model::CellAddress{it->key.sheet, {it->key.row, it->key.col}}};
    auto result = recalculate_after_edit(model, *state, edited, std::nullopt, RecalcOptions{true, 1});
    check_result(result, model.sheets.size());
    if (!twin_agrees) continue;
    apply(twin, *it);
    update_graph_cell(*twin_state, it->key.sheet, it->key.row, it->key.col, text);
    const RecalcResult whole =
        recalculate_every_formula_for_edit(twin, *twin_state, std::nullopt, RecalcOptions{true, 1}, edited);
    check(same_sheets(model, twin));
    check(same_report(result, whole));
  }
  check_dependents(*state);
  return 0;
}
