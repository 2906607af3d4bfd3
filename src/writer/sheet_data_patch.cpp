// The sheetData patch: unchanged rows and cells copied byte for byte, changed ones written, moved ones renumbered.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "base/number_text.h"
#include "model/move_lookup.h"
#include "writer/cell_cursor.h"
#include "writer/key_set.h"
#include "writer/r_attribute_span.h"
#include "writer/sheet_data_scan.h"
#include "writer/touched_rows.h"
#include "xml/template_render.h"

namespace cmx::writer {

namespace {

using model::CellKey;

const model::SheetCell* cell_at(const model::SheetModel& sheet, CellKey key) {
  const auto found = sheet.cells.find(key);
  return found == sheet.cells.end() ? nullptr : &found->second;
}

std::optional<double> height_at(const model::SheetModel& sheet, uint32_t row) {
  const auto found = sheet.row_heights.find(row);
  if (found == sheet.row_heights.end()) return std::nullopt;
  return found->second;
}

class SheetDataPatch {
 public:
  // With a sink, the patch goes into it as it is made, and run() answers
  // nothing more.
  SheetDataPatch(const SheetPatchContext& context, PatchSource& source, const Scan& scan,
                 opc::EntrySink* sink = nullptr)
      : ctx_(context), sheet_(*context.sheet), base_(*context.baseline), moves_(*context.moves), src_(source),
        scan_(scan), writer_(sink == nullptr ? source.size() + 256 : kFlushFrom * 2), sink_(sink) {
    write_context_.shared_strings = &context.model->shared_strings;
    write_context_.lookup = context.text_index;
    write_context_.recorded = context.string_indexes;
    write_context_.plan = context.plan;
    write_context_.owed = context.owed;
    set_formula_place(write_context_, *context.model, sheet_);
  }

  Result<std::string, SpreadsheetParseError> run(const SourceRows& rows, const RowIndex* index) {
    collect_changes();
    std::string& out = writer_.buffer();
    CMX_TRY(src_.hold(0, scan_.prefix_end));
    const std::string_view head = src_.at(0, scan_.prefix_end);
    std::string closing;
    if (scan_.empty_root) {
      CMX_ASSIGN_OR_RETURN(FragmentElement root, parse_fragment_element(head));
      CMX_TRY(write_start_tag(out, root.name, root.attributes, false));
      closing = "</" + root.name + ">";
    } else {
      out += head;
    }
    cursor_ = sheet_.cells.cbegin();
    height_ = sheet_.row_heights.cbegin();
    if (index != nullptr) {
      CMX_TRY(patch_indexed_rows(*index));
    } else {
      CMX_TRY(rows([&](const SourceRow& row, std::span<const SourceCell> cells) -> Result<void, SpreadsheetParseError> {
        const std::optional<uint32_t> target = model::map_to_target(moves_.rows, row.row);
        if (!target) return {};
        CMX_TRY(write_fresh_rows(target));
        if (height_ != sheet_.row_heights.cend() && height_->first == *target) ++height_;
        CMX_TRY(patch_row(row, cells, *target, cursor_));
        next_row_ = *target + 1;
        if (writer_.buffer().size() >= kFlushFrom) flush();
        return {};
      }));
      CMX_TRY(write_fresh_rows(std::nullopt));
    }
    if (scan_.tail_end > scan_.rows_end) CMX_TRY(copy_source(scan_.rows_end, scan_.tail_end));
    out += closing;
    CMX_TRY(copy_source(scan_.suffix_from, src_.size()));
    CMX_ASSIGN_OR_RETURN(std::string rest, writer_.finish());
    if (sink_ == nullptr) return rest;
    sink_->write(rest);
    return std::string();
  }

 private:
  // What a streamed patch gathers before handing it on.
  static constexpr size_t kFlushFrom = size_t{1} << 16;

  // The rows the model has and the source does not, up to the source row
  // that goes to `limit` (none: to the end).
  Result<void, SpreadsheetParseError> write_fresh_rows(std::optional<uint32_t> limit) {
    while (true) {
      std::optional<uint32_t> index;
      auto consider = [&](uint32_t row) { index = index ? std::min(*index, row) : row; };
      if (cursor_ != sheet_.cells.cend()) consider(cursor_->first.row);
      if (height_ != sheet_.row_heights.cend()) consider(height_->first);
      if (!index || (limit && *index >= *limit)) return {};
      if (height_ != sheet_.row_heights.cend() && height_->first == *index) ++height_;
      CMX_TRY(write_fresh([&] { write_row(writer_, sheet_, *index, cursor_, write_context_); }));
      next_row_ = *index + 1;
      if (writer_.buffer().size() >= kFlushFrom) flush();
    }
  }

  // Nothing moved: the rows the index names are read again and patched, new
  // rows written before them, and the rows between copied as they stand.
  // The same bytes as the rows read one by one: an untouched row would be
  // kept whole.
  Result<void, SpreadsheetParseError> patch_indexed_rows(const RowIndex& index) {
    size_t copied = scan_.prefix_end;
    size_t fresh = 0;
    for (const RowIndex::Row& entry : index.rows) {
      const bool patch = entry.patch || formulas_rewritten(entry);
      const bool fresh_before = fresh < index.fresh.size() && index.fresh[fresh] < entry.row;
      if (!patch && !fresh_before) continue;
      CMX_TRY(copy_source(copied, entry.gap_start));
      copied = entry.gap_start;
      while (fresh < index.fresh.size() && index.fresh[fresh] < entry.row) {
        CMX_TRY(write_fresh_row(index.fresh[fresh++]));
      }
      if (!patch) continue;
      // The gap before the row (white space of any length) is passed on as
      // it streams; only the row itself is held.
      CMX_TRY(copy_source(entry.gap_start, entry.start));
      CMX_TRY(src_.hold(entry.start, entry.end));
      std::optional<SourceRow> row;
      std::vector<SourceCell> cells;
      WholeEvents events(src_.at(entry.start, entry.end - entry.start));
      ScanFrom from{true, std::nullopt, entry.formulas_before};
      if (entry.row > 0) {
        from.previous = SourceRow();
        from.previous->row = entry.row - 1;
      }
      const auto read = scan_sheet_data(
          events,
          [&](const SourceRow& one, std::span<const SourceCell> its) -> Result<void, SpreadsheetParseError> {
            row = one;
            cells.assign(its.begin(), its.end());
            return {};
          },
          false, entry.start, from);
      // The bytes read soundly before; a row that now reads otherwise means
      // the part is gone.
      if (!read || !*read || !row || row->row != entry.row || row->end != entry.end) return unexpected(src_.gone());
      row->gap_start = entry.start;
      cursor_ = sheet_.cells.lower_bound(CellKey{entry.row, 0});
      next_row_ = entry.row;
      CMX_TRY(patch_row(*row, cells, entry.row, cursor_));
      copied = entry.end;
      if (writer_.buffer().size() >= kFlushFrom) flush();
    }
    CMX_TRY(copy_source(copied, scan_.rows_end));
    while (fresh < index.fresh.size()) CMX_TRY(write_fresh_row(index.fresh[fresh++]));
    return {};
  }

  // Whether a formula cell of the row has its markup written again: a member
  // of a shared group or an array formula rewritten, a formula now anchoring
  // an array its markup does not show.
  bool formulas_rewritten(const RowIndex::Row& entry) const {
    for (uint32_t at = entry.formulas_before; at < entry.formulas_before + entry.formula_cells; ++at) {
      const SourceFormula& formula = scan_.formulas[at];
      const FormulaAttributes& f = formula.attributes;
      if (f.kind == FormulaKind::Shared && rewritten_groups_.contains(f.si)) return true;
      if (f.kind == FormulaKind::Other && f.ref && rewritten_arrays_.contains({formula.row, formula.col})) return true;
      if (f.kind == FormulaKind::Other && !f.ref && array_shape_changed(f, formula.row, formula.col)) return true;
    }
    return false;
  }

  // A row the model has and the source does not.
  Result<void, SpreadsheetParseError> write_fresh_row(uint32_t row) {
    cursor_ = sheet_.cells.lower_bound(CellKey{row, 0});
    CMX_TRY(write_fresh([&] { write_row(writer_, sheet_, row, cursor_, write_context_); }));
    next_row_ = row + 1;
    if (writer_.buffer().size() >= kFlushFrom) flush();
    return {};
  }

  void flush() {
    if (sink_ == nullptr) return;
    std::string& out = writer_.buffer();
    sink_->write(out);
    out.clear();
  }

  // Source bytes written as they stand, straight through when streamed.
  Result<void, SpreadsheetParseError> copy_source(uint64_t begin, uint64_t end) {
    if (sink_ == nullptr) {
      std::string& out = writer_.buffer();
      return src_.pass(begin, end, [&](std::string_view piece) { out += piece; });
    }
    flush();
    uint64_t at = begin;
    return src_.pass(begin, end, [&](std::string_view piece) {
      sink_->write_source(piece, at);
      at += piece.size();
    });
  }

  void collect_changes() {
    if (moves_nothing(moves_)) {
      changed_in_place(ctx_, [&](CellKey key, const model::SheetCell* base, const model::SheetCell* cur) {
        changed_.add(key);
        // As below: a formula whose result or format alone changed.
        if (base != nullptr && cur != nullptr && cur->formula && base->formula == cur->formula) {
          formula_kept_.add(key);
        }
      });
    } else {
      collect_moved_changes();
    }
    changed_.settle();
    formula_kept_.settle();
    collect_rewritten_formulas();
  }

  void collect_moved_changes() {
    CellCursor current(sheet_);
    for (const auto& [key, cell] : base_.cells) {
      const auto now = model::map_key_to_target(moves_, key);
      const model::SheetCell* cur = now ? current.at(*now) : nullptr;
      if (cur == nullptr || !(*cur == cell)) changed_.add(key);
    }
    CellCursor read(base_);
    for (const auto& [key, cell] : sheet_.cells) {
      const auto from = model::map_key_to_source(moves_, key);
      if (!from) continue;
      const model::SheetCell* base = read.at(*from);
      if (base == nullptr || !(*base == cell) || owed_at(key)) {
        changed_.add(*from);
        // A formula cell whose result or format alone changed keeps its
        // markup but for those, so its shared group or array stays as written.
        if (base != nullptr && cell.formula && base->formula == cell.formula && *from == key) {
          formula_kept_.add(*from);
        }
      }
    }
  }

  void collect_rewritten_formulas() {
    struct Group {
      bool touched = false;
      uint32_t masters = 0;
      const FormulaAttributes* master = nullptr;
    };
    cmx::FlatHashMap<uint32_t, Group> groups;
    for (const SourceFormula& formula : scan_.formulas) {
      const FormulaAttributes& f = formula.attributes;
      const CellKey key{formula.row, formula.col};
      if (f.kind == FormulaKind::Shared) {
        Group& group = groups[f.si];
        if (formula_markup_changed(key)) group.touched = true;
        if (f.ref) {
          ++group.masters;
          group.master = &f;
        }
      } else if (f.kind == FormulaKind::Other && f.ref) {
        const auto now = model::map_key_to_target(moves_, key);
        if (formula_markup_changed(key) || !model::range_moves_intact(moves_, *f.ref) || changed_inside(*f.ref) ||
            (now && array_shape_changed(f, now->row, now->col))) {
          rewritten_arrays_.insert(key);
        }
      }
    }
    for (const auto& [si, group] : groups) {
      if (group.touched || group.masters != 1 || !model::range_moves_intact(moves_, *group.master->ref)) {
        rewritten_groups_.insert(si);
      }
    }
  }

  // Whether the formula cell, now at (row, col), is an array formula of
  // another shape than its markup's `ref` says, or one its plain markup does
  // not show: a spill that grew or shrank, a typed formula made a one-cell
  // array formula. Its markup is then written again with the range.
  bool array_shape_changed(const FormulaAttributes& f, uint32_t row, uint32_t col) const {
    const auto found = sheet_.array_ranges.find({row, col});
    if (found == sheet_.array_ranges.end()) return false;
    const std::optional<model::CellRange>& ref = f.ref;
    if (!ref) return true;
    const model::CellRange& now = found->second;
    return now.end.row - now.start.row != ref->end.row - ref->start.row ||
           now.end.col - now.start.col != ref->end.col - ref->start.col;
  }

  bool formula_markup_changed(CellKey key) const { return changed_.contains(key) && !formula_kept_.contains(key); }

  // A result owed a calculation is saved as none, whatever the model holds,
  // unless it is one the file stored that nothing here can check.
  bool owed_at(CellKey target) const { return ctx_.owed != nullptr && ctx_.owed->contains(target); }
  bool result_left_at(CellKey target) const {
    if (ctx_.owed == nullptr) return false;
    const auto it = ctx_.owed->find(target);
    return it != ctx_.owed->end() && it->second == OwedResult::Left;
  }
  const model::CellValue& saved_value(CellKey target, const model::SheetCell& cell) const {
    static const model::CellValue kNone;
    return result_left_at(target) ? kNone : cell.value;
  }

  bool changed_inside(const model::CellRange& range) const {
    for (auto it = changed_.lower_bound({range.start.row, 0});
         it != changed_.end() && it->row <= range.end.row; ++it) {
      if (it->col >= range.start.col && it->col <= range.end.col && !formula_kept_.contains(*it)) return true;
    }
    return false;
  }

  // Markup written from the model, in the element's namespace form.
  template <typename Write>
  Result<void, SpreadsheetParseError> write_fresh(Write write) {
    std::string& out = writer_.buffer();
    const size_t from = out.size();
    write();
    if (scan_.name_prefix.empty()) return {};
    CMX_ASSIGN_OR_RETURN(std::string prefixed,
                         xml::prefix_unprefixed_tags(std::string_view(out).substr(from), scan_.name_prefix));
    out.resize(from);
    out += prefixed;
    return {};
  }

  Result<void, SpreadsheetParseError> write_patch_cell(CellKey target, const model::SheetCell& cell) {
    const std::optional<model::CellRange> array = cell.formula ? sheet_.array_ranges.range_of(target) : std::nullopt;
    const model::CellRange* array_range = array ? &*array : nullptr;
    const size_t from = writer_.buffer().size();
    CMX_TRY(write_fresh([&] {
      write_cell(writer_, target, cell, resolve_shared_string_index(cell, target, write_context_), array_range,
                 write_context_);
    }));
    cell_length_ = writer_.buffer().size() - from;
    return {};
  }

  // A rewritten cell keeps the attributes of its source tag that the model
  // does not write: its cell metadata while it still holds a formula (a
  // dynamic array's), its value metadata while the value is the same, and
  // any other the model does not know. `written_end` ends the fresh cell.
  Result<void, SpreadsheetParseError> keep_source_attributes(const SourceCell& source, CellKey target,
                                                             const model::SheetCell* cur, size_t written_end) {
    CMX_ASSIGN_OR_RETURN(FragmentElement old_tag,
                         parse_fragment_element(src_.at(source.start, source.tag_end - source.start)));
    const model::SheetCell* base = cell_at(base_, {source.row, source.col});
    const bool same_value = base != nullptr && base->value == saved_value(target, *cur);
    opc::AttributeList kept;
    for (const opc::AttributePair& pair : old_tag.attributes) {
      const std::string_view local = opc::attribute_local_name(pair.name);
      // Declarations and other vocabularies' attributes stay as they were.
      if (pair.name.find(':') != std::string::npos || pair.name == "xmlns") {
        kept.push_back(pair);
        continue;
      }
      if (local == "r" || local == "s" || local == "t") continue;
      if (local == "cm" && !cur->formula) continue;
      if (local == "vm" && !same_value) continue;
      kept.push_back(pair);
    }
    if (kept.empty()) return {};
    std::string& out = writer_.buffer();
    const size_t from = written_end - cell_length_;
    const std::string_view fresh = std::string_view(out).substr(from, written_end - from);
    xml::XmlPullReader reader(fresh);
    auto event = reader.next();
    if (!event || (*event != xml::XmlEvent::StartTag && *event != xml::XmlEvent::EmptyTag)) return {};
    CMX_ASSIGN_OR_RETURN(opc::AttributeList attributes, xml::parse_start_tag(reader));
    // Looked up by name rather than by a scan per kept attribute: a cell's
    // tag may carry tens of thousands of them.
    cmx::FlatHashSet<std::string> present;
    present.reserve(attributes.size() + kept.size());
    for (const opc::AttributePair& pair : attributes) present.emplace(opc::attribute_local_name(pair.name));
    for (const opc::AttributePair& pair : kept) {
      if (present.emplace(opc::attribute_local_name(pair.name)).second) attributes.push_back(pair);
    }
    std::string tag;
    CMX_TRY(write_start_tag(tag, reader.name(), attributes, *event == xml::XmlEvent::EmptyTag));
    std::string rest(fresh.substr(reader.offset_after()));
    out.resize(from);
    out += tag;
    out += rest;
    return {};
  }

  enum class Verdict : uint8_t { Keep, Rewrite, Drop, Refresh };

  Verdict judge(const SourceCell& cell, uint32_t s, uint32_t t, uint32_t c, const model::SheetCell* cur) {
    const model::SheetCell* base = base_cells_.at({cell.row, cell.col});
    if (cur == nullptr && base != nullptr) return Verdict::Drop;
    if (cur != nullptr && owed_at({t, c})) {
      return formula_markup_stands(cell, s, t, c) ? Verdict::Refresh : Verdict::Rewrite;
    }
    if (cur != nullptr && (base == nullptr || !(*cur == *base))) {
      return formula_markup_stands(cell, s, t, c) || restyled_in_place(cell, s, t, c, *cur, base)
                 ? Verdict::Refresh
                 : Verdict::Rewrite;
    }
    if (cur != nullptr && cell.shared_string) {
      if (ctx_.string_indexes == nullptr) return Verdict::Rewrite;
      const auto recorded = ctx_.string_indexes->find({t, c});
      if (recorded == ctx_.string_indexes->end()) return Verdict::Rewrite;
      if (resolve_shared_string_index(*cur, {t, c}, write_context_) != recorded->second) return Verdict::Rewrite;
    }
    const FormulaAttributes& f = scan_.formula_of(cell);
    if (f.kind == FormulaKind::None) return Verdict::Keep;
    const bool moved = s != t || cell.col != c || cell.abs_row || cell.abs_col;
    if (moved && f.opaque) return Verdict::Rewrite;
    if (f.kind == FormulaKind::Shared && rewritten_groups_.contains(f.si)) return Verdict::Rewrite;
    if (f.kind == FormulaKind::Other && f.ref && rewritten_arrays_.contains({cell.row, cell.col})) {
      return Verdict::Rewrite;
    }
    if (f.kind == FormulaKind::Other && !f.ref && array_shape_changed(f, t, c)) return Verdict::Rewrite;
    return Verdict::Keep;
  }

  // The cell stays where it was, its formula markup as written, and only its
  // cached result or its format differs.
  bool formula_markup_stands(const SourceCell& cell, uint32_t s, uint32_t t, uint32_t c) const {
    const FormulaAttributes& f = scan_.formula_of(cell);
    if (s != t || cell.col != c || cell.abs_row || cell.abs_col || f.kind == FormulaKind::None) return false;
    const SourceFormula& children = scan_.formulas[cell.formula];
    if ((children.v_start == 0 && children.f_end == 0) || !formula_kept_.contains({cell.row, cell.col})) return false;
    if (f.kind == FormulaKind::Shared) return !rewritten_groups_.contains(f.si);
    if (!f.ref) return !array_shape_changed(f, t, c);
    return !rewritten_arrays_.contains({cell.row, cell.col});
  }

  // A plain cell that stays where it was with the value it was read with,
  // only its format changed: its markup stays but for `s`, so that what the
  // model does not hold (an inline string's rich-text runs, a number's
  // digits as written) is kept. A shared string is left to the rewrite, which
  // finds its index again.
  bool restyled_in_place(const SourceCell& cell, uint32_t s, uint32_t t, uint32_t c, const model::SheetCell& cur,
                         const model::SheetCell* base) const {
    if (base == nullptr || cur.formula || base->formula || !(cur.value == base->value)) return false;
    if (s != t || cell.col != c || cell.abs_row || cell.abs_col || cell.self_closing || cell.shared_string) return false;
    return scan_.formula_of(cell).kind == FormulaKind::None;
  }

  // The source cell with its `s`, `t` and `v` for the current cell (its
  // result copied when unchanged, whatever its number text); value
  // metadata, which described the old result, goes. A result owed a
  // calculation goes too, and the formula is marked to be calculated.
  Result<void, SpreadsheetParseError> write_result(const SourceCell& cell, CellKey target,
                                                   const model::SheetCell& cur, bool place) {
    std::string& out = writer_.buffer();
    const std::string_view source_tag = src_.at(cell.start, cell.tag_end - cell.start);
    CMX_ASSIGN_OR_RETURN(FragmentElement element, parse_fragment_element(source_tag));
    const opc::AttributePair* old_type = first_with_local_name(element.attributes, "t");
    const model::SheetCell* base = cell_at(base_, {cell.row, cell.col});
    const model::CellValue& value = saved_value(target, cur);
    const bool owed = owed_at(target);
    const bool same_value = base != nullptr && base->value == value;
    // A kept result keeps the type it was read with, even a text the
    // generated form would leave out. Copied: setting `s` below may move the
    // attributes it was read from.
    const std::string type(!same_value        ? formula_result_type(value)
                           : old_type != nullptr ? std::string_view(old_type->value)
                                                 : std::string_view());
    const bool same_type = old_type == nullptr ? type.empty() : old_type->value == type;
    if (same_type && (same_value || first_with_local_name(element.attributes, "vm") == nullptr) &&
        base != nullptr && base->style == cur.style && !place) {
      out += source_tag;
    } else {
      if (place) {
        std::string r;
        append_cell_ref(r, target.row, target.col);
        opc::set_attribute_value(element.attributes, "r", "r", std::move(r));
      }
      if (!same_value) opc::remove_attribute(element.attributes, "vm");
      if (cur.style) {
        opc::set_attribute_value(element.attributes, "s", "s", format_u64(*cur.style));
      } else {
        opc::remove_attribute(element.attributes, "s");
      }
      if (type.empty()) {
        opc::remove_attribute(element.attributes, "t");
      } else {
        opc::set_attribute_value(element.attributes, "t", "t", type);
      }
      CMX_TRY(write_start_tag(out, element.name, element.attributes, false));
    }
    if (owed) return write_owed_children(cell, /*keep_value=*/!result_left_at(target));
    if (same_value) {
      out += src_.at(cell.tag_end, cell.end - cell.tag_end);
      return {};
    }
    const SourceFormula& children = scan_.formulas[cell.formula];
    const size_t cut_start = children.v_start != 0 ? children.v_start : children.f_end;
    const size_t cut_end = children.v_start != 0 ? children.v_end : children.f_end;
    out += src_.at(cell.tag_end, cut_start - cell.tag_end);
    CMX_TRY(write_fresh([&] { write_formula_result(writer_, value); }));
    out += src_.at(cut_end, cell.end - cut_end);
    return {};
  }

  // A formula cell's children as written, its `f` marked to be calculated
  // and, unless `keep_value`, its `v` left out, wherever the two stand.
  Result<void, SpreadsheetParseError> write_owed_children(const SourceCell& cell, bool keep_value) {
    std::string& out = writer_.buffer();
    const SourceFormula& children = scan_.formulas[cell.formula];
    const FormulaAttributes& f = children.attributes;
    CMX_ASSIGN_OR_RETURN(FragmentElement element, parse_fragment_element(src_.at(f.tag_start, f.tag_end - f.tag_start)));
    opc::set_attribute_value(element.attributes, "ca", "ca", "1");
    std::string f_tag;
    CMX_TRY(write_start_tag(f_tag, element.name, element.attributes, f.self_closing));
    size_t at = cell.tag_end;
    auto copy_to = [&](size_t end) {
      out += src_.at(at, end - at);
      at = end;
    };
    const bool cut_value = children.v_start != 0 && !keep_value;
    const bool value_first = cut_value && children.v_start < f.tag_start;
    if (value_first) {
      copy_to(children.v_start);
      at = children.v_end;
    }
    copy_to(f.tag_start);
    out += f_tag;
    at = f.tag_end;
    if (cut_value && !value_first) {
      copy_to(children.v_start);
      at = children.v_end;
    }
    copy_to(cell.end);
    return {};
  }

  // `place`: the cell has no `r` and would not be read where it stands
  // without one.
  Result<void, SpreadsheetParseError> keep_cell(const SourceCell& cell, uint32_t s, uint32_t t, uint32_t c,
                                                bool place) {
    std::string& out = writer_.buffer();
    const bool moved = s != t || cell.col != c || cell.abs_row || cell.abs_col || place;
    if (!moved) {
      out += src_.at(cell.start, cell.end - cell.start);
      return {};
    }
    const FormulaAttributes& formula = scan_.formula_of(cell);
    if (formula.kind == FormulaKind::None || !formula.ref) {
      // Only the position changes: the tag's bytes with a new `r`.
      const std::string_view tag = src_.at(cell.start, cell.tag_end - cell.start);
      if (const auto value = r_value_span(tag)) {
        out += tag.substr(0, value->first);
        append_cell_ref(out, t, c);
        out += tag.substr(value->second);
        out += src_.at(cell.tag_end, cell.end - cell.tag_end);
        return {};
      }
    }
    CMX_ASSIGN_OR_RETURN(FragmentElement element,
                         parse_fragment_element(src_.at(cell.start, cell.tag_end - cell.start)));
    std::string r;
    append_cell_ref(r, t, c);
    opc::set_attribute_value(element.attributes, "r", "r", std::move(r));
    CMX_TRY(write_start_tag(out, element.name, element.attributes, cell.self_closing));
    const FormulaAttributes& f = scan_.formula_of(cell);
    if (f.kind == FormulaKind::None || !f.ref) {
      out += src_.at(cell.tag_end, cell.end - cell.tag_end);
      return {};
    }
    const model::CellRange& old = *f.ref;
    const auto corners = model::moved_corners(moves_, old);
    if (!corners) {
      out += src_.at(cell.tag_end, cell.end - cell.tag_end);
      return {};
    }
    const auto& [start, end] = *corners;
    model::CellRange moved_ref;
    moved_ref.start.row = std::min(start.row, end.row);
    moved_ref.end.row = std::max(start.row, end.row);
    moved_ref.start.col = std::min(start.col, end.col);
    moved_ref.end.col = std::max(start.col, end.col);
    const bool plain = !old.start.abs_row && !old.start.abs_col && !old.end.abs_row && !old.end.abs_col;
    if (plain && old == moved_ref) {
      out += src_.at(cell.tag_end, cell.end - cell.tag_end);
      return {};
    }
    out += src_.at(cell.tag_end, f.tag_start - cell.tag_end);
    CMX_ASSIGN_OR_RETURN(FragmentElement f_element, parse_fragment_element(src_.at(f.tag_start, f.tag_end - f.tag_start)));
    opc::set_attribute_value(f_element.attributes, "ref", "ref", model::format_range(moved_ref));
    CMX_TRY(write_start_tag(out, f_element.name, f_element.attributes, f.self_closing));
    out += src_.at(f.tag_end, cell.end - f.tag_end);
    return {};
  }

  Result<void, SpreadsheetParseError> patch_row(const SourceRow& row, std::span<const SourceCell> source_cells,
                                                uint32_t t, model::CellMap::const_iterator& cursor) {
    std::string& out = writer_.buffer();
    const uint32_t s = row.row;
    // The row's gap goes first; the start tag is known only after its cells.
    CMX_TRY(copy_source(row.gap_start, row.start));
    CMX_TRY(src_.hold(row.start, row.end));
    const size_t tag_at = out.size();
    std::optional<uint32_t> first_written;
    uint32_t last_written = 0;
    auto wrote = [&](uint32_t c) {
      if (!first_written) first_written = c + 1;
      last_written = c + 1;
    };
    // A cell kept without `r` stands where a reader puts it: after the one
    // written before it.
    auto misplaced = [&](const SourceCell& cell, uint32_t c) {
      return !cell.has_ref && c != (first_written ? last_written : 0);
    };
    auto write_new_until = [&](std::optional<uint32_t> limit) -> Result<void, SpreadsheetParseError> {
      while (cursor != sheet_.cells.cend() && cursor->first.row == t && (!limit || cursor->first.col < *limit)) {
        CMX_TRY(write_patch_cell(cursor->first, cursor->second));
        wrote(cursor->first.col);
        ++cursor;
      }
      return {};
    };
    for (const SourceCell& cell : source_cells) {
      const std::optional<uint32_t> target_col = model::map_to_target(moves_.cols, cell.col);
      if (!target_col) continue;
      const uint32_t c = *target_col;
      CMX_TRY(write_new_until(c));
      const model::SheetCell* cur = nullptr;
      if (cursor != sheet_.cells.cend() && cursor->first.row == t && cursor->first.col == c) {
        cur = &cursor->second;
        ++cursor;
      }
      const std::string_view gap = src_.at(cell.gap_start, cell.start - cell.gap_start);
      switch (judge(cell, s, t, c, cur)) {
        case Verdict::Drop: break;
        case Verdict::Keep:
          out += gap;
          CMX_TRY(keep_cell(cell, s, t, c, misplaced(cell, c)));
          wrote(c);
          break;
        case Verdict::Refresh:
          out += gap;
          CMX_TRY(write_result(cell, {t, c}, *cur, misplaced(cell, c)));
          wrote(c);
          break;
        case Verdict::Rewrite:
          if (cur == nullptr) break;
          out += gap;
          CMX_TRY(write_patch_cell({t, c}, *cur));
          CMX_TRY(keep_source_attributes(cell, {t, c}, cur, out.size()));
          wrote(c);
          break;
      }
    }
    CMX_TRY(write_new_until(std::nullopt));
    std::string cells = out.substr(tag_at);
    out.resize(tag_at);

    const std::string_view source_tag = src_.at(row.start, row.tag_end - row.start);
    CMX_ASSIGN_OR_RETURN(FragmentElement element, parse_fragment_element(source_tag));
    bool changed = false;
    if (s != t || (!row.has_ref && t != next_row_)) {
      opc::set_attribute_value(element.attributes, "r", "r", format_u64(uint64_t{t} + 1));
      changed = true;
    }
    const std::optional<double> base_height = height_at(base_, s);
    const std::optional<double> cur_height = height_at(sheet_, t);
    if (base_height != cur_height) {
      for (std::string_view name : {"ht", "customHeight", "hidden"}) opc::remove_attribute(element.attributes, name);
      if (cur_height) {
        const std::string ht = format_xml_number(*cur_height);
        opc::set_attribute_value(element.attributes, "ht", "ht", ht);
        opc::set_attribute_value(element.attributes, "customHeight", "customHeight", "1");
        if (ht == "0") opc::set_attribute_value(element.attributes, "hidden", "hidden", "1");
      }
      changed = true;
    }
    if (first_written) {
      if (const opc::AttributePair* spans = first_with_local_name(element.attributes, "spans")) {
        const std::string_view value = trimmed(spans->value);
        const size_t colon = value.find(':');
        if (colon != std::string_view::npos) {
          const auto left = xml::parse_u32_attribute(value.substr(0, colon));
          const auto right = xml::parse_u32_attribute(value.substr(colon + 1));
          if (left && right && (*first_written < *left || *right < last_written)) {
            opc::set_attribute_value(element.attributes, "spans", "spans",
                                     format_u64(*first_written) + ":" + format_u64(last_written));
            changed = true;
          }
        }
      }
    }
    if (!row.self_closing) {
      if (changed) {
        CMX_TRY(write_start_tag(out, element.name, element.attributes, false));
      } else {
        out += source_tag;
      }
      out += cells;
      const size_t rest = source_cells.empty() ? row.tag_end : source_cells.back().end;
      out += src_.at(rest, row.end - rest);
    } else if (!first_written) {
      if (changed) {
        CMX_TRY(write_start_tag(out, element.name, element.attributes, true));
      } else {
        out += source_tag;
      }
    } else {
      CMX_TRY(write_start_tag(out, element.name, element.attributes, false));
      out += cells;
      out += "</" + element.name + ">";
    }
    return {};
  }

  const SheetPatchContext& ctx_;
  const model::SheetModel& sheet_;
  const model::SheetModel& base_;
  const model::SheetMoveMap& moves_;
  PatchSource& src_;
  const Scan& scan_;
  XmlPartWriter writer_;
  opc::EntrySink* sink_;
  SheetWriteContext write_context_;
  KeySet changed_;
  KeySet formula_kept_;
  cmx::FlatHashSet<uint32_t> rewritten_groups_;
  std::set<CellKey> rewritten_arrays_;
  size_t cell_length_ = 0;  // of the cell write_patch_cell wrote last
  // The row a reader gives a row written without `r` here.
  uint32_t next_row_ = 0;
  // The model's next cell and row height not yet written.
  model::CellMap::const_iterator cursor_;
  // The source's cells in the order the source gives them.
  CellCursor base_cells_{base_};
  std::map<uint32_t, double>::const_iterator height_;
};

}  // namespace

Result<std::string, SpreadsheetParseError> write_patched_sheet_data(const SheetPatchContext& context,
                                                                   PatchSource& source, const Scan& scan,
                                                                   const SourceRows& rows, opc::EntrySink* sink,
                                                                   const RowIndex* index) {
  SheetDataPatch patch(context, source, scan, sink);
  return patch.run(rows, index);
}

Result<std::optional<std::string>, SpreadsheetParseError> patch_sheet_data(const SheetPatchContext& context,
                                                                          std::string_view source_element) {
  return patch_sheet_data(context, source_element, false);
}

Result<std::optional<std::string>, SpreadsheetParseError> patch_sheet_data(const SheetPatchContext& context,
                                                                          std::string_view source_element,
                                                                          bool every_row) {
  std::optional<std::vector<uint32_t>> touched;
  if (!every_row) touched = rows_a_patch_touches(context);
  WholeEvents events(source_element);
  std::optional<Scan> scan;
  std::optional<RowIndex> index;
  if (touched) {
    RowIndexer indexer(std::move(*touched));
    CMX_ASSIGN_OR_RETURN(scan, scan_sheet_data(events, indexer));
    index = std::move(indexer).finish();
  } else {
    CMX_ASSIGN_OR_RETURN(scan, scan_sheet_data(events));
  }
  if (!scan) return std::optional<std::string>();
  PatchSource source(source_element);
  // The element is at hand: its rows are read from it again.
  const SourceRows rows = [&](const RowVisitor& visit) -> Result<void, SpreadsheetParseError> {
    WholeEvents again(source_element);
    CMX_TRY(scan_sheet_data(again, visit, false));
    return {};
  };
  CMX_ASSIGN_OR_RETURN(std::string text,
                       write_patched_sheet_data(context, source, *scan, rows, nullptr, index ? &*index : nullptr));
  return std::optional<std::string>(std::move(text));
}

}  // namespace cmx::writer
