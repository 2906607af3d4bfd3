// Workbook.new: an empty workbook made from nothing but its sheet names.
#pragma once
#include <Python.h>

namespace cmx::pyext {

PyObject* workbook_new(PyObject* unused, PyObject* args, PyObject* kwargs);

}  // namespace cmx::pyext
