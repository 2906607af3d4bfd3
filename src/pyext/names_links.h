// Workbook.defined_names, define_name, remove_name, hyperlinks and
// set_hyperlink: the workbook's names and a sheet's links, read and edited
// as one undo step each.
#pragma once
#include <Python.h>

namespace cmx::pyext {

PyObject* workbook_defined_names(PyObject* self, PyObject* unused);
PyObject* workbook_define_name(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_remove_name(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_hyperlinks(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_set_hyperlink(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace cmx::pyext
