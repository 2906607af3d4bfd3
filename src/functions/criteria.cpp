// Criteria parsing, matching, wildcard patterns and criteria sets.
#include "functions/criteria.h"

#include <cmath>

#include "base/ascii.h"
#include "base/hash_tables.h"
#include "base/thread_storage.h"
#include "base/unicode.h"
#include "formula/eval/value_coercion.h"
#include "functions/cached_criteria.h"
#include "functions/clip_ranges.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// Reads condition arguments into Criterion values and tests cells against them. A text condition
// goes through a per-thread cache to criterion_from_text, while other values are taken over with
// their type. The set builders evaluate all ranges, clip them together and only then parse the
// conditions, so that one row and column offset means the same position in every range.
// match_values asks the range cache first; without an answer there, it walks the positions and
// calls criterion_matches pair by pair, stopping at the first pair that fails.
std::u32string to_scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) out.push_back(unicode::decode_utf8(text, pos));
  return out;
}

// The cell text lower-cased equals `lowered` (already lower-case). ASCII
// texts are compared in place, without building the lower-cased copy.
bool lower_text_equals(std::string_view text, std::string_view lowered) {
  if (unicode::is_ascii(text)) {
    if (text.size() != lowered.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      if (ascii::lower(text[i]) != lowered[i]) return false;
    }
    return true;
  }
  // Lower-casing can change the byte length of a non-ASCII text, so the sizes cannot rule out a
  // match beforehand.
  return unicode::to_lower(text) == lowered;
}

bool text_wildcard_match(const Criterion& c, std::string_view text) {
  if (unicode::is_ascii(text)) {
    // Reused between calls: a scan tests many cells against one pattern.
    CMX_THREAD_LOCAL std::u32string* kept = nullptr;
    std::u32string& scalars = base::thread_object(kept);
    // The buffer must have exactly this text's length, or characters left from a longer cell
    // tested earlier would take part in the match.
    scalars.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      scalars[i] = static_cast<unsigned char>(ascii::lower(text[i]));
    }
    return wildcard_match(c.pattern, scalars);
  }
  return wildcard_match(c.pattern, to_scalars(unicode::to_lower(text)));
}

int three_way(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// -1, 0 or 1 of the value against the criterion; absent when they do not
// compare.
std::optional<int> order_against(const Criterion& c, const CellValue& v) {
  // At most one of number, boolean and error is set, and it decides which kind of cell has an
  // order here. A cell of another kind yields no order, which makes every ordering operator false.
  if (c.number) {
    if (!v.is_number()) return std::nullopt;
    return three_way(v.as_number(), *c.number);
  }
  if (c.boolean) {
    if (!v.is_bool()) return std::nullopt;
    // FALSE sorts below TRUE, so ">FALSE" gives 1 - 0 = 1 for a TRUE cell and matches it.
    return static_cast<int>(v.as_bool()) - static_cast<int>(*c.boolean);
  }
  if (c.error) return std::nullopt;
  // An empty cell ties with an empty operand, so ">=" or "<=" alone matches it and ">" or "<"
  // alone does not.
  if (v.is_empty()) return c.text.empty() ? std::optional<int>(0) : std::nullopt;
  // Ordering uses the plain text and never the pattern: in ">a*" the star is an ordinary
  // character.
  if (v.is_text()) return compare_text_ci(v.as_text(), c.text);
  return std::nullopt;
}

std::optional<bool> logical_operand(std::string_view operand) {
  if (operand.size() == 4 && lower_text_equals(operand, "true")) return true;
  if (operand.size() == 5 && lower_text_equals(operand, "false")) return false;
  return std::nullopt;
}

std::optional<CellErrorCode> error_operand(std::string_view operand) {
  // These cheap tests turn away ordinary texts before the upper-cased copy is made; the lookup
  // then finds "#n/a" as well as "#N/A".
  if (operand.empty() || operand.front() != '#' || operand.size() > 8) return std::nullopt;
  std::string upper(operand);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return model::error_code_from_text(upper);
}

// What a criterion's text reads as, from its operator on.
Criterion criterion_from_text(std::string_view operand, std::optional<double> now_serial, int64_t date_shift) {
  Criterion c;
  bool has_operator = true;
  // Two-character operators are tried first, otherwise ">=5" would read as ">" with the operand
  // "=5".
  if (operand.size() >= 2 && (operand.starts_with(">=") || operand.starts_with("<=") ||
                              operand.starts_with("<>"))) {
    c.op = operand[0] == '>' ? CriterionOp::Ge
                             : (operand[1] == '=' ? CriterionOp::Le : CriterionOp::Ne);
    operand.remove_prefix(2);
  } else if (!operand.empty() && (operand[0] == '<' || operand[0] == '=' || operand[0] == '>')) {
    c.op = operand[0] == '<' ? CriterionOp::Lt
                             : (operand[0] == '=' ? CriterionOp::Eq : CriterionOp::Gt);
    operand.remove_prefix(1);
  } else {
    has_operator = false;
  }
  // A lone "=" equals only empty cells, while an empty text without an operator also equals cells
  // holding the empty text. All readings stay unset here, and the empty `text` tells
  // criterion_equals which case this is.
  if (operand.empty()) {
    c.blank_or_empty_text = !has_operator;
    return c;
  }
  // The readings are tried in a fixed order, number, date, logical value, error, and the first
  // success leaves the later ones unset.
  c.number = parse_number_text(operand);
  if (!c.number) {
    c.number = parse_date_text(operand, now_serial);
    // Only a date needs the shift, as a plain number is already in the workbook's own serials.
    // With a shift of 1462, a date read as 45000 is kept as 43538.
    if (c.number) *c.number -= static_cast<double>(date_shift);
  }
  c.number_from_text = c.number.has_value();
  if (!c.number) c.boolean = logical_operand(operand);
  if (!c.number && !c.boolean) c.error = error_operand(operand);
  // The wildcard characters are ASCII, so a byte scan finds them exactly.
  c.has_wildcards = operand.find_first_of("*?~") != std::string_view::npos;
  c.text = unicode::to_lower(operand);
  // The pattern comes from the lower-cased text because wildcard_match compares exactly. A "~"
  // alone also leads here, so that "a~*" is matched as the text "a*" and not by its raw spelling.
  if (c.has_wildcards) c.pattern = to_scalars(c.text);
  return c;
}

// Criteria texts read before on this thread, with the clock and date system
// they were read under: a column of SUMIFS gives the same few texts again
// and again, and a text that is no number is tried as a date. Two
// generations, so that a stream of one-off texts evicts at most the older.
struct CriterionCache {
  // The clock and the shift sit in the entry and not in the key, so a text has one reading per
  // generation, and a reading under a new clock replaces the stale one.
  struct Read {
    std::optional<double> now_serial;
    int64_t date_shift = 0;
    Criterion criterion;
  };
  cmx::FlatHashMap<std::string, Read> young;
  cmx::FlatHashMap<std::string, Read> old;
};
// Longer texts are parsed at each use, which bounds the key bytes the cache can hold.
constexpr size_t kCachedCriterionBytes = 64;
// The size at which `young` becomes `old`, so a thread keeps at most twice this many readings.
constexpr size_t kCriterionCacheGeneration = 2048;

Criterion cached_criterion(std::string_view text, std::optional<double> now_serial, int64_t date_shift) {
  if (text.size() > kCachedCriterionBytes) return criterion_from_text(text, now_serial, date_shift);
  CMX_THREAD_LOCAL CriterionCache* kept = nullptr;
  CriterionCache& cache = base::thread_object(kept);
  const absl::string_view key(text.data(), text.size());
  auto same = [&](const CriterionCache::Read& read) {
    return read.now_serial == now_serial && read.date_shift == date_shift;
  };
  if (auto it = cache.young.find(key); it != cache.young.end() && same(it->second)) return it->second.criterion;
  CriterionCache::Read read{now_serial, date_shift, {}};
  // A hit in `old` is copied and inserted into `young` below, so a text still in use survives the
  // next turnover.
  if (auto it = cache.old.find(key); it != cache.old.end() && same(it->second)) {
    read.criterion = it->second.criterion;
  } else {
    read.criterion = criterion_from_text(text, now_serial, date_shift);
  }
  // The turnover must follow the lookup in `old`, since the move destroys that generation's
  // entries.
  if (cache.young.size() >= kCriterionCacheGeneration) {
    cache.old = std::move(cache.young);
    cache.young = {};
  }
  // Assigning over an existing key is needed when `young` holds this text under another clock or
  // shift. The caller gets a copy, which later turnovers cannot touch.
  return cache.young.insert_or_assign(std::string(text), std::move(read)).first->second.criterion;
}

}  // namespace

Criterion criterion_from_value(const CellValue& value, std::optional<double> now_serial, int64_t date_shift) {
  Criterion c;
  switch (value.kind()) {
    case CellValue::Kind::Empty:
      // An empty condition value acts as the number 0: it equals cells holding 0, but neither
      // empty cells nor the text "0", because number_from_text stays false.
      c.number = 0.0;
      return c;
    case CellValue::Kind::Number:
      c.number = value.as_number();
      return c;
    case CellValue::Kind::Bool:
      c.boolean = value.as_bool();
      c.text = value.as_bool() ? "true" : "false";
      return c;
    case CellValue::Kind::Error:
      // Equals cells with the same error code and no others.
      c.error = value.as_error();
      c.text = unicode::to_lower(model::error_code_text(value.as_error()));
      return c;
    case CellValue::Kind::Text:
      break;
  }
  return cached_criterion(value.as_text(), now_serial, date_shift);
}

namespace {

CriteriaPair make_pair(const SheetRange& range, const Expr& criterion_arg, EvalContext& ctx) {
  CriteriaPair pair{range, Criterion{}, CellValue()};
  // A criterion in a cell (a category beside each row) is read where the
  // cell holds it: the rows sharing one text would all write its count.
  if (auto cell = lend_ref_value(criterion_arg, ctx)) {
    if (cell->has_value()) {
      // The pair borrows this pointer, so the cell's value must stay in place for as long as the
      // pair is used.
      pair.in_cell = **cell;
    } else {
      // A failed read does not stop the build; its error becomes the condition and matches cells
      // holding that error.
      pair.held = CellValue::error(cell->error());
    }
  } else {
    pair.held = eval_scalar(criterion_arg, ctx);
  }
  // This has to come last, because operand() returns whichever of in_cell and held was set above.
  pair.criterion = criterion_from_value(pair.operand(), ctx.now_serial, date_system_shift(ctx));
  return pair;
}

}  // namespace

bool criterion_equals(const Criterion& c, const CellValue& v) {
  if (c.number) {
    if (v.is_number()) return v.as_number() == *c.number;
    // The condition "=5" equals the number 5 and the text "5", but not the text "5.0", whose
    // spelling differs.
    return c.number_from_text && v.is_text() && lower_text_equals(v.as_text(), c.text);
  }
  if (c.boolean) return v.is_bool() && v.as_bool() == *c.boolean;
  if (c.error) return v.is_error() && v.as_error() == *c.error;
  if (c.text.empty()) {
    return v.is_empty() || (c.blank_or_empty_text && v.is_text() && v.as_text().empty());
  }
  if (!v.is_text()) return false;
  return c.has_wildcards ? text_wildcard_match(c, v.as_text()) : lower_text_equals(v.as_text(), c.text);
}

bool criterion_matches(const Criterion& c, const CellValue& v) {
  switch (c.op) {
    case CriterionOp::Eq:
      return criterion_equals(c, v);
    case CriterionOp::Ne:
      // The negation also takes in cells of other kinds, so "<>5" matches texts, errors and empty
      // cells.
      return !criterion_equals(c, v);
    default:
      break;
  }
  std::optional<int> order = order_against(c, v);
  if (!order) return false;
  switch (c.op) {
    case CriterionOp::Gt:
      return *order > 0;
    case CriterionOp::Ge:
      return *order >= 0;
    case CriterionOp::Lt:
      return *order < 0;
    default:
      return *order <= 0;
  }
}

// Matches greedily and remembers only the latest star, where a mismatch resumes with that star
// covering one more character. For "*ab" against "aab", the star first covers nothing and "b"
// fails on the second "a"; on the retry it covers one "a" and the rest matches.
bool wildcard_match(std::u32string_view pattern, std::u32string_view text) {
  size_t p = 0;
  size_t t = 0;
  std::optional<size_t> star;
  size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p;
      mark = t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == U'?') {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == U'~' && p + 1 < pattern.size() &&
               pattern[p + 1] == text[t]) {
      // The escape and its character are consumed together, so "~*" takes one star and "~~" one
      // tilde. The literal branch below excludes "~", which therefore never stands for itself
      // unescaped.
      p += 2;
      ++t;
    } else if (p < pattern.size() && pattern[p] != U'~' && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star) {
      p = *star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  // The stars skipped above stand for empty runs, so "a**" matches "a"; anything else left in the
  // pattern means failure.
  return p == pattern.size();
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  return wildcard_match(to_scalars(pattern), to_scalars(text));
}

std::optional<CriteriaSet> build_criteria_set(Args args, const Expr* value_arg,
                                              EvalContext& ctx) {
  if (args.empty() || args.size() % 2 != 0) return std::nullopt;
  std::vector<SheetRange> ranges;
  ranges.reserve(args.size() / 2 + 1);
  for (size_t i = 0; i < args.size(); i += 2) {
    std::optional<SheetRange> range = eval_reference(*args[i], ctx);
    if (!range) return std::nullopt;
    if (!ranges.empty() &&
        (range->height != ranges[0].height || range->width != ranges[0].width)) {
      return std::nullopt;
    }
    ranges.push_back(*range);
  }
  // Copied before the clipping changes `ranges`, because the value range check and the clipped
  // count need the original shape.
  const SheetRange first = ranges[0];
  std::optional<SheetRange> value_range;
  if (value_arg != nullptr) {
    value_range = eval_reference(*value_arg, ctx);
    if (!value_range) return std::nullopt;
    // A value range over the whole grid height or width takes the extent of the criteria: beside
    // A1:A10, B:B is read as B1:B10.
    if (value_range->height >= kGridRows) value_range->height = first.height;
    if (value_range->width >= kGridCols) value_range->width = first.width;
    if (value_range->height != first.height || value_range->width != first.width) {
      return std::nullopt;
    }
    ranges.push_back(*value_range);
  }
  clip_ranges_to_used(ranges, ctx);
  CriteriaSet set;
  const uint64_t before = first.height * first.width;
  const uint64_t after = ranges[0].height * ranges[0].width;
  // Ten rows left of a one-column range of 1000 give 990. The comparison keeps the unsigned
  // difference from wrapping.
  set.clipped_cells = before > after ? before - after : 0;
  // The value range was pushed last, so the back of the list is its clipped form.
  if (value_range) set.value_range = ranges.back();
  set.pairs.reserve(args.size() / 2);
  for (size_t i = 0; i < args.size(); i += 2) set.pairs.push_back(make_pair(ranges[i / 2], *args[i + 1], ctx));
  return set;
}

Result<CriteriaSet, CellErrorCode> build_single_criterion_set(Args args, bool pass_range_error,
                                                              EvalContext& ctx) {
  if (args.size() < 2 || args.size() > 3) return unexpected(CellErrorCode::Value);
  std::optional<SheetRange> range = eval_reference(*args[0], ctx);
  if (!range) {
    // Evaluating the argument as a scalar brings out its own error; a result that is no error
    // falls back to "#VALUE!".
    CellValue v = pass_range_error ? eval_scalar(*args[0], ctx) : CellValue();
    return unexpected(v.is_error() ? v.as_error() : CellErrorCode::Value);
  }
  std::optional<SheetRange> value_range = eval_reference(*args[args.size() == 3 ? 2 : 0], ctx);
  if (!value_range) return unexpected(CellErrorCode::Value);
  // With A1:A10 as the range, a value range given as C1 or C1:C3 becomes C1:C10.
  value_range->height = range->height;
  value_range->width = range->width;
  std::vector<SheetRange> both{*range, *value_range};
  clip_ranges_to_used(both, ctx);
  CriteriaSet set;
  set.value_range = both[1];
  set.pairs.push_back(make_pair(both[0], *args[1], ctx));
  return set;
}

Result<MatchAnswer, CellErrorCode> match_values(const std::vector<CriteriaPair>& pairs,
                                                const std::optional<SheetRange>& value_range,
                                                bool extremes, EvalContext& ctx) {
  if (auto cached = cached_match_values(pairs, value_range, extremes, ctx)) {
    // A cached answer can carry a cell error inside a successful result, so it is turned into a
    // failure here to agree with the walk below.
    if (cached->has_value() && (*cached)->error) return unexpected(*(*cached)->error);
    return std::move(*cached);
  }
  MatchAnswer answer;
  CMX_TRY(for_each_match(
      pairs, ctx, [&](uint64_t, uint64_t row, uint64_t col) -> Result<void, CellErrorCode> {
        ++answer.matched;
        if (!value_range) return {};
        CMX_ASSIGN_OR_RETURN(const CellValue* v, peek_range_cell(*value_range, row, col, ctx));
        if (v->is_number()) answer.add(v->as_number());
        // Failing the visit ends the whole walk, so the first error in row-major order is the one
        // returned.
        if (v->is_error()) return unexpected(v->as_error());
        return {};
      }));
  return answer;
}

}  // namespace cmx::formula
