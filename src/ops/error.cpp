// The kind names, messages and debug forms of OpsError's variants.
#include "ops/error.h"

#include "base/number_text.h"
#include "formula/text/printer.h"

namespace cmx::ops {

// Gives an OpsError three texts: the bare kind name, the sentence shown to the user and a
// debugging form that opens with the kind name. Each function switches on the kind first, because
// the payload fields are shared and mean different things from kind to kind: table is a table's
// name for one and a reason for another. The functions only read the error and keep no state. A
// new kind needs a case in all three switches, or it falls through to the general text after them.
std::string_view ops_error_kind_name(OpsErrorKind kind) {
  switch (kind) {
    case OpsErrorKind::SheetNotFound:
      return "SheetNotFound";
    case OpsErrorKind::SheetIndexOutOfRange:
      return "SheetIndexOutOfRange";
    case OpsErrorKind::FormulaNotRewritable:
      return "FormulaNotRewritable";
    case OpsErrorKind::DefinedNameNotRewritable:
      return "DefinedNameNotRewritable";
    case OpsErrorKind::ChartRefNotRewritable:
      return "ChartRefNotRewritable";
    case OpsErrorKind::ChartAnchorNotMovable:
      return "ChartAnchorNotMovable";
    case OpsErrorKind::ChartNotFound:
      return "ChartNotFound";
    case OpsErrorKind::ChartFrameShifted:
      return "ChartFrameShifted";
    case OpsErrorKind::NumFmtTableFull:
      return "NumFmtTableFull";
    case OpsErrorKind::InvalidStyle:
      return "InvalidStyle";
    case OpsErrorKind::StyleTableFull:
      return "StyleTableFull";
    case OpsErrorKind::TableNotMovable:
      return "TableNotMovable";
    case OpsErrorKind::TableHeaderNotRenamable:
      return "TableHeaderNotRenamable";
  }
  return "OpsError";
}

// Nothing checks that the payload fits the kind, so a field left unset prints as zero or as empty
// text: OpsError::of(SheetNotFound) reads "sheet 0 not found".
std::string ops_error_message(const OpsError& error) {
  switch (error.kind) {
    case OpsErrorKind::SheetNotFound:
      return "sheet " + format_u64(error.index) + " not found";
    case OpsErrorKind::SheetIndexOutOfRange:
      return "sheet index " + format_u64(error.index) + " out of range";
    case OpsErrorKind::FormulaNotRewritable:
      // The cell as a formula would name it, which a user can paste into a lookup.
      return "formula at " + formula::quote_sheet_name(error.text) + model::format_cell_ref(error.cell) +
             " cannot be safely rewritten";
    case OpsErrorKind::DefinedNameNotRewritable:
      return "defined name " + error.text + " cannot be safely rewritten";
    case OpsErrorKind::ChartRefNotRewritable:
      return "chart reference in " + error.text + " cannot be safely rewritten";
    case OpsErrorKind::ChartAnchorNotMovable:
      return "the anchor of " + error.text + " would leave the sheet grid";
    case OpsErrorKind::ChartNotFound:
      return "no chart frame on this sheet is named " + error.text;
    case OpsErrorKind::ChartFrameShifted:
      return "chart frame " + error.text +
             " does not hold the chart part and anchor this op was recorded against; its drawing has changed";
    case OpsErrorKind::NumFmtTableFull:
      return "number format table is full";
    case OpsErrorKind::InvalidStyle:
      // The text is already a finished sentence, as parse_hex_color and check_format_pattern build
      // it, so any wording added here would show in front of theirs.
      return error.text;
    case OpsErrorKind::StyleTableFull:
      return "style table is full";
    case OpsErrorKind::TableNotMovable:
      // The reason is optional, and the colon comes only with it: table Sales without a reason
      // ends at "cannot follow this edit".
      return "table " + error.text + " cannot follow this edit" + (error.table.empty() ? "" : ": " + error.table);
    case OpsErrorKind::TableHeaderNotRenamable:
      // The column name appears twice because it is also the text the cell has to keep.
      return "cell " + model::format_cell_ref(error.cell) + " heads column " + error.text + " of table " +
             error.table + ", and a table column cannot be renamed: the cell must keep the text " + error.text;
  }
  return "edit refused";
}

// Texts go between the quotes unescaped, so the result is meant for reading, not for parsing back.
std::string ops_error_debug(const OpsError& error) {
  std::string out(ops_error_kind_name(error.kind));
  // Builds the tail for kinds whose debug form shows one text field; the caller picks the label,
  // since error.text may be a name, a part, a frame or a table.
  auto quoted = [](std::string_view field, const std::string& text) {
    return " { " + std::string(field) + ": \"" + text + "\" }";
  };
  switch (error.kind) {
    case OpsErrorKind::SheetNotFound:
    case OpsErrorKind::SheetIndexOutOfRange:
      return out + "(" + format_u64(error.index) + ")";
    case OpsErrorKind::FormulaNotRewritable:
      // Unlike the message, this prints the sheet's position beside its name.
      return out + " { sheet: " + format_u64(error.index) + ", name: \"" + error.text +
             "\", cell: " + model::format_cell_ref(error.cell) + " }";
    case OpsErrorKind::DefinedNameNotRewritable:
      return out + quoted("name", error.text);
    case OpsErrorKind::ChartRefNotRewritable:
    case OpsErrorKind::ChartAnchorNotMovable:
      return out + quoted("part", error.text);
    case OpsErrorKind::ChartNotFound:
    case OpsErrorKind::ChartFrameShifted:
      return out + quoted("frame", error.text);
    case OpsErrorKind::InvalidStyle:
      return out + "(\"" + error.text + "\")";
    case OpsErrorKind::TableNotMovable:
      // The reason held in error.table is left out, so two errors that differ only there have the
      // same debug form.
      return out + quoted("table", error.text);
    case OpsErrorKind::TableHeaderNotRenamable:
      return out + " { cell: " + model::format_cell_ref(error.cell) + ", column: \"" + error.text +
             "\", table: \"" + error.table + "\" }";
    case OpsErrorKind::NumFmtTableFull:
    case OpsErrorKind::StyleTableFull:
      return out;
  }
  return out;
}

}  // namespace cmx::ops
