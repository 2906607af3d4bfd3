// Turning what a user types into a cell's content (number, boolean, text, formula) and checking its stored limits.
#include "session/typed_input.h"

#include <cmath>
#include <optional>

#include "base/number_text.h"
#include "base/unicode.h"
#include "formula/eval/value_coercion.h"
#include "formula/recalc/cell_eval.h"
#include "formula/text/parser.h"
#include "formula/text/typed_case.h"
#include "session/validation.h"

namespace cmx::session {
namespace {

constexpr uint16_t kTextFormatId = 49;
constexpr uint16_t kFirstCustomFormatId = 164;

// Built-in 49, or a custom code that is exactly "@"; a custom id is never
// taken for 49 and a built-in id is never looked up among the custom codes.
bool is_text_format(const model::StyleSheet& styles, std::optional<uint32_t> style) {
  if (!style || *style >= styles.cell_xfs.size()) return false;
  const std::optional<uint16_t> id = styles.cell_xfs[*style].num_fmt_id;
  if (!id) return false;
  if (*id < kFirstCustomFormatId) return *id == kTextFormatId;
  for (const model::CustomNumFmt& custom : styles.num_fmts) {
    if (custom.id == *id) return custom.code == "@";
  }
  return false;
}

std::optional<double> typed_number(std::string_view text) {
  const std::string_view trimmed = formula::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  const FloatSyntax syntax{.allow_plus = true, .allow_inf_nan = true, .allow_bare_point = true,
                           .allow_exponent = true};
  const std::optional<ParsedFloat> parsed = parse_float(trimmed, syntax);
  if (!parsed || !std::isfinite(parsed->value)) return std::nullopt;
  return parsed->value;
}

}  // namespace

std::optional<uint32_t> new_input_style(const model::WorkbookModel& workbook, uint32_t sheet, uint32_t row,
                                        uint32_t col, bool inherit) {
  if (sheet >= workbook.sheets.size()) return std::nullopt;
  const model::SheetModel& target = workbook.sheets[sheet];
  const auto found = target.cells.find(model::CellKey{row, col});
  // An empty record staged in place stands for no cell.
  if (found != target.cells.end() && !model::is_empty_record(found->second)) {
    // Stored without an index, the cell has the first format; emptied, it
    // keeps it rather than taking its row's or column's.
    if (!found->second.style && !inherit && workbook.styles.first_format_is_plain) {
      const std::optional<uint32_t> line = model::line_style(target, row, col);
      if (line && *line != 0) return 0;
    }
    return found->second.style;
  }
  // A new cell takes its row's format, else its column's, as it shows.
  if (!inherit) return std::nullopt;
  const std::optional<uint32_t> line = model::line_style(target, row, col);
  if (line && *line < workbook.styles.cell_xfs.size() && *line != 0) return line;
  return std::nullopt;
}

void settle_typed_form(const model::WorkbookModel& workbook, uint32_t sheet, model::CellRef cell,
                       const formula::Expr& tree, model::SheetCell& content) {
  content.typed_formula = true;
  content.typed_array =
      sheet < workbook.sheets.size() && formula::typed_formula_reads_as_array(workbook, sheet, cell, tree);
}

model::SheetCell parse_typed_cell_input(const model::WorkbookModel& workbook, uint32_t sheet, uint32_t row,
                                        uint32_t col, std::string_view text) {
  model::SheetCell cell;
  cell.style = new_input_style(workbook, sheet, row, col, !text.empty());
  if (text.empty()) return cell;
  if (is_text_format(workbook.styles, cell.style)) {
    cell.value = model::CellValue::text(text.front() == '\'' ? text.substr(1) : text);
    return cell;
  }
  if (text.front() == '\'') {
    cell.value = model::CellValue::text(text.substr(1));
    return cell;
  }
  if (text.front() == '=') {
    // Kept as a workbook stores what a user types: a1 is the cell A1.
    const std::string body = formula::typed_formula_text(text.substr(1), workbook.sheets);
    if (auto tree = formula::parse_formula(body)) {
      cell.formula = SharedString(body);
      settle_typed_form(workbook, sheet, model::CellRef{row, col, false, false}, **tree, cell);
    } else {
      cell.value = model::CellValue::text(text);
    }
    return cell;
  }
  if (model::eq_ignore_ascii_case(text, "true") || model::eq_ignore_ascii_case(text, "false")) {
    cell.value = model::CellValue::boolean(text.size() == 4);
    return cell;
  }
  if (const std::optional<double> number = typed_number(text)) {
    cell.value = model::CellValue::number(*number);
    return cell;
  }
  cell.value = model::CellValue::text(text);
  return cell;
}

Result<void, EngineError> validate_cell_input(const model::SheetCell& cell) {
  if (cell.value.is_number() && !std::isfinite(cell.value.as_number())) {
    return unexpected(EngineError::invalid_operation("cell number must be finite"));
  }
  if (cell.value.is_text() && unicode::count_scalars(cell.value.as_text()) > kMaxCellTextChars) {
    return unexpected(EngineError::invalid_operation("cell text exceeds the 32,767-character length limit"));
  }
  if (cell.formula && cell.formula->size() > kMaxFormulaBytes) {
    return unexpected(EngineError::invalid_operation("formula exceeds the length limit"));
  }
  // A formula is written to the sheet part as it is, so one holding such a
  // character would leave the workbook unsavable on every replica.
  if (cell.formula) {
    if (const std::optional<char32_t> cp = first_unsavable_character(cell.formula->view())) {
      return unexpected(EngineError::invalid_operation("formula " + unsavable_character_text(*cp)));
    }
  }
  return {};
}

}  // namespace cmx::session
