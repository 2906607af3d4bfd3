// The call frame from Python: binding arguments by position and keyword, and C++ exceptions raised in Python.
#include "pyext/binding.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pyext/arguments.h"

namespace cmx::pyext {

namespace {

// Binds the arguments of a Python call into a fixed array of borrowed references, and turns a
// caught C++ exception into a pending Python one. The tuple-and-dict binder words the refusals;
// the vector binder fills the array directly and goes through the other when a call does not fit.
// Both end in the same check for missing parameters. The panic class, made on first use and kept
// in this pointer, is the only state held between calls.
PyObject* g_panic_class = nullptr;

std::string quoted_names(const Signature& signature, const bool* missing, int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i < to; ++i) {
    if (missing[i]) names.push_back("'" + std::string(signature.names[i]) + "'");
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'", the last separator being
    // picked where i + 1 reaches the size.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += names[i];
  }
  return out;
}

// The constant false lets a binder refuse in a single return statement.
bool raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

int parameter_index(const Signature& signature, PyObject* key) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (text == nullptr) {
    // A key with no UTF-8 form matches no parameter. The codec's error is dropped so that the
    // caller can raise its own for an unknown keyword.
    PyErr_Clear();
    return -1;
  }
  const std::string_view name(text, static_cast<size_t>(size));
  for (int i = 0; i < signature.count; ++i) {
    if (name == signature.names[i]) return i;
  }
  return -1;
}

// True, with no error set, when nothing required is missing, so both binders return this result as
// their own.
bool raise_missing(const Signature& signature, const bool* missing) {
  int count = 0;
  for (int i = 0; i < signature.required; ++i) count += missing[i] ? 1 : 0;
  if (count == 0) return true;
  return raise_type_error(std::string(signature.display) + " missing " + std::to_string(count) +
                          " required positional" + (count == 1 ? " argument: " : " arguments: ") +
                          quoted_names(signature, missing, 0, signature.required));
}

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out) {
  // Null marks a parameter as not given. The duplicate check and the missing check both rely on
  // it, so every slot is cleared first.
  for (int i = 0; i < signature.count; ++i) out[i] = nullptr;
  const Py_ssize_t given = args == nullptr ? 0 : PyTuple_Size(args);
  // This also keeps the copy loop below inside `out`, as `positional` is at most `count`.
  if (given > signature.positional) {
    const std::string was = given == 1 ? "was" : "were";
    const std::string takes =
        signature.required == signature.positional
            ? std::to_string(signature.positional)
            : "from " + std::to_string(signature.required) + " to " + std::to_string(signature.positional);
    return raise_type_error(std::string(signature.display) + " takes " + takes + " positional arguments but " +
                            std::to_string(given) + " " + was + " given");
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!PyUnicode_Check(key)) return raise_type_error("keywords must be strings");
      const int index = parameter_index(signature, key);
      if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", signature.display, key);
        return false;
      }
      // A filled slot means the value already came by position, as in values("A", sheet="B").
      if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", signature.display, key);
        return false;
      }
      out[index] = value;
    }
  }
  bool missing[kMaxParameters] = {};
  for (int i = 0; i < signature.required; ++i) missing[i] = out[i] == nullptr;
  return raise_missing(signature, missing);
}

bool bind_vector_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** out) {
  for (int i = 0; i < signature.count; ++i) out[i] = nullptr;
  // `regular` turns false at the first thing that does not fit; the loops then stop and the slower
  // path takes over.
  bool regular = nargs <= signature.positional;
  for (Py_ssize_t i = 0; regular && i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; regular && k < keywords; ++k) {
    const int index = parameter_index(signature, PyTuple_GetItem(kwnames, k));
    regular = index >= 0 && out[index] == nullptr;
    // Keyword values follow the positional ones: with nargs 2, the second keyword's value is
    // args[3].
    if (regular) out[index] = args[nargs + k];
  }
  if (regular) {
    bool missing[kMaxParameters] = {};
    for (int i = 0; i < signature.required; ++i) missing[i] = out[i] == nullptr;
    return raise_missing(signature, missing);
  }
  // A call that does not bind is rare: it is put in the tuple and dict
  // bind_arguments reads, which words the refusal.
  OwnedRef tuple(PyTuple_New(nargs));
  if (tuple.get() == nullptr) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    // PyTuple_SetItem takes over a reference, while `args` only lends them. PyDict_SetItem below
    // adds its own, so that loop needs no increment.
    Py_INCREF(args[i]);
    if (PyTuple_SetItem(tuple.get(), i, args[i]) < 0) return false;
  }
  OwnedRef dict(keywords > 0 ? PyDict_New() : nullptr);
  if (keywords > 0 && dict.get() == nullptr) return false;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    if (PyDict_SetItem(dict.get(), PyTuple_GetItem(kwnames, k), args[nargs + k]) < 0) return false;
  }
  // `out` is cleared again in there, so slots filled above do not count as duplicates.
  return bind_arguments(signature, tuple.get(), dict.get(), out);
}

// The reference is borrowed. Null means creation failed with a Python error set, and the next call
// tries again.
PyObject* panic_exception_class() {
  if (g_panic_class == nullptr) {
    g_panic_class = PyErr_NewExceptionWithDoc("_cindermantle_xlsx.EnginePanic",
                                              "An internal invariant of the engine was broken.",
                                              PyExc_BaseException, nullptr);
  }
  return g_panic_class;
}

PyObject* raise_out_of_memory() {
  // Building the message takes memory too; without it the class alone goes out.
  PyErr_SetString(PyExc_MemoryError,
                  "out of memory: the call changed nothing, and can be made again once memory is freed");
  return nullptr;
}

// Call it only from inside a catch handler: the bare rethrow ends the process when no exception is
// being handled.
void raise_current_exception() {
  try {
    // The outer try catches what the inner handlers throw themselves, which their sibling handlers
    // would not.
    try {
      throw;
    } catch (const std::bad_alloc&) {
      // std::bad_alloc derives from std::exception, so its handler has to stand first.
      raise_out_of_memory();
    } catch (const std::exception& error) {
      PyObject* panic = panic_exception_class();
      if (panic != nullptr) PyErr_SetString(panic, error.what());
    } catch (...) {
      PyObject* panic = panic_exception_class();
      if (panic != nullptr) PyErr_SetString(panic, "unknown C++ exception");
    }
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace cmx::pyext
