// Attribute texts read as booleans, floats, clamped counts, cell references and error literals, never failing.
#include "xml/attr_values.h"

#include <cmath>

#include "base/number_text.h"

namespace cmx::xml {

bool attr_bool(AttrText text) {
  // The comparison is exact, so "TRUE" or a padded "1" reads as false, just like an absent
  // attribute.
  return text.has_value() && (*text == "1" || *text == "on" || *text == "true");
}

std::optional<double> attr_float(AttrText text) {
  if (!text.has_value()) return std::nullopt;
  FloatSyntax syntax;
  syntax.allow_plus = true;
  syntax.allow_inf_nan = true;
  std::optional<ParsedFloat> parsed = parse_float(*text, syntax);
  if (!parsed.has_value()) return std::nullopt;
  return parsed->value;
}

uint32_t attr_clamped_count(AttrText text, uint32_t limit) {
  const std::optional<double> value = attr_float(text);
  // Infinity is rejected here and gives 0, not the limit. "3.5" and "-1" also give 0, while "3.0"
  // and "3e0" both count as 3.
  if (!value.has_value() || !std::isfinite(*value) || *value < 0 || std::trunc(*value) != *value) {
    return 0;
  }
  // The clamp must come before the cast, since converting a double beyond the range of uint32_t is
  // undefined. With a limit of 100, "5e9" returns 100.
  if (*value >= static_cast<double>(limit)) return limit;
  return static_cast<uint32_t>(*value);
}

std::optional<model::CellRef> attr_cell_ref(AttrText text) {
  if (!text.has_value()) return std::nullopt;
  auto parsed = model::parse_cell_ref(*text);
  if (!parsed.has_value()) return std::nullopt;
  return *parsed;
}

std::optional<model::CellErrorCode> parse_error_literal(std::string_view text) {
  return model::error_code_from_text(text);
}

}  // namespace cmx::xml
