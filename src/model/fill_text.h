// A formula written plainly as its fill's text moved: literal stretches and
// references, rendered for any cell of the fill. Read cell_formula.h next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/address.h"

namespace cmx::model {

// A movable shape's text as written at its cell: literal stretches, each
// followed by a reference, and a last stretch. Another cell's text that
// equals it with the relative parts of its references moved to that cell
// lexes the same way, so it has the shape's key: recognising it costs a
// comparison instead of lexing.
struct ShapeText {
  struct Piece {
    std::string literal;
    // Whole columns keep their columns (and flags) in `start` and `end`,
    // whole rows their rows.
    enum class Ref : uint8_t { None, Cell, Range, Columns, Rows } ref = Ref::None;
    CellRef start;
    CellRef end;
  };
  std::vector<Piece> pieces;
  uint32_t row = 0;
  uint32_t col = 0;
};

// Longest rendering of one piece's reference ("$XFD$1048576:$XFD$1048576").
inline constexpr size_t kMaxPieceRefBytes = 40;

// Writes the piece's reference moved by (dr, dc) at `out` (room for
// kMaxPieceRefBytes); the length, or 0 when it leaves the grid or a range
// fixed at one end turns over: its text then reads as the range between
// the two ends, which is not the shape moved.
size_t render_shape_piece(const ShapeText::Piece& piece, int64_t dr, int64_t dc, char* out);

// Appends the shape's text as it reads at (row, col); false, with `out` as
// it was, when a reference leaves the grid there.
bool render_shape_text(const ShapeText& shape, uint32_t row, uint32_t col, std::string& out);

}  // namespace cmx::model
