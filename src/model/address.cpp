// Parsing and printing A1 cell references and ranges, and the messages of their AddrError variants.
#include "model/address.h"

#include <algorithm>
#include <optional>

#include "base/echoed_text.h"

namespace cmx::model {

// Turns A1 text into zero-based row and column numbers and back again, with no state kept between
// calls. Reading rests on parse_cell_ref, which takes one reference from left to right; the range
// and either-case readers split or upper-case their text and hand it the pieces. Printing builds a
// reference from column_letters and a one-based row number. Failures come back as an AddrError,
// except from parse_cell_or_range_target, which returns a sentence for the requester.
std::string_view addr_error_message(AddrError error) {
  switch (error) {
    case AddrError::Malformed:
      return "malformed address";
    case AddrError::OutOfBounds:
      return "address out of sheet bounds";
  }
  return "malformed address";
}

// Letters come out last one first and are reversed at the end. The 64-bit n keeps col + 1 from
// wrapping at the largest uint32_t, whose seven letters still fit the buffer.
std::string column_letters(uint32_t col) {
  char letters[8];
  size_t count = 0;
  uint64_t n = static_cast<uint64_t>(col) + 1;
  while (true) {
    // Taking one off first makes the digits run A to Z with no zero: col 27 gives n = 28, d = 27,
    // so B, then n = 1, d = 0, so A, and the reversed text is AB.
    uint64_t d = n - 1;
    letters[count++] = static_cast<char>('A' + d % 26);
    n = d / 26;
    if (d < 26) break;
  }
  std::reverse(letters, letters + count);
  return std::string(letters, count);
}

std::string format_cell_ref(const CellRef& cell) {
  std::string out;
  out.reserve(12);
  if (cell.abs_col) out.push_back('$');
  out += column_letters(cell.col);
  if (cell.abs_row) out.push_back('$');
  char digits[12];
  size_t count = 0;
  // Widened before the addition, so the largest row prints as 4294967296 instead of wrapping to 0.
  uint64_t row = static_cast<uint64_t>(cell.row) + 1;
  do {
    digits[count++] = static_cast<char>('0' + row % 10);
    row /= 10;
  } while (row != 0);
  while (count > 0) out.push_back(digits[--count]);
  return out;
}

Result<CellRef, AddrError> parse_cell_ref(std::string_view text) {
  CellRef out;
  size_t pos = 0;
  if (pos < text.size() && text[pos] == '$') {
    out.abs_col = true;
    ++pos;
  }
  if (pos == text.size()) return unexpected(AddrError::Malformed);

  uint32_t col = 0;
  size_t letters_start = pos;
  while (pos < text.size() && text[pos] >= 'A' && text[pos] <= 'Z') {
    col = col * 26 + static_cast<uint32_t>(text[pos] - 'A' + 1);
    // Checked after every letter, so col is at most 16384 before the next multiplication and
    // cannot overflow. XFD reaches 16384 and passes; XFE reaches 16385 and is refused.
    if (col > MAX_COLS) return unexpected(AddrError::OutOfBounds);
    ++pos;
  }
  if (pos == letters_start) return unexpected(AddrError::Malformed);

  if (pos < text.size() && text[pos] == '$') {
    out.abs_row = true;
    ++pos;
  }
  if (pos == text.size()) return unexpected(AddrError::Malformed);

  uint64_t row = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return unexpected(AddrError::Malformed);
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. A number too big for 64 bits is therefore Malformed,
    // while one that fits but exceeds MAX_ROWS is OutOfBounds below.
    if (row > (UINT64_MAX - digit) / 10) return unexpected(AddrError::Malformed);
    row = row * 10 + digit;
  }
  // Row 0 is refused here, which also keeps row - 1 from wrapping. Leading zeros are accepted:
  // A007 reads as row index 6.
  if (row == 0 || row > MAX_ROWS) return unexpected(AddrError::OutOfBounds);
  out.row = static_cast<uint32_t>(row - 1);
  out.col = col - 1;
  return out;
}

Result<CellRef, AddrError> parse_cell_ref_any_case(std::string_view text) {
  if (std::ranges::none_of(text, [](char c) { return c >= 'a' && c <= 'z'; })) return parse_cell_ref(text);
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return parse_cell_ref(upper);
}

std::string format_range(const CellRange& range) {
  // Equality includes the "$" flags, so $A$1 to A1 is printed as a pair although both name one
  // cell.
  if (range.start == range.end) return format_cell_ref(range.start);
  std::string out = format_cell_ref(range.start);
  out.push_back(':');
  out += format_cell_ref(range.end);
  return out;
}

Result<CellRange, AddrError> parse_range_as_written(std::string_view text) {
  // Any later colon stays in the right half, where parse_cell_ref rejects it: A1:B2:C3 is
  // Malformed.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    CMX_ASSIGN_OR_RETURN(CellRef cell, parse_cell_ref(text));
    return CellRange{cell, cell};
  }
  CMX_ASSIGN_OR_RETURN(CellRef left, parse_cell_ref(text.substr(0, colon)));
  CMX_ASSIGN_OR_RETURN(CellRef right, parse_cell_ref(text.substr(colon + 1)));
  return CellRange{left, right};
}

bool has_cell_ref_form(std::string_view text) {
  size_t pos = 0;
  // Consumes the longest run of characters in the given range and fails on an empty one. No number
  // is computed, so ZZZZ0 has the form although parse_cell_ref refuses it.
  auto run = [&](char first, char last) {
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= first && text[pos] <= last) ++pos;
    return pos > start;
  };
  if (pos < text.size() && text[pos] == '$') ++pos;
  if (!run('A', 'Z')) return false;
  if (pos < text.size() && text[pos] == '$') ++pos;
  return run('0', '9') && pos == text.size();
}

Result<CellRange, AddrError> parse_range(std::string_view text) {
  CMX_ASSIGN_OR_RETURN(CellRange written, parse_range_as_written(text));
  const CellRef& left = written.start;
  const CellRef& right = written.end;
  CellRange out;
  // Rows and columns are ordered separately, so the corners may be ones nobody wrote: B1:$A$2
  // becomes A1:$B$2.
  out.start = CellRef{std::min(left.row, right.row), std::min(left.col, right.col),
                      left.abs_row, left.abs_col};
  out.end = CellRef{std::max(left.row, right.row), std::max(left.col, right.col),
                    right.abs_row, right.abs_col};
  return out;
}

namespace {

// Drops both the "$" flags and the reason for a failure; the caller reports malformed and
// out-of-bounds halves with the same sentence.
std::optional<CellRef> parse_target_half(std::string_view half) {
  std::string upper(half);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  Result<CellRef, AddrError> ref = parse_cell_ref(upper);
  if (!ref) return std::nullopt;
  return CellRef{ref.value().row, ref.value().col, false, false};
}

}  // namespace

Result<CellRange, std::string> parse_cell_or_range_target(std::string_view a1) {
  const size_t colon = a1.find(':');
  const std::string_view first = colon == std::string_view::npos ? a1 : a1.substr(0, colon);
  // Without a colon both halves are the whole text, so a single cell becomes a range whose corners
  // are equal.
  const std::string_view second = colon == std::string_view::npos ? a1 : a1.substr(colon + 1);
  const std::optional<CellRef> start = parse_target_half(first);
  const std::optional<CellRef> end = parse_target_half(second);
  if (!start || !end) {
    return unexpected(echoed_text(a1) +
                      " is not a cell or rectangular range; sheet-qualified, union, whole-row, whole-column and "
                      "named references are not accepted");
  }
  // One reversed axis is enough to refuse: B1:A2 has its rows in order but its columns not. Equal
  // corners pass.
  if (start->row > end->row || start->col > end->col) {
    return unexpected(std::string("a range must run from its top-left to its bottom-right corner"));
  }
  return CellRange{*start, *end};
}

}  // namespace cmx::model
