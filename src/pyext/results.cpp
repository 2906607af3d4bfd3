// The immutable result classes Mutation, Calculation, History, Proposal, ProposedEdit, Png and CellError.
#include "pyext/results.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/docstrings.h"
#include "pyext/errors.h"
#include "pyext/file_write.h"
#include "session/quoted_text.h"

namespace cmx::pyext {

namespace {

// Defines the Python types that methods answer with, and makes and frees their instances. Results
// made of plain numbers hold them in the object itself; those owning texts or lists keep a C++
// payload behind a pointer, deleted with the object. Each type is built from its spec on first
// request and kept in a global. Attributes have no setters and Python code cannot construct
// instances, so results can be shared. For edits, MutationSlot obtains the answer object
// beforehand, and its fill then moves the report in without being able to fail.
constexpr unsigned long kFrozenFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Holds a plain value after the header, so the shared dealloc can free the memory without running
// a destructor.
struct CellErrorObject {
  PyObject_HEAD
  model::CellErrorCode code;
};

struct CalculationObject {
  PyObject_HEAD
  uint64_t changed;
  uint64_t cycles;
  uint64_t limited;
};

struct HistoryObject {
  PyObject_HEAD
  uint64_t undo_depth;
  uint64_t redo_depth;
};

// A result whose payload owns texts and lists, kept behind one pointer.
template <typename T>
struct PayloadObject {
  // The header must come first: the casts between PyObject* and this struct rely on both having
  // the same address.
  PyObject_HEAD
  T* payload;
};

// The cast is unchecked, so T must be the payload the object was made with. Each type's tables
// list only functions written for its own payload.
template <typename T>
const T& payload_of(PyObject* self) {
  return *reinterpret_cast<PayloadObject<T>*>(self)->payload;
}

template <typename T>
void payload_dealloc(PyObject* self) {
  // The payload goes first, because free_instance releases the memory that holds this pointer.
  delete reinterpret_cast<PayloadObject<T>*>(self)->payload;
  free_instance(self);
}

// A null type means that creating it failed with a Python error set, which is passed on.
template <typename T>
PyObject* new_payload_object(PyObject* type, T payload) {
  if (type == nullptr) return nullptr;
  // The payload stays with the unique_ptr until the Python object exists; if the allocation fails,
  // it is freed on return instead of leaking.
  auto owned = std::make_unique<T>(std::move(payload));
  PyObject* self = alloc_instance(type);
  if (self != nullptr) reinterpret_cast<PayloadObject<T>*>(self)->payload = owned.release();
  return self;
}

// Returns a new list, or null with a Python error set if one text cannot be converted.
PyObject* text_list(const std::vector<std::string>& texts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = text_object(texts[i]);
    if (text == nullptr) {
      // Slots not yet filled are null, which the list's own deallocation copes with, so a
      // half-filled list can simply be released.
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem takes over the reference, so text is not released here.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

PyObject* count_object(uint64_t count) { return PyLong_FromUnsignedLongLong(count); }

void dealloc(PyObject* self) { free_instance(self); }

// Python reads a getset table until it meets a null name, so each table ends with this entry.
PyGetSetDef kGetSetEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- CellError

std::string_view code_of(PyObject* self) {
  return model::error_code_text(reinterpret_cast<CellErrorObject*>(self)->code);
}

PyObject* cell_error_code(PyObject* self, void*) { return text_object(code_of(self)); }

PyObject* cell_error_str(PyObject* self) { return text_object(code_of(self)); }

PyObject* cell_error_repr(PyObject* self) {
  return text_object("CellError(" + session::quote_text(code_of(self)) + ")");
}

// A CellError compares equal to the str of its code, so it must hash like that str; otherwise the
// two would be different keys in a dict or set. A return of -1 signals an error to Python.
Py_hash_t cell_error_hash(PyObject* self) {
  PyObject* code = cell_error_str(self);
  if (code == nullptr) return -1;
  const Py_hash_t hash = PyObject_Hash(code);
  Py_DECREF(code);
  return hash;
}

// Equality holds against another CellError with the same code text, or against a str with that
// text. Ordering operators are declined.
PyObject* cell_error_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    // Inequality is the negation of the equality branch below, reached by calling back through
    // Python, so the two cannot disagree. A negative result means an error is already set.
    const int equal = PyObject_RichCompareBool(self, other, Py_EQ);
    if (equal < 0) return nullptr;
    return PyBool_FromLong(!equal);
  }
  if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
  if (PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(Py_TYPE(self)))) {
    return PyBool_FromLong(code_of(self) == code_of(other));
  }
  if (PyUnicode_Check(other)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(other, &size);
    if (data == nullptr) {
      // A str with a lone surrogate has no UTF-8 form and so cannot equal a code. The pending
      // error must be cleared, since returning a value with an exception set is itself an error in
      // Python.
      PyErr_Clear();
      Py_RETURN_FALSE;
    }
    return PyBool_FromLong(std::string_view(data, static_cast<size_t>(size)) == code_of(self));
  }
  // Answers False rather than NotImplemented, so Python does not go on to ask the other operand.
  Py_RETURN_FALSE;
}

// The null after each getter is the missing setter, which makes the attribute read-only.
PyGetSetDef cell_error_getset[] = {
    {"code", getter_entry<cell_error_code>, nullptr, CMX_DOC_CellError_code, nullptr},
    kGetSetEnd,
};

PyType_Slot cell_error_slots[] = {
    {Py_tp_doc, const_cast<char*>(CMX_DOC_CellError)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_getset, cell_error_getset},
    {Py_tp_str, reinterpret_cast<void*>(unary_entry<cell_error_str>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<cell_error_repr>)},
    {Py_tp_hash, reinterpret_cast<void*>(hash_entry<cell_error_hash>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_entry<cell_error_richcompare>)},
    {0, nullptr},
};

// The item size of 0 says instances have no variable part, which matches the 0 items
// alloc_instance asks for.
PyType_Spec cell_error_spec = {"cindermantle_xlsx.CellError", sizeof(CellErrorObject), 0, kFrozenFlags,
                               cell_error_slots};

// ---- Calculation

CalculationObject* as_calculation(PyObject* self) { return reinterpret_cast<CalculationObject*>(self); }

PyObject* calculation_changed(PyObject* self, void*) { return count_object(as_calculation(self)->changed); }
PyObject* calculation_cycles(PyObject* self, void*) { return count_object(as_calculation(self)->cycles); }
PyObject* calculation_limited(PyObject* self, void*) { return count_object(as_calculation(self)->limited); }

// With 3, 0 and 1 stored, this reads Calculation(changed=3, cycles=0, limited=1).
PyObject* calculation_repr(PyObject* self) {
  const CalculationObject* c = as_calculation(self);
  return text_object("Calculation(changed=" + std::to_string(c->changed) + ", cycles=" + std::to_string(c->cycles) +
                     ", limited=" + std::to_string(c->limited) + ")");
}

PyGetSetDef calculation_getset[] = {
    {"changed", getter_entry<calculation_changed>, nullptr, CMX_DOC_Calculation_changed, nullptr},
    {"cycles", getter_entry<calculation_cycles>, nullptr, CMX_DOC_Calculation_cycles, nullptr},
    {"limited", getter_entry<calculation_limited>, nullptr, CMX_DOC_Calculation_limited, nullptr},
    kGetSetEnd,
};

PyType_Slot calculation_slots[] = {
    {Py_tp_doc, const_cast<char*>(CMX_DOC_Calculation)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_getset, calculation_getset},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<calculation_repr>)},
    {0, nullptr},
};

PyType_Spec calculation_spec = {"cindermantle_xlsx.Calculation", sizeof(CalculationObject), 0, kFrozenFlags,
                                calculation_slots};

// ---- Png

PyObject* png_bytes(PyObject* self, void*) {
  const std::string& bytes = payload_of<PngPayload>(self).bytes;
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}
PyObject* png_width(PyObject* self, void*) { return count_object(payload_of<PngPayload>(self).width); }
PyObject* png_height(PyObject* self, void*) { return count_object(payload_of<PngPayload>(self).height); }

// The length is that of the encoded bytes, not a number of pixels. As the type has no bool slot,
// it also decides truth: a Png with no bytes would be false.
Py_ssize_t png_len(PyObject* self) { return static_cast<Py_ssize_t>(payload_of<PngPayload>(self).bytes.size()); }

// Shows the number of bytes rather than the data, as in Png(width=640, height=480, bytes=2048).
PyObject* png_repr(PyObject* self) {
  const PngPayload& png = payload_of<PngPayload>(self);
  return text_object("Png(width=" + std::to_string(png.width) + ", height=" + std::to_string(png.height) +
                     ", bytes=" + std::to_string(png.bytes.size()) + ")");
}

// Converts the path while the interpreter lock is held, writes without it, and raises an OSError
// only once the lock is back.
PyObject* png_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"path"};
  static const Signature signature{"Png.write()", names, 1, 1, 1};
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const std::optional<std::string> path = path_arg(bound[0], "path");
  if (!path) return nullptr;
  // The caller's reference keeps the payload alive while the lock is released.
  const std::string& bytes = payload_of<PngPayload>(self).bytes;
  // The lambda may touch only C++ data, since Python objects must not be used without the lock.
  // Both the path and the bytes are plain strings here.
  const Result<void, FileError> written = without_lock([&] { return write_file_replacing(*path, bytes); });
  if (!written) return raise_os_error(written.error().error_number, written.error().message, *path);
  Py_RETURN_NONE;
}

// Python takes the part of the docstring before the "--" line as the method's text signature and
// shows only the rest as its documentation.
PyMethodDef png_methods[] = {
    {"write", as_cfunction(method_entry<png_write>), METH_VARARGS | METH_KEYWORDS, "write($self, path)\n--\n\n"
     CMX_DOC_Png_write},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef png_getset[] = {
    {"bytes", getter_entry<png_bytes>, nullptr, CMX_DOC_Png_bytes, nullptr},
    {"width", getter_entry<png_width>, nullptr, CMX_DOC_Png_width, nullptr},
    {"height", getter_entry<png_height>, nullptr, CMX_DOC_Png_height, nullptr},
    kGetSetEnd,
};

// The length is entered in both the sequence and the mapping slot, so C callers of either protocol
// get it.
PyType_Slot png_slots[] = {
    {Py_tp_doc, const_cast<char*>(CMX_DOC_Png)},
    {Py_tp_dealloc, reinterpret_cast<void*>(payload_dealloc<PngPayload>)},
    {Py_tp_methods, png_methods},
    {Py_tp_getset, png_getset},
    {Py_sq_length, reinterpret_cast<void*>(png_len)},
    {Py_mp_length, reinterpret_cast<void*>(png_len)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<png_repr>)},
    {0, nullptr},
};

PyType_Spec png_spec = {"cindermantle_xlsx.Png", sizeof(PayloadObject<PngPayload>), 0, kFrozenFlags, png_slots};

// ---- Mutation

PyObject* mutation_applied(PyObject* self, void*) { return PyBool_FromLong(payload_of<MutationPayload>(self).applied); }
// The cell texts are formatted at each read rather than when the result is made, so an edit whose
// changed cells nobody reads pays nothing for them. Each read gives a new list.
PyObject* mutation_changed(PyObject* self, void*) { return text_list(payload_of<MutationPayload>(self).changed.texts()); }
PyObject* mutation_cycles(PyObject* self, void*) { return text_list(payload_of<MutationPayload>(self).cycles.texts()); }
PyObject* mutation_limited(PyObject* self, void*) { return text_list(payload_of<MutationPayload>(self).limited.texts()); }

// Gives a new list of (bytes, message) tuples, one for each dropped update, in the order reported.
PyObject* mutation_dropped(PyObject* self, void*) {
  const std::vector<session::DroppedUpdate>& dropped = payload_of<MutationPayload>(self).dropped;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(dropped.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < dropped.size(); ++i) {
    const session::DroppedUpdate& entry = dropped[i];
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(entry.bytes.data()),
                                                static_cast<Py_ssize_t>(entry.bytes.size()));
    // Each step runs only if the one before succeeded, so a failure anywhere ends as a null pair
    // and one cleanup path serves all three.
    PyObject* message = bytes == nullptr ? nullptr : text_object(entry.message);
    PyObject* pair = message == nullptr ? nullptr : PyTuple_Pack(2, bytes, message);
    // PyTuple_Pack takes its own references, so the local ones are dropped whether or not the pair
    // was made.
    Py_XDECREF(bytes);
    Py_XDECREF(message);
    if (pair == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // The reference to pair is taken over even when this fails, so only the list is released.
    if (PyList_SetItem(list, static_cast<Py_ssize_t>(i), pair) != 0) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

// Truth follows applied alone: a Mutation that was applied but changed no cell is still true.
int mutation_bool(PyObject* self) { return payload_of<MutationPayload>(self).applied ? 1 : 0; }

// Gives the count of changed cells, not their addresses, as in Mutation(applied=True, changed=2),
// so that a large edit still prints short.
PyObject* mutation_repr(PyObject* self) {
  const MutationPayload& m = payload_of<MutationPayload>(self);
  return text_object(std::string("Mutation(applied=") + (m.applied ? "True" : "False") +
                     ", changed=" + std::to_string(m.changed.size()) + ")");
}

PyGetSetDef mutation_getset[] = {
    {"applied", getter_entry<mutation_applied>, nullptr, CMX_DOC_Mutation_applied, nullptr},
    {"changed", getter_entry<mutation_changed>, nullptr, CMX_DOC_Mutation_changed, nullptr},
    {"cycles", getter_entry<mutation_cycles>, nullptr, CMX_DOC_Mutation_cycles, nullptr},
    {"limited", getter_entry<mutation_limited>, nullptr, CMX_DOC_Mutation_limited, nullptr},
    {"dropped", getter_entry<mutation_dropped>, nullptr, CMX_DOC_Mutation_dropped, nullptr},
    kGetSetEnd,
};

// Without the bool slot Python would treat every Mutation as true, as the type has no length
// either.
PyType_Slot mutation_slots[] = {
    {Py_tp_doc, const_cast<char*>(CMX_DOC_Mutation)},
    {Py_tp_dealloc, reinterpret_cast<void*>(payload_dealloc<MutationPayload>)},
    {Py_tp_getset, mutation_getset},
    {Py_nb_bool, reinterpret_cast<void*>(mutation_bool)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<mutation_repr>)},
    {0, nullptr},
};

PyType_Spec mutation_spec = {"cindermantle_xlsx.Mutation", sizeof(PayloadObject<MutationPayload>), 0, kFrozenFlags,
                             mutation_slots};

// ---- History

HistoryObject* as_history(PyObject* self) { return reinterpret_cast<HistoryObject*>(self); }

PyObject* history_can_undo(PyObject* self, void*) { return PyBool_FromLong(as_history(self)->undo_depth != 0); }
PyObject* history_can_redo(PyObject* self, void*) { return PyBool_FromLong(as_history(self)->redo_depth != 0); }
PyObject* history_undo_depth(PyObject* self, void*) { return count_object(as_history(self)->undo_depth); }
PyObject* history_redo_depth(PyObject* self, void*) { return count_object(as_history(self)->redo_depth); }

PyObject* history_repr(PyObject* self) {
  const HistoryObject* h = as_history(self);
  return text_object("History(undo_depth=" + std::to_string(h->undo_depth) +
                     ", redo_depth=" + std::to_string(h->redo_depth) + ")");
}

PyGetSetDef history_getset[] = {
    {"can_undo", getter_entry<history_can_undo>, nullptr, CMX_DOC_History_can_undo, nullptr},
    {"can_redo", getter_entry<history_can_redo>, nullptr, CMX_DOC_History_can_redo, nullptr},
    {"undo_depth", getter_entry<history_undo_depth>, nullptr, CMX_DOC_History_undo_depth, nullptr},
    {"redo_depth", getter_entry<history_redo_depth>, nullptr, CMX_DOC_History_redo_depth, nullptr},
    kGetSetEnd,
};

PyType_Slot history_slots[] = {
    {Py_tp_doc, const_cast<char*>(CMX_DOC_History)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_getset, history_getset},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<history_repr>)},
    {0, nullptr},
};

PyType_Spec history_spec = {"cindermantle_xlsx.History", sizeof(HistoryObject), 0, kFrozenFlags, history_slots};

// ---- ProposedEdit

const ProposedEditPayload& edit_of(PyObject* self) { return payload_of<ProposedEditPayload>(self); }

// The sheet is given as a number, while the address is text such as B4 that carries no sheet name.
PyObject* edit_sheet(PyObject* self, void*) { return count_object(edit_of(self).sheet); }
PyObject* edit_address(PyObject* self, void*) { return text_object(edit_of(self).address); }
PyObject* edit_input(PyObject* self, void*) { return text_object(edit_of(self).input); }
PyObject* edit_before(PyObject* self, void*) { return text_object(edit_of(self).before); }
PyObject* edit_after(PyObject* self, void*) { return text_object(edit_of(self).after); }

// Shows the cell's text before and after, not the input that was proposed; that is read through
// its own attribute.
PyObject* edit_repr(PyObject* self) {
  const ProposedEditPayload& e = edit_of(self);
  return text_object("ProposedEdit(" + e.address + " " + session::quote_text(e.before) + " -> " +
                     session::quote_text(e.after) + ")");
}

PyGetSetDef edit_getset[] = {
    {"sheet", getter_entry<edit_sheet>, nullptr, CMX_DOC_ProposedEdit_sheet, nullptr},
    {"address", getter_entry<edit_address>, nullptr, CMX_DOC_ProposedEdit_address, nullptr},
    {"input", getter_entry<edit_input>, nullptr, CMX_DOC_ProposedEdit_input, nullptr},
    {"before", getter_entry<edit_before>, nullptr, CMX_DOC_ProposedEdit_before, nullptr},
    {"after", getter_entry<edit_after>, nullptr, CMX_DOC_ProposedEdit_after, nullptr},
    kGetSetEnd,
};

PyType_Slot edit_slots[] = {
    {Py_tp_doc, const_cast<char*>(CMX_DOC_ProposedEdit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(payload_dealloc<ProposedEditPayload>)},
    {Py_tp_getset, edit_getset},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<edit_repr>)},
    {0, nullptr},
};

PyType_Spec edit_spec = {"cindermantle_xlsx.ProposedEdit", sizeof(PayloadObject<ProposedEditPayload>), 0,
                         kFrozenFlags, edit_slots};

// ---- Proposal

const ProposalPayload& proposal_of(PyObject* self) { return payload_of<ProposalPayload>(self); }

PyObject* proposal_id(PyObject* self, void*) { return text_object(proposal_of(self).id); }
PyObject* proposal_agent_id(PyObject* self, void*) { return text_object(proposal_of(self).agent_id); }

// None means that no note was given; an empty note comes back as an empty str.
PyObject* proposal_note(PyObject* self, void*) {
  const std::optional<std::string>& note = proposal_of(self).note;
  if (!note) Py_RETURN_NONE;
  return text_object(*note);
}

// Each read makes new ProposedEdit objects from copies of the payloads. They can outlive the
// proposal, and changing the returned list leaves the proposal as it was.
PyObject* proposal_edits(PyObject* self, void*) {
  const std::vector<ProposedEditPayload>& edits = proposal_of(self).edits;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(edits.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < edits.size(); ++i) {
    PyObject* edit = new_proposed_edit(edits[i]);
    if (edit == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), edit);
  }
  return list;
}

// The edits appear as a count, and the note is left out.
PyObject* proposal_repr(PyObject* self) {
  const ProposalPayload& p = proposal_of(self);
  return text_object("Proposal(id=" + session::quote_text(p.id) + ", agent_id=" + session::quote_text(p.agent_id) +
                     ", edits=" + std::to_string(p.edits.size()) + ")");
}

PyGetSetDef proposal_getset[] = {
    {"id", getter_entry<proposal_id>, nullptr, CMX_DOC_Proposal_id, nullptr},
    {"agent_id", getter_entry<proposal_agent_id>, nullptr, CMX_DOC_Proposal_agent_id, nullptr},
    {"note", getter_entry<proposal_note>, nullptr, CMX_DOC_Proposal_note, nullptr},
    {"edits", getter_entry<proposal_edits>, nullptr, CMX_DOC_Proposal_edits, nullptr},
    kGetSetEnd,
};

PyType_Slot proposal_slots[] = {
    {Py_tp_doc, const_cast<char*>(CMX_DOC_Proposal)},
    {Py_tp_dealloc, reinterpret_cast<void*>(payload_dealloc<ProposalPayload>)},
    {Py_tp_getset, proposal_getset},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<proposal_repr>)},
    {0, nullptr},
};

PyType_Spec proposal_spec = {"cindermantle_xlsx.Proposal", sizeof(PayloadObject<ProposalPayload>), 0, kFrozenFlags,
                             proposal_slots};

// These globals start null, are filled by type_once on the first request, and hold their reference
// from then on.
PyObject* g_cell_error_type = nullptr;
PyObject* g_calculation_type = nullptr;
PyObject* g_png_type = nullptr;
PyObject* g_mutation_type = nullptr;
PyObject* g_history_type = nullptr;
PyObject* g_proposal_type = nullptr;
PyObject* g_proposed_edit_type = nullptr;

}  // namespace

// The bytes must be valid UTF-8: otherwise Python raises a UnicodeDecodeError and this returns
// null, so callers check the result.
PyObject* text_object(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Malformed bytes become U+FFFD instead of raising as in text_object, so a sheet with a damaged
// name can still be shown. Such a str need not encode back to the stored name.
PyObject* sheet_name_object(std::string_view name) {
  return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
}

// The slot keeps the reference, so callers get a borrowed one and must not release it. After a
// failure the slot is still null, and the next call tries again.
PyObject* type_once(PyObject*& slot, PyType_Spec& spec) {
  if (slot == nullptr) slot = PyType_FromSpec(&spec);
  return slot;
}

// Calling the type's allocator directly gets past the ban on instantiation, which applies to calls
// from Python. The memory comes zeroed, so a payload pointer is null until its maker sets it.
PyObject* alloc_instance(PyObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  return alloc(reinterpret_cast<PyTypeObject*>(type), 0);
}

// Every dealloc here ends in this call, after any payload is gone.
void free_instance(PyObject* self) {
  // The type must be read before the memory is released, because the pointer to it lies in that
  // memory.
  PyTypeObject* type = Py_TYPE(self);
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  // An instance of a type made from a spec owns a reference to its type. Dropping it last keeps
  // the type alive while its free function runs.
  Py_DECREF(type);
}

// This and the getters below return null with a Python error set if the type cannot be made, which
// each maker of instances passes on.
PyObject* cell_error_type() { return type_once(g_cell_error_type, cell_error_spec); }
PyObject* calculation_type() { return type_once(g_calculation_type, calculation_spec); }
PyObject* png_type() { return type_once(g_png_type, png_spec); }
PyObject* mutation_type() { return type_once(g_mutation_type, mutation_spec); }
PyObject* history_type() { return type_once(g_history_type, history_spec); }
PyObject* proposal_type() { return type_once(g_proposal_type, proposal_spec); }
PyObject* proposed_edit_type() { return type_once(g_proposed_edit_type, edit_spec); }

// The code needs no payload, so the only allocation is the object itself.
PyObject* new_cell_error(model::CellErrorCode code) {
  PyObject* type = cell_error_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc_instance(type);
  if (self != nullptr) reinterpret_cast<CellErrorObject*>(self)->code = code;
  return self;
}

// Takes counts only; unlike a Mutation, a Calculation does not keep which cells they were.
PyObject* new_calculation(size_t changed, size_t cycles, size_t limited) {
  PyObject* type = calculation_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc_instance(type);
  if (self != nullptr) {
    CalculationObject* c = as_calculation(self);
    c->changed = changed;
    c->cycles = cycles;
    c->limited = limited;
  }
  return self;
}

PyObject* new_history(uint64_t undo_depth, uint64_t redo_depth) {
  PyObject* type = history_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc_instance(type);
  if (self != nullptr) {
    as_history(self)->undo_depth = undo_depth;
    as_history(self)->redo_depth = redo_depth;
  }
  return self;
}

PyObject* new_png(PngPayload payload) { return new_payload_object(png_type(), std::move(payload)); }
PyObject* new_mutation(MutationPayload payload) { return new_payload_object(mutation_type(), std::move(payload)); }
PyObject* new_proposal(ProposalPayload payload) { return new_payload_object(proposal_type(), std::move(payload)); }
// Taken by value: proposal_edits passes an element of a const vector, which is copied on the way
// in and then moved into the new object.
PyObject* new_proposed_edit(ProposedEditPayload payload) {
  return new_payload_object(proposed_edit_type(), std::move(payload));
}

namespace {

// A result object taken before an edit and not needed after it waits here
// for the next edit, so that most edits allocate none.
PyObject* g_spare_mutation = nullptr;
// What an edit that reports no cell answers with: immutable, so one object
// each serves every such edit.
PyObject* g_applied_mutation = nullptr;
// Both shared objects are made by the first MutationSlot that succeeds, before any fill can hand
// them out.
PyObject* g_unapplied_mutation = nullptr;

}  // namespace

// Obtains whatever fill would otherwise have to allocate: the sheet names as they are before the
// edit, the two shared answers and an object to fill. If something fails, object_ stays null and a
// Python error is set, so the caller must test the slot before it edits.
MutationSlot::MutationSlot(const session::WorkbookSession& session) {
  try {
    // With one sheet every reported cell is on the active one: no name is read.
    if (session.model.sheets.size() > 1) {
      names_.reserve(session.model.sheets.size());
      for (const model::SheetModel& sheet : session.model.sheets) names_.push_back(sheet.name);
    }
    for (auto [slot, applied] : {std::pair{&g_applied_mutation, true}, std::pair{&g_unapplied_mutation, false}}) {
      // Already made by an earlier slot; the pair is built once and reused by later edits.
      if (*slot != nullptr) continue;
      MutationPayload payload;
      payload.applied = applied;
      *slot = new_mutation(std::move(payload));
      if (*slot == nullptr) return;
    }
    // The exchange empties the global, so two slots alive at the same time cannot end up with the
    // same object.
    object_ = std::exchange(g_spare_mutation, nullptr);
    if (object_ == nullptr) object_ = new_mutation(MutationPayload{});
  } catch (const std::bad_alloc&) {
    raise_out_of_memory();
  }
}

// Only an object that was not handed out arrives here, since fill clears object_ when it returns
// it. Its payload is therefore still as new, and it can serve the next edit. Needs the interpreter
// lock, as it may release a Python object.
MutationSlot::~MutationSlot() {
  if (object_ != nullptr && g_spare_mutation == nullptr) {
    g_spare_mutation = std::exchange(object_, nullptr);
    return;
  }
  Py_XDECREF(object_);
}

// Returns a new reference. The slot must have tested true, and may be filled once only, as object_
// is null after a report with cells. Being noexcept, it must not let an allocation failure out:
// the edit has already happened and has to be reported.
PyObject* MutationSlot::fill(session::EditReport report, const session::WorkbookSession& session) noexcept {
  if (report.changed.empty() && report.cycles.empty() && report.limited.empty() && report.dropped.empty()) {
    PyObject* shared = report.applied ? g_applied_mutation : g_unapplied_mutation;
    // The caller owns what it gets, so the shared object needs a reference of its own for each
    // answer. The unused object_ stays in the slot and becomes the spare.
    Py_INCREF(shared);
    return shared;
  }
  MutationPayload& payload = *reinterpret_cast<PayloadObject<MutationPayload>*>(object_)->payload;
  payload.applied = report.applied;
  // Moving the lists allocates nothing, whatever their length.
  payload.changed.cells = std::move(report.changed);
  payload.cycles.cells = std::move(report.cycles);
  payload.limited.cells = std::move(report.limited);
  payload.dropped = std::move(report.dropped);
  // A step that renamed sheets reports them by their new names where memory allows.
  const bool same_names = std::equal(names_.begin(), names_.end(), session.model.sheets.begin(),
                                     session.model.sheets.end(),
                                     [](const std::string& name, const model::SheetModel& sheet) {
                                       // The comparison goes by position, since cells refer to
                                       // sheets by index, and differing counts also make it false.
                                       // Adding, deleting or reordering sheets thus leads to the
                                       // current names being read, just as a rename does.
                                       return name == sheet.name;
                                     });
  for (CellTexts* texts : {&payload.changed, &payload.cycles, &payload.limited}) {
    texts->active_sheet = session.active_sheet;
    // Cells on the active sheet are written without a sheet name, so a list that holds no others
    // needs no names copied.
    const bool elsewhere = std::any_of(texts->cells.begin(), texts->cells.end(), [&](const model::CellAddress& c) {
      return c.sheet != session.active_sheet;
    });
    if (!elsewhere) continue;
    try {
      if (same_names) {
        // Copied rather than moved, because up to three lists may each need the names.
        texts->sheet_names = names_;
      } else {
        for (const model::SheetModel& sheet : session.model.sheets) texts->sheet_names.push_back(sheet.name);
      }
    } catch (const std::bad_alloc&) {
      // The names taken before the edit are moved in, which needs no memory, and replace whatever
      // part of the new list had been copied.
      texts->sheet_names = std::move(names_);
    }
  }
  // Clearing object_ passes ownership to the caller; otherwise the destructor would keep as its
  // spare an object that Python code now holds.
  return std::exchange(object_, nullptr);
}

// Copies the active sheet and, where needed, the names, so that texts can be formatted later
// without the session and without its guard.
CellTexts::CellTexts(std::vector<model::CellAddress> list, const session::WorkbookSession& session)
    : cells(std::move(list)), active_sheet(session.active_sheet) {
  const bool elsewhere =
      std::any_of(cells.begin(), cells.end(), [&](const model::CellAddress& c) { return c.sheet != active_sheet; });
  if (elsewhere) {
    for (const model::SheetModel& sheet : session.model.sheets) sheet_names.push_back(sheet.name);
  }
}

// With sheet 0 active and the names Data and Notes, cell B4 on sheet 0 gives B4 and the same cell
// on sheet 1 gives Notes!B4. The order of the cells is kept.
std::vector<std::string> CellTexts::texts() const {
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (const model::CellAddress& cell : cells) {
    std::string text = model::format_cell_ref(cell.cell);
    if (cell.sheet != active_sheet) {
      // An index past the names held gives an empty name, and so a text such as !B4, instead of a
      // read outside the vector.
      const std::string name = cell.sheet < sheet_names.size() ? sheet_names[cell.sheet] : std::string();
      text = name + "!" + text;
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace cmx::pyext
