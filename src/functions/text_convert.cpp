// Text conversion: VALUE and NUMBERVALUE read numbers out of texts; TEXT
// renders a value through the workbook's number-format renderer. VALUE
// reads more than typed input and operators do: amounts, dates and times.
#include <cmath>

#include "base/ascii.h"
#include "base/unicode.h"
#include "formula/eval/value_coercion.h"
#include "functions/handlers.h"
#include "functions/text_args.h"
#include "model/format_render.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// A trailing "%" divides by 100 (the number reader takes one more itself).
Result<CellValue, CellErrorCode> read_number(std::string_view text) {
  text = trim_white_space(text);
  const bool percent = !text.empty() && text.back() == '%';
  std::optional<double> n = parse_number_text(percent ? text.substr(0, text.size() - 1) : text);
  if (!n) return unexpected(CellErrorCode::Value);
  const double value = percent ? *n / 100 : *n;
  if (!std::isfinite(value)) return unexpected(CellErrorCode::Num);
  return CellValue::number(value);
}

// Digits grouped by thousands: one to three digits, then groups of three
// after each ",", then an optional decimal part.
bool grouped_digits(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view integer = text.substr(0, point);
  if (integer.find(',') == std::string_view::npos) return false;
  size_t run = 0;
  bool first = true;
  for (char c : integer) {
    if (c == ',') {
      if (run == 0 || (first && run > 3) || (!first && run != 3)) return false;
      first = false;
      run = 0;
    } else if (ascii::is_digit(c)) {
      ++run;
    } else {
      return false;
    }
  }
  if (run != 3) return false;
  if (point == std::string_view::npos) return true;
  for (char c : text.substr(point + 1)) {
    if (!ascii::is_digit(c)) return false;
  }
  return true;
}

bool plain_decimal(std::string_view text) {
  size_t digits = 0;
  size_t points = 0;
  for (char c : text) {
    if (ascii::is_digit(c)) {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return false;
    }
  }
  return digits > 0 && points <= 1;
}

// A number as an amount is written: a sign, a "$" before or after it, digits
// grouped by thousands, or parentheses for a negative amount; a percent
// only on a plain signed number.
std::optional<double> parse_amount_text(std::string_view text) {
  text = trim_white_space(text);
  bool negative = false;
  bool parenthesised = false;
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    negative = parenthesised = true;
    text = trim_white_space(text.substr(1, text.size() - 2));
  }
  bool signed_already = parenthesised;
  auto take_sign = [&] {
    if (!signed_already && !text.empty() && (text.front() == '-' || text.front() == '+')) {
      negative = text.front() == '-';
      signed_already = true;
      text = trim_white_space(text.substr(1));
    }
  };
  take_sign();
  bool currency = false;
  if (!text.empty() && text.front() == '$') {
    currency = true;
    text = trim_white_space(text.substr(1));
    take_sign();
  } else if (!text.empty() && text.back() == '$') {
    currency = true;
    text = trim_white_space(text.substr(0, text.size() - 1));
  }
  double scale = 1;
  if (!currency && !parenthesised && !text.empty() && text.back() == '%') {
    scale = 100;
    text = trim_white_space(text.substr(0, text.size() - 1));
  }
  std::string digits;
  if (grouped_digits(text)) {
    for (char c : text) {
      if (c != ',') digits += c;
    }
  } else if ((currency || parenthesised) && plain_decimal(text)) {
    digits.assign(text);
  } else {
    return std::nullopt;
  }
  std::optional<double> n = parse_number_text(digits);
  if (!n) return std::nullopt;
  return (negative ? -*n : *n) / scale;
}

// VALUE reads what a spreadsheet shows: plain numbers and percentages,
// amounts with a "$" and thousands separators, dates and times.
Result<CellValue, CellErrorCode> read_value_text(std::string_view text, const EvalContext& ctx) {
  auto plain = read_number(text);
  if (plain.has_value() || plain.error() != CellErrorCode::Value) return plain;
  std::optional<double> n = parse_amount_text(text);
  if (!n) n = workbook_date_time_text(text, ctx);
  if (!n) return unexpected(CellErrorCode::Value);
  if (!std::isfinite(*n)) return unexpected(CellErrorCode::Num);
  return CellValue::number(*n);
}

// The first character of argument i, or `fallback` when there is no such
// argument; an empty text is refused.
Result<char32_t, CellErrorCode> separator_char_arg(Args args, size_t i, EvalContext& ctx,
                                                   char32_t fallback) {
  if (i >= args.size()) return fallback;
  CMX_ASSIGN_OR_RETURN(const TextArg& text, arg_text(args, i, ctx));
  if (text.empty()) return unexpected(CellErrorCode::Value);
  size_t at = 0;
  return unicode::decode_utf8(text, at);
}

Result<CellValue, CellErrorCode> number_value(Args args, EvalContext& ctx) {
  if (args.empty() || args.size() > 3) return unexpected(CellErrorCode::Value);
  CMX_ASSIGN_OR_RETURN(const TextArg& text_arg, arg_text(args, 0, ctx));
  const std::string_view text = text_arg;
  auto decimal = separator_char_arg(args, 1, ctx, U'.');
  auto group = separator_char_arg(args, 2, ctx, U',');
  if (!decimal.has_value()) return unexpected(decimal.error());
  if (!group.has_value()) return unexpected(group.error());
  // One character given to both mark the decimals and group the digits is
  // no rule at all.
  if (args.size() == 3 && *decimal == *group) return unexpected(CellErrorCode::Value);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    const char32_t cp = unicode::decode_utf8(text, at);
    if (cp == *group || unicode::is_white_space(cp)) continue;
    if (cp == *decimal) {
      cleaned += '.';
    } else {
      cleaned.append(text.substr(start, at - start));
    }
  }
  return read_number(cleaned);
}

Result<CellValue, CellErrorCode> text_of_value(Args args, EvalContext& ctx) {
  if (args.size() != 2) return unexpected(CellErrorCode::Value);
  CellValue value = eval_scalar(*args[0], ctx);
  if (value.is_error()) return value;
  if (value.is_empty()) value = CellValue::number(0);
  CMX_ASSIGN_OR_RETURN(const TextArg& code, arg_text(args, 1, ctx));
  if (code.empty()) return CellValue::text("");
  return text_result(model::format_cell_value(value, code, ctx.date_system).text, ctx);
}

}  // namespace

void fn_value(CellValue& out, Args args, EvalContext& ctx) {
  if (args.size() != 1) {
    out = CellValue::error(CellErrorCode::Value);
    return;
  }
  auto text = arg_text(args, 0, ctx);
  out = text.has_value() ? value_or_error(read_value_text(*text, ctx))
                         : CellValue::error(text.error());
}

void fn_numbervalue(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, number_value(args, ctx));
}

void fn_text(CellValue& out, Args args, EvalContext& ctx) {
  set_value_or_error(out, text_of_value(args, ctx));
}

}  // namespace cmx::formula
