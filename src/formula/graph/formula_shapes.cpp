// Formula shapes: texts that differ only in relative references share one parsed tree, keyed by shape.
#include "formula/graph/formula_shapes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "arrayfns/frame.h"
#include "formula/text/builtin_names.h"
#include "formula/text/lexer.h"
#include "formula/text/static_refs.h"
#include "model/workbook.h"

namespace cmx::formula {
namespace {

class ShapeKeyWriter {
 public:
  ShapeKeyWriter(uint32_t row, uint32_t col) : row_(row), col_(col) {}

  void byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void u32(uint32_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  void optional_text(const std::optional<std::string>& s) {
    byte(s ? 1 : 0);
    if (s) text(*s);
  }
  // A fixed coordinate as itself, a moving one as its distance.
  void coordinate(uint32_t index, bool absolute, uint32_t origin) {
    byte(absolute ? 1 : 0);
    u32(absolute ? index : index - origin);
  }
  void cell(const model::CellRef& c) {
    coordinate(c.row, c.abs_row, row_);
    coordinate(c.col, c.abs_col, col_);
  }
  uint32_t row() const { return row_; }
  uint32_t col() const { return col_; }
  std::string take() { return std::move(out_); }

 private:
  uint32_t row_;
  uint32_t col_;
  std::string out_;
};

bool write_token(const Token& t, ShapeKeyWriter& w) {
  w.byte(static_cast<uint8_t>(t.kind));
  switch (t.kind) {
    case TokenKind::Num: {
      uint64_t bits = 0;
      std::memcpy(&bits, &t.number, sizeof bits);
      w.u32(static_cast<uint32_t>(bits));
      w.u32(static_cast<uint32_t>(bits >> 32));
      return true;
    }
    case TokenKind::Str:
    case TokenKind::Ident:
      w.text(t.text);
      return true;
    case TokenKind::Bool:
      w.byte(t.boolean ? 1 : 0);
      return true;
    case TokenKind::ErrLit:
      w.byte(static_cast<uint8_t>(t.error));
      return true;
    case TokenKind::Name:
      w.text(t.text);
      w.optional_text(t.sheet);
      return true;
    case TokenKind::Ref:
      w.optional_text(t.sheet);
      w.cell(t.range.start);
      return true;
    case TokenKind::Range:
      // An end fixed and an end moving make a range that grows or shrinks
      // with the cell; the key holds each end, so a cell of this key is its
      // shape moved, its ends in the same order.
      w.optional_text(t.sheet);
      w.cell(t.range.start);
      w.cell(t.range.end);
      return true;
    case TokenKind::ColumnRange:
      if (t.columns.abs_start != t.columns.abs_end) return false;
      w.optional_text(t.sheet);
      w.coordinate(t.columns.start, t.columns.abs_start, w.col());
      w.coordinate(t.columns.end, t.columns.abs_end, w.col());
      return true;
    case TokenKind::RowRange:
      if (t.rows.abs_start != t.rows.abs_end) return false;
      w.optional_text(t.sheet);
      w.coordinate(t.rows.start, t.rows.abs_start, w.row());
      w.coordinate(t.rows.end, t.rows.abs_end, w.row());
      return true;
    case TokenKind::TableRef:
      w.text(t.text);
      w.u32(static_cast<uint32_t>(t.spec.bands.size()));
      for (TableBand b : t.spec.bands) w.byte(static_cast<uint8_t>(b));
      w.optional_text(t.spec.first_column);
      w.optional_text(t.spec.last_column);
      return true;
    default:
      return true;  // punctuation: the kind is all
  }
}

// Built-ins that inspect their reference arguments or read outside them.
bool call_can_move(const node::Call& call) {
  if (call.id == kNotBuiltin) return false;
  switch (static_cast<Builtin>(call.id)) {
    case Builtin::Offset:
    case Builtin::Indirect:
    case Builtin::Now:
    case Builtin::Today:
    case Builtin::RandBetween:
    case Builtin::Rand:
      return false;
    case Builtin::SumIf:
    case Builtin::AverageIf:
      // A sum range read in another shape is a range no plain reference
      // names: the cell keeps its own references.
      return !widened_sum_range(call.name, call.args);
    default:
      return true;
  }
}

bool is_line(const ShapeText::Piece& piece) {
  return piece.ref == ShapeText::Piece::Ref::Columns || piece.ref == ShapeText::Piece::Ref::Rows;
}

// Where the reference written from `start` begins past its sheet qualifier
// (the "!" ending it), `start` itself without one; none when the text
// holds no qualifier there.
std::optional<size_t> past_qualifier(std::string_view text, size_t start, bool qualified) {
  if (!qualified) return start;
  size_t at = start;
  if (at < text.size() && text[at] == '\'') {
    // Quoted: a doubled quote stands for one.
    for (++at; at < text.size(); ++at) {
      if (text[at] != '\'') continue;
      if (at + 1 < text.size() && text[at + 1] == '\'') {
        ++at;
        continue;
      }
      break;
    }
    ++at;
    if (at >= text.size() || text[at] != '!') return std::nullopt;
    return at + 1;
  }
  const size_t bang = text.find('!', at);
  if (bang == std::string_view::npos) return std::nullopt;
  return bang + 1;
}

}  // namespace

std::optional<ShapeText> shape_text(std::string_view text, uint32_t row, uint32_t col) {
  auto tokens = lex_formula(text);
  if (!tokens.has_value()) return std::nullopt;
  ShapeText out;
  out.row = row;
  out.col = col;
  size_t literal_from = 0;
  for (const Token& t : *tokens) {
    ShapeText::Piece piece;
    if (t.kind == TokenKind::Ref) {
      piece.ref = ShapeText::Piece::Ref::Cell;
    } else if (t.kind == TokenKind::Range) {
      piece.ref = ShapeText::Piece::Ref::Range;
    } else if (t.kind == TokenKind::ColumnRange) {
      if (t.columns.abs_start != t.columns.abs_end) return std::nullopt;
      piece.ref = ShapeText::Piece::Ref::Columns;
      piece.start = model::CellRef{0, t.columns.start, false, t.columns.abs_start};
      piece.end = model::CellRef{0, t.columns.end, false, t.columns.abs_end};
    } else if (t.kind == TokenKind::RowRange) {
      if (t.rows.abs_start != t.rows.abs_end) return std::nullopt;
      piece.ref = ShapeText::Piece::Ref::Rows;
      piece.start = model::CellRef{t.rows.start, 0, t.rows.abs_start, false};
      piece.end = model::CellRef{t.rows.end, 0, t.rows.abs_end, false};
    } else {
      continue;
    }
    if (!is_line(piece)) {
      piece.start = t.range.start;
      piece.end = t.range.end;
    }
    // A sheet qualifier stays in the literal before the reference, as
    // written (quoted or not): every cell of the fill writes the same.
    const std::optional<size_t> at = past_qualifier(text, t.start, t.sheet.has_value());
    if (!at) return std::nullopt;
    char written[model::kMaxPieceRefBytes];
    size_t n = model::render_shape_piece(piece, 0, 0, written);
    if (n == 0 || text.substr(*at, n) != std::string_view(written, n)) return std::nullopt;
    piece.literal = std::string(text.substr(literal_from, *at - literal_from));
    literal_from = *at + n;
    out.pieces.push_back(std::move(piece));
  }
  out.pieces.push_back(ShapeText::Piece{std::string(text.substr(literal_from)), {}, {}, {}});
  return out;
}

namespace {

// Whether `text` holds `piece` from `at`.
bool holds_at(std::string_view text, size_t at, std::string_view piece) {
  return text.size() - at >= piece.size() && std::memcmp(text.data() + at, piece.data(), piece.size()) == 0;
}

// Whether `text` holds, from `at`, exactly `count` bytes from `first` to
// `last` that read as `value` in `base` (letters count from 1, digits from
// 0); moves `at` past them. Rendering writes no other text for the value,
// so this is the comparison with its rendering, without writing it.
bool holds_number(std::string_view text, size_t& at, size_t count, char first, char last, uint32_t base,
                  uint32_t value) {
  if (text.size() - at < count) return false;
  const uint32_t offset = first == 'A' ? 1 : 0;
  uint32_t read = 0;
  for (size_t i = 0; i < count; ++i) {
    const char ch = text[at + i];
    if (ch < first || ch > last) return false;
    read = read * base + static_cast<uint32_t>(ch - first) + offset;
  }
  at += count;
  return read == value;
}

// The same answer as comparing the rendered reference with `text` at `at`, and
// the same move of `at` past it.
bool holds_cell(std::string_view text, size_t& at, const model::CellRef& c, int64_t dr, int64_t dc) {
  const int64_t row = c.abs_row ? c.row : int64_t{c.row} + dr;
  const int64_t col = c.abs_col ? c.col : int64_t{c.col} + dc;
  if (row < 0 || row >= model::MAX_ROWS || col < 0 || col >= model::MAX_COLS) return false;
  const uint32_t column = static_cast<uint32_t>(col) + 1;
  const uint32_t number = static_cast<uint32_t>(row) + 1;
  const size_t letters = column <= 26 ? 1 : column <= 702 ? 2 : 3;
  const size_t digits = number < 10       ? 1
                        : number < 100     ? 2
                        : number < 1000    ? 3
                        : number < 10000   ? 4
                        : number < 100000  ? 5
                        : number < 1000000 ? 6
                                           : 7;
  if (c.abs_col && (at >= text.size() || text[at++] != '$')) return false;
  if (!holds_number(text, at, letters, 'A', 'Z', 26, column)) return false;
  if (c.abs_row && (at >= text.size() || text[at++] != '$')) return false;
  return holds_number(text, at, digits, '0', '9', 10, number);
}

// The same for one end of a whole-row or whole-column range.
bool holds_line(std::string_view text, size_t& at, uint32_t index, bool absolute, int64_t by, bool column) {
  const int64_t moved = absolute ? int64_t{index} : index + by;
  if (moved < 0 || moved >= (column ? int64_t{model::MAX_COLS} : int64_t{model::MAX_ROWS})) return false;
  const auto value = static_cast<uint32_t>(moved) + 1;
  if (absolute && (at >= text.size() || text[at++] != '$')) return false;
  if (column) return holds_number(text, at, value <= 26 ? 1 : value <= 702 ? 2 : 3, 'A', 'Z', 26, value);
  size_t digits = 1;
  for (uint32_t v = value; v >= 10; v /= 10) ++digits;
  return holds_number(text, at, digits, '0', '9', 10, value);
}

// The same for model::render_shape_piece.
bool holds_piece(std::string_view text, size_t& at, const ShapeText::Piece& piece, int64_t dr, int64_t dc) {
  if (is_line(piece)) {
    const bool column = piece.ref == ShapeText::Piece::Ref::Columns;
    const int64_t by = column ? dc : dr;
    const bool absolute = column ? piece.start.abs_col : piece.start.abs_row;
    if (!holds_line(text, at, column ? piece.start.col : piece.start.row, absolute, by, column)) return false;
    if (at >= text.size() || text[at++] != ':') return false;
    return holds_line(text, at, column ? piece.end.col : piece.end.row, absolute, by, column);
  }
  if (!holds_cell(text, at, piece.start, dr, dc)) return false;
  if (piece.ref == ShapeText::Piece::Ref::Cell) return true;
  const auto moved = [](uint32_t index, bool absolute, int64_t by) { return absolute ? int64_t{index} : index + by; };
  if (moved(piece.start.row, piece.start.abs_row, dr) > moved(piece.end.row, piece.end.abs_row, dr) ||
      moved(piece.start.col, piece.start.abs_col, dc) > moved(piece.end.col, piece.end.abs_col, dc)) {
    return false;
  }
  if (at >= text.size() || text[at++] != ':') return false;
  return holds_cell(text, at, piece.end, dr, dc);
}

}  // namespace

bool shape_text_matches(const ShapeText& shape, std::string_view text, uint32_t row, uint32_t col) {
  const int64_t dr = int64_t{row} - shape.row;
  const int64_t dc = int64_t{col} - shape.col;
  size_t at = 0;
  for (const ShapeText::Piece& piece : shape.pieces) {
    if (!holds_at(text, at, piece.literal)) return false;
    at += piece.literal.size();
    if (piece.ref == ShapeText::Piece::Ref::None) continue;
    if (!holds_piece(text, at, piece, dr, dc)) return false;
  }
  return at == text.size();
}

bool same_shape_text(const ShapeText& a, const ShapeText& b) {
  if (a.pieces.size() != b.pieces.size()) return false;
  const int64_t dr = int64_t{b.row} - a.row;
  const int64_t dc = int64_t{b.col} - a.col;
  for (size_t i = 0; i < a.pieces.size(); ++i) {
    const ShapeText::Piece& p = a.pieces[i];
    const ShapeText::Piece& q = b.pieces[i];
    if (p.ref != q.ref || p.literal != q.literal) return false;
    if (p.ref == ShapeText::Piece::Ref::None) continue;
    // Written alike at b's cell, with the same fixed marks, they move alike.
    char left[model::kMaxPieceRefBytes];
    char right[model::kMaxPieceRefBytes];
    const size_t n = model::render_shape_piece(p, dr, dc, left);
    if (n == 0 || n != model::render_shape_piece(q, 0, 0, right) || std::memcmp(left, right, n) != 0) return false;
  }
  return true;
}

std::optional<std::string> shape_key(std::string_view text, uint32_t row, uint32_t col) {
  auto tokens = lex_formula(text);
  if (!tokens.has_value()) return std::nullopt;
  ShapeKeyWriter w(row, col);
  for (const Token& t : *tokens) {
    if (!write_token(t, w)) return std::nullopt;
  }
  return w.take();
}

bool array_function_can_move(std::string_view name) {
  const std::optional<FunctionName> upper = normalise_function_name(name);
  if (!upper || array_function(upper->view()) == nullptr) return false;
  constexpr std::array<std::string_view, 7> kFormsReferences = {"ANCHORARRAY", "BYCOL", "BYROW", "MAKEARRAY",
                                                                "MAP",         "REDUCE", "SCAN"};
  return std::ranges::find(kFormsReferences, upper->view()) == kFormsReferences.end();
}

bool calls_function(const node::Call& call, std::string_view name) {
  const std::string_view bare = strip_prefix_ci(call.name, "_xlfn.").value_or(call.name);
  return model::eq_ignore_ascii_case(bare, name);
}

bool names_bound(const std::vector<std::string_view>& bound, std::string_view name) {
  return std::ranges::any_of(bound, [&](std::string_view b) { return model::eq_ignore_ascii_case(b, name); });
}

namespace {

// A call of a function the library does not have, of no name the workbook
// defines: it evaluates none of its arguments and gives "#NAME?" at every
// cell, so only the references its arguments name decide whether it moves.
bool outside_call(const node::Call& call, const std::optional<DefinedNameTest>& defined) {
  if (!defined || call.name.empty() || is_array_function_name(call.name)) return false;
  const std::string_view bare = strip_prefix_ci(call.name, "_xlfn.").value_or(call.name);
  return !(*defined)(bare) && !(*defined)(call.name);
}

// A name a LET or LAMBDA around it binds is the same value wherever the
// formula stands, as its other parts are: it moves. Any other name is a
// defined name (or a table), whose references each cell finds for itself.
bool can_move(const Expr& tree, std::vector<std::string_view>& bound, bool* names,
              const std::optional<DefinedNameTest>& defined) {
  switch (tree.kind()) {
    case Expr::Kind::Number:
    case Expr::Kind::Literal:
    case Expr::Kind::Text:
    case Expr::Kind::Bool:
    case Expr::Kind::Error:
    case Expr::Kind::Ref:
    case Expr::Kind::Range:
    case Expr::Kind::ColumnRange:
    case Expr::Kind::RowRange:
      return true;
    case Expr::Kind::Array:
      for (const auto& e : tree.as<node::Array>().elements) {
        if (!can_move(*e, bound, names, defined)) return false;
      }
      return true;
    case Expr::Kind::Unary:
      return can_move(*tree.as<node::Unary>().operand, bound, names, defined);
    case Expr::Kind::Percent:
      return can_move(*tree.as<node::Percent>().operand, bound, names, defined);
    case Expr::Kind::Binary: {
      std::vector<const node::Binary*> chain;
      if (!can_move(binary_chain(tree.as<node::Binary>(), chain), bound, names, defined)) return false;
      return std::ranges::all_of(
          chain, [&](const node::Binary* link) { return can_move(*link->right, bound, names, defined); });
    }
    case Expr::Kind::Name: {
      const auto& name = tree.as<node::Name>();
      if (!name.scope && names_bound(bound, name.name)) return true;
      if (names == nullptr) return false;
      *names = true;
      return true;
    }
    case Expr::Kind::Call: {
      const auto& call = tree.as<node::Call>();
      const bool let = call.id == kNotBuiltin && calls_function(call, "LET");
      const bool lambda = call.id == kNotBuiltin && calls_function(call, "LAMBDA");
      if (let || lambda) {
        // LET binds each name for what follows it; LAMBDA its parameters
        // for its body.
        const size_t depth = bound.size();
        bool moves = true;
        for (size_t i = 0; i < call.args.size() && moves; ++i) {
          const Expr& arg = *call.args[i];
          const bool binds = i + 1 < call.args.size() && (lambda || i % 2 == 0);
          const auto* name = arg.get<node::Name>();
          if (binds && name != nullptr && !name->scope) {
            bound.push_back(name->name);
          } else {
            moves = can_move(arg, bound, names, defined);
          }
        }
        bound.resize(depth);
        return moves;
      }
      if (call.id == kNotBuiltin) {
        // A call of a lambda a LET bound, of an array function, or of a
        // function outside the library.
        if (!names_bound(bound, call.name) && !array_function_can_move(call.name) &&
            !outside_call(call, defined)) {
          return false;
        }
      } else if (!call_can_move(call)) {
        return false;
      } else if ((call.id == static_cast<BuiltinId>(Builtin::SumIf) ||
                  call.id == static_cast<BuiltinId>(Builtin::AverageIf)) &&
                 std::ranges::any_of(call.args, [](const ExprPtr& a) { return a->kind() == Expr::Kind::Name; })) {
        // The sum range a bound range widens to is named nowhere.
        return false;
      }
      for (const auto& a : call.args) {
        if (!can_move(*a, bound, names, defined)) return false;
      }
      return true;
    }
    case Expr::Kind::RangeOp: {
      // A range between references spans what its two ends span wherever
      // each moves to (C5:INDEX(C:C,9) reads C:C); one with an end formed
      // while evaluating is evaluated on every recalculation anyway.
      const auto& op = tree.as<node::RangeOp>();
      if (static_range_op(*op.left, *op.right) &&
          (static_reference_node(*op.left) == nullptr || static_reference_node(*op.right) == nullptr)) {
        return false;
      }
      return can_move(*op.left, bound, names, defined) && can_move(*op.right, bound, names, defined);
    }
    case Expr::Kind::TableRef:
      return false;
  }
  return false;
}

}  // namespace

bool shape_can_move(const Expr& tree, bool* names, std::optional<DefinedNameTest> defined) {
  std::vector<std::string_view> bound;
  if (names != nullptr) *names = false;
  return can_move(tree, bound, names, defined);
}

}  // namespace cmx::formula
