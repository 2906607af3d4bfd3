// The small readings the worksheet reader makes of cell texts, attribute
// values and column runs: the common shapes read straight from the bytes,
// and the rest left to the full parsers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "model/workbook.h"

namespace cmx::reader::cell_reads {

using model::CellKey;
using model::MAX_COLS;
using model::MAX_ROWS;

// The cell types whose values are read differently; everything else is a
// number.
enum class CellType : uint8_t { Number, Bool, Error, SharedText, Text, Inline, Date };

inline CellType classify_cell_type(std::optional<std::string_view> type) {
  if (!type) return CellType::Number;
  if (type->size() == 1) {
    switch ((*type)[0]) {
      case 's':
        return CellType::SharedText;
      case 'b':
        return CellType::Bool;
      case 'e':
        return CellType::Error;
      case 'd':
        return CellType::Date;
      default:
        return CellType::Number;
    }
  }
  if (*type == "str") return CellType::Text;
  if (*type == "inlineStr") return CellType::Inline;
  return CellType::Number;
}

// "B7": one to three capital letters, then a row number without a leading
// zero, inside the grid, into `out`. Exactly what parse_cell_ref reads from
// such a text; other texts are left to it (false).
inline bool plain_cell_key(std::string_view text, CellKey& out) {
  size_t pos = 0;
  uint32_t col = 0;
  while (pos < text.size() && pos < 3 && text[pos] >= 'A' && text[pos] <= 'Z') {
    col = col * 26 + static_cast<uint32_t>(text[pos] - 'A' + 1);
    ++pos;
  }
  if (pos == 0 || pos == text.size() || text.size() - pos > 7 || text[pos] == '0') return false;
  uint32_t row = 0;
  for (; pos < text.size(); ++pos) {
    const char ch = text[pos];
    if (ch < '0' || ch > '9') return false;
    row = row * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (col > MAX_COLS || row > MAX_ROWS) return false;
  out = CellKey{row - 1, col - 1};
  return true;
}

// Digits only, at most 18 of them: the value, which cannot overflow.
inline std::optional<uint64_t> plain_digits(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
  }
  return value;
}

inline bool all_decimal_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A cell's style index as the model holds it. There UINT32_MAX marks a cell
// without style, so a file's index of UINT32_MAX is kept one below: both lie
// far past any style sheet read (at most kMaxStyleRecords cell formats), so
// opening the workbook refuses it as an invalid index, as it always has.
constexpr uint32_t model_style_index(uint32_t index) {
  return index == model::OptionalStyleIndex::kAbsent ? index - 1 : index;
}

// "-12.25" and the like, with at most 15 digits: the digits make an integer
// below 2^53 and the point a power of ten below 10^22, both exact, so one
// division rounds exactly as a full decimal conversion does. Other texts are
// left to the full parser.
inline std::optional<double> plain_decimal(std::string_view text) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  size_t pos = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++pos;
  uint64_t digits = 0;
  size_t count = 0;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  bool point = false;
  for (; pos < text.size(); ++pos) {
    const char ch = text[pos];
    if (ch >= '0' && ch <= '9') {
      digits = digits * 10 + static_cast<uint64_t>(ch - '0');
      ++count;
      (point ? frac_digits : int_digits) += 1;
    } else if (ch == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (int_digits == 0 || (point && frac_digits == 0) || count > 15) return std::nullopt;
  const double magnitude =
      frac_digits == 0 ? static_cast<double>(digits) : static_cast<double>(digits) / kPowers[frac_digits];
  return negative ? -magnitude : magnitude;
}

// A `col` element's effect on widths: later elements replace earlier ones.
struct ColumnRun {
  uint32_t first = 0;  // zero-based, inclusive
  uint32_t last = 0;
  std::optional<double> model_width;
  std::optional<double> source_width;
};

// Writes the runs' widths, later runs winning. Walking the runs backwards and
// skipping columns already written keeps the work at one write per column,
// however many runs cover the whole sheet.
template <typename Map>
void apply_column_runs(const std::vector<ColumnRun>& runs,
                       std::optional<double> ColumnRun::*field, Map& out) {
  std::vector<uint32_t> next_free(MAX_COLS + 1);
  std::iota(next_free.begin(), next_free.end(), 0u);
  auto find = [&](uint32_t col) {
    uint32_t root = col;
    while (next_free[root] != root) root = next_free[root];
    while (next_free[col] != root) col = std::exchange(next_free[col], root);
    return root;
  };
  std::vector<double> widths(MAX_COLS);
  std::vector<bool> written(MAX_COLS);
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    const std::optional<double>& width = (*run).*field;
    if (!width) continue;
    for (uint32_t col = find(run->first); col <= run->last; col = find(col + 1)) {
      widths[col] = *width;
      written[col] = true;
      next_free[col] = col + 1;
    }
  }
  for (uint32_t col = 0; col < MAX_COLS; ++col)
    if (written[col]) out.insert_or_assign(col, widths[col]);
}

}  // namespace cmx::reader::cell_reads
