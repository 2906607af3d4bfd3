// Text measuring, slicing and searching: LEN, LEFT, RIGHT, MID, FIND,
// SEARCH, TEXTBEFORE, TEXTAFTER, EXACT, CODE, CHAR and T. Positions and
// counts are in characters (Unicode scalar values), never bytes.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "formula/eval/lifted.h"
#include "formula/eval/value_coercion.h"
#include "functions/arg_coercion.h"
#include "functions/handlers.h"
#include "functions/lookup_match.h"
#include "functions/text_args.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

Result<CellValue, CellErrorCode> left_right(Args args, EvalContext& ctx, bool from_left) {
  if (args.empty() || args.size() > 2) return unexpected(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(const TextArg& text_arg, arg_text(args, 0, ctx));
  const std::string_view text = text_arg;
  int64_t count = 1;
  if (args.size() == 2) {
    CMX_ASSIGN_OR_RETURN(count, arg_truncated(args, 1, ctx));
  }
  if (count < 0) return unexpected(CellErrorCode::Value);
  const uint64_t length = char_count(text);
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), length);
  // The whole text is the argument's own, shared.
  if (n == length) return text_arg.result(ctx);
  if (from_left) return text_result(text.substr(0, char_offset(text, n)), ctx);
  return text_result(text.substr(char_offset(text, length - n)), ctx);
}

Result<CellValue, CellErrorCode> mid(Args args, EvalContext& ctx) {
  if (args.size() != 3) return unexpected(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(const TextArg& text_arg, arg_text(args, 0, ctx));
  const std::string_view text = text_arg;
  auto start = arg_truncated(args, 1, ctx);
  auto count = arg_truncated(args, 2, ctx);
  if (!start.has_value()) return unexpected(start.error());
  if (!count.has_value()) return unexpected(count.error());
  if (*start < 1 || *count < 0) return unexpected(CellErrorCode::Value);
  const uint64_t length = char_count(text);
  const uint64_t from = std::min<uint64_t>(length, static_cast<uint64_t>(*start - 1));
  const uint64_t to = std::min<uint64_t>(length, saturating_add(from, static_cast<uint64_t>(*count)));
  if (from == 0 && to == length) return text_arg.result(ctx);
  const size_t begin = char_offset(text, from);
  return text_result(text.substr(begin, char_offset(text, to) - begin), ctx);
}

// One character of a SEARCH pattern: a scalar, or "?" for any one.
struct PatternChar {
  char32_t cp = 0;
  bool any = false;
};
using PatternPiece = std::vector<PatternChar>;

// The pattern cut at its "*": the pieces match in order, anything between
// them. "~" takes the next character as itself; a "~" at the end stands for
// itself.
std::vector<PatternPiece> pattern_pieces(std::u32string_view pattern) {
  std::vector<PatternPiece> pieces(1);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char32_t cp = pattern[i];
    if (cp == U'*') {
      pieces.emplace_back();
    } else if (cp == U'?') {
      pieces.back().push_back({0, true});
    } else if (cp == U'~' && i + 1 < pattern.size()) {
      pieces.back().push_back({pattern[++i], false});
    } else {
      pieces.back().push_back({cp, false});
    }
  }
  return pieces;
}

bool piece_at(const PatternPiece& piece, std::u32string_view text, size_t at) {
  if (text.size() - at < piece.size()) return false;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (!piece[i].any && piece[i].cp != text[at + i]) return false;
  }
  return true;
}

// Where the first stretch of `text` that the pattern matches begins.
// Every piece after the first is placed as late as the ones after it
// allow; the first piece then needs only to end before the second's
// latest place. That keeps the search to one pass per piece.
std::optional<size_t> wildcard_find(std::u32string_view pattern, std::u32string_view text) {
  const std::vector<PatternPiece> pieces = pattern_pieces(pattern);
  size_t limit = text.size();
  for (size_t j = pieces.size() - 1; j >= 1; --j) {
    if (pieces[j].size() > limit) return std::nullopt;
    size_t at = limit - pieces[j].size();
    while (!piece_at(pieces[j], text, at)) {
      if (at == 0) return std::nullopt;
      --at;
    }
    limit = at;
  }
  const PatternPiece& first = pieces.front();
  for (size_t at = 0; at + first.size() <= limit; ++at) {
    if (piece_at(first, text, at)) return at;
  }
  return std::nullopt;
}

// The text's characters, each lower-cased on its own so that positions
// stay those of the text (a character whose lower case is longer keeps
// itself).
std::u32string lowered_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t begin = pos;
    const char32_t cp = unicode::decode_utf8(text, pos);
    if (cp < 0x80) {
      out.push_back(cp >= U'A' && cp <= U'Z' ? cp + (U'a' - U'A') : cp);
      continue;
    }
    const std::string lower = unicode::to_lower(text.substr(begin, pos - begin));
    size_t at = 0;
    const char32_t first = lower.empty() ? cp : unicode::decode_utf8(lower, at);
    out.push_back(at == lower.size() ? first : cp);
  }
  return out;
}

Result<CellValue, CellErrorCode> find_search(Args args, EvalContext& ctx, bool case_sensitive) {
  if (args.size() < 2 || args.size() > 3) return unexpected(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(const TextArg& find_arg, arg_text(args, 0, ctx));
  CMX_ASSIGN_OR_RETURN(const TextArg& within_arg, arg_text(args, 1, ctx));
  const std::string_view find = find_arg;
  const std::string_view within = within_arg;
  int64_t start = 1;
  if (args.size() == 3) {
    CMX_ASSIGN_OR_RETURN(start, arg_truncated(args, 2, ctx));
  }
  if (start < 1) return unexpected(CellErrorCode::Value);
  if (static_cast<uint64_t>(start) > char_count(within) + 1) {
    return unexpected(CellErrorCode::Value);
  }
  std::string_view haystack = within.substr(char_offset(within, static_cast<uint64_t>(start - 1)));
  if (!case_sensitive && has_wildcards(find)) {
    const std::optional<size_t> at = wildcard_find(lowered_chars(find), lowered_chars(haystack));
    if (!at) return unexpected(CellErrorCode::Value);
    return CellValue::number(static_cast<double>(*at + static_cast<uint64_t>(start)));
  }
  std::string_view needle = find;
  std::string lowered_haystack;
  std::string lowered_needle;
  if (!case_sensitive) {
    lowered_haystack = unicode::to_lower(haystack);
    lowered_needle = unicode::to_lower(find);
    haystack = lowered_haystack;
    needle = lowered_needle;
  }
  // Valid UTF-8 cannot match a character's tail, so a byte search finds
  // whole characters only.
  const size_t at = haystack.find(needle);
  if (at == std::string_view::npos) return unexpected(CellErrorCode::Value);
  const uint64_t before = char_count(haystack.substr(0, at));
  return CellValue::number(static_cast<double>(before + static_cast<uint64_t>(start)));
}

// A found delimiter as the byte range it covers in the searched text.
struct Occurrence {
  size_t begin = 0;
  size_t end = 0;
};

std::string lower_char(std::string_view ch) {
  if (ch.size() == 1) {
    char c = ch[0];
    return std::string(1, c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  }
  return unicode::to_lower(ch);
}

// Each character lower-cased on its own, as one text, with where every
// character starts in the input and in the lowered text.
struct LoweredText {
  std::string text;
  std::vector<size_t> input_starts;    // one per character, then the input's size
  std::vector<size_t> lowered_starts;  // likewise in `text`
};

LoweredText lower_each_char(std::string_view input) {
  LoweredText out;
  for (size_t at = 0; at < input.size();) {
    size_t next = at + 1;
    while (next < input.size() && !starts_char(input[next])) ++next;
    out.input_starts.push_back(at);
    out.lowered_starts.push_back(out.text.size());
    out.text += lower_char(input.substr(at, next - at));
    at = next;
  }
  out.input_starts.push_back(input.size());
  out.lowered_starts.push_back(out.text.size());
  return out;
}

std::vector<Occurrence> find_occurrences(std::string_view text, std::string_view delimiter,
                                         bool ignore_case) {
  std::vector<Occurrence> found;
  if (!ignore_case) {
    // Valid UTF-8 cannot match inside a character, so byte matches are
    // character matches.
    for (size_t at = text.find(delimiter); at != std::string_view::npos;
         at = text.find(delimiter, at + delimiter.size())) {
      found.push_back({at, at + delimiter.size()});
    }
    return found;
  }
  const LoweredText lowered = lower_each_char(text);
  const std::string needle = lower_each_char(delimiter).text;
  const std::vector<size_t>& starts = lowered.lowered_starts;
  const std::string_view haystack = lowered.text;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1)) {
    // A match counts only from where one of the text's characters starts
    // to where one ends: "i" is no match inside the lowered "İ".
    const auto begin = std::lower_bound(starts.begin(), starts.end(), at);
    const auto end = std::lower_bound(begin, starts.end(), at + needle.size());
    if (begin == starts.end() || *begin != at || end == starts.end() ||
        *end != at + needle.size()) {
      continue;
    }
    found.push_back({lowered.input_starts[static_cast<size_t>(begin - starts.begin())],
                     lowered.input_starts[static_cast<size_t>(end - starts.begin())]});
    at += needle.size() - 1;  // occurrences never overlap
  }
  return found;
}

Result<CellValue, CellErrorCode> text_before_after(Args args, EvalContext& ctx, bool before) {
  if (args.size() < 2 || args.size() > 6) return unexpected(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(const TextArg& text_arg, arg_text(args, 0, ctx));
  CMX_ASSIGN_OR_RETURN(const TextArg& delimiter_arg, arg_text(args, 1, ctx));
  const std::string_view text = text_arg;
  const std::string_view delimiter = delimiter_arg;
  int64_t instance = 1;
  if (arg_given(args, 2)) {
    CMX_ASSIGN_OR_RETURN(instance, arg_truncated(args, 2, ctx));
    if (instance == 0) return unexpected(CellErrorCode::Value);
  }
  bool ignore_case = false;
  if (arg_given(args, 3)) {
    CMX_ASSIGN_OR_RETURN(int64_t mode, arg_truncated(args, 3, ctx));
    ignore_case = mode != 0;
  }
  bool match_end = false;
  if (arg_given(args, 4)) {
    CMX_ASSIGN_OR_RETURN(int64_t end_mode, arg_truncated(args, 4, ctx));
    match_end = end_mode != 0;
  }
  if (delimiter.empty()) return before ? text_result(std::string_view(), ctx) : text_arg.result(ctx);

  std::vector<Occurrence> found = find_occurrences(text, delimiter, ignore_case);
  if (match_end) found.push_back({text.size(), text.size()});
  const auto m = static_cast<int64_t>(found.size());
  std::optional<Occurrence> chosen;
  if (instance > 0 && instance <= m) chosen = found[static_cast<size_t>(instance - 1)];
  if (instance < 0 && instance >= -m) chosen = found[static_cast<size_t>(m + instance)];
  if (chosen) return text_result(before ? text.substr(0, chosen->begin) : text.substr(chosen->end), ctx);
  if (!arg_given(args, 5)) return unexpected(CellErrorCode::NA);
  return eval_scalar(*args[5], ctx);
}

Result<CellValue, CellErrorCode> exact(Args args, EvalContext& ctx) {
  if (args.size() != 2) return unexpected(CellErrorCode::Value);
  auto a = arg_text(args, 0, ctx);
  auto b = arg_text(args, 1, ctx);
  if (!a.has_value()) return unexpected(a.error());
  if (!b.has_value()) return unexpected(b.error());
  return CellValue::boolean(a->view() == b->view());
}

Result<CellValue, CellErrorCode> code(Args args, EvalContext& ctx) {
  if (args.size() != 1) return unexpected(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(const TextArg& text, arg_text(args, 0, ctx));
  if (text.empty()) return unexpected(CellErrorCode::Value);
  size_t at = 0;
  return CellValue::number(static_cast<double>(unicode::decode_utf8(text, at)));
}

Result<CellValue, CellErrorCode> char_of_code(Args args, EvalContext& ctx) {
  if (args.size() != 1) return unexpected(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(int64_t code_point, arg_truncated(args, 0, ctx));
  if (code_point < 1 || code_point > 255) return unexpected(CellErrorCode::Value);
  std::string out;
  unicode::append_utf8(out, static_cast<char32_t>(code_point));
  return text_result(out, ctx);
}

}  // namespace

void fn_len(CellValue& out, Args args, EvalContext& ctx) {
  if (args.size() != 1) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  auto text = arg_text(args, 0, ctx);
  out = text.has_value() ? CellValue::number(static_cast<double>(char_count(text->view())))
                         : CellValue::error(text.error());
}

void fn_left(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, left_right(args, ctx, /*from_left=*/true));
}

void fn_right(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, left_right(args, ctx, /*from_left=*/false));
}

void fn_mid(CellValue& out, Args args, EvalContext& ctx) { set_value_or_error(out, mid(args, ctx)); }

void fn_find(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, find_search(args, ctx, /*case_sensitive=*/true));
}

void fn_search(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, find_search(args, ctx, /*case_sensitive=*/false));
}

void fn_textbefore(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, text_before_after(args, ctx, /*before=*/true));
}

void fn_textafter(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, text_before_after(args, ctx, /*before=*/false));
}

void fn_exact(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, exact(args, ctx));
}

void fn_code(CellValue& out, Args args, EvalContext& ctx) { set_value_or_error(out, code(args, ctx)); }

void fn_char(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, char_of_code(args, ctx));
}

void fn_t(CellValue& out, Args args, EvalContext& ctx) {
  if (args.size() != 1) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  CellValue v = eval_scalar(*args[0], ctx);
  out = v.is_text() || v.is_error() ? std::move(v) : CellValue::text("");
}

}  // namespace cmx::formula
