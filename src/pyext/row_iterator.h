// Workbook.iter_rows: a range's values handed out one row at a time, with
// memory bounded by a block of rows rather than by the range.
#pragma once
#include <Python.h>

namespace cmx::pyext {

PyObject* workbook_iter_rows(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace cmx::pyext
