// Lookups in array context: a lookup value may be an array (one answer per
// element) and the searched vector may be any computed array. Searches are
// linear; every lookup after the first pays its comparisons in cells.
#include "arrayfns/array_lookup.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrayfns/shape.h"
#include "formula/eval/answer_notes.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/lifted.h"
#include "formula/eval/value_coercion.h"
#include "functions/cached_lookups.h"
#include "functions/lookup_match.h"
#include "functions/references.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// The first lookup of a call is free; later ones pay their comparisons.
struct ComparisonCharge {
  bool first = true;
  Result<void, CellErrorCode> pay(EvalContext& ctx, uint64_t comparisons) {
    if (first) {
      first = false;
      return {};
    }
    if (!charge_elements(ctx, comparisons)) return fail(CellErrorCode::Num);
    return {};
  }
};

// Lookup values in array context: a scalar error ends the call.
Result<ArrayValue, CellErrorCode> lookup_values(Args args, EvalContext& ctx) {
  return arg_as_array(args, 0, ctx);
}

Result<int64_t, CellErrorCode> mode_arg(Args args, size_t i, EvalContext& ctx, double fallback) {
  CMX_ASSIGN_OR_RETURN(double x, arg_number_or_default(args, i, ctx, fallback));
  if (!std::isfinite(x)) return fail(CellErrorCode::Value);
  return static_cast<int64_t>(std::trunc(std::clamp(x, -1e9, 1e9)));
}

Result<void, CellErrorCode> check_modes(int64_t match_mode, int64_t search_mode) {
  const bool match_ok = match_mode >= -1 && match_mode <= 2;
  const bool search_ok =
      search_mode == 1 || search_mode == -1 || search_mode == 2 || search_mode == -2;
  if (!match_ok || !search_ok) return fail(CellErrorCode::Value);
  return {};
}

// MATCH's walk: the 1-based position, or none.
std::optional<uint64_t> match_walk(std::span<const CellValue> vector, const CellValue& wanted,
                                   int64_t type, uint64_t& comparisons) {
  const uint64_t n = vector.size();
  // An empty lookup value is found nowhere, as in the built-in.
  if (n == 0 || wanted.is_empty()) return std::nullopt;
  if (type == 0) {
    const ExactMatch matches(wanted, /*wildcards=*/true);
    for (uint64_t i = 0; i < n; ++i) {
      ++comparisons;
      if (matches(vector[i])) return i + 1;
    }
    return std::nullopt;
  }
  // Ascending types walk while values do not exceed the wanted one,
  // descending ones while they are not below it.
  const int stop = type > 0 ? 1 : -1;
  ++comparisons;
  if (compare_values(vector[0], wanted) == stop) return std::nullopt;
  uint64_t i = 1;
  for (; i < n; ++i) {
    ++comparisons;
    if (compare_values(vector[i], wanted) == stop) break;
  }
  return i;
}

// A search of a reference is the scalar function's for each lookup value:
// it finds an exact match through the range cache's index of the range
// instead of reading the range into an array for every formula.
ArrayOutcome per_lookup_value(Builtin function, Args args, EvalContext& ctx) {
  static constexpr uint32_t kLookupValueOnly[] = {0};
  EvalResult out;
  call_lifted(out, static_cast<BuiltinId>(function), args, ctx, std::span<const uint32_t>(kLookupValueOnly));
  return out;
}

ArrayOutcome match_array(Args args, EvalContext& ctx) {
  if (args.size() < 2 || args.size() > 3) return fail(CellErrorCode::Value);
  if (eval_reference(*args[1], ctx)) return per_lookup_value(Builtin::Match, args, ctx);
  CMX_ASSIGN_OR_RETURN(ArrayValue wanted, lookup_values(args, ctx));
  CMX_ASSIGN_OR_RETURN(ArrayValue vector, arg_as_array(args, 1, ctx));
  CMX_ASSIGN_OR_RETURN(double type_arg, arg_number_or_default(args, 2, ctx, 1));
  // Only a single row or column is a lookup list.
  if (vector.rows > 1 && vector.cols > 1) return fail(CellErrorCode::NA);
  if (!std::isfinite(type_arg)) return fail(CellErrorCode::Num);
  const auto type = static_cast<int64_t>(std::trunc(std::clamp(type_arg, -2.0, 2.0)));
  CMX_ASSIGN_OR_RETURN(ArrayBuilder builder, reserve_array_cells(ctx, wanted.rows, wanted.cols));
  ComparisonCharge charge;
  for (const CellValue& v : wanted.values) {
    uint64_t comparisons = 0;
    std::optional<uint64_t> position = match_walk(vector.values, v, type, comparisons);
    CMX_TRY(charge.pay(ctx, comparisons));
    CMX_TRY(push_array_value(builder, position ? CellValue::number(static_cast<double>(*position))
                                               : CellValue::error(CellErrorCode::NA)));
  }
  return make_array(wanted.rows, wanted.cols, std::move(builder));
}

ArrayOutcome xmatch_array(Args args, EvalContext& ctx) {
  if (args.size() < 2 || args.size() > 4) return fail(CellErrorCode::Value);
  if (eval_reference(*args[1], ctx)) return per_lookup_value(Builtin::XMatch, args, ctx);
  CMX_ASSIGN_OR_RETURN(ArrayValue wanted, lookup_values(args, ctx));
  CMX_ASSIGN_OR_RETURN(ArrayValue vector, arg_as_array(args, 1, ctx));
  CMX_ASSIGN_OR_RETURN(int64_t match_mode, mode_arg(args, 2, ctx, 0));
  CMX_ASSIGN_OR_RETURN(int64_t search_mode, mode_arg(args, 3, ctx, 1));
  CMX_TRY(check_modes(match_mode, search_mode));
  CMX_ASSIGN_OR_RETURN(ArrayBuilder builder, reserve_array_cells(ctx, wanted.rows, wanted.cols));
  ComparisonCharge charge;
  for (const CellValue& v : wanted.values) {
    const SearchOutcome hit = xmatch_search(vector.values, v, match_mode, search_mode);
    CMX_TRY(charge.pay(ctx, hit.comparisons));
    CMX_TRY(push_array_value(builder, hit.found
                                          ? CellValue::number(static_cast<double>(hit.index + 1))
                                          : CellValue::error(CellErrorCode::NA)));
  }
  return make_array(wanted.rows, wanted.cols, std::move(builder));
}

// The if_not_found value, evaluated on the first miss and kept.
struct NotFound {
  Args args;
  std::optional<CellValue> value;
  const CellValue& get(EvalContext& ctx) {
    if (!value) {
      if (args.size() < 4 || is_omitted(*args[3])) {
        value = CellValue::error(CellErrorCode::NA);
      } else {
        value = top_left_value(eval_array(*args[3], ctx));
      }
    }
    return *value;
  }
};

// Whether XLOOKUP's return area of `height` × `width` answers with a row per
// looked-up value (else a column), or #VALUE! when neither side fits.
Result<bool, CellErrorCode> returns_rows(const ArrayValue& looked, uint64_t height, uint64_t width) {
  const uint64_t n = looked.values.size();
  if (looked.rows >= 2 && looked.cols >= 2) return fail(CellErrorCode::Value);
  if (looked.cols == 1 && height == n) return true;
  if (height != n && width != n) return fail(CellErrorCode::Value);
  return height == n && !(looked.rows == 1 && width == n);
}

// A mode argument written as a number (or left out: `fallback`), without
// evaluating it; absent for anything else.
std::optional<double> written_mode(Args args, size_t i, double fallback) {
  if (args.size() <= i || is_omitted(*args[i])) return fallback;
  const Expr& arg = *args[i];
  if (arg.kind() == Expr::Kind::Number) return arg.as<node::Number>().value;
  if (arg.kind() == Expr::Kind::Unary && arg.as<node::Unary>().operand->kind() == Expr::Kind::Number) {
    const double value = arg.as<node::Unary>().operand->as<node::Number>().value;
    return arg.as<node::Unary>().plus ? value : -value;
  }
  return std::nullopt;
}

// XLOOKUP of a row or column of cells returning from an area of several
// rows and columns as long: the hit's row (or column) of the area, read
// alone, the hit found through the range cache as the scalar function finds
// it, and filed as the cells answered from. Absent where the arrays are
// read instead: modes other than an exact or wildcard search from either
// end written as numbers, a first lookup value that is an error or empty,
// whole columns or rows.
std::optional<ArrayOutcome> answered_line(Args args, const ArrayValue& wanted, const SheetRange& looked,
                                          const SheetRange& back, EvalContext& ctx) {
  const bool vertical = looked.width == 1 && looked.height > 1 && back.height == looked.height && back.width > 1;
  const bool across = looked.height == 1 && looked.width > 1 && back.width == looked.width && back.height > 1;
  if ((!vertical && !across) || looked.height >= model::MAX_ROWS || back.height >= model::MAX_ROWS ||
      looked.width >= model::MAX_COLS || back.width >= model::MAX_COLS || wanted.values.empty()) {
    return std::nullopt;
  }
  const std::optional<double> match_mode = written_mode(args, 4, 0);
  const std::optional<double> search_mode = written_mode(args, 5, 1);
  if (!match_mode || !search_mode || (*match_mode != 0 && *match_mode != 2) ||
      (*search_mode != 1 && *search_mode != -1)) {
    return std::nullopt;
  }
  const CellValue& first = wanted.values.front();
  if (first.is_error() || first.is_empty()) return std::nullopt;
  auto list = arg_grid(args, 1, ctx);
  if (!list) return std::nullopt;
  const std::optional<Result<std::optional<uint64_t>, CellErrorCode>> found =
      cached_list_search(list->clipped(), first, *match_mode == 2, *search_mode == -1, ctx);
  if (!found) return std::nullopt;
  if (!found->has_value()) return fail(found->error());
  const std::optional<uint64_t> hit = **found;
  if (!hit) return EvalResult::scalar(NotFound{args, std::nullopt}.get(ctx));
  const auto at = static_cast<uint32_t>(*hit);
  const SheetRange line =
      vertical ? SheetRange{back.sheet, model::CellRef{back.start.row + at, back.start.col, false, false}, 1, back.width}
               : SheetRange{back.sheet, model::CellRef{back.start.row, back.start.col + at, false, false}, back.height, 1};
  note_answer(*args[2], line, ctx);
  const ValueGrid cells = ValueGrid::of_range(line, ctx);
  CMX_ASSIGN_OR_RETURN(ArrayBuilder builder, reserve_array_cells(ctx, line.height, line.width));
  for (uint64_t r = 0; r < line.height; ++r) {
    for (uint64_t c = 0; c < line.width; ++c) {
      CMX_ASSIGN_OR_RETURN(const CellValue* value, cells.probe(r, c, ctx));
      CMX_TRY(push_array_value(builder, *value));
    }
  }
  return make_array(line.height, line.width, std::move(builder));
}

ArrayOutcome xlookup_arrays(Args args, ArrayValue wanted, EvalContext& ctx);

ArrayOutcome xlookup_array(Args args, EvalContext& ctx) {
  if (args.size() < 3 || args.size() > 6) return fail(CellErrorCode::Value);
  // A column looked up for a column of the same height (or a row for a row)
  // answers one value per lookup value, as the scalar function does.
  if (std::optional<SheetRange> looked = eval_reference(*args[1], ctx)) {
    // Only the shape of the return range is read here: the lookup reads
    // it where it answers, and is filed there.
    std::optional<SheetRange> back;
    {
      const AnswerArgumentScope shape_only(ctx, *args[2]);
      back = eval_reference(*args[2], ctx);
    }
    if (back && ((looked->width == 1 && back->width == 1 && back->height == looked->height) ||
                 (looked->height == 1 && back->height == 1 && back->width == looked->width))) {
      return per_lookup_value(Builtin::XLookup, args, ctx);
    }
    if (back) {
      CMX_ASSIGN_OR_RETURN(ArrayValue wanted, lookup_values(args, ctx));
      if (std::optional<ArrayOutcome> line = answered_line(args, wanted, *looked, *back, ctx)) {
        return *std::move(line);
      }
      return xlookup_arrays(args, std::move(wanted), ctx);
    }
  }
  CMX_ASSIGN_OR_RETURN(ArrayValue wanted, lookup_values(args, ctx));
  return xlookup_arrays(args, std::move(wanted), ctx);
}

// XLOOKUP over the values of its arguments.
ArrayOutcome xlookup_arrays(Args args, ArrayValue wanted, EvalContext& ctx) {
  CMX_ASSIGN_OR_RETURN(ArrayValue looked, arg_as_array(args, 1, ctx));
  CMX_ASSIGN_OR_RETURN(ArrayValue returned, arg_as_array(args, 2, ctx));
  CMX_ASSIGN_OR_RETURN(int64_t match_mode, mode_arg(args, 4, ctx, 0));
  CMX_ASSIGN_OR_RETURN(int64_t search_mode, mode_arg(args, 5, ctx, 1));
  CMX_TRY(check_modes(match_mode, search_mode));
  CMX_ASSIGN_OR_RETURN(const bool vertical, returns_rows(looked, returned.rows, returned.cols));
  NotFound not_found{args, std::nullopt};
  const uint64_t line_length = vertical ? returned.cols : returned.rows;
  auto element = [&](uint64_t hit, uint64_t k) -> const CellValue& {
    return vertical ? returned.values[hit * returned.cols + k]
                    : returned.values[k * returned.cols + hit];
  };
  if (line_length == 1) {
    CMX_ASSIGN_OR_RETURN(ArrayBuilder builder,
                         reserve_array_cells(ctx, wanted.rows, wanted.cols));
    ComparisonCharge charge;
    for (const CellValue& v : wanted.values) {
      const SearchOutcome hit = xmatch_search(looked.values, v, match_mode, search_mode);
      CMX_TRY(charge.pay(ctx, hit.comparisons));
      CMX_TRY(push_array_value(builder, hit.found ? element(hit.index, 0) : not_found.get(ctx)));
    }
    return make_array(wanted.rows, wanted.cols, std::move(builder));
  }
  // A whole row or column answers only the first lookup value.
  const SearchOutcome hit = xmatch_search(looked.values, wanted.values.front(), match_mode,
                                          search_mode);
  if (!hit.found) return EvalResult::scalar(not_found.get(ctx));
  const uint64_t rows = vertical ? 1 : line_length;
  const uint64_t cols = vertical ? line_length : 1;
  CMX_ASSIGN_OR_RETURN(ArrayBuilder builder, reserve_array_cells(ctx, rows, cols));
  for (uint64_t k = 0; k < line_length; ++k) CMX_TRY(push_array_value(builder, element(hit.index, k)));
  return make_array(rows, cols, std::move(builder));
}

}  // namespace

SearchOutcome xmatch_search(std::span<const CellValue> vector, const CellValue& wanted,
                            int64_t match_mode, int64_t search_mode) {
  const uint64_t n = vector.size();
  const bool backwards = search_mode < 0;
  const ExactMatch matches(wanted, /*wildcards=*/match_mode == 2);
  SearchOutcome out;
  std::optional<uint64_t> candidate;
  for (uint64_t step = 0; step < n; ++step) {
    const uint64_t i = backwards ? n - 1 - step : step;
    ++out.comparisons;
    if (matches(vector[i])) {
      out.found = true;
      out.index = i;
      return out;
    }
    if (match_mode == 0 || match_mode == 2 || vector[i].is_empty()) continue;
    if (compare_values(vector[i], wanted) != static_cast<int>(match_mode)) continue;
    // Closer means greater below the wanted value and smaller above it; of
    // equal candidates the one met first stays.
    if (!candidate ||
        compare_values(vector[i], vector[*candidate]) == -static_cast<int>(match_mode)) {
      candidate = i;
    }
  }
  if (candidate) {
    out.found = true;
    out.index = *candidate;
  }
  return out;
}

Result<SheetRange, CellErrorCode> xlookup_reference(Args args, EvalContext& ctx) {
  if (args.size() < 3 || args.size() > 6) return fail(CellErrorCode::Value);
  std::optional<SheetRange> returned = eval_reference(*args[2], ctx);
  if (!returned) return fail(CellErrorCode::Value);
  const SheetRange back = clip_to_used(*returned, ctx);
  CellValue wanted = eval_scalar(*args[0], ctx);
  if (wanted.is_error()) return fail(wanted.as_error());
  CMX_ASSIGN_OR_RETURN(ArrayValue looked, arg_as_array(args, 1, ctx));
  CMX_ASSIGN_OR_RETURN(int64_t match_mode, mode_arg(args, 4, ctx, 0));
  CMX_ASSIGN_OR_RETURN(int64_t search_mode, mode_arg(args, 5, ctx, 1));
  CMX_TRY(check_modes(match_mode, search_mode));
  CMX_ASSIGN_OR_RETURN(const bool vertical, returns_rows(looked, back.height, back.width));
  const SearchOutcome hit = xmatch_search(looked.values, wanted, match_mode, search_mode);
  if (!hit.found) {
    if (args.size() < 4 || is_omitted(*args[3])) return fail(CellErrorCode::NA);
    if (std::optional<SheetRange> fallback = eval_reference(*args[3], ctx)) return *fallback;
    CellValue v = top_left_value(eval_array(*args[3], ctx));
    return fail(v.is_error() ? v.as_error() : CellErrorCode::Value);
  }
  const auto at = static_cast<uint32_t>(hit.index);
  if (vertical) {
    return SheetRange{back.sheet, model::CellRef{back.start.row + at, back.start.col, false, false}, 1,
                      back.width};
  }
  return SheetRange{back.sheet, model::CellRef{back.start.row, back.start.col + at, false, false},
                    back.height, 1};
}

void array_fn_match(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(match_array(args, ctx));
}
void array_fn_xmatch(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(xmatch_array(args, ctx));
}
void array_fn_xlookup(EvalResult& out, Args args, EvalContext& ctx) {
  out = settle(xlookup_array(args, ctx));
}

}  // namespace cmx::formula
