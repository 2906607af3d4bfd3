// Text building and cleaning: SUBSTITUTE, REPLACE, REPT, CONCATENATE,
// TEXTJOIN, TRIM, CLEAN, PROPER, UPPER and LOWER. Results are built under
// the text length limit and refused as soon as they would reach it.
#include <algorithm>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/lifted.h"
#include "formula/eval/value_coercion.h"
#include "functions/arg_coercion.h"
#include "functions/handlers.h"
#include "functions/text_args.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

using TextTransform = std::string (*)(std::string_view text);

// Walks the matches from left to right, copying the gap before each one and then the new or the
// old text. With "aXbXc", "X", "--" and instance 2, the loop pushes "a", "X", "b", "--", and the
// tail "c" makes "aXb--c".
Result<CellValue, CellErrorCode> substitute(Args args, EvalContext& ctx) {
  if (args.size() < 3 || args.size() > 4) return unexpected(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(const TextArg& text_arg, arg_text(args, 0, ctx));
  CMX_ASSIGN_OR_RETURN(const TextArg& old_arg, arg_text(args, 1, ctx));
  CMX_ASSIGN_OR_RETURN(const TextArg& new_arg, arg_text(args, 2, ctx));
  // These views borrow from the three arguments, which must stay alive until the result is built.
  const std::string_view text = text_arg;
  const std::string_view old_text = old_arg;
  const std::string_view new_text = new_arg;
  // An empty search text would match at 0 and the loop would then step forward by 0 bytes without
  // end. Returning here also means that the instance argument is not evaluated in this case.
  if (old_text.empty()) return text_arg.result(ctx);
  std::optional<int64_t> instance;
  if (args.size() == 4) {
    CMX_ASSIGN_OR_RETURN(instance, arg_truncated(args, 3, ctx));
    if (*instance < 1) return unexpected(CellErrorCode::Value);
  }
  size_t at = text.find(old_text);
  // Nothing to replace: the text itself is the answer, shared.
  if (at == std::string_view::npos) return text_arg.result(ctx);
  std::string out;
  // Room for one replacement only; the string grows by itself when several of them lengthen the
  // text.
  out.reserve(text.size() + (new_text.size() > old_text.size() ? new_text.size() - old_text.size() : 0));
  size_t count = 0;
  size_t done = 0;
  int64_t seen = 0;
  // The search resumes past the whole match, so matches never overlap: "aa" is found once in
  // "aaa". Replacements go to `out` and are not searched again.
  for (; at != std::string_view::npos; at = text.find(old_text, at + old_text.size())) {
    ++seen;
    // Matches other than the wanted instance are put back unchanged. An instance beyond the last
    // match therefore gives the original text.
    const bool replace = !instance || *instance == seen;
    if (!push_text_limited(out, text.substr(done, at - done), count) ||
        !push_text_limited(out, replace ? new_text : old_text, count)) {
      return unexpected(CellErrorCode::Value);
    }
    done = at + old_text.size();
  }
  // The rest after the last match; an empty piece when the text ends with one.
  if (!push_text_limited(out, text.substr(done), count)) {
    return unexpected(CellErrorCode::Value);
  }
  return text_result(out, ctx);
}

// Works in character positions and turns them into byte offsets only to cut. For "abcdef", start
// 3, length 2 and "XY", head is 2 and tail is 4, so "ab", "XY" and "ef" are joined. A length of 0
// inserts, and a start past the end appends.
Result<CellValue, CellErrorCode> replace(Args args, EvalContext& ctx) {
  if (args.size() != 4) return unexpected(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(const TextArg& text_arg, arg_text(args, 0, ctx));
  CMX_ASSIGN_OR_RETURN(int64_t start, arg_truncated(args, 1, ctx));
  CMX_ASSIGN_OR_RETURN(int64_t length, arg_truncated(args, 2, ctx));
  CMX_ASSIGN_OR_RETURN(const TextArg& new_text, arg_text(args, 3, ctx));
  const std::string_view text = text_arg;
  // Checked before the casts below, where a negative number would wrap to a huge unsigned one. All
  // four arguments are read by now, so an error in the new text is answered before a bad start or
  // length.
  if (start < 1 || length < 0) return unexpected(CellErrorCode::Value);
  const uint64_t chars = char_count(text);
  const uint64_t head = std::min<uint64_t>(chars, static_cast<uint64_t>(start - 1));
  // The index of the first character kept after the cut. The sum saturates, so a huge length
  // cannot wrap to a tail before `head` and repeat characters already copied.
  const uint64_t tail = std::min<uint64_t>(chars, saturating_add(head, static_cast<uint64_t>(length)));
  std::string out;
  size_t count = 0;
  // For an index at the end, char_offset gives text.size(), where substr yields an empty piece
  // instead of throwing.
  if (!push_text_limited(out, text.substr(0, char_offset(text, head)), count) ||
      !push_text_limited(out, new_text, count) ||
      !push_text_limited(out, text.substr(char_offset(text, tail)), count)) {
    return unexpected(CellErrorCode::Value);
  }
  return text_result(out, ctx);
}

Result<CellValue, CellErrorCode> rept(Args args, EvalContext& ctx) {
  if (args.size() != 2) return unexpected(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(const TextArg& text_arg, arg_text(args, 0, ctx));
  const std::string_view text = text_arg;
  CMX_ASSIGN_OR_RETURN(int64_t times, arg_truncated(args, 1, ctx));
  if (times < 0) return unexpected(CellErrorCode::Value);
  // Nothing times any count is nothing. Without this return the limit check would pass at 0
  // characters and the loop would still run `times` rounds.
  if (text.empty()) return CellValue::text("");
  // Sized before anything is allocated: a huge repeat is refused, not built.
  uint64_t chars = 0;
  uint64_t bytes = 0;
  // A wrapped product could look small enough to pass, so overflow is refused along with results
  // that are too long.
  if (__builtin_mul_overflow(char_count(text), static_cast<uint64_t>(times), &chars) ||
      __builtin_mul_overflow(text.size(), static_cast<uint64_t>(times), &bytes) ||
      chars >= kMaxTextChars) {
    return unexpected(CellErrorCode::Value);
  }
  // Charged before the reserve, so a refusal costs no allocation. It answers with Num, unlike the
  // Value of a result that is too long.
  if (!charge_bytes(ctx, bytes)) return unexpected(CellErrorCode::Num);
  std::string out;
  out.reserve(bytes);
  for (int64_t i = 0; i < times; ++i) out += text;
  return text_within_limit(out);
}

// The text of CONCATENATE and TEXTJOIN as it grows.
struct Joined {
  std::string text;
  // Characters, not bytes, in `text`. push_text_limited keeps it in step; code that appends to
  // `text` directly must add to it as well.
  size_t chars = 0;
  bool any = false;  // a value has been joined (possibly an empty one)
  uint64_t delimiters = 0;  // placed so far
};

// Delimiters are used in turn, the first again after the last.
struct JoinRule {
  // Must not be empty when with_delimiter is set, since next_delimiter divides by its size.
  std::vector<std::string> delimiters;
  bool with_delimiter = false;
  bool ignore_empty = false;
  // A plain stored formula reads each reference argument as one value, by
  // implicit intersection.
  bool single_values = false;
};

// Only looks up the delimiter; the caller counts it once placed. With "," and ";" the counts 0, 1,
// 2 give ",", ";", ",".
const std::string& next_delimiter(const JoinRule& rule, const Joined& joined) {
  return rule.delimiters[joined.delimiters % rule.delimiters.size()];
}

Result<void, CellErrorCode> join_value(const CellValue& value, const JoinRule& rule,
                                       Joined& joined) {
  // A skipped value leaves `any` alone, so it brings no delimiter either. Errors are neither empty
  // nor text and go on to the conversion below.
  if (rule.ignore_empty && (value.is_empty() || (value.is_text() && value.as_text().empty()))) {
    return {};
  }
  // Declared outside the conversion so that a view into it stays valid until the push.
  std::string digits;
  CMX_ASSIGN_OR_RETURN(std::string_view text, value_text_view(value, digits));
  // Tests `any` and not whether the text is empty, because a first value may itself be empty: ""
  // and "a" joined by "," give ",a".
  if (rule.with_delimiter && joined.any) {
    if (!push_text_limited(joined.text, next_delimiter(rule, joined), joined.chars)) {
      return unexpected(CellErrorCode::Value);
    }
    ++joined.delimiters;
  }
  joined.any = true;
  if (!push_text_limited(joined.text, text, joined.chars)) return unexpected(CellErrorCode::Value);
  return {};
}

// The cells a whole row or column lost to clipping join as empty values:
// each brings only its delimiter, all at once, under the same limit.
Result<void, CellErrorCode> join_cut_cells(uint64_t cut, const JoinRule& rule, Joined& joined) {
  if (cut == 0 || rule.ignore_empty || !rule.with_delimiter) return {};
  // The first value of all has no delimiter before it: 3 cut cells bring 3 after other values, but
  // 2 when nothing was joined yet. `cut` is at least 1 here, so the subtraction cannot wrap.
  uint64_t delimiters = joined.any ? cut : cut - 1;
  // Set before the return below, so that a single cut cell still makes the next value bring its
  // delimiter.
  joined.any = true;
  if (delimiters == 0) return {};
  if (rule.delimiters.size() == 1) {
    const std::string& delimiter = rule.delimiters[0];
    joined.delimiters += delimiters;
    if (delimiter.empty()) return {};
    // Both steps saturate, so an enormous run stays over the limit and is refused before anything
    // is appended.
    const uint64_t added = saturating_mul(delimiters, char_count(delimiter));
    if (saturating_add(joined.chars, added) >= kMaxTextChars) {
      return unexpected(CellErrorCode::Value);
    }
    for (uint64_t i = 0; i < delimiters; ++i) joined.text += delimiter;
    // The loop above bypasses push_text_limited, so the count is brought up to date here.
    joined.chars += added;
    return {};
  }
  // Several delimiters: each comes in turn, so they are pushed one by one;
  // the text limit stops a long run early.
  for (uint64_t i = 0; i < delimiters; ++i) {
    if (!push_text_limited(joined.text, next_delimiter(rule, joined), joined.chars)) {
      return unexpected(CellErrorCode::Value);
    }
    ++joined.delimiters;
  }
  return {};
}

// Arguments from `first` on: references read whole (whole rows and columns
// clipped to the used area), arrays element by element, anything else as
// one value.
Result<void, CellErrorCode> join_args(Args args, size_t first, const JoinRule& rule,
                                      EvalContext& ctx, Joined& joined) {
  for (size_t i = first; i < args.size(); ++i) {
    std::optional<SheetRange> range = eval_reference(*args[i], ctx);
    if (range && rule.single_values) {
      CMX_TRY(join_value(single_value_of(*range, ctx), rule, joined));
      continue;
    }
    if (range) {
      const SheetRange clipped = clip_to_used(*range, ctx);
      CMX_ASSIGN_OR_RETURN(auto cells, read_range_values(clipped, ctx));
      for (const CellValue* cell : cells) CMX_TRY(join_value(*cell, rule, joined));
      // The cut cells are joined after the ones read. A column of 1000 cells clipped to 3 leaves
      // 997.
      const uint64_t cut = saturating_mul(range->height, range->width) -
                           saturating_mul(clipped.height, clipped.width);
      CMX_TRY(join_cut_cells(cut, rule, joined));
      continue;
    }
    EvalResult value = eval_list_argument(*args[i], ctx);
    if (!value.is_array()) {
      CMX_TRY(join_value(top_left_value(std::move(value)), rule, joined));
      continue;
    }
    for (const CellValue& v : value.as_array().values) CMX_TRY(join_value(v, rule, joined));
  }
  return {};
}

Result<CellValue, CellErrorCode> concatenate(Args args, EvalContext& ctx) {
  Joined joined;
  JoinRule rule;
  // Only this function sets single_values; TEXTJOIN leaves it false and reads its ranges whole.
  // With no delimiter in the rule, the values run straight together.
  rule.single_values = intersects_ranges(ctx);
  CMX_TRY(join_args(args, 0, rule, ctx, joined));
  return text_result(joined.text, ctx);
}

// TEXTJOIN's delimiters: a reference's cells or an array's elements in
// order, or one value; an error among them is the answer.
Result<std::vector<std::string>, CellErrorCode> delimiter_list(const Expr& arg, EvalContext& ctx) {
  std::vector<std::string> out;
  auto add = [&](const CellValue& v) -> Result<void, CellErrorCode> {
    CMX_ASSIGN_OR_RETURN(std::string text, value_to_text(v));
    out.push_back(std::move(text));
    return {};
  };
  if (std::optional<SheetRange> range = eval_reference(arg, ctx)) {
    CMX_ASSIGN_OR_RETURN(auto cells, read_range_values(clip_to_used(*range, ctx), ctx));
    for (const CellValue* cell : cells) CMX_TRY(add(*cell));
  } else {
    EvalResult value = eval_list_argument(arg, ctx);
    if (value.is_array()) {
      for (const CellValue& v : value.as_array().values) CMX_TRY(add(v));
    } else {
      CMX_TRY(add(top_left_value(std::move(value))));
    }
  }
  // Clipping may leave no cells at all. One empty delimiter then keeps the list fit for the modulo
  // in next_delimiter.
  if (out.empty()) out.emplace_back();
  return out;
}

Result<CellValue, CellErrorCode> textjoin(Args args, EvalContext& ctx) {
  if (args.size() < 3) return unexpected(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(std::vector<std::string> delimiters, delimiter_list(*args[0], ctx));
  CMX_ASSIGN_OR_RETURN(double ignore, value_to_number(eval_scalar(*args[1], ctx)));
  // The values follow the field order of JoinRule. Any nonzero number turns ignore_empty on, a
  // negative one or a fraction included.
  const JoinRule rule{std::move(delimiters), /*with_delimiter=*/true, /*ignore_empty=*/ignore != 0};
  Joined joined;
  CMX_TRY(join_args(args, 2, rule, ctx, joined));
  return text_result(joined.text, ctx);
}

// The shared frame of the one-argument functions. A transform sees only text and has no way to
// report an error; errors come from reading the argument or making the result.
Result<CellValue, CellErrorCode> run_text_transform(Args args, EvalContext& ctx,
                                                    TextTransform transform) {
  if (args.size() != 1) return unexpected(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(const TextArg& text, arg_text(args, 0, ctx));
  return text_result(transform(text), ctx);
}

// Only U+0020 counts: tabs and no-break spaces are kept.
std::string trim_spaces(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    // For "  a  b " the words are found at 2 and 5; the search from 6 finds none, which drops the
    // trailing space.
    const size_t word = text.find_first_not_of(' ', at);
    if (word == std::string_view::npos) break;
    // The last word may have no space after it; find then gives npos, which min turns into the end
    // of the text.
    const size_t end = std::min(text.find(' ', word), text.size());
    if (!out.empty()) out += ' ';
    out.append(text.substr(word, end - word));
    at = end;
  }
  return out;
}

std::string clean_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    // decode_utf8 moves `at` past the character, which is why the loop has no step of its own.
    const char32_t cp = unicode::decode_utf8(text, at);
    // Tested on code points, not bytes: U+00C0 is stored as C3 80, and its second byte alone would
    // fall in the removed range.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    out.append(text.substr(start, at - start));
  }
  return out;
}

std::string proper_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_letter = false;
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    const char32_t cp = unicode::decode_utf8(text, at);
    const std::string_view ch = text.substr(start, at - start);
    // Anything that is not a letter starts a new word, apostrophes and digits included: "it's 2nd"
    // becomes "It'S 2Nd".
    if (!unicode::is_alphabetic(cp)) {
      out.append(ch);
      after_letter = false;
      continue;
    }
    // Upper case, not title case, for the first letter of a word.
    out += after_letter ? unicode::to_lower(ch) : unicode::to_upper(ch);
    after_letter = true;
  }
  return out;
}

std::string upper_text(std::string_view text) { return unicode::to_upper_simple(text); }
std::string lower_text(std::string_view text) { return unicode::to_lower(text); }

}  // namespace

// Like the handlers below, writes `out` only once the work is done, with either the value or the
// error code.
void fn_substitute(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, substitute(args, ctx));
}

void fn_replace(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, replace(args, ctx));
}

void fn_rept(CellValue& out, Args args, EvalContext& ctx) { set_value_or_error(out, rept(args, ctx)); }

void fn_concatenate(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, concatenate(args, ctx));
}

void fn_textjoin(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, textjoin(args, ctx));
}

void fn_trim(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, run_text_transform(args, ctx, trim_spaces));
}

void fn_clean(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, run_text_transform(args, ctx, clean_controls));
}

void fn_proper(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, run_text_transform(args, ctx, proper_case));
}

void fn_upper(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, run_text_transform(args, ctx, upper_text));
}

void fn_lower(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, run_text_transform(args, ctx, lower_text));
}

}  // namespace cmx::formula
