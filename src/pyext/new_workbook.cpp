// Workbook.new: the package a new workbook would save, opened as any other,
// so that every method and every save treats it as a file read from disk.
#include "pyext/new_workbook.h"

#include <string>
#include <utility>
#include <vector>

#include "model/styles.h"
#include "model/workbook.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/errors.h"
#include "pyext/structure_edits.h"
#include "pyext/workbook.h"
#include "session/error.h"
#include "writer/new_package.h"

namespace cmx::pyext {
namespace {

constexpr const char* kSheetsTake = "sheets is a sequence of sheet names, such as (\"Data\", \"Notes\")";

// The style tables every new workbook starts from: the normal format of an
// 11-point Calibri font, written with the records readers assume of it (the
// normal cell style among them). Without them a reader sizes columns by its
// own default font, and the widths set here would show narrower or wider.
model::StyleSheet normal_styles() {
  model::StyleSheet styles;
  model::Font font;
  font.name = "Calibri";
  font.size_pt = 11.0;
  styles.fonts.push_back(std::move(font));
  styles.fills.emplace_back(model::NoFill{});
  styles.fills.emplace_back(model::NoFill{});  // written as the gray125 pattern readers keep second
  styles.borders.emplace_back();
  styles.cell_xfs.push_back(model::CellXf{0, 0, 0, 0, std::nullopt});
  styles.first_format_is_plain = true;
  return styles;
}

// The names in order, each new to the ones before it.
std::optional<model::WorkbookModel> model_of_sheets(PyObject* sheets) {
  model::WorkbookModel made;
  made.styles = normal_styles();
  if (sheets == nullptr) {
    made.sheets.emplace_back().name = "Sheet1";
    return made;
  }
  if (PyUnicode_Check(sheets) || !PySequence_Check(sheets)) {
    raise_type_mismatch(sheets, "Sequence", "sheets", kSheetsTake);
    return std::nullopt;
  }
  OwnedRef items(PySequence_Fast(sheets, "sheets must be a sequence"));
  if (items.get() == nullptr) return std::nullopt;
  const Py_ssize_t count = PySequence_Size(items.get());
  if (count < 0) return std::nullopt;
  if (count == 0) {
    raise_message(PyExc_ValueError, std::string("sheets is empty: a workbook has at least one sheet; ") + kSheetsTake);
    return std::nullopt;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    OwnedRef item(PySequence_GetItem(items.get(), i));
    if (item.get() == nullptr) return std::nullopt;
    const std::string label = "sheets[" + std::to_string(i) + "]";
    std::optional<std::string> name = new_sheet_name_arg(made.sheets, item.get(), label.c_str());
    if (!name) return std::nullopt;
    made.sheets.emplace_back().name = std::move(*name);
  }
  return made;
}

}  // namespace

PyObject* workbook_new(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheets"};
  static const Signature signature{"Workbook.new()", names, 1, 1, 0};
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  std::optional<model::WorkbookModel> model = model_of_sheets(bound[0]);
  if (!model) return nullptr;
  auto package = without_lock([&]() -> Result<std::string, session::EngineError> {
    auto parts = writer::write_new_package(*model, 0, writer::SeededDefaults{true, true, true});
    if (!parts) return unexpected(session::EngineError::from_spreadsheet(std::move(parts).error()));
    auto zipped = writer::write_package_zip(parts.value());
    if (!zipped) return unexpected(session::EngineError::invalid_operation(std::move(zipped).error()));
    return std::move(zipped).value();
  });
  if (!package) return raise_engine_error(package.error());
  return open_session(package.value(), true, std::nullopt, false, std::nullopt, nullptr);
}

}  // namespace cmx::pyext
