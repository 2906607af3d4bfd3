// Workbook.defined_names, define_name, remove_name, hyperlinks and
// set_hyperlink. Each edit replaces the whole list it changes (the
// workbook's names, a sheet's links) in one step, so undo puts it back whole.
#include "pyext/names_links.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "formula/text/parser.h"
#include "model/address.h"
#include "model/workbook.h"
#include "ops/workbook_op.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "pyext/structure_edits.h"
#include "pyext/workbook.h"
#include "session/validation.h"

namespace cmx::pyext {
namespace {

// Counted in Unicode characters, not bytes, so accented letters do not use up the limit faster.
constexpr size_t kMaxNameChars = 255;

// R1C1 spellings ("R", "C", "R2", "RC3", "R1C1") read as cells in that
// notation, so no name may be one, whatever the workbook's notation.
bool looks_like_r1c1(std::string_view name) {
  // Reads an optional R with digits, then an optional C with digits, and matches only if that uses
  // up the whole name. "RC3" ends at position 3 of 3 and matches; "Rate" stops at 1 of 4 and does
  // not.
  size_t pos = 0;
  auto digits = [&] {
    while (pos < name.size() && name[pos] >= '0' && name[pos] <= '9') ++pos;
  };
  if (pos < name.size() && (name[pos] == 'R' || name[pos] == 'r')) {
    ++pos;
    digits();
  }
  if (pos < name.size() && (name[pos] == 'C' || name[pos] == 'c')) {
    ++pos;
    digits();
  }
  // Both parts are optional, so an empty name would use up everything too; pos > 0 rules that out.
  return pos > 0 && pos == name.size();
}

// A name formulas can use: the formula parser reads it alone as a name (not
// a cell, a number, a boolean or a function), it does not spell an R1C1
// cell, and it has at most 255 characters.
bool is_valid_defined_name(std::string_view name) {
  // The checks that need no parser come first.
  if (name.empty() || unicode::count_scalars(name) > kMaxNameChars || looks_like_r1c1(name)) return false;
  const auto parsed = formula::parse_formula(name);
  if (!parsed) return false;
  const auto* found = parsed.value()->get<formula::node::Name>();
  // The parsed name must equal the text given, so anything the parser would read differently is
  // refused. A scope written into the name is refused as well, since the scope comes from the
  // sheet argument.
  return found != nullptr && !found->scope && found->name == name;
}

// Used in both the refusal of a wrong type and that of a bad name, so the two state the same rule.
constexpr const char* kNameRule =
    "a name starts with a letter, \"_\" or \"\\\", goes on with letters, digits, \"_\", \".\" or \"\\\", has at "
    "most 255 characters and is no cell reference such as \"A1\" or \"R1C1\" and no TRUE or FALSE";

// The `name` argument: a str that is a valid name; refusals name it.
std::optional<std::string> defined_name_arg(PyObject* object) {
  const std::string takes = std::string("name is a str: ") + kNameRule;
  const std::optional<std::string_view> text = text_arg(object, "name", takes.c_str());
  if (!text) return std::nullopt;
  if (!is_valid_defined_name(*text)) {
    // The repr shows quotes and escapes, which makes stray blanks visible. If it fails, its own
    // error is the one that is raised.
    PyObject* shown = PyObject_Repr(object);
    if (shown == nullptr) return std::nullopt;
    PyErr_Format(PyExc_ValueError, "name %U is not a valid name: %s, such as \"Tax_Rate\"", shown, kNameRule);
    Py_DECREF(shown);
    note_argument("name");
    return std::nullopt;
  }
  return std::string(*text);
}

// Case does not count: "tax_rate" finds "Tax_Rate".
bool same_name(std::string_view a, std::string_view b) { return unicode::to_lower(a) == unicode::to_lower(b); }

// The position of the name in the workbook's list with this scope, if any.
std::optional<size_t> find_name(const std::vector<model::DefinedName>& names, std::string_view name,
                                std::optional<uint32_t> scope) {
  // The scope is part of a name's identity. "Rate" for the whole workbook and "Rate" on sheet 1
  // are two entries, and looking for one does not find the other.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].local_sheet == scope && same_name(names[i].name, name)) return i;
  }
  return std::nullopt;
}

// `sheet=None` or a sheet: the scope of a name.
std::optional<std::optional<uint32_t>> scope_arg(const model::WorkbookModel& workbook, PyObject* object) {
  // The two levels differ: an empty outer value is a refusal, while an outer value holding an
  // empty one means the whole workbook. Null stands for an argument left out.
  if (object == nullptr || object == Py_None) return std::optional<uint32_t>();
  const std::optional<uint32_t> sheet = resolve_sheet_arg(workbook, object);
  if (!sheet) return std::nullopt;
  return std::optional<uint32_t>(*sheet);
}

PyObject* scope_object(const model::WorkbookModel& workbook, std::optional<uint32_t> scope) {
  // A scope that points past the last sheet reads as None, like a name for the whole workbook.
  if (!scope || *scope >= workbook.sheets.size()) Py_RETURN_NONE;
  return sheet_name_object(workbook.sheets[*scope].name);
}

// A Python dict from keys and new references; null when any is null.
PyObject* record(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  OwnedRef dict(PyDict_New());
  bool ok = dict.get() != nullptr;
  // The loop runs to the end even after a failure, because each value is a reference this function
  // has taken over and must release. Once ok is false, nothing more is put in the dict.
  for (const auto& [key, value] : items) {
    OwnedRef owned(value);
    ok = ok && owned.get() != nullptr && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  }
  return ok ? dict.release() : nullptr;
}

PyObject* optional_text_object(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return text_object(*text);
}

// What a link opens, as set_hyperlink takes it: the address outside, or
// "#" and the place inside the workbook.
std::string link_target(const model::SheetHyperlink& link) {
  // A non-empty outside address wins over a place inside. With only the location "Data!A1" the
  // result is "#Data!A1".
  if (link.external_target && !link.external_target->empty()) return *link.external_target;
  return "#" + link.location.value_or("");
}

// Ignores "$" marks, so a stored link with marks still counts as lying on the same cells.
bool link_on_same_cells(const model::CellRange& a, const model::CellRange& b) {
  return a.start.row == b.start.row && a.start.col == b.start.col && a.end.row == b.end.row &&
         a.end.col == b.end.col;
}

// A text field of a link, within the length a saved link may carry.
std::optional<std::optional<std::string>> link_text_arg(PyObject* object, const char* name, const char* takes) {
  // As in scope_arg, the outer level tells a refusal from an answer; an inner empty value means
  // None was passed or the argument left out.
  if (object == nullptr || object == Py_None) return std::optional<std::string>();
  const std::optional<std::string_view> text = text_arg(object, name, takes);
  if (!text) return std::nullopt;
  // Stays empty when the text is fine. The first problem found is the one reported, and the length
  // is tested in bytes before the characters are looked through.
  std::string problem;
  if (text->empty()) {
    problem = "is empty";
  } else if (text->size() > session::kMaxHyperlinkFieldBytes) {
    problem = "exceeds the limit of " + std::to_string(session::kMaxHyperlinkFieldBytes) + " bytes";
  } else if (const std::optional<char32_t> bad = unicode::first_unsavable_character(*text)) {
    problem = unicode::unsavable_character_text(*bad);
  }
  if (problem.empty()) return std::optional<std::string>(std::string(*text));
  raise_message(PyExc_ValueError, std::string(name) + " " + problem + ": " + takes);
  note_argument(name);
  return std::nullopt;
}

}  // namespace

PyObject* workbook_defined_names(PyObject* self, PyObject*) {
  // Held until the function returns, so the model stays borrowed while the list is built from it.
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const model::WorkbookModel& workbook = session_of(self).model;
  OwnedRef list(PyList_New(0));
  if (list.get() == nullptr) return nullptr;
  for (const model::DefinedName& name : workbook.defined_names) {
    // Names a file keeps for its own machinery (print areas, filters) are
    // not the user's.
    if (name.name.starts_with("_xlnm.")) continue;
    // record takes over the new references, and the append adds its own, so item can let go of the
    // dict on each round. On failure the unfinished list is released as well.
    OwnedRef item(record({{"name", text_object(name.name)},
                          {"refers_to", text_object(name.formula)},
                          {"sheet", scope_object(workbook, name.local_sheet)}}));
    if (item.get() == nullptr || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* workbook_define_name(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"name", "refers_to", "sheet", "now_serial"};
  static const Signature signature{"Workbook.define_name()", names, 4, 2, 2};
  // sheet_call hands its callback a resolved sheet, but here the sheet is optional, so binding,
  // borrowing and reading now_serial are done by hand, in that order.
  PyObject* bound[4];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const std::optional<std::optional<double>> now_serial = optional_number_arg(bound[3], "now_serial");
  if (!now_serial) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  const std::optional<std::string> name = defined_name_arg(bound[0]);
  if (!name) return nullptr;
  const char* takes = "refers_to is what the name stands for, as a formula without \"=\": a reference such as "
                      "\"Data!$B$2\", a range such as \"Data!$A$1:$A$9\", or a constant or formula such as \"0.2\"";
  const std::optional<std::string_view> given = text_arg(bound[1], "refers_to", takes);
  if (!given) return nullptr;
  std::string_view formula = *given;
  // One leading "=" is dropped, so "=0.2" and "0.2" store the same formula. The length limit below
  // applies to what is left.
  if (formula.starts_with('=')) formula.remove_prefix(1);
  const auto parsed = formula::parse_formula(formula);
  if (!parsed || formula.size() > model::kMaxFormulaBytes) {
    PyObject* shown = PyObject_Repr(bound[1]);
    if (shown == nullptr) return nullptr;
    // The parser's error exists only when parsing failed; otherwise the length is what brought the
    // code here.
    const std::string why = !parsed ? parsed.error().display() : "it is longer than 32768 bytes";
    PyErr_Format(PyExc_ValueError, "refers_to %U is not a formula (%s): %s", shown, why.c_str(), takes);
    Py_DECREF(shown);
    note_argument("refers_to");
    return nullptr;
  }
  const std::optional<std::optional<uint32_t>> scope = scope_arg(workbook.model, bound[2]);
  if (!scope) return nullptr;
  // The changes are made to a copy. The model's own list is left to the committed op, so an early
  // return has nothing to restore.
  std::vector<model::DefinedName> updated = workbook.model.defined_names;
  model::DefinedName entry{*name, std::string(formula), *scope, false};
  // A match must have the same scope. Defining "Rate" on a sheet while only a workbook-wide "Rate"
  // exists adds a second entry.
  if (const std::optional<size_t> at = find_name(updated, *name, *scope)) {
    // A name defined again keeps its place and its spelling's case follows the call.
    entry.hidden = updated[*at].hidden;
    updated[*at] = std::move(entry);
  } else {
    updated.push_back(std::move(entry));
  }
  return commit_layout_edit(workbook, ops::Batch{ops::SetDefinedNames{std::move(updated)}}, *now_serial,
                            "define_name");
}

PyObject* workbook_remove_name(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"name", "sheet", "now_serial"};
  static const Signature signature{"Workbook.remove_name()", names, 3, 1, 1};
  PyObject* bound[3];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const std::optional<std::optional<double>> now_serial = optional_number_arg(bound[2], "now_serial");
  if (!now_serial) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  // The name is only looked up, not held to the rule for new names, so an entry that define_name
  // would refuse can still be removed.
  const std::optional<std::string_view> name = text_arg(bound[0], "name");
  if (!name) return nullptr;
  const std::optional<std::optional<uint32_t>> scope = scope_arg(workbook.model, bound[1]);
  if (!scope) return nullptr;
  std::vector<model::DefinedName> updated = workbook.model.defined_names;
  const std::optional<size_t> at = find_name(updated, *name, *scope);
  if (!at) {
    PyObject* shown = PyObject_Repr(bound[0]);
    if (shown == nullptr) return nullptr;
    // The message says where the search took place: a name defined only on a sheet is not found
    // unless that sheet is passed.
    PyErr_Format(PyExc_KeyError, "name %U is not defined%s: defined_names() lists the names and their sheets",
                 shown, *scope ? " on that sheet" : " for the whole workbook");
    Py_DECREF(shown);
    note_argument("name");
    return nullptr;
  }
  // The names after it move up, so the order of the rest is kept.
  updated.erase(updated.begin() + static_cast<std::ptrdiff_t>(*at));
  return commit_layout_edit(workbook, ops::Batch{ops::SetDefinedNames{std::move(updated)}}, *now_serial,
                            "remove_name");
}

PyObject* workbook_hyperlinks(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet"};
  static const Signature signature{"Workbook.hyperlinks()", names, 1, 1, 1};
  return sheet_call(self, args, kwargs, signature, false,
                    [](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const*,
                       std::optional<double>) -> PyObject* {
    OwnedRef list(PyList_New(0));
    if (list.get() == nullptr) return nullptr;
    for (const model::SheetHyperlink& link : workbook.model.sheets[sheet].hyperlinks) {
      // A copy, because clearing the marks on the stored link would change the model under a
      // shared borrow.
      model::CellRange range = link.range;
      range.start.abs_row = range.start.abs_col = range.end.abs_row = range.end.abs_col = false;
      OwnedRef item(record({{"address", text_object(model::format_range(range))},
                            {"target", text_object(link_target(link))},
                            {"tooltip", optional_text_object(link.tooltip)}}));
      if (item.get() == nullptr || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* workbook_set_hyperlink(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "address", "target", "tooltip", "now_serial"};
  static const Signature signature{"Workbook.set_hyperlink()", names, 5, 3, 3};
  return sheet_call(self, args, kwargs, signature, true,
                    [](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const* bound,
                       std::optional<double> now_serial) -> PyObject* {
    std::optional<model::CellRange> range = parse_range_arg(bound[1]);
    if (!range) return nullptr;
    range->start.abs_row = range->start.abs_col = range->end.abs_row = range->end.abs_col = false;
    const char* target_takes =
        "target is an address such as \"https://example.com\" or \"mailto:a@example.com\", \"#\" and a place in "
        "the workbook such as \"#Data!A1\", or None to remove the link";
    // Three outcomes: an empty outer value is a refusal, an inner empty value removes the link,
    // and a text sets it.
    const auto target = link_text_arg(bound[2], "target", target_takes);
    if (!target) return nullptr;
    const auto tooltip = link_text_arg(bound[3], "tooltip", "tooltip is the text shown over the link, or None");
    if (!tooltip) return nullptr;
    // link_text_arg lets "#" through as it is not empty, but taking off the mark would leave an
    // empty location.
    if (*target && **target == "#") {
      raise_message(PyExc_ValueError, std::string("target \"#\" names no place: ") + target_takes);
      note_argument("target");
      return nullptr;
    }
    std::vector<model::SheetHyperlink> links;
    const std::vector<model::SheetHyperlink>& stored = workbook.model.sheets[sheet].hyperlinks;
    links.reserve(stored.size() + 1);
    // Keeps each link that is not on exactly these cells, in stored order. Setting A1 therefore
    // replaces a link on A1 but leaves one on A1:B2 alone.
    for (const model::SheetHyperlink& link : stored) {
      if (!link_on_same_cells(link.range, *range)) links.push_back(link);
    }
    // With None the list is committed without a new link, and the tooltip, though checked, goes
    // unused.
    if (*target) {
      model::SheetHyperlink link;
      link.range = *range;
      // Exactly one of the two fields is filled: "#Data!A1" becomes the location "Data!A1",
      // anything else the outside address. link_target puts the "#" back when reading.
      if ((*target)->starts_with('#')) {
        link.location = (*target)->substr(1);
      } else {
        link.external_target = **target;
      }
      // The link is built from scratch, so leaving the tooltip out drops the one the replaced link
      // had.
      link.tooltip = *tooltip;
      links.push_back(std::move(link));
    }
    return commit_layout_edit(workbook, ops::Batch{ops::SetHyperlinks{sheet, std::move(links)}}, now_serial,
                              "set_hyperlink");
  });
}

}  // namespace cmx::pyext
