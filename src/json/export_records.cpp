// The structured export document written as compact text and counted in bytes, record by record.
#include "json/export_records.h"

#include "json/cell_records.h"
#include "json/export_words.h"
#include "json/rules.h"

namespace cmx::json {

namespace {

// Sheet identity has one layout wherever it appears, as "sheet", as "localSheet" or on its own. An
// identity with id "s1", index 0 and name "Data" becomes {"sheetId":"s1","index":0,"name":"Data"}.
// It writes the bare object, so a caller that needs a key writes it first.
template <typename Sink>
void write_identity_object(Emitter<Sink>& w, const XlsxSheetIdentity& identity) {
  w.begin_object();
  w.field_str("sheetId", identity.sheet_id);
  w.field_u32("index", identity.index);
  w.field_str("name", identity.name);
  w.end_object();
}

// Writes members without braces, so an object must already be open. That lets write_field_source
// put them in an object of their own, while a source part anchor lays them out flat beside its
// tag.
template <typename Sink>
void write_source_members(Emitter<Sink>& w, const XlsxSourcePart& source) {
  w.field_str("part", source.part);
  w.field_str("partSha256", source.part_sha256);
  // The function is defined further down; the declaration in the header makes the call possible
  // here. The path vector converts to the span parameter without copying its steps.
  write_field_path(w, source.path);
}

template <typename Sink>
void write_chart_series(Emitter<Sink>& w, const XlsxExportChartSeries& series) {
  w.begin_object();
  // These four go to the writer whether or not they hold a value, so the writer settles how a
  // missing one looks. Only "sizes" is left out by a test here.
  w.field_optional_string("name", optional_view(series.name));
  w.field_optional_string("categories", optional_view(series.categories));
  w.field_optional_string("xValues", optional_view(series.x_values));
  w.field_optional_string("values", optional_view(series.values));
  if (series.sizes) w.field_str("sizes", *series.sizes);
  w.end_object();
}

// Describes a chart as nested lists: plots, each with its series, then axes. The keys come out in
// the order of the calls, so moving a call changes the text even though the content is the same.
template <typename Sink>
void write_chart_description(Emitter<Sink>& w, const XlsxExportChart& chart) {
  w.begin_object();
  w.field_optional_string("kind", optional_view(chart.kind));
  // The callback runs once per plot and has to write one complete object, opened and closed inside
  // it. The nested series list works the same way on the same writer, so an unbalanced begin or
  // end here would damage everything that follows.
  w.field_list("plots", chart.plots, [&](const XlsxExportChartPlot& plot) {
    w.begin_object();
    w.field_str("kind", plot.kind);
    w.field_optional_string("grouping", optional_view(plot.grouping));
    w.field_list("series", plot.series, [&](const XlsxExportChartSeries& s) { write_chart_series(w, s); });
    // The flag is written only in its true state, so a missing key means false. The same holds for
    // "deleted" on an axis, whereas "drawn" below is written in both states.
    if (plot.secondary_axis) w.field_bool("secondaryAxis", true);
    w.end_object();
  });
  // Taken from the record and not added up from the lists above, because the chart may have series
  // that are not listed. With 3 series listed and series_count 40, the text says 40.
  w.field_u32("seriesCount", chart.series_count);
  w.field_list("axes", chart.axes, [&](const XlsxExportChartAxis& axis) {
    w.begin_object();
    w.field_str("kind", axis.kind);
    w.field_optional_string("position", optional_view(axis.position));
    w.field_optional_string("title", optional_view(axis.title));
    if (axis.deleted) w.field_bool("deleted", true);
    w.end_object();
  });
  w.field_bool("drawn", chart.drawn);
  w.field_optional_string("notDrawn", optional_view(chart.not_drawn));
  // An empty list leaves the key out entirely instead of writing an empty array. The two lists are
  // tested separately, so either key can appear without the other.
  if (!chart.outside_scope.empty()) w.field_string_list("outsideScope", chart.outside_scope);
  if (!chart.partly_in_scope.empty()) w.field_string_list("partlyInScope", chart.partly_in_scope);
  w.end_object();
}

}  // namespace

// Each of these word functions uses the enumerator's numeric value as an index into its table. The
// enums start at 0 without explicit values, so Worksheet reads entry 0 and Other entry 4. The
// table must keep the order of the enum and have an entry for each enumerator; inserting one in
// the middle shifts the words of all that follow it. The argument must be a declared enumerator,
// as nothing here checks the range.
std::string_view sheet_kind_word(XlsxSheetKind kind) { return kSheetKindWords[static_cast<size_t>(kind)]; }
std::string_view sheet_visibility_word(XlsxSheetVisibility visibility) {
  return kVisibilityWords[static_cast<size_t>(visibility)];
}
std::string_view formula_result_word(XlsxFormulaResult result) {
  return kFormulaResultWords[static_cast<size_t>(result)];
}
std::string_view object_kind_word(XlsxObjectKind kind) { return kObjectKindWords[static_cast<size_t>(kind)]; }
std::string_view severity_word(XlsxSeverity severity) { return kSeverityWords[static_cast<size_t>(severity)]; }
// This is the longest table, so its order is the easiest to break: Truncated is the fifteenth
// enumerator and reads entry 14. A new code is simplest to add at the end of both the enum and the
// table.
std::string_view diagnostic_code_word(XlsxDiagnosticCode code) {
  return kDiagnosticWords[static_cast<size_t>(code)];
}
std::string_view anchor_scope_word(XlsxAnchorScope scope) { return kScopeWords[static_cast<size_t>(scope)]; }
std::string_view freshness_word(XlsxFreshness freshness) {
  return kFreshnessWords[static_cast<size_t>(freshness)];
}
std::string_view date_system_word(XlsxDateSystem system) {
  return kDateSystemWords[static_cast<size_t>(system)];
}

// --- form 1 and form 2 ------------------------------------------------------------

template <typename Sink>
void serialize_sheet_identity(Emitter<Sink>& w, const XlsxSheetIdentity& identity) {
  // The public entry to the helper above. The functions named serialize_ write a bare value, while
  // those named write_field_ write a key and its value and therefore need an open object around
  // them.
  write_identity_object(w, identity);
}

// Writes the steps as an array of numbers in their given order: steps 3, 0 and 12 give
// "path":[3,0,12]. An empty path still writes the key, with an empty array.
template <typename Sink>
void write_field_path(Emitter<Sink>& w, std::span<const uint32_t> path) {
  w.key("path");
  w.begin_array();
  for (uint32_t step : path) {
    w.begin_element();
    w.value_u64(step);
  }
  w.end_array();
}

template <typename Sink>
void write_field_sheet_identity(Emitter<Sink>& w, const XlsxSheetIdentity& identity) {
  w.key("sheet");
  write_identity_object(w, identity);
}

// Writes null when there is no identity, so the key is present either way. Both a defined name's
// anchor and the defined name record use this, which keeps the two places alike.
template <typename Sink>
void write_field_local_sheet(Emitter<Sink>& w, const std::optional<XlsxSheetIdentity>& identity) {
  w.key("localSheet");
  if (identity) write_identity_object(w, *identity); else w.value_null();
}

// A missing source becomes null under the same key. The early return matters: the code after it
// dereferences the optional.
template <typename Sink>
void write_field_source(Emitter<Sink>& w, const std::optional<XlsxSourcePart>& source) {
  w.key("source");
  if (!source) {
    w.value_null();
    return;
  }
  w.begin_object();
  write_source_members(w, *source);
  w.end_object();
}

// An anchor is an object that starts with a tag naming its alternative, followed by the members of
// that alternative. The tag comes first, so the text says what kind of anchor it is before any of
// its other members.
template <typename Sink>
void serialize_xlsx_anchor(Emitter<Sink>& w, const XlsxAnchor& anchor) {
  w.begin_object();
  // The tag is looked up by the variant's position, so a range, the third alternative, takes entry
  // 2. Reordering the alternatives of XlsxAnchor means reordering kAnchorWords with them. The
  // variant must hold a value, since index() of a valueless one is variant_npos and lies outside
  // the table.
  w.field_kind(kAnchorWords[anchor.index()]);
  std::visit(
      [&](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        // The branch is chosen at compile time from the held type. Cell and range share one branch
        // because their members match; only the tag tells them apart. The last branch handles the
        // source part, so a new alternative without a branch of its own would land there and fail
        // to compile unless it also had a suitable `source` member.
        if constexpr (std::is_same_v<T, XlsxAnchorSheet>) {
          write_field_sheet_identity(w, variant.sheet);
        } else if constexpr (std::is_same_v<T, XlsxAnchorCell> || std::is_same_v<T, XlsxAnchorRange>) {
          write_field_sheet_identity(w, variant.sheet);
          w.field_str("a1", variant.a1);
        } else if constexpr (std::is_same_v<T, XlsxAnchorDefinedName>) {
          w.field_str("name", variant.name);
          write_field_local_sheet(w, variant.local_sheet);
          w.field_u32("ordinal", variant.ordinal);
        } else {
          write_source_members(w, variant.source);
        }
      },
      anchor);
  w.end_object();
}

template <typename Sink>
void write_field_anchor(Emitter<Sink>& w, const XlsxAnchor& anchor) {
  w.key("anchor");
  serialize_xlsx_anchor(w, anchor);
}

// For records whose anchor may be missing, such as objects and diagnostics. The key is written in
// both cases, with null standing for no anchor.
template <typename Sink>
void write_field_optional_anchor(Emitter<Sink>& w, const std::optional<XlsxAnchor>& anchor) {
  w.key("anchor");
  if (anchor) serialize_xlsx_anchor(w, *anchor); else w.value_null();
}

template <typename Sink>
void serialize_export_value(Emitter<Sink>& w, const XlsxExportValue& value) {
  w.begin_object();
  // Here too the tag depends on position: an error is the fifth alternative and takes entry 4 of
  // kValueWords, so that table must follow the order of XlsxExportValue.
  w.field_kind(kValueWords[value.index()]);
  std::visit(
      [&](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        // An empty value matches no branch and is written as the tag alone. There is no final
        // else, so a new alternative would compile and write only its tag until it gets a branch.
        // The unavailable case uses the key "reason" instead of "value", which keeps an
        // explanation from being taken for cell content.
        if constexpr (std::is_same_v<T, XlsxValueNumber>) {
          w.field_f64("value", variant.value);
        } else if constexpr (std::is_same_v<T, XlsxValueText>) {
          w.field_str("value", variant.value);
        } else if constexpr (std::is_same_v<T, XlsxValueBool>) {
          w.field_bool("value", variant.value);
        } else if constexpr (std::is_same_v<T, XlsxValueError>) {
          // An error is stored as a code but written as its text, so only the tag distinguishes it
          // from a text value with the same characters.
          w.field_str("value", model::error_code_text(variant.value));
        } else if constexpr (std::is_same_v<T, XlsxValueUnavailable>) {
          w.field_str("reason", variant.reason);
        }
      },
      value);
  w.end_object();
}

template <typename Sink>
void serialize_export_cell(Emitter<Sink>& w, const XlsxExportCell& cell) {
  w.begin_object();
  w.field_str("id", cell.id);
  write_field_anchor(w, cell.anchor);
  w.key("value");
  serialize_export_value(w, cell.value);
  w.field_optional_string("formula", optional_view(cell.formula));
  w.field_str("displayText", cell.display_text);
  w.field_str("numberFormat", cell.number_format);
  // The stored result is an enumerator, so it is turned into its word before it can go to the
  // string writer. The optional stays empty when the cell has no formula result: Cycle gives entry
  // 3 of the word table, and no result gives no word.
  std::optional<std::string_view> result;
  if (cell.formula_result) result = formula_result_word(*cell.formula_result);
  w.field_optional_string("formulaResult", result);
  w.key("merge");
  // Each cell carries its own merge details, the range and whether it is the origin, so it can be
  // read without searching the sheet's "merges" list. A cell without them gets null.
  if (cell.merge) {
    w.begin_object();
    w.field_str("range", cell.merge->range);
    w.field_bool("origin", cell.merge->origin);
    w.end_object();
  } else {
    w.value_null();
  }
  w.end_object();
}

template <typename Sink>
void serialize_export_merge(Emitter<Sink>& w, const XlsxExportMerge& merge) {
  w.begin_object();
  w.field_str("id", merge.id);
  write_field_anchor(w, merge.anchor);
  w.field_bool("clipped", merge.clipped);
  w.end_object();
}

template <typename Sink>
void serialize_export_table(Emitter<Sink>& w, const XlsxExportTable& table) {
  w.begin_object();
  w.field_str("id", table.id);
  write_field_anchor(w, table.anchor);
  w.field_str("name", table.name);
  w.field_u32("headerRows", table.header_rows);
  w.field_u32("totalsRows", table.totals_rows);
  w.field_string_list("columns", table.columns);
  w.field_bool("clipped", table.clipped);
  w.end_object();
}

template <typename Sink>
void serialize_export_hyperlink(Emitter<Sink>& w, const XlsxExportHyperlink& link) {
  w.begin_object();
  w.field_str("id", link.id);
  write_field_anchor(w, link.anchor);
  w.field_optional_string("externalTarget", optional_view(link.external_target));
  w.field_optional_string("location", optional_view(link.location));
  w.field_optional_string("tooltip", optional_view(link.tooltip));
  w.field_optional_string("display", optional_view(link.display));
  w.field_bool("clipped", link.clipped);
  w.end_object();
}

// Most members of an object are optional, and the optional members written here keep their place
// in the record even when they are absent.
template <typename Sink>
void serialize_export_object(Emitter<Sink>& w, const XlsxExportObject& object) {
  w.begin_object();
  w.field_str("id", object.id);
  w.field_str("kind", object_kind_word(object.kind));
  write_field_optional_anchor(w, object.anchor);
  w.field_optional_string("name", optional_view(object.name));
  w.field_optional_string("altText", optional_view(object.alt_text));
  w.field_optional_string("title", optional_view(object.title));
  w.field_bool("hidden", object.hidden);
  // This part name is separate from the one inside "source". It can be present while "source" is
  // null, and nothing here checks that the two agree.
  w.field_optional_string("part", optional_view(object.part));
  write_field_source(w, object.source);
  w.field_optional_string("chartTitle", optional_view(object.chart_title));
  w.key("chart");
  // The description is dereferenced only after the test; an object without one writes null under
  // "chart".
  if (object.chart) write_chart_description(w, *object.chart); else w.value_null();
  w.end_object();
}

// The name and the local sheet also occur inside a defined name anchor. They are written here from
// the record's own fields and are not compared with the anchor, so whoever fills the record must
// keep both in step.
template <typename Sink>
void serialize_export_defined_name(Emitter<Sink>& w, const XlsxExportDefinedName& name) {
  w.begin_object();
  w.field_str("id", name.id);
  write_field_anchor(w, name.anchor);
  w.field_str("name", name.name);
  w.field_str("formula", name.formula);
  w.field_bool("hidden", name.hidden);
  write_field_local_sheet(w, name.local_sheet);
  w.end_object();
}

template <typename Sink>
void serialize_export_diagnostic(Emitter<Sink>& w, const XlsxExportDiagnostic& diagnostic) {
  w.begin_object();
  w.field_str("code", diagnostic_code_word(diagnostic.code));
  w.field_str("severity", severity_word(diagnostic.severity));
  write_field_optional_anchor(w, diagnostic.anchor);
  w.field_str("message", diagnostic.message);
  w.end_object();
}

// Shared by the structured document and the Markdown result, so a diagnostic looks the same in
// both. The list is written under its key even when it is empty.
template <typename Sink>
void write_field_diagnostics(Emitter<Sink>& w, std::span<const XlsxExportDiagnostic> diagnostics) {
  w.field_list("diagnostics", diagnostics, [&](const XlsxExportDiagnostic& d) { serialize_export_diagnostic(w, d); });
}

// Writes a whole sheet with all its nested records, each through its own serializer. The lists
// keep the order of their vectors; nothing is sorted, filtered or dropped at this point, so any
// limit must be applied before the sheet gets here. The "truncated" flag only reports what the
// record says.
template <typename Sink>
void serialize_export_sheet(Emitter<Sink>& w, const XlsxExportSheet& sheet) {
  w.begin_object();
  w.field_str("id", sheet.id);
  write_field_anchor(w, sheet.anchor);
  w.field_str("kind", sheet_kind_word(sheet.kind));
  w.field_str("visibility", sheet_visibility_word(sheet.visibility));
  w.field_optional_string("usedRange", optional_view(sheet.used_range));
  w.field_optional_string("selectedRange", optional_view(sheet.selected_range));
  w.field_string_list("hiddenRows", sheet.hidden_rows);
  w.field_string_list("hiddenColumns", sheet.hidden_columns);
  w.field_list("merges", sheet.merges, [&](const XlsxExportMerge& m) { serialize_export_merge(w, m); });
  w.field_list("tables", sheet.tables, [&](const XlsxExportTable& t) { serialize_export_table(w, t); });
  w.field_list("hyperlinks", sheet.hyperlinks, [&](const XlsxExportHyperlink& h) { serialize_export_hyperlink(w, h); });
  w.field_list("objects", sheet.objects, [&](const XlsxExportObject& o) { serialize_export_object(w, o); });
  w.field_list("cells", sheet.cells, [&](const XlsxExportCell& c) { serialize_export_cell(w, c); });
  write_field_source(w, sheet.source);
  w.field_bool("truncated", sheet.truncated);
  w.end_object();
}

template <typename Sink>
void serialize_markdown_anchor(Emitter<Sink>& w, const MarkdownAnchor& anchor) {
  w.begin_object();
  w.field_str("marker", anchor.marker);
  write_field_anchor(w, anchor.anchor);
  w.end_object();
}

// Pairs the Markdown text with a list that ties each marker to an anchor, written in the same form
// the structured document uses.
template <typename Sink>
void serialize_markdown_export(Emitter<Sink>& w, const MarkdownExport& result) {
  w.begin_object();
  w.field_str("markdown", result.markdown);
  w.field_list("anchors", result.anchors, [&](const MarkdownAnchor& a) { serialize_markdown_anchor(w, a); });
  write_field_diagnostics(w, std::span<const XlsxExportDiagnostic>(result.diagnostics));
  w.field_bool("truncated", result.truncated);
  w.end_object();
}

// Writes the complete document. The readers declared in the header refuse unknown keys, so a key
// added here or in a nested serializer must also be added to the matching reader, or a stored
// document can no longer be read back.
template <typename Sink>
void serialize_structured_content(Emitter<Sink>& w, const XlsxStructuredContent& content) {
  w.begin_object();
  w.key("schemaVersion");
  // The schema version is a constant of the writer and not a field of the record, so a caller
  // cannot set it.
  w.value_u64(1);
  w.field_str("anchorScope", anchor_scope_word(content.anchor_scope));
  w.field_str("dateSystem", date_system_word(content.date_system));
  w.key("calculation");
  w.begin_object();
  // The policy is the same for every document, while the freshness next to it comes from the
  // record and can vary.
  w.field_str("policy", kPolicyWords[0]);
  w.field_str("freshness", freshness_word(content.freshness));
  w.end_object();
  w.key("included");
  w.begin_object();
  w.field_bool("hiddenSheets", content.included.hidden_sheets);
  w.field_bool("hiddenRows", content.included.hidden_rows);
  w.field_bool("hiddenColumns", content.included.hidden_columns);
  w.field_bool("definedNames", content.included.defined_names);
  w.field_bool("hiddenNames", content.included.hidden_names);
  w.end_object();
  w.field_list("sheets", content.sheets, [&](const XlsxExportSheet& s) { serialize_export_sheet(w, s); });
  w.field_list("definedNames", content.defined_names,
               [&](const XlsxExportDefinedName& n) { serialize_export_defined_name(w, n); });
  write_field_diagnostics(w, std::span<const XlsxExportDiagnostic>(content.diagnostics));
  w.field_bool("truncated", content.truncated);
  w.end_object();
}

// The template bodies are in this source file, so other files can link only to the versions
// instantiated here. A writer declared in the header needs a line in this list; without it, a use
// elsewhere compiles but may fail to link. The list must stay below the definitions, because an
// explicit instantiation needs the body.
#define CMX_EXPORT_WRITERS(Sink)                                                                    \
  template void serialize_sheet_identity(Emitter<Sink>&, const XlsxSheetIdentity&);                 \
  template void serialize_xlsx_anchor(Emitter<Sink>&, const XlsxAnchor&);                           \
  template void write_field_anchor(Emitter<Sink>&, const XlsxAnchor&);                              \
  template void write_field_optional_anchor(Emitter<Sink>&, const std::optional<XlsxAnchor>&);      \
  template void write_field_sheet_identity(Emitter<Sink>&, const XlsxSheetIdentity&);               \
  template void write_field_local_sheet(Emitter<Sink>&, const std::optional<XlsxSheetIdentity>&);   \
  template void write_field_source(Emitter<Sink>&, const std::optional<XlsxSourcePart>&);           \
  template void write_field_path(Emitter<Sink>&, std::span<const uint32_t>);                        \
  template void serialize_export_value(Emitter<Sink>&, const XlsxExportValue&);                     \
  template void serialize_export_cell(Emitter<Sink>&, const XlsxExportCell&);                       \
  template void serialize_export_merge(Emitter<Sink>&, const XlsxExportMerge&);                     \
  template void serialize_export_table(Emitter<Sink>&, const XlsxExportTable&);                     \
  template void serialize_export_hyperlink(Emitter<Sink>&, const XlsxExportHyperlink&);             \
  template void serialize_export_object(Emitter<Sink>&, const XlsxExportObject&);                   \
  template void serialize_export_defined_name(Emitter<Sink>&, const XlsxExportDefinedName&);        \
  template void serialize_export_diagnostic(Emitter<Sink>&, const XlsxExportDiagnostic&);           \
  template void write_field_diagnostics(Emitter<Sink>&, std::span<const XlsxExportDiagnostic>);     \
  template void serialize_export_sheet(Emitter<Sink>&, const XlsxExportSheet&);                     \
  template void serialize_markdown_anchor(Emitter<Sink>&, const MarkdownAnchor&);                   \
  template void serialize_markdown_export(Emitter<Sink>&, const MarkdownExport&);                   \
  template void serialize_structured_content(Emitter<Sink>&, const XlsxStructuredContent&);
// One set appends text and the other only counts. Both come from the same bodies, which is what
// keeps a count equal to the length of the text.
CMX_EXPORT_WRITERS(detail::TextSink)
CMX_EXPORT_WRITERS(detail::CountSink)
#undef CMX_EXPORT_WRITERS

namespace {

// Counts one record with a new counter and adds the result: a total of 100 and a record of 42
// bytes give 142. Since each record is counted on its own, the commas and the brackets of a list
// around several records are not included, and a caller that sums records must add those itself.
template <typename T, typename F>
void add_count(uint64_t& total, const T& record, F&& write) {
  ByteCounter counter;
  write(counter, record);
  total += counter.total();
}

}  // namespace

// The count functions hide the counter type from callers and add to `total` instead of replacing
// it, so the caller sets it to its starting value once and can then pass it through many calls.
void count_xlsx_anchor_bytes(const XlsxAnchor& anchor, uint64_t& total) {
  add_count(total, anchor, [](ByteCounter& c, const XlsxAnchor& a) { serialize_xlsx_anchor(c, a); });
}
void count_export_cell_bytes(const XlsxExportCell& cell, uint64_t& total) {
  add_count(total, cell, [](ByteCounter& c, const XlsxExportCell& r) { serialize_export_cell(c, r); });
}
// Covers the sheet with everything nested in it. Adding the counts of its cells, merges, tables,
// hyperlinks or objects to the same total would count them twice, unless those lists are empty in
// the record passed here.
void count_export_sheet_bytes(const XlsxExportSheet& sheet, uint64_t& total) {
  add_count(total, sheet, [](ByteCounter& c, const XlsxExportSheet& r) { serialize_export_sheet(c, r); });
}
void count_export_merge_bytes(const XlsxExportMerge& merge, uint64_t& total) {
  add_count(total, merge, [](ByteCounter& c, const XlsxExportMerge& r) { serialize_export_merge(c, r); });
}
void count_export_table_bytes(const XlsxExportTable& table, uint64_t& total) {
  add_count(total, table, [](ByteCounter& c, const XlsxExportTable& r) { serialize_export_table(c, r); });
}
void count_export_hyperlink_bytes(const XlsxExportHyperlink& link, uint64_t& total) {
  add_count(total, link, [](ByteCounter& c, const XlsxExportHyperlink& r) { serialize_export_hyperlink(c, r); });
}
void count_export_object_bytes(const XlsxExportObject& object, uint64_t& total) {
  add_count(total, object, [](ByteCounter& c, const XlsxExportObject& r) { serialize_export_object(c, r); });
}
void count_export_defined_name_bytes(const XlsxExportDefinedName& name, uint64_t& total) {
  add_count(total, name,
            [](ByteCounter& c, const XlsxExportDefinedName& r) { serialize_export_defined_name(c, r); });
}
void count_export_diagnostic_bytes(const XlsxExportDiagnostic& diagnostic, uint64_t& total) {
  add_count(total, diagnostic,
            [](ByteCounter& c, const XlsxExportDiagnostic& r) { serialize_export_diagnostic(c, r); });
}
// Unlike the functions above, this returns the size of one complete document instead of adding to
// a running total.
uint64_t count_structured_content_bytes(const XlsxStructuredContent& content) {
  uint64_t total = 0;
  add_count(total, content,
            [](ByteCounter& c, const XlsxStructuredContent& r) { serialize_structured_content(c, r); });
  return total;
}

// The result has exactly as many bytes as count_structured_content_bytes reports for the same
// content. No size limit applies here, but decode_structured_content refuses text over
// kMaxStructuredContentTextBytes, so a caller that wants to read the document back should compare
// the count with that limit first.
std::string structured_content_to_json(const XlsxStructuredContent& content) {
  CompactWriter writer;
  serialize_structured_content(writer, content);
  return writer.take();
}

}  // namespace cmx::json
