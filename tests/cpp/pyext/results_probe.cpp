// Test-only module: hands Python the result objects and the errors that
// methods not yet reachable from Python would build, from plain arguments,
// and the road a workbook's proposals take.
// Cells are (sheet, A1 text) pairs; a workbook argument is a Workbook of the
// real module, whose session names the sheets.
#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/address.h"
#include "pyext/binding.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "pyext/workbook.h"

namespace {

using namespace cmx;

// Copies the string's UTF-8 bytes by their stated size, so an embedded NUL does not cut the text
// short. False means a Python exception is already set, as for an object that is not a str or one
// holding a lone surrogate.
bool text_of(PyObject* object, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

// Expects a real list, which the callers ensure with "O!", and appends the (sheet, A1) pairs to
// out in list order. On false a Python exception is set, and out may hold the pairs parsed before
// the bad one.
bool cells_of(PyObject* list, std::vector<model::CellAddress>& out) {
  const Py_ssize_t count = PyList_Size(list);
  for (Py_ssize_t i = 0; i < count; ++i) {
    unsigned int sheet = 0;
    const char* a1 = nullptr;
    if (!PyArg_ParseTuple(PyList_GetItem(list, i), "Is", &sheet, &a1)) return false;
    auto ref = model::parse_cell_ref(a1);
    if (!ref) {
      // The exception's message is the rejected text itself, so a test can tell which cell failed.
      PyErr_SetString(PyExc_ValueError, a1);
      return false;
    }
    out.push_back(model::CellAddress{sheet, *ref});
  }
  return true;
}

PyObject* mutation(PyObject*, PyObject* args) {
  PyObject *workbook = nullptr, *changed = nullptr, *cycles = nullptr, *limited = nullptr;
  int applied = 0;
  // "p" takes the truth value of an object, and "O!" rejects anything but a list before cells_of
  // asks for its size. The parsed objects are borrowed references, so no return path has to
  // release them.
  if (!PyArg_ParseTuple(args, "OpO!O!O!", &workbook, &applied, &PyList_Type, &changed, &PyList_Type, &cycles,
                        &PyList_Type, &limited)) {
    return nullptr;
  }
  std::vector<model::CellAddress> lists[3];
  if (!cells_of(changed, lists[0]) || !cells_of(cycles, lists[1]) || !cells_of(limited, lists[2])) return nullptr;
  const session::WorkbookSession& session = pyext::session_of(workbook);
  return pyext::new_mutation(pyext::MutationPayload{applied != 0, pyext::CellTexts(lists[0], session),
                                                    pyext::CellTexts(lists[1], session),
                                                    pyext::CellTexts(lists[2], session)});
}

PyObject* history(PyObject*, PyObject* args) {
  unsigned long long undo = 0, redo = 0;
  // "K" converts without an overflow check, so a negative count wraps instead of raising.
  if (!PyArg_ParseTuple(args, "KK", &undo, &redo)) return nullptr;
  return pyext::new_history(undo, redo);
}

PyObject* proposal(PyObject*, PyObject* args) {
  PyObject *id = nullptr, *agent = nullptr, *note = nullptr, *edits = nullptr;
  if (!PyArg_ParseTuple(args, "UUOO!", &id, &agent, &note, &PyList_Type, &edits)) return nullptr;
  pyext::ProposalPayload payload;
  if (!text_of(id, payload.id) || !text_of(agent, payload.agent_id)) return nullptr;
  // None leaves the optional note empty, while an empty str gives a note that is present but has
  // no text.
  if (note != Py_None) {
    payload.note.emplace();
    if (!text_of(note, *payload.note)) return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_Size(edits); ++i) {
    pyext::ProposedEditPayload edit;
    PyObject *address = nullptr, *input = nullptr, *before = nullptr, *after = nullptr;
    // The first step that fails ends the chain with its own exception set, and the half-filled
    // payload is dropped without building a proposal.
    if (!PyArg_ParseTuple(PyList_GetItem(edits, i), "IUUUU", &edit.sheet, &address, &input, &before, &after) ||
        !text_of(address, edit.address) || !text_of(input, edit.input) || !text_of(before, edit.before) ||
        !text_of(after, edit.after)) {
      return nullptr;
    }
    payload.edits.push_back(std::move(edit));
  }
  return pyext::new_proposal(std::move(payload));
}

PyObject* stale(PyObject*, PyObject* args) {
  PyObject *workbook = nullptr, *cells = nullptr;
  if (!PyArg_ParseTuple(args, "OO!", &workbook, &PyList_Type, &cells)) return nullptr;
  std::vector<model::CellAddress> stale_cells;
  if (!cells_of(cells, stale_cells)) return nullptr;
  const session::EngineError error = session::EngineError::stale_proposal(std::move(stale_cells));
  // None selects the overload that gets no session, so both forms of the error can be raised from
  // one entry.
  if (workbook == Py_None) return pyext::raise_engine_error(error);
  return pyext::raise_engine_error(error, pyext::session_of(workbook));
}

// Throws what the argument names, from inside the entry guard.
PyObject* throw_body(PyObject*, PyObject* args) {
  const char* what = nullptr;
  if (!PyArg_ParseTuple(args, "s", &what)) return nullptr;
  if (std::string(what) == "bad_alloc") throw std::bad_alloc();
  if (std::string(what) == "logic") throw std::logic_error("broken invariant");
  // An int does not derive from std::exception, so only a catch-all handler can stop it.
  throw 42;
}

// The cast gives the second argument the lambda's own return type, which a bare nullptr does not
// have.
PyObject* guarded_throw(PyObject* self, PyObject* args) {
  return pyext::guarded([&] { return throw_body(self, args); }, static_cast<PyObject*>(nullptr));
}

// The workbook's proposal roads as (in place, on a copy); a second argument,
// when given, sends its later proposals to the copy (True) or not.
PyObject* proposal_roads(PyObject*, PyObject* args) {
  PyObject* workbook = nullptr;
  // -1 marks an absent second argument, because "p" stores only 0 or 1.
  int copy_only = -1;
  if (!PyArg_ParseTuple(args, "O|p", &workbook, &copy_only)) return nullptr;
  session::ProposalRoads& roads = pyext::session_of(workbook).proposal_roads;
  if (copy_only >= 0) roads.copy_only = copy_only != 0;
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(roads.in_place),
                       static_cast<unsigned long long>(roads.copies));
}

PyMethodDef probe_methods[] = {
    {"proposal_roads", proposal_roads, METH_VARARGS, nullptr},
    {"mutation", mutation, METH_VARARGS, nullptr},
    {"history", history, METH_VARARGS, nullptr},
    {"proposal", proposal, METH_VARARGS, nullptr},
    {"stale", stale, METH_VARARGS, nullptr},
    {"guarded_throw", guarded_throw, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_def = {
    PyModuleDef_HEAD_INIT, "_cmx_results_probe", nullptr, 0, probe_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// Python looks for PyInit_ followed by the module name, so the name's own leading underscore makes
// the double one here.
PyMODINIT_FUNC PyInit__cmx_results_probe() { return PyModule_Create(&probe_def); }
