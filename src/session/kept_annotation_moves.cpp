// Kept conditional formats, validations, comments and their drawings rewritten for
// the rows, columns and sheet names that moved since the read.
#include "session/kept_annotation_moves.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "formula/text/parser.h"
#include "formula/text/printer.h"
#include "model/address.h"
#include "model/move_lookup.h"
#include "ops/ref_shift.h"
#include "ops/sheet_qualifiers.h"
#include "opc/attribute_pair.h"
#include "opc/package_archive.h"
#include "opc/part_names.h"
#include "opc/relationships.h"
#include "reader/shared_formulas.h"
#include "xml/pull_reader.h"
#include "xml/text_escaping.h"

namespace cmx::session {
// Named rather than anonymous: a unity build joins this file with others
// that have helpers of the same names.
namespace kept_moves {

// A rewritten formula is far shorter than this; a longer one is left as read.
constexpr uint64_t kMaxFollowedFormulaBytes = 1 << 20;

std::string attribute_of(const xml::XmlPullReader& reader, std::string_view local) {
  std::string scratch;
  const xml::XmlAttribute* attr = reader.find_attribute(local);
  if (attr == nullptr) return {};
  return std::string(xml::XmlPullReader::attribute_value(*attr, scratch));
}

// `tag` (one start tag as written) with the value of its unprefixed
// attribute `name` replaced; as it was when the tag has none. The values
// written here are ranges and counts, which need no escaping.
std::string with_raw_attribute(std::string_view tag, std::string_view name, std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    if (at == 0 || !blank(tag[at - 1])) continue;
    size_t eq = at + name.size();
    while (eq < tag.size() && blank(tag[eq])) ++eq;
    if (eq >= tag.size() || tag[eq] != '=') continue;
    size_t quote = eq + 1;
    while (quote < tag.size() && blank(tag[quote])) ++quote;
    if (quote >= tag.size() || (tag[quote] != '"' && tag[quote] != '\'')) continue;
    const size_t close = tag.find(tag[quote], quote + 1);
    if (close == std::string_view::npos) break;
    return std::string(tag.substr(0, quote + 1)) + std::string(value) + std::string(tag.substr(close));
  }
  return std::string(tag);
}

std::string rels_beside(std::string_view part_name) {
  const size_t slash = part_name.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part_name) + ".rels";
  return std::string(part_name.substr(0, slash)) + "/_rels/" + std::string(part_name.substr(slash + 1)) + ".rels";
}

// The current span of the source lines lo..hi that survive: from where the
// first survivor sits to where the last does, so lines inserted between
// them widen it; none when every line was deleted.
std::optional<std::pair<uint32_t, uint32_t>> follow_span(std::span<const model::IndexRun> runs, uint32_t lo,
                                                         uint32_t hi) {
  std::optional<std::pair<uint32_t, uint32_t>> out;
  for (const model::IndexRun& run : runs) {
    const uint64_t run_end = uint64_t{run.source_start} + run.len;  // one past
    if (run_end <= lo || run.source_start > hi) continue;
    const uint32_t first = std::max(lo, run.source_start);
    const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(hi, run_end - 1));
    if (!out) out.emplace(run.current_start + (first - run.source_start), 0);
    out->second = run.current_start + (last - run.source_start);
  }
  return out;
}

// The first source line of lo..hi that survives.
std::optional<uint32_t> first_survivor(std::span<const model::IndexRun> runs, uint32_t lo, uint32_t hi) {
  for (const model::IndexRun& run : runs) {
    const uint64_t run_end = uint64_t{run.source_start} + run.len;
    if (run_end <= lo || run.source_start > hi) continue;
    return std::max(lo, run.source_start);
  }
  return std::nullopt;
}

// The shifts that take a sheet's source lines where its move map has them:
// the deleted bands bottom-up, then the inserted ones top-down, so each
// shift's position is right when it is applied. Lines past the grid's end
// that a deletion leaves blank are no insertion.
void add_axis_shifts(std::span<const model::IndexRun> runs, bool rows, uint32_t bound,
                     std::vector<ops::StructuralShift>& out) {
  const model::StructuralKind del = rows ? model::StructuralKind::DeleteRows : model::StructuralKind::DeleteColumns;
  const model::StructuralKind ins = rows ? model::StructuralKind::InsertRows : model::StructuralKind::InsertColumns;
  std::vector<ops::StructuralShift> deleted;
  uint64_t next = 0;
  for (const model::IndexRun& run : runs) {
    if (run.source_start > next) {
      deleted.push_back({del, static_cast<uint32_t>(next), static_cast<uint32_t>(run.source_start - next)});
    }
    next = uint64_t{run.source_start} + run.len;
  }
  if (next < bound) deleted.push_back({del, static_cast<uint32_t>(next), static_cast<uint32_t>(bound - next)});
  out.insert(out.end(), deleted.rbegin(), deleted.rend());
  next = 0;
  for (const model::IndexRun& run : runs) {
    if (run.current_start > next) {
      out.push_back({ins, static_cast<uint32_t>(next), static_cast<uint32_t>(run.current_start - next)});
    }
    next = uint64_t{run.current_start} + run.len;
  }
}

class Follower {
 public:
  Follower(const reader::SourcePackage& source, const model::WorkbookModel& model,
           std::span<const model::SheetOrigin> origins, std::span<const std::optional<model::SheetMoveMap>> maps) {
    const size_t count = source.sheets.size();
    names_.resize(count);
    current_.resize(count);
    maps_.resize(count, nullptr);
    shifts_.resize(count);
    for (size_t idx = 0; idx < count; ++idx) {
      const opc::AttributePair* name = opc::first_with_local_name(source.sheets[idx].start_tag, "name");
      names_[idx] = name != nullptr ? name->value : std::string();
    }
    std::vector<bool> kept(count, false);
    for (size_t idx = 0; idx < origins.size() && idx < model.sheets.size(); ++idx) {
      if (origins[idx].from_source() && origins[idx].source_index < count) kept[origins[idx].source_index] = true;
    }
    // A removed sheet takes every cell a reference to it could read: such a
    // reference reads #REF!, as a cell formula's does.
    for (size_t src = 0; src < count; ++src) {
      if (kept[src]) continue;
      shifts_[src].push_back({model::StructuralKind::DeleteRows, 0, model::MAX_ROWS});
      shifts_[src].push_back({model::StructuralKind::DeleteColumns, 0, model::MAX_COLS});
      removed_ = true;
    }
    for (size_t idx = 0; idx < origins.size() && idx < model.sheets.size(); ++idx) {
      if (!origins[idx].from_source() || origins[idx].source_index >= count) continue;
      const uint32_t src = origins[idx].source_index;
      current_[src] = idx;
      if (model.sheets[idx].name != names_[src]) renames_.emplace_back(names_[src], model.sheets[idx].name);
      if (idx < maps.size() && maps[idx] && *maps[idx] != model::identity_move_map()) {
        maps_[src] = &*maps[idx];
        add_axis_shifts(maps_[src]->rows, true, model::MAX_ROWS, shifts_[src]);
        add_axis_shifts(maps_[src]->cols, false, model::MAX_COLS, shifts_[src]);
      }
    }
  }

  bool anything_moved() const {
    if (!renames_.empty() || removed_) return true;
    return std::any_of(maps_.begin(), maps_.end(), [](const model::SheetMoveMap* map) { return map != nullptr; });
  }

  std::optional<size_t> current_of(uint32_t src) const { return current_[src]; }
  bool moves(uint32_t src) const { return maps_[src] != nullptr; }

  // Where a range of source sheet `src` sits now, clipped to what survives.
  std::optional<model::CellRange> follow_range(uint32_t src, const model::CellRange& range) const {
    if (maps_[src] == nullptr) return range;
    const auto rows = follow_span(maps_[src]->rows, range.start.row, range.end.row);
    const auto cols = follow_span(maps_[src]->cols, range.start.col, range.end.col);
    if (!rows || !cols) return std::nullopt;
    return model::CellRange{{rows->first, cols->first, range.start.abs_row, range.start.abs_col},
                            {rows->second, cols->second, range.end.abs_row, range.end.abs_col}};
  }

  // The source cell of `range` whose place the range's top-left now holds.
  std::optional<model::CellKey> surviving_corner(uint32_t src, const model::CellRange& range) const {
    if (maps_[src] == nullptr) return model::CellKey{range.start.row, range.start.col};
    const auto row = first_survivor(maps_[src]->rows, range.start.row, range.end.row);
    const auto col = first_survivor(maps_[src]->cols, range.start.col, range.end.col);
    if (!row || !col) return std::nullopt;
    return model::CellKey{*row, *col};
  }

  // A formula of a part on source sheet `home`, written for the cell
  // `anchor` and now for the one at `anchor` + offset before the moves:
  // relative references moved by the offset, then every reference through
  // the shifts of the sheet it reads, then sheet names renamed. None when
  // it stays as written, or does not read.
  std::optional<std::string> follow_formula(std::string_view text, uint32_t home, int64_t row_offset,
                                            int64_t col_offset) const {
    std::string out(text);
    if (row_offset != 0 || col_offset != 0) {
      auto moved = reader::translate_shared_formula(text, row_offset, col_offset, kMaxFollowedFormulaBytes);
      if (!moved) return std::nullopt;
      out = std::move(moved.value());
    }
    bool any_shift = false;
    for (const auto& shifts : shifts_) any_shift = any_shift || !shifts.empty();
    if (any_shift) {
      auto tree = formula::parse_formula(out);
      if (!tree) return std::nullopt;
      formula::ExprPtr expr = std::move(tree.value());
      bool changed = false;
      for (size_t src = 0; src < shifts_.size(); ++src) {
        if (shifts_[src].empty()) continue;
        const ops::ReferenceTest test = [&](const std::optional<std::string>& qualifier) {
          if (!qualifier) return src == home;
          return ops::same_sheet_name(*qualifier, names_[src]);
        };
        for (const ops::StructuralShift& shift : shifts_[src]) expr = ops::shift_expr_refs(expr, shift, test, changed);
      }
      if (changed) out = formula::expr_to_formula(*expr);
    }
    // Through placeholders first, so that names swapped between two sheets
    // do not run into each other.
    for (size_t idx = 0; idx < renames_.size(); ++idx) {
      out = ops::rename_sheet_in_formula_text(out, renames_[idx].first, "cmx_renamed_" + std::to_string(idx)).text;
    }
    for (size_t idx = 0; idx < renames_.size(); ++idx) {
      out = ops::rename_sheet_in_formula_text(out, "cmx_renamed_" + std::to_string(idx), renames_[idx].second).text;
    }
    if (out == text) return std::nullopt;
    return out;
  }

  // One conditionalFormatting element, or the dataValidations element with
  // its validations: none when it stays as read, an empty optional inside
  // when every range it covers was deleted.
  std::optional<std::optional<std::string>> follow_ranged(std::string_view text, uint32_t home) const;

  // A comments or threaded comments part, noting where each comment went
  // (none: deleted) by its source cell.
  std::optional<std::string> follow_comments(std::string_view text, uint32_t home,
                                             std::map<model::CellKey, std::optional<model::CellKey>>& moved) const;

  const std::string& name(uint32_t src) const { return names_[src]; }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<size_t>> current_;
  std::vector<const model::SheetMoveMap*> maps_;
  std::vector<std::vector<ops::StructuralShift>> shifts_;
  std::vector<std::pair<std::string, std::string>> renames_;
  bool removed_ = false;
};

// "B5:B15 D2" as ranges; a piece that does not read is kept as written.
struct SqrefPiece {
  std::string text;
  std::optional<model::CellRange> range;
};

std::vector<SqrefPiece> sqref_pieces(std::string_view text) {
  std::vector<SqrefPiece> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t space = std::min(text.find(' ', at), text.size());
    if (space > at) {
      SqrefPiece piece{std::string(text.substr(at, space - at)), std::nullopt};
      if (auto range = model::parse_range(piece.text)) piece.range = range.value();
      out.push_back(std::move(piece));
    }
    at = space + 1;
  }
  return out;
}

// The holder of a sqref (a conditional format or a validation) as it now
// reads: its new sqref (empty: all deleted) and the offset its formulas'
// relative references move by.
struct FollowedSqref {
  std::string sqref;
  bool changed = false;
  int64_t row_offset = 0;
  int64_t col_offset = 0;
};

FollowedSqref follow_sqref(const Follower& follower, uint32_t home, std::string_view sqref) {
  FollowedSqref out;
  std::optional<model::CellKey> anchor;
  bool anchored = false;
  for (const SqrefPiece& piece : sqref_pieces(sqref)) {
    std::string text = piece.text;
    if (piece.range) {
      if (!anchor) anchor = model::CellKey{piece.range->start.row, piece.range->start.col};
      const std::optional<model::CellRange> moved = follower.follow_range(home, *piece.range);
      if (!moved) {
        out.changed = true;
        continue;
      }
      if (!anchored) {
        anchored = true;
        if (const auto corner = follower.surviving_corner(home, *piece.range)) {
          out.row_offset = int64_t{corner->row} - int64_t{anchor->row};
          out.col_offset = int64_t{corner->col} - int64_t{anchor->col};
        }
      }
      if (*moved != *piece.range) {
        text = model::format_range(*moved);
        out.changed = true;
      }
    }
    if (!out.sqref.empty()) out.sqref.push_back(' ');
    out.sqref += text;
  }
  return out;
}

std::optional<std::optional<std::string>> Follower::follow_ranged(std::string_view text, uint32_t home) const {
  xml::XmlPullReader reader(text);
  std::string out;
  size_t copied = 0;
  bool changed = false;
  uint64_t dropped = 0;
  uint64_t kept = 0;
  std::optional<FollowedSqref> holder;  // the conditional format or validation read now
  size_t skip_depth = 0;                // inside a holder being dropped
  size_t depth = 0;
  std::optional<std::string> formula;   // the text of the formula being read
  size_t formula_start = 0;
  while (true) {
    auto event = reader.next();
    if (!event) return std::nullopt;
    if (*event == xml::XmlEvent::Eof) break;
    if (*event == xml::XmlEvent::StartTag || *event == xml::XmlEvent::EmptyTag) {
      const bool empty = *event == xml::XmlEvent::EmptyTag;
      if (!empty) ++depth;
      if (skip_depth != 0) continue;
      const std::string_view local = xml::local_name(reader.name());
      if (local == "conditionalFormatting" || local == "dataValidation") {
        FollowedSqref followed = follow_sqref(*this, home, attribute_of(reader, "sqref"));
        if (followed.sqref.empty()) {
          // Every cell it covered is gone: so is it.
          out.append(text.substr(copied, reader.offset_before() - copied));
          changed = true;
          ++dropped;
          if (empty) {
            copied = reader.offset_after();
          } else {
            skip_depth = depth;
          }
          continue;
        }
        ++kept;
        if (followed.changed) {
          out.append(text.substr(copied, reader.offset_before() - copied));
          out += with_raw_attribute(text.substr(reader.offset_before(), reader.offset_after() - reader.offset_before()),
                                    "sqref", followed.sqref);
          copied = reader.offset_after();
          changed = true;
        }
        holder = std::move(followed);
      } else if (holder && !empty && (local == "formula" || local == "formula1" || local == "formula2")) {
        formula.emplace();
        formula_start = reader.offset_after();
      }
    } else if (*event == xml::XmlEvent::EndTag) {
      if (skip_depth != 0) {
        if (depth == skip_depth) {
          skip_depth = 0;
          copied = reader.offset_after();
        }
        --depth;
        continue;
      }
      --depth;
      const std::string_view local = xml::local_name(reader.name());
      if (formula) {
        if (auto followed = follow_formula(*formula, home, holder->row_offset, holder->col_offset)) {
          if (auto escaped = xml::escape_xml(*followed)) {
            out.append(text.substr(copied, formula_start - copied));
            out += *escaped;
            copied = reader.offset_before();
            changed = true;
          }
        }
        formula.reset();
      } else if (local == "conditionalFormatting" || local == "dataValidation") {
        holder.reset();
      }
    } else if (formula && skip_depth == 0 && (*event == xml::XmlEvent::Text || *event == xml::XmlEvent::CData)) {
      reader.append_text(*formula);
    }
  }
  if (!changed) return std::nullopt;
  if (kept == 0) return std::optional<std::string>();
  out.append(text.substr(copied));
  if (dropped != 0 && xml::local_name(std::string_view(out).substr(1, out.find_first_of(" \t\r\n/>") - 1)) ==
                          "dataValidations") {
    const size_t tag_end = out.find('>');
    out = with_raw_attribute(std::string_view(out).substr(0, tag_end + 1), "count", std::to_string(kept)) +
          out.substr(tag_end + 1);
  }
  return std::optional<std::string>(std::move(out));
}

std::optional<std::string> Follower::follow_comments(
    std::string_view text, uint32_t home, std::map<model::CellKey, std::optional<model::CellKey>>& moved) const {
  xml::XmlPullReader reader(text);
  std::string out;
  size_t copied = 0;
  bool changed = false;
  size_t skip_depth = 0;
  size_t depth = 0;
  while (true) {
    auto event = reader.next();
    if (!event) return std::nullopt;
    if (*event == xml::XmlEvent::Eof) break;
    if (*event == xml::XmlEvent::StartTag || *event == xml::XmlEvent::EmptyTag) {
      const bool empty = *event == xml::XmlEvent::EmptyTag;
      if (!empty) ++depth;
      if (skip_depth != 0) continue;
      const std::string_view local = xml::local_name(reader.name());
      if (local != "comment" && local != "threadedComment") continue;
      auto ref = model::parse_range(attribute_of(reader, "ref"));
      if (!ref) continue;
      const std::optional<model::CellRange> to = follow_range(home, ref.value());
      const model::CellKey from{ref.value().start.row, ref.value().start.col};
      if (!to) {
        moved[from] = std::nullopt;
        out.append(text.substr(copied, reader.offset_before() - copied));
        changed = true;
        if (empty) {
          copied = reader.offset_after();
        } else {
          skip_depth = depth;
        }
        continue;
      }
      if (*to == ref.value()) continue;
      moved[from] = model::CellKey{to->start.row, to->start.col};
      out.append(text.substr(copied, reader.offset_before() - copied));
      out += with_raw_attribute(text.substr(reader.offset_before(), reader.offset_after() - reader.offset_before()),
                                "ref", model::format_range(*to));
      copied = reader.offset_after();
      changed = true;
    } else if (*event == xml::XmlEvent::EndTag) {
      if (skip_depth != 0 && depth == skip_depth) {
        skip_depth = 0;
        copied = reader.offset_after();
      }
      --depth;
    }
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// ---- legacy drawings ----------------------------------------------------------

// The next element named `local` (any prefix) at or after `from`: where its
// start tag begins, where its content begins and ends, and where its end
// tag ends. VML is read as text: older files hold markup no XML reader takes.
struct TextElement {
  size_t start = 0;
  size_t content = 0;
  size_t content_end = 0;
  size_t end = 0;
};

std::optional<TextElement> find_text_element(std::string_view text, std::string_view local, size_t from,
                                             size_t limit) {
  auto name_at = [&](size_t at) {
    size_t stop = at;
    while (stop < limit && text[stop] != '>' && text[stop] != ' ' && text[stop] != '\t' && text[stop] != '\n' &&
           text[stop] != '\r' && text[stop] != '/') {
      ++stop;
    }
    return std::make_pair(text.substr(at, stop - at), stop);
  };
  for (size_t at = text.find('<', from); at != std::string_view::npos && at < limit; at = text.find('<', at + 1)) {
    if (at + 1 >= limit || text[at + 1] == '/') continue;
    const auto [name, stop] = name_at(at + 1);
    if (xml::local_name(name) != local) continue;
    const size_t open_end = text.find('>', stop);
    if (open_end == std::string_view::npos || open_end >= limit) return std::nullopt;
    TextElement element{at, open_end + 1, open_end + 1, open_end + 1};
    if (text[open_end - 1] == '/') return element;
    const std::string close = "</" + std::string(name);
    const size_t close_at = text.find(close, open_end + 1);
    if (close_at == std::string_view::npos || close_at >= limit) return std::nullopt;
    element.content_end = close_at;
    const size_t close_end = text.find('>', close_at);
    if (close_end == std::string_view::npos) return std::nullopt;
    element.end = close_end + 1;
    return element;
  }
  return std::nullopt;
}

std::optional<uint32_t> read_uint(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The note shapes of a legacy drawing moved with their comments: the cell
// they belong to, and their anchor by as many rows and columns; a shape
// whose comment was deleted goes with it.
std::optional<std::string> follow_note_shapes(std::string_view text,
                                              const std::map<model::CellKey, std::optional<model::CellKey>>& moved) {
  std::string out;
  size_t copied = 0;
  bool changed = false;
  size_t from = 0;
  while (auto shape = find_text_element(text, "shape", from, text.size())) {
    from = shape->end;
    const auto data = find_text_element(text, "ClientData", shape->content, shape->content_end);
    if (!data) continue;
    const auto row = find_text_element(text, "Row", data->content, data->content_end);
    const auto col = find_text_element(text, "Column", data->content, data->content_end);
    if (!row || !col) continue;
    const auto row_idx = read_uint(text.substr(row->content, row->content_end - row->content));
    const auto col_idx = read_uint(text.substr(col->content, col->content_end - col->content));
    if (!row_idx || !col_idx) continue;
    const auto it = moved.find(model::CellKey{*row_idx, *col_idx});
    if (it == moved.end()) continue;
    changed = true;
    out.append(text.substr(copied, shape->start - copied));
    copied = shape->end;
    if (!it->second) continue;  // deleted with its comment
    const int64_t drow = int64_t{it->second->row} - int64_t{*row_idx};
    const int64_t dcol = int64_t{it->second->col} - int64_t{*col_idx};
    // Pieces of the shape in order, with the numbers replaced.
    std::vector<std::pair<TextElement, std::string>> replaced;
    replaced.emplace_back(*row, std::to_string(it->second->row));
    replaced.emplace_back(*col, std::to_string(it->second->col));
    if (const auto anchor = find_text_element(text, "Anchor", data->content, data->content_end)) {
      std::string numbers(text.substr(anchor->content, anchor->content_end - anchor->content));
      std::vector<int64_t> values;
      bool ok = true;
      size_t at = 0;
      while (at <= numbers.size()) {
        const size_t comma = std::min(numbers.find(',', at), numbers.size());
        const auto value = read_uint(std::string_view(numbers).substr(at, comma - at));
        if (!value) {
          ok = false;
          break;
        }
        values.push_back(*value);
        at = comma + 1;
      }
      if (ok && values.size() == 8) {
        values[0] = std::max<int64_t>(0, values[0] + dcol);
        values[4] = std::max<int64_t>(0, values[4] + dcol);
        values[2] = std::max<int64_t>(0, values[2] + drow);
        values[6] = std::max<int64_t>(0, values[6] + drow);
        std::string joined;
        for (size_t idx = 0; idx < values.size(); ++idx) {
          if (idx != 0) joined += ", ";
          joined += std::to_string(values[idx]);
        }
        replaced.emplace_back(*anchor, std::move(joined));
      }
    }
    std::sort(replaced.begin(), replaced.end(),
              [](const auto& a, const auto& b) { return a.first.content < b.first.content; });
    size_t inner = shape->start;
    for (const auto& [element, value] : replaced) {
      out.append(text.substr(inner, element.content - inner));
      out += value;
      inner = element.content_end;
    }
    out.append(text.substr(inner, shape->end - inner));
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace kept_moves

writer::KeptPartRewrites follow_kept_annotations(const reader::SourcePackage& source, const model::WorkbookModel& model,
                                                 std::span<const model::SheetOrigin> origins,
                                                 std::span<const std::optional<model::SheetMoveMap>> move_maps) {
  using namespace kept_moves;
  writer::KeptPartRewrites out;
  const Follower follower(source, model, origins, move_maps);
  if (!follower.anything_moved()) return out;
  out.worksheet_edits.resize(model.sheets.size());
  for (uint32_t src = 0; src < source.sheets.size(); ++src) {
    const std::optional<size_t> current = follower.current_of(src);
    if (!current) continue;
    const reader::SourceSheet& sheet = source.sheets[src];
    std::vector<xml::TemplateEdit>& edits = out.worksheet_edits[*current];
    // The conditional formats are siblings: all of them in the place of the
    // first, should any change.
    std::string formats;
    bool formats_changed = false;
    for (const xml::PartTemplateChild& child : sheet.template_.children) {
      const std::string_view local = xml::local_name(child.name);
      if (local == "conditionalFormatting") {
        const auto followed = follower.follow_ranged(child.text, src);
        if (followed) {
          formats_changed = true;
          if (*followed) formats += **followed;
        } else {
          formats += child.text;
        }
      } else if (local == "dataValidations") {
        if (auto followed = follower.follow_ranged(child.text, src)) edits.push_back({"dataValidations", *followed});
      }
    }
    if (formats_changed) {
      edits.push_back({"conditionalFormatting",
                       formats.empty() ? std::nullopt : std::optional<std::string>(std::move(formats))});
    }
    if (!follower.moves(src)) continue;
    const std::optional<std::string_view> rels =
        opc::find_package_part(source.parts, kept_moves::rels_beside(sheet.part_name));
    if (!rels) continue;
    auto lists = reader::read_rels_attribute_lists(*rels);
    if (!lists) continue;
    const size_t slash = sheet.part_name.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : sheet.part_name.substr(0, slash);
    std::map<model::CellKey, std::optional<model::CellKey>> moved;
    std::vector<std::string> drawings;
    for (const opc::AttributeList& rel : *lists) {
      const opc::AttributePair* mode = opc::first_with_local_name(rel, "TargetMode");
      const opc::AttributePair* target = opc::first_with_local_name(rel, "Target");
      if (target == nullptr || (mode != nullptr && mode->value == "External")) continue;
      const std::string part = opc::resolve_relationship_target(folder, target->value);
      if (opc::relationship_type_is(rel, "vmlDrawing")) {
        drawings.push_back(part);
        continue;
      }
      if (!opc::relationship_type_is(rel, "comments") && !opc::relationship_type_is(rel, "threadedComment")) continue;
      const std::optional<std::string_view> bytes = opc::find_package_part(source.parts, part);
      if (!bytes) continue;
      if (auto followed = follower.follow_comments(*bytes, src, moved)) {
        out.parts.emplace_back(part, std::move(*followed));
      }
    }
    if (moved.empty()) continue;
    for (const std::string& part : drawings) {
      const std::optional<std::string_view> bytes = opc::find_package_part(source.parts, part);
      if (!bytes) continue;
      if (auto followed = kept_moves::follow_note_shapes(*bytes, moved)) {
        out.parts.emplace_back(part, std::move(*followed));
      }
    }
  }
  return out;
}

}  // namespace cmx::session
