// The structured export document's records as value trees, the third output form, keys in byte order.
#include "json/export_records.h"

#include "json/cell_records.h"
#include "json/export_words.h"
#include "json/rules.h"

namespace cmx::json {

// --- form 3 ----------------------------------------------------------------------

namespace {

// Writes the three provenance fields as an object of their own. The source part anchor in
// xlsx_anchor_to_json_value writes the same three straight into the anchor, so a new field has to
// be added in both places.
JsonValue source_to_json_value(const XlsxSourcePart& source) {
  JsonObject object;
  value_map_insert_str(object, "part", source.part);
  value_map_insert_str(object, "partSha256", source.part_sha256);
  value_map_insert_path(object, source.path);
  return JsonValue(std::move(object));
}

// Converts items one by one, in their given order, and stores them under key. An empty span still
// inserts the key with an empty array, so a caller that wants the key left out has to test for
// emptiness itself. T can't be deduced from a vector, which is why callers holding one wrap it in
// a std::span<const T> first.
template <typename T, typename F>
void insert_list(JsonObject& object, std::string_view key, std::span<const T> items, F&& to_value) {
  // The final size is known, so one reservation avoids regrowing the array while the item trees
  // are added.
  JsonValue::Array array;
  array.reserve(items.size());
  for (const T& item : items) array.push_back(to_value(item));
  object.insert(std::string(key), JsonValue(std::move(array)));
}

// Turns the variant into a tagged object: a kind word picked by the index of the active
// alternative, then the payload that alternative has. A number cell holding 2.5 has index 1, so it
// gets the word "number" and a value of 2.5.
JsonValue export_value_to_json_value(const XlsxExportValue& value) {
  JsonObject object;
  // The index goes straight into the word table, so the variant's alternatives and kValueWords
  // must keep the same order and length. Reordering one alone would mislabel values without a
  // compile error.
  value_map_insert_kind(object, kValueWords[value.index()]);
  std::visit(
      [&](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        // The chain has no final else: an alternative that matches no branch, such as the empty
        // value, is written with its kind alone. A new alternative that carries data needs its own
        // branch here as well as a word in the table.
        if constexpr (std::is_same_v<T, XlsxValueNumber>) {
          value_map_insert_f64(object, "value", variant.value);
        } else if constexpr (std::is_same_v<T, XlsxValueText>) {
          value_map_insert_str(object, "value", variant.value);
        } else if constexpr (std::is_same_v<T, XlsxValueBool>) {
          value_map_insert_bool(object, "value", variant.value);
        } else if constexpr (std::is_same_v<T, XlsxValueError>) {
          value_map_insert_error_value(object, variant.value);
        } else if constexpr (std::is_same_v<T, XlsxValueUnavailable>) {
          // An unavailable value explains itself under "reason" and has no "value" key, so a
          // reader has to look at the kind before it looks for a value.
          value_map_insert_str(object, "reason", variant.reason);
        }
      },
      value);
  return JsonValue(std::move(object));
}

// Builds the tree of one cell. Both output routes end here: sheet_to_json_value collects these
// trees in an array, while write_structured_content_tree writes each one out and drops it, so a
// change to a cell's fields reaches both.
JsonValue cell_to_json_value(const XlsxExportCell& cell) {
  JsonObject object;
  value_map_insert_str(object, "id", cell.id);
  value_map_insert_anchor(object, cell.anchor);
  // The typed value is nested as an object with its own kind, apart from the display text and
  // number format, which stay plain strings beside it.
  object.insert("value", export_value_to_json_value(cell.value));
  value_map_insert_optional_string(object, "formula", optional_view(cell.formula));
  value_map_insert_str(object, "displayText", cell.display_text);
  value_map_insert_str(object, "numberFormat", cell.number_format);
  value_map_insert_formula_result(object, cell.formula_result);
  value_map_insert_cell_merge(object, cell.merge);
  return JsonValue(std::move(object));
}

JsonValue merge_to_json_value(const XlsxExportMerge& merge) {
  JsonObject object;
  value_map_insert_str(object, "id", merge.id);
  value_map_insert_anchor(object, merge.anchor);
  value_map_insert_bool(object, "clipped", merge.clipped);
  return JsonValue(std::move(object));
}

JsonValue table_to_json_value(const XlsxExportTable& table) {
  JsonObject object;
  value_map_insert_str(object, "id", table.id);
  value_map_insert_anchor(object, table.anchor);
  value_map_insert_str(object, "name", table.name);
  value_map_insert_u32(object, "headerRows", table.header_rows);
  value_map_insert_u32(object, "totalsRows", table.totals_rows);
  value_map_insert_string_list(object, "columns", table.columns);
  value_map_insert_bool(object, "clipped", table.clipped);
  return JsonValue(std::move(object));
}

JsonValue hyperlink_to_json_value(const XlsxExportHyperlink& link) {
  JsonObject object;
  value_map_insert_str(object, "id", link.id);
  value_map_insert_anchor(object, link.anchor);
  value_map_insert_optional_string(object, "externalTarget", optional_view(link.external_target));
  value_map_insert_optional_string(object, "location", optional_view(link.location));
  value_map_insert_optional_string(object, "tooltip", optional_view(link.tooltip));
  value_map_insert_optional_string(object, "display", optional_view(link.display));
  value_map_insert_bool(object, "clipped", link.clipped);
  return JsonValue(std::move(object));
}

// The series fields go through the optional string helper, except for the sizes, which are tested
// here.
JsonValue chart_series_to_json_value(const XlsxExportChartSeries& series) {
  JsonObject object;
  value_map_insert_optional_string(object, "name", optional_view(series.name));
  value_map_insert_optional_string(object, "categories", optional_view(series.categories));
  value_map_insert_optional_string(object, "xValues", optional_view(series.x_values));
  value_map_insert_optional_string(object, "values", optional_view(series.values));
  // Without sizes the key itself is missing, so readers can't count on it being there.
  if (series.sizes) value_map_insert_str(object, "sizes", *series.sizes);
  return JsonValue(std::move(object));
}

// Nests the plot's series as a list in plot order; chart_to_json_value in turn nests the plots.
JsonValue chart_plot_to_json_value(const XlsxExportChartPlot& plot) {
  JsonObject object;
  value_map_insert_str(object, "kind", plot.kind);
  value_map_insert_optional_string(object, "grouping", optional_view(plot.grouping));
  insert_list(object, "series", std::span<const XlsxExportChartSeries>(plot.series), chart_series_to_json_value);
  // Written only when true. A missing "secondaryAxis" therefore means false, and the value false
  // never appears.
  if (plot.secondary_axis) value_map_insert_bool(object, "secondaryAxis", true);
  return JsonValue(std::move(object));
}

JsonValue chart_axis_to_json_value(const XlsxExportChartAxis& axis) {
  JsonObject object;
  value_map_insert_str(object, "kind", axis.kind);
  value_map_insert_optional_string(object, "position", optional_view(axis.position));
  value_map_insert_optional_string(object, "title", optional_view(axis.title));
  // As with the secondary axis, the key appears only for a deleted axis, and its absence means
  // false.
  if (axis.deleted) value_map_insert_bool(object, "deleted", true);
  return JsonValue(std::move(object));
}

// Assembles a chart from its plots and axes, each list in stored order. The result hangs under the
// "chart" key of the drawing object that owns it.
JsonValue chart_to_json_value(const XlsxExportChart& chart) {
  JsonObject object;
  value_map_insert_optional_string(object, "kind", optional_view(chart.kind));
  insert_list(object, "plots", std::span<const XlsxExportChartPlot>(chart.plots), chart_plot_to_json_value);
  // The count is taken from the record and not computed from the plots written above, so this code
  // does not enforce that the two agree.
  value_map_insert_u32(object, "seriesCount", chart.series_count);
  insert_list(object, "axes", std::span<const XlsxExportChartAxis>(chart.axes), chart_axis_to_json_value);
  value_map_insert_bool(object, "drawn", chart.drawn);
  value_map_insert_optional_string(object, "notDrawn", optional_view(chart.not_drawn));
  // The two scope lists are left out when empty, unlike the plots and axes, which are written even
  // as empty arrays.
  if (!chart.outside_scope.empty()) value_map_insert_string_list(object, "outsideScope", chart.outside_scope);
  if (!chart.partly_in_scope.empty()) value_map_insert_string_list(object, "partlyInScope", chart.partly_in_scope);
  return JsonValue(std::move(object));
}

// Covers every kind of drawing object with one set of keys; what sets a chart apart is the nested
// tree under "chart".
JsonValue object_to_json_value(const XlsxExportObject& item) {
  JsonObject object;
  value_map_insert_str(object, "id", item.id);
  value_map_insert_str(object, "kind", object_kind_word(item.kind));
  value_map_insert_optional_anchor(object, "anchor", item.anchor);
  value_map_insert_optional_string(object, "name", optional_view(item.name));
  value_map_insert_optional_string(object, "altText", optional_view(item.alt_text));
  value_map_insert_optional_string(object, "title", optional_view(item.title));
  value_map_insert_bool(object, "hidden", item.hidden);
  value_map_insert_optional_string(object, "part", optional_view(item.part));
  value_map_insert_source(object, item.source);
  value_map_insert_optional_string(object, "chartTitle", optional_view(item.chart_title));
  // The key is inserted either way, with a default JsonValue when the object has no chart, so the
  // optional is dereferenced only when it holds one.
  object.insert("chart", item.chart ? chart_to_json_value(*item.chart) : JsonValue());
  return JsonValue(std::move(object));
}

JsonValue defined_name_to_json_value(const XlsxExportDefinedName& name) {
  JsonObject object;
  value_map_insert_str(object, "id", name.id);
  value_map_insert_anchor(object, name.anchor);
  value_map_insert_str(object, "name", name.name);
  value_map_insert_str(object, "formula", name.formula);
  value_map_insert_bool(object, "hidden", name.hidden);
  value_map_insert_local_sheet(object, name.local_sheet);
  return JsonValue(std::move(object));
}

// The code and severity are written as words from lookup helpers, while the message is passed on
// as text. The anchor is optional because a diagnostic need not point at a place.
JsonValue diagnostic_to_json_value(const XlsxExportDiagnostic& diagnostic) {
  JsonObject object;
  value_map_insert_str(object, "code", diagnostic_code_word(diagnostic.code));
  value_map_insert_str(object, "severity", severity_word(diagnostic.severity));
  value_map_insert_optional_anchor(object, "anchor", diagnostic.anchor);
  value_map_insert_str(object, "message", diagnostic.message);
  return JsonValue(std::move(object));
}

// The sheet's object; without its cells, their list is left empty.
JsonObject sheet_object(const XlsxExportSheet& sheet, bool with_cells) {
  // Serves two callers: sheet_to_json_value asks for the cells, while
  // write_structured_content_tree leaves them out and writes them itself, so that a sheet's cells
  // are never all held as trees at once.
  JsonObject object;
  value_map_insert_str(object, "id", sheet.id);
  value_map_insert_anchor(object, sheet.anchor);
  value_map_insert_str(object, "kind", sheet_kind_word(sheet.kind));
  value_map_insert_str(object, "visibility", sheet_visibility_word(sheet.visibility));
  value_map_insert_optional_string(object, "usedRange", optional_view(sheet.used_range));
  value_map_insert_optional_string(object, "selectedRange", optional_view(sheet.selected_range));
  value_map_insert_string_list(object, "hiddenRows", sheet.hidden_rows);
  value_map_insert_string_list(object, "hiddenColumns", sheet.hidden_columns);
  value_map_insert_merges(object, sheet.merges);
  value_map_insert_tables(object, sheet.tables);
  value_map_insert_hyperlinks(object, sheet.hyperlinks);
  value_map_insert_objects(object, sheet.objects);
  // The "cells" key must be inserted even without cells, because write_object_filling finds the
  // place for the streamed list by meeting that key. Both arms are spelled as spans so that the
  // conditional has a single type.
  value_map_insert_cells(object, with_cells ? std::span<const XlsxExportCell>(sheet.cells)
                                            : std::span<const XlsxExportCell>());
  value_map_insert_source(object, sheet.source);
  value_map_insert_bool(object, "truncated", sheet.truncated);
  return object;
}

// Gives sheet_object the one-argument form that insert_list needs, always with the cells.
JsonValue sheet_to_json_value(const XlsxExportSheet& sheet) { return JsonValue(sheet_object(sheet, true)); }

// An object's members in key order, the one under `key` written by `fill`.
template <typename F>
void write_object_filling(std::string& out, const JsonObject& object, std::string_view key, F&& fill) {
  // The object acts as a frame: its members are written as they stand, except that the value
  // stored under key is ignored and fill writes one in its place. If key is not among the members,
  // fill never runs and its content is missing from the output, so the frame has to hold a
  // placeholder.
  out.push_back('{');
  bool first = true;
  for (const JsonMember& member : object.members()) {
    if (member.key == key) {
      // The comma comes before a member and not after it, so no trailing comma has to be removed.
      // This branch writes the separator, key and colon itself, leaving fill to append exactly one
      // complete JSON value.
      if (!first) out.push_back(',');
      append_json_string(out, member.key);
      out.push_back(':');
      fill();
    } else {
      write_json_object_entry(out, member.key, member.value, first);
    }
    // Set after either branch, so a filled member that comes first still makes the next one start
    // with a comma.
    first = false;
  }
  out.push_back('}');
}

// The streaming counterpart of insert_list: it appends to out directly and keeps no array. Each
// write_one call must append one value and no separator. Two items give [a,b] and none give [].
template <typename T, typename F>
void write_list(std::string& out, std::span<const T> items, F&& write_one) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_one(items[i]);
  }
  out.push_back(']');
}

}  // namespace

JsonValue sheet_identity_to_json_value(const XlsxSheetIdentity& identity) {
  JsonObject object;
  value_map_insert_str(object, "sheetId", identity.sheet_id);
  value_map_insert_u32(object, "index", identity.index);
  value_map_insert_str(object, "name", identity.name);
  return JsonValue(std::move(object));
}

// Tags the anchor with a word chosen by its variant index, then writes the fields that place it.
// Sheet, cell and range anchors nest the sheet's identity, a defined name carries its ordinal and
// optional local sheet, and the last case names a package part.
JsonValue xlsx_anchor_to_json_value(const XlsxAnchor& anchor) {
  JsonObject object;
  // kAnchorWords must follow the order of the variant's alternatives: index 2 reads "range", index
  // 3 "definedName".
  value_map_insert_kind(object, kAnchorWords[anchor.index()]);
  std::visit(
      [&](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        // Cell and range share a branch because both are a sheet plus an a1 string; only the kind
        // word tells them apart.
        if constexpr (std::is_same_v<T, XlsxAnchorSheet>) {
          value_map_insert_sheet_identity(object, variant.sheet);
        } else if constexpr (std::is_same_v<T, XlsxAnchorCell> || std::is_same_v<T, XlsxAnchorRange>) {
          value_map_insert_sheet_identity(object, variant.sheet);
          value_map_insert_str(object, "a1", variant.a1);
        } else if constexpr (std::is_same_v<T, XlsxAnchorDefinedName>) {
          value_map_insert_str(object, "name", variant.name);
          value_map_insert_local_sheet(object, variant.local_sheet);
          value_map_insert_u32(object, "ordinal", variant.ordinal);
        } else {
          // The else takes whatever the branches above did not match and reads its source member,
          // so a new alternative without such a member stops the build here instead of being
          // written incompletely.
          value_map_insert_str(object, "part", variant.source.part);
          value_map_insert_str(object, "partSha256", variant.source.part_sha256);
          value_map_insert_path(object, variant.source.path);
        }
      },
      anchor);
  return JsonValue(std::move(object));
}

void value_map_insert_anchor(JsonObject& object, const XlsxAnchor& anchor) {
  object.insert("anchor", xlsx_anchor_to_json_value(anchor));
}

// The key is inserted even without an anchor, then holding a default JsonValue, so the set of keys
// does not depend on the data. The optional local sheet and source below follow the same pattern.
void value_map_insert_optional_anchor(JsonObject& object, std::string_view key,
                                      const std::optional<XlsxAnchor>& anchor) {
  object.insert(std::string(key), anchor ? xlsx_anchor_to_json_value(*anchor) : JsonValue());
}

void value_map_insert_sheet_identity(JsonObject& object, const XlsxSheetIdentity& identity) {
  object.insert("sheet", sheet_identity_to_json_value(identity));
}

void value_map_insert_local_sheet(JsonObject& object, const std::optional<XlsxSheetIdentity>& identity) {
  object.insert("localSheet", identity ? sheet_identity_to_json_value(*identity) : JsonValue());
}

void value_map_insert_source(JsonObject& object, const std::optional<XlsxSourcePart>& source) {
  object.insert("source", source ? source_to_json_value(*source) : JsonValue());
}

// Maps the optional enumeration to an optional word first, so a missing result takes the same path
// through value_map_insert_optional_string as any other missing string.
void value_map_insert_formula_result(JsonObject& object, const std::optional<XlsxFormulaResult>& result) {
  std::optional<std::string_view> word;
  if (result) word = formula_result_word(*result);
  value_map_insert_optional_string(object, "formulaResult", word);
}

// A cell outside any merge gets a default JsonValue under "merge". Otherwise the nested object
// tells whether this cell is the origin and which range the merge covers.
void value_map_insert_cell_merge(JsonObject& object, const std::optional<XlsxCellMerge>& merge) {
  if (!merge) {
    object.insert("merge", JsonValue());
    return;
  }
  JsonObject inner;
  value_map_insert_bool(inner, "origin", merge->origin);
  value_map_insert_str(inner, "range", merge->range);
  object.insert("merge", JsonValue(std::move(inner)));
}

// Groups the five switches in an object of their own, each written whether true or false, so a
// reader can tell what was left out of the export from what was not there.
void value_map_insert_included(JsonObject& object, const XlsxExportIncluded& included) {
  JsonObject inner;
  value_map_insert_bool(inner, "hiddenSheets", included.hidden_sheets);
  value_map_insert_bool(inner, "hiddenRows", included.hidden_rows);
  value_map_insert_bool(inner, "hiddenColumns", included.hidden_columns);
  value_map_insert_bool(inner, "definedNames", included.defined_names);
  value_map_insert_bool(inner, "hiddenNames", included.hidden_names);
  object.insert("included", JsonValue(std::move(inner)));
}

// This wrapper and those below tie a key to its converter, which is private to this file. They
// have external linkage, and sheet_object and content_object call them too, so the key names are
// set in one place.
void value_map_insert_cells(JsonObject& object, std::span<const XlsxExportCell> cells) {
  insert_list(object, "cells", cells, cell_to_json_value);
}
void value_map_insert_merges(JsonObject& object, std::span<const XlsxExportMerge> merges) {
  insert_list(object, "merges", merges, merge_to_json_value);
}
void value_map_insert_tables(JsonObject& object, std::span<const XlsxExportTable> tables) {
  insert_list(object, "tables", tables, table_to_json_value);
}
void value_map_insert_hyperlinks(JsonObject& object, std::span<const XlsxExportHyperlink> links) {
  insert_list(object, "hyperlinks", links, hyperlink_to_json_value);
}
void value_map_insert_objects(JsonObject& object, std::span<const XlsxExportObject> objects) {
  insert_list(object, "objects", objects, object_to_json_value);
}
void value_map_insert_defined_names(JsonObject& object, std::span<const XlsxExportDefinedName> names) {
  insert_list(object, "definedNames", names, defined_name_to_json_value);
}
void value_map_insert_diagnostics(JsonObject& object, std::span<const XlsxExportDiagnostic> diagnostics) {
  insert_list(object, "diagnostics", diagnostics, diagnostic_to_json_value);
}
void value_map_insert_sheets(JsonObject& object, std::span<const XlsxExportSheet> sheets) {
  insert_list(object, "sheets", sheets, sheet_to_json_value);
}

JsonValue markdown_anchor_to_json_value(const MarkdownAnchor& anchor) {
  JsonObject object;
  value_map_insert_str(object, "marker", anchor.marker);
  value_map_insert_anchor(object, anchor.anchor);
  return JsonValue(std::move(object));
}

// Pairs the Markdown text with the anchors its markers stand for, in the order of result.anchors,
// and adds diagnostics in the same shape as the structured export uses.
JsonValue markdown_export_to_json_value(const MarkdownExport& result) {
  JsonObject object;
  value_map_insert_str(object, "markdown", result.markdown);
  JsonValue::Array anchors;
  anchors.reserve(result.anchors.size());
  for (const MarkdownAnchor& anchor : result.anchors) anchors.push_back(markdown_anchor_to_json_value(anchor));
  object.insert("anchors", JsonValue(std::move(anchors)));
  value_map_insert_diagnostics(object, result.diagnostics);
  value_map_insert_bool(object, "truncated", result.truncated);
  return JsonValue(std::move(object));
}

namespace {

// The content's object; without its sheets, their list is left empty.
JsonObject content_object(const XlsxStructuredContent& content, bool with_sheets) {
  // Builds the top level for both routes, so the tree and the streamed text share their keys and
  // header values. Defined names and diagnostics are always built in full; only the sheets can be
  // held back.
  JsonObject object;
  value_map_insert_u32(object, "schemaVersion", 1);
  value_map_insert_str(object, "anchorScope", anchor_scope_word(content.anchor_scope));
  value_map_insert_str(object, "dateSystem", date_system_word(content.date_system));
  JsonObject calculation;
  // The policy is always the table's one word, "asStored", even when the freshness beside it reads
  // "calculated". What is known about the results has to be read from the freshness.
  value_map_insert_str(calculation, "policy", kPolicyWords[0]);
  value_map_insert_str(calculation, "freshness", freshness_word(content.freshness));
  object.insert("calculation", JsonValue(std::move(calculation)));
  value_map_insert_included(object, content.included);
  // As with the cells in sheet_object, the empty list is a placeholder that
  // write_structured_content_tree needs in order to find where the sheets go.
  value_map_insert_sheets(object, with_sheets ? std::span<const XlsxExportSheet>(content.sheets)
                                              : std::span<const XlsxExportSheet>());
  value_map_insert_defined_names(object, content.defined_names);
  value_map_insert_diagnostics(object, content.diagnostics);
  value_map_insert_bool(object, "truncated", content.truncated);
  return object;
}

}  // namespace

// Builds the whole document in memory, with every sheet and cell as a tree. For writing text,
// write_structured_content_tree needs far less at a time.
JsonValue structured_content_to_json_value(const XlsxStructuredContent& content) {
  return JsonValue(content_object(content, true));
}

// Streams the document as two nested frames: the content object is written up to "sheets", then
// each sheet's object up to "cells", then one cell tree at a time, after which the rest of each
// frame follows. With two sheets of 1000 cells, one cell tree exists at any moment instead of
// 2000.
void write_structured_content_tree(std::string& out, const XlsxStructuredContent& content) {
  // The frame is a temporary bound to a const reference. It lives until this whole call ends, so
  // its members stay valid while the nested lambdas run.
  write_object_filling(out, content_object(content, false), "sheets", [&] {
    write_list(out, std::span<const XlsxExportSheet>(content.sheets), [&](const XlsxExportSheet& sheet) {
      // Each sheet's frame, including its merges, tables and objects, is built when its turn comes
      // and destroyed before the next sheet starts.
      write_object_filling(out, sheet_object(sheet, false), "cells", [&] {
        write_list(out, std::span<const XlsxExportCell>(sheet.cells),
                   [&](const XlsxExportCell& cell) { write_json_value(out, cell_to_json_value(cell)); });
      });
    });
  });
}

}  // namespace cmx::json
