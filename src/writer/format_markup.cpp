#include "writer/format_markup.h"

#include <algorithm>
#include <utility>

#include "opc/attribute_pair.h"
#include "writer/source_rewrites.h"
#include "xml/part_template.h"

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
    for (const opc::AttributePair& pair : without(kept, [](std::string_view local) {
           return listed_in(kModelledAlignment, local);
         })) {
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

Result<std::optional<CarriedFormats>, SpreadsheetParseError> carry_source_formats(
    std::span<const model::SheetModel* const> sheets, const model::StyleSheet& styles,
    const reader::SourcePackage& source, const SourceSaveInputs& inputs) {
  if (!source.styles_template) return std::nullopt;
  const model::StyleSheet& base = source.base_model.styles;
  const xml::PartTemplateChild* table = reader::find_template_child(*source.styles_template, "cellXfs");
  if (table == nullptr) return std::nullopt;
  CMX_ASSIGN_OR_RETURN(const xml::PartTemplate xfs, xml::read_part_template(table->text));
  const std::vector<const xml::PartTemplateChild*> listed = reader::find_template_children(xfs, "xf");
  // Entries are matched by position, which holds only when each was read.
  if (listed.size() != base.cell_xfs.size()) return std::nullopt;

  std::vector<int8_t> carries(listed.size(), -1);
  std::optional<CarriedFormats> out;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> entry_of;
  constexpr uint32_t kNone = UINT32_MAX;
  const std::vector<model::SheetModel>& baselines = source.base_model.sheets;
  for (size_t index = 0; index < sheets.size() && index < inputs.origins.size(); ++index) {
    const model::SheetOrigin& origin = inputs.origins[index];
    if (!origin.from_source() || origin.source_index >= baselines.size()) continue;
    if (index >= inputs.move_maps.size() || !inputs.move_maps[index]) continue;
    const model::SheetMoveMap& moves = *inputs.move_maps[index];
    const model::SheetModel& sheet = *sheets[index];
    const model::SheetModel& baseline = baselines[origin.source_index];
    if (sheet_matches_baseline(sheet, baseline)) continue;
    std::vector<std::pair<model::CellKey, uint32_t>> retargeted;
    for (const auto& [key, cell] : sheet.cells) {
      const std::optional<uint32_t> row = map_to_source(moves.rows, key.row);
      const std::optional<uint32_t> col = map_to_source(moves.cols, key.col);
      if (!row || !col) continue;
      // A styled cell new to the sheet started from its row's format, else
      // its column's, so that entry's markup is what it keeps.
      const auto found = baseline.cells.find({*row, *col});
      if (found == baseline.cells.end() && !cell.style) continue;
      const std::optional<uint32_t> from = found != baseline.cells.end()
                                               ? std::optional<uint32_t>(found->second.style)
                                               : model::line_style(baseline, *row, *col);
      if (!from || *from >= listed.size() || cell.style == from) continue;
      if (carries[*from] < 0) {
        CMX_ASSIGN_OR_RETURN(const bool carried, carries_unmodelled_markup(listed[*from]->text));
        carries[*from] = carried ? 1 : 0;
      }
      if (carries[*from] == 0) continue;
      if (!out) out = CarriedFormats{styles, std::vector<std::optional<model::SheetModel>>(sheets.size()), {}};
      const std::pair<uint32_t, uint32_t> pair{cell.style ? uint32_t{*cell.style} : kNone, *from};
      auto entry = entry_of.find(pair);
      if (entry == entry_of.end()) {
        // A table at its limit keeps the edit's entries as they are.
        if (out->styles.cell_xfs.size() >= model::kMaxStyleRecords) continue;
        const auto position = static_cast<uint32_t>(out->styles.cell_xfs.size());
        out->styles.cell_xfs.push_back(cell.style && *cell.style < styles.cell_xfs.size() ? styles.cell_xfs[*cell.style]
                                                                                       : model::CellXf{});
        out->source_of.emplace(position, *from);
        entry = entry_of.emplace(pair, position).first;
      }
      retargeted.emplace_back(key, entry->second);
    }
    if (retargeted.empty()) continue;
    model::SheetModel copy = sheet;
    for (const auto& [key, style] : retargeted) copy.cells.find(key)->second.style = style;
    out->sheets[index] = std::move(copy);
  }
  return out;
}

}  // namespace cmx::writer
