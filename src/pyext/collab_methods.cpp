// Workbook's collaboration methods: open_collaborative, apply_update, state_vector, diff and the replica's ids.
#include "pyext/collab_methods.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/edit_methods.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "pyext/workbook.h"
#include "session/collab_state.h"
#include "session/document.h"
#include "session/remote_updates.h"

namespace cmx::pyext {
namespace {

// Carries a workbook's collaboration calls between Python and the session layer. The Python-facing
// functions unpack their arguments, take a shared or exclusive guard on the workbook, call one
// session function, and turn its Result into a Python object or a raised error. Opening takes no
// guard, since no workbook exists yet, and settles the replica's client ID before the session is
// built. Applying an update is the only edit here, so it alone takes the exclusive guard and a
// mutation slot. Session work on whole updates and diffs runs with the interpreter lock released,
// while Python objects are made only once it is held again.
PyObject* bytes_object(const std::vector<uint8_t>& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

// A view, not a copy: the span is valid only as long as the bytes object behind the string_view.
std::span<const uint8_t> byte_span(std::string_view bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// 53 random bits from the system's entropy source; none with RuntimeError set.
std::optional<uint64_t> generate_client_id() {
  uint8_t raw[8] = {};
  // Cleared first, so that a failure that sets no errno isn't reported with a stale one from an
  // earlier call.
  errno = 0;
  const int status = getentropy(raw, sizeof raw);
  if (status != 0) {
    const int error = errno;
    std::string reason = status == -1 ? (error > 0 ? "OS Error: " + std::to_string(error)
                                                   : std::string("errno: did not return a positive value"))
                                      : std::string("unexpected situation");
    raise_message(PyExc_RuntimeError, "could not generate a collaboration client ID: " + reason);
    return std::nullopt;
  }
  uint64_t value = 0;
  // Joins the bytes with raw[0] lowest: raw = {1, 2, 0, ...} gives 2 * 256 + 1 = 513. The mask
  // then drops the bits above the largest ID, which keeps every ID equally likely only while that
  // maximum is all one bits.
  for (int i = 7; i >= 0; --i) value = (value << 8) | raw[i];
  return value & session::kMaxClientId;
}

// None or absent → no value (outer optional holds); else an `int` from 0 to
// the largest client ID. Any other int is the XlsxError an ID the engine
// refuses gets, whatever its size, not the interpreter's OverflowError.
std::optional<std::optional<uint64_t>> client_id_arg(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::optional<uint64_t>();
  // Python's bool is a subclass of int, so True passes here and becomes ID 1.
  if (!PyLong_Check(object)) {
    raise_type_mismatch(object, "int", "client_id");
    return std::nullopt;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  // -1 is ambiguous: it is a real value, a failed conversion, or an int too large for long long.
  // Only the failure leaves an exception set; the other two go on to the range check.
  if (value == -1 && PyErr_Occurred() != nullptr) return std::nullopt;
  if (overflow == 0 && value >= 0 && static_cast<uint64_t>(value) <= session::kMaxClientId) {
    return std::optional<uint64_t>(static_cast<uint64_t>(value));
  }
  PyObject* type = module_error_class(ModuleError::Xlsx);
  if (type == nullptr) return std::nullopt;
  // An overflowed value reads as -1, so its sign must come from `overflow`: 2**70 gives overflow 1
  // and is reported as exceeding the maximum, while -5 gives overflow 0 and is reported as
  // negative.
  const bool negative = overflow < 0 || (overflow == 0 && value < 0);
  const std::string why = negative ? " is negative: " : " exceeds " + std::to_string(session::kMaxClientId) + ": ";
  // %S prints the Python int itself, so a number beyond 64 bits appears in full. If that fails,
  // its own exception is left standing.
  PyObject* text = PyUnicode_FromFormat("collaboration client ID %S%s%s", object, why.c_str(),
                                        argument_fix("client_id", nullptr).c_str());
  if (text == nullptr) return std::nullopt;
  PyErr_SetObject(type, text);
  // PyErr_SetObject takes its own reference, so this one must be dropped.
  Py_DECREF(text);
  return std::nullopt;
}

}  // namespace

PyObject* workbook_open_collaborative(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"data", "client_id", "recalculate", "now_serial"};
  static const Signature signature{"Workbook.open_collaborative()", names, 4, 1, 1};
  PyObject* bound[4];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const std::optional<std::string_view> bytes = bytes_arg(bound[0], "data");
  if (!bytes) return nullptr;
  const std::optional<std::optional<uint64_t>> given = client_id_arg(bound[1]);
  if (!given) return nullptr;
  const std::optional<bool> recalculate = flag_arg(bound[2], "recalculate");
  if (!recalculate) return nullptr;
  const std::optional<std::optional<double>> now_serial = optional_number_arg(bound[3], "now_serial");
  if (!now_serial) return nullptr;
  std::optional<uint64_t> client_id = *given;
  // Drawn only after every argument has been accepted. An ID of 0 counts as given, because the
  // test is for presence and not for the value.
  if (!client_id) {
    client_id = generate_client_id();
    if (!client_id) return nullptr;
  }
  // `bytes` only views the caller's object, so a reference to it is handed to the session along
  // with the view.
  std::shared_ptr<const void> keeper = keep_bytes_object(bound[0]);
  if (!keeper) return nullptr;
  return open_session(*bytes, !*recalculate, *now_serial, *recalculate, client_id, std::move(keeper));
}

PyObject* workbook_apply_update(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"update", "now_serial"};
  static const Signature signature{"Workbook.apply_update()", names, 2, 1, 1};
  PyObject* bound[2];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const std::optional<std::string_view> update = bytes_arg(bound[0], "update");
  if (!update) return nullptr;
  const std::optional<std::optional<double>> now_serial = optional_number_arg(bound[1], "now_serial");
  if (!now_serial) return nullptr;
  // Refused by size before the slot is taken and before any of the update is read; exactly the
  // maximum is still let through.
  if (update->size() > session::kMaxCollaborationBytes) {
    return raise_engine_error(session::EngineError::with_numbers(
        session::EngineErrorKind::CollaborationDataTooLarge, update->size(), session::kMaxCollaborationBytes));
  }
  session::WorkbookSession& workbook = session_of(self);
  // Obtained before the edit, so that a failure here returns with the workbook untouched.
  MutationSlot slot(workbook);
  if (!slot) return nullptr;
  // The caller's reference keeps the (immutable) bytes alive while the lock is released.
  Result<session::EditReport, session::EngineError> report =
      without_lock([&] {
        // Runs without the interpreter lock, so nothing inside may touch Python objects or raise.
        // Errors travel out in the Result and are raised below.
        return run_edit(workbook, [&] { return session::apply_update(workbook, byte_span(*update), *now_serial); });
      });
  if (!report) return raise_engine_error(report.error());
  return slot.fill(std::move(report).value(), workbook);
}

PyObject* workbook_state_vector(PyObject* self, PyObject*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  // Unlike the full update and the diff, this is computed with the interpreter lock held.
  const Result<std::vector<uint8_t>, session::EngineError> vector = session::state_vector(session_of(self));
  if (!vector) return raise_engine_error(vector.error());
  return bytes_object(vector.value());
}

// The shared guard outlives the unlocked section, so it is still held while other Python threads
// run.
PyObject* workbook_state_as_update(PyObject* self, PyObject*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const session::WorkbookSession& workbook = session_of(self);
  const Result<std::vector<uint8_t>, session::EngineError> update =
      without_lock([&] { return session::state_as_update(workbook); });
  if (!update) return raise_engine_error(update.error());
  return bytes_object(update.value());
}

PyObject* workbook_diff(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"state_vector"};
  static const Signature signature{"Workbook.diff()", names, 1, 1, 1};
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const std::optional<std::string_view> vector = bytes_arg(bound[0], "state_vector");
  if (!vector) return nullptr;
  const session::WorkbookSession& workbook = session_of(self);
  // The argument's bytes are read with the lock released; the caller's reference keeps them alive
  // until the call returns.
  const Result<std::vector<uint8_t>, session::EngineError> answer =
      without_lock([&] { return session::diff(workbook, byte_span(*vector)); });
  if (!answer) return raise_engine_error(answer.error());
  return bytes_object(answer.value());
}

PyObject* workbook_version(PyObject* self, PyObject*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const std::string text = session::version(session_of(self));
  // Decoded as strict UTF-8, so invalid text would raise instead of returning a str.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A property getter: the unused second parameter is the closure pointer. A session error becomes
// an exception, not None.
PyObject* workbook_client_id(PyObject* self, void*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const Result<uint64_t, session::EngineError> id = session::client_id(session_of(self));
  if (!id) return raise_engine_error(id.error());
  return PyLong_FromUnsignedLongLong(id.value());
}

PyObject* workbook_is_collaborative(PyObject* self, void*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  return PyBool_FromLong(session::is_collaborative(session_of(self)));
}

}  // namespace cmx::pyext
