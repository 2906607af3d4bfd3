// Stored cells as Python objects, and the classing of number formats into
// numbers, dates and times of day that dates=True reads by.
#include "pyext/cell_objects.h"

#include <cstring>

#include "model/display_text.h"
#include "model/number_format.h"
#include "pyext/results.h"

namespace cmx::pyext {
namespace {

// A section that shows hours, minutes or seconds and neither a year, a
// month nor a day: a time of day. "mm" next to an hour or a second is a
// minute; three letters or more ("mmm") always spell a month. Elapsed
// counts ("[h]:mm") run past a day, so they are no time of day.
bool shows_time_only(const model::FormatSection& section) {
  using model::FormatTokenKind;
  if (section.has(FormatTokenKind::Year) || section.has(FormatTokenKind::Day) ||
      section.has(FormatTokenKind::Elapsed)) {
    return false;
  }
  if (!section.has(FormatTokenKind::Hour) && !section.has(FormatTokenKind::Second)) return false;
  for (const model::FormatToken& token : section.tokens) {
    if (const auto* month = std::get_if<model::format_token::MonthOrMinute>(&token); month && month->run >= 3) {
      return false;
    }
  }
  return true;
}

}  // namespace

DateStyles::DateStyles(const model::StyleSheet& styles) : styles_(styles), known_(styles.cell_xfs.size() + 1, -1) {}

ShownAs DateStyles::shown_as(std::optional<uint32_t> style) {
  const size_t slot = style && *style < styles_.cell_xfs.size() ? *style + 1 : 0;
  int8_t& known = known_[slot];
  if (known < 0) {
    const model::ParsedNumberFormat format =
        model::parse_format_cached(model::cell_format_code(styles_, slot == 0 ? std::nullopt : style));
    const model::FormatSection& first = format.section(0);
    known = static_cast<int8_t>(!first.has_date_token() ? ShownAs::Number
                                : shows_time_only(first) ? ShownAs::Time
                                                         : ShownAs::Date);
  }
  return static_cast<ShownAs>(known);
}

TextObjects::~TextObjects() { clear(); }

PyObject* TextObjects::get(const SharedString& text) {
  if (bounded_) return get_bounded(text.view());
  if (const auto found = made_.find(text.view()); found != made_.end()) return Py_NewRef(found->second);
  PyObject* object = text_object(text.view());
  if (object == nullptr) return nullptr;
  made_.emplace(text.view(), Py_NewRef(object));
  return object;
}

PyObject* TextObjects::get_bounded(std::string_view text) {
  if (text.size() > kLongestKept) return text_object(text);
  if (const auto found = made_.find(text); found != made_.end()) return Py_NewRef(found->second);
  PyObject* object = text_object(text);
  if (object == nullptr) return nullptr;
  // The key views the str's own UTF-8, which lives as long as the str.
  Py_ssize_t size = 0;
  const char* own = PyUnicode_AsUTF8AndSize(object, &size);
  if (own == nullptr) {
    PyErr_Clear();
    return object;
  }
  if (made_.size() == kKept) clear();
  made_.emplace(std::string_view(own, static_cast<size_t>(size)), Py_NewRef(object));
  return object;
}

void TextObjects::clear() {
  for (auto& [text, object] : made_) Py_DECREF(object);
  made_.clear();
}

CellObjects::CellObjects(const model::WorkbookModel& model, bool dates, bool bounded_texts)
    : model_(model), dates_(dates), texts_(bounded_texts), date_styles_(model.styles) {
  if (dates_) ready_ = classes_.load();
}

PyObject* CellObjects::of(const model::SheetCell& cell) {
  const model::CellValue& value = cell.value;
  switch (value.kind()) {
    case model::CellValue::Kind::Empty:
      return nullptr;
    case model::CellValue::Kind::Number:
      if (dates_) {
        const ShownAs shown = date_styles_.shown_as(cell.style);
        const std::optional<PyObject*> date =
            shown == ShownAs::Date   ? datetime_of_serial(classes_, value.as_number(), model_.date_system)
            : shown == ShownAs::Time ? time_of_serial(classes_, value.as_number())
                                     : std::nullopt;
        if (date) return *date;
      }
      return PyFloat_FromDouble(value.as_number());
    case model::CellValue::Kind::Text:
      return texts_.get(value.shared_text());
    case model::CellValue::Kind::Bool:
      return PyBool_FromLong(value.as_bool());
    case model::CellValue::Kind::Error:
      return new_cell_error(value.as_error());
  }
  return nullptr;
}

}  // namespace cmx::pyext
