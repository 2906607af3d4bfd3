// Fuzzes formula parsing: no crash or hang on any text, failures point inside
// the text (or at the length cap), and whatever parses prints to a text that
// parses back to the same tree (see round_trip.h). The typed case and the
// file form of the text are made too: the typed case is settled after one
// pass, and neither stops a text from lexing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "formula/text/file_form.h"
#include "formula/text/formula.h"
#include "formula/text/lexer.h"
#include "formula/text/typed_case.h"
#include "model/address.h"
#include "round_trip.h"

using namespace cmx::formula;

namespace {

void check_typed_and_file_forms(std::string_view text) {
  // Sheets whose names a typed reference may spell in another case.
  static const std::vector<cmx::model::SheetModel> sheets = [] {
    std::vector<cmx::model::SheetModel> named(3);
    named[0].name = "Sheet1";
    named[1].name = "My Data";
    named[2].name = "\xc3\x9cnits";
    return named;
  }();
  const bool lexes = lex_formula(text).has_value();
  const std::string typed = typed_formula_text(text, sheets);
  if (lexes && !lex_formula(typed)) std::abort();
  if (typed_formula_text(typed, sheets) != typed) std::abort();
  static const std::vector<cmx::model::WorkbookTable> tables = {
      {"Tab", {"V", "W"}, cmx::model::parse_range("A1:B4").value(), 0, 1, 0}};
  const std::string saved = typed_file_form(typed, FormulaPlace{tables, 0, 1, 1});
  if (lexes && (!lex_formula(saved) || !lex_formula(with_file_prefixes(text)))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_typed_and_file_forms(text);
  auto parsed = parse_formula(text);
  if (!parsed) {
    const FormulaError& error = parsed.error();
    if (error.position > text.size() && error.kind != FormulaErrorKind::LengthExceeded) std::abort();
    if (error.message().empty()) std::abort();
    return 0;
  }
  std::string problem = testing::check_round_trip(*parsed);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
