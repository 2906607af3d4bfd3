// Text arguments and character positions.
#include "functions/text_args.h"

#include "formula/eval/eval_context.h"
#include "formula/eval/value_coercion.h"

namespace cmx::formula {

using model::CellErrorCode;
using model::CellValue;

CellValue TextArg::result(EvalContext& ctx) const {
  const CellValue& text = in_cell_ != nullptr ? *in_cell_ : held_;
  if (!text.is_text()) return text_result(view(), ctx);
  // A held text passed the length check when it was read.
  if (!charge_bytes(ctx, text.as_text().size())) return CellValue::error(CellErrorCode::Num);
  return text;
}

namespace {

// The argument a value gives; `keep` makes it of a Text value.
template <typename Keep>
Result<TextArg, CellErrorCode> text_arg_of(const CellValue& value, Keep keep) {
  switch (value.kind()) {
    case CellValue::Kind::Empty:
      return TextArg();
    case CellValue::Kind::Number:
      return TextArg::Made{number_to_text(value.as_number())};
    case CellValue::Kind::Text:
      if (text_too_long(value.as_text())) return unexpected(CellErrorCode::Value);
      return keep();
    case CellValue::Kind::Bool:
      return TextArg::Lent{value.as_bool() ? "TRUE" : "FALSE"};
    case CellValue::Kind::Error:
      return unexpected(value.as_error());
  }
  return unexpected(CellErrorCode::Value);
}

}  // namespace

Result<TextArg, CellErrorCode> eval_text_arg(const Expr& expr, EvalContext& ctx) {
  // Literals are read where the tree holds them and references where the
  // cell holds them; every other expression is evaluated, and its value
  // lent. Each argument is made where the result holds it.
  if (auto literal = lend_literal_text(expr, ctx)) {
    if (!literal->has_value()) return unexpected(literal->error());
    return TextArg::Lent{**literal};
  }
  if (auto cell = lend_ref_value(expr, ctx)) {
    if (!cell->has_value()) return unexpected(cell->error());
    const CellValue* value = **cell;
    return text_arg_of(*value, [&] { return TextArg::InCell{value}; });
  }
  CellValue value = eval_scalar(expr, ctx);
  return text_arg_of(value, [&] { return TextArg::Held{std::move(value)}; });
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (char byte : text) count += starts_char(byte) ? 1 : 0;
  return count;
}

size_t char_offset(std::string_view text, uint64_t index) {
  if (index == 0) return 0;
  uint64_t seen = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    if (!starts_char(text[at])) continue;
    if (seen == index) return at;
    ++seen;
  }
  return text.size();
}

bool push_text_limited(std::string& result, std::string_view piece, size_t& count) {
  size_t added = char_count(piece);
  if (count + added >= kMaxTextChars) return false;
  result.append(piece);
  count += added;
  return true;
}

}  // namespace cmx::formula
