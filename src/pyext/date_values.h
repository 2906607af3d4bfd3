// Dates between Python and cells: a serial number in the workbook's date
// system read as a datetime, and a datetime, date or time written as one.
#pragma once
#include <Python.h>

#include <optional>
#include <string>

#include "model/workbook.h"

namespace cmx::pyext {

// The datetime module's classes, looked up once for a call.
class DateClasses {
 public:
  DateClasses() = default;
  DateClasses(const DateClasses&) = delete;
  DateClasses& operator=(const DateClasses&) = delete;
  ~DateClasses();
  // False with the Python error set.
  bool load();
  PyObject* datetime() const { return datetime_; }
  PyObject* date() const { return date_; }
  PyObject* time() const { return time_; }

 private:
  PyObject* datetime_ = nullptr;
  PyObject* date_ = nullptr;
  PyObject* time_ = nullptr;
};

// A new datetime.datetime for the serial, to the nearest microsecond; null
// with the Python error set. Nothing (no error) where no calendar day
// answers the serial: negative, not finite, the 1900 system's 1900-02-29,
// or after 9999-12-31.
std::optional<PyObject*> datetime_of_serial(const DateClasses& classes, double serial, model::DateSystem system);

// A new datetime.time for the serial's fraction of a day, to the nearest
// millisecond as datetime_of_serial rounds it (a fraction that rounds up to
// a whole day is midnight); null with the Python error set. Nothing (no
// error) for a serial that is negative or not finite.
std::optional<PyObject*> time_of_serial(const DateClasses& classes, double serial);

enum class DateKind : uint8_t { DateTime, Date, Time };

// A date value as a cell stores it, or why it cannot be stored.
struct SerialOfDate {
  std::optional<double> serial;
  std::string refusal;  // when serial is absent and no Python error is set
};

// The kind of `object` (a datetime is also a date, so it is asked first);
// nothing when it is none of the three. `failed` is set with the Python
// error when the check itself fails.
std::optional<DateKind> date_kind(const DateClasses& classes, PyObject* object, bool& failed);

// The serial of a date, datetime (naive) or time (a fraction of a day).
// A Python error may be set (reading an attribute failed); then `failed`.
SerialOfDate serial_of_date(PyObject* object, DateKind kind, model::DateSystem system, bool& failed);

// The number format a date value of each kind is shown in.
const char* date_format_code(DateKind kind);

}  // namespace cmx::pyext
