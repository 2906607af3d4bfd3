// The kind names, messages and debug forms of SpreadsheetParseError's variants.
#include "xml/parse_error.h"

#include "base/echoed_text.h"

namespace cmx::xml {

// Turns a SpreadsheetParseError into text in two forms, a message for display and a compact form
// for debugging. Both pick their wording by the error's kind. The debugging form starts from the
// kind name and asks the payload test whether to add the quoted text, while the message switch
// decides for itself which kinds show the payload. A new kind therefore has to be entered in the
// name switch, the message switch and, if it carries text, the payload test.
std::string_view parse_error_kind_name(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::MissingPart: return "MissingPart";
    case ParseErrorKind::Xml: return "Xml";
    case ParseErrorKind::Malformed: return "Malformed";
    case ParseErrorKind::DepthExceeded: return "DepthExceeded";
    case ParseErrorKind::TooManyCells: return "TooManyCells";
    case ParseErrorKind::TooManyStrings: return "TooManyStrings";
    case ParseErrorKind::TooManyDefinedNames: return "TooManyDefinedNames";
    case ParseErrorKind::TooManyHyperlinks: return "TooManyHyperlinks";
    case ParseErrorKind::TooManyColumnStyles: return "TooManyColumnStyles";
    case ParseErrorKind::TooManyStyles: return "TooManyStyles";
    case ParseErrorKind::TreeTooLarge: return "TreeTooLarge";
    case ParseErrorKind::TooManyCharts: return "TooManyCharts";
    case ParseErrorKind::FormulaExpansionTooLarge: return "FormulaExpansionTooLarge";
    case ParseErrorKind::UnsupportedEdit: return "UnsupportedEdit";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler that
  // warns about unhandled enumerators can point out a missing kind.
  return "Unknown";
}

bool parse_error_has_payload(ParseErrorKind kind) {
  // A payload set on a kind not listed here is left out of the debugging form.
  return kind == ParseErrorKind::MissingPart || kind == ParseErrorKind::Xml ||
         kind == ParseErrorKind::Malformed || kind == ParseErrorKind::UnsupportedEdit;
}

std::string parse_error_message(const SpreadsheetParseError& error) {
  switch (error.kind) {
    case ParseErrorKind::MissingPart: return "missing part: " + echoed_text(error.payload);
    case ParseErrorKind::Xml: return "xml error: " + error.payload;
    case ParseErrorKind::Malformed: return "malformed spreadsheetml: " + error.payload;
    case ParseErrorKind::DepthExceeded: return "xml nesting exceeded depth cap";
    case ParseErrorKind::TooManyCells: return "worksheet cell count exceeded cap";
    case ParseErrorKind::TooManyStrings: return "shared string count exceeded cap";
    case ParseErrorKind::TooManyDefinedNames: return "defined name count exceeded cap";
    case ParseErrorKind::TooManyHyperlinks: return "worksheet hyperlink count exceeded cap";
    case ParseErrorKind::TooManyColumnStyles: return "worksheet column style count exceeded cap";
    case ParseErrorKind::TooManyStyles: return "style pool count exceeded cap";
    case ParseErrorKind::TreeTooLarge: return "part exceeded the element tree cap";
    case ParseErrorKind::TooManyCharts: return "chart reference or anchor count exceeded cap";
    case ParseErrorKind::UnsupportedEdit: return "unsupported edit: " + error.payload;
    case ParseErrorKind::FormulaExpansionTooLarge: return "shared formula expansion exceeded the formula byte cap";
  }
  return "unknown parse error";
}

std::string parse_error_debug(const SpreadsheetParseError& error) {
  std::string out(parse_error_kind_name(error.kind));
  if (parse_error_has_payload(error.kind)) {
    out += "(\"";
    for (char ch : error.payload) {
      // Escaping both characters keeps the closing quote unambiguous: the payload a"b is shown as
      // a\"b, and a single backslash as two. Other characters, line breaks included, pass
      // unchanged.
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
    out += "\")";
  }
  return out;
}

}  // namespace cmx::xml
