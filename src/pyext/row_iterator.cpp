// iter_rows(): an iterator over a range's rows that builds a small block of
// rows under one shared borrow, then hands them out, so that neither the
// range's size nor a cap on it bounds what can be read.
#include "pyext/row_iterator.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "model/cell_source.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/cell_objects.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "pyext/workbook.h"

namespace cmx::pyext {
namespace {

// Cells one block holds at most: large enough that the borrow and the seek
// per block cost nothing beside the rows, small enough to stay in cache. The
// rows are fewer than the interpreter's 700 allocations that start a
// collection: a block of 1,024 rows set one off per block, which walked the
// block's lists and cost a tenth of the read.
constexpr uint64_t kBlockCells = 8192;
constexpr uint32_t kBlockRows = 256;

// Where a walk is and what it reads; lives as long as its iterator.
struct RowWalk {
  PyObject* workbook = nullptr;  // owned reference
  uint32_t sheet = 0;
  model::CellRange range{};
  uint32_t next_row = 0;  // the next row a block starts at
  bool done = false;
  // The workbook's revision when the walk began: a later edit refuses the
  // next row rather than mix rows of two workbooks.
  uint64_t revision = 0;
  std::unique_ptr<CellObjects> objects;
  OwnedRef block;        // the rows built and not yet handed out
  Py_ssize_t handed = 0;  // how many of `block` went out
};

struct RowsObject {
  PyObject_HEAD
  RowWalk* walk;
};

RowWalk& walk_of(PyObject* self) { return *reinterpret_cast<RowsObject*>(self)->walk; }

// Fills `line` (a new list of the range's width) with row `row`'s values,
// starting at `it` and leaving it past that row's last cell in the range.
bool fill_row(const model::CellMap& cells, model::CellMap::const_iterator& it, uint32_t row,
              const model::CellRange& range, CellObjects& objects, PyObject* line) {
  const uint32_t first_col = range.start.col;
  const uint32_t last_col = range.end.col;
  const auto width = static_cast<Py_ssize_t>(last_col - first_col + 1);
  if (it != cells.end() && it->first.row == row && it->first.col < first_col) {
    it = cells.lower_bound(model::CellKey{row, first_col});
  }
  Py_ssize_t filled = 0;
  for (; it != cells.end() && it->first.row == row && it->first.col <= last_col; ++it) {
    const auto at = static_cast<Py_ssize_t>(it->first.col - first_col);
    for (; filled < at; ++filled) PyList_SetItem(line, filled, Py_NewRef(Py_None));
    PyObject* object = objects.of(it->second);
    if (object == nullptr) {
      if (PyErr_Occurred() != nullptr) return false;
      object = Py_NewRef(Py_None);
    }
    PyList_SetItem(line, filled++, object);
  }
  for (; filled < width; ++filled) PyList_SetItem(line, filled, Py_NewRef(Py_None));
  return true;
}

// The next block of rows into walk.block, under the caller's borrow; false
// with the error set.
bool next_block(RowWalk& walk, const session::WorkbookSession& session) {
  const model::CellRange& range = walk.range;
  const uint64_t width = uint64_t{range.end.col} - range.start.col + 1;
  const uint64_t left = uint64_t{range.end.row} - walk.next_row + 1;
  const auto rows = static_cast<uint32_t>(std::min<uint64_t>({left, kBlockRows, std::max<uint64_t>(1, kBlockCells / width)}));
  OwnedRef block(PyList_New(rows));
  if (block.get() == nullptr) return false;
  const model::CellMap& cells = session.model.sheets[walk.sheet].cells;
  auto it = cells.lower_bound(model::CellKey{walk.next_row, range.start.col});
  for (uint32_t i = 0; i < rows; ++i) {
    const uint32_t row = walk.next_row + i;
    PyObject* line = PyList_New(static_cast<Py_ssize_t>(width));
    if (line == nullptr) return false;
    PyList_SetItem(block.get(), i, line);
    if (!fill_row(cells, it, row, range, *walk.objects, line)) return false;
    // The rest of the row lies right of the range: seek the next row's start.
    if (it != cells.end() && it->first.row == row) it = cells.lower_bound(model::CellKey{row + 1, range.start.col});
  }
  walk.block = std::move(block);
  walk.handed = 0;
  if (uint64_t{walk.next_row} + rows > range.end.row) {
    walk.done = true;
  } else {
    walk.next_row += rows;
  }
  return true;
}

PyObject* rows_next(PyObject* self) {
  RowWalk& walk = walk_of(self);
  const bool exhausted = walk.block.get() == nullptr || walk.handed == PyList_Size(walk.block.get());
  if (exhausted && walk.done) return nullptr;
  // Every row, built now or earlier in its block, is handed out only while
  // the workbook is as it was when the walk began.
  const auto guard = take_shared(walk.workbook);
  if (!guard) return nullptr;
  const session::WorkbookSession& session = session_of(walk.workbook);
  if (session.revision != walk.revision || walk.sheet >= session.model.sheets.size()) {
    // A refused walk stays refused: its rows would not follow the ones given.
    walk.done = true;
    walk.block = OwnedRef();
    return raise_message(PyExc_RuntimeError,
                         "the workbook changed while iter_rows read it; call iter_rows again after the edit, or "
                         "read every row first with list(book.iter_rows(...))");
  }
  if (exhausted) {
    walk.block = OwnedRef();
    if (!next_block(walk, session)) {
      walk.done = true;
      return nullptr;
    }
  }
  PyObject* line = PyList_GetItem(walk.block.get(), walk.handed++);
  return Py_NewRef(line);
}

PyObject* rows_iter(PyObject* self) { return Py_NewRef(self); }

void rows_dealloc(PyObject* self) {
  RowWalk* walk = reinterpret_cast<RowsObject*>(self)->walk;
  if (walk != nullptr) {
    Py_XDECREF(walk->workbook);
    delete walk;
  }
  free_instance(self);
}

PyType_Slot rows_slots[] = {
    {Py_tp_doc, const_cast<char*>("The rows of a range, one list of values at a time, from Workbook.iter_rows.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(rows_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(rows_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(unary_entry<rows_next>)},
    {0, nullptr},
};

PyType_Spec rows_spec = {"cindermantle_xlsx._Rows", sizeof(RowsObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, rows_slots};

PyObject* g_rows_type = nullptr;

}  // namespace

PyObject* workbook_iter_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "range", "dates"};
  static const Signature signature{"Workbook.iter_rows()", names, 3, 2, 1};
  PyObject* bound[3];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const std::optional<bool> dates = flag_arg(bound[2], "dates");
  if (!dates) return nullptr;
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  PyObject* const range_arg = bound[1];
  if (range_arg != nullptr && range_arg != Py_None && !is_grid_arg(range_arg)) {
    raise_type_mismatch(range_arg, "str", "range",
                        "range is an A1 range text, such as \"A1:C3\", its corners as (row, column) pairs from 1, "
                        "or None for the used range");
    return nullptr;
  }
  const session::WorkbookSession& session = session_of(self);
  const std::optional<uint32_t> sheet = resolve_sheet_arg(session.model, bound[0]);
  if (!sheet) return nullptr;
  std::optional<model::CellRange> range;
  if (range_arg == nullptr || range_arg == Py_None) {
    range = model::sheet_used_range(session.model.sheets[*sheet]);
  } else {
    range = parse_range_arg(range_arg);
    if (!range) return nullptr;
  }
  PyObject* type = type_once(g_rows_type, rows_spec);
  if (type == nullptr) return nullptr;
  auto walk = std::unique_ptr<RowWalk>(new (std::nothrow) RowWalk());
  if (walk == nullptr) return raise_out_of_memory();
  walk->objects = std::make_unique<CellObjects>(session.model, *dates, /*bounded_texts=*/true);
  if (!walk->objects->ready()) return nullptr;
  walk->sheet = *sheet;
  walk->revision = session.revision;
  if (range) {
    walk->range = *range;
    walk->next_row = range->start.row;
  } else {
    walk->done = true;  // an empty sheet has no rows
  }
  PyObject* rows = alloc_instance(type);
  if (rows == nullptr) return nullptr;
  walk->workbook = Py_NewRef(self);
  reinterpret_cast<RowsObject*>(rows)->walk = walk.release();
  return rows;
}

}  // namespace cmx::pyext
