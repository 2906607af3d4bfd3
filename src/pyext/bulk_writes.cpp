// set_values(), append() and set_value(): Python values converted cell by cell into stored values, then
// written as one edit.
#include "pyext/bulk_writes.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "model/cell_limits.h"
#include "model/cell_source.h"
#include "model/display_text.h"
#include "model/number_format.h"
#include "model/style_interning.h"
#include "ops/error.h"
#include "ops/style_edits.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/date_values.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "pyext/structure_edits.h"
#include "pyext/workbook.h"
#include "session/rectangle_writes.h"
#include "session/typed_input.h"

namespace cmx::pyext {
namespace {

constexpr const char* kTakes = "takes int, float, bool, str, None, datetime, date or time values (numpy and pandas "
                               "scalars of those kinds too)";
constexpr const char* kRowsShape = "rows is a list of rows, each a list of values, such as [[1, \"a\"], [2, \"b\"]]";
// Integers past this have more digits than a cell's number keeps.
constexpr long long kExactIntegers = 9007199254740992;  // 2**53

// Which argument the values come from: "rows" (its items are named
// rows[i][j]) or "value" (one value, named so).
struct ValuesArgument {
  const char* name;
  const char* call;  // the method, as messages name it
};
constexpr ValuesArgument kValueArgument{"value", "set_value"};

// Scalars of numpy and pandas that the built-in checks do not place: numpy's
// boolean (which would pass as a number) and datetime64, and the missing
// values, which pass as nothing a cell holds.
enum class ForeignKind : uint8_t { Other, NumpyBool, NumpyDatetime, Missing };

// The kind of `type`, by its module and name; nothing with the error set.
std::optional<ForeignKind> foreign_kind(PyTypeObject* type) {
  OwnedRef name(PyType_GetName(type));
  if (name.get() == nullptr) return std::nullopt;
  OwnedRef module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (module.get() == nullptr) {
    PyErr_Clear();
    return ForeignKind::Other;
  }
  const auto is = [](PyObject* text, const char* wanted) {
    return PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, wanted) == 0;
  };
  if (is(module.get(), "numpy")) {
    if (is(name.get(), "bool") || is(name.get(), "bool_")) return ForeignKind::NumpyBool;
    if (is(name.get(), "datetime64")) return ForeignKind::NumpyDatetime;
    return ForeignKind::Other;
  }
  // pandas.NaT and pandas.NA, whatever module of pandas' own defines them.
  if (is(name.get(), "NaTType") || is(name.get(), "NAType")) {
    OwnedRef prefix(PyUnicode_Substring(module.get(), 0, 6));
    if (prefix.get() == nullptr) return std::nullopt;
    if (is(prefix.get(), "pandas")) return ForeignKind::Missing;
  }
  return ForeignKind::Other;
}

// A list or tuple is read in place; other sequences through the protocol.
PyObject* item_of(PyObject* sequence, Py_ssize_t index) {
  if (PyList_CheckExact(sequence)) return Py_XNewRef(PyList_GetItem(sequence, index));
  if (PyTuple_CheckExact(sequence)) return Py_XNewRef(PyTuple_GetItem(sequence, index));
  return PySequence_GetItem(sequence, index);
}

// The length of a sequence that is not a text; nothing with TypeError set.
std::optional<Py_ssize_t> sequence_length(PyObject* object, const std::string& what) {
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) || !PySequence_Check(object)) {
    raise_type_mismatch(object, "Sequence", "rows", (what + " must be a list or tuple: " + kRowsShape).c_str());
    return std::nullopt;
  }
  const Py_ssize_t length = PySequence_Size(object);
  if (length < 0) return std::nullopt;
  return length;
}

// Python values as cell contents, on the workbook's own styles: a date gets
// a date format where its cell shows none, interned once per style and kind.
class ValueConverter {
 public:
  // `area`: the cells the values go to; `argument`: where they come from.
  ValueConverter(session::WorkbookSession& session, uint32_t sheet, const model::CellRange& area,
                 ValuesArgument argument)
      : session_(session), sheet_(sheet), argument_(argument), mark_(model::style_table_lengths(session.model.styles)) {
    const model::SheetModel& target = session.model.sheets[sheet];
    model::CellRangeIter stored(area, target.cells);
    fresh_area_ = !model::cell_range_iter_next(stored);
    plain_lines_ = target.row_styles.empty() && target.column_styles.empty();
  }
  ValueConverter(const ValueConverter&) = delete;
  ValueConverter& operator=(const ValueConverter&) = delete;
  // The formats added for dates go again when the call does not stand.
  void roll_back() { model::rollback_stylesheet(session_.model.styles, mark_); }

  // Nothing with the Python error set.
  std::optional<model::SheetCell> convert(PyObject* value, model::CellRef cell, Py_ssize_t row, Py_ssize_t col) {
    if (value == Py_None) return cleared(cell);
    const auto typed_style = [&] { return input_style(cell, true); };
    if (PyBool_Check(value)) return model::SheetCell(model::CellValue::boolean(value == Py_True), {}, typed_style());
    if (PyFloat_Check(value)) {
      const std::optional<double> number = finite_number(PyFloat_AsDouble(value), value, row, col);
      if (!number) return std::nullopt;
      return model::SheetCell(model::CellValue::number(*number), {}, typed_style());
    }
    if (PyLong_Check(value)) return integer(value, cell, row, col);
    if (PyUnicode_Check(value)) return text(value, cell, row, col);
    if (!classes_loaded_) {
      if (!classes_.load()) return std::nullopt;
      classes_loaded_ = true;
    }
    const std::optional<ForeignKind> foreign = foreign_of(value);
    if (!foreign) return std::nullopt;
    switch (*foreign) {
      case ForeignKind::NumpyBool: {
        const int truth = PyObject_IsTrue(value);
        if (truth < 0) return std::nullopt;
        return model::SheetCell(model::CellValue::boolean(truth == 1), {}, typed_style());
      }
      case ForeignKind::NumpyDatetime:
        return numpy_datetime(value, cell, row, col);
      case ForeignKind::Missing:
        return missing(value, row, col);
      case ForeignKind::Other:
        break;
    }
    bool failed = false;
    if (const std::optional<DateKind> kind = date_kind(classes_, value, failed)) {
      return date(value, *kind, cell, row, col);
    }
    if (failed) return std::nullopt;
    // numpy's integers and floats and their like.
    if (PyIndex_Check(value)) {
      OwnedRef index(PyNumber_Index(value));
      if (index.get() == nullptr) return std::nullopt;
      return integer(index.get(), cell, row, col);
    }
    if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__float__")) {
      const double number = PyFloat_AsDouble(value);
      if (number == -1.0 && PyErr_Occurred() != nullptr) return std::nullopt;
      const std::optional<double> finite = finite_number(number, value, row, col);
      if (!finite) return std::nullopt;
      return model::SheetCell(model::CellValue::number(*finite), {}, typed_style());
    }
    PyObject* type_name = PyType_GetName(Py_TYPE(value));
    if (type_name == nullptr) return std::nullopt;
    PyErr_Format(PyExc_TypeError, "%s is a '%U', which a cell cannot hold: %s %s", position(row, col).c_str(),
                 type_name, argument_.call, kTakes);
    Py_DECREF(type_name);
    note_argument(argument_.name);
    return std::nullopt;
  }

 private:
  // "rows[i][j]", or "value" for the one value of set_value.
  std::string position(Py_ssize_t row, Py_ssize_t col) const {
    if (std::string_view(argument_.name) == kValueArgument.name) return "value";
    return "rows[" + std::to_string(row) + "][" + std::to_string(col) + "]";
  }

  // The kind of a value's type, looked up once per type.
  std::optional<ForeignKind> foreign_of(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (const auto found = foreign_.find(type); found != foreign_.end()) return found->second;
    const std::optional<ForeignKind> kind = foreign_kind(type);
    if (kind) foreign_.emplace(type, *kind);
    return kind;
  }

  // numpy's datetime64, through the datetime it stands for to the
  // microsecond (a date for a whole-day unit).
  std::optional<model::SheetCell> numpy_datetime(PyObject* value, model::CellRef cell, Py_ssize_t row,
                                                 Py_ssize_t col) {
    OwnedRef micros(PyObject_CallMethod(value, "astype", "s", "datetime64[us]"));
    if (micros.get() == nullptr) return std::nullopt;
    OwnedRef item(PyObject_CallMethod(micros.get(), "item", nullptr));
    if (item.get() == nullptr) return std::nullopt;
    if (item.get() == Py_None) return missing(value, row, col);
    bool failed = false;
    const std::optional<DateKind> kind = date_kind(classes_, item.get(), failed);
    if (failed) return std::nullopt;
    if (!kind) {
      raise_message(PyExc_ValueError, position(row, col) + " is a datetime64 outside the years 1 to 9999, which a "
                                                           "cell cannot hold as a date");
      note_argument(argument_.name);
      return std::nullopt;
    }
    return date(item.get(), *kind, cell, row, col);
  }

  // NaT and NA are no value a cell holds; None is the empty cell.
  std::optional<model::SheetCell> missing(PyObject* value, Py_ssize_t row, Py_ssize_t col) {
    PyObject* shown = PyObject_Repr(value);
    if (shown == nullptr) return std::nullopt;
    PyErr_Format(PyExc_ValueError,
                 "%s is %U, a missing value, which a cell cannot hold: write None for an empty cell (for a "
                 "DataFrame, df.astype(object).where(df.notna(), None))",
                 position(row, col).c_str(), shown);
    Py_DECREF(shown);
    note_argument(argument_.name);
    return std::nullopt;
  }

  // new_input_style, without its lookups where the area holds no cell and
  // the sheet no row or column format: every cell then takes none.
  std::optional<uint32_t> input_style(model::CellRef cell, bool inherit) const {
    if (fresh_area_ && (!inherit || plain_lines_)) return std::nullopt;
    return session::new_input_style(session_.model, sheet_, cell.row, cell.col, inherit);
  }

  // None and "" empty the cell's content; its own format stays.
  model::SheetCell cleared(model::CellRef cell) const {
    return model::SheetCell(model::CellValue(), {},
                            input_style(cell, false));
  }

  std::optional<double> finite_number(double number, PyObject* value, Py_ssize_t row, Py_ssize_t col) {
    if (std::isfinite(number)) return number;
    PyObject* shown = PyObject_Repr(value);
    if (shown == nullptr) return std::nullopt;
    PyErr_Format(PyExc_ValueError, "%s is %U, which a cell cannot hold: a cell number is finite; write None for an "
                 "empty cell", position(row, col).c_str(), shown);
    Py_DECREF(shown);
    note_argument(argument_.name);
    return std::nullopt;
  }

  std::optional<model::SheetCell> integer(PyObject* value, model::CellRef cell, Py_ssize_t row, Py_ssize_t col) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (number == -1 && overflow == 0 && PyErr_Occurred() != nullptr) return std::nullopt;
    if (overflow != 0 || number > kExactIntegers || number < -kExactIntegers) {
      raise_message(PyExc_ValueError, position(row, col) +
                                          " is an int past 2**53, more digits than a cell's number keeps; write "
                                          "str(value) to keep every digit as text, or float(value) to round it");
      note_argument(argument_.name);
      return std::nullopt;
    }
    return model::SheetCell(model::CellValue::number(static_cast<double>(number)), {},
                            input_style(cell, true));
  }

  std::optional<model::SheetCell> text(PyObject* value, model::CellRef cell, Py_ssize_t row, Py_ssize_t col) {
    const Py_ssize_t length = PyUnicode_GetLength(value);
    if (length < 0) return std::nullopt;
    if (length == 0) return cleared(cell);
    if (static_cast<size_t>(length) > model::kMaxCellTextChars) {
      raise_message(PyExc_ValueError, position(row, col) + " holds " + std::to_string(length) +
                                          " characters, more than the 32,767 a cell holds; split the text");
      note_argument(argument_.name);
      return std::nullopt;
    }
    // The same str object (a column of one label) is one stored text.
    const auto [at, fresh] = texts_.try_emplace(value);
    if (fresh) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(value, &size);
      if (data == nullptr) {
        texts_.erase(at);
        note_argument(argument_.name);
        return std::nullopt;
      }
      at->second = SharedString(std::string_view(data, static_cast<size_t>(size)));
    }
    return model::SheetCell(model::CellValue::text(at->second), {},
                            input_style(cell, true));
  }

  std::optional<model::SheetCell> date(PyObject* value, DateKind kind, model::CellRef cell, Py_ssize_t row,
                                       Py_ssize_t col) {
    bool failed = false;
    const SerialOfDate serial = serial_of_date(value, kind, session_.model.date_system, failed);
    if (failed) return std::nullopt;
    if (!serial.serial) {
      raise_message(PyExc_ValueError, position(row, col) + " is " + serial.refusal);
      note_argument(argument_.name);
      return std::nullopt;
    }
    const std::optional<uint32_t> base = input_style(cell, true);
    const std::optional<std::optional<uint32_t>> style = date_style(base, kind);
    if (!style) return std::nullopt;
    return model::SheetCell(model::CellValue::number(*serial.serial), {}, *style);
  }

  // The style a date of `kind` shows in a cell of style `base`: the same
  // where it already shows numbers as dates, else with the kind's format.
  std::optional<std::optional<uint32_t>> date_style(std::optional<uint32_t> base, DateKind kind) {
    model::StyleSheet& styles = session_.model.styles;
    const uint64_t key = (base ? uint64_t{*base} + 1 : 0) << 2 | static_cast<uint64_t>(kind);
    if (const auto found = date_styles_.find(key); found != date_styles_.end()) return found->second;
    std::optional<uint32_t> style = base;
    const model::ParsedNumberFormat shown = model::parse_format_cached(model::cell_format_code(styles, base));
    if (!shown.section(0).has_date_token()) {
      // A cell without a style shows the workbook's normal format: the date
      // keeps its typeface, size and colour.
      const std::optional<uint32_t> start = base || !styles.first_format_is_plain ? base : std::optional<uint32_t>(0);
      model::CellFormat format = model::resolve_cell_format(styles, start);
      // A time alone has its built-in format; dates take the text every reader shows alike.
      if (kind == DateKind::Time) {
        format.number_format = model::BuiltinNumFmt{21};
      } else {
        format.number_format = model::CustomPattern{date_format_code(kind)};
      }
      auto interned = ops::intern_cell_format(styles, format);
      if (!interned) {
        raise_message(PyExc_ValueError, ops::ops_error_message(interned.error()) +
                                            std::string(": no date format can be added for the dates in ") + argument_.name);
        note_argument(argument_.name);
        return std::nullopt;
      }
      style = interned.value();
    }
    date_styles_.emplace(key, style);
    return style;
  }

  session::WorkbookSession& session_;
  uint32_t sheet_;
  ValuesArgument argument_;
  model::StyleTableLengths mark_;
  DateClasses classes_;
  bool classes_loaded_ = false;
  bool fresh_area_ = false;
  bool plain_lines_ = false;
  cmx::FlatHashMap<PyObject*, SharedString> texts_;
  cmx::FlatHashMap<uint64_t, std::optional<uint32_t>> date_styles_;
  cmx::FlatHashMap<PyTypeObject*, ForeignKind> foreign_;
};

// The rows' shape: every row a sequence as long as the first; at most
// kMaxWrittenCells cells, counted before any value is read.
struct RowsShape {
  Py_ssize_t rows = 0;
  Py_ssize_t cols = 0;
  std::vector<OwnedRef> lines;
};

std::optional<RowsShape> rows_shape(PyObject* rows, const char* call) {
  RowsShape shape;
  const std::optional<Py_ssize_t> count = sequence_length(rows, "rows");
  if (!count) return std::nullopt;
  shape.rows = *count;
  shape.lines.reserve(static_cast<size_t>(*count));
  for (Py_ssize_t r = 0; r < *count; ++r) {
    OwnedRef line(item_of(rows, r));
    if (line.get() == nullptr) return std::nullopt;
    const std::optional<Py_ssize_t> width = sequence_length(line.get(), "rows[" + std::to_string(r) + "]");
    if (!width) return std::nullopt;
    if (r == 0) shape.cols = *width;
    if (static_cast<uint64_t>(*count) * static_cast<uint64_t>(shape.cols) > kMaxWrittenCells) {
      raise_module_error(ModuleError::Range, "rows hold " + std::to_string(*count) + "x" + std::to_string(shape.cols) +
                                                 " values, more than the " + std::to_string(kMaxWrittenCells) +
                                                 " cells one " + call + " call writes; write them in parts");
      return std::nullopt;
    }
    if (*width != shape.cols) {
      raise_message(PyExc_ValueError, "rows[" + std::to_string(r) + "] holds " + std::to_string(*width) +
                                          " values where rows[0] holds " + std::to_string(shape.cols) +
                                          "; every row must hold as many (None for an empty cell)");
      note_argument("rows");
      return std::nullopt;
    }
    shape.lines.push_back(std::move(line));
  }
  return shape;
}

// Writes `rows` (bound, unconverted) from `corner` as one edit and answers
// its Mutation; `call` names the method in messages.
PyObject* write_rows(session::WorkbookSession& workbook, uint32_t sheet, model::CellRef corner, PyObject* rows,
                     std::optional<double> now_serial, const char* call) {
  const std::optional<RowsShape> shape = rows_shape(rows, call);
  if (!shape) return nullptr;
  const uint64_t last_row = uint64_t{corner.row} + static_cast<uint64_t>(shape->rows) - 1;
  const uint64_t last_col = uint64_t{corner.col} + static_cast<uint64_t>(shape->cols) - 1;
  if (shape->rows > 0 && shape->cols > 0 && (last_row >= model::MAX_ROWS || last_col >= model::MAX_COLS)) {
    return raise_module_error(
        ModuleError::Range,
        "rows of " + std::to_string(shape->rows) + "x" + std::to_string(shape->cols) + " values from " +
            model::format_cell_ref(model::CellRef{corner.row, corner.col, false, false}) +
            " would pass the sheet's edge (rows run to " + std::to_string(model::MAX_ROWS) + ", columns to " +
            model::column_letters(model::MAX_COLS - 1) + "); start higher or left, or write fewer");
  }

  const bool none = shape->rows == 0 || shape->cols == 0;
  const model::CellRange area{corner, none ? corner
                                           : model::CellRef{static_cast<uint32_t>(last_row),
                                                            static_cast<uint32_t>(last_col), false, false}};
  ValueConverter converter(workbook, sheet, area, ValuesArgument{"rows", call});
  ops::BlockCells contents;
  contents.reserve(static_cast<size_t>(shape->rows * shape->cols));
  for (Py_ssize_t r = 0; r < shape->rows; ++r) {
    PyObject* line = shape->lines[static_cast<size_t>(r)].get();
    // A row that changed its length since it was measured is refused too.
    if (PySequence_Size(line) != shape->cols) {
      converter.roll_back();
      return raise_message(PyExc_ValueError, "rows[" + std::to_string(r) + "] changed its length while it was read");
    }
    for (Py_ssize_t c = 0; c < shape->cols; ++c) {
      OwnedRef value(item_of(line, c));
      const model::CellRef cell{corner.row + static_cast<uint32_t>(r), corner.col + static_cast<uint32_t>(c), false,
                                false};
      std::optional<model::SheetCell> content =
          value.get() != nullptr ? converter.convert(value.get(), cell, r, c) : std::nullopt;
      if (!content) {
        converter.roll_back();
        return nullptr;
      }
      contents.emplace_back(model::CellKey{cell.row, cell.col}, std::move(*content));
    }
  }
  MutationSlot slot(workbook);
  if (!slot) {
    converter.roll_back();
    return nullptr;
  }
  auto report = run_edit(workbook, [&] {
    return session::set_cell_block(workbook, sheet, corner, static_cast<uint32_t>(shape->rows),
                                   static_cast<uint32_t>(shape->cols), std::move(contents), now_serial);
  });
  if (!report) {
    converter.roll_back();
    return raise_engine_error(report.error());
  }
  return slot.fill(std::move(report).value(), workbook);
}

}  // namespace

PyObject* workbook_set_values(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "top_left", "rows", "now_serial"};
  static const Signature signature{"Workbook.set_values()", names, 4, 3, 3};
  return sheet_call(self, args, kwargs, signature, true,
                    [&](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const* bound,
                        std::optional<double> now_serial) -> PyObject* {
    const std::optional<model::CellRef> corner = parse_cell_arg(bound[1], "top_left");
    if (!corner) return nullptr;
    return write_rows(workbook, sheet, *corner, bound[2], now_serial, "set_values");
  });
}

PyObject* workbook_append(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "rows", "now_serial"};
  static const Signature signature{"Workbook.append()", names, 3, 2, 2};
  return sheet_call(self, args, kwargs, signature, true,
                    [&](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const* bound,
                        std::optional<double> now_serial) -> PyObject* {
    // Below the last row anything is stored in (a styled empty cell counts, as
    // in used_range), from column A; an empty sheet starts at A1.
    const std::optional<model::CellRange> used = model::sheet_used_range(workbook.model.sheets[sheet]);
    const uint32_t first_row = used ? used->end.row + 1 : 0;
    if (first_row >= model::MAX_ROWS) {
      return raise_module_error(ModuleError::Range, "the sheet's last used row is " + std::to_string(model::MAX_ROWS) +
                                                        ", the last a sheet has: no row below it to append to; write "
                                                        "into rows above with set_values");
    }
    return write_rows(workbook, sheet, model::CellRef{first_row, 0, false, false}, bound[1], now_serial, "append");
  });
}

PyObject* workbook_set_value(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "address", "value", "now_serial"};
  static const Signature signature{"Workbook.set_value()", names, 4, 3, 3};
  return sheet_call(self, args, kwargs, signature, true,
                    [&](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const* bound,
                        std::optional<double> now_serial) -> PyObject* {
    const std::optional<model::CellRef> cell = parse_cell_arg(bound[1]);
    if (!cell) return nullptr;
    const model::CellRef at{cell->row, cell->col, false, false};
    ValueConverter converter(workbook, sheet, model::CellRange{at, at}, kValueArgument);
    std::optional<model::SheetCell> content = converter.convert(bound[2], at, 0, 0);
    if (!content) {
      converter.roll_back();
      return nullptr;
    }
    ops::BlockCells contents;
    contents.emplace_back(model::CellKey{at.row, at.col}, std::move(*content));
    MutationSlot slot(workbook);
    if (!slot) {
      converter.roll_back();
      return nullptr;
    }
    auto report = run_edit(workbook, [&] {
      return session::set_cell_block(workbook, sheet, at, 1, 1, std::move(contents), now_serial);
    });
    if (!report) {
      converter.roll_back();
      return raise_engine_error(report.error());
    }
    return slot.fill(std::move(report).value(), workbook);
  });
}

}  // namespace cmx::pyext
