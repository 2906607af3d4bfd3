// Workbook.set_style, set_number_format and set_active_sheet, with their argument words.
#include "pyext/style_methods.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/style_words.h"
#include "model/workbook.h"
#include "ops/error.h"
#include "ops/formatting.h"
#include "ops/workbook_op.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/edit_methods.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "pyext/workbook.h"
#include "session/edit_targets.h"
#include "session/quoted_text.h"
#include "session/range_ops.h"
#include "session/views.h"

namespace cmx::pyext {
namespace {

// The sizes a font may have, in points.
constexpr double kMinFontSize = 1.0;
// Both limits are inclusive. The refusal in workbook_set_style spells out 1 and 400 as text, so a
// change here needs the same change there.
constexpr double kMaxFontSize = 400.0;

// True or False only: an int is not a flag.
std::optional<std::optional<bool>> optional_flag_arg(PyObject* object, const char* name) {
  // The answer has two layers: an empty outer optional means a Python error is set, an empty inner
  // one means no value was given. None and an absent argument look alike from here on, so
  // workbook_set_style goes back to the bound objects to tell them apart.
  if (object == nullptr || object == Py_None) return std::optional<bool>();
  if (!PyBool_Check(object)) {
    const std::string fix = std::string(name) + " is True, False, or None to leave it as it is";
    raise_type_mismatch(object, "bool", name, fix.c_str());
    return std::nullopt;
  }
  // True and False are single objects in Python, so once the type is checked, comparing pointers
  // is enough.
  return std::optional<bool>(object == Py_True);
}

// Answers in the same two layers as optional_flag_arg, so callers test the outer optional before
// they look at the inner one.
std::optional<std::optional<std::string>> optional_text(PyObject* object, const char* name) {
  return optional_text_arg(object, name);
}

// Changes only A to Z, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The index of the lower-cased word among `words`, or ValueError naming
// `name` and every word it takes.
std::optional<size_t> word_index(const std::string& word, std::span<const std::string_view> words, const char* name) {
  // Only the caller's word is lowered, so the entries in `words` must be lower case themselves or
  // they could never match.
  const std::string lowered = ascii_lower(word);
  for (size_t i = 0; i < words.size(); ++i) {
    // Several callers cast this index straight to an enum, so a word table must keep the order of
    // its enum's values.
    if (lowered == words[i]) return i;
  }
  std::string message = std::string(name) + " must be ";
  for (size_t i = 0; i < words.size(); ++i) {
    // Three words read "a, b, or c": the last one, where i + 1 equals the size, gets the "or".
    if (i > 0) message += i + 1 == words.size() ? ", or " : ", ";
    message += words[i];
  }
  raise_message(PyExc_ValueError, message + ", not " + lowered);
  return std::nullopt;
}

// A colour refused here names its argument, which the style step cannot.
bool check_color(const std::optional<std::string>& color, const char* name) {
  if (!color) return true;
  // The parse is only a test. The patch later receives the text as the caller wrote it, not the
  // parsed colour.
  const auto parsed = ops::parse_hex_color(*color);
  if (parsed) return true;
  raise_message(PyExc_ValueError, ops::ops_error_message(parsed.error()) + ": " + name +
                                      " takes \"#\" and six hexadecimal digits, such as \"#ff0000\"");
  return false;
}

// The sheet's index and the range as the caller named it, before it is widened to merged areas.
struct Target {
  uint32_t sheet = 0;
  model::CellRange range;
};

// What a style step refuses (the argument, or a table it would overflow) is
// a ValueError for every style method alike.
PyObject* raise_style_error(const session::EngineError& error) {
  // Only errors of kind Operation become ValueError here; other kinds keep the mapping that
  // raise_engine_error gives them.
  if (error.kind == session::EngineErrorKind::Operation) {
    return raise_message(PyExc_ValueError, session::engine_error_display(error));
  }
  return raise_engine_error(error);
}

// The sheet is resolved first, so when both arguments are wrong the error is about the sheet.
std::optional<Target> resolve_target(const session::WorkbookSession& workbook, PyObject* sheet, PyObject* range) {
  const std::optional<uint32_t> index = resolve_sheet_arg(workbook.model, sheet);
  if (!index) return std::nullopt;
  const std::optional<model::CellRange> parsed = parse_range_arg(range);
  if (!parsed) return std::nullopt;
  return Target{*index, *parsed};
}

// Each str of a list or tuple, in order, until `each` answers false (its
// error set); false with the Python error set.
template <typename Each>
bool each_word(PyObject* object, const char* name, const char* takes, Each&& each) {
  // A str is a Python sequence too; without this test clear="bold" would be read letter by letter.
  // Other iterables, such as sets and generators, are refused as well.
  if (!PyList_Check(object) && !PyTuple_Check(object)) {
    raise_type_mismatch(object, "list", name, takes);
    return false;
  }
  const Py_ssize_t count = PySequence_Size(object);
  for (Py_ssize_t i = 0; i < count; ++i) {
    // PySequence_GetItem gives a new reference, which OwnedRef releases at the end of each round.
    // The word handed to `each` is a view, so `each` must copy whatever it wants to keep beyond
    // its own call.
    OwnedRef item(PySequence_GetItem(object, i));
    if (item.get() == nullptr) return false;
    const std::optional<std::string_view> word = text_arg(item.get(), name, takes);
    if (!word || !each(*word)) return false;
  }
  return true;
}

// One border preset word, or ValueError.
std::optional<model::BorderPreset> border_preset(const std::string& word) {
  const auto index = word_index(word, model::kPresetWords, "border");
  if (!index) return std::nullopt;
  // The cast relies on kPresetWords listing its words in the order of the BorderPreset values.
  return static_cast<model::BorderPreset>(*index);
}

// `border` is one preset word or a sequence of them (the edges style() reads
// back for a cell, drawn one after another); none when absent.
std::optional<std::vector<model::BorderPreset>> border_presets(PyObject* object) {
  // An empty vector means that no border was asked for, while an empty optional means an error is
  // set.
  std::vector<model::BorderPreset> presets;
  if (object == nullptr || object == Py_None) return presets;
  // A single word is handled before the sequence path, because each_word refuses a bare str.
  if (PyUnicode_Check(object)) {
    const std::optional<std::string_view> word = text_arg(object, "border");
    if (!word) return std::nullopt;
    const auto preset = border_preset(std::string(*word));
    if (!preset) return std::nullopt;
    presets.push_back(*preset);
    return presets;
  }
  constexpr const char* kTakes =
      "border is a preset word such as \"outer\", or a list of them such as [\"left\", \"top\"]";
  // Stops at the first unknown word with its ValueError set; the presets gathered so far are then
  // dropped by the return below.
  const bool read = each_word(object, "border", kTakes, [&](std::string_view word) {
    const auto preset = border_preset(std::string(word));
    if (preset) presets.push_back(*preset);
    return preset.has_value();
  });
  if (!read) return std::nullopt;
  // Refusing an empty list keeps the result unambiguous: an empty vector reaches the caller only
  // when border was None or left out.
  if (presets.empty()) {
    raise_message(PyExc_ValueError, std::string("border is an empty list, which draws nothing: ") + kTakes +
                                        "; None leaves the edges as they are and \"none\" removes them");
    note_argument("border");
    return std::nullopt;
  }
  return presets;
}

// `clear`: the attributes to reset first, by set_style's keyword names.
std::optional<std::vector<model::StylePatchField>> clear_fields(PyObject* object) {
  using Field = model::StylePatchField;
  // border_style and border_color have no entry of their own: "border" stands for the whole
  // Borders field. An attribute that should also be reset by None needs a row in kResetByNone as
  // well.
  static const std::array<std::pair<const char*, Field>, 12> names{{{"bold", Field::Bold},
                                                                    {"italic", Field::Italic},
                                                                    {"underline", Field::Underline},
                                                                    {"strikethrough", Field::Strikethrough},
                                                                    {"font_family", Field::FontFamily},
                                                                    {"font_size", Field::FontSize},
                                                                    {"text_color", Field::TextColor},
                                                                    {"fill_color", Field::FillColor},
                                                                    {"border", Field::Borders},
                                                                    {"horizontal_alignment", Field::HorizontalAlignment},
                                                                    {"vertical_alignment", Field::VerticalAlignment},
                                                                    {"text_wrapping", Field::TextWrapping}}};
  constexpr const char* kTakes = "clear is a list of set_style's attribute names, such as [\"bold\", \"fill_color\"]";
  std::vector<Field> fields;
  if (object == nullptr || object == Py_None) return fields;
  const bool read = each_word(object, "clear", kTakes, [&](std::string_view name) {
    // Compared exactly, unlike the style words: "Bold" is refused here, because these are keyword
    // names and not values.
    const auto found = std::find_if(names.begin(), names.end(), [&](const auto& entry) { return name == entry.first; });
    if (found == names.end()) {
      std::string known;
      // The list in the message is built from the same table as the lookup, so the two cannot
      // drift apart.
      for (const auto& entry : names) known += std::string(known.empty() ? "" : ", ") + entry.first;
      raise_message(PyExc_ValueError, "clear names " + session::quote_echoed_text(name) +
                                          ", which is no style attribute; it takes " + known);
      return false;
    }
    // A name given twice is stored twice; nothing here removes duplicates.
    fields.push_back(found->second);
    return true;
  });
  if (!read) return std::nullopt;
  return fields;
}

// Never refuses: text that is not one of the eight words is taken as a custom format code.
// "Percent" gives the Percent kind with no code, while "0.00%" gives Custom with the code "0.00%".
model::NumberFormatMutation format_mutation(const std::string& text) {
  using Kind = model::NumberFormatMutationKind;
  static const std::array<std::pair<const char*, Kind>, 8> words{{{"automatic", Kind::Automatic},
                                                                   {"text", Kind::PlainText},
                                                                   {"number", Kind::Number},
                                                                   {"percent", Kind::Percent},
                                                                   {"scientific", Kind::Scientific},
                                                                   {"currency", Kind::Currency},
                                                                   {"date", Kind::Date},
                                                                   {"time", Kind::Time}}};
  const std::string lowered = ascii_lower(text);
  for (const auto& [word, kind] : words) {
    if (lowered == word) return model::NumberFormatMutation{kind, {}};
  }
  // Keeps the caller's own text, not the lowered copy, so the letter case of a custom code
  // survives.
  return model::NumberFormatMutation{Kind::Custom, text};
}

}  // namespace

// Works in stages: read every argument's type, resolve the target, match words and colours, build
// the patch, then apply it. Refusals up to run_edit return before the edit is started, so one bad
// argument stops the whole call and not just its own attribute.
PyObject* workbook_set_style(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The code below, kResetByNone included, reads `bound` by number, so the order here is fixed: a
  // name added in the middle shifts every later position. The first two may be positional; the
  // rest are keywords.
  static const char* const names[] = {"sheet",        "range",        "bold",       "italic",
                                      "underline",     "strikethrough", "font_family",  "font_size",
                                      "text_color",    "fill_color",    "horizontal_alignment",
                                      "vertical_alignment", "text_wrapping", "border", "border_style",
                                      "border_color",  "clear",         "now_serial"};
  static const Signature signature{"Workbook.set_style()", names, 18, 2, 2};
  PyObject* bound[18];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  // The borrow lasts as long as this named object, so it covers both the checks against the model
  // and the edit that relies on them.
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  model::StylePatch patch;
  const auto bold = optional_flag_arg(bound[2], "bold");
  if (!bold) return nullptr;
  const auto italic = optional_flag_arg(bound[3], "italic");
  if (!italic) return nullptr;
  const auto underline = optional_text(bound[4], "underline");
  if (!underline) return nullptr;
  const auto strikethrough = optional_flag_arg(bound[5], "strikethrough");
  if (!strikethrough) return nullptr;
  const auto family = optional_text(bound[6], "font_family");
  if (!family) return nullptr;
  const auto size = optional_number_arg(bound[7], "font_size");
  if (!size) return nullptr;
  // Written as a negated "inside the limits" test so that NaN, for which every comparison is
  // false, would be refused too. 1 and 400 themselves pass.
  if (*size && !(**size >= kMinFontSize && **size <= kMaxFontSize)) {
    // Shows the caller's own object, so the message has the number as it was passed and not its
    // double.
    PyObject* shown = PyObject_Repr(bound[7]);
    if (shown == nullptr) return nullptr;
    PyErr_Format(PyExc_ValueError, "font_size %U is out of range: font_size is a number of points from 1 to 400",
                 shown);
    Py_DECREF(shown);
    note_argument("font_size");
    return nullptr;
  }
  const auto text_color = optional_text(bound[8], "text_color");
  if (!text_color) return nullptr;
  const auto fill_color = optional_text(bound[9], "fill_color");
  if (!fill_color) return nullptr;
  const auto horizontal = optional_text(bound[10], "horizontal_alignment");
  if (!horizontal) return nullptr;
  const auto vertical = optional_text(bound[11], "vertical_alignment");
  if (!vertical) return nullptr;
  const auto wrapping = optional_text(bound[12], "text_wrapping");
  if (!wrapping) return nullptr;
  const auto border_style = optional_text(bound[14], "border_style");
  if (!border_style) return nullptr;
  const auto border_color = optional_text(bound[15], "border_color");
  if (!border_color) return nullptr;
  const auto now_serial = optional_number_arg(bound[17], "now_serial");
  if (!now_serial) return nullptr;

  session::WorkbookSession& workbook = session_of(self);
  const std::optional<Target> target = resolve_target(workbook, bound[0], bound[1]);
  if (!target) return nullptr;
  // The outer optional was tested when the argument was read; this asks whether a value was given.
  // If not, the patch field stays unset.
  if (*horizontal) {
    const auto index = word_index(**horizontal, model::kHorizontalWords, "horizontal_alignment");
    if (!index) return nullptr;
    patch.horizontal_alignment = static_cast<model::PatchHorizontal>(*index);
  }
  if (*vertical) {
    const auto index = word_index(**vertical, model::kVerticalWords, "vertical_alignment");
    if (!index) return nullptr;
    patch.vertical_alignment = static_cast<model::PatchVertical>(*index);
  }
  if (*underline) {
    const auto index = word_index(**underline, model::kUnderlineWords, "underline");
    if (!index) return nullptr;
    // Underline goes through a parallel table instead of a cast, so kUnderlines must match
    // kUnderlineWords entry by entry.
    patch.underline = model::kUnderlines[*index];
  }
  if (*wrapping) {
    const auto index = word_index(**wrapping, model::kWrappingWords, "text_wrapping");
    if (!index) return nullptr;
    patch.text_wrapping = static_cast<model::TextWrapping>(*index);
  }
  // The tests run left to right and stop at the first failure, so only one colour error is ever
  // raised.
  if (!check_color(*text_color, "text_color") || !check_color(*fill_color, "fill_color") ||
      !check_color(*border_color, "border_color")) {
    return nullptr;
  }
  const std::optional<std::vector<model::BorderPreset>> presets = border_presets(bound[13]);
  if (!presets) return nullptr;
  // A line style may come without a preset or a colour; it then still makes a border patch further
  // down.
  std::optional<model::BorderLine> line;
  if (*border_style) {
    const auto index = word_index(**border_style, model::kLineWords, "border_style");
    if (!index) return nullptr;
    line = static_cast<model::BorderLine>(*index);
  }
  std::optional<std::vector<model::StylePatchField>> clear = clear_fields(bound[16]);
  if (!clear) return nullptr;
  // None given is what style() reads where a cell has no such attribute of
  // its own, so it resets the attribute; only an argument left out keeps it.
  using Field = model::StylePatchField;
  static constexpr std::pair<int, Field> kResetByNone[] = {
      {2, Field::Bold},        {3, Field::Italic},    {4, Field::Underline},
      {5, Field::Strikethrough}, {6, Field::FontFamily}, {7, Field::FontSize},
      {8, Field::TextColor},   {9, Field::FillColor}, {10, Field::HorizontalAlignment},
      {11, Field::VerticalAlignment}, {12, Field::TextWrapping}, {13, Field::Borders}};
  for (const auto& [position, field] : kResetByNone) {
    // A null slot is an argument left out and is skipped; only a real None counts. With
    // text_color=None and fill_color omitted, TextColor alone is added. The search avoids a second
    // entry when bold=None comes together with clear=["bold"].
    if (bound[position] == Py_None && std::find(clear->begin(), clear->end(), field) == clear->end()) {
      clear->push_back(field);
    }
  }
  // Each preset after the first is a step of its own over the same cells.
  auto border_patch = [&](size_t i) {
    // Past the end of the list the preset is empty. That happens for i = 0 when only border_style
    // or border_color was given, so the patch then carries the line and colour alone.
    return model::BorderPatch{i < presets->size() ? std::optional<model::BorderPreset>((*presets)[i]) : std::nullopt,
                              line, *border_color};
  };
  // With no preset, line or colour the border stays unset in the patch, so a call such as
  // bold=True carries no border change.
  if (!presets->empty() || line || *border_color) patch.border = border_patch(0);
  // The resets travel in the same patch as the new values, and only in this first one.
  patch.clear = *clear;
  patch.bold = *bold;
  patch.italic = *italic;
  patch.strikethrough = *strikethrough;
  patch.font_family = *family;
  patch.font_size = *size;
  patch.text_color = *text_color;
  patch.fill_color = *fill_color;

  const auto raise = raise_style_error;
  // Runs on the range as named, before the batch is built, so a refusal here costs no edit.
  if (auto checked = session::check_editable_range(workbook, target->sheet, target->range); !checked) {
    return raise(checked.error());
  }
  // A cell of a merged area styles the whole area.
  const model::CellRange styled = session::with_merged_areas(workbook.model.sheets[target->sheet], target->range);
  ops::Batch batch{ops::PatchStyle{target->sheet, styled, std::move(patch)}};
  // Starts at 1 because preset 0 is already in the first patch. With bold=True and border=["left",
  // "top"], step one carries bold and "left", and step two only "top". The later patches have no
  // clear list, so they cannot reset the edges drawn before them.
  for (size_t i = 1; i < presets->size(); ++i) {
    model::StylePatch edges;
    edges.border = border_patch(i);
    batch.push_back(ops::PatchStyle{target->sheet, styled, std::move(edges)});
  }
  // The slot for the result is made before the edit, so a failure to make it returns while the
  // workbook is still as it was.
  MutationSlot slot(workbook);
  if (!slot) return nullptr;
  // All steps go in as one batch through a single call. The lambda moves the batch out, so it can
  // run only once and the batch must not be used afterwards.
  auto report =
      run_edit(workbook, [&] { return session::apply_range_operation(workbook, std::move(batch), *now_serial); });
  if (!report) return raise(report.error());
  return slot.fill(std::move(report).value(), workbook);
}

// Follows the same path as workbook_set_style with a single step: read the arguments, check the
// range, widen it, make the slot, run the edit. The format is required, and unlike the style words
// it is not limited to a fixed set.
PyObject* workbook_set_number_format(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "range", "format", "now_serial"};
  static const Signature signature{"Workbook.set_number_format()", names, 4, 3, 3};
  PyObject* bound[4];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const std::optional<std::string_view> format = text_arg(bound[2], "format");
  if (!format) return nullptr;
  const auto now_serial = optional_number_arg(bound[3], "now_serial");
  if (!now_serial) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  // Resolved only after the exclusive borrow is held, since the sheet's index is valid just as
  // long as the list of sheets does not change.
  const std::optional<Target> target = resolve_target(workbook, bound[0], bound[1]);
  if (!target) return nullptr;
  if (auto checked = session::check_editable_range(workbook, target->sheet, target->range); !checked) {
    return raise_engine_error(checked.error());
  }
  // Widened after the check, so that naming one cell of a merged area formats the whole area, as
  // set_style does.
  const model::CellRange styled = session::with_merged_areas(workbook.model.sheets[target->sheet], target->range);
  ops::Batch batch{ops::SetNumberFormat{target->sheet, styled, format_mutation(std::string(*format))}};
  MutationSlot slot(workbook);
  if (!slot) return nullptr;
  auto report =
      run_edit(workbook, [&] { return session::apply_range_operation(workbook, std::move(batch), *now_serial); });
  if (!report) return raise_style_error(report.error());
  return slot.fill(std::move(report).value(), workbook);
}

// Builds no batch and returns None instead of a Mutation, which is why it has no now_serial
// parameter.
PyObject* workbook_set_active_sheet(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet"};
  static const Signature signature{"Workbook.set_active_sheet()", names, 1, 1, 1};
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  const std::optional<uint32_t> index = resolve_sheet_arg(workbook.model, bound[0]);
  if (!index) return nullptr;
  // Written straight to the session, and only after the argument has resolved, so a refused sheet
  // leaves the active one unchanged.
  workbook.active_sheet = *index;
  // This change does not go through run_edit, so the cached views are dropped here by hand;
  // otherwise one built under the previous active sheet could still be served.
  session::clear_view_cache(workbook);
  Py_RETURN_NONE;
}

}  // namespace cmx::pyext
