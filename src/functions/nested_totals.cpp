// The view SUBTOTAL and AGGREGATE read through: nested totals, and hidden rows where the code asks, as empty.
#include "functions/nested_totals.h"

#include <map>
#include <optional>

#include "formula/text/builtin_names.h"
#include "formula/text/lexer.h"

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

namespace {

// A name's formula, as a cell of `sheet` sees it; none when it is no name.
using NameFormula = std::function<std::optional<std::string_view>(std::string_view name)>;

// Names of names are followed this deep: a loop of names ends here.
constexpr int kMaxNestedNameDepth = 8;

bool calls_total(std::string_view formula, const NameFormula* names, int depth) {
  if (names == nullptr && !mentions_total(formula)) return false;
  auto tokens = lex_formula(formula);
  if (!tokens.has_value()) return false;
  for (size_t i = 0; i < tokens->size(); ++i) {
    const Token& t = (*tokens)[i];
    const bool called = i + 1 < tokens->size() && (*tokens)[i + 1].kind == TokenKind::LParen;
    if (t.kind == TokenKind::Ident && called) {
      const BuiltinId id = builtin_id_from_name(t.text);
      if (id == static_cast<BuiltinId>(Builtin::Subtotal) ||
          id == static_cast<BuiltinId>(Builtin::Aggregate)) {
        return true;
      }
      continue;
    }
    // A total reached through a name is a nested total too.
    if (names == nullptr || depth >= kMaxNestedNameDepth || called) continue;
    if (t.kind != TokenKind::Ident && t.kind != TokenKind::Name) continue;
    std::optional<std::string_view> named = (*names)(t.text);
    if (named && calls_total(*named, names, depth + 1)) return true;
  }
  return false;
}

}  // namespace

// Most formulas never name either function, so only those that do are
// lexed.
bool is_nested_total(std::string_view formula) { return calls_total(formula, nullptr, 0); }

namespace {

// Whether any name's formula calls a total: only then must a formula that
// names neither function be lexed for the names it reads.
bool names_hold_totals(const model::WorkbookModel* book) {
  if (book == nullptr) return false;
  for (const model::DefinedName& name : book->defined_names) {
    if (mentions_total(name.formula)) return true;
  }
  return false;
}

// A cell holding a nested total reads as empty, whatever reads it, and so
// does every cell of a hidden row when the view leaves those out.
class TotalsView final : public model::CellSource {
 public:
  TotalsView(const model::CellSource& inner, const model::WorkbookModel* book, bool nested, HiddenRows rows)
      : inner_(&inner), book_(book), nested_(nested), rows_(book != nullptr ? rows : HiddenRows::Kept),
        names_(nested && names_hold_totals(book)) {}

  CellValue cell_value(uint32_t sheet, const model::CellRef& cell) const override {
    return peek_cell_value(sheet, cell);
  }
  const CellValue& peek_cell_value(uint32_t sheet, const model::CellRef& cell) const override {
    static const CellValue kEmpty;
    const CellValue& value = inner_->peek_cell_value(sheet, cell);
    if (value.is_empty()) return value;
    if (rows_ != HiddenRows::Kept && row_hidden(sheet, cell.row) &&
        (rows_ == HiddenRows::LeftOut || row_filtered(sheet, cell.row))) {
      return kEmpty;
    }
    if (!nested_) return value;
    const std::optional<SharedString> formula = inner_->cell_formula(sheet, cell);
    if (!formula) return value;
    if (!names_) return is_nested_total(*formula) ? kEmpty : value;
    const NameFormula names = [&](std::string_view name) -> std::optional<std::string_view> {
      const model::DefinedName* found = inner_->defined_name(sheet, name);
      if (found == nullptr) return std::nullopt;
      return std::string_view(found->formula);
    };
    return calls_total(*formula, &names, 0) ? kEmpty : value;
  }
  std::optional<SharedString> cell_formula(uint32_t sheet, const model::CellRef& cell) const override {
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
  // A row of height 0 is hidden; a row without its own height follows the
  // sheet's default.
  bool row_hidden(uint32_t sheet, uint32_t row) const {
    if (sheet >= book_->sheets.size()) return false;
    const model::SheetModel& s = book_->sheets[sheet];
    auto found = s.row_heights.find(row);
    return found == s.row_heights.end() ? s.zero_height : found->second == 0.0;
  }

  // A hidden row inside a filter's rows was hidden by that filter.
  bool row_filtered(uint32_t sheet, uint32_t row) const {
    const model::SheetModel& s = book_->sheets[sheet];
    if (s.auto_filter && row >= s.auto_filter->start.row && row <= s.auto_filter->end.row) return true;
    for (const model::WorkbookTable& table : book_->tables) {
      if (table.sheet == sheet && table.filtered && row >= table.range.start.row && row <= table.range.end.row) {
        return true;
      }
    }
    return false;
  }

  const model::CellSource* inner_;
  const model::WorkbookModel* book_;
  bool nested_;
  HiddenRows rows_;
  bool names_;
};

}  // namespace

void totals_view(EvalContext& ctx, bool nested, HiddenRows rows, const std::function<void(EvalContext&)>& evaluate) {
  if (!nested && rows == HiddenRows::Kept) return evaluate(ctx);
  TotalsView source(*ctx.source, ctx.formula_book, nested, rows);
  EvalContext inner = ctx;
  inner.source = &source;
  // The copy of big ranges answers for the model, not for this view.
  inner.range_cache = nullptr;
  // Names take their values from what they read, so the values cached for
  // the formula on either side of the view stay on that side.
  std::map<NameKey, NameValue> outside = std::move(ctx.shared->name_values);
  ctx.shared->name_values.clear();
  evaluate(inner);
  ctx.shared->name_values = std::move(outside);
}

}  // namespace cmx::formula
