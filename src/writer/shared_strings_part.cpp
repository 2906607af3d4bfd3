// The shared-strings part of a save: the plan of which source entries are reused, and the part kept or rewritten.
#include <algorithm>

#include "base/number_text.h"
#include "writer/parts.h"
#include "writer/source_rewrites.h"
#include "xml/child_layout.h"
#include "xml/template_render.h"

namespace cmx::writer {

// The tags carry no namespace prefix, so an item that goes into a source part must pass through
// adapt_fragment_namespace() first.
void write_shared_string_item(XmlPartWriter& writer, std::string_view text) {
  writer.raw("<si>");
  write_preserved_text(writer, text);
  writer.raw("</si>");
}

Result<std::string, SpreadsheetParseError> write_shared_strings_part(
    const TextTable& texts, std::string_view main_ns) {
  size_t total = 256;
  for (const std::string_view text : texts) total += text.size() + 48;
  XmlPartWriter writer(total);
  writer.declaration();
  writer.open("sst");
  writer.attribute("xmlns", main_ns);
  // Both counts are the length of the table, in which equal texts at different positions count
  // separately.
  writer.attribute_u64("count", texts.size());
  writer.attribute_u64("uniqueCount", texts.size());
  writer.close();
  for (const std::string_view text : texts) write_shared_string_item(writer, text);
  writer.end_tag("sst");
  return writer.finish();
}

// Decides for each position of the model's table whether it reuses a source item or gets a fresh
// one. Source items that unchanged cells still point at are placed first, since an item may hold
// markup that its plain text does not show.
Result<SharedStringPlan, SpreadsheetParseError> build_shared_string_plan(
    const TextTable& source_texts, uint64_t source_item_count,
    const model::WorkbookModel& model, std::span<const CellStringIndexMap> cell_maps) {
  // A source position can be reused only if it has both an item and a text, so indexes from here
  // on are ignored.
  const uint64_t usable = std::min<uint64_t>(source_item_count, source_texts.size());
  if (usable == source_texts.size() && model.shared_strings == source_texts) {
    // The list as read: every position keeps its own entry, which is what
    // the matching below gives, without a table per text.
    SharedStringPlan plan;
    // `entries`, `source_to_written` and `text_map` stay empty in this case, so a reader of the
    // plan must look at `identity` before using them.
    plan.identity = true;
    return plan;
  }
  cmx::FlatHashMap<std::string_view, std::vector<uint64_t>> authored;
  for (uint64_t k = 0; k < usable; ++k) authored[source_texts[k]].push_back(k);
  cmx::FlatHashMap<std::string_view, uint64_t> occurrences;
  for (const std::string_view text : model.shared_strings) ++occurrences[text];

  // Marks the source entries that must survive: those whose recorded cell still holds the same
  // text. A cell that is gone, became a formula or changed its text no longer holds its entry.
  std::vector<bool> retained(usable);
  const size_t sheets = std::min(model.sheets.size(), cell_maps.size());
  for (size_t i = 0; i < sheets; ++i) {
    const model::CellMap& cells = model.sheets[i].cells;
    for (const auto& [key, k] : cell_maps[i]) {
      if (k >= usable) continue;
      const auto cell = cells.find(key);
      if (cell == cells.end() || cell->second.formula || !cell->second.value.is_text()) continue;
      if (cell->second.value.as_text() == source_texts[k]) retained[k] = true;
    }
  }

  // Per text: how many of its positions are fresh, then the source entries
  // the others reuse, in ascending order.
  struct Reuse {
    uint64_t fresh = 0;
    std::vector<uint64_t> queue;
    size_t next = 0;
  };
  cmx::FlatHashMap<std::string_view, Reuse> reuse;
  for (const auto& [text, count] : occurrences) {
    const auto found = authored.find(text);
    const std::vector<uint64_t> none;
    const std::vector<uint64_t>& list = found == authored.end() ? none : found->second;
    // With "A" at source positions 0, 2 and 5 and twice in the model, `room` is 2 and nothing is
    // fresh. If a cell holds on to 5, the choice is 5, then 0, sorted to 0 and 5, and entry 2 is
    // not written. With "A" four times in the model, all three are reused and one is fresh.
    const uint64_t room = std::min<uint64_t>(list.size(), count);
    std::vector<uint64_t> chosen;
    for (uint64_t k : list) {
      if (retained[k]) chosen.push_back(k);
    }
    // More entries are held by cells than the model has places for this text, so at least one cell
    // would lose its own entry.
    if (chosen.size() > room) {
      return unexpected(SpreadsheetParseError::unsupported_edit(
          "shared string duplicates cannot retain every authored entry"));
    }
    for (uint64_t k : list) {
      if (chosen.size() >= room) break;
      if (!retained[k]) chosen.push_back(k);
    }
    std::sort(chosen.begin(), chosen.end());
    reuse[text] = Reuse{count - room, std::move(chosen), 0};
  }

  SharedStringPlan plan;
  plan.entries.reserve(model.shared_strings.size());
  plan.source_to_written.assign(usable, SharedStringPlan::kNotWritten);
  for (uint64_t j = 0; j < model.shared_strings.size(); ++j) {
    const std::string_view text = model.shared_strings[j];
    Reuse& entry = reuse[text];
    // Fresh places come first. With "A" once in the source at 0 and twice in the model at 0 and 1,
    // position 0 is written fresh and position 1 reuses source entry 0, so `source_to_written[0]`
    // is 1.
    if (entry.fresh > 0) {
      --entry.fresh;
      plan.entries.emplace_back();
      // Only the first fresh position of a text is recorded, and a text whose places all reuse
      // source entries is not in the map.
      plan.text_map.try_emplace(absl::string_view(text.data(), text.size()), j);
    } else {
      // The queue cannot run out: it holds `room` entries, and `fresh` plus `room` is exactly how
      // often the text occurs in the model.
      const uint64_t k = entry.queue[entry.next++];
      plan.entries.emplace_back(k);
      plan.source_to_written[k] = j;
    }
  }
  return plan;
}

}  // namespace cmx::writer

namespace cmx::writer {

Result<void, SpreadsheetParseError> save_shared_strings_part(SavePlan& plan,
                                                             const TextTable& shared_strings,
                                                             const reader::SourcePackage& source,
                                                             const PartRelationshipPlan* part_plan,
                                                             std::string_view main_ns,
                                                             const SharedStringPlan* string_plan) {
  const std::optional<reader::RelatedPart>& source_part = source.shared_strings_part;
  if (!source_part) {
    if (part_plan == nullptr) return {};
  } else if (part_plan == nullptr) {
    plan.remove(source_part->name);
    return {};
  } else if (part_plan->part_name == source_part->name) {
    // The part keeps its name and its texts, so the plan's entry stays borrowed from the source.
    // Under another name the old part is removed and the table written again even if the texts are
    // equal.
    if (shared_strings == source.base_model.shared_strings) return {};
  } else {
    plan.remove(source_part->name);
  }

  const std::optional<xml::ChildLayout>& layout = source.shared_strings_layout;
  // Read from the source package, not from the plan, where the part may just have been removed.
  const std::optional<std::string_view> source_bytes =
      layout ? opc::find_package_part(source.parts, source_part->name) : std::nullopt;
  if (!source_bytes) {
    CMX_ASSIGN_OR_RETURN(std::string bytes, write_shared_strings_part(shared_strings, main_ns));
    return plan.put(part_plan->part_name, std::move(bytes));
  }
  if (string_plan == nullptr) {
    return unexpected(SpreadsheetParseError::malformed("shared string identity plan is missing"));
  }
  // Items are appended straight into the part: a table of millions of short
  // items is never held as one string per item.
  const size_t count = std::min(string_plan->identity ? shared_strings.size() : string_plan->entries.size(),
                                shared_strings.size());
  const xml::AppendChild append = [&](size_t j, std::string& out) -> Result<void, SpreadsheetParseError> {
    const std::optional<uint64_t> reuse = string_plan->identity ? std::optional<uint64_t>(j) : string_plan->entries[j];
    // A reused item is copied as the source wrote it, with any formatting runs. An index beyond
    // the layout's items falls through to a fresh item made from the text.
    if (reuse && *reuse < layout->items.size()) {
      out += xml::layout_item(*source_bytes, *layout, *reuse);
      return {};
    }
    XmlPartWriter writer;
    write_shared_string_item(writer, shared_strings[j]);
    CMX_ASSIGN_OR_RETURN(std::string item, writer.finish());
    CMX_ASSIGN_OR_RETURN(item, xml::adapt_fragment_namespace(layout->frame, item));
    out += item;
    return {};
  };
  const std::string total = format_u64(shared_strings.size());
  const std::pair<std::string, std::string> root[] = {{"count", total}, {"uniqueCount", total}};
  CMX_ASSIGN_OR_RETURN(std::string bytes, xml::replace_layout_children(*source_bytes, *layout, count, append, root));
  return plan.put(part_plan->part_name, std::move(bytes));
}

}  // namespace cmx::writer
