// Workbook methods that read a whole range at once: values, formulas and
// used_range. Read bulk_reads.cpp for the walk over a sheet's cells.
#pragma once
#include <Python.h>

#include <cstddef>

namespace cmx::pyext {

// The most cells one values() or formulas() call answers: each costs a slot
// of a Python list at least, so a range of the whole grid is refused before
// anything is built.
inline constexpr size_t kMaxReadCells = 16777216;

PyObject* workbook_values(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_formulas(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_used_range(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace cmx::pyext
