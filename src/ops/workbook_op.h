// WorkbookOp: the closed set of edit steps that apply_op performs, each with
// the payload it owns: cell, value-swap, merge, chart-frame, style, row and
// column, and sheet edits. Read apply.h next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "model/cell_address.h"
#include "model/cell_moves.h"
#include "model/style_patch.h"
#include "model/workbook.h"
#include "ops/error.h"

namespace cmx::ops {

using model::CellAddress;

// A payload kept on the heap, copied deeply and compared by value: the
// large ones live here so that every step stays small (a step of a cell
// write took 272 bytes, held up to three times per written cell, when a
// style patch was stored inline).
template <typename T>
class Boxed {
 public:
  Boxed() : held_(std::make_unique<T>()) {}
  Boxed(T value) : held_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  Boxed(const Boxed& other) : held_(other.held_ ? std::make_unique<T>(*other.held_) : nullptr) {}
  Boxed(Boxed&& other) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) held_ = other.held_ ? std::make_unique<T>(*other.held_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept = default;
  ~Boxed() = default;
  const T& operator*() const { return *held_; }
  T& operator*() { return *held_; }
  const T* operator->() const { return held_.get(); }
  T* operator->() { return held_.get(); }
  operator const T&() const { return *held_; }  // NOLINT(google-explicit-constructor)
  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.held_ || !b.held_) return a.held_ == b.held_;
    return *a.held_ == *b.held_;
  }

 private:
  std::unique_ptr<T> held_;
};

// The rows and columns an array fills from its anchor, its top left cell;
// zero where no array is anchored. Two counts rather than a range: a bulk
// write keeps a step per cell.
struct ArrayExtent {
  uint32_t rows = 0;
  uint32_t columns = 0;
  static ArrayExtent at(const model::SheetModel& sheet, const model::CellRef& cell) {
    const std::optional<model::CellRange> range = sheet.array_ranges.range_of(model::CellKey{cell.row, cell.col});
    if (!range) return {};
    return {range->end.row - range->start.row + 1, range->end.col - range->start.col + 1};
  }
  bool empty() const { return rows == 0 || columns == 0; }
  model::CellRange range_from(const model::CellKey& anchor) const {
    return {model::CellRef{anchor.row, anchor.col}, model::CellRef{anchor.row + rows - 1, anchor.col + columns - 1}};
  }
  friend bool operator==(const ArrayExtent&, const ArrayExtent&) = default;
};

// Stores `cell` at `address`; the empty record removes the cell.
// `style_only`: a restyle, which gives the cell `cell`'s style and leaves
// its content as it stands (an array's output stays the array's).
// `array`: the extent of the array anchored at the cell, which a write over
// the anchor takes out; its inverse, which writes the anchor's formula
// back, carries it so that the undo fills the range again as it was.
struct SetCell {
  model::SheetCell cell;
  CellAddress address;
  bool style_only = false;
  // Puts back a cell a row, column or sheet step took, or takes it again:
  // a table's header cell may be written while the table stands other than
  // it will once the whole step has run.
  bool restores = false;
  ArrayExtent array;
  friend bool operator==(const SetCell&, const SetCell&) = default;
};

// The records of a block of cells, row by row, each key inside the block.
using BlockCells = std::vector<std::pair<model::CellKey, model::SheetCell>>;

// Replaces every cell of `range` at once: the listed cells are stored (an
// empty record removes its cell) and every cell not listed goes. One step
// for a rectangle: its undo over an empty area lists nothing. The records
// are shared, never changed, so that the history and the document's kept
// write hold one list between them.
struct SetCellBlock {
  SheetId sheet = 0;
  model::CellRange range;
  std::shared_ptr<const BlockCells> cells;
  friend bool operator==(const SetCellBlock& a, const SetCellBlock& b) {
    if (a.sheet != b.sheet || !(a.range == b.range)) return false;
    if (a.cells == b.cells) return true;
    const size_t a_size = a.cells ? a.cells->size() : 0;
    const size_t b_size = b.cells ? b.cells->size() : 0;
    if (a_size != b_size) return false;
    return a_size == 0 || *a.cells == *b.cells;
  }
};

struct SetColumnWidth {
  SheetId sheet = 0;
  uint32_t column = 0;
  std::optional<double> width;  // absent removes the entry
  friend bool operator==(const SetColumnWidth&, const SetColumnWidth&) = default;
};

struct SetRowHeight {
  SheetId sheet = 0;
  uint32_t row = 0;
  std::optional<double> height;  // absent removes the entry
  friend bool operator==(const SetRowHeight&, const SetRowHeight&) = default;
};

struct SetFreezePane {
  SheetId sheet = 0;
  std::optional<model::FreezePane> pane;
  friend bool operator==(const SetFreezePane&, const SetFreezePane&) = default;
};

struct SetHyperlinks {
  SheetId sheet = 0;
  std::vector<model::SheetHyperlink> hyperlinks;
  friend bool operator==(const SetHyperlinks&, const SetHyperlinks&) = default;
};

struct SetColumnStyles {
  SheetId sheet = 0;
  std::vector<model::ColumnStyle> runs;
  friend bool operator==(const SetColumnStyles&, const SetColumnStyles&) = default;
};

struct SetCharts {
  SheetId sheet = 0;
  std::vector<model::SheetChart> charts;
  friend bool operator==(const SetCharts&, const SetCharts&) = default;
};

// Moves the frame named `frame` ("{drawing}#{anchor index}") to `anchor`,
// provided it still holds chart part `part` at anchor `recorded`.
struct ChartAnchorMove {
  std::string frame;
  std::string part;
  model::ChartAnchor recorded;
  model::ChartAnchor anchor;
  friend bool operator==(const ChartAnchorMove&, const ChartAnchorMove&) = default;
};
struct SetChartAnchor {
  SetChartAnchor() = default;
  SetChartAnchor(SheetId sheet, std::string frame, std::string part, model::ChartAnchor recorded,
                 model::ChartAnchor anchor)
      : sheet(sheet), move(ChartAnchorMove{std::move(frame), std::move(part), std::move(recorded), std::move(anchor)}) {}
  SheetId sheet = 0;
  Boxed<ChartAnchorMove> move;
  friend bool operator==(const SetChartAnchor&, const SetChartAnchor&) = default;
};

struct MergeCells {
  SheetId sheet = 0;
  model::CellRange range;
  // Where a merge taken back goes in the sheet's list, so that a save after
  // the undo lists the merges as the save before the step did; none (a new
  // merge) puts it last.
  std::optional<uint32_t> at;
  friend bool operator==(const MergeCells&, const MergeCells&) = default;
};

struct UnmergeCells {
  SheetId sheet = 0;
  model::CellRange range;
  friend bool operator==(const UnmergeCells&, const UnmergeCells&) = default;
};

// The patch records live in the model so that the request readers can build
// them too.
using model::BorderLine;
using model::BorderPatch;
using model::BorderPreset;
using model::NumberFormatMutation;
using model::NumberFormatMutationKind;
using model::PatchHorizontal;
using model::PatchVertical;
using model::StylePatch;
using model::StylePatchField;
using model::TextWrapping;

struct PatchStyle {
  SheetId sheet = 0;
  model::CellRange range;
  Boxed<StylePatch> patch;
};

struct SetNumberFormat {
  SheetId sheet = 0;
  model::CellRange range;
  Boxed<NumberFormatMutation> mutation;
};

// A grid of `rows` by `columns` formats, row by row, tiled over `range` from
// its top-left corner.
struct SetCellFormats {
  SheetId sheet = 0;
  model::CellRange range;
  uint32_t rows = 0;
  uint32_t columns = 0;
  std::vector<model::CellFormat> formats;
};

struct SetDefinedNames {
  std::vector<model::DefinedName> names;
  friend bool operator==(const SetDefinedNames&, const SetDefinedNames&) = default;
};

// Row and column edits: `at` is the zero-based first row or column, `count`
// how many are inserted before it or deleted from it on. An insertion that
// takes a deletion back fills the arrays the deletion took out again
// (`arrays`, at their positions once the lines stand).
// A step that takes another back puts the workbook's tables as they stood
// (`tables`) once its lines are moved, rather than following them: a table
// column deleted and inserted again keeps its name.
struct InsertRows {
  SheetId sheet = 0;
  uint32_t at = 0;
  uint32_t count = 0;
  Boxed<model::TakenArrays> arrays;
  std::optional<std::vector<model::WorkbookTable>> tables;
  friend bool operator==(const InsertRows&, const InsertRows&) = default;
};
struct DeleteRows {
  SheetId sheet = 0;
  uint32_t at = 0;
  uint32_t count = 0;
  std::optional<std::vector<model::WorkbookTable>> tables;
  friend bool operator==(const DeleteRows&, const DeleteRows&) = default;
};
struct InsertColumns {
  SheetId sheet = 0;
  uint32_t at = 0;
  uint32_t count = 0;
  Boxed<model::TakenArrays> arrays;
  std::optional<std::vector<model::WorkbookTable>> tables;
  friend bool operator==(const InsertColumns&, const InsertColumns&) = default;
};
struct DeleteColumns {
  SheetId sheet = 0;
  uint32_t at = 0;
  uint32_t count = 0;
  std::optional<std::vector<model::WorkbookTable>> tables;
  friend bool operator==(const DeleteColumns&, const DeleteColumns&) = default;
};

// Inserts an empty sheet at `index` (past the end appends). Taking a
// sheet's removal back, it fills the sheet's arrays again (`arrays`) once
// the cells are back, and puts the workbook's tables as they stood
// (`tables`), the removed sheet's with them.
struct InsertSheet {
  uint64_t index = 0;
  std::string name;
  Boxed<model::TakenArrays> arrays;
  Boxed<std::optional<std::vector<model::WorkbookTable>>> tables;
  friend bool operator==(const InsertSheet&, const InsertSheet&) = default;
};
struct RemoveSheet {
  uint64_t index = 0;
  friend bool operator==(const RemoveSheet&, const RemoveSheet&) = default;
};
// Renames the sheet and every formula text that names it.
struct RenameSheet {
  SheetId sheet = 0;
  std::string name;
  friend bool operator==(const RenameSheet&, const RenameSheet&) = default;
};
// The inverse of RenameSheet: renames without scanning cell formulas and
// stores the given records instead.
struct RenameSheetWithCells {
  SheetId sheet = 0;
  std::string name;
  std::vector<std::pair<CellAddress, model::SheetCell>> cells;
  friend bool operator==(const RenameSheetWithCells&, const RenameSheetWithCells&) = default;
};

using WorkbookOpVariant =
    std::variant<SetCell, SetColumnWidth, SetRowHeight, SetFreezePane, SetHyperlinks, SetColumnStyles, SetCharts,
                 SetChartAnchor, MergeCells, UnmergeCells, PatchStyle, SetNumberFormat, SetCellFormats,
                 SetDefinedNames, InsertRows, DeleteRows, InsertColumns, DeleteColumns, InsertSheet, RemoveSheet,
                 RenameSheet, RenameSheetWithCells, SetCellBlock>;

// One step, used as the variant it is (std::visit, std::get, index()). Its
// copies, moves, swaps, comparison and destruction are compiled once, in
// workbook_op.cpp: each dispatches over every alternative (a swap over every
// pair), and compiled inline they came again in every file that keeps a list
// of steps.
class WorkbookOp : public WorkbookOpVariant {
 public:
  using WorkbookOpVariant::WorkbookOpVariant;
  using WorkbookOpVariant::operator=;
  WorkbookOp() = default;
  WorkbookOp(const WorkbookOp& other);
  WorkbookOp(WorkbookOp&& other) noexcept;
  WorkbookOp& operator=(const WorkbookOp& other);
  WorkbookOp& operator=(WorkbookOp&& other) noexcept;
  ~WorkbookOp();
  friend bool operator==(const WorkbookOp& a, const WorkbookOp& b);
  friend void swap(WorkbookOp& a, WorkbookOp& b) noexcept;
};

// The steps that undo one step (or a batch), applied front to back.
using InverseList = std::vector<WorkbookOp>;

// The sheet a step edits; none for the sheet-list and defined-name steps.
std::optional<uint32_t> op_sheet(const WorkbookOp& op);

// Whether a step adds, removes or renames a sheet.
bool changes_sheet_list(const WorkbookOp& op);

}  // namespace cmx::ops
