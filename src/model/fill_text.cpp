// Rendering a fill's text at one of its cells.
#include "model/fill_text.h"

namespace cmx::model {
namespace {

// Writes the plain form of a reference at `out`; the length, or 0 when a
// coordinate falls off the grid.
size_t render_cell(const CellRef& c, int64_t dr, int64_t dc, char* out) {
  int64_t row = c.abs_row ? c.row : int64_t{c.row} + dr;
  int64_t col = c.abs_col ? c.col : int64_t{c.col} + dc;
  // The 64-bit sums let a move past the top or left edge show as a negative number instead of
  // wrapping. Nothing is written before this check, and it also bounds the digits the small
  // buffers below must hold.
  if (row < 0 || row >= MAX_ROWS || col < 0 || col >= MAX_COLS) return 0;
  size_t n = 0;
  if (c.abs_col) out[n++] = '$';
  char letters[4];
  size_t k = 0;
  // Column letters have no zero digit, so 1 is taken off before both the remainder and the
  // division. Column index 27 gives v = 28: 27 % 26 is 'B', 27 / 26 leaves 1, which is 'A'; read
  // backwards, "AB".
  for (int64_t v = col + 1; v > 0; v = (v - 1) / 26) letters[k++] = static_cast<char>('A' + (v - 1) % 26);
  while (k > 0) out[n++] = letters[--k];
  if (c.abs_row) out[n++] = '$';
  char digits[8];
  k = 0;
  for (int64_t v = row + 1; v > 0; v /= 10) digits[k++] = static_cast<char>('0' + v % 10);
  while (k > 0) out[n++] = digits[--k];
  return n;
}

// One end of a whole-column or whole-row range: its letters or its digits.
size_t render_line(uint32_t index, bool absolute, int64_t by, bool column, char* out) {
  const int64_t at = absolute ? int64_t{index} : index + by;
  if (at < 0 || at >= (column ? int64_t{MAX_COLS} : int64_t{MAX_ROWS})) return 0;
  size_t n = 0;
  if (absolute) out[n++] = '$';
  char written[8];
  size_t k = 0;
  if (column) {
    for (int64_t v = at + 1; v > 0; v = (v - 1) / 26) written[k++] = static_cast<char>('A' + (v - 1) % 26);
  } else {
    for (int64_t v = at + 1; v > 0; v /= 10) written[k++] = static_cast<char>('0' + v % 10);
  }
  while (k > 0) out[n++] = written[--k];
  return n;
}

}  // namespace

size_t render_shape_piece(const ShapeText::Piece& piece, int64_t dr, int64_t dc, char* out) {
  using Ref = ShapeText::Piece::Ref;
  if (piece.ref == Ref::Columns || piece.ref == Ref::Rows) {
    // Both ends fixed or both moving: they keep their order.
    const bool column = piece.ref == Ref::Columns;
    const int64_t by = column ? dc : dr;
    const auto index = [&](const CellRef& c) { return column ? c.col : c.row; };
    // The flag of `start` serves both ends; that of `end` is not read here.
    const bool absolute = column ? piece.start.abs_col : piece.start.abs_row;
    size_t n = render_line(index(piece.start), absolute, by, column, out);
    if (n == 0) return 0;
    out[n++] = ':';
    const size_t m = render_line(index(piece.end), absolute, by, column, out + n);
    return m == 0 ? 0 : n + m;
  }
  // Ref::None would be taken for a range here, so callers must skip it first.
  size_t n = render_cell(piece.start, dr, dc, out);
  if (n == 0 || piece.ref == Ref::Cell) return n;
  const auto at = [](uint32_t index, bool absolute, int64_t by) { return absolute ? int64_t{index} : index + by; };
  // "A$5:A7" moved up three rows would read "A$5:A4": row index 4 exceeds 6 - 3 = 3, so it is
  // refused. Equal ends pass.
  if (at(piece.start.row, piece.start.abs_row, dr) > at(piece.end.row, piece.end.abs_row, dr) ||
      at(piece.start.col, piece.start.abs_col, dc) > at(piece.end.col, piece.end.abs_col, dc)) {
    return 0;
  }
  out[n++] = ':';
  size_t m = render_cell(piece.end, dr, dc, out + n);
  return m == 0 ? 0 : n + m;
}

bool render_shape_text(const ShapeText& shape, uint32_t row, uint32_t col, std::string& out) {
  // Widened before subtracting, so a cell above the shape's own gives a negative move: row 2 from
  // row 5 is -3.
  const int64_t dr = int64_t{row} - shape.row;
  const int64_t dc = int64_t{col} - shape.col;
  const size_t was = out.size();
  char written[kMaxPieceRefBytes];
  for (const ShapeText::Piece& piece : shape.pieces) {
    out.append(piece.literal);
    if (piece.ref == ShapeText::Piece::Ref::None) continue;
    const size_t n = render_shape_piece(piece, dr, dc, written);
    if (n == 0) {
      // Drops the literals and references of earlier pieces too, but keeps what the caller already
      // had in `out`.
      out.resize(was);
      return false;
    }
    // The buffer has no terminator and is reused for each piece, so only `n` bounds the text.
    out.append(written, n);
  }
  return true;
}

}  // namespace cmx::model
