// Formula text as a file carries it: newer functions' names given the prefixes other readers need.
#include "formula/file_prefixes.h"

#include <algorithm>
#include <array>

#include "formula/lexer.h"

namespace cmx::formula {
namespace {

// One row of the table below. The name is in upper case because prefix_of upper-cases what it
// looks up and then compares bytes.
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
// prefix_of searches by halves, which finds names only in byte order; a row added out of place
// stops the build here.
static_assert(std::ranges::is_sorted(kPrefixed, {}, &PrefixedName::name));

// Gives an empty view for a name the table lacks, which covers older functions and names that
// already carry a prefix.
std::string_view prefix_of(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    // Only ASCII letters fold, 32 being the distance from 'a' to 'A'; the bytes of other
    // characters stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  const auto* found = std::ranges::lower_bound(kPrefixed, std::string_view(upper), {}, &PrefixedName::name);
  // The search gives the first name not below the one asked for, which may be another name:
  // "SORTA" lands on "SORTBY". Hence the test for equality.
  return found != kPrefixed.end() && found->name == upper ? found->prefix : std::string_view();
}

}  // namespace

// Copies the text in stretches, putting a prefix between them: "ifs(A1,SORT(B1))" becomes
// "_xlfn.ifs(A1,_xlfn._xlws.SORT(B1))". Case and spacing are kept, as the stretches come from the
// text and not from the tokens.
std::string with_file_prefixes(std::string_view text) {
  auto tokens = lex_formula(text);
  if (!tokens) return std::string(text);
  std::string out;
  size_t copied = 0;
  // Stops one short of the end, since each token is judged with the one after it.
  for (size_t i = 0; i + 1 < tokens->size(); ++i) {
    const Token& token = (*tokens)[i];
    // A function's name counts only when it is called; the same word without a parenthesis after
    // it stays bare.
    if (token.kind != TokenKind::Ident || (*tokens)[i + 1].kind != TokenKind::LParen) continue;
    const std::string_view prefix = prefix_of(token.text);
    if (prefix.empty()) continue;
    out.append(text.substr(copied, token.start - copied));
    out.append(prefix);
    // The start of the name, not its end: the name itself is copied with the next stretch.
    copied = token.start;
  }
  // A call at offset 0 leaves `copied` at 0 too, but `out` then holds its prefix, so both are
  // tested.
  if (copied == 0 && out.empty()) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace cmx::formula
