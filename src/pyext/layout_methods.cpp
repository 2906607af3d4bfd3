// Workbook.merge, unmerge, set_column_width, set_row_height, freeze_panes,
// column_width, row_height and frozen_cell.
#include "pyext/layout_methods.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "model/address.h"
#include "model/cell_limits.h"
#include "ops/workbook_op.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "pyext/structure_edits.h"
#include "pyext/workbook.h"

namespace cmx::pyext {
namespace {

// The range as the sheet stores merges: no "$" marks.
model::CellRange plain(model::CellRange range) {
  // Only the "$" marks go; rows and columns stay, so "$A$1:$B$2" becomes A1:B2 and two spellings
  // of one range are stored alike.
  range.start.abs_row = range.start.abs_col = range.end.abs_row = range.end.abs_col = false;
  return range;
}

// Compares the corners alone, so "$" marks on either side make no difference to a match.
bool same_cells(const model::CellRange& a, const model::CellRange& b) {
  return a.start.row == b.start.row && a.start.col == b.start.col && a.end.row == b.end.row &&
         a.end.col == b.end.col;
}

// Two ranges share a cell exactly when their row spans and their column spans both overlap, ends
// included. A1:B2 and B2:C3 share row 1 and column 1 (counted from 0), so they meet; A1:B2 and
// C1:D2 do not, as column 2 lies past column 1. Each range must have its start above and left of
// its end.
bool ranges_meet(const model::CellRange& a, const model::CellRange& b) {
  return a.start.row <= b.end.row && b.start.row <= a.end.row && a.start.col <= b.end.col && b.start.col <= a.end.col;
}

// Shared by merge and unmerge. The order fixes the index of each argument in bound, so the range
// is bound[1] in both.
constexpr const char* kRangeNames[] = {"sheet", "range", "now_serial"};

// The range argument as the sheet stores merges.
std::optional<model::CellRange> merge_range_arg(PyObject* range) {
  // An empty result makes the callers return null at once, so the Python error must be set by the
  // time parsing gives up.
  const std::optional<model::CellRange> parsed = parse_range_arg(range);
  if (!parsed) return std::nullopt;
  return plain(*parsed);
}

// (sheet, position): the size a getter reads, under a shared borrow.
template <typename Position>
PyObject* sized_line(PyObject* self, PyObject* args, PyObject* kwargs, const char* display, const char* name,
                     Position position, const std::map<uint32_t, double> model::SheetModel::*sizes) {
  // Built for each call, not static as in the other methods, because the second name differs
  // between the column and the row getter.
  const char* const names[] = {"sheet", name};
  const Signature signature{display, names, 2, 2, 2};
  return sheet_call(self, args, kwargs, signature, false,
                    [&](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const* bound,
                        std::optional<double>) -> PyObject* {
    const std::optional<uint32_t> at = position(bound[1], name);
    if (!at) return nullptr;
    // The member pointer picks the widths or the heights. The map holds an entry only for lines
    // with a size of their own, so a line without one answers None instead of some default size.
    const std::map<uint32_t, double>& stored = workbook.model.sheets[sheet].*sizes;
    const auto found = stored.find(*at);
    if (found == stored.end()) Py_RETURN_NONE;
    return PyFloat_FromDouble(found->second);
  });
}

// (sheet, row or column, size, *, now_serial=None): one width or height.
template <typename Position, typename Op>
PyObject* sized_edit(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& signature, Position position,
                     double max, const char* unit, const char* method) {
  // The true asks for an edit where the getters pass false. Position and size are both checked
  // before a batch is built, so a refused argument commits nothing.
  return sheet_call(self, args, kwargs, signature, true,
                    [&](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const* bound,
                        std::optional<double> now_serial) -> PyObject* {
    const std::optional<uint32_t> at = position(bound[1], signature.names[1]);
    if (!at) return nullptr;
    const auto size = size_arg(bound[2], signature.names[2], max, unit);
    if (!size) return nullptr;
    // Op is filled by position: sheet, then row or column, then size. An op type used with this
    // template has to take its values in that order.
    return commit_layout_edit(workbook, ops::Batch{Op{sheet, *at, *size}}, now_serial, method);
  });
}

}  // namespace

PyObject* workbook_merge(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Three names, of which the first two must be given; now_serial may be left out.
  static const Signature signature{"Workbook.merge()", kRangeNames, 3, 2, 2};
  return sheet_call(self, args, kwargs, signature, true,
                    [](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const* bound,
                       std::optional<double> now_serial) -> PyObject* {
    const std::optional<model::CellRange> range = merge_range_arg(bound[1]);
    if (!range) return nullptr;
    // Both ends are part of the range, so equal corners mean one cell: "B2:B2" is refused here,
    // while "B2:C2" goes on to the commit.
    if (range->start.row == range->end.row && range->start.col == range->end.col) {
      return raise_message(PyExc_ValueError, "range " + model::format_range(*range) +
                                                 " is one cell: a merge spans two cells or more, such as \"A1:B2\"");
    }
    return commit_layout_edit(workbook, ops::Batch{ops::MergeCells{sheet, *range}}, now_serial, "merge");
  });
}

PyObject* workbook_unmerge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"Workbook.unmerge()", kRangeNames, 3, 2, 2};
  return sheet_call(self, args, kwargs, signature, true,
                    [](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const* bound,
                       std::optional<double> now_serial) -> PyObject* {
    const std::optional<model::CellRange> range = merge_range_arg(bound[1]);
    if (!range) return nullptr;
    const model::SheetModel& stored = workbook.model.sheets[sheet];
    // The first pass wants a merge on exactly these cells and puts the stored merge in the op.
    // Returning from inside the loop matters: the commit may change the very list being walked.
    for (const model::CellRange& merge : stored.merges) {
      if (same_cells(merge, *range)) {
        return commit_layout_edit(workbook, ops::Batch{ops::UnmergeCells{sheet, merge}}, now_serial, "unmerge");
      }
    }
    // Only the refusals below need the name. It is a new reference, so each of the two ways out
    // releases it after formatting its message.
    PyObject* name = sheet_name_object(stored.name);
    if (name == nullptr) return nullptr;
    // The second pass only picks the better message. With A1:C3 merged, unmerging A1:B2 matches
    // nothing exactly but meets that merge, so the error names A1:C3 as the range to pass. Of
    // several overlapping merges, the first stored one is named.
    for (const model::CellRange& merge : stored.merges) {
      if (ranges_meet(merge, *range)) {
        const std::string shown = model::format_range(merge);
        PyErr_Format(PyExc_ValueError,
                     "range %s is not a merged range of sheet %R: it overlaps the merge %s, which unmerge takes "
                     "whole; call unmerge(%R, \"%s\")",
                     model::format_range(*range).c_str(), name, shown.c_str(), name, shown.c_str());
        Py_DECREF(name);
        return nullptr;
      }
    }
    // Reached when no merge touches the range at all, so there is none to suggest.
    PyErr_Format(PyExc_ValueError,
                 "range %s is not a merged range of sheet %R: unmerge takes a merge whole, as merged_ranges lists "
                 "them",
                 model::format_range(*range).c_str(), name);
    Py_DECREF(name);
    return nullptr;
  });
}

PyObject* workbook_set_column_width(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "column", "width", "now_serial"};
  static const Signature signature{"Workbook.set_column_width()", names, 4, 3, 3};
  // Op appears in no parameter and cannot be deduced, and as it follows Position in the template
  // list, Position has to be spelled out too.
  return sized_edit<decltype(&column_position_arg), ops::SetColumnWidth>(
      self, args, kwargs, signature, column_position_arg, model::kMaxColumnWidth, "characters", "set_column_width");
}

PyObject* workbook_set_row_height(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "row", "height", "now_serial"};
  static const Signature signature{"Workbook.set_row_height()", names, 4, 3, 3};
  return sized_edit<decltype(&row_position_arg), ops::SetRowHeight>(
      self, args, kwargs, signature, row_position_arg, model::kMaxRowHeight, "points", "set_row_height");
}

PyObject* workbook_freeze_panes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "cell", "now_serial"};
  static const Signature signature{"Workbook.freeze_panes()", names, 3, 2, 2};
  return sheet_call(self, args, kwargs, signature, true,
                    [](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const* bound,
                       std::optional<double> now_serial) -> PyObject* {
    // Left empty, this means no pane: None and "A1" both arrive at the commit that way and so
    // unfreeze.
    std::optional<model::FreezePane> pane;
    if (bound[1] != Py_None) {
      // The type is checked before parsing so that the TypeError can also mention None, which
      // unfreezes.
      if (!is_grid_arg(bound[1])) {
        raise_type_mismatch(bound[1], "str", "cell",
                            "cell is the first cell that scrolls, such as \"B2\" (row 1 and column A stay), or "
                            "None to unfreeze");
        return nullptr;
      }
      std::optional<model::CellRef> cell = parse_cell_arg(bound[1], "cell");
      if (!cell) return nullptr;
      // The zero-based row and column also serve as the counts of lines that stay: "B2" is row 1,
      // column 1, so one row and one column are frozen, and "A3" freezes two rows and no column.
      cell->abs_row = cell->abs_col = false;
      // Nothing above or left of A1 stays put: freezing there is no pane.
      if (cell->row != 0 || cell->col != 0) pane = model::FreezePane{cell->row, cell->col, *cell};
    }
    return commit_layout_edit(workbook, ops::Batch{ops::SetFreezePane{sheet, pane}}, now_serial, "freeze_panes");
  });
}

PyObject* workbook_column_width(PyObject* self, PyObject* args, PyObject* kwargs) {
  return sized_line(self, args, kwargs, "Workbook.column_width()", "column", column_position_arg,
                    &model::SheetModel::col_widths);
}

PyObject* workbook_row_height(PyObject* self, PyObject* args, PyObject* kwargs) {
  return sized_line(self, args, kwargs, "Workbook.row_height()", "row", row_position_arg,
                    &model::SheetModel::row_heights);
}

PyObject* workbook_frozen_cell(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet"};
  static const Signature signature{"Workbook.frozen_cell()", names, 1, 1, 1};
  return sheet_call(self, args, kwargs, signature, false,
                    [](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const*,
                       std::optional<double>) -> PyObject* {
    const std::optional<model::FreezePane>& pane = workbook.model.sheets[sheet].freeze_pane;
    // A stored pane that holds back neither rows nor columns reads as None, just like no pane.
    if (!pane || (pane->rows == 0 && pane->cols == 0)) Py_RETURN_NONE;
    // Turns the counts back into the first scrolling cell, the reverse of freeze_panes: one row
    // and one column give "B2".
    return text_object(model::format_cell_ref(model::CellRef{pane->rows, pane->cols, false, false}));
  });
}

}  // namespace cmx::pyext
