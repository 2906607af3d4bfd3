// The module's exception classes and raising engine, stale-proposal, argument and file errors.
#include "pyext/errors.h"

#include <array>

#include "pyext/docstrings.h"
#include "session/views.h"

namespace cmx::pyext {

namespace {

// Turns engine errors, plain messages and file failures into the pending Python exception. Engine
// errors are given their advice text first, then go to a built-in class or to a module class
// chosen by kind; stale proposals take their own path because their exception carries data about
// the changed cells. Module classes are built on first use from a static table and kept in a
// process-wide array, as is the OSError subclass for failures without an errno. The raising
// functions return null whether they raised the intended exception or failed while building it, so
// a caller just passes the null on. The code creates Python objects, so the interpreter lock must
// be held.
struct ErrorClassInfo {
  const char* name;
  const char* qualified;
  const char* doc;
};

// Indexed by the numeric value of ModuleError, so the rows must stay in the enum's order: Render
// is 3 and finds "RenderError". A missing row would still compile and leave null pointers in the
// last slot. CPython splits the qualified name at its last dot into module and class name.
constexpr std::array<ErrorClassInfo, kModuleErrorCount> kErrorClasses = {{
    {"XlsxError", "_cindermantle_xlsx.XlsxError", CMX_DOC_XlsxError},
    {"ParseError", "_cindermantle_xlsx.ParseError", CMX_DOC_ParseError},
    {"RangeError", "_cindermantle_xlsx.RangeError", CMX_DOC_RangeError},
    {"RenderError", "_cindermantle_xlsx.RenderError", CMX_DOC_RenderError},
    {"InvalidUpdateError", "_cindermantle_xlsx.InvalidUpdateError", CMX_DOC_InvalidUpdateError},
    {"CollaborativeStateError", "_cindermantle_xlsx.CollaborativeStateError",
     CMX_DOC_CollaborativeStateError},
    {"StaleProposalError", "_cindermantle_xlsx.StaleProposalError",
     CMX_DOC_StaleProposalError},
    {"NotCollaborativeError", "_cindermantle_xlsx.NotCollaborativeError",
     CMX_DOC_NotCollaborativeError},
}};

// Classes live for the process: a re-imported module publishes the same ones.
std::array<PyObject*, kModuleErrorCount> g_error_classes{};

// By variant; InvalidRequest and ProposalNotFound raise built-in classes instead (raise_engine_error).
ModuleError module_error_for(session::EngineErrorKind kind) {
  using K = session::EngineErrorKind;
  // For example, CellOutOfRange becomes Range and is raised as RangeError, while Raster becomes
  // Render.
  switch (kind) {
    case K::Package:
    case K::Spreadsheet:
    case K::NoSheets:
    case K::DuplicatePart:
      return ModuleError::Parse;
    case K::CollaborativeState:
      return ModuleError::CollaborativeState;
    // A malformed state vector comes from a peer just as a malformed update does.
    case K::InvalidUpdate:
    case K::InvalidStateVector:
      return ModuleError::InvalidUpdate;
    case K::NotCollaborative:
      return ModuleError::NotCollaborative;
    case K::SheetOutOfRange:
    case K::CellOutOfRange:
    case K::RangeTooLarge:
    case K::InvalidViewport:
    case K::DisplayTooLarge:
      return ModuleError::Range;
    case K::StaleProposal:
      return ModuleError::StaleProposal;
    case K::InvalidScale:
    case K::RenderTooLarge:
    case K::RenderAreaTooLarge:
    case K::Raster:
      return ModuleError::Render;
    // A kind without a case of its own gets the base class, so a handler for XlsxError still
    // catches it. A newly added kind lands here silently until it is given a case.
    default:
      return ModuleError::Xlsx;
  }
}

}  // namespace

// Reads the static table, so it works before the class has been created and the pointer stays
// valid for the life of the process.
const char* module_error_name(ModuleError which) { return kErrorClasses[static_cast<int>(which)].name; }

// Creates the class on the first request. A derived class asks for Xlsx first, which recurses one
// level: a first request for Range fills slot 0, then slot 2. A failure leaves the slot null, so a
// later call tries again.
PyObject* module_error_class(ModuleError which) {
  const int index = static_cast<int>(which);
  if (g_error_classes[index] != nullptr) return g_error_classes[index];
  PyObject* base = PyExc_Exception;
  if (which != ModuleError::Xlsx) {
    base = module_error_class(ModuleError::Xlsx);
    if (base == nullptr) return nullptr;
  }
  const ErrorClassInfo& info = kErrorClasses[index];
  PyObject* made = PyErr_NewExceptionWithDoc(info.qualified, info.doc, base, nullptr);
  if (made == nullptr) return nullptr;
  // The array keeps the reference that creation returned, which is why callers receive a borrowed
  // pointer and must not release it.
  g_error_classes[index] = made;
  return made;
}

PyObject* raise_message(PyObject* type, std::string_view message) {
  // With "replace", malformed bytes become U+FFFD; strict decoding would raise a
  // UnicodeDecodeError in place of the intended error.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* raise_module_error(ModuleError which, std::string_view message) {
  PyObject* type = module_error_class(which);
  // Creating the class failed, and the exception from that failure is already pending.
  if (type == nullptr) return nullptr;
  return raise_message(type, message);
}

namespace {

// Steals `value`; false with the Python error set when anything fails.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // Null means the call that made the value failed with its exception set, so callers can pass a
  // creation call straight in.
  if (value == nullptr) return false;
  const int set = PyDict_SetItemString(dict, key, value);
  // PyDict_SetItemString takes its own reference, so this one is released whether or not the
  // insertion worked.
  Py_DECREF(value);
  return set == 0;
}

// Decodes strictly, unlike raise_message: malformed UTF-8 gives null with a UnicodeDecodeError
// set. Passing the length keeps embedded NUL characters.
PyObject* text_of(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Builds one entry of the exception's `targets` list as a new dict, or returns null with the
// Python error set. Row and column are the numbers stored in the address, without conversion.
PyObject* stale_target(const model::CellAddress& cell, const std::string& a1,
                       const std::vector<std::string>& sheet_keys) {
  PyObject* target = PyDict_New();
  if (target == nullptr) return nullptr;
  // Guards the index below: with two keys, sheet 1 gets its key and sheet 2 gets None.
  const bool known = cell.sheet < sheet_keys.size();
  PyObject* key = known ? text_of(sheet_keys[cell.sheet]) : Py_NewRef(Py_None);
  const bool filled = set_item(target, "sheet", PyLong_FromUnsignedLong(cell.sheet)) &&
                      set_item(target, "sheetId", key) &&
                      set_item(target, "row", PyLong_FromUnsignedLong(cell.cell.row)) &&
                      set_item(target, "col", PyLong_FromUnsignedLong(cell.cell.col)) &&
                      set_item(target, "a1", text_of(a1));
  if (!filled) {
    Py_DECREF(target);
    return nullptr;
  }
  return target;
}

// Steals `item`.
bool append(PyObject* list, PyObject* item) {
  if (item == nullptr) return false;
  const int appended = PyList_Append(list, item);
  Py_DECREF(item);
  return appended == 0;
}

// The engine's words, then what to call instead in the module's own names.
std::string message_with_advice(const session::EngineError& error) {
  using K = session::EngineErrorKind;
  std::string message = session::engine_error_display(error);
  switch (error.kind) {
    case K::StaleProposal:
      return message +
             ": these cells, or what they calculate, changed since the proposal was staged; check them, then "
             "accept_proposal(proposal_id, force=True) applies it as it is, or reject_proposal(proposal_id) drops it";
    case K::NotCollaborative:
      return message + ": open a replica with Workbook.open_collaborative(data) to take updates";
    // The advice hangs on the opening words of error.text, not on the kind alone; an error worded
    // otherwise keeps its plain message.
    case K::InvalidUpdate:
      // The decoder's end of input: nothing, or a part, of what a peer sent.
      if (error.text.starts_with("while trying to read more data")) {
        return message + "; the update is empty or cut short: pass the whole bytes a peer's state_as_update() or "
                         "diff() returned";
      }
      return message;
    case K::InvalidStateVector:
      return message + "; a state vector is the bytes a peer's state_vector() returns, passed whole and unchanged";
    default:
      return message;
  }
}

}  // namespace

// Builds the instance itself instead of using raise_message, because `cells` and `targets` must be
// attached before the exception is raised. Both lists follow the order of error.cells, so entries
// at the same index describe the same cell.
PyObject* raise_stale_proposal_error(const session::EngineError& error, const std::vector<std::string>& sheet_keys) {
  PyObject* type = module_error_class(ModuleError::StaleProposal);
  if (type == nullptr) return nullptr;
  const std::string message = message_with_advice(error);
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return nullptr;
  PyObject* instance = PyObject_CallFunctionObjArgs(type, text, nullptr);
  Py_DECREF(text);
  if (instance == nullptr) return nullptr;
  PyObject* cells = PyList_New(0);
  PyObject* targets = PyList_New(0);
  bool built = cells != nullptr && targets != nullptr;
  for (size_t i = 0; built && i < error.cells.size(); ++i) {
    // Works on a copy with the absolute flags cleared, so the A1 text does not depend on how the
    // reference was written and the error itself stays unchanged.
    model::CellRef plain = error.cells[i].cell;
    plain.abs_row = plain.abs_col = false;
    const std::string a1 = model::format_cell_ref(plain);
    built = append(cells, text_of(a1)) &&
            append(targets, stale_target(error.cells[i], a1, sheet_keys));
  }
  built = built && PyObject_SetAttrString(instance, "cells", cells) == 0 &&
          PyObject_SetAttrString(instance, "targets", targets) == 0;
  // Setting the attributes gave the instance its own references. Either list may be null here if
  // its creation failed.
  Py_XDECREF(cells);
  Py_XDECREF(targets);
  // When a step failed, its own exception is already pending and is left for the caller to see.
  if (built) PyErr_SetObject(type, instance);
  Py_DECREF(instance);
  return nullptr;
}

PyObject* raise_engine_error(const session::EngineError& error, session::WorkbookSession& session) {
  if (error.kind != session::EngineErrorKind::StaleProposal) return raise_engine_error(error);
  // Sheet keys are needed for stale proposals alone, so other kinds never touch the view cache. If
  // no view can be had, an empty key list makes every "sheetId" None and the stale error is still
  // raised.
  auto view = session::refresh_view_cache(session);
  return raise_stale_proposal_error(error, view ? view->sheet_keys : std::vector<std::string>());
}

PyObject* raise_engine_error(const session::EngineError& error) {
  const std::string message = message_with_advice(error);
  switch (error.kind) {
    case session::EngineErrorKind::StaleProposal:
      // No session is at hand here, so every target's "sheetId" is None.
      return raise_stale_proposal_error(error, {});
    case session::EngineErrorKind::InvalidRequest:
      // ValueError and the KeyError below do not derive from XlsxError, so a handler for the
      // module's base class does not catch them.
      return raise_message(PyExc_ValueError, message);
    case session::EngineErrorKind::ProposalNotFound:
      // str() of a KeyError shows the repr of its single argument, so this message appears in
      // quotes.
      return raise_message(PyExc_KeyError, message);
    default:
      return raise_module_error(module_error_for(error.kind), message);
  }
}

namespace {

// "{message}: '{filename}'", what CPython's OSError shows without its
// "[Errno None]" prefix, which says nothing where no system call failed.
PyObject* unnumbered_os_error_text(PyObject* self, PyObject* /*unused*/) {
  PyObject* message = PyObject_GetAttrString(self, "strerror");
  PyObject* filename = message != nullptr ? PyObject_GetAttrString(self, "filename") : nullptr;
  PyObject* text = nullptr;
  if (filename != nullptr) {
    if (message == Py_None) {
      // Without a strerror, for instance when built from one argument, the base class's own text
      // is used. It is called through OSError because str(self) would come straight back here.
      text = PyObject_CallMethod(PyExc_OSError, "__str__", "O", self);
    } else if (filename == Py_None) {
      text = PyObject_Str(message);
    } else {
      // "%R" quotes the name: "not a regular file" and "/tmp/p" give "not a regular file:
      // '/tmp/p'".
      text = PyUnicode_FromFormat("%S: %R", message, filename);
    }
  }
  Py_XDECREF(message);
  Py_XDECREF(filename);
  return text;
}

// The method descriptor keeps a pointer to this entry, so it needs static storage.
PyMethodDef g_unnumbered_str = {"__str__", unnumbered_os_error_text, METH_NOARGS, nullptr};
PyObject* g_unnumbered_os_error = nullptr;

// The OSError of a file failure no system call reported (a path holding NUL,
// a file past the size cap): an OSError in every other way.
PyObject* unnumbered_os_error_class() {
  if (g_unnumbered_os_error != nullptr) return g_unnumbered_os_error;
  PyObject* dict = Py_BuildValue("{s:s,s:s}", "__module__", "cindermantle_xlsx", "__doc__",
                                 "An OSError of a file operation that no system call failed: errno is None.");
  if (dict == nullptr) return nullptr;
  // Equivalent to type("OSError", (OSError,), dict). "N" hands over the reference to dict, so it
  // is not released here, even on failure.
  PyObject* made = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)N", "OSError",
                                         PyExc_OSError, dict);
  if (made == nullptr) return nullptr;
  // The descriptor needs the finished type, so `__str__` is added after creation; setting it as a
  // type attribute also makes str() use it.
  PyObject* method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(made), &g_unnumbered_str);
  const bool set = method != nullptr && PyObject_SetAttrString(made, "__str__", method) == 0;
  Py_XDECREF(method);
  if (!set) {
    Py_DECREF(made);
    return nullptr;
  }
  // Cached only once `__str__` is in place, so a half-built class is never handed out.
  g_unnumbered_os_error = made;
  return made;
}

}  // namespace

PyObject* raise_os_error(std::optional<int> error_number, std::string_view message, std::string_view path) {
  PyObject* const type = error_number ? PyExc_OSError : unnumbered_os_error_class();
  if (type == nullptr) return nullptr;
  PyObject* number = error_number ? PyLong_FromLong(*error_number) : Py_NewRef(Py_None);
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  PyObject* name = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace");
  // A null among the three means a conversion failed with its exception set. The tuple takes its
  // own references, so the pieces are released either way.
  PyObject* args = number && text && name ? PyTuple_Pack(3, number, text, name) : nullptr;
  Py_XDECREF(number);
  Py_XDECREF(text);
  Py_XDECREF(name);
  if (args == nullptr) return nullptr;
  PyObject* error = PyObject_Call(type, args, nullptr);
  Py_DECREF(args);
  if (error == nullptr) return nullptr;
  // Calling OSError with an errno may return a subclass, such as FileNotFoundError for ENOENT, so
  // the type is taken from the instance and not from `type`.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_DECREF(error);
  return nullptr;
}

void note_argument(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetching clears the pending exception, so the Python calls below run without one set;
  // normalizing makes sure `value` is a real instance that can take a note.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
    if (note != nullptr) {
      PyObject* done = PyObject_CallMethod(value, "add_note", "O", note);
      Py_XDECREF(done);
      Py_DECREF(note);
      // A failure to add the note is dropped, so it cannot displace the exception being annotated.
      PyErr_Clear();
    }
  }
  // Gives back the three references and replaces anything set meanwhile. If nothing was pending on
  // entry, all three are null and nothing is pending afterwards.
  PyErr_Restore(type, value, traceback);
}

}  // namespace cmx::pyext
