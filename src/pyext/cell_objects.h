// Stored cells as the Python objects values() and iter_rows() answer: the
// value, with a number under a date or time format as a datetime or time
// when asked. Read cell_objects.cpp for how each format is classed.
#pragma once
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash_tables.h"
#include "model/workbook.h"
#include "pyext/date_values.h"

namespace cmx::pyext {

// What a number under a style shows as: a number, a date (with or without
// its time), or only a time of day.
enum class ShownAs : uint8_t { Number, Date, Time };

// ShownAs of each style, worked out once per style.
class DateStyles {
 public:
  explicit DateStyles(const model::StyleSheet& styles);
  ShownAs shown_as(std::optional<uint32_t> style);

 private:
  const model::StyleSheet& styles_;
  std::vector<int8_t> known_;  // -1 not yet known, else a ShownAs
};

// One str object per distinct text: a sheet's texts mostly repeat, and a
// repeated text read as one object costs neither its decoding nor its memory
// again. Texts are told apart by content, since equal texts of a file need
// not share their storage. Unbounded, every distinct text is kept, its key
// viewing the model, which must not change while this lives. Bounded, for a
// reader spread over many calls, only short texts are kept, keyed by the
// str's own UTF-8, and all go once the table is full, so that memory stays
// flat and nothing points into the model.
class TextObjects {
 public:
  explicit TextObjects(bool bounded = false) : bounded_(bounded) {}
  TextObjects(const TextObjects&) = delete;
  TextObjects& operator=(const TextObjects&) = delete;
  ~TextObjects();
  PyObject* get(const SharedString& text);

 private:
  // Enough for the few thousand labels a sheet repeats, in a few megabytes.
  static constexpr size_t kKept = 16384;
  static constexpr size_t kLongestKept = 128;
  PyObject* get_bounded(std::string_view text);
  void clear();
  bool bounded_;
  cmx::FlatHashMap<std::string_view, PyObject*> made_;
};

// The value of a stored cell as a new Python object; null with the error
// set, or null without one for an empty cell.
class CellObjects {
 public:
  // `dates`: numbers under date formats as datetime, under time formats as
  // time. False with the Python error set when the datetime module fails.
  CellObjects(const model::WorkbookModel& model, bool dates, bool bounded_texts);
  bool ready() const { return ready_; }
  PyObject* of(const model::SheetCell& cell);

 private:
  const model::WorkbookModel& model_;
  bool dates_;
  bool ready_ = true;
  TextObjects texts_;
  DateClasses classes_;
  DateStyles date_styles_;
};

}  // namespace cmx::pyext
