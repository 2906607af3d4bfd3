// values(), formulas() and used_range(): Python rows built straight from a sheet's cell map.
#include "pyext/bulk_reads.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash_tables.h"
#include "model/cell_source.h"
#include "model/display_text.h"
#include "model/number_format.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/cell_objects.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "pyext/workbook.h"

namespace cmx::pyext {
namespace {

// The sheet and the range a read covers; no range when the sheet is empty.
struct ReadTarget {
  uint32_t sheet = 0;
  // A range passed by the caller is kept even on an empty sheet, which then reads as rows of None.
  std::optional<model::CellRange> range;
};

// The sheet is resolved first, since the default range depends on it; an unknown sheet is thus
// reported before a malformed range text.
std::optional<ReadTarget> read_target(const model::WorkbookModel& model, PyObject* sheet, PyObject* range) {
  const std::optional<uint32_t> index = resolve_sheet_arg(model, sheet);
  if (!index) return std::nullopt;
  if (range == nullptr || range == Py_None) return ReadTarget{*index, model::sheet_used_range(model.sheets[*index])};
  const std::optional<model::CellRange> parsed = parse_range_arg(range);
  if (!parsed) return std::nullopt;
  return ReadTarget{*index, *parsed};
}

bool within_read_cap(const model::CellRange& range) {
  // Both ends are inclusive, hence the + 1, and 64 bits keep the product of a huge range from
  // wrapping below the cap. The end must not lie before the start.
  const uint64_t rows = uint64_t{range.end.row} - range.start.row + 1;
  const uint64_t cols = uint64_t{range.end.col} - range.start.col + 1;
  if (rows * cols <= kMaxReadCells) return true;
  // The first rows that fit, as a range to pass instead.
  const auto fit = static_cast<uint32_t>(kMaxReadCells / cols);
  // With 1,024 columns, 16,384 rows fit; a range starting at row index 0 is then cut to end at
  // index 16,383.
  const model::CellRange part{range.start, model::CellRef{range.start.row + fit - 1, range.end.col, false, false}};
  raise_module_error(ModuleError::Range, "range " + model::format_range(range) + " holds " + std::to_string(rows) +
                                             "x" + std::to_string(cols) + " cells, more than the " +
                                             std::to_string(kMaxReadCells) + " one read answers; read it in parts, "
                                             "such as range=\"" + model::format_range(part) + "\"");
  return false;
}

// One list per row of `range`, each holding `object_of(cell)` for a stored
// cell (null: None) and None for an absent one. The cells are walked once
// in key order; a range narrower than the sheet seeks each row's start.
template <typename ObjectOf>
PyObject* rows_of(const model::CellMap& cells, const model::CellRange& range, ObjectOf&& object_of) {
  const uint32_t first_col = range.start.col;
  const uint32_t last_col = range.end.col;
  const auto width = static_cast<Py_ssize_t>(last_col - first_col + 1);
  OwnedRef rows(PyList_New(static_cast<Py_ssize_t>(range.end.row - range.start.row + 1)));
  if (rows.get() == nullptr) return nullptr;
  // The first stored cell at or after the range's corner. From here the iterator only moves
  // forward.
  auto it = cells.lower_bound(model::CellKey{range.start.row, first_col});
  // The loop ends by the break after the last row, so `row` is never stepped past the range.
  for (uint32_t row = range.start.row;; ++row) {
    // Walking off the previous row can land on a cell left of the range: for columns C to D, a
    // cell in A is skipped by seeking C of this row.
    if (it != cells.end() && it->first.row == row && it->first.col < first_col) {
      it = cells.lower_bound(model::CellKey{row, first_col});
    }
    PyObject* line = PyList_New(width);
    if (line == nullptr) return nullptr;
    // `rows` owns the line from here on, so the error returns below free it together with the
    // outer list.
    PyList_SetItem(rows.get(), static_cast<Py_ssize_t>(row - range.start.row), line);
    Py_ssize_t filled = 0;
    for (; it != cells.end() && it->first.row == row && it->first.col <= last_col; ++it) {
      const auto at = static_cast<Py_ssize_t>(it->first.col - first_col);
      // Fills the gap before a stored cell: with cells only at offsets 1 and 3, offsets 0 and 2
      // become None.
      for (; filled < at; ++filled) PyList_SetItem(line, filled, Py_NewRef(Py_None));
      PyObject* object = object_of(it->second);
      if (object == nullptr) {
        // Null from `object_of` has two meanings: with a Python error pending the read fails,
        // without one the cell shows as None.
        if (PyErr_Occurred() != nullptr) return nullptr;
        object = Py_NewRef(Py_None);
      }
      PyList_SetItem(line, filled++, object);
    }
    for (; filled < width; ++filled) PyList_SetItem(line, filled, Py_NewRef(Py_None));
    if (row == range.end.row) break;
    // The iterator still stands in this row when cells lie right of the range; one seek passes
    // them all.
    if (it != cells.end() && it->first.row == row) it = cells.lower_bound(model::CellKey{row + 1, first_col});
  }
  return rows.release();
}

// The arguments every bulk read takes: sheet and range, bound and converted.
struct BulkRead {
  // Held as long as this struct lives, so the shared borrow covers every use of `model`. Callers
  // keep the struct until their rows are built.
  std::optional<session::BorrowFlag::Guard> guard;
  const model::WorkbookModel* model = nullptr;
  ReadTarget target;
};

// Nothing is returned only with the work refused: first the borrow, then the range's type, the
// sheet, the range's text and last the cap.
std::optional<BulkRead> bind_bulk_read(PyObject* self, PyObject* sheet, PyObject* range) {
  BulkRead read{take_shared(self)};
  if (!read.guard) return std::nullopt;
  if (range != nullptr && range != Py_None && !is_grid_arg(range)) {
    raise_type_mismatch(range, "str", "range", "range is an A1 range text, such as \"A1:C3\", or None for the used range");
    return std::nullopt;
  }
  read.model = &session_of(self).model;
  std::optional<ReadTarget> target = read_target(*read.model, sheet, range);
  if (!target) return std::nullopt;
  // The cap holds for the used range too, so omitting the range does not get a larger read.
  if (target->range && !within_read_cap(*target->range)) return std::nullopt;
  read.target = *target;
  return read;
}

}  // namespace

PyObject* workbook_values(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "range", "dates"};
  // Three names, two of them positional and one required: `dates` comes by keyword only.
  static const Signature signature{"Workbook.values()", names, 3, 2, 1};
  PyObject* bound[3];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const std::optional<bool> dates = flag_arg(bound[2], "dates");
  if (!dates) return nullptr;
  std::optional<BulkRead> read = bind_bulk_read(self, bound[0], bound[1]);
  if (!read) return nullptr;
  // Only an empty sheet read without a range gets here, and it answers an empty list rather than
  // one empty row.
  if (!read->target.range) return PyList_New(0);
  const model::WorkbookModel& model = *read->model;
  CellObjects objects(model, *dates, /*bounded_texts=*/false);
  if (!objects.ready()) return nullptr;
  // One converter, captured by reference, serves every cell of the read.
  auto object_of = [&](const model::SheetCell& cell) { return objects.of(cell); };
  return rows_of(model.sheets[read->target.sheet].cells, *read->target.range, object_of);
}

PyObject* workbook_formulas(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "range"};
  static const Signature signature{"Workbook.formulas()", names, 2, 2, 1};
  PyObject* bound[2];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  std::optional<BulkRead> read = bind_bulk_read(self, bound[0], bound[1]);
  if (!read) return nullptr;
  if (!read->target.range) return PyList_New(0);
  auto object_of = [](const model::SheetCell& cell) -> PyObject* {
    // A cell without a formula gives null with no error set, which rows_of turns into None, so
    // constants and absent cells look alike in the result.
    return cell.formula ? text_object(cell.formula->view()) : nullptr;
  };
  return rows_of(read->model->sheets[read->target.sheet].cells, *read->target.range, object_of);
}

PyObject* workbook_used_range(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet"};
  static const Signature signature{"Workbook.used_range()", names, 1, 1, 1};
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  // The guard stays in scope until the text is built, as the sheet is read through `model` up to
  // there.
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const model::WorkbookModel& model = session_of(self).model;
  const std::optional<uint32_t> index = resolve_sheet_arg(model, bound[0]);
  if (!index) return nullptr;
  const std::optional<model::CellRange> used = model::sheet_used_range(model.sheets[*index]);
  // An empty sheet has no range to name, so the answer is None rather than an empty text.
  if (!used) Py_RETURN_NONE;
  return text_object(model::format_range(*used));
}

}  // namespace cmx::pyext
