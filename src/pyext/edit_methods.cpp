// Workbook.set, set_many, save and save_path, and the Mutation built from an edit's report.
#include "pyext/edit_methods.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/errors.h"
#include "pyext/file_write.h"
#include "pyext/results.h"
#include "pyext/workbook.h"
#include "session/save.h"
#include "session/set_cells.h"

namespace cmx::pyext {
namespace {

// Passed to both element checks in set_many, so a bad address and a bad value are explained with
// the same hint.
constexpr const char* kEditPairs = "edits holds (address, value) tuples of str, such as [(\"A1\", \"5\")]";

// Shared last step of set and set_many. An engine error becomes a Python exception and the slot
// stays unfilled; otherwise the report is moved into the slot, which produces the return value.
PyObject* report_result(MutationSlot& slot, Result<session::EditReport, session::EngineError> report,
                        const session::WorkbookSession& workbook) {
  if (!report) return raise_engine_error(report.error());
  return slot.fill(std::move(report).value(), workbook);
}

}  // namespace

PyObject* workbook_set(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "address", "value", "now_serial"};
  static const Signature signature{"Workbook.set()", names, 4, 3, 3};
  PyObject* bound[4];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  PyObject* const sheet = bound[0];
  PyObject* const address = bound[1];
  PyObject* const value = bound[2];
  PyObject* const now = bound[3];
  // Held until the method returns, so it covers the argument checks, the edit and the building of
  // the result.
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  if (!is_grid_arg(address)) {
    raise_type_mismatch(address, "str", "address");
    return nullptr;
  }
  const std::optional<std::string_view> text = text_arg(value, "value");
  if (!text) return nullptr;
  // The outer optional is empty when conversion failed, and the method then returns. The inner
  // optional is what the engine receives, and it may itself be empty, which is not an error.
  const std::optional<std::optional<double>> now_serial = optional_number_arg(now, "now_serial");
  if (!now_serial) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  const std::optional<uint32_t> index = resolve_sheet_arg(workbook.model, sheet);
  if (!index) return nullptr;
  const std::optional<model::CellRef> cell = parse_cell_arg(address);
  if (!cell) return nullptr;
  // Made before the edit runs, so that if the slot can't be set up the method returns with the
  // workbook still unedited.
  MutationSlot slot(workbook);
  if (!slot) return nullptr;
  auto report = run_edit(workbook, [&] { return session::set_cell(workbook, *index, *cell, *text, *now_serial); });
  return report_result(slot, std::move(report), workbook);
}

PyObject* workbook_set_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "edits", "now_serial"};
  static const Signature signature{"Workbook.set_many()", names, 3, 2, 2};
  PyObject* bound[3];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  PyObject* const sheet = bound[0];
  PyObject* const edits_object = bound[1];
  PyObject* const now = bound[2];
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const std::optional<std::vector<OwnedRef>> pairs = tuple_sequence_arg(
      edits_object, TupleSequence{"edits", 2, "(address, value)", "[(\"A1\", \"5\")]", "set_many",
                                  session::kMaxTypedCells});
  if (!pairs) return nullptr;
  // Each address is a borrowed pointer, kept alive by the tuple that pairs owns, so pairs must
  // outlive this vector. The text is copied into an owned string.
  std::vector<std::pair<PyObject*, std::string>> texts;
  texts.reserve(pairs->size());
  // This first pass checks the types of every pair before the sheet is resolved, so a wrong type
  // in the last pair is reported ahead of an unknown sheet.
  for (const OwnedRef& pair : *pairs) {
    PyObject* address = PyTuple_GetItem(pair.get(), 0);
    if (!is_grid_arg(address)) {
      raise_type_mismatch(address, "str", "edits", kEditPairs);
      return nullptr;
    }
    const std::optional<std::string_view> text = text_arg(PyTuple_GetItem(pair.get(), 1), "edits", kEditPairs);
    if (!text) return nullptr;
    texts.emplace_back(address, std::string(*text));
  }
  const std::optional<std::optional<double>> now_serial = optional_number_arg(now, "now_serial");
  if (!now_serial) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  const std::optional<uint32_t> index = resolve_sheet_arg(workbook.model, sheet);
  if (!index) return nullptr;
  std::vector<session::CellEdit> edits;
  edits.reserve(texts.size());
  // The second pass parses addresses, and nothing is applied until it has finished. With two edits
  // where only the second address fails to parse, the method returns here and the first edit isn't
  // made either.
  for (auto& [address, text] : texts) {
    const std::optional<model::CellRef> cell = parse_cell_arg(address);
    if (!cell) return nullptr;
    // Moving leaves the string in texts unspecified, so texts must not be read for its values
    // after this loop.
    edits.push_back(session::CellEdit{*cell, std::move(text)});
  }
  MutationSlot slot(workbook);
  if (!slot) return nullptr;
  auto report = run_edit(workbook, [&] { return session::set_many_cells(workbook, *index, edits, *now_serial); });
  return report_result(slot, std::move(report), workbook);
}

// Takes the shared guard because saving reads the session through a const reference. The bytes
// object is created only after without_lock has returned, as the lambda makes no Python calls.
PyObject* workbook_save(PyObject* self, PyObject*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const session::WorkbookSession& workbook = session_of(self);
  const Result<std::string, session::EngineError> saved =
      without_lock([&] { return session::save_workbook(workbook); });
  if (!saved) return raise_engine_error(saved.error());
  // The explicit length keeps zero bytes inside the archive, which a C string call would cut
  // short.
  return PyBytes_FromStringAndSize(saved->data(), static_cast<Py_ssize_t>(saved->size()));
}

PyObject* workbook_save_path(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"path"};
  static const Signature signature{"Workbook.save_path()", names, 1, 1, 1};
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const std::optional<std::string> path = path_arg(bound[0], "path");
  if (!path) return nullptr;
  const session::WorkbookSession& workbook = session_of(self);
  // Assigned only when the archive was built, so it says nothing about the write unless saved
  // holds a value. That is why saved is tested first below.
  Result<void, FileError> written;
  const Result<std::string, session::EngineError> saved = without_lock([&] {
    Result<std::string, session::EngineError> archive = session::save_workbook(workbook);
    // The whole archive is in memory before the file is touched, so an engine error leaves the
    // target path as it was.
    if (archive) written = write_file_replacing(*path, *archive);
    return archive;
  });
  if (!saved) return raise_engine_error(saved.error());
  if (!written) return raise_os_error(written.error().error_number, written.error().message, *path);
  Py_RETURN_NONE;
}

}  // namespace cmx::pyext
