// Converting Python arguments into engine values: sheets, cells, ranges, texts, bytes, numbers and paths.
#include "pyext/arguments.h"

#include <algorithm>
#include <cmath>

#include "base/echoed_text.h"
#include "pyext/errors.h"
#include "session/quoted_text.h"

namespace cmx::pyext {

namespace {

// The view points into the UTF-8 form that the str object itself keeps, so it is good only while
// that object lives. On failure the Python error stays set, a UnicodeEncodeError for a lone
// surrogate.
std::optional<std::string_view> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<size_t>(size));
}

// Changes the bytes a to z and nothing else, so "b7" becomes "B7" while multi-byte characters keep
// their bytes and the text keeps its length, whatever the locale.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The model decides "out of bounds" as soon as a column's letters pass XFD;
// a caller's text that is not shaped like a reference at all ("hello",
// "Sheet1!A1") is malformed.
model::AddrError argument_error(std::string_view upper, model::AddrError error) {
  // Other errors already say what is wrong; out of bounds is the one that may really be a text of
  // the wrong shape.
  if (error != model::AddrError::OutOfBounds) return error;
  const size_t colon = upper.find(':');
  const bool formed = colon == std::string_view::npos
                          ? model::has_cell_ref_form(upper)
                          : model::has_cell_ref_form(upper.substr(0, colon)) &&
                                model::has_cell_ref_form(upper.substr(colon + 1));
  // With a colon both sides must look like a cell, so a range with one malformed side is reported
  // as malformed rather than out of bounds.
  return formed ? error : model::AddrError::Malformed;
}

// "A:C" or "$2:5": the cells of whole columns or rows, as a range of cells
// ("A1:C1048576", "A2:XFD5"), or nothing when `upper` is not such a text.
std::optional<std::string> whole_lines_as_cells(std::string_view upper) {
  const size_t colon = upper.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Takes one side of the colon, drops a single leading "$" and accepts up to three letters or up
  // to seven digits, the lengths of "XFD" and "1048576".
  auto part = [](std::string_view side, bool letters) -> std::optional<std::string_view> {
    if (!side.empty() && side.front() == '$') side.remove_prefix(1);
    if (side.empty() || side.size() > (letters ? 3 : 7)) return std::nullopt;
    for (const char c : side) {
      if (letters ? (c < 'A' || c > 'Z') : (c < '0' || c > '9')) return std::nullopt;
    }
    return side;
  };
  const std::string_view left = upper.substr(0, colon);
  const std::string_view right = upper.substr(colon + 1);
  // Both sides must be of one kind. "$2:5" fails here because "2" is no letter, then passes as
  // digits below and gives "A2:XFD5"; a mix such as "A:5" fails both tests and gives nothing.
  if (const auto from = part(left, true), to = part(right, true); from && to) {
    return std::string(*from) + "1:" + std::string(*to) + std::to_string(model::MAX_ROWS);
  }
  if (const auto from = part(left, false), to = part(right, false); from && to) {
    return "A" + std::string(*from) + ":" + model::column_letters(model::MAX_COLS - 1) + std::string(*to);
  }
  return std::nullopt;
}

// The shape of a cell given by number: (row, column), both ints from 1.
constexpr const char* kPairShape = "a (row, column) pair of ints from 1, such as (7, 2) for B7";

// One member of a (row, column) pair, as a 0-based index below `limit`; its
// place and the fix in the message.
std::optional<uint32_t> pair_index(PyObject* pair, PyObject* member, const char* name, const char* axis,
                                   uint32_t limit) {
  // Raises with the whole pair shown, not just the bad member. If the pair's repr itself fails,
  // that error stands instead.
  const auto refuse = [&](PyObject* kind, const std::string& why) -> std::optional<uint32_t> {
    PyObject* shown = PyObject_Repr(pair);
    if (shown == nullptr) return std::nullopt;
    PyErr_Format(kind, "invalid cell %U in %s: %s; %s", shown, name, why.c_str(), kPairShape);
    Py_DECREF(shown);
    note_argument(name);
    return std::nullopt;
  };
  // bool is a subclass of int, so it is tested first; otherwise (True, 2) would be read as row 1,
  // column 2.
  if (Py_IS_TYPE(member, &PyBool_Type) || !PyLong_Check(member)) {
    return refuse(PyExc_TypeError, std::string("its ") + axis + " is not an int");
  }
  int overflow = 0;
  // An int too large for long long gives -1 with overflow set and no exception, so -1 means a
  // failure only when overflow is 0 and an error is pending.
  const long long number = PyLong_AsLongLongAndOverflow(member, &overflow);
  if (number == -1 && overflow == 0 && PyErr_Occurred() != nullptr) return std::nullopt;
  if (overflow != 0 || number < 1 || number > static_cast<long long>(limit)) {
    const std::string bounds = std::string(axis) + "s run from 1 to " + std::to_string(limit);
    // spelled is a view into this repr, so shown has to stay alive until the message is built.
    OwnedRef shown(PyObject_Repr(pair));
    const std::optional<std::string_view> spelled = shown.get() != nullptr ? utf8_of(shown.get()) : std::nullopt;
    if (!spelled) return std::nullopt;
    raise_module_error(ModuleError::Range, "invalid cell " + std::string(*spelled) + " in " + name + ": " + bounds +
                                               "; " + kPairShape);
    return std::nullopt;
  }
  // Callers count from 1 and the model from 0: the last row, 1048576, becomes 1048575, and 1048577
  // has been refused above. The check from 1 up keeps the subtraction from going below 0.
  return static_cast<uint32_t>(number - 1);
}

// (row, column) from 1, as a cell; nothing with the error set.
std::optional<model::CellRef> cell_of_pair(PyObject* pair, const char* name) {
  if (!PyTuple_Check(pair)) {
    raise_type_mismatch(pair, "tuple", name, (std::string(name) + " takes " + kPairShape).c_str());
    return std::nullopt;
  }
  // The size is settled before the items are fetched, so both PyTuple_GetItem calls below are in
  // range. They return borrowed references, which need no release.
  if (PyTuple_Size(pair) != 2) {
    raise_message(PyExc_ValueError, std::string(name) + " is a tuple of " + std::to_string(PyTuple_Size(pair)) +
                                        " items; it takes " + kPairShape);
    note_argument(name);
    return std::nullopt;
  }
  // The row is converted first, so a pair with two bad members is refused for its row.
  const std::optional<uint32_t> row = pair_index(pair, PyTuple_GetItem(pair, 0), name, "row", model::MAX_ROWS);
  if (!row) return std::nullopt;
  const std::optional<uint32_t> col = pair_index(pair, PyTuple_GetItem(pair, 1), name, "column", model::MAX_COLS);
  if (!col) return std::nullopt;
  return model::CellRef{*row, *col, false, false};
}

// ((row, column), (row, column)): two corners given by number.
std::optional<model::CellRange> range_of_pairs(PyObject* corners, const char* name, bool as_written) {
  // Testing the first item catches a single cell such as (1, 2) given as a range and shows both
  // accepted forms. A bad second corner is left to cell_of_pair, which describes it more closely.
  if (PyTuple_Size(corners) != 2 || !PyTuple_Check(PyTuple_GetItem(corners, 0))) {
    raise_type_mismatch(corners, "tuple", name,
                        (std::string(name) + " takes an A1 range text, such as \"A1:C3\", or two (row, column) "
                                             "pairs of ints from 1, such as ((1, 1), (3, 3))").c_str());
    return std::nullopt;
  }
  const std::optional<model::CellRef> first = cell_of_pair(PyTuple_GetItem(corners, 0), name);
  if (!first) return std::nullopt;
  const std::optional<model::CellRef> second = cell_of_pair(PyTuple_GetItem(corners, 1), name);
  if (!second) return std::nullopt;
  // Keeps the corners in the caller's order, so ((3, 3), (1, 1)) still starts at C3.
  if (as_written) return model::CellRange{*first, *second};
  // Rows and columns are ordered separately, so any two opposite corners will do: ((3, 1), (1, 3))
  // is (2, 0) and (0, 2) from 0, and becomes (0, 0) to (2, 2), that is A1:C3.
  return model::CellRange{model::CellRef{std::min(first->row, second->row), std::min(first->col, second->col)},
                          model::CellRef{std::max(first->row, second->row), std::max(first->col, second->col)}};
}

// Shared by cells and ranges given as text. parse sees the upper-case copy, so "b7" works, while
// the messages quote the text as the caller wrote it.
template <typename T, typename Parse>
std::optional<T> parse_grid_arg(PyObject* object, const char* name, const char* what, Parse parse) {
  const std::optional<std::string_view> text = text_arg(object, name);
  if (!text) return std::nullopt;
  const std::string upper = ascii_upper(*text);
  auto parsed = parse(upper);
  if (!parsed) {
    const model::AddrError reason = argument_error(upper, parsed.error());
    std::string message = std::string("invalid ") + what + " " + echoed_text(*text) + ": " +
                          std::string(model::addr_error_message(reason));
    // Tested before the other hints, so "Data!A:C" is told about its sheet first. The last "!"
    // splits the text, since a sheet name may hold one itself: "A!B!C1" gives sheet "A!B" and
    // "C1".
    if (const size_t bang = text->rfind('!'); bang != std::string_view::npos) {
      // "Data!A1": the sheet has an argument of its own.
      message += std::string("; the sheet is not part of the ") + name + ": pass sheet=" +
                 session::quote_echoed_text(text->substr(0, bang)) + " and " + name + "=" +
                 session::quote_echoed_text(text->substr(bang + 1));
    } else if (const std::optional<std::string> cells = whole_lines_as_cells(upper)) {
      // Offers the same cells in the form that is taken: "A:C" is answered with "A1:C1048576".
      message += std::string("; whole columns and rows are not taken: name their cells, ") + name + "=" +
                 session::quote_echoed_text(*cells);
    } else if (reason == model::AddrError::OutOfBounds) {
      message += "; rows run from 1 to " + std::to_string(model::MAX_ROWS) + " and columns from A to " +
                 model::column_letters(model::MAX_COLS - 1);
    } else {
      message += "; " + argument_fix(name, "str");
    }
    raise_module_error(ModuleError::Range, message);
    return std::nullopt;
  }
  return parsed.value();
}

// The names a caller could have meant, so that a typo is fixed without a
// second call; a workbook of very many sheets lists its first ones.
std::string sheet_list(const model::WorkbookModel& workbook) {
  // Caps the message: with 23 sheets the first 20 are named and " and 3 more" follows.
  constexpr size_t kShown = 20;
  std::string out = "; the sheets are ";
  for (size_t i = 0; i < workbook.sheets.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += session::quote_echoed_text(workbook.sheets[i].name);
  }
  if (workbook.sheets.size() > kShown) out += " and " + std::to_string(workbook.sheets.size() - kShown) + " more";
  return out;
}

// Both views point at string literals in the table below, so they never dangle. argument_fix finds
// an entry by the exact parameter name.
struct ParameterWords {
  std::string_view name;
  std::string_view takes;
};

// What each parameter takes, as a newcomer would be told it; parameters of
// one kind not listed get the words of their type.
constexpr ParameterWords kParameterWords[] = {
    {"address", "address is a cell's A1 text, such as \"B7\", or its (row, column) from 1, such as (7, 2)"},
    {"cell", "cell is a cell's A1 text, such as \"B2\", or its (row, column) from 1, such as (2, 2)"},
    {"range", "range is an A1 range text, such as \"A1:C3\", or its corners as (row, column) pairs from 1, such as "
              "((1, 1), (3, 3))"},
    {"top_left", "top_left is the A1 text of the first row's first cell, such as \"B2\", or its (row, column) "
                 "from 1, such as (2, 2)"},
    {"value", "value is the cell's input as typed, a str such as \"5\", \"TRUE\" or \"=A1*2\""},
    {"data", "data is the workbook file's bytes, such as pathlib.Path(\"book.xlsx\").read_bytes()"},
    {"path", "path is a str or a pathlib.Path"},
    {"update", "update is the bytes another replica's diff() or state_as_update() gave"},
    {"state_vector", "state_vector is the bytes another replica's state_vector() gave"},
    {"request", "request is JSON text, a str such as json.dumps(request)"},
    {"options", "options is JSON text, a str such as json.dumps(options) or \"{}\""},
    {"markdown_options", "markdown_options is JSON text, a str such as \"{}\""},
    {"content", "content is the JSON text a structured export gave"},
    {"now_serial", "now_serial is the current date and time as a serial number (days since 1899-12-30, such as "
                   "46000.5), or None"},
    {"font_size", "font_size is a size in points, such as 11"},
    {"underline", "underline is a word such as \"single\" or \"double\", \"none\" to take it away, or None"},
    {"scale", "scale is a positive number, such as 2"},
    {"client_id", "client_id is None, to draw one, or an int from 0 to 9007199254740991"},
    {"format", "format is a number format's name, such as \"percent\", or a pattern, such as \"0.00\""},
    {"agent_id", "agent_id is a str naming the agent, such as \"budget-bot\""},
    {"proposal_id", "proposal_id is the id of a Proposal that propose() returned"},
};

}  // namespace

// The parameter's own words win over those of its type, so expected is ignored for a listed name.
// For others, "float" gives "is a float", and a null or empty expected is taken as "str".
std::string argument_fix(const char* name, const char* expected) {
  const std::string_view wanted(name);
  for (const ParameterWords& words : kParameterWords) {
    if (words.name == wanted) return std::string(words.takes);
  }
  const std::string_view type(expected != nullptr ? expected : "");
  if (type == "bool") return std::string(name) + " is True or False";
  if (type == "bytes") return std::string(name) + " is a bytes object";
  if (type == "int") return std::string(name) + " is an int";
  return std::string(name) + " is a " + std::string(type.empty() ? "str" : type);
}

// expected is the type named in the message, and a fix replaces the words argument_fix would
// choose. The argument is noted last, once the exception is set.
void raise_type_mismatch(PyObject* object, const char* expected, const char* name, const char* fix) {
  const std::string takes = fix != nullptr ? std::string(fix) : argument_fix(name, expected);
  if (object == Py_None) {
    // None is named by its value, since its type name, NoneType, would tell a caller less.
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s': %s", expected, takes.c_str());
  } else {
    PyObject* type_name = PyType_GetName(Py_TYPE(object));
    // Reading the type's name failed with an error of its own, which is left to raise.
    if (type_name == nullptr) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s': %s", type_name, expected, takes.c_str());
    Py_DECREF(type_name);
  }
  note_argument(name);
}

// Expects an exception to be pending and puts the fix after its message, keeping its class and
// traceback. When the message cannot be rebuilt, the original exception is restored, so the caller
// still sees the first cause.
void explain_argument_error(const char* name, const char* fix) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Takes the three references over and clears the pending error, so Python calls can be made in
  // between; PyErr_Restore gives them back. Normalizing makes value a real instance, whose str is
  // the message.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // Only the plain built-in classes: their one argument is their message.
  const bool plain = type == PyExc_TypeError || type == PyExc_ValueError || type == PyExc_OverflowError;
  // The classes are compared by identity, so a subclass such as UnicodeDecodeError, whose
  // constructor takes more than a message, keeps its own text.
  PyObject* shown = plain && value != nullptr ? PyObject_Str(value) : nullptr;
  if (shown != nullptr) {
    const std::string takes = fix != nullptr ? std::string(fix) : argument_fix(name, nullptr);
    PyObject* amended = PyUnicode_FromFormat("%U: %s", shown, takes.c_str());
    Py_DECREF(shown);
    PyObject* replaced = amended != nullptr ? PyObject_CallFunctionObjArgs(type, amended, nullptr) : nullptr;
    Py_XDECREF(amended);
    if (replaced != nullptr) {
      if (traceback != nullptr) PyException_SetTraceback(replaced, traceback);
      Py_DECREF(value);
      // value now owns the new exception and the old one has been released, so exactly one of them
      // reaches PyErr_Restore.
      value = replaced;
    }
  }
  // Drops any error met while building the longer message, so that it cannot take the place of the
  // original.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  note_argument(name);
}

// Gives the sheet's index from 0, for a name or an index. Nothing means that an exception is set.
std::optional<uint32_t> resolve_sheet_arg(const model::WorkbookModel& workbook, PyObject* sheet) {
  // Tested before the int branch, which a bool would pass: True would otherwise pick the second
  // sheet.
  if (Py_IS_TYPE(sheet, &PyBool_Type)) {
    raise_message(PyExc_TypeError, "sheet must be a name (str) or an index (int), not bool");
    return std::nullopt;
  }
  if (PyUnicode_Check(sheet)) {
    if (const std::optional<std::string_view> name = utf8_of(sheet)) {
      if (const std::optional<uint32_t> index = model::find_sheet_index_ci(workbook.sheets, *name)) return index;
      raise_message(PyExc_KeyError, "no sheet named " + session::quote_echoed_text(*name) + sheet_list(workbook));
      return std::nullopt;
    }
    // A name that is not UTF-8 (it holds a lone surrogate) names no sheet;
    // the message shows the surrogate as it shows any unprintable character.
    PyErr_Clear();
    // "surrogatepass" writes the surrogate as three bytes, so there is a text to quote in the
    // message.
    OwnedRef spelled(PyUnicode_AsEncodedString(sheet, "utf-8", "surrogatepass"));
    if (spelled.get() == nullptr) return std::nullopt;
    const std::string_view bytes(PyBytes_AsString(spelled.get()), static_cast<size_t>(PyBytes_Size(spelled.get())));
    raise_message(PyExc_KeyError, "no sheet named " + session::quote_echoed_text(bytes) +
                                      ": it holds a lone surrogate, which no sheet name holds" + sheet_list(workbook));
    return std::nullopt;
  }
  if (PyLong_Check(sheet)) {
    // A negative or very large int fails to convert and is then treated like an index past the
    // end. So -1 does not count from the last sheet, and with 3 sheets the accepted values are 0
    // to 2.
    const unsigned long long value = PyLong_AsUnsignedLongLong(sheet);
    const bool failed = value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr;
    if (failed) PyErr_Clear();
    if (failed || value >= workbook.sheets.size()) {
      // Shows the int as Python spells it, because it may not fit in any C type.
      PyObject* shown = PyObject_Str(sheet);
      if (shown == nullptr) return std::nullopt;
      PyErr_Format(PyExc_IndexError, "sheet index %U out of range for %zu sheet(s)", shown, workbook.sheets.size());
      Py_DECREF(shown);
      return std::nullopt;
    }
    return static_cast<uint32_t>(value);
  }
  raise_message(PyExc_TypeError, "sheet must be a name (str) or an index (int)");
  return std::nullopt;
}

// Looks at the type alone; a wrong text or tuple is refused later by the parser it is passed to.
bool is_grid_arg(PyObject* object) { return PyUnicode_Check(object) || PyTuple_Check(object); }

// Numbers and text lead to the same kind of cell: (7, 2) and "B7" both name row index 6, column
// index 1.
std::optional<model::CellRef> parse_cell_arg(PyObject* address, const char* name) {
  if (PyTuple_Check(address)) return cell_of_pair(address, name);
  return parse_grid_arg<model::CellRef>(address, name, "cell",
                                        [](const std::string& text) { return model::parse_cell_ref(text); });
}

// Corners given as pairs are put in order, so the result starts at the top left whichever corner
// came first.
std::optional<model::CellRange> parse_range_arg(PyObject* range) {
  if (PyTuple_Check(range)) return range_of_pairs(range, "range", /*as_written=*/false);
  return parse_grid_arg<model::CellRange>(range, "range", "range",
                                          [](const std::string& text) { return model::parse_range(text); });
}

// Differs from parse_range_arg in keeping the order of the corners, for callers to whom the
// starting corner matters.
std::optional<model::CellRange> parse_range_as_written_arg(PyObject* range) {
  if (PyTuple_Check(range)) return range_of_pairs(range, "range", /*as_written=*/true);
  return parse_grid_arg<model::CellRange>(range, "range", "range",
                                          [](const std::string& text) { return model::parse_range_as_written(text); });
}

// Copies nothing: the view belongs to object, which the caller must keep alive while using it. An
// empty str is accepted here.
std::optional<std::string_view> text_arg(PyObject* object, const char* name, const char* fix) {
  if (!PyUnicode_Check(object)) {
    raise_type_mismatch(object, "str", name, fix);
    return std::nullopt;
  }
  std::optional<std::string_view> text = utf8_of(object);
  // Only the surrogate error is reworded; another failure, such as running out of memory, keeps
  // its own exception.
  if (!text && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
    // The codec's own message names neither the argument nor the fix.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // The positions are read before value is released and are owned on their own, so the new
    // exception can point at the same characters.
    OwnedRef start(value != nullptr ? PyObject_GetAttrString(value, "start") : nullptr);
    OwnedRef end(value != nullptr ? PyObject_GetAttrString(value, "end") : nullptr);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (start.get() == nullptr || end.get() == nullptr) return std::nullopt;
    const std::string reason = std::string(name) +
                               " holds a lone surrogate, which no text of a workbook can hold: pass whole characters "
                               "(text decoded with errors='surrogateescape' carries such halves)";
    // The class stays UnicodeEncodeError, so code catching it still does; its constructor takes
    // the encoding, the text, the start, the end and the reason. If building it fails, that error
    // stands.
    OwnedRef error(PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOOOs", "utf-8", object, start.get(), end.get(),
                                         reason.c_str()));
    if (error.get() != nullptr) PyErr_SetObject(PyExc_UnicodeEncodeError, error.get());
  }
  if (!text) note_argument(name);
  return text;
}

// The outer optional tells failure from success, the inner one whether a text was given. Omitted
// or None gives an empty inner value, "" gives an empty string, and the copy does not depend on
// the Python object.
std::optional<std::optional<std::string>> optional_text_arg(PyObject* object, const char* name) {
  if (object == nullptr || object == Py_None) return std::optional<std::string>();
  const std::optional<std::string_view> text = text_arg(object, name);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::string(*text));
}

// Unlike text_arg, this lets lone surrogates through as bytes, leaving it to the reader of the
// JSON to judge them. An ordinary str is viewed in place; one with surrogates is viewed in
// spelled_, so the view then lasts no longer than this object or its next such read.
std::optional<std::string_view> JsonText::read(PyObject* object, const char* name) {
  if (!PyUnicode_Check(object)) return text_arg(object, name);
  if (std::optional<std::string_view> text = utf8_of(object)) return text;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return std::nullopt;
  PyErr_Clear();
  // U+D800, for instance, becomes the bytes ED A0 80, which strict UTF-8 encoding refuses to
  // write.
  spelled_ = OwnedRef(PyUnicode_AsEncodedString(object, "utf-8", "surrogatepass"));
  if (spelled_.get() == nullptr) return std::nullopt;
  return bytes_arg(spelled_.get(), name);
}

// Views the bytes in place, so object must outlive the result. The length comes from Python, so
// zero bytes inside the data are kept; a bytearray is refused by the type test.
std::optional<std::string_view> bytes_arg(PyObject* object, const char* name) {
  if (!PyBytes_Check(object)) {
    raise_type_mismatch(object, "bytes", name);
    return std::nullopt;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return std::nullopt;
  return std::string_view(data, static_cast<size_t>(size));
}

std::optional<std::optional<double>> optional_number_arg(PyObject* object, const char* name) {
  // As in optional_text_arg, the inner optional stands for "not given" and the outer one for a
  // failure.
  if (object == nullptr || object == Py_None) return std::optional<double>();
  const double value = PyFloat_AsDouble(object);
  // -1.0 is also a number a caller may pass, so it counts as a failure only with an exception
  // pending.
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    explain_argument_error(name);
    return std::nullopt;
  }
  // No day, time or size is NaN or infinite: a clock of either would show
  // as an error in NOW() and be saved as a date that never was.
  if (!std::isfinite(value)) {
    // Spells the value out as Python does; the order of the tests matters, because a NaN compares
    // false with 0 and would be called "-inf".
    raise_message(PyExc_ValueError, std::string(name) + " must be a finite number, not " +
                                        (std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf") + ": " +
                                        argument_fix(name, "float"));
    note_argument(name);
    return std::nullopt;
  }
  return std::optional<double>(value);
}

// PyOS_FSPath takes a str, a bytes or an object with __fspath__ and returns a new reference, which
// is released on each way out below.
std::optional<std::string> path_arg(PyObject* object, const char* name) {
  PyObject* path = PyOS_FSPath(object);
  if (path == nullptr) {
    explain_argument_error(name);
    return std::nullopt;
  }
  // A bytes path gets through PyOS_FSPath, so it is refused here, with the call that converts it.
  if (!PyUnicode_Check(path)) {
    raise_type_mismatch(path, "str", name, "path is a str or a pathlib.Path; os.fsdecode() turns a bytes path into one");
    Py_DECREF(path);
    return std::nullopt;
  }
  // Uses the file system's encoding rather than plain UTF-8, so a name that Python decoded with
  // escaped bytes can turn back into the bytes on disk.
  PyObject* encoded = PyUnicode_EncodeFSDefault(path);
  Py_DECREF(path);
  if (encoded == nullptr) {
    note_argument(name);
    return std::nullopt;
  }
  std::string out(PyBytes_AsString(encoded), static_cast<size_t>(PyBytes_Size(encoded)));
  Py_DECREF(encoded);
  return out;
}

// Strict about its type: omitted is false, a bool is itself, a numpy bool is converted, and
// anything else, such as 1 or "yes", is a type mismatch rather than a truth test.
std::optional<bool> flag_arg(PyObject* object, const char* name) {
  if (object == nullptr) return false;
  if (PyBool_Check(object)) return object == Py_True;
  PyTypeObject* type = Py_TYPE(object);
  // numpy's type is recognized by its module and name, so numpy need not be imported or even
  // installed.
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
  PyObject* type_name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
  // A type without these attributes is simply not numpy's, so the lookup errors are dropped.
  PyErr_Clear();
  const std::optional<std::string_view> module_text = module != nullptr && PyUnicode_Check(module) ? utf8_of(module) : std::nullopt;
  const std::optional<std::string_view> name_text =
      type_name != nullptr && PyUnicode_Check(type_name) ? utf8_of(type_name) : std::nullopt;
  PyErr_Clear();
  // An empty optional equals no text, so a failed lookup makes this false.
  const bool numpy_bool = module_text == "numpy" && (name_text == "bool_" || name_text == "bool");
  // Copied because name_text is a view into type_name, which is released just below, and the error
  // message further on still needs the name.
  std::string shown = name_text ? std::string(*name_text) : std::string();
  Py_XDECREF(module);
  Py_XDECREF(type_name);
  if (!numpy_bool) {
    raise_type_mismatch(object, "bool", name);
    return std::nullopt;
  }
  PyObject* method = PyObject_GetAttrString(object, "__bool__");
  if (method == nullptr) {
    PyErr_Clear();
    raise_message(PyExc_TypeError, "object of type '" + shown + "' does not define a '__bool__' conversion");
    note_argument(name);
    return std::nullopt;
  }
  PyObject* result = PyObject_CallNoArgs(method);
  Py_DECREF(method);
  if (result == nullptr) {
    note_argument(name);
    return std::nullopt;
  }
  // PyObject_IsTrue gives -1 on failure, which must not be taken for true.
  const int truth = PyObject_IsTrue(result);
  Py_DECREF(result);
  if (truth < 0) {
    note_argument(name);
    return std::nullopt;
  }
  return truth == 1;
}

// Checks the shape of the list, not what its tuples hold, which is left to the caller. The result
// owns a reference to every tuple, so they stay alive even if the caller's list changes.
std::optional<std::vector<OwnedRef>> tuple_sequence_arg(PyObject* object, const TupleSequence& wanted) {
  const char* const name = wanted.name;
  // A str is a sequence too and would pass the test below, so it is refused first with a message
  // of its own.
  if (PyUnicode_Check(object)) {
    raise_message(PyExc_TypeError, std::string("Can't extract `str` to `Vec`: ") + name + " must be a sequence of " +
                                       wanted.shape + " tuples, not a str");
    note_argument(name);
    return std::nullopt;
  }
  const std::string holds = std::string(name) + " is a list of " + wanted.shape + " tuples, such as " + wanted.example;
  if (!PySequence_Check(object)) {
    raise_type_mismatch(object, "Sequence", name, holds.c_str());
    return std::nullopt;
  }
  auto too_many = [&](const std::string& count) {
    raise_module_error(ModuleError::Range, std::string(wanted.call) + " takes at most " +
                                               std::to_string(wanted.max_items) + " cells, " + name + " holds " +
                                               count + "; split them over several calls");
    return std::nullopt;
  };
  std::vector<OwnedRef> items;
  // The size serves to refuse a long list before walking it and to reserve room. An object that
  // cannot tell its size is still walked, since the loop counts for itself.
  const Py_ssize_t hint = PyObject_Size(object);
  if (hint < 0) {
    PyErr_Clear();
  } else if (static_cast<size_t>(hint) > wanted.max_items) {
    return too_many(std::to_string(hint));
  } else {
    items.reserve(static_cast<size_t>(hint));
  }
  OwnedRef iterator(PyObject_GetIter(object));
  if (iterator.get() == nullptr) {
    note_argument(name);
    return std::nullopt;
  }
  while (PyObject* next = PyIter_Next(iterator.get())) {
    OwnedRef item(next);
    // Tested before the item is added: with a limit of 3 the third item is kept and a fourth is
    // refused. The full count is unknown at this point, so the message says "more".
    if (items.size() == wanted.max_items) return too_many("more");
    if (!PyTuple_Check(item.get())) {
      raise_type_mismatch(item.get(), "tuple", name, holds.c_str());
      return std::nullopt;
    }
    const Py_ssize_t length = PyTuple_Size(item.get());
    if (length != wanted.arity) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd: %s", wanted.arity,
                   length, holds.c_str());
      note_argument(name);
      return std::nullopt;
    }
    items.push_back(std::move(item));
  }
  // PyIter_Next returns null both at the end and on an error, so a pending exception is what shows
  // that the walk was cut short.
  if (PyErr_Occurred() != nullptr) {
    note_argument(name);
    return std::nullopt;
  }
  // An empty sequence gives an empty vector, which is a success and differs from nothing.
  return items;
}

}  // namespace cmx::pyext
