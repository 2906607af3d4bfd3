// The structured and Markdown export methods of Workbook and the module's three export functions.
#include "pyext/export_methods.h"

#include <optional>
#include <string>
#include <string_view>

#include "export/export.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/docstrings.h"
#include "pyext/errors.h"
#include "pyext/workbook.h"

namespace cmx::pyext {

namespace {

using Answer = Result<std::string, session::EngineError>;

// The common last step of the five export calls: an engine error becomes the pending exception and
// null, a string becomes a new Python str. It runs after without_lock has returned, because both
// outcomes create Python objects. Decoding is strict, so malformed UTF-8 in the answer raises
// UnicodeDecodeError.
PyObject* answer_object(const Answer& answer) {
  if (!answer) return raise_engine_error(answer.error());
  const std::string& text = answer.value();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Works from the file's bytes without a Workbook, so no session guard is taken. Arguments are read
// in order, and the first that fails ends the call: when both are bad, the error concerns "data".
PyObject* module_export_structured_json(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"data", "options"};
  static const Signature signature{"export_xlsx_structured_json()", names, 2, 2, 2};
  PyObject* bound[2];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const std::optional<std::string_view> bytes = bytes_arg(bound[0], "data");
  if (!bytes) return nullptr;
  // Stays a named local until the export is done, because read() hands out a string_view, which
  // owns no characters.
  JsonText options_text;
  const std::optional<std::string_view> options = options_text.read(bound[1], "options");
  if (!options) return nullptr;
  // The lambda runs with the interpreter lock released, so it may use nothing but the C++ views
  // and the exporter. Its captures by reference hold because the result is needed before this
  // statement can finish.
  return answer_object(without_lock([&] { return exports::export_xlsx_structured_json(*bytes, *options); }));
}

PyObject* module_export_markdown_json(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"data", "options", "markdown_options"};
  static const Signature signature{"export_xlsx_markdown_json()", names, 3, 3, 3};
  PyObject* bound[3];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const std::optional<std::string_view> bytes = bytes_arg(bound[0], "data");
  if (!bytes) return nullptr;
  JsonText options_text;
  const std::optional<std::string_view> options = options_text.read(bound[1], "options");
  if (!options) return nullptr;
  // A second JsonText, so that reading these options leaves the one behind `options` untouched
  // while both views are in use.
  JsonText markdown_text;
  const std::optional<std::string_view> markdown = markdown_text.read(bound[2], "markdown_options");
  if (!markdown) return nullptr;
  return answer_object(
      without_lock([&] { return exports::export_xlsx_markdown_json(*bytes, *options, *markdown); }));
}

// Takes no workbook bytes: "content" is read through JsonText, as the options are, and not through
// bytes_arg.
PyObject* module_render_markdown_json(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"content", "options"};
  static const Signature signature{"render_xlsx_markdown_json()", names, 2, 2, 2};
  PyObject* bound[2];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  JsonText content_text;
  const std::optional<std::string_view> content = content_text.read(bound[0], "content");
  if (!content) return nullptr;
  JsonText options_text;
  const std::optional<std::string_view> options = options_text.read(bound[1], "options");
  if (!options) return nullptr;
  return answer_object(without_lock([&] { return exports::render_xlsx_markdown_json(*content, *options); }));
}

}  // namespace

PyObject* workbook_export_structured_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"options"};
  static const Signature signature{"Workbook.export_structured_json()", names, 1, 1, 1};
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  // Taken after binding, so a call with wrong arguments never reaches the guard, and before
  // session_of, so the session is used only while it is held. The local lives until return and
  // therefore covers the export, during which the interpreter lock is released. An empty guard
  // ends the call with null.
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  JsonText options_text;
  const std::optional<std::string_view> options = options_text.read(bound[0], "options");
  if (!options) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  return answer_object(without_lock([&] { return exports::export_structured_json(workbook, *options); }));
}

// Follows the same order as the structured export: bind, guard, read the texts, then export with
// the interpreter lock released. As the guard is declared before both JsonText locals, it is
// destroyed after them.
PyObject* workbook_export_markdown_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"options", "markdown_options"};
  static const Signature signature{"Workbook.export_markdown_json()", names, 2, 2, 2};
  PyObject* bound[2];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  JsonText options_text;
  const std::optional<std::string_view> options = options_text.read(bound[0], "options");
  if (!options) return nullptr;
  JsonText markdown_text;
  const std::optional<std::string_view> markdown = markdown_text.read(bound[1], "markdown_options");
  if (!markdown) return nullptr;
  // A reference to the session inside `self`, not a copy; the guard above must outlive its use in
  // the lambda.
  session::WorkbookSession& workbook = session_of(self);
  return answer_object(
      without_lock([&] { return exports::export_markdown_json(workbook, *options, *markdown); }));
}

// The null row ends the table and is not part of kExportFunctionCount, which must change along
// with the rows. METH_KEYWORDS makes the interpreter pass the third argument, kwargs, hence the
// cast to the plain function type. CPython takes the text before "--" as the function's signature
// for introspection, so its parameter names should match the `names` array in the function it
// describes.
PyMethodDef export_functions[] = {
    {"export_xlsx_structured_json", as_cfunction(method_entry<module_export_structured_json>),
     METH_VARARGS | METH_KEYWORDS,
     "export_xlsx_structured_json(data, options)\n--\n\n" CMX_DOC_export_xlsx_structured_json},
    {"export_xlsx_markdown_json", as_cfunction(method_entry<module_export_markdown_json>), METH_VARARGS | METH_KEYWORDS,
     "export_xlsx_markdown_json(data, options, markdown_options)\n--\n\n" CMX_DOC_export_xlsx_markdown_json},
    {"render_xlsx_markdown_json", as_cfunction(method_entry<module_render_markdown_json>), METH_VARARGS | METH_KEYWORDS,
     "render_xlsx_markdown_json(content, options)\n--\n\n" CMX_DOC_render_xlsx_markdown_json},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace cmx::pyext
