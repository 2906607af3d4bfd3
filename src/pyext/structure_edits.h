// What the row, column, sheet and layout methods share: grid positions as
// users count them, sizes, and the one commit every such edit ends with.
#pragma once
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/workbook.h"
#include "ops/batch.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/workbook.h"
#include "session/session.h"

namespace cmx::pyext {

// A row counted from 1 (an int, not a bool), up to the grid's last; the
// 0-based index, or nothing with TypeError or RangeError naming `name`.
std::optional<uint32_t> row_position_arg(PyObject* object, const char* name);
// A column by letters ("C", any case) or by number from 1; 0-based.
std::optional<uint32_t> column_position_arg(PyObject* object, const char* name);
// How many rows (columns) from the 0-based `first` on: at least 1 and none
// past the grid's edge. Absent gives 1.
std::optional<uint32_t> row_count_arg(PyObject* object, uint32_t first);
std::optional<uint32_t> column_count_arg(PyObject* object, uint32_t first);
// None or absent → no value (outer optional holds); else a finite number
// from 0 to `max`, which `unit` names in the refusal.
std::optional<std::optional<double>> size_arg(PyObject* object, const char* name, double max, const char* unit);

// A new name for a sheet: a `str` the workbook can save (1 to 31
// characters, none of * / : ? [ \ ], no apostrophe at either end) that no
// sheet but `renamed` already has, letter case aside. `name` is how the
// refusal names the argument ("name", "sheets[2]").
std::optional<std::string> new_sheet_name_arg(const std::vector<model::SheetModel>& sheets, PyObject* object,
                                              const char* name, std::optional<uint32_t> renamed = std::nullopt);

// The frame of a call whose first parameter is the sheet and, for an edit,
// whose last is the keyword `now_serial`: binds the arguments, takes the
// exclusive borrow (an edit) or the shared one, reads the serial and the
// sheet, then answers `body(workbook, sheet, bound, now_serial)`.
template <typename Body>
PyObject* sheet_call(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& signature, bool edit,
                     Body&& body) {
  PyObject* bound[kMaxParameters];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = edit ? take_exclusive(self) : take_shared(self);
  if (!guard) return nullptr;
  std::optional<std::optional<double>> now_serial = std::optional<double>();
  if (edit) now_serial = optional_number_arg(bound[signature.count - 1], "now_serial");
  if (!now_serial) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  const std::optional<uint32_t> sheet = resolve_sheet_arg(workbook.model, bound[0]);
  if (!sheet) return nullptr;
  return body(workbook, *sheet, static_cast<PyObject* const*>(bound), *now_serial);
}

// Applies `batch` as one local commit and answers its Mutation. A
// collaborative workbook's refusal of a structural edit says what to do
// instead; `method` names the call in it.
PyObject* commit_layout_edit(session::WorkbookSession& workbook, ops::Batch batch,
                             std::optional<double> now_serial, const char* method);

}  // namespace cmx::pyext
