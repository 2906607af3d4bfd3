// The source style indexes written back for the cells of a kept sheet, where the model's format still matches them.
#include "writer/source_styles.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "model/move_lookup.h"
#include "model/style_equality.h"
#include "model/style_interning.h"
#include "writer/cell_map_runs.h"
#include "writer/source_rewrites.h"

namespace cmx::writer {

namespace {

// Pairs are keyed with absence as this value, which no index takes.
constexpr uint32_t kNoStyle = model::OptionalStyleIndex::kAbsent;

bool format_only(const model::SheetCell& cell) { return cell.value.is_empty() && !cell.formula && cell.style; }

template <typename Record, typename Eq>
bool starts_with(const std::vector<Record>& table, const std::vector<Record>& head, Eq eq) {
  if (table.size() < head.size()) return false;
  for (size_t i = 0; i < head.size(); ++i) {
    if (!eq(table[i], head[i])) return false;
  }
  return true;
}

// Every table still begins with the source's records: edits only append.
bool extends_source(const model::StyleSheet& styles, const model::StyleSheet& source) {
  return starts_with(styles.fonts, source.fonts, model::font_eq) &&
         starts_with(styles.fills, source.fills, model::fill_eq) &&
         starts_with(styles.borders, source.borders, model::border_eq) &&
         starts_with(styles.cell_xfs, source.cell_xfs, std::equal_to<model::CellXf>()) &&
         starts_with(styles.num_fmts, source.num_fmts, std::equal_to<model::CustomNumFmt>());
}

// Whether the plain first format and the default records have been put in
// front of tables that started empty (with_plain_first_format).
bool seeded_plain_first_format(const model::StyleSheet& styles, const model::StyleSheet& source) {
  return styles.first_format_is_plain && source.cell_xfs.empty() && !styles.cell_xfs.empty();
}

// One past the last position in use, and never below the source's length.
size_t kept_length(size_t source_length, size_t length, std::optional<uint64_t> last_used) {
  const size_t used = last_used ? static_cast<size_t>(std::min<uint64_t>(*last_used + 1, length)) : 0;
  return std::max(source_length, used);
}

void note_use(std::optional<uint64_t>& last, std::optional<uint32_t> index) {
  if (index) last = std::max<uint64_t>(last.value_or(0), *index);
}

}  // namespace

bool StyleMatch::same_format(std::optional<uint32_t> model_style, std::optional<uint32_t> source_style) {
  const std::pair<uint32_t, uint32_t> key{model_style.value_or(kNoStyle), source_style.value_or(kNoStyle)};
  if (const auto found = known_.find(key); found != known_.end()) return found->second;
  const bool same = model::cell_format_eq(model::resolve_cell_format(model_styles_, model_style),
                                          model::resolve_cell_format(source_styles_, source_style));
  known_.emplace(key, same);
  return same;
}

namespace {

// As restore_source_styles finds them, through the move map.
void collect_moved_restyles(const model::SheetModel& sheet, const model::SheetModel& baseline,
                            const model::SheetMoveMap& moves, StyleMatch& match,
                            std::vector<std::pair<model::CellKey, model::OptionalStyleIndex>>& restyled,
                            std::vector<std::pair<model::CellKey, model::OptionalStyleIndex>>& restored) {
  for (const auto& [key, cell] : sheet.cells) {
    const model::SheetCell* source = model::source_cell(baseline, moves, key);
    if (source == nullptr || source->style == cell.style) continue;
    if (match.same_format(cell.style, source->style)) restyled.emplace_back(key, source->style);
  }
  for (const auto& [key, cell] : baseline.cells) {
    if (!format_only(cell)) continue;
    const std::optional<model::CellKey> now = model::map_key_to_target(moves, key);
    if (!now || sheet.cells.contains(*now)) continue;
    if (match.same_format(std::nullopt, cell.style)) restored.emplace_back(*now, cell.style);
  }
}

}  // namespace

std::optional<model::SheetModel> restore_source_styles(const model::SheetModel& sheet,
                                                       const model::SheetModel& baseline,
                                                       const model::SheetMoveMap& moves, StyleMatch& match) {
  std::vector<std::pair<model::CellKey, model::OptionalStyleIndex>> restyled;
  // A source cell that holds nothing but a format reading as none has no
  // record in the model, yet the source's index may carry more.
  std::vector<std::pair<model::CellKey, model::OptionalStyleIndex>> restored;
  if (moves == model::identity_move_map()) {
    // Nothing moved: both maps walked in order, no cell looked up, in runs
    // of rows side by side on a long sheet; the formats are compared after,
    // in order, as the match keeps what it found.
    struct Candidate {
      model::CellKey key;
      model::OptionalStyleIndex model_style;  // of a cell the sheet holds
      model::OptionalStyleIndex source_style;
      bool dropped = false;  // a format-only source cell the sheet lacks
    };
    const auto runs = walk_row_runs(baseline.cells, sheet.cells, [](const CellMapRun& run) {
      std::vector<Candidate> found;
      auto b = run.a_begin;
      auto s = run.b_begin;
      while (b != run.a_end || s != run.b_end) {
        if (s == run.b_end || (b != run.a_end && b->first < s->first)) {
          if (format_only(b->second)) found.push_back({b->first, {}, b->second.style, true});
          ++b;
        } else if (b == run.a_end || s->first < b->first) {
          ++s;
        } else {
          if (b->second.style != s->second.style) found.push_back({s->first, s->second.style, b->second.style, false});
          ++b;
          ++s;
        }
      }
      return found;
    });
    for (const std::vector<Candidate>& found : runs) {
      for (const Candidate& cell : found) {
        if (cell.dropped) {
          if (match.same_format(std::nullopt, cell.source_style)) restored.emplace_back(cell.key, cell.source_style);
        } else if (match.same_format(cell.model_style, cell.source_style)) {
          restyled.emplace_back(cell.key, cell.source_style);
        }
      }
    }
  } else {
    collect_moved_restyles(sheet, baseline, moves, match, restyled, restored);
  }
  if (restyled.empty() && restored.empty()) return std::nullopt;

  model::SheetModel copy = sheet;
  for (const auto& [key, style] : restyled) copy.cells.find(key)->second.style = style;
  for (const auto& [key, style] : restored) copy.cells.emplace(key, model::SheetCell{model::CellValue{}, {}, style});
  return copy;
}

std::optional<model::StyleSheet> drop_unused_appended_styles(const model::StyleSheet& styles,
                                                             const model::StyleSheet& source_styles,
                                                             std::span<const model::SheetModel* const> sheets) {
  if (!extends_source(styles, source_styles)) return std::nullopt;
  std::optional<uint64_t> last_xf;
  for (const model::SheetModel* sheet : sheets) {
    for (const auto& [key, cell] : sheet->cells) note_use(last_xf, cell.style);
    for (const model::ColumnStyle& run : sheet->column_styles) note_use(last_xf, run.xf);
  }
  model::StyleTableLengths kept;
  kept.cell_xfs = kept_length(source_styles.cell_xfs.size(), styles.cell_xfs.size(), last_xf);
  std::optional<uint64_t> last_font;
  std::optional<uint64_t> last_fill;
  std::optional<uint64_t> last_border;
  for (size_t i = 0; i < kept.cell_xfs; ++i) {
    const model::CellXf& xf = styles.cell_xfs[i];
    note_use(last_font, xf.font);
    note_use(last_fill, xf.fill);
    note_use(last_border, xf.border);
  }
  kept.fonts = kept_length(source_styles.fonts.size(), styles.fonts.size(), last_font);
  kept.fills = kept_length(source_styles.fills.size(), styles.fills.size(), last_fill);
  kept.borders = kept_length(source_styles.borders.size(), styles.borders.size(), last_border);
  // The default records put in front of tables that started empty are what
  // readers take for a format's absent index: they stay while any format does.
  if (seeded_plain_first_format(styles, source_styles) && kept.cell_xfs > 0) {
    if (source_styles.fonts.empty()) kept.fonts = std::max<size_t>(kept.fonts, std::min<size_t>(1, styles.fonts.size()));
    if (source_styles.fills.empty()) kept.fills = std::max<size_t>(kept.fills, std::min<size_t>(2, styles.fills.size()));
    if (source_styles.borders.empty()) {
      kept.borders = std::max<size_t>(kept.borders, std::min<size_t>(1, styles.borders.size()));
    }
  }
  std::vector<bool> used_ids(size_t{UINT16_MAX} + 1);
  for (size_t i = 0; i < kept.cell_xfs; ++i) {
    if (const std::optional<uint16_t> id = styles.cell_xfs[i].num_fmt_id) used_ids[*id] = true;
  }
  kept.num_fmts = source_styles.num_fmts.size();
  for (size_t i = source_styles.num_fmts.size(); i < styles.num_fmts.size(); ++i) {
    if (used_ids[styles.num_fmts[i].id]) kept.num_fmts = i + 1;
  }
  if (kept == model::style_table_lengths(styles)) return std::nullopt;
  model::StyleSheet trimmed = styles;
  model::rollback_stylesheet(trimmed, kept);
  return trimmed;
}

std::optional<model::WorkbookModel> with_plain_first_format(const model::WorkbookModel& model,
                                                            const model::StyleSheet& styles,
                                                            const model::StyleSheet& source_styles) {
  if (styles.first_format_is_plain || styles.cell_xfs.empty() || !source_styles.cell_xfs.empty()) {
    return std::nullopt;
  }
  model::WorkbookModel seeded = model;
  model::StyleSheet& out = seeded.styles;
  out = styles;
  const bool fonts = source_styles.fonts.empty();
  const bool fills = source_styles.fills.empty();
  const bool borders = source_styles.borders.empty();
  if (fonts) {
    // The typeface readers assume when a package names none; a font an
    // edit made from the plain format names none either, and is meant in it.
    const model::Font plain{.name = "Calibri", .size_pt = 11.0};
    for (model::Font& font : out.fonts) {
      if (!font.name) font.name = plain.name;
      if (!font.size_pt) font.size_pt = plain.size_pt;
    }
    out.fonts.insert(out.fonts.begin(), plain);
  }
  if (fills) out.fills.insert(out.fills.begin(), 2, model::Fill{model::NoFill{}});
  if (borders) out.borders.insert(out.borders.begin(), model::Border{});
  for (model::CellXf& xf : out.cell_xfs) {
    if (fonts && xf.font) ++*xf.font;
    if (fills && xf.fill) *xf.fill += 2;
    if (borders && xf.border) ++*xf.border;
  }
  out.cell_xfs.insert(out.cell_xfs.begin(), model::CellXf{});
  out.first_format_is_plain = true;
  const auto moved = [](uint32_t xf) { return xf + 1; };
  for (model::SheetModel& sheet : seeded.sheets) {
    for (auto& [key, cell] : sheet.cells) {
      if (cell.style) cell.style = moved(*cell.style);
    }
    for (model::ColumnStyle& run : sheet.column_styles) run.xf = moved(run.xf);
  }
  return seeded;
}

}  // namespace cmx::writer
