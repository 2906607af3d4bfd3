#include "functions/nested_totals.h"

#include <map>
#include <optional>

#include "formula/lexer.h"
#include "functions/builtin_names.h"

namespace cmx::formula {

using model::CellValue;

namespace {

bool contains_ascii_ci(std::string_view text, std::string_view upper_word) {
  if (text.size() < upper_word.size()) return false;
  for (size_t at = 0; at + upper_word.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < upper_word.size() &&
           (text[at + i] == upper_word[i] || text[at + i] == upper_word[i] - 'A' + 'a')) {
      ++i;
    }
    if (i == upper_word.size()) return true;
  }
  return false;
}

bool mentions_total(std::string_view formula) {
  return contains_ascii_ci(formula, "SUBTOTAL") || contains_ascii_ci(formula, "AGGREGATE");
}

}  // namespace

// Most formulas never name either function, so only those that do are
// lexed.
bool is_nested_total(std::string_view formula) {
  if (!mentions_total(formula)) return false;
  auto tokens = lex_formula(formula);
  if (!tokens.has_value()) return false;
  for (size_t i = 0; i + 1 < tokens->size(); ++i) {
    const Token& t = (*tokens)[i];
    if (t.kind != TokenKind::Ident || (*tokens)[i + 1].kind != TokenKind::LParen) continue;
    const BuiltinId id = builtin_id_from_name(t.text);
    if (id == static_cast<BuiltinId>(Builtin::Subtotal) ||
        id == static_cast<BuiltinId>(Builtin::Aggregate)) {
      return true;
    }
  }
  return false;
}

namespace {

// A cell holding a nested total reads as empty, whatever reads it.
class WithoutNestedTotals final : public model::CellSource {
 public:
  explicit WithoutNestedTotals(const model::CellSource& inner) : inner_(&inner) {}

  CellValue cell_value(uint32_t sheet, const model::CellRef& cell) const override {
    return peek_cell_value(sheet, cell);
  }
  const CellValue& peek_cell_value(uint32_t sheet, const model::CellRef& cell) const override {
    static const CellValue kEmpty;
    const CellValue& value = inner_->peek_cell_value(sheet, cell);
    if (value.is_empty()) return value;
    std::optional<std::string_view> formula = inner_->cell_formula(sheet, cell);
    return formula && is_nested_total(*formula) ? kEmpty : value;
  }
  std::optional<std::string_view> cell_formula(uint32_t sheet, const model::CellRef& cell) const override {
    return inner_->cell_formula(sheet, cell);
  }
  std::optional<uint32_t> sheet_index(std::string_view name) const override {
    return inner_->sheet_index(name);
  }
  const model::DefinedName* defined_name(uint32_t sheet, std::string_view name) const override {
    return inner_->defined_name(sheet, name);
  }
  const model::WorkbookTable* table(std::string_view name) const override {
    return inner_->table(name);
  }
  uint32_t used_rows(uint32_t sheet) const override { return inner_->used_rows(sheet); }
  uint32_t used_cols(uint32_t sheet) const override { return inner_->used_cols(sheet); }
  std::optional<model::CellRange> array_range(uint32_t sheet, const model::CellRef& cell) const override {
    return inner_->array_range(sheet, cell);
  }

 private:
  const model::CellSource* inner_;
};

}  // namespace

void without_nested_totals(EvalContext& ctx, const std::function<void(EvalContext&)>& evaluate) {
  WithoutNestedTotals source(*ctx.source);
  EvalContext inner = ctx;
  inner.source = &source;
  // Names take their values from what they read, so the values cached for
  // the formula on either side of the view stay on that side.
  std::map<NameKey, NameValue> outside = std::move(ctx.shared->name_values);
  ctx.shared->name_values.clear();
  evaluate(inner);
  ctx.shared->name_values = std::move(outside);
}

}  // namespace cmx::formula
