// Cell formulas rewritten for inserted or deleted rows and columns, the texts
// of a column filled down by one pattern; formula_text_rewrite.cpp rewrites
// the texts of chart series and defined names.
#include "ops/formula_rewrite.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/hash_tables.h"
#include "formula/text/parser.h"
#include "formula/text/printer.h"
#include "model/address.h"
#include "ops/expr_search.h"
#include "ops/sheet_qualifiers.h"
#include "ops/table_follow.h"

namespace cmx::ops {

namespace {

using formula::Expr;
using formula::ExprPtr;
namespace node = formula::node;

bool holds_table_ref(const Expr& expr) {
  return any_node(expr, [](const Expr& e) { return e.kind() == Expr::Kind::TableRef; });
}

// Parsed trees by formula text for one call, the oldest dropped first.
class ParseCache {
 public:
  Result<ExprPtr, formula::FormulaError> parse(std::string_view text) {
    if (auto it = trees_.find(absl::string_view(text.data(), text.size())); it != trees_.end()) return it->second;
    auto parsed = formula::parse_formula(text);
    if (!parsed) return parsed;
    if (order_.size() == kCapacity) {
      trees_.erase(order_.front());
      order_.pop_front();
    }
    order_.emplace_back(text);
    trees_.emplace(order_.back(), *parsed);
    return parsed;
  }

 private:
  static constexpr size_t kCapacity = 1024;
  cmx::FlatHashMap<std::string, ExprPtr> trees_;
  std::deque<std::string> order_;
};

// A row or column edit rewrites alike the formula texts that differ only in
// the rows of their cell references, each the same distance from its cell's
// row, where every such row lands on the same side of a row edit: the first
// such text takes the whole road (parsed, shifted, printed, parsed again) and
// its outcome, checked to have moved each row as the edit moves it, serves
// the others with their own rows. A column of formulas filled down is one
// text for this. Columns are part of the pattern as written, so a column edit
// treats them alike. A reference qualified by a bare sheet name moves only
// when that sheet is the edited one, and an unqualified one only on the
// edited sheet: the formulas of a schedule that read another sheet's table
// share their rewrite too. Texts with quoted or spanning sheet names, quotes,
// brackets, errors, arrays or rows the edit deletes or pushes off the grid
// take the whole road.
class RowPatterns {
 public:
  struct Slot {
    size_t begin = 0;  // the row's digits in the text
    size_t end = 0;
    uint32_t row = 0;  // 1-based, as written
    bool absolute = false;
    bool moves = true;  // on the edited sheet
  };

  RowPatterns(const StructuralShift& shift, const ShiftContext& context) : shift_(shift), context_(context) {}

  // The pattern key of `text` in a cell of 0-based row `cell_row` on sheet
  // `home`, with its slots; false when the text takes the whole road.
  bool key(std::string_view text, uint32_t home, uint32_t cell_row, std::string& out, std::vector<Slot>& slots) const {
    if (!scan(text, home, slots)) return false;
    out.clear();
    // Unqualified references, columns and whole ones too, move only on the
    // edited sheet.
    out.push_back(home == context_.edited ? 'e' : 'o');
    size_t from = 0;
    uint32_t previous = 0;
    for (const Slot& slot : slots) {
      if (!moved(slot)) return false;
      out.append(text.substr(from, slot.begin - from));
      out.push_back('\x01');
      // The parser puts a range's bounds in order, so the order of
      // neighbouring rows belongs to the pattern.
      out.push_back(slot.row < previous ? '<' : slot.row == previous ? '=' : '>');
      previous = slot.row;
      out.push_back(*moved(slot) != slot.row ? 'm' : 's');
      const int64_t written = slot.absolute ? int64_t{slot.row} : int64_t{slot.row} - int64_t{cell_row};
      out.push_back(slot.absolute ? 'a' : 'r');
      out.append(std::to_string(written));
      out.push_back('\x02');
      from = slot.end;
    }
    out.append(text.substr(from));
    return true;
  }

  // The rewritten text for `slots` from the pattern under `key`: none when
  // there is no pattern; an empty string when the text stays as it is.
  std::optional<std::string> apply(const std::string& key, const std::vector<Slot>& slots) const {
    const auto found = patterns_.find(key);
    if (found == patterns_.end()) return std::nullopt;
    const std::vector<std::string>& pieces = found->second;
    if (pieces.empty()) return std::string();
    std::string out = pieces[0];
    for (size_t i = 0; i < slots.size(); ++i) {
      out.append(std::to_string(*moved(slots[i])));
      out.append(pieces[i + 1]);
    }
    return out;
  }

  // Keeps what the whole road gave for a text with `slots`: `printed`, or
  // none when the text stayed; a printed text whose rows are not the moved
  // rows, one for one, gives no pattern.
  void learn(std::string key, uint32_t home, const std::vector<Slot>& slots,
             const std::optional<std::string>& printed) {
    if (patterns_.size() >= kCapacity) return;
    std::vector<std::string> pieces;
    if (printed) {
      std::vector<Slot> out;
      if (!scan(*printed, home, out) || out.size() != slots.size()) return;
      size_t from = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].absolute != slots[i].absolute || out[i].moves != slots[i].moves ||
            out[i].row != *moved(slots[i])) {
          return;
        }
        pieces.emplace_back(printed->substr(from, out[i].begin - from));
        from = out[i].end;
      }
      pieces.emplace_back(printed->substr(from));
    }
    patterns_.emplace(std::move(key), std::move(pieces));
  }

 private:
  static constexpr size_t kCapacity = 4096;

  std::optional<uint32_t> moved(const Slot& slot) const { return slot.moves ? moved_row(slot.row) : slot.row; }

  // The 1-based row after the edit (a column edit leaves it); none when
  // deleted or pushed off the grid.
  std::optional<uint32_t> moved_row(uint32_t row) const {
    if (!shifts_rows(shift_.kind)) return row;
    const uint64_t index = row - 1;
    if (is_insert(shift_.kind)) {
      if (index < shift_.at) return row;
      if (index + shift_.count >= model::MAX_ROWS) return std::nullopt;
      return static_cast<uint32_t>(row + shift_.count);
    }
    if (index < shift_.at) return row;
    if (index < uint64_t{shift_.at} + shift_.count) return std::nullopt;
    return static_cast<uint32_t>(row - shift_.count);
  }

  static bool word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' || c == '_' ||
           c == '.';
  }

  // The cell references of a text of words, operators and bare sheet
  // qualifiers alone, each marked with whether it is on the edited sheet
  // (the text sits on sheet `home`); false for anything else.
  bool scan(std::string_view text, uint32_t home, std::vector<Slot>& slots) const {
    slots.clear();
    size_t pos = 0;
    // The sheet of the reference being read: a qualifier holds for the
    // reference after it and for the second corner of its range.
    std::optional<uint32_t> qualified;
    bool range_corner = false;
    while (pos < text.size()) {
      const char c = text[pos];
      if (!word_char(c)) {
        if (std::string_view("=+-*/^&<>%(),:; ").find(c) == std::string_view::npos) return false;
        range_corner = c == ':' && qualified.has_value();
        if (!range_corner) qualified.reset();
        ++pos;
        continue;
      }
      size_t end = pos;
      while (end < text.size() && word_char(text[end])) ++end;
      if (end < text.size() && text[end] == '!') {
        // A span (First:Last!) or a name no sheet holds takes the whole road.
        if (pos > 0 && text[pos - 1] == ':') return false;
        qualified = find_sheet(context_, text.substr(pos, end - pos));
        if (!qualified) return false;
        pos = end + 1;
        continue;
      }
      const bool call = end < text.size() && text[end] == '(';
      if (!call) {
        if (auto slot = cell_reference(text, pos, end)) {
          slot->moves = (qualified ? *qualified : home) == context_.edited;
          slots.push_back(*slot);
        }
      }
      if (!range_corner && !(end < text.size() && text[end] == ':')) qualified.reset();
      range_corner = false;
      pos = end;
    }
    return true;
  }

  // [begin, end) as $?letters{1,3}$?digits, within the grid, no leading zero.
  static std::optional<Slot> cell_reference(std::string_view text, size_t begin, size_t end) {
    size_t pos = begin;
    if (text[pos] == '$') ++pos;
    uint32_t column = 0;
    const size_t letters = pos;
    while (pos < end && ((text[pos] >= 'A' && text[pos] <= 'Z') || (text[pos] >= 'a' && text[pos] <= 'z'))) {
      column = column * 26 + static_cast<uint32_t>((text[pos] | 0x20) - 'a' + 1);
      ++pos;
    }
    if (pos == letters || pos - letters > 3 || column > model::MAX_COLS) return std::nullopt;
    Slot slot;
    if (pos < end && text[pos] == '$') {
      slot.absolute = true;
      ++pos;
    }
    slot.begin = pos;
    if (pos == end || text[pos] == '0' || end - pos > 7) return std::nullopt;
    uint32_t row = 0;
    for (; pos < end; ++pos) {
      if (text[pos] < '0' || text[pos] > '9') return std::nullopt;
      row = row * 10 + static_cast<uint32_t>(text[pos] - '0');
    }
    if (row > model::MAX_ROWS) return std::nullopt;
    slot.end = end;
    slot.row = row;
    return slot;
  }

  StructuralShift shift_;
  const ShiftContext& context_;
  cmx::FlatHashMap<std::string, std::vector<std::string>> patterns_;
};

// False when a row edit cannot move any reference of `text`: every row
// number written in it lies before the edit. Saves parsing the many formulas
// above an insertion or deletion.
bool may_reach_rows(std::string_view text, const StructuralShift& shift) {
  if (!shifts_rows(shift.kind) || text.find('[') != std::string_view::npos) return true;
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      pos = skip_text_literal(text, pos);
      continue;
    }
    if (c < '0' || c > '9') {
      ++pos;
      continue;
    }
    uint64_t number = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(text[pos] - '0'), uint64_t{1} << 40);
      ++pos;
    }
    // Row number n is row index n - 1, which moves when it is at or after `at`.
    if (number > shift.at) return true;
  }
  return false;
}

// `text` with each sheet-qualified error (Two!#REF!, 'Q 1'!#REF!, as a
// file keeps a reference whose cells were deleted) written as the bare
// error it evaluates to; none when there is none.
std::optional<std::string> without_qualified_errors(std::string_view text) {
  constexpr std::string_view kMark = "!#REF!";
  if (text.find(kMark) == std::string_view::npos) return std::nullopt;
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at + kMark.size())) {
    size_t start = at;
    if (start > 0 && text[start - 1] == '\'') {
      // Back to the opening quote; a doubled quote stands for one.
      size_t pos = start - 1;
      while (pos > 0) {
        --pos;
        if (text[pos] != '\'') continue;
        if (pos > 0 && text[pos - 1] == '\'') {
          --pos;
          continue;
        }
        break;
      }
      start = pos;
    } else {
      while (start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '_' ||
                           text[start - 1] == '.' || text[start - 1] == ':' ||
                           static_cast<unsigned char>(text[start - 1]) >= 0x80)) {
        --start;
      }
    }
    if (start < from) continue;
    out.append(text.substr(from, start - from));
    out.append("#REF!");
    from = at + kMark.size();
  }
  out.append(text.substr(from));
  return out;
}

// Whether text the parser cannot read may name a cell of its own sheet: a
// cell reference, or a whole-row or whole-column bound, not after a sheet
// qualifier's "!". Errs on the side of yes.
bool may_read_own_sheet(std::string_view text) {
  auto word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '$' || c == '_' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      pos = skip_text_literal(text, pos);
      continue;
    }
    if (c == '\'' || c == '[') {
      // A quoted sheet name, or a workbook or table bracket: read on past it.
      const size_t close = text.find(c == '[' ? ']' : '\'', pos + 1);
      if (close == std::string_view::npos) return true;
      pos = close + 1;
      continue;
    }
    if (!word_char(c)) {
      ++pos;
      continue;
    }
    const size_t start = pos;
    while (pos < text.size() && word_char(text[pos])) ++pos;
    const std::string_view word = text.substr(start, pos - start);
    const bool qualified = start > 0 && text[start - 1] == '!';
    const bool call = pos < text.size() && text[pos] == '(';
    if (qualified || call || (pos < text.size() && text[pos] == '!')) continue;
    if (pos < text.size() && text[pos] == ':') {
      // The first sheet of a span, Two:Three!A1.
      size_t next = pos + 1;
      while (next < text.size() && word_char(text[next])) ++next;
      if (next < text.size() && text[next] == '!') {
        pos = next + 1;
        continue;
      }
    }
    std::string bare;
    for (const char ch : word) {
      if (ch != '$') bare.push_back(ch);
    }
    if (model::parse_cell_ref_any_case(bare)) return true;
    const bool beside_colon = (start > 0 && text[start - 1] == ':') || (pos < text.size() && text[pos] == ':');
    const bool line = !bare.empty() && bare.size() <= 7 &&
                      (std::all_of(bare.begin(), bare.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }) ||
                       (bare.size() <= 3 && std::all_of(bare.begin(), bare.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); })));
    if (beside_colon && line) return true;
  }
  return false;
}

// The reference written at `pos` after a qualifier, up to the next
// operator: one cell, a range of cells, whole columns or whole rows.
struct WrittenRef {
  enum class Kind { Cells, Columns, Rows } kind = Kind::Cells;
  uint32_t first_row = 0, last_row = 0;  // 1-based, as written
  uint32_t first_col = 0, last_col = 0;  // 1-based
};

std::optional<WrittenRef> read_written_ref(std::string_view text, size_t pos) {
  WrittenRef ref;
  std::optional<WrittenRef::Kind> kind;
  for (int part = 0; part < 2; ++part) {
    if (pos < text.size() && text[pos] == '$') ++pos;
    uint32_t col = 0;
    size_t letters = 0;
    while (pos < text.size() && ((text[pos] >= 'A' && text[pos] <= 'Z') || (text[pos] >= 'a' && text[pos] <= 'z'))) {
      if (++letters > 3) return std::nullopt;
      col = col * 26 + static_cast<uint32_t>((text[pos] | 0x20) - 'a' + 1);
      ++pos;
    }
    if (pos < text.size() && text[pos] == '$') {
      if (letters == 0) return std::nullopt;
      ++pos;
    }
    uint32_t row = 0;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits > 7) return std::nullopt;
      row = row * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
    }
    if ((letters == 0 && digits == 0) || col > model::MAX_COLS || row > model::MAX_ROWS ||
        (digits != 0 && row == 0)) {
      return std::nullopt;
    }
    const WrittenRef::Kind here = letters == 0   ? WrittenRef::Kind::Rows
                                  : digits == 0 ? WrittenRef::Kind::Columns
                                                : WrittenRef::Kind::Cells;
    if (kind && *kind != here) return std::nullopt;
    kind = here;
    if (part == 0) {
      ref.first_row = ref.last_row = row;
      ref.first_col = ref.last_col = col;
      if (pos >= text.size() || text[pos] != ':') {
        // A lone column or row is a name, not a reference.
        if (here != WrittenRef::Kind::Cells) return std::nullopt;
        break;
      }
      ++pos;
    } else {
      ref.last_row = row;
      ref.last_col = col;
    }
  }
  ref.kind = *kind;
  // An operator or the end must follow; anything else (another qualifier, a
  // call, a third corner, a structured reference) takes the whole road.
  const size_t next = skip_blanks(text, pos);
  if (next < text.size() && std::string_view(",);=+-*/^&<>%}").find(text[next]) == std::string_view::npos) {
    return std::nullopt;
  }
  return ref;
}

// True when `text`, a formula on another sheet than the edited one, makes
// no reference into the edited sheet that the edit moves: each names that
// sheet alone, and is whole columns under a row edit, whole rows under a
// column edit, or cells before the edit. A whole-column SUMIFS keeps its
// parsed form and its text through any row edit. False when unsure.
bool references_to_edited_sheet_stay(std::string_view text, const ShiftContext& context,
                                     const StructuralShift& shift) {
  const bool rows = shifts_rows(shift.kind);
  for (const QualifierMention& mention : scan_sheet_qualifiers(text)) {
    if (!mention.qualifier) continue;
    if (mention.external) return false;
    const std::optional<uint32_t> first = find_sheet(context, mention.first);
    const std::optional<uint32_t> last = find_sheet(context, mention.last);
    if (!first || !last || *first != *last) {
      if (same_sheet_name(mention.first, context.edited_name) || same_sheet_name(mention.last, context.edited_name)) {
        return false;
      }
      if (first && last && std::min(*first, *last) <= context.edited && context.edited <= std::max(*first, *last)) {
        return false;
      }
      continue;
    }
    if (*first != context.edited) continue;
    const std::optional<WrittenRef> ref = read_written_ref(text, mention.bang + 1);
    if (!ref) return false;
    if (rows) {
      if (ref->kind == WrittenRef::Kind::Columns) continue;
      if (std::max(ref->first_row, ref->last_row) > shift.at) return false;
    } else {
      if (ref->kind == WrittenRef::Kind::Rows) continue;
      if (std::max(ref->first_col, ref->last_col) > shift.at) return false;
    }
  }
  return true;
}

}  // namespace

Result<std::vector<SetCell>, OpsError> remap_cell_formulas_for_structural_op(model::WorkbookModel& model,
                                                                             SheetId sheet,
                                                                             const StructuralShift& shift) {
  const ShiftContext context = make_shift_context(model, sheet);
  ParseCache cache;
  RowPatterns patterns(shift, context);
  std::string key_text;
  std::vector<RowPatterns::Slot> slots;
  std::vector<SetCell> restores;
  std::vector<SharedString> texts;
  // Only formula texts change below, so the records stay where they are.
  std::vector<model::SheetCell*> targets;
  std::string scratch;
  const LostTableRefs lost{model.tables, sheet, &shift, {}};
  // Whether a structured reference may break: the edit takes a table or deletes a table's column.
  const bool breaks_table_refs = edit_breaks_table_refs(model.tables, sheet, shift);
  for (uint32_t s = 0; s < model.sheets.size(); ++s) {
    const ReferenceTest test = [&context, s](const std::optional<std::string>& qualifier) {
      return sheet_ref_touches_edited_sheet(qualifier, s, context);
    };
    for (auto& [key, cell] : model.sheets[s].cells) {
      if (!cell.formula) continue;
      const model::CellRef ref{key.row, key.col, false, false};
      auto refuse = [&] { return unexpected(OpsError::formula_not_rewritable(s, model.sheets[s].name, ref)); };
      // Rendered into one buffer for the walk: most texts are only read.
      const std::string_view text = cell.formula.view_in(scratch);
      // A formula that names no sheet refers to its own sheet only, but for
      // a structured reference, whose table may stand on any sheet.
      const bool names_sheets = text.find('!') != std::string_view::npos;
      const bool may_name_tables = !model.tables.empty() && text.find('[') != std::string_view::npos;
      if (s != sheet && !names_sheets && !may_name_tables) continue;
      if (!may_reach_rows(text, shift)) continue;
      if (s != sheet && !may_name_tables && references_to_edited_sheet_stay(text, context, shift)) continue;
      const bool patterned = patterns.key(text, s, key.row, key_text, slots);
      // A text the patterns read names known sheets alone, none in a span.
      if (names_sheets && !patterned && has_unresolvable_span_on_sheet(text, context)) return refuse();
      std::optional<std::string> known;
      if (patterned) known = patterns.apply(key_text, slots);
      std::string printed;
      if (known) {
        if (known->empty()) continue;
        printed = std::move(*known);
      } else {
        auto parsed = cache.parse(text);
        if (!parsed) {
          // A reference already broken has nothing to move.
          if (auto repaired = without_qualified_errors(text)) parsed = cache.parse(*repaired);
        }
        if (!parsed) {
          // Text the engine cannot read holds back only the edits of the
          // sheets it may read: one it names, or its own where it names cells
          // without a sheet.
          if (!mentions_sheet(text, context) && (s != sheet || !may_read_own_sheet(text))) continue;
          return refuse();
        }
        bool changed = false;
        ExprPtr shifted = shift_expr_refs(*parsed, shift, test, changed);
        // A structured reference names its table, which follows the edit by
        // itself; only a column the edit deletes, or the table's going, breaks it.
        if (breaks_table_refs && holds_table_ref(**parsed)) {
          shifted = break_lost_table_refs(shifted, lost, s, key.row, key.col, changed);
        }
        if (!changed) {
          if (patterned) patterns.learn(std::move(key_text), s, slots, std::nullopt);
          continue;
        }
        printed = formula::expr_to_formula(*shifted);
        if (!formula::parse_formula(printed)) return refuse();
        if (patterned) patterns.learn(std::move(key_text), s, slots, printed);
      }
      restores.push_back(SetCell{cell, CellAddress{s, ref}});
      texts.emplace_back(printed);
      targets.push_back(&cell);
    }
  }
  for (size_t i = 0; i < targets.size(); ++i) targets[i]->formula = std::move(texts[i]);
  return restores;
}

}  // namespace cmx::ops
