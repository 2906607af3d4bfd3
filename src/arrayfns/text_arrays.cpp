// Joining the texts of computed arrays, and splitting one text into a table.
#include "arrayfns/text_arrays.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrayfns/shape.h"
#include "base/unicode.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/lifted.h"
#include "formula/eval/value_coercion.h"
#include "functions/references.h"
#include "functions/text_split.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// The longest joined text, in characters.
constexpr uint64_t kMaxJoinedChars = 32767;

// The values of args[first..] in order, arrays row-major; absent when no
// argument is an array (the built-in then answers).
Result<std::optional<std::vector<CellValue>>, CellErrorCode> flatten_array_args(
    Args args, size_t first, EvalContext& ctx) {
  // Every argument from first on is evaluated before the decision is made, since one array
  // anywhere takes the whole call off the built-in's road. The results stay apart until then,
  // because a lone scalar call has no use for a flattened list.
  std::vector<EvalResult> results;
  bool any_array = false;
  for (size_t i = first; i < args.size(); ++i) {
    results.push_back(eval_array(*args[i], ctx));
    any_array = any_array || results.back().is_array();
  }
  // This test comes before the lambda check, so a lambda among plain scalars is left to the
  // built-in; it gives Value here only when another argument is an array.
  if (!any_array) return std::optional<std::vector<CellValue>>();
  std::vector<CellValue> values;
  for (EvalResult& r : results) {
    if (r.is_lambda()) return fail(CellErrorCode::Value);
    if (r.is_array()) {
      // The elements are moved, not copied: results is local and is not read again.
      auto& array = std::get<ArrayValue>(r.value);
      std::ranges::move(array.values, std::back_inserter(values));
    } else {
      values.push_back(std::move(std::get<CellValue>(r.value)));
    }
  }
  return std::optional<std::vector<CellValue>>(std::move(values));
}

// Appends text while the running character total stays within the limit.
struct Joiner {
  std::string text;
  // Counts Unicode scalars, while text.size() counts bytes, so the limit does not depend on how
  // many bytes a character takes.
  uint64_t chars = 0;
  Result<void, CellErrorCode> append(std::string_view piece) {
    // The total grows before the test, so a refused piece leaves text unchanged but chars over the
    // limit, and each later append fails as well. A total of exactly 32767 still passes.
    chars += unicode::count_scalars(piece);
    if (chars > kMaxJoinedChars) return fail(CellErrorCode::Value);
    text += piece;
    return {};
  }
};

// Joins with no separator. The first value that value_to_text refuses ends the join with that
// error.
ArrayOutcome concat(Args args, EvalContext& ctx) {
  CMX_ASSIGN_OR_RETURN(auto values, flatten_array_args(args, 0, ctx));
  if (!values) return call_builtin_fallback("CONCAT", args, ctx);
  Joiner joined;
  for (const CellValue& v : *values) {
    CMX_ASSIGN_OR_RETURN(std::string text, value_to_text(v));
    CMX_TRY(joined.append(text));
  }
  return EvalResult::scalar(text_result(joined.text, ctx));
}

ArrayOutcome textjoin_array(Args args, EvalContext& ctx) {
  if (args.size() < 3) return fail(CellErrorCode::Value);
  // Only the arguments from the third on decide the road: an array given as the delimiter alone
  // still goes to the built-in.
  CMX_ASSIGN_OR_RETURN(auto values, flatten_array_args(args, 2, ctx));
  if (!values) return call_builtin_fallback("TEXTJOIN", args, ctx);
  // An array of delimiters counts by its top left value only.
  CMX_ASSIGN_OR_RETURN(std::string delimiter,
                       value_to_text(top_left_value(eval_array(*args[0], ctx))));
  CMX_ASSIGN_OR_RETURN(bool ignore_empty, arg_bool_or_default(args, 1, ctx, false));
  Joiner joined;
  bool first = true;
  for (const CellValue& v : *values) {
    // Skipped before first is touched, so a dropped value brings no delimiter: "a", "", "b" joined
    // by "," give "a,b" here and "a,,b" when empties are kept.
    if (ignore_empty && (v.is_empty() || (v.is_text() && v.as_text().empty()))) continue;
    // Delimiters go through append too and so count towards the character limit.
    if (!first) CMX_TRY(joined.append(delimiter));
    first = false;
    CMX_ASSIGN_OR_RETURN(std::string text, value_to_text(v));
    CMX_TRY(joined.append(text));
  }
  return EvalResult::scalar(text_result(joined.text, ctx));
}

// An absent or omitted argument gives an empty list, meaning no split in that direction. Empty
// delimiters are dropped, so the splitter is not handed one, and an error among them becomes the
// result.
Result<std::vector<std::string>, CellErrorCode> textsplit_delimiters(Args args, size_t i,
                                                                     EvalContext& ctx) {
  std::vector<std::string> delimiters;
  if (i >= args.size() || is_omitted(*args[i])) return delimiters;
  CMX_ASSIGN_OR_RETURN(ArrayValue array, arg_as_array(args, i, ctx));
  for (const CellValue& v : array.values) {
    if (v.is_error()) return fail(v.as_error());
    if (v.is_empty() || (v.is_text() && v.as_text().empty())) continue;
    CMX_ASSIGN_OR_RETURN(std::string text, value_to_text(v));
    delimiters.push_back(std::move(text));
  }
  return delimiters;
}

ArrayOutcome textsplit(Args args, EvalContext& ctx) {
  if (args.empty() || args.size() > 6) return fail(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(std::string text,
                       value_to_text(top_left_value(eval_array(*args[0], ctx))));
  if (text.empty()) return fail(CellErrorCode::NA);
  CMX_ASSIGN_OR_RETURN(std::vector<std::string> col_delims, textsplit_delimiters(args, 1, ctx));
  CMX_ASSIGN_OR_RETURN(std::vector<std::string> row_delims, textsplit_delimiters(args, 2, ctx));
  CMX_ASSIGN_OR_RETURN(bool ignore_empty, arg_bool_or_default(args, 3, ctx, false));
  CMX_ASSIGN_OR_RETURN(double match_mode, arg_number_or_default(args, 4, ctx, 0));
  const bool ignore_case = match_mode != 0;
  CMX_ASSIGN_OR_RETURN(std::optional<CellValue> pad_arg, arg_optional_value(args, 5, ctx));
  const CellValue pad = pad_arg ? std::move(*pad_arg) : CellValue::error(CellErrorCode::NA);
  // floor(bytes × delimiters / 16) cells, saturating.
  uint64_t work = UINT64_MAX;
  const uint64_t delimiter_count = col_delims.size() + row_delims.size();
  // 1600 bytes and 2 delimiters are charged as 3200 / 16 = 200 elements. The charge comes before
  // the split, so a refused one costs no splitting work.
  if (__builtin_mul_overflow(uint64_t{text.size()}, delimiter_count, &work)) work = UINT64_MAX;
  if (!charge_elements(ctx, work / 16)) return fail(CellErrorCode::Num);
  // Rows are cut first, then each row into its columns.
  std::vector<std::vector<std::string>> table = textsplit_split_columns(
      split_by_delimiters(text, row_delims, ignore_case), col_delims, ignore_case);
  if (ignore_empty) {
    // Cells go before rows: a row holding only empty cells becomes empty itself and is then
    // dropped by the next step. The cells after a removed one move left.
    for (auto& row : table) std::erase_if(row, [](const std::string& s) { return s.empty(); });
    std::erase_if(table, [](const std::vector<std::string>& row) { return row.empty(); });
  }
  const uint64_t rows = table.size();
  uint64_t cols = 0;
  for (const auto& row : table) cols = std::max<uint64_t>(cols, row.size());
  // Reached when ignore_empty removed everything; the answer is then one empty text, not an array
  // without cells.
  if (rows == 0 || cols == 0) return EvalResult::scalar(text_result("", ctx));
  CMX_ASSIGN_OR_RETURN(ArrayBuilder builder, reserve_array_cells(ctx, rows, cols));
  for (const auto& row : table) {
    for (uint64_t c = 0; c < cols; ++c) {
      // Rows "a", "b" and "c" make a 2 by 2 table whose last cell is pad. Cells are pushed row by
      // row, as many as were reserved.
      CMX_TRY(push_array_value(builder, c < row.size() ? text_within_limit(row[c]) : pad));
    }
  }
  return make_array(rows, cols, std::move(builder));
}

}  // namespace

void array_fn_concat(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(concat(args, ctx));
}
// CONCATENATE takes single values: over arrays it joins element by element,
// one text per position, where CONCAT joins everything into one.
void array_fn_concatenate(EvalResult& out, Args args, EvalContext& ctx) {
  call_lifted(out, static_cast<BuiltinId>(Builtin::Concatenate), args, ctx, std::nullopt);
}
void array_fn_textjoin(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(textjoin_array(args, ctx));
}
void array_fn_textsplit(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(textsplit(args, ctx));
}

}  // namespace cmx::formula
