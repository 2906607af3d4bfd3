// Grid positions, counts and sizes of the structural methods, and their commit.
#include "pyext/structure_edits.h"

#include <cmath>
#include <string>
#include <utility>

#include "base/number_text.h"
#include "base/unicode.h"
#include "model/address.h"
#include "pyext/arguments.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "session/range_ops.h"
#include "session/validation.h"

namespace cmx::pyext {
namespace {

// An int that is not a bool: its value, one past any bound when it does not
// fit (so the range check refuses it), and the caller's digits for the
// message that does.
struct WholeNumber {
  long long value = 0;
  std::string shown;
};

// An empty return means the Python error is already set, so callers just return. Bools need their
// own test because Python's bool is a subclass of int: without it True would pass as 1. A missing
// argument is reported as if None had been given.
std::optional<WholeNumber> whole_number_arg(PyObject* object, const char* name, const char* fix) {
  if (object == nullptr || PyBool_Check(object) || !PyLong_Check(object)) {
    raise_type_mismatch(object == nullptr ? Py_None : object, "int", name, fix);
    return std::nullopt;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  // -1 is both a real value and the failure return, so only a pending exception tells them apart.
  // An int that is merely too big sets overflow to 1 or -1 and raises nothing.
  if (value == -1 && PyErr_Occurred() != nullptr) return std::nullopt;
  if (overflow == 0) return WholeNumber{value, std::to_string(value)};
  WholeNumber number{overflow > 0 ? static_cast<long long>(model::MAX_ROWS) * 2 : -1, {}};
  OwnedRef digits(PyObject_Str(object));
  Py_ssize_t size = 0;
  const char* text = digits.get() != nullptr ? PyUnicode_AsUTF8AndSize(digits.get(), &size) : nullptr;
  if (text != nullptr) {
    // Copied because the UTF-8 buffer belongs to the str object that digits releases on return.
    number.shown.assign(text, static_cast<size_t>(size));
  } else {
    // Past the interpreter's limit on the digits an int may show.
    PyErr_Clear();
    number.shown = overflow > 0 ? "(an int too long to show)" : "(a negative int too long to show)";
  }
  return number;
}

// Here first is the zero-based position the count starts from, and line is both the word used in
// messages and the switch between row numbers and column letters. A missing count means 1, but an
// explicit None is not null and is refused as a wrong type.
std::optional<uint32_t> count_arg(PyObject* object, uint32_t first, uint32_t limit, const char* line) {
  if (object == nullptr) return 1;
  const std::string fix = std::string("count is how many ") + line + "s, an int of at least 1";
  const std::optional<WholeNumber> count = whole_number_arg(object, "count", fix.c_str());
  if (!count) return std::nullopt;
  const long long room = static_cast<long long>(limit) - first;
  if (count->value < 1 || count->value > room) {
    // Turns the zero-based position back into what the caller sees: 4 is row 5, or column E.
    const std::string from = std::string(line) == "row" ? std::to_string(first + 1) : model::column_letters(first);
    raise_module_error(ModuleError::Range, "count " + count->shown + " is out of range: from " + line +
                                               " " + from + " to the sheet's edge, count runs from 1 to " +
                                               std::to_string(room));
    return std::nullopt;
  }
  return static_cast<uint32_t>(count->value);
}

}  // namespace

std::optional<uint32_t> row_position_arg(PyObject* object, const char* name) {
  const std::string fix = std::string(name) + " is a row number as shown at the sheet's edge, 1 for the first";
  const std::optional<WholeNumber> row = whole_number_arg(object, name, fix.c_str());
  if (!row) return std::nullopt;
  // The check must come before the conversion below, where 0 minus 1 would wrap to a huge unsigned
  // row.
  if (row->value < 1 || row->value > model::MAX_ROWS) {
    raise_module_error(ModuleError::Range, std::string(name) + " " + row->shown +
                                               " is outside the sheet: rows count from 1 to " +
                                               std::to_string(model::MAX_ROWS));
    return std::nullopt;
  }
  return static_cast<uint32_t>(row->value - 1);
}

// Takes letters in either case or a one-based number, and gives the same zero-based index for
// both: "c", "C" and 3 all yield 2.
std::optional<uint32_t> column_position_arg(PyObject* object, const char* name) {
  const std::string takes = std::string(name) + " is a column's letters such as \"C\", or its number from 1 (A is 1)";
  if (object != nullptr && PyUnicode_Check(object)) {
    const std::optional<std::string_view> text = text_arg(object, name);
    if (!text) return std::nullopt;
    std::string letters(*text);
    // The letters test matters because a row digit is appended before parsing: "A1" would
    // otherwise become "A11" and pass as column A. Three letters are enough for the last column,
    // XFD.
    bool only_letters = !letters.empty() && letters.size() <= 3;
    for (char& c : letters) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      only_letters = only_letters && c >= 'A' && c <= 'Z';
    }
    // Borrows the cell parser by adding row 1, so "C" is read as "C1". Parsing an empty text gives
    // a failed result of the same type, which lets both cases share the error path. "XFE" passes
    // the letters test, so its refusal rests on the parser.
    auto parsed = only_letters ? model::parse_cell_ref(letters + "1") : model::parse_cell_ref("");
    if (!parsed) {
      PyObject* shown = PyObject_Repr(object);
      if (shown == nullptr) return std::nullopt;
      PyErr_Format(module_error_class(ModuleError::Range), "%s %U is not a column of the sheet: %s, A to XFD",
                   name, shown, takes.c_str());
      // PyErr_Format does not take over the reference, so each path that formats shown must
      // release it.
      Py_DECREF(shown);
      return std::nullopt;
    }
    return parsed.value().col;
  }
  const std::optional<WholeNumber> column = whole_number_arg(object, name, takes.c_str());
  if (!column) return std::nullopt;
  if (column->value < 1 || column->value > model::MAX_COLS) {
    raise_module_error(ModuleError::Range, std::string(name) + " " + column->shown +
                                               " is outside the sheet: columns count from 1 (A) to " +
                                               std::to_string(model::MAX_COLS) + " (XFD)");
    return std::nullopt;
  }
  return static_cast<uint32_t>(column->value - 1);
}

std::optional<uint32_t> row_count_arg(PyObject* object, uint32_t first) {
  return count_arg(object, first, model::MAX_ROWS, "row");
}

std::optional<uint32_t> column_count_arg(PyObject* object, uint32_t first) {
  return count_arg(object, first, model::MAX_COLS, "column");
}

// There are three outcomes: an empty outer optional means the error is set, an empty inner one
// means clear the size, and an inner value is the size to set. Callers must test the outer level
// first.
std::optional<std::optional<double>> size_arg(PyObject* object, const char* name, double max, const char* unit) {
  if (object == nullptr || object == Py_None) return std::optional<double>();
  const std::string takes = std::string(name) + " is a number from 0 to " + format_shortest(max) + " " +
                            unit + ", or None to clear it";
  if (PyBool_Check(object) || !(PyLong_Check(object) || PyFloat_Check(object))) {
    raise_type_mismatch(object, "float", name, takes.c_str());
    return std::nullopt;
  }
  const double value = PyFloat_AsDouble(object);
  // An int too large for a double raises here. A genuine -1.0 has no exception pending and goes on
  // to the range check, which refuses it.
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    explain_argument_error(name, takes.c_str());
    return std::nullopt;
  }
  // NaN compares false with both bounds, so only the finite test catches it.
  if (!std::isfinite(value) || value < 0 || value > max) {
    PyObject* shown = PyObject_Repr(object);
    if (shown == nullptr) return std::nullopt;
    PyErr_Format(PyExc_ValueError, "%s %U is out of range: %s", name, shown, takes.c_str());
    Py_DECREF(shown);
    note_argument(name);
    return std::nullopt;
  }
  return std::optional<double>(value);
}

// Pass the index of the sheet being renamed in renamed, or leave it empty for a new sheet. The
// name is checked for form first and for duplicates second.
std::optional<std::string> new_sheet_name_arg(const std::vector<model::SheetModel>& sheets, PyObject* object,
                                              const char* name, std::optional<uint32_t> renamed) {
  const char* rule = "a sheet name has 1 to 31 characters, none of * / : ? [ \\ ], and no apostrophe first or last";
  const std::string takes = std::string(name) + " is a str: " + rule;
  const std::optional<std::string_view> text = text_arg(object, name, takes.c_str());
  if (!text) return std::nullopt;
  if (!session::is_valid_sheet_name(*text)) {
    PyObject* shown = PyObject_Repr(object);
    if (shown == nullptr) return std::nullopt;
    // When one character is what cannot be saved, the message names that problem; otherwise it
    // falls back to the general rule.
    if (const std::optional<char32_t> bad = unicode::first_unsavable_character(*text)) {
      PyErr_Format(PyExc_ValueError, "%s %U is not a sheet name: it %s; remove that character (%s)", name, shown,
                   unicode::unsavable_character_text(*bad).c_str(), rule);
      Py_DECREF(shown);
      return std::nullopt;
    }
    PyErr_Format(PyExc_ValueError, "%s %U is not a sheet name: %s", name, shown, rule);
    Py_DECREF(shown);
    return std::nullopt;
  }
  const std::optional<uint32_t> holder = model::find_sheet_index_ci(sheets, *text);
  // A sheet may match its own name, so renaming "data" to "Data" is allowed. With renamed empty,
  // any holder compares unequal and the name is refused.
  if (holder && holder != renamed) {
    PyObject* shown = PyObject_Repr(object);
    if (shown == nullptr) return std::nullopt;
    PyObject* taken = sheet_name_object(sheets[*holder].name);
    if (taken != nullptr) {
      PyErr_Format(PyExc_ValueError,
                   "%s %U is taken by sheet %R: sheet names differ by more than letter case; choose another name",
                   name, shown, taken);
    }
    Py_XDECREF(taken);
    Py_DECREF(shown);
    return std::nullopt;
  }
  // Returns an owned copy, since the view does not keep its characters alive.
  return std::string(*text);
}

PyObject* commit_layout_edit(session::WorkbookSession& workbook, ops::Batch batch,
                             std::optional<double> now_serial, const char* method) {
  // Made before the edit, so running short of memory here returns with the workbook untouched.
  MutationSlot slot(workbook);
  if (!slot) return nullptr;
  // The lambda moves batch away, so it can be run only once.
  auto report =
      run_edit(workbook, [&] { return session::apply_range_operation(workbook, std::move(batch), now_serial); });
  if (!report) {
    const session::EngineError& error = report.error();
    if (error.kind == session::EngineErrorKind::CollaborativeStructureOperation) {
      // The shared document holds cells, styles and sizes only: the edit has
      // to be made where the workbook is not shared.
      return raise_module_error(
          ModuleError::Xlsx, session::engine_error_display(error) + ": " + method +
                     " changes what a collaborative workbook keeps fixed (its sheets, rows, columns, merges and "
                     "panes), which its peers could not follow; make the edit on a workbook opened with "
                     "Workbook.open, save it, and open the saved file collaboratively on every peer");
    }
    return raise_engine_error(error);
  }
  return slot.fill(std::move(report).value(), workbook);
}

}  // namespace cmx::pyext
