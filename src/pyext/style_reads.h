// Workbook.style and number_format: how one cell looks, in set_style's words.
#pragma once
#include <Python.h>

namespace cmx::pyext {

PyObject* workbook_style(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_number_format(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace cmx::pyext
