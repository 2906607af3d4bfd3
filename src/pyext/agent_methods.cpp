// Workbook's agent requests: read_cells_json, find_text_json, validate_edits_json and apply_edits_json.
#include "pyext/agent_methods.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "agent/batch.h"
#include "agent/requests.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "pyext/workbook.h"

namespace cmx::pyext {
namespace {

using RequestCore = Result<std::string, session::EngineError> (*)(const session::WorkbookSession&,
                                                                  std::string_view);

// A null result has two sources: an engine error, or a good answer whose Python text could not be
// made. batch_request tells them apart by testing the answer itself.
PyObject* agent_answer_object(const Result<std::string, session::EngineError>& answer) {
  if (!answer) return raise_engine_error(answer.error());
  return text_object(*answer);
}

// The two reading requests keep the interpreter lock: they are bounded and
// hand back one text.
template <RequestCore core>
PyObject* reading_request(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& signature) {
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  // The borrow lasts until the function returns, so it covers the whole run of core on the
  // session.
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  // Declared outside the read because the request may be a view into bytes this object owns; it
  // has to outlive the call to core.
  JsonText text;
  const std::optional<std::string_view> request = text.read(bound[0], "request");
  if (!request) return nullptr;
  return agent_answer_object(core(session_of(self), *request));
}

// The batch requests release the lock while they stage and commit; the
// borrow keeps other calls on this workbook out.
template <bool exclusive>
PyObject* batch_request(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& signature) {
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  // Validation shares the workbook with other readers, while applying needs it alone.
  const auto guard = exclusive ? take_exclusive(self) : take_shared(self);
  if (!guard) return nullptr;
  JsonText text;
  const std::optional<std::string_view> request = text.read(bound[0], "request");
  if (!request) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  if (!exclusive) {
    // The lock is held again once without_lock returns, which agent_answer_object needs to build
    // Python objects.
    return agent_answer_object(without_lock([&] { return agent::run_validate_edits_request(workbook, *request); }));
  }
  // The answer of a batch that stands is made a Python text before the batch
  // is written, so that handing it over cannot run short once it stands.
  OwnedRef owed;
  // Runs inside without_lock, so it has to take the interpreter lock itself before touching any
  // Python object, including the assignment to owed.
  const agent::BeforeWrite hold_owed = [&](std::string_view text) {
    const PyGILState_STATE state = PyGILState_Ensure();
    owed = OwnedRef(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    const bool held = owed.get() != nullptr;
    // The failure travels on as bad_alloc, so no Python exception may stay pending. The lock is
    // given back before the throw, since nothing after it would do so.
    PyErr_Clear();
    PyGILState_Release(state);
    if (!held) throw std::bad_alloc();
  };
  // Read before the run: a different revision afterwards is the sign that the batch was written.
  const uint64_t revision = workbook.revision;
  auto answer =
      without_lock([&] { return agent::run_apply_edits_request_before_write(workbook, *request, hold_owed); });
  PyObject* out = agent_answer_object(answer);
  // The batch stands but its answer text ran out of memory, so the text made beforehand is handed
  // over instead. An engine error, an unchanged revision or another kind of exception is left to
  // raise.
  if (out == nullptr && answer && workbook.revision != revision && owed.get() != nullptr &&
      PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    // release() passes the reference on to the caller, so owed does not drop it on return.
    return owed.release();
  }
  return out;
}

const char* const kRequestNames[] = {"request"};

}  // namespace

PyObject* workbook_read_cells_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"Workbook.read_cells_json()", kRequestNames, 1, 1, 1};
  return reading_request<agent::run_read_cells_request>(self, args, kwargs, signature);
}

PyObject* workbook_find_text_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"Workbook.find_text_json()", kRequestNames, 1, 1, 1};
  return reading_request<agent::run_find_text_request>(self, args, kwargs, signature);
}

PyObject* workbook_validate_edits_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"Workbook.validate_edits_json()", kRequestNames, 1, 1, 1};
  return batch_request<false>(self, args, kwargs, signature);
}

PyObject* workbook_apply_edits_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"Workbook.apply_edits_json()", kRequestNames, 1, 1, 1};
  return batch_request<true>(self, args, kwargs, signature);
}

}  // namespace cmx::pyext
