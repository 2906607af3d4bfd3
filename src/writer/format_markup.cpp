// What an edited cell's format keeps of its source entry's markup the model does not hold (protection, indent, ...).
#include "writer/format_markup.h"

#include <algorithm>
#include <set>
#include <utility>

#include "model/move_lookup.h"
#include "model/style_equality.h"
#include "opc/attribute_pair.h"
#include "writer/cell_map_runs.h"
#include "writer/source_rewrites.h"
#include "xml/attr_values.h"
#include "xml/part_template.h"
#include "xml/streaming.h"

namespace cmx::writer {

namespace {

// What write_cell_xf writes, and so what a merge takes from the model.
constexpr std::string_view kModelledAttributes[] = {"numFmtId",          "fontId",   "fillId",    "borderId",
                                                    "applyNumberFormat", "applyFont", "applyFill", "applyBorder",
                                                    "applyAlignment"};
constexpr std::string_view kModelledAlignment[] = {"horizontal", "vertical", "wrapText", "shrinkToFit"};

template <size_t N>
bool listed_in(const std::string_view (&names)[N], std::string_view local) {
  return std::find(std::begin(names), std::end(names), local) != std::end(names);
}

bool attribute_of(const opc::AttributeList& attributes, std::string_view local) {
  for (const opc::AttributePair& pair : attributes) {
    if (opc::attribute_local_name(pair.name) == local) return true;
  }
  return false;
}

bool true_flag(std::string_view value) { return value == "1" || value == "true"; }

opc::AttributeList without(const opc::AttributeList& attributes, auto drop) {
  opc::AttributeList kept;
  for (const opc::AttributePair& pair : attributes) {
    if (!drop(opc::attribute_local_name(pair.name))) kept.push_back(pair);
  }
  return kept;
}

}  // namespace

Result<bool, SpreadsheetParseError> carries_unmodelled_markup(std::string_view xf) {
  CMX_ASSIGN_OR_RETURN(const opc::AttributeList attributes, reader::parse_fragment_start_tag(xf));
  for (const opc::AttributePair& pair : attributes) {
    const std::string_view local = opc::attribute_local_name(pair.name);
    // A named cell style (xfId) alone is kept by a merge, yet calls for none:
    // the edited format no longer is that style.
    if ((local == "quotePrefix" || local == "pivotButton") && true_flag(pair.value)) return true;
  }
  CMX_ASSIGN_OR_RETURN(const xml::PartTemplate element, xml::read_part_template(xf));
  for (const xml::PartTemplateChild& child : element.children) {
    if (child.name != "alignment") return true;
    CMX_ASSIGN_OR_RETURN(const opc::AttributeList align, reader::parse_fragment_start_tag(child.text));
    for (const opc::AttributePair& pair : align) {
      if (!listed_in(kModelledAlignment, opc::attribute_local_name(pair.name))) return true;
    }
  }
  return false;
}

Result<std::string, SpreadsheetParseError> merge_format_markup(std::string_view source_xf, std::string_view fresh) {
  CMX_ASSIGN_OR_RETURN(const xml::PartTemplate source, xml::read_part_template(source_xf));
  if (source.root_name.find(':') != std::string::npos) return std::string(fresh);
  CMX_ASSIGN_OR_RETURN(const xml::PartTemplate written, xml::read_part_template(fresh));
  CMX_ASSIGN_OR_RETURN(const opc::AttributeList source_attributes, reader::parse_fragment_start_tag(source_xf));
  CMX_ASSIGN_OR_RETURN(opc::AttributeList attributes, reader::parse_fragment_start_tag(fresh));
  for (const opc::AttributePair& pair : source_attributes) {
    if (!listed_in(kModelledAttributes, opc::attribute_local_name(pair.name))) attributes.push_back(pair);
  }

  // The alignment: the model's four fields over the source's others.
  opc::AttributeList align;
  if (const xml::PartTemplateChild* ours = reader::find_template_child(written, "alignment")) {
    CMX_ASSIGN_OR_RETURN(align, reader::parse_fragment_start_tag(ours->text));
  }
  if (const xml::PartTemplateChild* theirs = reader::find_template_child(source, "alignment")) {
    CMX_ASSIGN_OR_RETURN(const opc::AttributeList kept, reader::parse_fragment_start_tag(theirs->text));
    for (const opc::AttributePair& pair : without(kept, [&align](std::string_view local) {
           if (!listed_in(kModelledAlignment, local)) return false;
           // A flag written off reads as the model's absent one: kept as written.
           return local != "wrapText" && local != "shrinkToFit" ? true : attribute_of(align, local);
         })) {
      if (listed_in(kModelledAlignment, opc::attribute_local_name(pair.name)) && xml::attr_bool(pair.value)) continue;
      align.push_back(pair);
    }
  }
  std::string children;
  if (!align.empty()) {
    opc::set_attribute_value(attributes, "applyAlignment", "applyAlignment", "1");
    CMX_TRY(write_start_tag(children, "alignment", align, true));
  }
  for (const xml::PartTemplateChild& child : source.children) {
    if (child.name != "alignment") children += child.text;
  }
  std::string out;
  CMX_TRY(write_start_tag(out, source.root_name, attributes, children.empty()));
  if (children.empty()) return out;
  out += children;
  out += "</" + source.root_name + ">";
  return out;
}

namespace {

// The indexes a source `xf` names, whatever its apply attributes say: the
// records an edit of its cell starts from, as other spreadsheets show them.
struct NamedIndexes {
  std::optional<uint32_t> font;
  std::optional<uint32_t> fill;
  std::optional<uint32_t> border;
  std::optional<uint16_t> num_fmt_id;
};

Result<NamedIndexes, SpreadsheetParseError> named_indexes(std::string_view xf, const model::StyleSheet& base) {
  CMX_ASSIGN_OR_RETURN(const opc::AttributeList attributes, reader::parse_fragment_start_tag(xf));
  NamedIndexes out;
  for (const opc::AttributePair& pair : attributes) {
    const std::string_view local = opc::attribute_local_name(pair.name);
    const std::optional<uint32_t> value = xml::parse_u32_attribute(pair.value);
    if (!value) continue;
    // An index past its table names no record a save could keep.
    if (local == "fontId" && *value < base.fonts.size()) out.font = value;
    if (local == "fillId" && *value < base.fills.size()) out.fill = value;
    if (local == "borderId" && *value < base.borders.size()) out.border = value;
    if (local == "numFmtId" && *value <= 65535) out.num_fmt_id = static_cast<uint16_t>(*value);
  }
  return out;
}

// The listed entries of one of the source's tables, by position; empty when
// they are not the entries the baseline was read from.
Result<std::vector<std::string>, SpreadsheetParseError> listed_records(const xml::PartTemplate& styles_template,
                                                                      std::string_view table_name,
                                                                      std::string_view entry_name, size_t read) {
  const xml::PartTemplateChild* table = reader::find_template_child(styles_template, table_name);
  if (table == nullptr) return std::vector<std::string>{};
  CMX_ASSIGN_OR_RETURN(const xml::PartTemplate entries, xml::read_part_template(table->text));
  std::vector<std::string> out;
  for (const xml::PartTemplateChild* entry : reader::find_template_children(entries, entry_name)) {
    out.push_back(entry->text);
  }
  if (out.size() != read) out.clear();
  return out;
}

// How often each cell format and each font and border is named, so that an
// entry an edit appended for one source format alone can be carried in its
// own place rather than beside an entry no cell uses any more.
struct StyleUses {
  std::vector<uint64_t> formats;
  std::vector<uint64_t> fonts;
  std::vector<uint64_t> borders;
};

StyleUses count_style_uses(std::span<const model::SheetModel* const> sheets, const model::StyleSheet& styles) {
  StyleUses uses{std::vector<uint64_t>(styles.cell_xfs.size()), std::vector<uint64_t>(styles.fonts.size()),
                 std::vector<uint64_t>(styles.borders.size())};
  auto note = [](std::vector<uint64_t>& table, std::optional<uint32_t> index) {
    if (index && *index < table.size()) ++table[*index];
  };
  for (const model::SheetModel* sheet : sheets) {
    for (const auto& [key, cell] : sheet->cells) note(uses.formats, cell.style);
    for (const auto& [row, xf] : sheet->row_styles) note(uses.formats, xf);
    for (const model::ColumnStyle& run : sheet->column_styles) note(uses.formats, run.xf);
  }
  for (const model::CellXf& xf : styles.cell_xfs) {
    note(uses.fonts, xf.font);
    note(uses.borders, xf.border);
  }
  return uses;
}

// Builds the carried entries: one cell format per pair of edited and source
// format, and the fonts and borders it keeps the source's markup of.
class FormatCarrier {
 public:
  FormatCarrier(const model::StyleSheet& styles, const model::StyleSheet& base, const xml::PartTemplate& styles_template,
                std::vector<const xml::PartTemplateChild*> listed_xfs, StyleUses uses)
      : styles_(styles),
        base_(base),
        template_(styles_template),
        listed_xfs_(std::move(listed_xfs)),
        uses_(std::move(uses)) {}

  // The entry a cell of style `style` whose source format was `from` is
  // saved with, or none when the model's own entry loses nothing. `sole`:
  // every cell of that style started from `from`.
  Result<std::optional<uint32_t>, SpreadsheetParseError> entry_for(std::optional<uint32_t> style, uint32_t from,
                                                                   bool sole) {
    const std::pair<uint32_t, uint32_t> pair{style ? *style : kNone, from};
    if (const auto known = entry_of_.find(pair); known != entry_of_.end()) return known->second;
    CMX_ASSIGN_OR_RETURN(std::optional<uint32_t> entry, build(style, from, sole));
    entry_of_.emplace(pair, entry);
    return entry;
  }

  std::optional<CarriedFormats> finish(std::vector<std::optional<model::SheetModel>> sheets) {
    if (!styles_copy_) return std::nullopt;
    return CarriedFormats{std::move(*styles_copy_), std::move(sheets), std::move(markup_)};
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  model::StyleSheet& copy() {
    if (!styles_copy_) styles_copy_ = styles_;
    return *styles_copy_;
  }

  // An entry past the source's table that nothing but `users` names.
  static bool own_entry(std::optional<uint32_t> index, size_t source_length, const std::vector<uint64_t>& uses,
                        uint64_t users) {
    return index && *index >= source_length && *index < uses.size() && uses[*index] == users;
  }

  Result<std::optional<uint32_t>, SpreadsheetParseError> build(std::optional<uint32_t> style, uint32_t from,
                                                               bool sole) {
    const std::string& source_xf = listed_xfs_[from]->text;
    CMX_ASSIGN_OR_RETURN(bool needed, carries_unmodelled_markup(source_xf));
    CMX_ASSIGN_OR_RETURN(const NamedIndexes named, named_indexes(source_xf, base_));
    const model::CellFormat before = model::resolve_cell_format(base_, from);
    const model::CellFormat after = model::resolve_cell_format(styles_, style);
    const bool in_place = sole && style && own_entry(style, base_.cell_xfs.size(), uses_.formats, uses_.formats[*style]);
    model::CellXf xf = style && *style < styles_.cell_xfs.size() ? styles_.cell_xfs[*style] : model::CellXf{};
    // What the edit left alone is the source's record itself; what it
    // changed of a font or border is written over the source's record.
    // An absent index is written as 0, which other readers take whatever
    // its apply attribute says.
    auto keep = [&needed](auto& index, const auto& source) {
      if (!source || index.value_or(0) == *source) return;
      index = source;
      needed = true;
    };
    if (model::font_eq(before.font, after.font)) {
      keep(xf.font, named.font);
    } else if (named.font) {
      const bool own = in_place && own_entry(xf.font, base_.fonts.size(), uses_.fonts, 1);
      CMX_ASSIGN_OR_RETURN(const std::optional<uint32_t> font,
                           carry_record(copy().fonts, markup_.fonts, fonts_listed(), *named.font, before.font,
                                        after.font, own ? xf.font : std::nullopt));
      if (font) {
        xf.font = font;
        needed = true;
      }
    }
    if (model::fill_eq(before.fill, after.fill)) keep(xf.fill, named.fill);
    if (model::border_eq(before.border, after.border)) {
      keep(xf.border, named.border);
    } else if (named.border) {
      const bool own = in_place && own_entry(xf.border, base_.borders.size(), uses_.borders, 1);
      CMX_ASSIGN_OR_RETURN(const std::optional<uint32_t> border,
                           carry_record(copy().borders, markup_.borders, borders_listed(), *named.border,
                                        before.border, after.border, own ? xf.border : std::nullopt));
      if (border) {
        xf.border = border;
        needed = true;
      }
    }
    if (before.number_format == after.number_format) keep(xf.num_fmt_id, named.num_fmt_id);
    if (!needed) return std::optional<uint32_t>();
    model::StyleSheet& out = copy();
    if (in_place) {
      out.cell_xfs[*style] = std::move(xf);
      markup_.formats.emplace(*style, from);
      return std::optional<uint32_t>(*style);
    }
    // A table at its limit keeps the edit's entries as they are.
    if (out.cell_xfs.size() >= model::kMaxStyleRecords) return std::optional<uint32_t>();
    const auto position = static_cast<uint32_t>(out.cell_xfs.size());
    out.cell_xfs.push_back(std::move(xf));
    markup_.formats.emplace(position, from);
    return std::optional<uint32_t>(position);
  }

  // The edited record kept at `own` (an entry only this edit uses) or
  // appended, keeping the markup of listed record `source`; none when the
  // source's records cannot be matched or the table is full.
  template <typename T>
  Result<std::optional<uint32_t>, SpreadsheetParseError> carry_record(std::vector<T>& table,
                                                                      std::map<size_t, RecordOrigin<T>>& origins,
                                                                      const std::vector<std::string>& listed,
                                                                      uint32_t source, const T& before, const T& after,
                                                                      std::optional<uint32_t> own) {
    if (source >= listed.size()) return std::optional<uint32_t>();
    if (own) {
      origins.emplace(*own, RecordOrigin<T>{source, before});
      return own;
    }
    if (table.size() >= model::kMaxStyleRecords) return std::optional<uint32_t>();
    const auto position = static_cast<uint32_t>(table.size());
    table.push_back(after);
    origins.emplace(position, RecordOrigin<T>{source, before});
    return std::optional<uint32_t>(position);
  }

  const std::vector<std::string>& fonts_listed() {
    if (!fonts_) fonts_ = listed_or_none("fonts", "font", base_.fonts.size());
    return *fonts_;
  }
  const std::vector<std::string>& borders_listed() {
    if (!borders_) borders_ = listed_or_none("borders", "border", base_.borders.size());
    return *borders_;
  }
  // A table that does not split is one the save cannot patch by position
  // either: its records are written afresh, as before.
  std::vector<std::string> listed_or_none(std::string_view table, std::string_view entry, size_t read) {
    Result<std::vector<std::string>, SpreadsheetParseError> listed = listed_records(template_, table, entry, read);
    return listed.has_value() ? std::move(listed.value()) : std::vector<std::string>{};
  }

  const model::StyleSheet& styles_;
  const model::StyleSheet& base_;
  const xml::PartTemplate& template_;
  std::vector<const xml::PartTemplateChild*> listed_xfs_;
  StyleUses uses_;
  std::optional<model::StyleSheet> styles_copy_;
  CarriedMarkup markup_;
  std::map<std::pair<uint32_t, uint32_t>, std::optional<uint32_t>> entry_of_;
  std::optional<std::vector<std::string>> fonts_;
  std::optional<std::vector<std::string>> borders_;
};

}  // namespace

Result<std::optional<CarriedFormats>, SpreadsheetParseError> carry_source_formats(
    std::span<const model::SheetModel* const> sheets, const model::StyleSheet& styles,
    const reader::SourcePackage& source, const SourceSaveInputs& inputs) {
  if (!source.styles_part) return std::nullopt;
  const model::StyleSheet& base = source.base_model.styles;
  // Entries are matched by position, which holds only when the part lists
  // each that was read (checked below, once the part is read).
  const size_t listed_count = base.cell_xfs.size();

  // The cells whose format an edit changed, with the source format each
  // started from, gathered first so that each style's users are known.
  struct Edited {
    size_t sheet;
    model::CellKey key;
    std::optional<uint32_t> style;
    uint32_t from;
  };
  std::vector<Edited> edited;
  std::map<uint32_t, std::set<uint32_t>> sources_of_style;
  const std::vector<model::SheetModel>& baselines = source.base_model.sheets;
  for (size_t index = 0; index < sheets.size() && index < inputs.origins.size(); ++index) {
    const model::SheetOrigin& origin = inputs.origins[index];
    if (!origin.from_source() || origin.source_index >= baselines.size()) continue;
    if (index >= inputs.move_maps.size() || !inputs.move_maps[index]) continue;
    const model::SheetMoveMap& moves = *inputs.move_maps[index];
    const model::SheetModel& sheet = *sheets[index];
    const model::SheetModel& baseline = baselines[origin.source_index];
    if (sheet_matches_baseline(sheet, baseline)) continue;
    // The source format a cell's format edit started from, when it is one
    // the part lists and the cell no longer has it.
    const auto edited_from = [&](model::CellKey key, const model::SheetCell& cell, uint32_t row, uint32_t col,
                                 const model::SheetCell* found) -> std::optional<Edited> {
      // A styled cell new to the sheet started from its row's format, else
      // its column's, so that entry's markup is what it keeps; a cell
      // without a style started from the workbook's normal format.
      if (found != nullptr ? cell.style == found->style : !cell.style) return std::nullopt;
      std::optional<uint32_t> from =
          found != nullptr ? std::optional<uint32_t>(found->style) : model::line_style(baseline, row, col);
      if (!from && base.first_format_is_plain) from = 0;
      if (!from || *from >= listed_count || cell.style == from) return std::nullopt;
      return Edited{index, key, cell.style, *from};
    };
    std::vector<std::vector<Edited>> runs;
    if (moves == model::identity_move_map()) {
      // Nothing moved: the baseline is walked beside the sheet, not
      // searched, in runs of rows side by side on a long sheet.
      runs = walk_row_runs(baseline.cells, sheet.cells, [&](const CellMapRun& run) {
        std::vector<Edited> found;
        auto walk = run.a_begin;
        for (auto at = run.b_begin; at != run.b_end; ++at) {
          while (walk != run.a_end && walk->first < at->first) ++walk;
          const bool same = walk != run.a_end && walk->first == at->first;
          if (auto cell = edited_from(at->first, at->second, at->first.row, at->first.col, same ? &walk->second : nullptr)) {
            found.push_back(*cell);
          }
        }
        return found;
      });
    } else {
      runs.emplace_back();
      for (const auto& [key, cell] : sheet.cells) {
        const std::optional<model::CellKey> from = model::map_key_to_source(moves, key);
        if (!from) continue;
        const auto found = baseline.cells.find(*from);
        const model::SheetCell* stored = found != baseline.cells.end() ? &found->second : nullptr;
        if (auto edit = edited_from(key, cell, from->row, from->col, stored)) {
          runs.back().push_back(*edit);
        }
      }
    }
    for (const std::vector<Edited>& found : runs) {
      for (const Edited& cell : found) {
        edited.push_back(cell);
        if (cell.style) sources_of_style[*cell.style].insert(cell.from);
      }
    }
  }
  if (edited.empty()) return std::nullopt;
  // The styles part is split only for a save that carries formats: it is
  // kept as bytes alone.
  CMX_ASSIGN_OR_RETURN(const std::optional<xml::PartTemplate> styles_template, reader::read_styles_template(source));
  if (!styles_template) return std::nullopt;
  const xml::PartTemplateChild* table = reader::find_template_child(*styles_template, "cellXfs");
  if (table == nullptr) return std::nullopt;
  CMX_ASSIGN_OR_RETURN(const xml::PartTemplate xfs, xml::read_part_template(table->text));
  std::vector<const xml::PartTemplateChild*> listed = reader::find_template_children(xfs, "xf");
  if (listed.size() != listed_count) return std::nullopt;
  StyleUses uses = count_style_uses(sheets, styles);
  std::vector<uint64_t> edited_uses(styles.cell_xfs.size());
  for (const Edited& cell : edited) {
    if (cell.style && *cell.style < edited_uses.size()) ++edited_uses[*cell.style];
  }
  auto sole = [&](std::optional<uint32_t> style) {
    return style && *style < edited_uses.size() && edited_uses[*style] == uses.formats[*style] &&
           sources_of_style[*style].size() == 1;
  };
  FormatCarrier carrier(styles, base, *styles_template, std::move(listed), uses);

  std::vector<std::optional<model::SheetModel>> carried_sheets(sheets.size());
  bool any = false;
  for (const Edited& cell : edited) {
    CMX_ASSIGN_OR_RETURN(const std::optional<uint32_t> entry, carrier.entry_for(cell.style, cell.from, sole(cell.style)));
    if (!entry || entry == cell.style) {
      any = any || entry.has_value();
      continue;
    }
    std::optional<model::SheetModel>& copy = carried_sheets[cell.sheet];
    if (!copy) copy = *sheets[cell.sheet];
    copy->cells.find(cell.key)->second.style = *entry;
    any = true;
  }
  if (!any) return std::nullopt;
  return carrier.finish(std::move(carried_sheets));
}

}  // namespace cmx::writer
