// style() and number_format(): a cell's resolved format read back as set_style's keyword arguments.
#include "pyext/style_reads.h"

#include <optional>
#include <string>
#include <vector>

#include "model/colors.h"
#include "model/display_text.h"
#include "model/style_words.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/results.h"
#include "pyext/workbook.h"
#include "session/typed_input.h"

namespace cmx::pyext {
namespace {

// The format a cell shows: its own, else (empty) its row's or column's, else
// the workbook's normal one.
struct ShownStyle {
  // Held as long as the ShownStyle lives, because styles points into the workbook's model and
  // another thread may change that once the borrow ends.
  std::optional<session::BorrowFlag::Guard> guard;
  const model::StyleSheet* styles = nullptr;
  // Still empty when no format was found and the file's first format isn't plain; both callers
  // pass it on that way.
  std::optional<uint32_t> style;
};

// An empty return means a Python exception is set, so callers return null at once. On success the
// caller owns the shared borrow through the result.
std::optional<ShownStyle> shown_style(PyObject* self, PyObject* args, PyObject* kwargs, const char* display) {
  static const char* const names[] = {"sheet", "address"};
  // Not static, unlike the name table: display differs between style() and number_format(), and a
  // static one would keep the first caller's name for both.
  const Signature signature{display, names, 2, 2, 2};
  PyObject* bound[2];
  if (!bind_arguments(signature, args, kwargs, bound)) return std::nullopt;
  ShownStyle shown{take_shared(self)};
  if (!shown.guard) return std::nullopt;
  const model::WorkbookModel& model = session_of(self).model;
  const std::optional<uint32_t> sheet = resolve_sheet_arg(model, bound[0]);
  if (!sheet) return std::nullopt;
  const std::optional<model::CellRef> cell = parse_cell_arg(bound[1]);
  if (!cell) return std::nullopt;
  shown.styles = &model.styles;
  // With inherit on, a cell without a format of its own takes its row's or column's.
  shown.style = session::new_input_style(model, *sheet, cell->row, cell->col, /*inherit=*/true);
  // A cell without a style shows the file's normal format.
  if (!shown.style && model.styles.first_format_is_plain) shown.style = 0;
  return shown;
}

// "#rrggbb" as set_style takes it; a file's ARGB text loses its alpha.
PyObject* color_object(const model::StyleSheet& styles, const std::optional<model::Color>& color) {
  if (!color) Py_RETURN_NONE;
  const std::optional<std::string> text = model::resolve_color_rgb(styles, *color);
  if (!text) Py_RETURN_NONE;
  std::string_view digits(*text);
  // Both "#112233" and "112233" get through, since the hash is dropped before the digits are
  // counted.
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  // Eight digits are alpha first, so "FF112233" becomes "112233".
  if (digits.size() == 8) digits.remove_prefix(2);
  const std::optional<std::array<uint8_t, 3>> rgb = model::parse_hex_rgb(digits);
  // Only six digits count as a colour here; any other length reads as None, even if the parser
  // accepts it.
  if (!rgb || digits.size() != 6) Py_RETURN_NONE;
  return text_object(model::rgb_text(*rgb));
}

// Turns the null that word_of gives for a missing word into Python's None, so null from here on
// means a raised exception.
PyObject* word_or_none(const char* word) {
  if (word == nullptr) Py_RETURN_NONE;
  return text_object(word);
}

// A value's word from the style words' table, or none (the general alignment).
template <typename T, size_t N>
const char* word_of(const std::string_view (&words)[N], const T (&values)[N], const std::optional<T>& value) {
  if (!value) return nullptr;
  const std::optional<size_t> index = model::word_index_of(values, *value);
  // The two tables run in parallel, values[i] being named by words[i]. The word goes on as a C
  // string, so each entry must end in a null character.
  return index ? words[*index].data() : nullptr;
}

// "none", "all", one edge's word, or a tuple of the edges a cell has: what
// set_style's `border` takes to draw them on that one cell again.
PyObject* border_object(const model::Border& border) {
  // This order fixes the order of the tuple and matches first_edge, so border_style and
  // border_color describe the first word listed.
  const std::pair<const char*, const std::optional<model::BorderEdge>*> edges[] = {
      {"left", &border.left}, {"top", &border.top}, {"right", &border.right}, {"bottom", &border.bottom}};
  std::vector<const char*> present;
  for (const auto& [word, edge] : edges) {
    if (edge->has_value()) present.push_back(word);
  }
  if (present.empty()) return text_object("none");
  if (present.size() == 4) return text_object("all");
  if (present.size() == 1) return text_object(present.front());
  OwnedRef words(PyTuple_New(static_cast<Py_ssize_t>(present.size())));
  if (words.get() == nullptr) return nullptr;
  for (size_t i = 0; i < present.size(); ++i) {
    PyObject* word = text_object(present[i]);
    if (word == nullptr) return nullptr;
    // The tuple takes over the reference to word, so it isn't released here; on an earlier failure
    // OwnedRef frees the half-filled tuple.
    PyTuple_SetItem(words.get(), static_cast<Py_ssize_t>(i), word);
  }
  return words.release();
}

// The first edge the cell has, in the order left, top, right, bottom.
const model::BorderEdge* first_edge(const model::Border& border) {
  for (const std::optional<model::BorderEdge>* edge : {&border.left, &border.top, &border.right, &border.bottom}) {
    if (edge->has_value()) return &**edge;
  }
  return nullptr;
}

// Takes ownership of value and releases it whether or not the insert works, as the dict holds its
// own reference. A null value means that making it already raised.
bool put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int failed = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return failed == 0;
}

}  // namespace

// Returns a new dict with one entry per format keyword of set_style, or null with an exception
// set. Everything is read while shown holds the borrow.
PyObject* workbook_style(PyObject* self, PyObject* args, PyObject* kwargs) {
  const std::optional<ShownStyle> shown = shown_style(self, args, kwargs, "Workbook.style()");
  if (!shown) return nullptr;
  const model::StyleSheet& styles = *shown->styles;
  const model::CellFormat format = model::resolve_cell_format(styles, shown->style);
  const model::Font& font = format.font;
  const auto* solid = std::get_if<model::SolidFill>(&format.fill);
  // One edge speaks for the whole border: with a thin top and a thick bottom, border is ("top",
  // "bottom") but border_style is the top's word.
  const model::BorderEdge* edge = first_edge(format.border);
  // Wrapping wins when a format has both flags; shrink-to-fit alone reads as "clip".
  const char* wrapping = format.alignment.wrap_text ? "wrap" : format.alignment.shrink_to_fit ? "clip" : "overflow";
  OwnedRef dict(PyDict_New());
  if (dict.get() == nullptr) return nullptr;
  // The chain stops at the first put that fails, so no later value is created while an exception
  // is pending.
  const bool built =
      put(dict.get(), "bold", PyBool_FromLong(font.bold)) && put(dict.get(), "italic", PyBool_FromLong(font.italic)) &&
      // A cell without an underline reads None, as set_style takes it to take one away.
      put(dict.get(), "underline",
          word_or_none(font.underline == model::Underline::None
                           ? nullptr
                           : word_of(model::kUnderlineWords, model::kUnderlines, std::optional(font.underline)))) &&
      put(dict.get(), "strikethrough", PyBool_FromLong(font.strike)) &&
      put(dict.get(), "font_family", font.name ? text_object(*font.name) : Py_NewRef(Py_None)) &&
      put(dict.get(), "font_size", font.size_pt ? PyFloat_FromDouble(*font.size_pt) : Py_NewRef(Py_None)) &&
      put(dict.get(), "text_color", color_object(styles, font.color)) &&
      put(dict.get(), "fill_color",
          color_object(styles, solid != nullptr ? std::optional<model::Color>(solid->color) : std::nullopt)) &&
      put(dict.get(), "horizontal_alignment",
          word_or_none(word_of(model::kHorizontalWords, model::kHorizontalAlignments, format.alignment.h))) &&
      put(dict.get(), "vertical_alignment",
          word_or_none(word_of(model::kVerticalWords, model::kVerticalAlignments, format.alignment.v))) &&
      put(dict.get(), "text_wrapping", text_object(wrapping)) &&
      put(dict.get(), "border", border_object(format.border)) &&
      put(dict.get(), "border_style",
          word_or_none(edge != nullptr ? word_of(model::kLineWords, model::kLineStyles, std::optional(edge->style))
                                       : nullptr)) &&
      put(dict.get(), "border_color", edge != nullptr ? color_object(styles, edge->color) : Py_NewRef(Py_None));
  if (!built) return nullptr;
  return dict.release();
}

// Shares the lookup with style(), so both methods agree on which format a cell shows.
PyObject* workbook_number_format(PyObject* self, PyObject* args, PyObject* kwargs) {
  const std::optional<ShownStyle> shown = shown_style(self, args, kwargs, "Workbook.number_format()");
  if (!shown) return nullptr;
  return text_object(model::cell_format_code(*shown->styles, shown->style));
}

}  // namespace cmx::pyext
