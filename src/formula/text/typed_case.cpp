// Typed formula text in the workbook's case: cells, ranges, functions and booleans upper-cased, sheets as named.
#include "formula/text/typed_case.h"

#include <optional>
#include <vector>

#include "base/ascii.h"
#include "formula/text/builtin_names.h"
#include "formula/text/lexer.h"
#include "formula/text/printer.h"

namespace cmx::formula {
namespace {

// A function name in capitals, its file prefixes in the small letters files
// write them in: _XLFN.concat -> _xlfn.CONCAT.
std::string function_name(std::string_view name) {
  std::string out;
  for (const std::string_view prefix : {std::string_view("_xlfn."), std::string_view("_xlws.")}) {
    if (const std::optional<std::string_view> rest = strip_prefix_ci(name, prefix)) {
      out += prefix;
      name = *rest;
    }
  }
  return out + ascii::upper(name);
}

// Where the reference of a sheet-qualified token begins: after the "!" that
// ends its sheet prefix, quoted ('It''s'!) or bare.
size_t after_sheet_prefix(std::string_view span) {
  size_t pos = 0;
  if (!span.empty() && span[0] == '\'') {
    pos = 1;
    while (pos < span.size()) {
      if (span[pos] == '\'') {
        if (pos + 1 < span.size() && span[pos + 1] == '\'') {
          pos += 2;
          continue;
        }
        break;
      }
      ++pos;
    }
  }
  const size_t bang = span.find('!', pos);
  return bang == std::string_view::npos ? 0 : bang + 1;
}

// The sheet prefix `typed` (through its "!") in the spelling of the sheet it
// names, or as typed for a sheet the workbook does not hold.
std::string sheet_prefix_text(std::string_view typed, const std::string& sheet,
                              const std::vector<model::SheetModel>& sheets) {
  const std::optional<uint32_t> index = model::find_sheet_index_ci(sheets, sheet);
  if (!index || sheets[*index].name == sheet) return std::string(typed);
  return quote_sheet_name(sheets[*index].name);
}

// The text token `index` should have, or none to keep it as typed.
std::optional<std::string> typed_token_text(std::string_view span, const std::vector<Token>& tokens, size_t index,
                                            const std::vector<model::SheetModel>& sheets) {
  const Token& token = tokens[index];
  switch (token.kind) {
    case TokenKind::Bool:
      return std::string(token.boolean ? "TRUE" : "FALSE");
    case TokenKind::Ident: {
      const bool called = index + 1 < tokens.size() && tokens[index + 1].kind == TokenKind::LParen;
      if (called) return names_function(token.text) ? std::optional(function_name(span)) : std::nullopt;
      return std::nullopt;
    }
    case TokenKind::Name:
    case TokenKind::Ref:
    case TokenKind::Range:
    case TokenKind::ColumnRange:
    case TokenKind::RowRange: {
      const size_t at = token.sheet ? after_sheet_prefix(span) : 0;
      std::string out = token.sheet ? sheet_prefix_text(span.substr(0, at), *token.sheet, sheets) : std::string();
      const std::string_view rest = span.substr(at);
      // A name keeps its spelling; references read alike in either case.
      out += token.kind == TokenKind::Name ? std::string(rest) : ascii::upper(rest);
      return out;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

bool names_function(std::string_view name) {
  return builtin_id_from_name(name) != kNotBuiltin || is_array_function_name(name);
}

std::string typed_formula_text(std::string_view text, const std::vector<model::SheetModel>& sheets) {
  auto tokens = lex_formula(text);
  if (!tokens) return std::string(text);
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < tokens->size(); ++i) {
    const size_t start = (*tokens)[i].start;
    const size_t end = token_end(text, *tokens, i);
    const std::string_view span = text.substr(start, end - start);
    std::optional<std::string> replaced = typed_token_text(span, *tokens, i, sheets);
    if (!replaced || *replaced == span) continue;
    out.append(text.substr(copied, start - copied));
    out += *replaced;
    copied = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  // Capitals leave every token as it was; should they not, the text stays as typed.
  if (!lex_formula(out)) return std::string(text);
  return out;
}

}  // namespace cmx::formula
