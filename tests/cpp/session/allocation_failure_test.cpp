// Memory running out at any step of opening a workbook, building its
// document on the first edit, editing it and saving it. A replacement of the
// global allocation functions fails the n-th allocation (once, or from then
// on), for every n up to the count of a clean run. Each run must throw
// std::bad_alloc, which the module raises as MemoryError, or give the error
// the archive step reports for a buffer that could not grow; nothing crashes
// or leaks (the sanitizer build checks that), and the session is as usable
// afterwards as one that never failed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "collab/projection.h"
#include "model/address.h"
#include "ops/cell_blocks.h"
#include "session/collab_state.h"
#include "session/model_copies.h"
#include "session/open.h"
#include "session/pending_queue.h"
#include "session/range_ops.h"
#include "session/recalc_requests.h"
#include "session/rectangle_writes.h"
#include "session/save.h"
#include "session/set_cells.h"
#include "session/undo_redo.h"
#include "session_test_util.h"

namespace {

// Allocations left before the one that fails; negative when none fails.
std::atomic<int64_t> g_allocations_left{-1};
// Whether every allocation after that one fails too.
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_failed{false};

bool fail_this_allocation() {
  if (g_allocations_left.load(std::memory_order_relaxed) < 0) return false;
  if (g_failed.load(std::memory_order_relaxed)) return g_persistent.load(std::memory_order_relaxed);
  if (g_allocations_left.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
  g_failed.store(true, std::memory_order_relaxed);
  return true;
}

void* allocate(std::size_t size, std::size_t align) {
  if (fail_this_allocation()) return nullptr;
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
  void* p = allocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, alignof(std::max_align_t));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace cmx::session {
namespace {

using testing::Package;

// Failing allocations for the lifetime of the object.
class FailingAllocations {
 public:
  FailingAllocations(int64_t after, bool persistent) {
    g_failed.store(false);
    g_persistent.store(persistent);
    g_allocations_left.store(after);
  }
  ~FailingAllocations() { stop(); }
  // Whether an allocation failed.
  bool stop() {
    g_allocations_left.store(-1);
    return g_failed.load();
  }
};

// Allocations a clean run of `work` makes.
int64_t count_allocations(const std::function<void()>& work) {
  FailingAllocations counting(INT64_MAX, false);
  work();
  return INT64_MAX - g_allocations_left.exchange(-1);
}

// Two sheets, shared strings, a formula and an array formula that read the
// cell the edits write, a style sheet with two cell formats and a defined
// name.
std::string workbook_bytes() {
  const std::string ns = std::string(reader::testing::kMainNs);
  Package pkg = testing::named_sheets({"Data", "More"});
  pkg.set("xl/worksheets/sheet1.xml",
          "<worksheet xmlns=\"" + ns +
              "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"><v>2</v></c>"
              "<c r=\"C1\"><f>B2*2</f><v>0</v></c><c r=\"E1\"><f t=\"array\" ref=\"E1:E2\">B1:B2*2</f><v>0</v></c>"
              "</row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c>"
              "<c r=\"B2\" s=\"1\"><v>3.5</v></c></row></sheetData></worksheet>");
  pkg.set("xl/sharedStrings.xml", "<sst xmlns=\"" + ns + "\"><si><t>alpha</t></si><si><t>beta</t></si></sst>");
  pkg.set("xl/styles.xml", "<styleSheet xmlns=\"" + ns +
                               "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.000\"/></numFmts>"
                               "<fonts><font/><font><b/></font></fonts><fills><fill/></fills><borders><border/>"
                               "</borders><cellXfs><xf/><xf numFmtId=\"164\" fontId=\"1\"/></cellXfs></styleSheet>");
  const std::string workbook =
      "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + std::string(reader::testing::kOfficeRels) +
      "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"More\" sheetId=\"2\" "
      "r:id=\"rId2\"/></sheets><definedNames><definedName name=\"Twice\">Data!$C$1</definedName>"
      "</definedNames></workbook>";
  pkg.set("xl/workbook.xml", workbook);
  return testing::zip(pkg);
}

enum class Outcome : uint8_t { kDone, kThrew, kOutOfMemoryError, kOtherError };

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone: return "done";
    case Outcome::kThrew: return "threw std::bad_alloc";
    case Outcome::kOutOfMemoryError: return "reported a buffer that could not grow";
    case Outcome::kOtherError: return "failed with another error";
  }
  return "";
}

// What an operation's result says, its error text in `text`.
template <typename T>
Outcome outcome_of(const Result<T, EngineError>& result, std::string& text) {
  if (result) return Outcome::kDone;
  text = engine_error_display(result.error());
  return text.ends_with(": out of memory") ? Outcome::kOutOfMemoryError : Outcome::kOtherError;
}

double number_at(const WorkbookSession& s, uint32_t sheet, const char* a1) {
  const model::CellRef ref = model::parse_cell_ref(a1).value();
  const auto found = s.model.sheets[sheet].cells.find(model::CellKey{ref.row, ref.col});
  if (found == s.model.sheets[sheet].cells.end() || !found->second.value.is_number()) return -1;
  return found->second.value.as_number();
}

// The session's document holds what its model holds for the cells an edit
// touches.
void expect_document_agrees(const WorkbookSession& s) {
  ASSERT_TRUE(ensure_document(s));
  auto projected = collab::decode_document(s.authority, /*strict=*/false);
  ASSERT_TRUE(projected) << projected.error();
  const model::CellKey b2{1, 1};
  const auto in_doc = projected->model.sheets[0].cells.find(b2);
  const auto in_model = s.model.sheets[0].cells.find(b2);
  ASSERT_NE(in_doc, projected->model.sheets[0].cells.end());
  ASSERT_NE(in_model, s.model.sheets[0].cells.end());
  EXPECT_EQ(in_doc->second.value, in_model->second.value);
}

struct Case {
  std::string_view name;
  // Opens the session the attempt works on; none for an attempt that opens.
  std::function<std::unique_ptr<WorkbookSession>(const std::string&)> setup;
  // The operation under failing allocations.
  std::function<Outcome(std::unique_ptr<WorkbookSession>&, const std::string&, std::string&)> attempt;
  // Whether the archive step may report its own value for memory.
  bool reads_archive_first = false;
  // Checks, with allocations sound again, after an attempt that failed.
  std::function<void(std::unique_ptr<WorkbookSession>&)> after_failure;
};

std::unique_ptr<WorkbookSession> open_plain(const std::string& bytes) {
  return std::move(bootstrap_session(bytes, true, std::nullopt).value());
}

std::unique_ptr<WorkbookSession> open_shared(const std::string& bytes) {
  return std::move(bootstrap_session(bytes, true, 7).value());
}

Outcome set_b2(std::unique_ptr<WorkbookSession>& s, std::string& text, const char* input = "42") {
  const model::CellRef b2 = model::parse_cell_ref("B2").value();
  return outcome_of(set_cell(*s, 0, b2, input, std::nullopt), text);
}

// After a failure the session edits on: another value for the cell, its
// dependent recalculated, the document and the model in step, a save.
void edit_again(std::unique_ptr<WorkbookSession>& s) {
  std::string text;
  ASSERT_EQ(set_b2(s, text, "43"), Outcome::kDone) << text;
  EXPECT_EQ(number_at(*s, 0, "B2"), 43);
  EXPECT_EQ(number_at(*s, 0, "C1"), 86);
  expect_document_agrees(*s);
  ASSERT_TRUE(save_workbook(*s)) << "a save after the failure";
}

// An edit that failed may have reached the model before it ran short (while
// recalculating); then it counts as a commit all the same.
void counted_if_applied(std::unique_ptr<WorkbookSession>& s) {
  if (number_at(*s, 0, "B2") == 42) EXPECT_EQ(s->revision, 1u);
  edit_again(s);
}

// B2:C2 of a plain workbook's second sheet (which holds no array, so the
// block stays one step) written as one block, 42 and 7, which the document
// takes when it is built.
Outcome set_block(std::unique_ptr<WorkbookSession>& s, std::string& text) {
  ops::BlockCells cells(2);
  cells[0].second.value = model::CellValue::number(42);
  cells[1].second.value = model::CellValue::number(7);
  return outcome_of(set_cell_block(*s, 1, model::parse_cell_ref("B2").value(), 1, 2, std::move(cells), std::nullopt),
                    text);
}

// A block write that failed is either kept whole or not at all, by the
// model and by the document built after it alike.
void block_whole_or_none(std::unique_ptr<WorkbookSession>& s) {
  const bool taken = number_at(*s, 1, "B2") == 42;
  EXPECT_EQ(number_at(*s, 1, "C2") == 7, taken);
  ASSERT_TRUE(ensure_document(*s));
  auto projected = collab::decode_document(s->authority, /*strict=*/false);
  ASSERT_TRUE(projected) << projected.error();
  const model::CellMap& cells = projected->model.sheets[1].cells;
  EXPECT_EQ(cells.contains(model::CellKey{1, 1}), taken) << "the document holds B2 as the model does";
  EXPECT_EQ(cells.contains(model::CellKey{1, 2}), taken) << "the document holds C2 as the model does";
  edit_again(s);
}

// A collaborative workbook whose B2 was set to 42, then given a number
// format when `formatted` (a step that also writes a format entry), then
// undone `undone` times.
std::unique_ptr<WorkbookSession> shared_history(const std::string& bytes, bool formatted, int undone) {
  std::unique_ptr<WorkbookSession> s = open_shared(bytes);
  std::string text;
  EXPECT_EQ(set_b2(s, text), Outcome::kDone) << text;
  if (formatted) {
    const model::CellRef b2 = model::parse_cell_ref("B2").value();
    const ops::WorkbookOp op = ops::SetNumberFormat{
        0, model::CellRange{b2, b2},
        model::NumberFormatMutation{model::NumberFormatMutationKind::Custom, "0.0%"}};
    EXPECT_TRUE(apply_range_operation(*s, {op}, std::nullopt));
  }
  for (int i = 0; i < undone; ++i) EXPECT_TRUE(undo_redo(*s, UndoDirection::Undo, std::nullopt));
  return s;
}

std::string state_text(const WorkbookSession& s) {
  const std::vector<uint8_t> state = state_as_update(s).value();
  return std::string(state.begin(), state.end());
}

using Setup = std::function<std::unique_ptr<WorkbookSession>(const std::string&)>;
using Step = std::function<Result<EditReport, EngineError>(WorkbookSession&)>;

// A replica's step that failed changed nothing: the document, the history
// and the model are the ones before it, and taking the step again then
// gives what a clean run gives; one that went through is whole.
Case whole_or_none_case(std::string_view name, const std::string& bytes, Setup setup, Step step) {
  auto attempt = [step](std::unique_ptr<WorkbookSession>& s, const std::string&, std::string& text) {
    return outcome_of(step(*s), text);
  };
  auto check = [bytes, setup, step](std::unique_ptr<WorkbookSession>& s) {
    const std::unique_ptr<WorkbookSession> before = setup(bytes);
    const std::unique_ptr<WorkbookSession> after = setup(bytes);
    ASSERT_TRUE(step(*after));
    const std::string now = state_text(*s);
    const WorkbookSession& expected = now == state_text(*before) ? *before : *after;
    EXPECT_EQ(now, state_text(expected)) << "the step is either not taken at all or whole";
    // Memory that ran out while recalculating leaves the step taken and the
    // values to the next recalculation.
    if (&expected == after.get() && !workbook_model_eq(s->model, expected.model)) {
      recalculate_session(*s, std::nullopt);
    }
    EXPECT_TRUE(workbook_model_eq(s->model, expected.model));
    EXPECT_EQ(history_depths(*s).undo, history_depths(expected).undo);
    EXPECT_EQ(history_depths(*s).redo, history_depths(expected).redo);
    if (&expected == before.get()) {
      auto again = step(*s);
      ASSERT_TRUE(again && again->applied);
      EXPECT_EQ(state_text(*s), state_text(*after));
      EXPECT_TRUE(workbook_model_eq(s->model, after->model));
    }
    edit_again(s);
  };
  return Case{name, setup, attempt, false, check};
}

Case undo_case(std::string_view name, const std::string& bytes, bool formatted, UndoDirection direction,
               UndoRoad road = UndoRoad::kInPlaceFirst) {
  const int undone_before = direction == UndoDirection::Undo ? 0 : 1 + static_cast<int>(formatted);
  return whole_or_none_case(
      name, bytes, [formatted, undone_before](const std::string& b) { return shared_history(b, formatted, undone_before); },
      [direction, road](WorkbookSession& s) { return undo_redo(s, direction, std::nullopt, road); });
}

// A replica's cell edit, B2 given a number format, on top of the history
// of shared_history.
Case replica_edit_case(std::string_view name, const std::string& bytes, bool number_format) {
  return whole_or_none_case(
      name, bytes, [](const std::string& b) { return shared_history(b, false, 0); },
      [number_format](WorkbookSession& s) -> Result<EditReport, EngineError> {
        const model::CellRef b2 = model::parse_cell_ref("B2").value();
        if (!number_format) return set_cell(s, 0, b2, "44", std::nullopt);
        const ops::WorkbookOp op = ops::SetNumberFormat{
            0, model::CellRange{b2, b2},
            model::NumberFormatMutation{model::NumberFormatMutationKind::Custom, "0.00%"}};
        return apply_range_operation(s, {op}, std::nullopt);
      });
}

// Widths, a height, a merge, a frozen pane and a hyperlink of a plain
// workbook whose document is built: the steps applied when `applied`, then
// undone `undone` times.
const ops::Batch& parts_steps() {
  static const ops::Batch steps = {
      ops::SetColumnWidth{0, 3, 20.0}, ops::SetRowHeight{0, 1, 30.0},
      ops::MergeCells{0, model::CellRange{model::CellRef{3, 3}, model::CellRef{4, 4}}},
      ops::SetColumnWidth{1, 0, 9.0}, ops::SetFreezePane{0, model::FreezePane{1, 0, model::CellRef{1, 0}}},
      ops::SetHyperlinks{1, {model::SheetHyperlink{model::CellRange{model::CellRef{0, 0}, model::CellRef{0, 0}},
                                                   std::nullopt, "Data!A1", std::nullopt, std::nullopt}}}};
  return steps;
}

std::unique_ptr<WorkbookSession> parts_history(const std::string& bytes, bool applied, int undone) {
  std::unique_ptr<WorkbookSession> s = open_plain(bytes);
  EXPECT_TRUE(ensure_document(*s));
  if (applied) EXPECT_TRUE(apply_range_operation(*s, parts_steps(), std::nullopt));
  for (int i = 0; i < undone; ++i) EXPECT_TRUE(undo_redo(*s, UndoDirection::Undo, std::nullopt));
  return s;
}

// The document holds the widths, heights, merges, panes and hyperlinks the
// model holds.
void expect_parts_agree(const WorkbookSession& s) {
  auto projected = collab::decode_document(s.authority, /*strict=*/false);
  ASSERT_TRUE(projected) << projected.error();
  for (size_t i = 0; i < s.model.sheets.size(); ++i) {
    EXPECT_EQ(projected->model.sheets[i].col_widths, s.model.sheets[i].col_widths);
    EXPECT_EQ(projected->model.sheets[i].row_heights, s.model.sheets[i].row_heights);
    EXPECT_EQ(projected->model.sheets[i].merges, s.model.sheets[i].merges);
    EXPECT_EQ(projected->model.sheets[i].freeze_pane, s.model.sheets[i].freeze_pane);
    EXPECT_EQ(projected->model.sheets[i].hyperlinks, s.model.sheets[i].hyperlinks);
  }
}

// Staged on the live sheet parts, the steps, their undo and their redo are
// either not taken at all or whole, in the model and the document alike.
Case parts_case(std::string_view name, const std::string& bytes, std::optional<UndoDirection> direction) {
  const bool applied = direction.has_value();
  const int undone = direction == UndoDirection::Redo ? 1 : 0;
  auto setup = [applied, undone](const std::string& b) { return parts_history(b, applied, undone); };
  auto take = [direction](WorkbookSession& s) -> Result<EditReport, EngineError> {
    if (direction) return undo_redo(s, *direction, std::nullopt);
    return apply_range_operation(s, parts_steps(), std::nullopt);
  };
  auto attempt = [take](std::unique_ptr<WorkbookSession>& s, const std::string&, std::string& text) {
    return outcome_of(take(*s), text);
  };
  auto check = [bytes, setup, take](std::unique_ptr<WorkbookSession>& s) {
    const std::unique_ptr<WorkbookSession> before = setup(bytes);
    const std::unique_ptr<WorkbookSession> after = setup(bytes);
    ASSERT_TRUE(take(*after));
    const bool taken = !workbook_model_eq(s->model, before->model);
    const WorkbookSession& expected = taken ? *after : *before;
    // Memory that ran out while recalculating leaves the step taken and the
    // values to the next recalculation.
    if (taken && !workbook_model_eq(s->model, expected.model)) recalculate_session(*s, std::nullopt);
    EXPECT_TRUE(workbook_model_eq(s->model, expected.model)) << "the step is either not taken at all or whole";
    expect_parts_agree(*s);
    EXPECT_EQ(history_depths(*s).undo, history_depths(expected).undo);
    EXPECT_EQ(history_depths(*s).redo, history_depths(expected).redo);
    if (!taken) {
      auto again = take(*s);
      ASSERT_TRUE(again && again->applied);
      EXPECT_TRUE(workbook_model_eq(s->model, after->model));
      expect_parts_agree(*s);
    }
    edit_again(s);
  };
  return Case{name, setup, attempt, false, check};
}

std::vector<Case> cases(const std::string& bytes, const std::string& reference_state) {
  return {
      {"open collaborative", nullptr,
       [](std::unique_ptr<WorkbookSession>& s, const std::string& bytes, std::string& text) {
         auto opened = bootstrap_session(bytes, true, 7);
         if (opened) s = std::move(opened).value();
         return outcome_of(opened, text);
       },
       true, nullptr},
      {"open plain", nullptr,
       [](std::unique_ptr<WorkbookSession>& s, const std::string& bytes, std::string& text) {
         auto opened = bootstrap_session(bytes, false, std::nullopt);
         if (opened) s = std::move(opened).value();
         return outcome_of(opened, text);
       },
       true, nullptr},
      {"document built on first need", open_plain,
       [](std::unique_ptr<WorkbookSession>& s, const std::string&, std::string& text) {
         return outcome_of(ensure_document(*s), text);
       },
       false,
       [reference_state](std::unique_ptr<WorkbookSession>& s) {
         if (!s->deferred->built) EXPECT_EQ(s->authority.doc, nullptr) << "no half-built document is kept";
         ASSERT_TRUE(ensure_document(*s));
         const std::vector<uint8_t> state = state_as_update(*s).value();
         EXPECT_EQ(std::string(state.begin(), state.end()), reference_state);
         edit_again(s);
       }},
      {"block of a plain workbook", open_plain,
       [](std::unique_ptr<WorkbookSession>& s, const std::string&, std::string& text) { return set_block(s, text); },
       false, block_whole_or_none},
      {"first edit of a plain workbook", open_plain,
       [](std::unique_ptr<WorkbookSession>& s, const std::string&, std::string& text) { return set_b2(s, text); },
       false, counted_if_applied},
      {"document built with an edit kept for it",
       [](const std::string& bytes) {
         std::unique_ptr<WorkbookSession> s = open_plain(bytes);
         std::string text;
         EXPECT_EQ(set_b2(s, text), Outcome::kDone) << text;
         EXPECT_EQ(s->authority.doc, nullptr) << "the edit waits for the document";
         return s;
       },
       [](std::unique_ptr<WorkbookSession>& s, const std::string&, std::string& text) {
         return outcome_of(ensure_document(*s), text);
       },
       false,
       [](std::unique_ptr<WorkbookSession>& s) {
         if (!s->deferred->built) EXPECT_EQ(s->authority.doc, nullptr) << "no half-built document is kept";
         expect_document_agrees(*s);
         EXPECT_EQ(number_at(*s, 0, "B2"), 42);
         edit_again(s);
       }},
      {"edit of a collaborative workbook", open_shared,
       [](std::unique_ptr<WorkbookSession>& s, const std::string&, std::string& text) { return set_b2(s, text); },
       false, counted_if_applied},
      undo_case("undo of a cell", bytes, false, UndoDirection::Undo),
      undo_case("redo of a cell", bytes, false, UndoDirection::Redo),
      undo_case("undo of a number format", bytes, true, UndoDirection::Undo),
      undo_case("redo of a number format", bytes, true, UndoDirection::Redo),
      undo_case("undo of a number format, the document read back whole", bytes, true, UndoDirection::Undo,
                UndoRoad::kCopyingOnly),
      undo_case("redo of a number format, the document read back whole", bytes, true, UndoDirection::Redo,
                UndoRoad::kCopyingOnly),
      replica_edit_case("cell write of a collaborative workbook", bytes, false),
      replica_edit_case("number format of a collaborative workbook", bytes, true),
      parts_case("widths, heights and merges", bytes, std::nullopt),
      parts_case("undo of widths, heights and merges", bytes, UndoDirection::Undo),
      parts_case("redo of widths, heights and merges", bytes, UndoDirection::Redo),
      {"save of a plain workbook", open_plain,
       [](std::unique_ptr<WorkbookSession>& s, const std::string&, std::string& text) {
         return outcome_of(save_workbook(*s), text);
       },
       false, edit_again},
  };
}

void sweep(const Case& c, const std::string& bytes, bool persistent) {
  auto run = [&](std::unique_ptr<WorkbookSession>& s, std::string& text) { return c.attempt(s, bytes, text); };
  int64_t total = 0;
  {
    std::unique_ptr<WorkbookSession> s = c.setup ? c.setup(bytes) : nullptr;
    std::string text;
    Outcome clean = Outcome::kDone;
    total = count_allocations([&] { clean = run(s, text); });
    ASSERT_EQ(clean, Outcome::kDone) << text;
  }
  ASSERT_GT(total, 0);
  // Every step of small runs; about two thousand evenly spread in longer ones.
  const int64_t stride = std::max<int64_t>(1, total / 2000);
  for (int64_t n = 0; n <= total; n += stride) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    std::unique_ptr<WorkbookSession> s = c.setup ? c.setup(bytes) : nullptr;
    std::string text;
    Outcome outcome = Outcome::kDone;
    bool failed = false;
    {
      FailingAllocations failing(n, persistent);
      try {
        outcome = run(s, text);
      } catch (const std::bad_alloc&) {
        outcome = Outcome::kThrew;
      }
      failed = failing.stop();
    }
    if (!failed) {
      ASSERT_EQ(outcome, Outcome::kDone) << text;
      continue;
    }
    // Done: the step that ran short only tidied (a document's merging of
    // neighbouring structs) and did without.
    const bool allowed = outcome == Outcome::kThrew || outcome == Outcome::kDone ||
                         (outcome == Outcome::kOutOfMemoryError && c.reads_archive_first);
    ASSERT_TRUE(allowed) << outcome_name(outcome) << ": " << text;
    if (c.after_failure && s) c.after_failure(s);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A copy of a shared type's id, whose variant the standard library would
// unwind as if half-built; and copies of the document's values, which share
// their blocks and so cannot run short at all.
TEST(AllocationFailure, CopiesUnwindOrNeverAllocate) {
  const collab::SharedTypeId root{std::string(100, 'r')};
  bool threw = false;
  {
    FailingAllocations failing(0, /*persistent=*/false);
    try {
      collab::SharedTypeId copy = root;
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(collab::SharedTypeId(root), root);

  const crdt::Any values[] = {crdt::Any::string(std::string(100, 't')),
                              crdt::Any::array({crdt::Any::number(1), crdt::Any::string(std::string(40, 'u'))}),
                              crdt::Any::object({{"k", crdt::Any::buffer(crdt::Any::Buffer(30, 7))}})};
  for (const crdt::Any& value : values) {
    std::optional<crdt::Any> copy;
    {
      FailingAllocations failing(0, /*persistent=*/true);
      copy = value;
    }
    EXPECT_EQ(*copy, value);
  }
}

// A block written over cells it overwrites, removes and adds, beside cells
// it leaves, runs short of memory at each of its allocations in turn: the
// sheet is then as it was, and the block applied again gives what a clean
// run gives.
TEST(AllocationFailure, ABlockIsWrittenWholeOrNotAtAll) {
  const auto number = [](double value) {
    return model::SheetCell{model::CellValue::number(value), std::nullopt, std::nullopt};
  };
  model::WorkbookModel start;
  start.sheets.resize(1);
  for (uint32_t row = 0; row < 300; ++row) {
    for (uint32_t col = 0; col < 6; col += row % 3 + 1) start.sheets[0].cells[model::CellKey{row, col}] = number(row);
  }
  const model::SheetCell text{model::CellValue::text(std::string(40, 't')), std::nullopt, 3u};
  ops::BlockCells listed;
  for (uint32_t row = 20; row < 280; ++row) {
    for (uint32_t col = 1; col <= 4; ++col) {
      if ((row + col) % 2 == 0) listed.emplace_back(model::CellKey{row, col}, col == 2 ? text : number(-1.0 * row));
    }
  }
  const ops::SetCellBlock block{0, model::parse_range("B21:E280").value(),
                                std::make_shared<const ops::BlockCells>(std::move(listed))};
  model::WorkbookModel clean = start;
  ops::BlockCells clean_held;
  const int64_t total = count_allocations([&] {
    auto inverse = ops::apply_set_cell_block(clean, block);
    ASSERT_TRUE(inverse);
    clean_held = *std::get<ops::SetCellBlock>(inverse->front()).cells;
  });
  ASSERT_FALSE(clean_held.empty());
  for (const bool persistent : {false, true}) {
    for (int64_t n = 0; n <= total; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) +
                   (persistent ? ", every one from then on" : ""));
      model::WorkbookModel sheet = start;
      bool threw = false;
      {
        FailingAllocations failing(n, persistent);
        try {
          (void)ops::apply_set_cell_block(sheet, block);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      if (threw) {
        ASSERT_TRUE(model::workbook_eq(sheet, start)) << "a write that raised changed the sheet";
        auto inverse = ops::apply_set_cell_block(sheet, block);
        ASSERT_TRUE(inverse);
        EXPECT_EQ(*std::get<ops::SetCellBlock>(inverse->front()).cells, clean_held);
      }
      ASSERT_TRUE(model::workbook_eq(sheet, clean));
    }
  }
}

// An update queued while memory runs out at each allocation in turn: the
// queue is then as it was (no index names the update), and it queues
// whole afterwards, kept decoded or, past the decoded limit, as bytes.
TEST(AllocationFailure, AQueuedUpdateIsFiledWholeOrNotAtAll) {
  auto blocks = [](std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> list) {
    auto update = std::make_shared<crdt::Update>();
    for (const auto& [client, clock, length] : list) {
      update->clients[client].push_back(crdt::Block{crdt::ID{client, clock}, length});
    }
    return update;
  };
  const std::vector<uint8_t> sent{9, 9, 9};
  auto arriving = [&] {
    return PendingUpdate{sent, collab::UpdateWaits{{{5, 9}, {6, 0}}, {}}, blocks({{5, 10, 10}, {6, 0, 3}})};
  };
  for (const bool as_bytes : {false, true}) {
    PendingUpdateQueue queue;
    const auto earlier = blocks({{5, 0, 4}});
    queue.push(PendingUpdate{{1}, collab::UpdateWaits{{{5, 99}}, {}}, earlier});
    if (as_bytes) {
      queue.push(PendingUpdate{std::vector<uint8_t>(kMaxDecodedPendingBytes - 1, 0), {{{99, 99}}, {}},
                               std::make_shared<const crdt::Update>()});
    }
    const size_t size = queue.size();
    const uint64_t bytes = queue.total_bytes();
    auto filed = [&](const PendingUpdateQueue& q) {
      if (as_bytes) return !q.bytes_only_spanning(crdt::ID{5, 12}).empty();
      return QueuedBlockFinder(q, crdt::StateVector()).find(crdt::ID{5, 12}) != nullptr;
    };
    PendingUpdate counted = arriving();
    const int64_t total = count_allocations([&] { queue.push(std::move(counted)); });
    ASSERT_TRUE(filed(queue));
    ASSERT_TRUE(queue.remove_equal(sent));
    for (const bool persistent : {false, true}) {
      for (int64_t n = 0; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + (persistent ? ", every one from then on" : "") +
                     (as_bytes ? ", as bytes" : ""));
        PendingUpdate update = arriving();
        bool threw = false;
        {
          FailingAllocations failing(n, persistent);
          try {
            queue.push(std::move(update));
          } catch (const std::bad_alloc&) {
            threw = true;
          }
        }
        if (!threw) {
          ASSERT_EQ(queue.size(), size + 1);
          EXPECT_TRUE(filed(queue));
          ASSERT_TRUE(queue.remove_equal(sent));
        }
        ASSERT_EQ(queue.size(), size);
        EXPECT_EQ(queue.total_bytes(), bytes);
        EXPECT_FALSE(filed(queue));
        EXPECT_FALSE(queue.remove_equal(sent));
        EXPECT_TRUE(queue.waiting_on(6, 0, 1).empty());
        EXPECT_EQ(QueuedBlockFinder(queue, crdt::StateVector()).find(crdt::ID{5, 2}), &earlier->clients.at(5)[0]);
      }
    }
    queue.push(arriving());
    EXPECT_TRUE(filed(queue));
    EXPECT_EQ(queue.waiting_on(6, 0, 1).size(), 1u);
  }
}

// One test a case and a way of failing, so that the binary's shards share
// the sweeps out rather than one shard running them all.
constexpr size_t kCaseCount = 19;

class EveryStep : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(EveryStep, UnwindsAndLeavesTheSessionUsable) {
  const auto [index, persistent] = GetParam();
  const std::string bytes = workbook_bytes();
  std::unique_ptr<WorkbookSession> reference = open_plain(bytes);
  const std::vector<uint8_t> state = state_as_update(*reference).value();
  const std::vector<Case> all = cases(bytes, std::string(state.begin(), state.end()));
  ASSERT_EQ(all.size(), kCaseCount) << "a case added or removed: set kCaseCount";
  const Case& c = all[index];
  SCOPED_TRACE(std::string(c.name) + (persistent ? ", every allocation from then on" : ", one allocation"));
  sweep(c, bytes, persistent);
}

INSTANTIATE_TEST_SUITE_P(AllocationFailure, EveryStep,
                         ::testing::Combine(::testing::Range<size_t>(0, kCaseCount), ::testing::Bool()));

}  // namespace
}  // namespace cmx::session
