// Conversion of Python arguments into engine values. Each converter returns
// nothing with a Python exception set when the argument is refused.
#pragma once
#include <Python.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "model/address.h"
#include "model/workbook.h"

namespace cmx::pyext {

// A sheet name (first case-insensitive match) or an index below the count.
std::optional<uint32_t> resolve_sheet_arg(const model::WorkbookModel& workbook, PyObject* sheet);
// A str or a tuple: the forms a cell or range argument comes in, checked
// before anything else is converted.
bool is_grid_arg(PyObject* object);
// Address and range texts: ASCII letters upper-cased, then parsed in the grid.
// A cell is also taken as a (row, column) tuple of ints from 1, and a range
// as a tuple of two such corners. `name` is the parameter a refusal names.
std::optional<model::CellRef> parse_cell_arg(PyObject* address, const char* name = "address");
std::optional<model::CellRange> parse_range_arg(PyObject* range);
// The same, with the corners kept as written (start may lie below or right
// of end) for callers that refuse such a range.
std::optional<model::CellRange> parse_range_as_written_arg(PyObject* range);
// A `str`; `name` is the parameter the refusal names; `fix` says what it
// takes where the parameter's own words do not fit (an item of a list).
std::optional<std::string_view> text_arg(PyObject* object, const char* name, const char* fix = nullptr);
// None or absent → no value (outer optional holds); else as text_arg.
std::optional<std::optional<std::string>> optional_text_arg(PyObject* object, const char* name);
// `bytes` or a subclass only; the view reads the object in place.
std::optional<std::string_view> bytes_arg(PyObject* object, const char* name);
// None or absent → no value (outer optional holds); refused → outer empty.
std::optional<std::optional<double>> optional_number_arg(PyObject* object, const char* name);
// Absent → false; else exactly `bool`, or numpy's boolean scalar through its
// __bool__.
std::optional<bool> flag_arg(PyObject* object, const char* name);
// A `str` or os.PathLike giving one, in the file-system encoding.
std::optional<std::string> path_arg(PyObject* object, const char* name);

// "'{type}' object is not an instance of '{expected}'", then what the
// argument takes (`fix`, or the parameter's own words), with the note.
void raise_type_mismatch(PyObject* object, const char* expected, const char* name, const char* fix = nullptr);
// What the parameter `name` takes, in a newcomer's words ("value is the
// cell's input as typed, a str such as \"5\" ..."), or what a value of
// `expected` type is.
std::string argument_fix(const char* name, const char* expected);
// Adds ": {fix}" to the interpreter's own TypeError, ValueError or
// OverflowError pending for argument `name`, and the note naming it.
void explain_argument_error(const char* name, const char* fix = nullptr);


// Owns one reference.
class OwnedRef {
 public:
  explicit OwnedRef(PyObject* object = nullptr) : object_(object) {}
  OwnedRef(OwnedRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  ~OwnedRef() { Py_XDECREF(object_); }
  PyObject* get() const { return object_; }
  // Hands the reference over.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_;
};

// The UTF-8 of a `str` holding JSON text for the engine's JSON reader. A
// lone surrogate, which UTF-8 cannot carry, travels as the three bytes that
// would spell it, so that the reader refuses the text as malformed at its
// place, as it does any other undecodable text, rather than the codec
// raising its own error. The view lives as long as this object and `object`.
class JsonText {
 public:
  std::optional<std::string_view> read(PyObject* object, const char* name);

 private:
  OwnedRef spelled_;
};

// What a sequence of tuples is for: its argument's name, the tuples' shape
// as messages show it ("(address, value)") and an example, and the call and
// its cap on the number of items.
struct TupleSequence {
  const char* name;
  Py_ssize_t arity;
  const char* shape;
  // A list of one such tuple, as a refusal shows it: [("A1", "5")].
  const char* example;
  const char* call;
  size_t max_items;
};

// A sequence that is not a `str`, iterated, whose items are tuples of exactly
// `arity` members; the tuples in order. More than `max_items` raise
// RangeError before an item is converted, where the sequence tells its length.
std::optional<std::vector<OwnedRef>> tuple_sequence_arg(PyObject* object, const TupleSequence& wanted);

}  // namespace cmx::pyext
