// Workbook.render_png: its pixel-size arguments converted, the render run and its Png returned.
#include "pyext/render_methods.h"

#include <optional>
#include <string>

#include "base/echoed_text.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "pyext/workbook.h"
#include "render/render_request.h"

namespace cmx::pyext {

namespace {

// None or absent → no value (outer optional holds); refused → outer empty.
// A value that is no integer is the conversion's TypeError; an integer
// outside 1..4294967295 (0 would leave no image, a negative one is no size)
// is one RenderError, the class of every other size the render refuses.
std::optional<std::optional<uint32_t>> optional_pixels_arg(PyObject* object, const char* name) {
  if (object == nullptr || object == Py_None) return std::optional<uint32_t>();
  const std::string side = std::string_view(name) == "max_width" ? "width" : "height";
  const std::string meaning = "the image's largest " + side + " in pixels, or None for no cap";
  OwnedRef index(PyNumber_Index(object));
  if (index.get() == nullptr) {
    const std::string takes = std::string(name) + " is an int from 1 to 4294967295, " + meaning;
    explain_argument_error(name, takes.c_str());
    return std::nullopt;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) {
    note_argument(name);
    return std::nullopt;
  }
  if (overflow != 0 || value < 1 || value > static_cast<long long>(UINT32_MAX)) {
    PyObject* shown = PyObject_Str(index.get());
    if (shown == nullptr) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(shown, &size);
    const std::string got = text != nullptr ? std::string(text, static_cast<size_t>(size)) : std::string();
    Py_DECREF(shown);
    if (text == nullptr) return std::nullopt;
    raise_module_error(ModuleError::Render,
                       std::string(name) + " must be an integer from 1 to 4294967295, got " + got + ": it is " +
                           meaning);
    return std::nullopt;
  }
  return std::optional<uint32_t>(static_cast<uint32_t>(value));
}

}  // namespace

PyObject* workbook_render_png(PyObject* self, PyObject* args, PyObject* kwargs) {
  // `range` may come by position, as in every method that takes one.
  static const char* const names[] = {"sheet", "range", "scale", "max_width", "max_height"};
  static const Signature signature{"Workbook.render_png()", names, 5, 2, 1};
  PyObject* bound[5];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  PyObject* range_object = bound[1];

  render::RenderRequest request;
  if (bound[2] != nullptr) {
    const double scale = PyFloat_AsDouble(bound[2]);
    if (scale == -1.0 && PyErr_Occurred() != nullptr) {
      explain_argument_error("scale");
      return nullptr;
    }
    // Held as a 32-bit float: a tiny scale becomes 0 and a huge one infinite.
    request.scale = static_cast<float>(scale);
  }
  if (range_object == Py_None) range_object = nullptr;
  if (range_object != nullptr && !is_grid_arg(range_object)) {
    raise_type_mismatch(range_object, "str", "range");
    return nullptr;
  }
  const auto max_width = optional_pixels_arg(bound[3], "max_width");
  if (!max_width) return nullptr;
  const auto max_height = optional_pixels_arg(bound[4], "max_height");
  if (!max_height) return nullptr;
  request.max_width = *max_width;
  request.max_height = *max_height;

  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  const std::optional<uint32_t> sheet = resolve_sheet_arg(workbook.model, bound[0]);
  if (!sheet) return nullptr;
  request.sheet = *sheet;
  if (range_object != nullptr) {
    request.range = parse_range_as_written_arg(range_object);
    if (!request.range) return nullptr;
    const model::CellRange& r = *request.range;
    if (r.start.row > r.end.row || r.start.col > r.end.col) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(range_object, &size);
      if (text == nullptr) return nullptr;
      raise_module_error(ModuleError::Range, "invalid range " +
                                                 echoed_text(std::string_view(text, static_cast<size_t>(size))) +
                                                 ": range start must be above and left of range end");
      return nullptr;
    }
  }
  auto rendered = without_lock([&] { return render::render_png(workbook, request); });
  if (!rendered) return raise_engine_error(rendered.error());
  return new_png(PngPayload{std::move(rendered->bytes), rendered->width, rendered->height});
}

}  // namespace cmx::pyext
