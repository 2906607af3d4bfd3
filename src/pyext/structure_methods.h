// Workbook methods that insert and delete rows and columns and add, rename
// and remove sheets, each one undo step whose references follow the edit.
#pragma once
#include <Python.h>

namespace cmx::pyext {

PyObject* workbook_insert_rows(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_delete_rows(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_insert_columns(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_delete_columns(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_add_sheet(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_rename_sheet(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_remove_sheet(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace cmx::pyext
