// Workbook methods for a sheet's layout: merges, column widths, row heights
// and frozen panes, with the getters that read the last three back.
#pragma once
#include <Python.h>

namespace cmx::pyext {

PyObject* workbook_merge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_unmerge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_set_column_width(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_set_row_height(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_freeze_panes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_column_width(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_row_height(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_frozen_cell(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace cmx::pyext
