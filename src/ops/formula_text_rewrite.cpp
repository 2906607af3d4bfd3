// Formula texts outside cells rewritten for inserted or deleted rows and
// columns (chart series, defined names): each top-level argument as a whole
// row or column range, as a formula that parses, or else scanned reference
// by reference.
#include "ops/formula_rewrite.h"

#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "formula/text/parser.h"
#include "formula/text/printer.h"
#include "model/address.h"
#include "ops/expr_search.h"
#include "ops/sheet_qualifiers.h"

namespace cmx::ops {

namespace {

using formula::Expr;
using formula::ExprPtr;
namespace node = formula::node;

// Only the ASCII letters change, byte for byte, so the result has the same length as the input and
// other UTF-8 bytes pass through untouched.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// Length of the error literal at `pos`, or 0.
size_t error_literal_at(std::string_view text, size_t pos) {
  static constexpr std::string_view kErrors[] = {"#DIV/0!", "#N/A",   "#NAME?",  "#NULL!", "#NUM!",
                                                 "#REF!",   "#VALUE!", "#SPILL!", "#CALC!"};
  // Eight bytes cover the longest literal in the table, which has seven, so the rest of a long
  // text is not copied at each "#".
  const std::string upper = upper_ascii(text.substr(pos, 8));
  for (std::string_view error : kErrors) {
    if (std::string_view(upper).starts_with(error)) return error.size();
  }
  return 0;
}

// One bound of a whole-row or whole-column range: "$" flag, and either a
// column (letters) or a zero-based row.
struct LineBound {
  bool rows = false;
  uint32_t index = 0;
  bool absolute = false;
};

// The first character after an optional "$" decides between column and row, and the rest must be
// of the same kind, so "A1" is refused here and left to the cell parser.
std::optional<LineBound> parse_line_bound(std::string_view text) {
  LineBound bound;
  if (!text.empty() && text[0] == '$') {
    bound.absolute = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const bool letters = (text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z');
  if (letters) {
    uint64_t col = 0;
    for (char c : text) {
      const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
      if (upper < 'A' || upper > 'Z') return std::nullopt;
      // Letters are digits in base 26 counting from 1: "AB" is 1 * 26 + 2 = 28, hence index 27.
      // Checking the limit after each letter also keeps a long word from overflowing `col`.
      col = col * 26 + static_cast<uint64_t>(upper - 'A' + 1);
      if (col > model::MAX_COLS) return std::nullopt;
    }
    bound.index = static_cast<uint32_t>(col - 1);
    return bound;
  }
  // A plus sign before the digits is accepted but not recorded, so "+3:+5" reads as rows 3 to 5
  // and would be printed without the signs.
  if (text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t row = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    row = row * 10 + static_cast<uint64_t>(c - '0');
    if (row > model::MAX_ROWS) return std::nullopt;
  }
  // Rows are written from 1; letting 0 through would wrap the subtraction below.
  if (row == 0) return std::nullopt;
  bound.rows = true;
  bound.index = static_cast<uint32_t>(row - 1);
  return bound;
}

// Splits at the first colon. A second colon ends up in the right-hand bound and makes it fail, and
// a mix such as "A:5" is refused because one bound is a column and the other a row.
std::optional<LineRange> parse_line_body(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto start = parse_line_bound(text.substr(0, colon));
  auto end = parse_line_bound(text.substr(colon + 1));
  if (!start || !end || start->rows != end->rows) return std::nullopt;
  // Reversed bounds are put in order, each keeping its own "$": "$5:2" becomes start 2 relative
  // and end 5 absolute, printed as "2:$5".
  if (start->index > end->index) std::swap(start, end);
  return LineRange{start->rows, start->index, end->index, start->absolute, end->absolute};
}

// The inverse of parse_line_body for ordered ranges: the zero-based index gets its 1 back for
// rows, and columns go back to letters.
std::string format_line_range(const LineRange& line) {
  auto bound = [&](uint32_t index, bool absolute) {
    std::string out = absolute ? "$" : "";
    out += line.rows ? std::to_string(uint64_t{index} + 1) : model::column_letters(index);
    return out;
  };
  return bound(line.start, line.abs_start) + ":" + bound(line.end, line.abs_end);
}

// The qualifier is held twice: `prefix` goes back into the output with its original quoting, while
// `qualifier` is what the reference test is asked about.
struct LineText {
  std::string prefix;  // the qualifier with its "!", as written
  std::optional<std::string> qualifier;
  LineRange range;
};

// A whole piece that is a whole-row or whole-column range, maybe qualified.
std::optional<LineText> parse_line_range_text(std::string_view text) {
  LineText out;
  // "Data!$A:$C" is cut into the prefix "Data!" and the body "$A:$C". Without a "!" right after
  // the first token nothing is removed, and the whole text must read as a range.
  if (auto token = read_name_token(text, 0); token && token->end < text.size() && text[token->end] == '!') {
    out.prefix = std::string(text.substr(0, token->end + 1));
    out.qualifier = token->name;
    text.remove_prefix(token->end + 1);
  }
  auto range = parse_line_body(text);
  if (!range) return std::nullopt;
  out.range = *range;
  return out;
}

// Whole rows can move only when rows are inserted or deleted, and whole columns only when columns
// are. Off the axis the range stays as it is on whatever sheet it lies.
bool on_axis(const LineRange& range, const StructuralShift& shift) { return range.rows == shifts_rows(shift.kind); }

// Name also takes in words that fit no other kind, which makes the scanner refuse them;
// NotReference is for numbers and booleans, which are stepped over.
enum class BodyKind : uint8_t { Name, Cell, Range, Line, NotReference };

// Offsets into the scanned piece. For "@Data!A1#" they are start 0, body 6, body_end 8 and end 9;
// the bytes from start to body are the prefix that a rewrite copies back.
struct Candidate {
  size_t start = 0;       // the at sign or the qualifier
  size_t body = 0;        // where the reference itself begins
  size_t body_end = 0;    // without the spill mark
  size_t end = 0;         // after the spill mark
  std::optional<std::string> qualifier;
  bool spilled = false;
};

// Walks a piece from left to right, replacing moved references and leaving the bytes between them
// alone. It keeps a view and references to its arguments, so they must outlive it, and run() moves
// the output away, so one scanner serves one run.
class PieceScanner {
 public:
  PieceScanner(std::string_view piece, const StructuralShift& shift, const ReferenceTest& test, bool no_home_sheet,
               const NameSet& names)
      : piece_(piece), shift_(shift), test_(test), no_home_sheet_(no_home_sheet), names_(names) {}

  RemapResult run() {
    size_t pos = 0;
    while (pos < piece_.size()) {
      const char c = piece_[pos];
      if (c == '"') {
        pos = skip_text_literal(piece_, pos);
        continue;
      }
      if (c == '#') {
        const size_t length = error_literal_at(piece_, pos);
        // A "#" met here is not the spill mark of a reference, since those are consumed with their
        // candidate; if it opens no known error literal, the text is not understood.
        if (length == 0) return unsafe();
        pos += length;
        continue;
      }
      // Square brackets mark table or external workbook references, which this scan does not take
      // apart.
      if (c == '[' || c == ']') return unsafe();
      if (c == '{') {
        const size_t close = piece_.find('}', pos);
        if (close == std::string_view::npos) return unsafe();
        pos = close + 1;
        continue;
      }
      std::optional<size_t> next = step(pos);
      if (!next) return unsafe();
      pos = *next;
    }
    if (!changed_) return {RemapVerdict::Unchanged, {}};
    // replace() copies only up to the last replaced reference, so the tail of the piece still has
    // to be added.
    out_.append(piece_.substr(copied_));
    return {RemapVerdict::Rewritten, std::move(out_)};
  }

  // run() reports Unsafe for an ambiguous reference as well; remap_piece asks here afterwards to
  // tell the two apart.
  bool ambiguous() const { return ambiguous_; }

 private:
  // Reads one candidate at `pos`: absent `ok` means Unsafe; a result with
  // `skip_to` set means there was no reference to handle.
  struct Read {
    bool ok = true;
    std::optional<Candidate> candidate;
    size_t skip_to = 0;
  };

  // Reads an optional "@", an optional qualifier and a body, without changing scanner state, so
  // step() can look ahead at a second candidate and still drop it.
  Read read_candidate(size_t pos) const {
    Candidate candidate;
    candidate.start = pos;
    size_t p = pos;
    if (piece_[p] == '@') ++p;
    auto first = read_name_token(piece_, p);
    // With no token here the scan must still advance: past the "@" if there was one, otherwise by
    // one whole character, so that a multibyte character is not split.
    if (!first) return {true, std::nullopt, p == pos ? pos + char_length(piece_, pos) : p};
    std::optional<NameToken> body = first;
    if (first->end < piece_.size() && piece_[first->end] == '!') {
      candidate.qualifier = first->name;
      p = first->end + 1;
    } else if (first->end < piece_.size() && piece_[first->end] == ':' && !is_cell_token(*first)) {
      auto second = read_name_token(piece_, first->end + 1);
      if (second && second->end < piece_.size() && piece_[second->end] == '!') {
        candidate.qualifier = first->name + ":" + second->name;
        p = second->end + 1;
      }
    }
    if (candidate.qualifier) {
      // A qualified error such as "Data!#REF!" holds nothing to move and is skipped together with
      // its qualifier.
      if (p < piece_.size() && piece_[p] == '#' && error_literal_at(piece_, p) > 0) {
        return {true, std::nullopt, p + error_literal_at(piece_, p)};
      }
      body = read_name_token(piece_, p);
      if (!body) return {false, std::nullopt, 0};
    } else {
      const size_t next = skip_blanks(piece_, body->end);
      // A word followed by "(" is a function name. Only the name is skipped, so the scan goes on
      // into its arguments.
      if (!body->quoted && next < piece_.size() && piece_[next] == '(') return {true, std::nullopt, body->end};
    }
    if (body->quoted) return {false, std::nullopt, 0};
    candidate.body = p;
    size_t end = body->end;
    // Takes in the second half of a range written without blanks, so "A1:B2" is one candidate. It
    // stops at A1 when the second half is itself a qualifier ("A1:Data!B2") or a function call
    // ("A1:INDEX("), and step() then deals with the colon.
    if (end < piece_.size() && piece_[end] == ':') {
      auto further = read_name_token(piece_, end + 1);
      if (further && !further->quoted) {
        const size_t after = skip_blanks(piece_, further->end);
        const bool qualifier = further->end < piece_.size() && piece_[further->end] == '!';
        const bool call = after < piece_.size() && piece_[after] == '(';
        if (!qualifier && !call) end = further->end;
      }
    }
    // "#" belongs to name tokens, so a spill mark ends the body's token.
    candidate.body_end = end;
    // At least one character must precede the mark, so a lone "#" does not leave an empty body.
    if (end > p + 1 && piece_[end - 1] == '#') {
      candidate.spilled = true;
      candidate.body_end = end - 1;
    }
    candidate.end = end;
    return {true, candidate, end};
  }

  // A quoted token is a sheet name even when its letters would read as a cell.
  static bool is_cell_token(const NameToken& token) {
    return !token.quoted && model::parse_cell_ref(upper_ascii(token.name)).has_value();
  }

  // The order of the tests matters. Defined names come first, so a name spelled like a cell is not
  // shifted, and line ranges come before the digit test, because "3:5" also starts with a digit.
  BodyKind classify(std::string_view body) const {
    if (names_.contains(unicode::to_lower(body))) return BodyKind::Name;
    const std::string upper = upper_ascii(body);
    if (model::parse_cell_ref(upper)) return BodyKind::Cell;
    if (body.find(':') != std::string_view::npos && model::parse_range(upper)) return BodyKind::Range;
    if (parse_line_body(body)) return BodyKind::Line;
    if (upper == "TRUE" || upper == "FALSE" || (!body.empty() && body[0] >= '0' && body[0] <= '9')) {
      return BodyKind::NotReference;
    }
    return BodyKind::Name;
  }

  // Copies the untouched gap since the last replacement, then the new text. Calls must come in
  // ascending order without overlap, since `start` below `copied_` would wrap the length; step()
  // ensures this by resuming after what it handled.
  void replace(size_t start, size_t end, std::string_view text) {
    out_.append(piece_.substr(copied_, start - copied_));
    out_.append(text);
    copied_ = end;
    changed_ = true;
  }

  std::string prefix(const Candidate& candidate) const {
    return std::string(piece_.substr(candidate.start, candidate.body - candidate.start));
  }

  // Handles the candidate at `pos`; gives where to go on, or absent for Unsafe.
  std::optional<size_t> step(size_t pos) {
    Read first = read_candidate(pos);
    if (!first.ok) return std::nullopt;
    if (!first.candidate) return first.skip_to;
    const Candidate& a = *first.candidate;
    // A second candidate after ":" makes a pair (A1 : B2, Sheet1!A1:Sheet1!B2).
    size_t q = skip_blanks(piece_, a.end);
    if (q < piece_.size() && piece_[q] == ':') {
      const size_t r = skip_blanks(piece_, q + 1);
      // An error literal or a function call after the colon makes no pair; the first reference is
      // then shifted on its own and the scan resumes at the colon.
      if (r < piece_.size() && !(piece_[r] == '#' && error_literal_at(piece_, r) > 0)) {
        Read second = read_candidate(r);
        if (!second.ok) return std::nullopt;
        if (second.candidate) {
          if (!pair(a, *second.candidate)) return std::nullopt;
          return second.candidate->end;
        }
      }
    }
    if (!single(a)) return std::nullopt;
    return a.end;
  }

  // Returns false to refuse the whole piece and true when the reference was rewritten or may stay
  // as it is.
  bool single(const Candidate& c) {
    // This comes before classification, so even a name qualified with a sheet the edit does not
    // touch is accepted unchanged.
    if (c.qualifier && !test_(c.qualifier)) return true;
    const std::string_view body = piece_.substr(c.body, c.body_end - c.body);
    const BodyKind kind = classify(body);
    // What a name stands for cannot be told from the text, so the piece is refused rather than
    // left possibly wrong.
    if (kind == BodyKind::Name) return false;
    if (kind == BodyKind::NotReference) return !c.spilled;
    std::optional<LineRange> line;
    if (kind == BodyKind::Line) line = parse_line_body(body);
    if (no_home_sheet_ && !c.qualifier) {
      // A line range across the other axis cannot move on any sheet, so its missing home sheet
      // does no harm.
      if (kind != BodyKind::Line || on_axis(*line, shift_)) {
        ambiguous_ = true;
        return false;
      }
    }
    if (!c.qualifier && !test_(std::nullopt)) return true;
    const std::string upper = upper_ascii(body);
    ShiftVerdict verdict = ShiftVerdict::Unchanged;
    std::string text;
    if (kind == BodyKind::Cell) {
      // Dereferencing without a check relies on classify() having parsed the same upper-case text
      // successfully.
      auto outcome = shift_cell_ref(*model::parse_cell_ref(upper), shift_);
      verdict = outcome.verdict;
      text = model::format_cell_ref(outcome.value);
    } else if (kind == BodyKind::Range) {
      // A spill mark is accepted after a single cell only; ranges and line ranges that carry one
      // are refused.
      if (c.spilled) return false;
      auto outcome = shift_range(*model::parse_range(upper), shift_);
      verdict = outcome.verdict;
      text = model::format_cell_ref(outcome.value.start) + ":" + model::format_cell_ref(outcome.value.end);
    } else {
      if (c.spilled) return false;
      auto outcome = shift_line_range(*line, shift_);
      verdict = outcome.verdict;
      text = format_line_range(outcome.value);
    }
    if (verdict == ShiftVerdict::Invalid) {
      // The whole candidate goes, including "@", qualifier and spill mark, leaving a bare "#REF!".
      replace(c.start, c.end, "#REF!");
    } else if (verdict == ShiftVerdict::Moved) {
      // The prefix returns as written: "@Data!B7#" whose cell moves to B9 becomes "@Data!B9#". An
      // Unchanged verdict writes nothing, so the original spelling survives.
      replace(c.start, c.end, prefix(c) + text + (c.spilled ? "#" : ""));
    }
    return true;
  }

  // Treats two cells joined by a colon as one range, because shifting the corners separately could
  // give a different result when a deletion cuts into the range. Anything but two plain cells is
  // refused.
  bool pair(const Candidate& a, const Candidate& b) {
    if (no_home_sheet_ && !a.qualifier) {
      ambiguous_ = true;
      return false;
    }
    if (a.spilled || b.spilled) return false;
    // The second cell may omit its sheet and then belongs to the first one's. "A1:Data!B2" and
    // corners on two different sheets are refused.
    if (b.qualifier && (!a.qualifier || !same_sheet_name(*a.qualifier, *b.qualifier))) return false;
    const std::string first = upper_ascii(piece_.substr(a.body, a.body_end - a.body));
    const std::string second = upper_ascii(piece_.substr(b.body, b.body_end - b.body));
    if (classify(first) != BodyKind::Cell || classify(second) != BodyKind::Cell) return false;
    if (!test_(a.qualifier)) return true;
    const model::CellRef x = *model::parse_cell_ref(first);
    const model::CellRef y = *model::parse_cell_ref(second);
    model::CellRange range;
    // The corners may be written in any order; "B5 : A2" is shifted as rows 2 to 5 of columns A to
    // B.
    range.start = {std::min(x.row, y.row), std::min(x.col, y.col), x.abs_row, x.abs_col};
    range.end = {std::max(x.row, y.row), std::max(x.col, y.col), y.abs_row, y.abs_col};
    auto outcome = shift_range(range, shift_);
    if (outcome.verdict == ShiftVerdict::Invalid) {
      replace(a.start, b.end, "#REF!");
    } else if (outcome.verdict == ShiftVerdict::Moved) {
      std::string text = prefix(a) + model::format_cell_ref(outcome.value.start);
      // Keeps the colon and the blanks around it as written, so "A1 : B2" moved down one row
      // becomes "A2 : B3".
      text += piece_.substr(a.end, b.start - a.end);
      text += prefix(b) + model::format_cell_ref(outcome.value.end);
      replace(a.start, b.end, text);
    }
    return true;
  }

  RemapResult unsafe() const { return {RemapVerdict::Unsafe, {}}; }

  std::string_view piece_;
  const StructuralShift& shift_;
  const ReferenceTest& test_;
  bool no_home_sheet_;
  const NameSet& names_;
  // Between calls, `out_` holds the new form of the piece up to `copied_`; bytes from there on
  // have not been copied yet.
  std::string out_;
  size_t copied_ = 0;
  bool changed_ = false;
  bool ambiguous_ = false;
};

// An unqualified run of letters, digits, "$" and ":" that reads as a
// reference, outside literals, quoted names and brackets.
bool has_unqualified_reference(std::string_view piece) {
  size_t pos = 0;
  uint32_t depth = 0;
  auto run_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == ':';
  };
  while (pos < piece.size()) {
    const char c = piece[pos];
    if (c == '"') {
      pos = skip_text_literal(piece, pos);
      continue;
    }
    if (c == '\'') {
      auto token = read_name_token(piece, pos);
      pos = token ? token->end : piece.size();
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    // Everything inside square brackets is passed over, nested ones included, so column names of
    // tables are not taken for cells.
    if (depth > 0 || !run_char(c)) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < piece.size() && run_char(piece[end])) ++end;
    const bool after_bang = pos > 0 && piece[pos - 1] == '!';
    // In "Q1!B2" the run "Q1" reads as a cell but is a sheet name, shown by the "!" after it, and
    // "B2" is qualified by the "!" before it; neither counts.
    const bool before_bang = end < piece.size() && piece[end] == '!';
    // A run after "_", "." or a non-ASCII byte is the tail of a longer word, as "A1" is in
    // "tax_A1".
    const bool word_before = pos > 0 && (piece[pos - 1] == '_' || piece[pos - 1] == '.' ||
                                         static_cast<unsigned char>(piece[pos - 1]) >= 0x80);
    if (!after_bang && !before_bang && !word_before) {
      const std::string upper = upper_ascii(piece.substr(pos, end - pos));
      if (model::parse_cell_ref(upper) || (upper.find(':') != std::string::npos && model::parse_range(upper)) ||
          parse_line_body(upper)) {
        return true;
      }
    }
    pos = end;
  }
  return false;
}

struct PieceResult {
  RemapVerdict verdict = RemapVerdict::Unchanged;
  std::string text;
};

// Tries the strictest reading first: a lone line range, then a formula whose tree can be shifted,
// then the scan. An Unchanged result carries no text, and the caller copies the original piece.
PieceResult remap_piece(std::string_view piece, const StructuralShift& shift, const ReferenceTest& test,
                        bool no_home_sheet, const NameSet& names) {
  const std::string_view trimmed = trim_white_space(piece);
  if (auto line = parse_line_range_text(trimmed)) {
    const bool axis = on_axis(line->range, shift);
    if (no_home_sheet && !line->qualifier && axis) return {RemapVerdict::Ambiguous, {}};
    if (axis && test(line->qualifier)) {
      auto outcome = shift_line_range(line->range, shift);
      if (outcome.verdict == ShiftVerdict::Invalid) return {RemapVerdict::Rewritten, "#REF!"};
      if (outcome.verdict == ShiftVerdict::Moved) {
        return {RemapVerdict::Rewritten, line->prefix + format_line_range(outcome.value)};
      }
    }
    // A line range that need not move is settled here and does not go on to the parser or the
    // scanner.
    return {};
  }
  if (auto parsed = formula::parse_formula(trimmed)) {
    const Expr& tree = **parsed;
    // Trees with whole rows or columns, table references or range operators are not shifted as
    // trees; they go to the scanner, as do texts that do not parse.
    const bool plain = !any_node(tree, [](const Expr& e) {
      return e.kind() == Expr::Kind::RowRange || e.kind() == Expr::Kind::ColumnRange ||
             e.kind() == Expr::Kind::TableRef || e.kind() == Expr::Kind::RangeOp;
    });
    if (plain) {
      // Without a home sheet a single unqualified cell or range is enough to refuse, whether or
      // not the edit would have moved it.
      if (no_home_sheet && any_node(tree, [](const Expr& e) {
            if (auto ref = e.get<node::Ref>()) return !ref->sheet;
            if (auto range = e.get<node::Range>()) return !range->sheet;
            return false;
          })) {
        return {RemapVerdict::Ambiguous, {}};
      }
      bool changed = false;
      ExprPtr shifted = shift_expr_refs(*parsed, shift, test, changed);
      if (!changed) return {};
      // The text is printed anew from the tree, so its spacing is the printer's. Parsing it once
      // more guards against handing out a formula that cannot be read back.
      std::string text = formula::expr_to_formula(*shifted);
      if (!formula::parse_formula(text)) return {RemapVerdict::ReparseFailed, {}};
      return {RemapVerdict::Rewritten, std::move(text)};
    }
  }
  // The scanner gets the untrimmed piece, so blanks at either end survive a rewrite on this path.
  PieceScanner scanner(piece, shift, test, no_home_sheet, names);
  RemapResult result = scanner.run();
  if (result.verdict == RemapVerdict::Unsafe) {
    if (scanner.ambiguous() || (no_home_sheet && has_unqualified_reference(piece))) {
      return {RemapVerdict::Ambiguous, {}};
    }
  }
  return {result.verdict, std::move(result.text)};
}

}  // namespace

// Lower-cased the same way as in classify(), which must stay in step for lookups to match; names
// that differ only in case share one entry.
NameSet defined_name_set(const model::WorkbookModel& model) {
  NameSet names;
  for (const model::DefinedName& name : model.defined_names) names.insert(unicode::to_lower(name.name));
  return names;
}

// The pieces are views into `text`, which must outlive them. Empty arguments are kept, so "A1,,B1"
// gives three pieces and an empty text gives one empty piece.
std::optional<std::vector<std::string_view>> split_top_level_args(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  size_t pos = 0;
  uint32_t level = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      pos = skip_text_literal(text, pos);
      continue;
    }
    // Quoted sheet names may contain commas and brackets, so they are stepped over whole.
    if (c == '\'') {
      auto token = read_name_token(text, pos);
      if (!token) return std::nullopt;
      pos = token->end;
      continue;
    }
    if (c == '{') {
      const size_t close = text.find('}', pos);
      if (close == std::string_view::npos) return std::nullopt;
      pos = close + 1;
      continue;
    }
    if (c == '(' || c == '[') {
      ++level;
    } else if (c == ')' || c == ']') {
      if (level == 0) return std::nullopt;
      --level;
    } else if (c == ',' && level == 0) {
      // Only a comma outside all brackets splits: "SUM(A1,B1),C1" gives "SUM(A1,B1)" and "C1".
      pieces.push_back(text.substr(start, pos - start));
      start = pos + 1;
    }
    ++pos;
  }
  if (level > 0) return std::nullopt;
  // The last piece has no comma after it and is added here.
  pieces.push_back(text.substr(start));
  return pieces;
}

// Sets the "=" aside, remaps each top-level piece and joins the results with the same commas. The
// output is all or nothing: one refused piece discards the pieces already rewritten.
RemapResult remap_formula_text(std::string_view text, const StructuralShift& shift, const ReferenceTest& test,
                               bool no_home_sheet, const NameSet& names) {
  const bool equals = text.starts_with('=');
  if (equals) text.remove_prefix(1);
  auto pieces = split_top_level_args(text);
  if (!pieces) return {RemapVerdict::Unsafe, {}};
  std::vector<std::string> out;
  out.reserve(pieces->size());
  bool changed = false;
  for (std::string_view piece : *pieces) {
    PieceResult result = remap_piece(piece, shift, test, no_home_sheet, names);
    if (result.verdict == RemapVerdict::Rewritten) {
      changed = true;
      out.push_back(std::move(result.text));
    } else if (result.verdict == RemapVerdict::Unchanged) {
      // An unchanged piece is copied with its own blanks, so a rewrite elsewhere in the text does
      // not disturb it.
      out.emplace_back(piece);
    } else {
      return {result.verdict, {}};
    }
  }
  if (!changed) return {RemapVerdict::Unchanged, {}};
  std::string joined = equals ? "=" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined += out[i];
  }
  return {RemapVerdict::Rewritten, std::move(joined)};
}
}  // namespace cmx::ops
