// Number formats a mutation gives a cell, decimal steps on format codes, and the colour texts style edits take.
#include "ops/formatting.h"

#include "base/echoed_text.h"
#include "model/number_format.h"
#include "model/workbook.h"

namespace cmx::ops {

namespace {

using model::BuiltinNumFmt;
using model::CustomPattern;
using model::NumberFormat;

// Works out the number format an edit leaves on a cell, and brings colour texts to one spelling.
// number_format_for_mutation answers most kinds with a fixed format or the given pattern, and
// passes the two decimal steps to adjust_decimals. That turns the current format into its code,
// returns date and time formats untouched, and has step_decimals edit other codes as text. A
// builtin id without a known code counts as General. No state is kept, and results are returned as
// new values.
std::string format_code(const NumberFormat& format) {
  if (const auto* custom = std::get_if<CustomPattern>(&format)) return custom->pattern;
  return std::string(model::builtin_format_code(std::get<BuiltinNumFmt>(format).id).value_or("General"));
}

// The letters h, m and s count only beside a colon: "mm:ss" is caught by ":s", while "d-mmm" is
// caught by its d.
bool is_date_or_time_code(std::string_view code) {
  std::string lower(code);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return lower.find_first_of("yd") != std::string::npos || lower.find("h:") != std::string::npos ||
         lower.find(":m") != std::string::npos || lower.find(":s") != std::string::npos;
}

bool is_placeholder(char ch) { return ch == '0' || ch == '#' || ch == '?'; }

// The code works byte by byte: every character it looks for or inserts is
// ASCII, and no byte of a multi-byte UTF-8 sequence is.
std::string step_decimals(std::string code, int step) {
  // Without a semicolon find gives npos, which min turns into the end of the code.
  const size_t section_end = std::min(code.find(';'), code.size());
  const size_t point = code.find('.');
  // A point in a later section, or none at all (npos), fails this test, so both cases go on to the
  // part that adds a point.
  if (point < section_end) {
    if (step > 0) {
      size_t after = point + 1;
      while (after < section_end && is_placeholder(code[after])) ++after;
      code.insert(after, "0");
      return code;
    }
    for (size_t i = section_end; i > point + 1; --i) {
      if (!is_placeholder(code[i - 1])) continue;
      // The last decimal takes the point with it, so "0.0%" becomes "0%" and not "0.%".
      if (i - 1 == point + 1) {
        code.erase(point, 2);
      } else {
        code.erase(i - 1, 1);
      }
      return code;
    }
    return code;
  }
  if (step < 0) return code;
  size_t insert_at = section_end;
  // The new decimal belongs right after the last digit placeholder, ahead of any suffix:
  // "#,##0;(#,##0)" becomes "#,##0.0;(#,##0)", and "0%" becomes "0.0%".
  for (size_t i = section_end; i > 0; --i) {
    if (is_placeholder(code[i - 1])) {
      insert_at = i;
      break;
    }
  }
  code.insert(insert_at, ".0");
  return code;
}

bool is_hex_digit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

}  // namespace

NumberFormat adjust_decimals(const NumberFormat& format, int step) {
  const std::string code = format_code(format);
  if (is_date_or_time_code(code)) return format;
  // Neither code has a placeholder to step from; step_decimals would turn General into
  // "General.0".
  if (code == "@" || model::eq_ignore_ascii_case(code, "General")) {
    return CustomPattern{step > 0 ? "0.0" : "0"};
  }
  return CustomPattern{step_decimals(code, step)};
}

NumberFormat number_format_for_mutation(const NumberFormatMutation& mutation, const NumberFormat& current) {
  using Kind = NumberFormatMutationKind;
  switch (mutation.kind) {
    case Kind::Automatic:
      return BuiltinNumFmt{0};
    case Kind::PlainText:
      return BuiltinNumFmt{49};
    case Kind::Number:
      return BuiltinNumFmt{4};
    case Kind::Percent:
      return BuiltinNumFmt{10};
    case Kind::Scientific:
      return BuiltinNumFmt{11};
    case Kind::Currency:
      return CustomPattern{"$#,##0.00"};
    case Kind::Date:
      return BuiltinNumFmt{14};
    case Kind::Time:
      return BuiltinNumFmt{20};
    case Kind::Custom:
      return CustomPattern{mutation.pattern};
    case Kind::IncreaseDecimal:
      return adjust_decimals(current, +1);
    case Kind::DecreaseDecimal:
      return adjust_decimals(current, -1);
  }
  // A kind without a case above leaves the cell's format as it was.
  return current;
}

Result<std::string, OpsError> parse_hex_color(std::string_view text) {
  std::string_view digits = text;
  // Only one sign is dropped: "##12345" leaves six characters, but the second "#" then fails the
  // digit test.
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  bool valid = digits.size() == 6;
  for (char ch : digits) valid = valid && is_hex_digit(ch);
  if (!valid) return unexpected(OpsError::invalid_style("invalid color " + echoed_text(text) + "; expected #rrggbb"));
  std::string out = "#";
  // Lower-casing gives one spelling per colour, so "A1B2C3" and "#a1b2c3" both return "#a1b2c3".
  for (char ch : digits) out += (ch >= 'A' && ch <= 'F') ? static_cast<char>(ch + 32) : ch;
  return out;
}

}  // namespace cmx::ops
