// Workbook.set_values, append and set_value: Python values written as values, one undo step.
#pragma once
#include <Python.h>

#include <cstddef>

namespace cmx::pyext {

// The most cells one set_values call writes: each holds its value, its undo
// record and its place in the recalculation while the call runs.
inline constexpr size_t kMaxWrittenCells = 1048576;

PyObject* workbook_set_values(PyObject* self, PyObject* args, PyObject* kwargs);
// Rows written from column A below the sheet's last used row.
PyObject* workbook_append(PyObject* self, PyObject* args, PyObject* kwargs);
// One value at one cell.
PyObject* workbook_set_value(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace cmx::pyext
