// The lookup family: VLOOKUP and HLOOKUP, MATCH, XMATCH, XLOOKUP and LOOKUP.
// Every order is compare_values' (texts compared without case, Empty equal
// to 0, "" and FALSE); exact searches use ExactMatch, which takes texts with
// wildcards for patterns and never finds an empty cell. Each searched list
// is a reference or any array alike.
#include <cstdint>
#include <optional>
#include <vector>

#include "formula/eval/answer_notes.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/value_coercion.h"
#include "functions/arg_coercion.h"
#include "functions/cached_lookups.h"
#include "functions/handlers.h"
#include "functions/lookup_match.h"
#include "functions/references.h"
#include "functions/value_grid.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// The list a search walks, row-major: a reference's clipped cells, paid for
// in full up front and read only as far as the search goes, or the
// argument's array. With `deferred`, a range the range cache holds is only
// checked against the formula's budget and `*deferred` set: search_list()
// pays for it.
Result<ValueGrid, CellErrorCode> lookup_list(Args args, size_t i, EvalContext& ctx,
                                             bool* deferred = nullptr) {
  CMX_ASSIGN_OR_RETURN(ValueGrid grid, arg_grid(args, i, ctx));
  ValueGrid list = grid.clipped();
  const bool cached = list.range() != nullptr && (range_cached(*list.range(), ctx) ||
                                                  (ctx.range_cache != nullptr &&
                                                   ctx.range_cache->scans_pending(*list.range())));
  if (deferred != nullptr && cached) {
    *deferred = true;
    const IndexedCharge charge(ctx, {paid_range(*list.range())});
    if (!can_pay_cells(ctx, charge.due(list.size()))) return unexpected(CellErrorCode::Num);
    return list;
  }
  CMX_TRY(list.charge_all(ctx));
  return list;
}

// Argument i, the range a lookup answers from, read as the lookup's own.
Result<ValueGrid, CellErrorCode> answer_grid(Args args, size_t i, EvalContext& ctx) {
  const AnswerArgumentScope answering(ctx, *args[i]);
  return arg_grid(args, i, ctx);
}

// The lookup answers from element (r, c) of `grid`, argument `arg`.
void note_answered_cell(const Expr& arg, const ValueGrid& grid, uint64_t r, uint64_t c, EvalContext& ctx) {
  const SheetRange* range = grid.range();
  if (range == nullptr || r >= range->height || c >= range->width) return;
  note_answer(arg, SheetRange{range->sheet,
                              model::CellRef{static_cast<uint32_t>(range->start.row + r),
                                             static_cast<uint32_t>(range->start.col + c), false, false},
                              1, 1},
              ctx);
}

// The 0-based position a search of `list` finds: an exact one (`exact`)
// through the range cache when it tests plain equality, an approximate one
// (`ordered`) through the order of the range's values, else `search()`
// after paying for a list lookup_list() deferred.
template <typename Search>
Result<std::optional<uint64_t>, CellErrorCode> search_list(
    const ValueGrid& list, bool deferred, bool exact, const CellValue& wanted, bool wildcards,
    bool last, EvalContext& ctx, Search&& search,
    const std::optional<OrderedQuestion>& ordered = std::nullopt) {
  if (exact) {
    if (auto found = cached_list_search(list, wanted, wildcards, last, ctx)) return *found;
  } else if (ordered && deferred) {
    if (auto found = cached_ordered_search(list, wanted, *ordered, ctx)) return *found;
  }
  if (deferred) CMX_TRY(list.charge_all(ctx));
  return search();
}

// The 1-based position MATCH answers, or none.
std::optional<uint64_t> match_position(const ValueGrid& list, const CellValue& wanted,
                                       int64_t type) {
  const uint64_t n = list.size();
  if (n == 0) return std::nullopt;
  if (type == 0) {
    const ExactMatch matches(wanted, /*wildcards=*/true);
    for (uint64_t i = 0; i < n; ++i) {
      if (matches(list[i])) return i + 1;
    }
    return std::nullopt;
  }
  // Ascending types walk while values do not exceed the wanted one,
  // descending ones while they are not below it.
  const int stop = type > 0 ? 1 : -1;
  if (compare_values(list[0], wanted) == stop) return std::nullopt;
  uint64_t i = 1;
  while (i < n && compare_values(list[i], wanted) != stop) ++i;
  return i;
}

std::optional<uint64_t> xmatch_index(const ValueGrid& list, const CellValue& wanted,
                                     int64_t match_mode, bool backwards) {
  const uint64_t n = list.size();
  const ExactMatch matches(wanted, /*wildcards=*/match_mode == 2);
  std::optional<uint64_t> candidate;
  for (uint64_t step = 0; step < n; ++step) {
    const uint64_t i = backwards ? n - 1 - step : step;
    const CellValue& v = list[i];
    if (matches(v)) return i;
    if (match_mode == 0 || match_mode == 2 || v.is_empty()) continue;
    if (compare_values(v, wanted) != static_cast<int>(match_mode)) continue;
    // Closer means greater below the wanted value and smaller above it; an
    // equal one keeps the candidate met first.
    if (!candidate || compare_values(v, list[*candidate]) == -static_cast<int>(match_mode)) {
      candidate = i;
    }
  }
  return candidate;
}

// The elements of argument i in array context, row-major; anything but an
// array is the one-element array of its top-left value.
ArrayValue array_arg(Args args, size_t i, EvalContext& ctx) {
  EvalResult result = eval_array(*args[i], ctx);
  if (result.is_array()) return std::get<ArrayValue>(std::move(result.value));
  ArrayValue one;
  one.values.push_back(top_left_value(std::move(result)));
  one.rows = one.cols = 1;
  return one;
}

// The elements of one row or one column of an array.
std::vector<CellValue> array_line(const ArrayValue& array, bool row, uint64_t index) {
  std::vector<CellValue> line;
  if (row) {
    for (uint64_t col_idx = 0; col_idx < array.cols; ++col_idx) {
      line.push_back(array.values[index * array.cols + col_idx]);
    }
  } else {
    for (uint64_t row_idx = 0; row_idx < array.rows; ++row_idx) {
      line.push_back(array.values[row_idx * array.cols + index]);
    }
  }
  return line;
}

bool same_kind(const CellValue& a, const CellValue& b) {
  return a.kind() == b.kind() && (a.is_number() || a.is_text() || a.is_bool());
}

// The value searched for: an error ends the call before anything else is
// evaluated.
Answer lookup_value(Args args, EvalContext& ctx) {
  CellValue wanted = eval_scalar(*args[0], ctx);
  if (wanted.is_error()) return unexpected(wanted.as_error());
  return wanted;
}

// VLOOKUP's, HLOOKUP's and MATCH's: an empty cell is found nowhere, and
// says so before the other arguments are looked at.
Answer legacy_lookup_value(Args args, EvalContext& ctx) {
  CMX_ASSIGN_OR_RETURN(CellValue wanted, lookup_value(args, ctx));
  if (wanted.is_empty()) return unexpected(CellErrorCode::NA);
  return wanted;
}

Answer table_lookup(Args args, EvalContext& ctx, bool vertical) {
  CMX_TRY(check_arity(args, 3, 4));
  CMX_ASSIGN_OR_RETURN(const CellValue wanted, legacy_lookup_value(args, ctx));
  CMX_ASSIGN_OR_RETURN(const ValueGrid table, answer_grid(args, 1, ctx));
  CMX_ASSIGN_OR_RETURN(const int64_t index, arg_integer(args, 2, ctx));
  if (index <= 0) return unexpected(CellErrorCode::Value);
  bool approximate = true;
  if (args.size() == 4) {
    CMX_ASSIGN_OR_RETURN(const double flag, arg_number(args, 3, ctx));
    approximate = flag != 0;
  }
  const ValueGrid clipped = table.clipped();
  const uint64_t length = vertical ? clipped.rows() : clipped.cols();
  if (static_cast<uint64_t>(index) > (vertical ? table.cols() : table.rows())) {
    return unexpected(CellErrorCode::Ref);
  }
  auto probe = [&](uint64_t i) {
    return vertical ? clipped.probe(i, 0, ctx) : clipped.probe(0, i, ctx);
  };
  // The searched row or column of a reference.
  std::optional<SheetRange> line;
  if (const SheetRange* range = clipped.range()) {
    line = SheetRange{range->sheet, range->start, vertical ? length : 1, vertical ? 1 : length};
  }
  std::optional<uint64_t> hit;
  if (approximate) {
    // The search axis is taken as sorted ascending: the last position not
    // above the wanted value, found in log2(length) probes.
    uint64_t lo = 0;
    uint64_t hi = length;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      CMX_ASSIGN_OR_RETURN(const CellValue* cell, probe(mid));
      if (compare_values(*cell, wanted) <= 0) {
        hit = mid;
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  } else if (line && exact_search_cached(*line, wanted, /*wildcards=*/true, ctx)) {
    CMX_ASSIGN_OR_RETURN(hit, cached_scan_equal(*line, wanted, ctx));
  } else if (auto along = line && !vertical ? cached_row_scan_equal(*line, wanted, ctx) : std::nullopt) {
    CMX_ASSIGN_OR_RETURN(hit, *std::move(along));
  } else {
    const ExactMatch matches(wanted, /*wildcards=*/true);
    for (uint64_t i = 0; i < length && !hit; ++i) {
      CMX_ASSIGN_OR_RETURN(const CellValue* cell, probe(i));
      if (matches(*cell)) hit = i;
    }
  }
  if (!hit) return unexpected(CellErrorCode::NA);
  const auto across = static_cast<uint64_t>(index - 1);
  const uint64_t r = vertical ? *hit : across;
  const uint64_t c = vertical ? across : *hit;
  note_answered_cell(*args[1], table, r, c, ctx);
  return table.copy(r, c, ctx);
}

Answer match(Args args, EvalContext& ctx) {
  CMX_TRY(check_arity(args, 2, 3));
  CMX_ASSIGN_OR_RETURN(const CellValue wanted, legacy_lookup_value(args, ctx));
  int64_t type = 1;
  if (args.size() == 3) {
    CMX_ASSIGN_OR_RETURN(type, arg_integer(args, 2, ctx));
  }
  bool deferred = false;
  CMX_ASSIGN_OR_RETURN(const ValueGrid list, lookup_list(args, 1, ctx, &deferred));
  // Only a single row or column is a lookup list.
  const bool line = list.rows() <= 1 || list.cols() <= 1;
  CMX_ASSIGN_OR_RETURN(
      const std::optional<uint64_t> index,
      search_list(list, deferred, line && type == 0, wanted, /*wildcards=*/true, /*last=*/false, ctx,
                  [&]() -> std::optional<uint64_t> {
                    if (!line) return std::nullopt;
                    std::optional<uint64_t> position = match_position(list, wanted, type);
                    if (position) --*position;
                    return position;
                  },
                  line && type != 0 ? std::optional<OrderedQuestion>(OrderedQuestion{
                                          OrderedQuestion::Kind::Match, type > 0 ? 1 : -1})
                                    : std::nullopt));
  if (!index) return unexpected(CellErrorCode::NA);
  return CellValue::number(static_cast<double>(*index + 1));
}

// XMATCH's and XLOOKUP's modes, each evaluated when given: match mode -1,
// 0, 1 or 2 (wildcards), search mode 1 or 2 forward, -1 or -2 backward;
// anything else "#VALUE!".
struct SearchModes {
  int64_t match = 0;
  bool backwards = false;
};

Result<SearchModes, CellErrorCode> search_modes(Args args, size_t first, EvalContext& ctx) {
  int64_t match_mode = 0;
  int64_t search_mode = 1;
  if (args.size() > first && !is_omitted(*args[first])) {
    CMX_ASSIGN_OR_RETURN(match_mode, arg_integer(args, first, ctx));
  }
  if (args.size() > first + 1 && !is_omitted(*args[first + 1])) {
    CMX_ASSIGN_OR_RETURN(search_mode, arg_integer(args, first + 1, ctx));
  }
  const bool modes_valid = (match_mode >= -1 && match_mode <= 2) &&
                           (search_mode == 1 || search_mode == -1 || search_mode == 2 ||
                            search_mode == -2);
  if (!modes_valid) return unexpected(CellErrorCode::Value);
  return SearchModes{match_mode, search_mode < 0};
}

// The next smaller or larger value's search, in the modes that ask for it.
std::optional<OrderedQuestion> closest_question(const SearchModes& modes) {
  if (modes.match != 1 && modes.match != -1) return std::nullopt;
  return OrderedQuestion{OrderedQuestion::Kind::Closest, static_cast<int>(modes.match), modes.backwards};
}

Answer xmatch(Args args, EvalContext& ctx) {
  CMX_TRY(check_arity(args, 2, 4));
  CMX_ASSIGN_OR_RETURN(const CellValue wanted, lookup_value(args, ctx));
  bool deferred = false;
  CMX_ASSIGN_OR_RETURN(const ValueGrid list, lookup_list(args, 1, ctx, &deferred));
  auto modes = search_modes(args, 2, ctx);
  if (!modes.has_value()) {
    if (deferred) CMX_TRY(list.charge_all(ctx));
    return unexpected(modes.error());
  }
  const bool exact = modes->match == 0 || modes->match == 2;
  CMX_ASSIGN_OR_RETURN(const std::optional<uint64_t> index,
                       search_list(list, deferred, exact, wanted, modes->match == 2, modes->backwards,
                                   ctx, [&] { return xmatch_index(list, wanted, modes->match, modes->backwards); },
                                   closest_question(*modes)));
  if (!index) return unexpected(CellErrorCode::NA);
  return CellValue::number(static_cast<double>(*index + 1));
}

Answer xlookup(Args args, EvalContext& ctx) {
  CMX_TRY(check_arity(args, 3, 6));
  CMX_ASSIGN_OR_RETURN(const CellValue wanted, lookup_value(args, ctx));
  CMX_ASSIGN_OR_RETURN(const ValueGrid looked, arg_grid(args, 1, ctx));
  CMX_ASSIGN_OR_RETURN(const ValueGrid returned, answer_grid(args, 2, ctx));
  CMX_ASSIGN_OR_RETURN(const SearchModes modes, search_modes(args, 4, ctx));
  // The hit's row (vertical) or column of the return values, which must
  // be as long as the looked-up line.
  if (looked.rows() > 1 && looked.cols() > 1) return unexpected(CellErrorCode::Value);
  const uint64_t n = looked.size();
  bool vertical = true;
  if (looked.cols() != 1 || returned.rows() != n) {
    if (returned.rows() != n && returned.cols() != n) return unexpected(CellErrorCode::Value);
    vertical = returned.rows() == n && !(looked.rows() == 1 && returned.cols() == n);
  }
  // Cells past the used part of the sheet are empty, which no search finds.
  const ValueGrid searched = looked.clipped();
  const bool exact = modes.match == 0 || modes.match == 2;
  CMX_ASSIGN_OR_RETURN(const std::optional<uint64_t> index,
                       search_list(searched, /*deferred=*/true, exact, wanted, modes.match == 2,
                                   modes.backwards, ctx,
                                   [&] { return xmatch_index(searched, wanted, modes.match, modes.backwards); },
                                   closest_question(modes)));
  if (index) {
    const uint64_t r = vertical ? *index : 0;
    const uint64_t c = vertical ? 0 : *index;
    note_answered_cell(*args[2], returned, r, c, ctx);
    return returned.copy(r, c, ctx);
  }
  if (args.size() >= 4 && !is_omitted(*args[3])) return eval_scalar(*args[3], ctx);
  return unexpected(CellErrorCode::NA);
}

// LOOKUP over a row or column of cells (with a result range as long, or of
// no more cells than an array holds), answered from the order of the keys'
// values; absent when the arrays are read instead.
std::optional<Answer> indexed_lookup(Args args, const CellValue& wanted, EvalContext& ctx) {
  std::optional<SheetRange> keys = eval_reference(*args[1], ctx);
  if (!keys || (keys->height > 1 && keys->width > 1)) return std::nullopt;
  std::optional<SheetRange> results = keys;
  if (args.size() == 3) results = eval_reference(*args[2], ctx);
  if (!results || results->height * results->width > kMaxArrayCells) return std::nullopt;
  auto grid = arg_grid(args, 1, ctx);
  if (!grid.has_value()) return std::nullopt;
  const ValueGrid list = grid->clipped();
  auto found = cached_ordered_search(list, wanted, {OrderedQuestion::Kind::LastNotAbove}, ctx);
  if (!found) return std::nullopt;
  if (!found->has_value()) return Answer(unexpected(found->error()));
  const std::optional<uint64_t> hit = **found;
  if (!hit || *hit >= results->height * results->width) return Answer(unexpected(CellErrorCode::NA));
  auto back = arg_grid(args, args.size() - 1, ctx);
  if (!back.has_value()) return Answer(unexpected(back.error()));
  return back->copy(*hit / back->cols(), *hit % back->cols(), ctx);
}

Answer lookup(Args args, EvalContext& ctx) {
  CMX_TRY(check_arity(args, 2, 3));
  CMX_ASSIGN_OR_RETURN(const CellValue wanted, lookup_value(args, ctx));
  if (std::optional<Answer> indexed = indexed_lookup(args, wanted, ctx)) return *std::move(indexed);
  std::vector<CellValue> keys;
  std::vector<CellValue> results;
  // Results given as a reference are read at the answer alone, as the
  // indexed search reads them: a cell elsewhere in them (one on a cycle)
  // is no input of the answer.
  std::optional<ValueGrid> back;
  if (args.size() == 2) {
    const ArrayValue array = array_arg(args, 1, ctx);
    if (array.values.empty()) return unexpected(CellErrorCode::NA);
    // A wide array is searched along its first row, any other down its
    // first column; the answer comes from the last row or column.
    const bool wide = array.rows < array.cols;
    keys = array_line(array, wide, 0);
    results = array_line(array, wide, wide ? array.rows - 1 : array.cols - 1);
  } else {
    keys = array_arg(args, 1, ctx).values;
    if (std::optional<SheetRange> range = eval_reference(*args[2], ctx)) {
      back = ValueGrid::of_range(*range, ctx).clipped();
    } else {
      results = array_arg(args, 2, ctx).values;
    }
  }
  std::optional<size_t> answer;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (same_kind(keys[i], wanted) && compare_values(keys[i], wanted) <= 0) answer = i;
  }
  if (!answer || *answer >= (back ? back->size() : results.size())) return unexpected(CellErrorCode::NA);
  if (back) return back->copy(*answer / back->cols(), *answer % back->cols(), ctx);
  return std::move(results[*answer]);
}

}  // namespace

void fn_vlookup(CellValue& out, Args args, EvalContext& ctx) {
  set_answer(out, table_lookup(args, ctx, /*vertical=*/true));
}

void fn_hlookup(CellValue& out, Args args, EvalContext& ctx) {
  set_answer(out, table_lookup(args, ctx, /*vertical=*/false));
}

void fn_match(CellValue& out, Args args, EvalContext& ctx) { set_answer(out, match(args, ctx)); }

void fn_xmatch(CellValue& out, Args args, EvalContext& ctx) { set_answer(out, xmatch(args, ctx)); }

void fn_xlookup(CellValue& out, Args args, EvalContext& ctx) {
  set_answer(out, xlookup(args, ctx));
}

void fn_lookup(CellValue& out, Args args, EvalContext& ctx) { set_answer(out, lookup(args, ctx)); }

}  // namespace cmx::formula
