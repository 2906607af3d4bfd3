// Serial numbers read as datetimes and datetimes, dates and times written as serials.
#include "pyext/date_values.h"

#include <cmath>
#include <cstdint>

#include "model/date_time.h"

namespace cmx::pyext {
namespace {

// 1900-01-01 and 1904-01-01 as days from 1970-01-01.
constexpr int64_t kFirstDay1900 = -25567;
// Both constants count from 1970-01-01, and the second follows from the first: 1900 to 1903 hold
// no leap year, so they span 4 * 365 = 1460 days, and -25567 + 1460 = -24107.
constexpr int64_t kFirstDay1904 = -24107;
constexpr int64_t kMicrosPerDay = int64_t{86400} * 1000000;

// Days from 1970-01-01 of a serial's whole day count; nothing for the
// fictitious 1900-02-29. Serial 0 of the 1900 system ("1900-01-00") is
// 1899-12-31, as readers of the format have it.
std::optional<int64_t> civil_days_of_serial_day(int64_t day, model::DateSystem system) {
  // The 1904 system starts at serial 0 and has no fictitious day, so a plain offset is enough.
  if (system == model::DateSystem::V1904) return kFirstDay1904 + day;
  if (day == 60) return std::nullopt;
  // Serial 59 gives offset 58, which is 1900-02-28, and serial 61 gives offset 59, which is
  // 1900-03-01. The extra day subtracted after 60 closes the gap.
  return kFirstDay1900 + day - (day < 60 ? 1 : 2);
}

// The inverse: the serial day of a calendar day; below the first day of the
// system the result is negative.
int64_t serial_day_of_civil_days(int64_t days, model::DateSystem system) {
  if (system == model::DateSystem::V1904) return days - kFirstDay1904;
  // Before 1900-03-01 (serial 61) the serial calendar has one day fewer.
  const int64_t march_first_1900 = kFirstDay1900 + 59;
  // Offset 58 (1900-02-28) becomes serial 59 and offset 59 (1900-03-01) becomes serial 61, so no
  // calendar day produces serial 60.
  return days - kFirstDay1900 + (days < march_first_1900 ? 1 : 2);
}

// An int attribute of a datetime object; -1 with `failed` on error.
long int_attribute(PyObject* object, const char* name, bool& failed) {
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value == nullptr) {
    failed = true;
    return -1;
  }
  const long number = PyLong_AsLong(value);
  Py_DECREF(value);
  // -1 is also a valid result of PyLong_AsLong, so only a pending Python error tells a failure
  // from the number. `failed` is set here but never cleared, so callers start it as false.
  if (number == -1 && PyErr_Occurred() != nullptr) failed = true;
  return number;
}

// True when the object has a tzinfo that is not None.
bool has_time_zone(PyObject* object, bool& failed) {
  PyObject* zone = PyObject_GetAttrString(object, "tzinfo");
  if (zone == nullptr) {
    failed = true;
    return false;
  }
  const bool aware = zone != Py_None;
  Py_DECREF(zone);
  return aware;
}

}  // namespace

DateClasses::~DateClasses() {
  // The fields are null when `load` was not called or stopped partway, which Py_XDECREF accepts.
  // The GIL must be held when the object goes out of scope.
  Py_XDECREF(datetime_);
  Py_XDECREF(date_);
  Py_XDECREF(time_);
}

bool DateClasses::load() {
  PyObject* module = PyImport_ImportModule("datetime");
  if (module == nullptr) return false;
  datetime_ = PyObject_GetAttrString(module, "datetime");
  // Each lookup runs only if the one before it succeeded, so no Python call is made with an error
  // pending and a non-null `time_` means that all three were found.
  date_ = datetime_ != nullptr ? PyObject_GetAttrString(module, "date") : nullptr;
  time_ = date_ != nullptr ? PyObject_GetAttrString(module, "time") : nullptr;
  Py_DECREF(module);
  return time_ != nullptr;
}

std::optional<PyObject*> datetime_of_serial(const DateClasses& classes, double serial, model::DateSystem system) {
  if (!std::isfinite(serial) || serial < 0) return std::nullopt;
  // To the millisecond: a serial of this century carries its fraction of a
  // day to about a microsecond, so finer digits would be noise (a written
  // 13:45:30.25 read back as 13:45:30.249999).
  const double whole = std::floor(serial);
  // The last day of year 9999 is serial 2958465, so this bound refuses nothing valid. It keeps the
  // cast to int64_t in range; the exact year check follows once the calendar date is known.
  if (whole > 3.0e6) return std::nullopt;
  auto day = static_cast<int64_t>(whole);
  // The fraction is rounded in milliseconds and scaled back to microseconds: 13:45:30.25 is
  // 49530.25 / 86400 of a day, rounds to 49530250 ms and gives 49530250000.
  int64_t micros = 1000 * static_cast<int64_t>(std::llround((serial - whole) * static_cast<double>(kMicrosPerDay / 1000)));
  // A fraction just under one can round up to a full day. The carry comes before the calendar
  // lookup, so the date moves on with it and hour 24 never reaches the constructor.
  if (micros >= kMicrosPerDay) {
    ++day;
    micros -= kMicrosPerDay;
  }
  const std::optional<int64_t> days = civil_days_of_serial_day(day, system);
  if (!days) return std::nullopt;
  const model::CivilDate date = model::civil_from_days(*days);
  if (date.year < 1 || date.year > 9999) return std::nullopt;
  const int64_t seconds = micros / 1000000;
  // The format string reads C ints from variadic arguments, hence the casts. If the constructor
  // fails, the optional holds a null pointer with the Python error set, which differs from an
  // empty optional.
  return PyObject_CallFunction(classes.datetime(), "iiiiiii", static_cast<int>(date.year),
                               static_cast<int>(date.month), static_cast<int>(date.day),
                               static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                               static_cast<int>(seconds % 60), static_cast<int>(micros % 1000000));
}

std::optional<PyObject*> time_of_serial(const DateClasses& classes, double serial) {
  if (!std::isfinite(serial) || serial < 0) return std::nullopt;
  const double fraction = serial - std::floor(serial);
  int64_t micros = 1000 * static_cast<int64_t>(std::llround(fraction * static_cast<double>(kMicrosPerDay / 1000)));
  // There is no day to carry into here, so a fraction that rounds up to 24:00 wraps to 0:00.
  if (micros >= kMicrosPerDay) micros -= kMicrosPerDay;
  const int64_t seconds = micros / 1000000;
  return PyObject_CallFunction(classes.time(), "iiii", static_cast<int>(seconds / 3600),
                               static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                               static_cast<int>(micros % 1000000));
}

std::optional<DateKind> date_kind(const DateClasses& classes, PyObject* object, bool& failed) {
  // The first match wins, so the order decides the kind. Instances of subclasses match as well.
  const std::pair<PyObject*, DateKind> order[] = {
      {classes.datetime(), DateKind::DateTime}, {classes.date(), DateKind::Date}, {classes.time(), DateKind::Time}};
  for (const auto& [cls, kind] : order) {
    const int is = PyObject_IsInstance(object, cls);
    if (is < 0) {
      failed = true;
      return std::nullopt;
    }
    if (is == 1) return kind;
  }
  return std::nullopt;
}

SerialOfDate serial_of_date(PyObject* object, DateKind kind, model::DateSystem system, bool& failed) {
  double serial = 0;
  if (kind != DateKind::Time) {
    const long year = int_attribute(object, "year", failed);
    // After a failed read the remaining attributes are skipped, so the first Python error stays
    // the one reported; the placeholder 0 is never used, because the function returns below.
    const long month = failed ? 0 : int_attribute(object, "month", failed);
    const long day = failed ? 0 : int_attribute(object, "day", failed);
    if (failed) return {};
    const int64_t days = model::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const int64_t serial_day = serial_day_of_civil_days(days, system);
    if (serial_day < 0) {
      return {std::nullopt, system == model::DateSystem::V1904
                                ? "a date before 1904-01-01, the first day of this workbook's date system"
                                : "a date before 1899-12-31, the first day a cell can hold"};
    }
    serial = static_cast<double>(serial_day);
  }
  if (kind != DateKind::Date) {
    // On a failed lookup `has_time_zone` returns false, so the error is caught by the `failed`
    // check after this block and not reported as a time zone.
    if (has_time_zone(object, failed)) {
      return {std::nullopt, "a time with a time zone, which a cell cannot keep; convert it to local time and drop "
                            "the zone first, such as value.replace(tzinfo=None)"};
    }
    if (failed) return {};
    const long hour = int_attribute(object, "hour", failed);
    const long minute = failed ? 0 : int_attribute(object, "minute", failed);
    const long second = failed ? 0 : int_attribute(object, "second", failed);
    const long micro = failed ? 0 : int_attribute(object, "microsecond", failed);
    if (failed) return {};
    // Widening the hour first keeps the product in 64 bits where long has 32: a day's last
    // microsecond is 86399999999. Noon gives 43200000000, which adds 0.5 to the serial.
    const int64_t micros = ((int64_t{hour} * 60 + minute) * 60 + second) * 1000000 + micro;
    serial += static_cast<double>(micros) / static_cast<double>(kMicrosPerDay);
  }
  return {serial, {}};
}

const char* date_format_code(DateKind kind) {
  switch (kind) {
    case DateKind::DateTime:
      return "yyyy-mm-dd h:mm:ss";
    case DateKind::Date:
      return "yyyy-mm-dd";
    case DateKind::Time:
      return "h:mm:ss";
  }
  // Each enumerator returns above; this line gives a result for a value outside the enumeration.
  return "yyyy-mm-dd";
}

}  // namespace cmx::pyext
