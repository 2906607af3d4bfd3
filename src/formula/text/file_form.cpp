// Formula text as a file carries it: prefixes for newer functions and LET and LAMBDA parameters, structured references named in full.
#include "formula/text/file_form.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "formula/text/builtin_names.h"
#include "formula/text/lexer.h"
#include "formula/text/printer.h"
#include "formula/text/table_ranges.h"
#include "formula/text/typed_case.h"

namespace cmx::formula {
namespace {

struct PrefixedName {
  std::string_view name;  // upper-case ASCII
  std::string_view prefix;
};

// The engine's functions that files name with a prefix; their older names
// (NORMDIST, STDEV, CONCATENATE, ...) are written bare.
constexpr std::array kPrefixed = std::to_array<PrefixedName>({
    {"AGGREGATE", "_xlfn."},       {"ANCHORARRAY", "_xlfn."},     {"BYCOL", "_xlfn."},
    {"BYROW", "_xlfn."},           {"CEILING.MATH", "_xlfn."},    {"CEILING.PRECISE", "_xlfn."},
    {"CHOOSECOLS", "_xlfn."},      {"CHOOSEROWS", "_xlfn."},      {"CONCAT", "_xlfn."},
    {"COVARIANCE.P", "_xlfn."},    {"COVARIANCE.S", "_xlfn."},    {"DAYS", "_xlfn."},
    {"DROP", "_xlfn."},            {"EXPAND", "_xlfn."},          {"FILTER", "_xlfn._xlws."},
    {"FLOOR.MATH", "_xlfn."},      {"FLOOR.PRECISE", "_xlfn."},   {"FORMULATEXT", "_xlfn."},
    {"HSTACK", "_xlfn."},          {"IFNA", "_xlfn."},            {"IFS", "_xlfn."},
    {"ISOWEEKNUM", "_xlfn."},      {"LAMBDA", "_xlfn."},          {"LET", "_xlfn."},
    {"MAKEARRAY", "_xlfn."},       {"MAP", "_xlfn."},             {"MAXIFS", "_xlfn."},
    {"MINIFS", "_xlfn."},          {"MODE.SNGL", "_xlfn."},       {"NORM.DIST", "_xlfn."},
    {"NUMBERVALUE", "_xlfn."},     {"PERCENTILE.INC", "_xlfn."},  {"QUARTILE.INC", "_xlfn."},
    {"RANK.AVG", "_xlfn."},        {"RANK.EQ", "_xlfn."},         {"REDUCE", "_xlfn."},
    {"SCAN", "_xlfn."},            {"SEQUENCE", "_xlfn."},        {"SORT", "_xlfn._xlws."},
    {"SORTBY", "_xlfn."},          {"STDEV.P", "_xlfn."},         {"STDEV.S", "_xlfn."},
    {"SWITCH", "_xlfn."},          {"TAKE", "_xlfn."},            {"TEXTAFTER", "_xlfn."},
    {"TEXTBEFORE", "_xlfn."},      {"TEXTJOIN", "_xlfn."},        {"TEXTSPLIT", "_xlfn."},
    {"TOCOL", "_xlfn."},           {"TOROW", "_xlfn."},           {"UNIQUE", "_xlfn."},
    {"VAR.P", "_xlfn."},           {"VAR.S", "_xlfn."},           {"VSTACK", "_xlfn."},
    {"WRAPCOLS", "_xlfn."},        {"WRAPROWS", "_xlfn."},        {"XLOOKUP", "_xlfn."},
    {"XMATCH", "_xlfn."},          {"XOR", "_xlfn."},
});
static_assert(std::ranges::is_sorted(kPrefixed, {}, &PrefixedName::name));

std::string_view prefix_of(std::string_view name) {
  const std::string upper = ascii::upper(name);
  const auto* found = std::ranges::lower_bound(kPrefixed, std::string_view(upper), {}, &PrefixedName::name);
  return found != kPrefixed.end() && found->name == upper ? found->prefix : std::string_view();
}

constexpr std::string_view kParameterPrefix = "_xlpm.";

// A parameter of a LET or LAMBDA call: its name, the token declaring it and
// the tokens [from, to) where a use of the name means it.
struct Parameter {
  std::string_view name;
  size_t declared = 0;
  size_t from = 0;
  size_t to = 0;
};

// For each "(" the index of its ")"; none when the parentheses do not pair.
std::optional<std::vector<size_t>> matching_parens(std::span<const Token> tokens) {
  std::vector<size_t> close(tokens.size(), 0);
  std::vector<size_t> open;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind == TokenKind::LParen) {
      open.push_back(i);
    } else if (tokens[i].kind == TokenKind::RParen) {
      if (open.empty()) return std::nullopt;
      close[open.back()] = i;
      open.pop_back();
    }
  }
  if (!open.empty()) return std::nullopt;
  return close;
}

// The arguments of the call whose "(" is at `open` and ")" at `close`, as
// token ranges [first, second).
std::vector<std::pair<size_t, size_t>> call_arguments(std::span<const Token> tokens, size_t open, size_t close) {
  std::vector<std::pair<size_t, size_t>> args;
  size_t depth = 0;
  size_t begin = open + 1;
  for (size_t i = open + 1; i < close; ++i) {
    switch (tokens[i].kind) {
      case TokenKind::LParen:
      case TokenKind::LBrace: ++depth; break;
      case TokenKind::RParen:
      case TokenKind::RBrace: depth -= depth != 0; break;
      case TokenKind::Comma:
        if (depth == 0) {
          args.emplace_back(begin, i);
          begin = i + 1;
        }
        break;
      default: break;
    }
  }
  args.emplace_back(begin, close);
  return args;
}

// The parameters of every LET and LAMBDA call. A LET names one before each
// of its values, seen after that value up to its ")"; a LAMBDA names all but
// its last argument, seen in that last one, its body.
std::vector<Parameter> call_parameters(std::span<const Token> tokens) {
  std::vector<Parameter> out;
  const auto close = matching_parens(tokens);
  if (!close) return out;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind != TokenKind::Ident || tokens[i + 1].kind != TokenKind::LParen) continue;
    const std::string_view name = strip_prefix_ci(tokens[i].text, "_xlfn.").value_or(tokens[i].text);
    const bool let = model::eq_ignore_ascii_case(name, "LET");
    if (!let && !model::eq_ignore_ascii_case(name, "LAMBDA")) continue;
    const size_t end = (*close)[i + 1];
    const auto args = call_arguments(tokens, i + 1, end);
    if (args.size() < 2) continue;
    for (size_t k = 0; k + 1 < args.size(); k += let ? 2 : 1) {
      const auto [first, second] = args[k];
      if (second != first + 1 || tokens[first].kind != TokenKind::Ident) continue;
      if (strip_prefix_ci(tokens[first].text, kParameterPrefix)) continue;
      if (let && k + 2 >= args.size()) continue;
      const size_t from = let ? args[k + 2].first : args.back().first;
      out.push_back(Parameter{tokens[first].text, first, from, end});
    }
  }
  return out;
}

bool is_parameter(std::span<const Token> tokens, std::span<const Parameter> parameters, size_t index) {
  const Token& token = tokens[index];
  if (token.kind != TokenKind::Ident) return false;
  const bool called = index + 1 < tokens.size() && tokens[index + 1].kind == TokenKind::LParen;
  for (const Parameter& parameter : parameters) {
    if (parameter.declared == index) return true;
    if (index < parameter.from || index >= parameter.to) continue;
    if (!model::eq_ignore_ascii_case(parameter.name, token.text)) continue;
    // A bound LAMBDA is called by its name; a built-in keeps its own.
    return !called || !names_function(token.text);
  }
  return false;
}

// The table a structured reference names (ASCII case-insensitively, as the
// engine finds it), or for one written without a name the table around the
// cell; none when there is no such table.
const model::WorkbookTable* table_of_token(const Token& token, const FormulaPlace& place) {
  if (token.text.empty()) return table_holding(place.tables, place.sheet, place.row, place.col);
  const auto found = std::ranges::find_if(place.tables, [&](const model::WorkbookTable& table) {
    return model::eq_ignore_ascii_case(table.name, token.text);
  });
  return found != place.tables.end() ? &*found : nullptr;
}

// `column` in the spelling `table` gives it; a column it lacks as written.
void own_column_spelling(std::optional<std::string>& column, const model::WorkbookTable& table) {
  if (!column) return;
  const auto found = std::ranges::find_if(
      table.columns, [&](const std::string& name) { return model::eq_ignore_ascii_case(name, *column); });
  if (found != table.columns.end()) *column = *found;
}

// The text of a structured reference as a file holds it: naming its table,
// in full where it uses "@", with the table's and columns' own spelling. None
// to keep it as written.
std::optional<std::string> full_table_reference(const Token& token, std::string_view span,
                                                 const FormulaPlace& place) {
  const model::WorkbookTable* table = table_of_token(token, place);
  if (table == nullptr && token.text.empty()) return std::nullopt;
  const std::string_view name = table != nullptr ? std::string_view(table->name) : std::string_view(token.text);
  TableSpec spec = token.spec;
  if (table != nullptr) {
    own_column_spelling(spec.first_column, *table);
    own_column_spelling(spec.last_column, *table);
  }
  if (token.text.empty() || span.find('@') != std::string_view::npos) return table_reference_text(name, spec);
  if (name == token.text && spec == token.spec) return std::nullopt;
  if (spec.bands.empty() && spec.first_column && !spec.last_column) {
    return std::string(name) + "[" + escape_table_column(*spec.first_column) + "]";
  }
  return table_reference_text(name, spec);
}

// The file's form of `text`; with no place, only the prefixes of newer
// functions.
std::string file_form(std::string_view text, const FormulaPlace* place) {
  auto tokens = lex_formula(text);
  if (!tokens) return std::string(text);
  const std::vector<Parameter> parameters = place != nullptr ? call_parameters(*tokens) : std::vector<Parameter>();
  std::string out;
  size_t copied = 0;
  bool changed = false;
  auto replace = [&](size_t start, size_t end, std::string_view with) {
    out.append(text.substr(copied, start - copied));
    out.append(with);
    copied = end;
    changed = true;
  };
  for (size_t i = 0; i < tokens->size(); ++i) {
    const Token& token = (*tokens)[i];
    if (token.kind == TokenKind::TableRef && place != nullptr) {
      const size_t end = token_end(text, *tokens, i);
      if (auto full = full_table_reference(token, text.substr(token.start, end - token.start), *place)) {
        replace(token.start, end, *full);
      }
      continue;
    }
    if (token.kind != TokenKind::Ident) continue;
    if (is_parameter(*tokens, parameters, i)) {
      replace(token.start, token.start, kParameterPrefix);
      continue;
    }
    if (i + 1 >= tokens->size() || (*tokens)[i + 1].kind != TokenKind::LParen) continue;
    const std::string_view prefix = prefix_of(token.text);
    if (!prefix.empty()) replace(token.start, token.start, prefix);
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string with_file_prefixes(std::string_view text) { return file_form(text, nullptr); }

std::string typed_file_form(std::string_view text, const FormulaPlace& place) { return file_form(text, &place); }

}  // namespace cmx::formula
