// The strict reader that takes a stored structured export document back into its records.
#include "json/export_records.h"

#include "json/cell_records.h"
#include "json/export_words.h"
#include "json/rules.h"

namespace cmx::json {

namespace {

// An anchor is stored as one object whose "kind" word picks the variant. read_tagged turns that
// word into a position in kAnchorWords and hands over the other members as Content, which
// anchor_body then switches on. The word order is therefore tied to that switch: 0 sheet, 1 cell,
// 2 range, 3 defined name, and whatever remains is a source part.
constexpr TaggedSpec kAnchorTag{"XlsxAnchor", "kind", kAnchorWords};
// Works like the anchor tag, with value_body as the switch: 0 empty, 1 number, 2 text, 3 bool, 4
// error, and the rest unavailable. Reordering kValueWords without reordering those cases would
// read one variant under the rules of another.
constexpr TaggedSpec kValueTag{"XlsxExportValue", "kind", kValueWords};

// The position of an entry in a field table is the index that read_record passes to the callback,
// so each table must keep the order of the switch that reads it. This one serves two readers, one
// on JsonReader and one on Content, and both have to follow a change here.
constexpr FieldSpec kIdentityFields[] = {{"sheetId"}, {"index"}, {"name"}};
constexpr RecordSpec kIdentitySpec{"struct XlsxSheetIdentity", kIdentityFields};
// Shared by kSourceSpec and kAnchorSourceSpec, so a source part has the same members whether it
// stands as its own record or as the body of an anchor. Both read_source_part and
// source_from_content depend on this order.
constexpr FieldSpec kSourceFields[] = {{"part"}, {"partSha256"}, {"path"}};
constexpr RecordSpec kSourceSpec{"struct XlsxSourcePart", kSourceFields};

constexpr FieldSpec kAnchorSheetFields[] = {{"sheet"}};
constexpr RecordSpec kAnchorSheetSpec{"struct variant XlsxAnchor::Sheet", kAnchorSheetFields};
// Cell and range anchors have the same two members and differ in the record name alone, which is
// why anchor_body can read both in one branch.
constexpr FieldSpec kAnchorA1Fields[] = {{"sheet"}, {"a1"}};
constexpr RecordSpec kExportAnchorCellSpec{"struct variant XlsxAnchor::Cell", kAnchorA1Fields};
constexpr RecordSpec kAnchorRangeSpec{"struct variant XlsxAnchor::Range", kAnchorA1Fields};
constexpr FieldSpec kAnchorNameFields[] = {{"name"}, {"localSheet", Presence::Optional}, {"ordinal"}};
constexpr RecordSpec kAnchorNameSpec{"struct variant XlsxAnchor::DefinedName", kAnchorNameFields};
constexpr RecordSpec kAnchorSourceSpec{"struct variant XlsxAnchor::SourcePart", kSourceFields};

// The number, text, bool and error variants all carry a single "value" member. What differs is the
// conversion that value_body passes to single_value for each of them.
constexpr FieldSpec kExportValueField[] = {{"value"}};
constexpr RecordSpec kExportNumberSpec{"struct variant XlsxExportValue::Number", kExportValueField};
constexpr RecordSpec kExportTextSpec{"struct variant XlsxExportValue::Text", kExportValueField};
constexpr RecordSpec kExportBoolSpec{"struct variant XlsxExportValue::Bool", kExportValueField};
constexpr RecordSpec kExportErrorSpec{"struct variant XlsxExportValue::Error", kExportValueField};
constexpr FieldSpec kReasonField[] = {{"reason"}};
constexpr RecordSpec kUnavailableSpec{"struct variant XlsxExportValue::Unavailable", kReasonField};

constexpr FieldSpec kCellMergeFields[] = {{"range"}, {"origin"}};
constexpr RecordSpec kCellMergeSpec{"struct XlsxCellMerge", kCellMergeFields};

// The last entry, "merge", has index 7 and is taken by the default case in
// deserialize_export_cell. A member appended after it would land in that same default case unless
// the switch gets a new one.
constexpr FieldSpec kCellFields[] = {{"id"},
                                     {"anchor"},
                                     {"value"},
                                     {"formula", Presence::Optional},
                                     {"displayText"},
                                     {"numberFormat"},
                                     {"formulaResult", Presence::Optional},
                                     {"merge", Presence::Optional}};
constexpr RecordSpec kCellSpec{"struct XlsxExportCell", kCellFields};
constexpr FieldSpec kMergeFields[] = {{"id"}, {"anchor"}, {"clipped"}};
constexpr RecordSpec kMergeSpec{"struct XlsxExportMerge", kMergeFields};
constexpr FieldSpec kTableFields[] = {{"id"},         {"anchor"},  {"name"},   {"headerRows"},
                                      {"totalsRows"}, {"columns"}, {"clipped"}};
constexpr RecordSpec kTableSpec{"struct XlsxExportTable", kTableFields};
constexpr FieldSpec kExportHyperlinkFields[] = {{"id"},
                                          {"anchor"},
                                          {"externalTarget", Presence::Optional},
                                          {"location", Presence::Optional},
                                          {"tooltip", Presence::Optional},
                                          {"display", Presence::Optional},
                                          {"clipped"}};
constexpr RecordSpec kExportHyperlinkSpec{"struct XlsxExportHyperlink", kExportHyperlinkFields};
// Presence::Optional and the trailing true are separate settings: "anchor" has the first alone,
// while the two chart members have both. The table has 11 entries, 2 of them with the trailing
// true, which leaves the 9 given to kObjectSpec. A new entry without that mark has to raise the 9
// as well.
constexpr FieldSpec kObjectFields[] = {{"id"},
                                       {"kind"},
                                       {"anchor", Presence::Optional},
                                       {"name", Presence::Optional},
                                       {"altText", Presence::Optional},
                                       {"title", Presence::Optional},
                                       {"hidden"},
                                       {"part", Presence::Optional},
                                       {"source", Presence::Optional},
                                       {"chartTitle", Presence::Optional, true},
                                       {"chart", Presence::Optional, true}};
// Documents written before the chart members hold nine.
constexpr RecordSpec kObjectSpec{"struct XlsxExportObject", kObjectFields, false, 9};
// Eight entries, of which the last two carry the trailing true, so 8 - 2 = 6 is the count
// kExportChartSpec states. read_chart handles those two as indexes 6 and 7.
constexpr FieldSpec kExportChartFields[] = {{"kind", Presence::Optional}, {"plots"}, {"seriesCount"},
                                      {"axes"}, {"drawn"}, {"notDrawn", Presence::Optional},
                                      {"outsideScope", Presence::Optional, true},
                                      {"partlyInScope", Presence::Optional, true}};
// Documents written without references outside a scope hold six.
constexpr RecordSpec kExportChartSpec{"struct XlsxExportChart", kExportChartFields, false, 6};
// The last member of each of these three is written only when it says
// something, so a record may leave it out.
constexpr FieldSpec kChartPlotFields[] = {
    {"kind"}, {"grouping", Presence::Optional}, {"series"}, {"secondaryAxis", Presence::Optional, true}};
// The 3 is the number of plot members without the trailing true: kind, grouping and series. It
// must move together with kChartPlotFields.
constexpr RecordSpec kChartPlotSpec{"struct XlsxExportChartPlot", kChartPlotFields, false, 3};
// All five members are optional strings, and read_chart_series relies on that: it picks the target
// by index from an array of pointers in this same order. A member of another type would need a
// switch there.
constexpr FieldSpec kChartSeriesFields[] = {{"name", Presence::Optional},
                                            {"categories", Presence::Optional},
                                            {"xValues", Presence::Optional},
                                            {"values", Presence::Optional},
                                            {"sizes", Presence::Optional, true}};
constexpr RecordSpec kChartSeriesSpec{"struct XlsxExportChartSeries", kChartSeriesFields, false, 4};
// Of the four entries "deleted" alone carries the trailing true, which gives the 3 in
// kChartAxisSpec. read_chart_axis reads it as a flag for which null means false.
constexpr FieldSpec kChartAxisFields[] = {
    {"kind"}, {"position", Presence::Optional}, {"title", Presence::Optional}, {"deleted", Presence::Optional, true}};
constexpr RecordSpec kChartAxisSpec{"struct XlsxExportChartAxis", kChartAxisFields, false, 3};
constexpr FieldSpec kDefinedNameFields[] = {{"id"},      {"anchor"}, {"name"},
                                            {"formula"}, {"hidden"}, {"localSheet", Presence::Optional}};
constexpr RecordSpec kDefinedNameSpec{"struct XlsxExportDefinedName", kDefinedNameFields};
constexpr FieldSpec kDiagnosticFields[] = {
    {"code"}, {"severity"}, {"anchor", Presence::Optional}, {"message"}};
constexpr RecordSpec kDiagnosticSpec{"struct XlsxExportDiagnostic", kDiagnosticFields};
// Fifteen entries, so "truncated" is index 14 and falls to the default case of
// deserialize_export_sheet. Several neighbours have the same type, such as usedRange and
// selectedRange or hiddenRows and hiddenColumns, so swapping two of them here would still compile
// and would fill the wrong member.
constexpr FieldSpec kSheetFields[] = {{"id"},
                                      {"anchor"},
                                      {"kind"},
                                      {"visibility"},
                                      {"usedRange", Presence::Optional},
                                      {"selectedRange", Presence::Optional},
                                      {"hiddenRows"},
                                      {"hiddenColumns"},
                                      {"merges"},
                                      {"tables"},
                                      {"hyperlinks"},
                                      {"objects"},
                                      {"cells"},
                                      {"source", Presence::Optional},
                                      {"truncated"}};
constexpr RecordSpec kSheetSpec{"struct XlsxExportSheet", kSheetFields};
constexpr FieldSpec kExportCalculationFields[] = {{"policy"}, {"freshness"}};
constexpr RecordSpec kExportCalculationSpec{"struct XlsxCalculationState", kExportCalculationFields};
// Five booleans, read by index through a pointer array in deserialize_structured_content. The
// order here and the order of that array must stay the same.
constexpr FieldSpec kIncludedFields[] = {
    {"hiddenSheets"}, {"hiddenRows"}, {"hiddenColumns"}, {"definedNames"}, {"hiddenNames"}};
constexpr RecordSpec kIncludedSpec{"struct XlsxExportIncluded", kIncludedFields};
// The nine members of the whole document, read by deserialize_structured_content with indexes 0 to
// 8. "calculation" and "included" are nested records with specs of their own.
constexpr FieldSpec kContentFields[] = {{"schemaVersion"}, {"anchorScope"},  {"dateSystem"},
                                        {"calculation"},   {"included"},     {"sheets"},
                                        {"definedNames"},  {"diagnostics"},  {"truncated"}};
constexpr RecordSpec kContentSpec{"struct XlsxStructuredContent", kContentFields};


// Reads a word and uses its position in the table as the enum value. This holds as long as the
// enumerators count up from 0 in the order of the words: the third word becomes the enumerator
// with value 2. A failed read_word is passed on, so the cast sees an index that read_word
// returned.
template <typename E, size_t N>
JsonResult<E> read_enum(JsonReader& reader, const std::string_view (&words)[N]) {
  CMX_ASSIGN_OR_RETURN(size_t index, read_word(reader, words));
  return static_cast<E>(index);
}


// Builds a vector from a JSON list by calling read_one for each item, in document order. T has to
// be named by the caller because it cannot be deduced from the arguments. An empty list gives an
// empty vector, and the first item that fails ends the read, so the caller gets the error and not
// a partial list.
template <typename T, typename F>
JsonResult<std::vector<T>> read_record_list(JsonReader& reader, F&& read_one) {
  std::vector<T> items;
  CMX_TRY(read_list(reader, [&](JsonReader& r) -> JsonResult<void> {
    // This macro returns from the lambda, not from read_record_list. The CMX_TRY around read_list
    // then carries the error out of the outer function. The record readers below use the same two
    // steps.
    CMX_ASSIGN_OR_RETURN(T item, read_one(r));
    items.push_back(std::move(item));
    return {};
  }));
  return items;
}

// Reads a list of numbers straight from the reader, for the path of a source part.
// deserialize_u32_list_from_content does the same for a path that has already been taken in as
// Content, so the two should accept the same lists.
JsonResult<std::vector<uint32_t>> read_u32_list(JsonReader& reader) {
  std::vector<uint32_t> items;
  CMX_TRY(read_list(reader, [&](JsonReader& r) -> JsonResult<void> {
    CMX_ASSIGN_OR_RETURN(uint32_t item, r.read_u32());
    items.push_back(item);
    return {};
  }));
  return items;
}

// The Content counterpart of read_u32_list. content_list gives a pointer to the array inside
// content, so the items are visited in place and the steps keep their order. One item that is not
// a valid u32 fails the whole path.
JsonResult<std::vector<uint32_t>> deserialize_u32_list_from_content(const Content& content) {
  CMX_ASSIGN_OR_RETURN(const Content::Array* items, content_list(content));
  std::vector<uint32_t> path;
  path.reserve(items->size());
  for (const Content& item : *items) {
    CMX_ASSIGN_OR_RETURN(uint32_t step, content_to_u32(item));
    path.push_back(step);
  }
  return path;
}

// A null becomes an empty optional, which is a success and not an error. Anything else has to be a
// complete sheet identity, so a malformed one fails instead of counting as absent.
JsonResult<std::optional<XlsxSheetIdentity>> optional_identity_from_content(const Content& content) {
  if (content.is_null()) return std::optional<XlsxSheetIdentity>();
  CMX_ASSIGN_OR_RETURN(XlsxSheetIdentity identity, deserialize_sheet_identity_from_content(content));
  return std::optional<XlsxSheetIdentity>(std::move(identity));
}

// The caller chooses the spec, but its fields must be part, partSha256 and path in that order,
// since the switch goes by index. The hash is stored as the text it is; this function compares it
// with nothing.
JsonResult<XlsxSourcePart> source_from_content(const Content& content, const RecordSpec& spec) {
  XlsxSourcePart source;
  CMX_TRY(read_record(content, spec, [&](size_t index, const Content& value) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(source.part, content_to_string(value)); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(source.part_sha256, content_to_string(value)); break; }
      default: { CMX_ASSIGN_OR_RETURN(source.path, deserialize_u32_list_from_content(value)); }
    }
    return {};
  }));
  return source;
}

// Turns the variant index and the remaining members of a tagged object into one anchor. Each
// branch reads its members with the spec of that variant and wraps the result in the matching
// alternative. It works on Content and not on the reader because read_tagged has by then consumed
// the object.
JsonResult<XlsxAnchor> anchor_body(const TaggedContent& tagged) {
  switch (tagged.variant) {
    case 0: {
      XlsxAnchorSheet sheet;
      // The index is ignored because kAnchorSheetFields has a single entry. A second member would
      // need a check here, or it would be read as a sheet identity too.
      CMX_TRY(read_record(tagged.rest, kAnchorSheetSpec, [&](size_t, const Content& value) -> JsonResult<void> {
        CMX_ASSIGN_OR_RETURN(sheet.sheet, deserialize_sheet_identity_from_content(value));
        return {};
      }));
      return XlsxAnchor(std::move(sheet));
    }
    case 1:
    case 2: {
      // Both variants gather into these two locals, and the variant index decides the alternative
      // at the end. For example, variant 2 with a1 "B2:C3" becomes an XlsxAnchorRange holding that
      // text. The a1 string is taken as written; its form is not parsed here, nor is a cell told
      // apart from a range by its text.
      XlsxSheetIdentity identity;
      std::string a1;
      const RecordSpec& spec = tagged.variant == 1 ? kExportAnchorCellSpec : kAnchorRangeSpec;
      CMX_TRY(read_record(tagged.rest, spec, [&](size_t index, const Content& value) -> JsonResult<void> {
        if (index == 0) {
          CMX_ASSIGN_OR_RETURN(identity, deserialize_sheet_identity_from_content(value));
        } else {
          CMX_ASSIGN_OR_RETURN(a1, content_to_string(value));
        }
        return {};
      }));
      if (tagged.variant == 1) return XlsxAnchor(XlsxAnchorCell{std::move(identity), std::move(a1)});
      return XlsxAnchor(XlsxAnchorRange{std::move(identity), std::move(a1)});
    }
    case 3: {
      // If the callback does not run for localSheet, local_sheet keeps the value it was built
      // with. A null localSheet gives an empty optional through optional_identity_from_content.
      XlsxAnchorDefinedName name;
      CMX_TRY(read_record(tagged.rest, kAnchorNameSpec, [&](size_t index, const Content& value) -> JsonResult<void> {
        switch (index) {
          case 0: { CMX_ASSIGN_OR_RETURN(name.name, content_to_string(value)); break; }
          case 1: { CMX_ASSIGN_OR_RETURN(name.local_sheet, optional_identity_from_content(value)); break; }
          default: { CMX_ASSIGN_OR_RETURN(name.ordinal, content_to_u32(value)); }
        }
        return {};
      }));
      return XlsxAnchor(std::move(name));
    }
    default: {
      // The source members stand directly beside "kind" in the object, not under a nested member,
      // so the whole rest is read as one source part and then wrapped.
      CMX_ASSIGN_OR_RETURN(XlsxSourcePart source, source_from_content(tagged.rest, kAnchorSourceSpec));
      return XlsxAnchor(XlsxAnchorSourcePart{std::move(source)});
    }
  }
}

// Reads a variant body that has exactly one member and returns that member converted. convert is a
// plain function pointer, so a function with another signature or a capturing lambda will not fit.
// The index is ignored, so a spec with two fields would let the later one overwrite the earlier.
template <typename T>
JsonResult<T> single_value(const Content& rest, const RecordSpec& spec,
                           JsonResult<T> (*convert)(const Content&)) {
  T out{};
  CMX_TRY(read_record(rest, spec, [&](size_t, const Content& value) -> JsonResult<void> {
    CMX_ASSIGN_OR_RETURN(out, convert(value));
    return {};
  }));
  return out;
}

// These two wrappers have exactly the signature that single_value expects for its convert pointer,
// so they can be passed by name.
JsonResult<double> f64_from_content(const Content& content) { return content_to_f64(content); }
JsonResult<bool> bool_from_content(const Content& content) { return content_to_bool(content); }

// The counterpart of anchor_body for cell values: the variant index picks both the spec and the
// conversion. The kind decides the type, so a number variant goes through content_to_f64 and a
// text variant through content_to_string, and neither is guessed from the look of the value.
JsonResult<XlsxExportValue> value_body(const TaggedContent& tagged) {
  switch (tagged.variant) {
    case 0:
      // The empty variant has no member to read, but the rest is still handed to read_unit_variant
      // so that its verdict on what stands beside the tag is respected.
      CMX_TRY(read_unit_variant(tagged.rest));
      return XlsxExportValue(XlsxValueEmpty{});
    case 1: {
      CMX_ASSIGN_OR_RETURN(double number, single_value<double>(tagged.rest, kExportNumberSpec, f64_from_content));
      return XlsxExportValue(XlsxValueNumber{number});
    }
    case 2: {
      CMX_ASSIGN_OR_RETURN(std::string text, single_value<std::string>(tagged.rest, kExportTextSpec, content_to_string));
      return XlsxExportValue(XlsxValueText{std::move(text)});
    }
    case 3: {
      CMX_ASSIGN_OR_RETURN(bool flag, single_value<bool>(tagged.rest, kExportBoolSpec, bool_from_content));
      return XlsxExportValue(XlsxValueBool{flag});
    }
    case 4: {
      // The error value goes through deserialize_cell_error_code_from_content, so it ends up as a
      // CellErrorCode and not as free text. An error from that conversion fails the whole value.
      CMX_ASSIGN_OR_RETURN(model::CellErrorCode code,
                           single_value<model::CellErrorCode>(tagged.rest, kExportErrorSpec,
                                                              deserialize_cell_error_code_from_content));
      return XlsxExportValue(XlsxValueError{code});
    }
    default: {
      CMX_ASSIGN_OR_RETURN(std::string reason,
                           single_value<std::string>(tagged.rest, kUnavailableSpec, content_to_string));
      return XlsxExportValue(XlsxValueUnavailable{std::move(reason)});
    }
  }
}

// The pattern of the record readers: build an empty record, let read_record call back with a field
// index, and fill the member for that index. The default case stands for the last field of the
// spec. A failure in any member returns the error, so a half-filled record does not reach the
// caller.
JsonResult<XlsxExportMerge> read_merge(JsonReader& reader) {
  XlsxExportMerge merge;
  CMX_TRY(read_record(reader, kMergeSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(merge.id, r.read_string()); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(merge.anchor, deserialize_xlsx_anchor(r)); break; }
      default: { CMX_ASSIGN_OR_RETURN(merge.clipped, r.read_bool()); }
    }
    return {};
  }));
  return merge;
}

// Indexes follow kTableFields. The row counts and the column names are stored as read; the number
// of columns is not compared with the anchor.
JsonResult<XlsxExportTable> read_table(JsonReader& reader) {
  XlsxExportTable table;
  CMX_TRY(read_record(reader, kTableSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(table.id, r.read_string()); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(table.anchor, deserialize_xlsx_anchor(r)); break; }
      case 2: { CMX_ASSIGN_OR_RETURN(table.name, r.read_string()); break; }
      case 3: { CMX_ASSIGN_OR_RETURN(table.header_rows, r.read_u32()); break; }
      case 4: { CMX_ASSIGN_OR_RETURN(table.totals_rows, r.read_u32()); break; }
      case 5: { CMX_ASSIGN_OR_RETURN(table.columns, deserialize_string_list(r)); break; }
      default: { CMX_ASSIGN_OR_RETURN(table.clipped, r.read_bool()); }
    }
    return {};
  }));
  return table;
}

// The four members between the anchor and the clipped flag are all optional strings, so the
// compiler cannot catch two of them being swapped. Check them against kExportHyperlinkFields when
// changing either side.
JsonResult<XlsxExportHyperlink> read_hyperlink(JsonReader& reader) {
  XlsxExportHyperlink link;
  CMX_TRY(read_record(reader, kExportHyperlinkSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(link.id, r.read_string()); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(link.anchor, deserialize_xlsx_anchor(r)); break; }
      case 2: { CMX_ASSIGN_OR_RETURN(link.external_target, deserialize_optional_string(r)); break; }
      case 3: { CMX_ASSIGN_OR_RETURN(link.location, deserialize_optional_string(r)); break; }
      case 4: { CMX_ASSIGN_OR_RETURN(link.tooltip, deserialize_optional_string(r)); break; }
      case 5: { CMX_ASSIGN_OR_RETURN(link.display, deserialize_optional_string(r)); break; }
      default: { CMX_ASSIGN_OR_RETURN(link.clipped, r.read_bool()); }
    }
    return {};
  }));
  return link;
}

// A flag written only when true: null reads as false.
JsonResult<bool> read_optional_flag(JsonReader& reader) {
  // The test for null has to come before read_bool, and when it finds none the value is still
  // there to be read. A written false is accepted as well and gives the same result as null.
  CMX_ASSIGN_OR_RETURN(bool is_null, reader.read_null_if_next());
  if (is_null) return false;
  return reader.read_bool();
}

// Fills the five optional strings of a series through a pointer array in place of a switch.
JsonResult<XlsxExportChartSeries> read_chart_series(JsonReader& reader) {
  XlsxExportChartSeries series;
  CMX_TRY(read_record(reader, kChartSeriesSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    // The array must have the order and the length of kChartSeriesFields, since index is used
    // without a bounds check. Index 3, for instance, is "values" and selects &series.values; index
    // 4 is "sizes".
    std::optional<std::string>* fields[] = {&series.name, &series.categories, &series.x_values, &series.values,
                                            &series.sizes};
    CMX_ASSIGN_OR_RETURN(*fields[index], deserialize_optional_string(r));
    return {};
  }));
  return series;
}

// Called by read_chart for each item of "plots", and itself reads the nested list of series. A
// failure in a single series therefore fails its plot, the chart and the object that holds it.
JsonResult<XlsxExportChartPlot> read_chart_plot(JsonReader& reader) {
  XlsxExportChartPlot plot;
  CMX_TRY(read_record(reader, kChartPlotSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(plot.kind, r.read_string()); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(plot.grouping, deserialize_optional_string(r)); break; }
      case 2: {
        CMX_ASSIGN_OR_RETURN(plot.series, read_record_list<XlsxExportChartSeries>(r, read_chart_series));
        break;
      }
      // When the callback does not run for secondaryAxis, this line is skipped, so the flag keeps
      // the value that XlsxExportChartPlot starts with.
      default: { CMX_ASSIGN_OR_RETURN(plot.secondary_axis, read_optional_flag(r)); }
    }
    return {};
  }));
  return plot;
}

JsonResult<XlsxExportChartAxis> read_chart_axis(JsonReader& reader) {
  XlsxExportChartAxis axis;
  CMX_TRY(read_record(reader, kChartAxisSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(axis.kind, r.read_string()); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(axis.position, deserialize_optional_string(r)); break; }
      case 2: { CMX_ASSIGN_OR_RETURN(axis.title, deserialize_optional_string(r)); break; }
      default: { CMX_ASSIGN_OR_RETURN(axis.deleted, read_optional_flag(r)); }
    }
    return {};
  }));
  return axis;
}

// Reads a chart with its plots and axes as nested lists. seriesCount is stored as its own number
// and is not checked against the series found in the plots.
JsonResult<XlsxExportChart> read_chart(JsonReader& reader) {
  XlsxExportChart chart;
  CMX_TRY(read_record(reader, kExportChartSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(chart.kind, deserialize_optional_string(r)); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(chart.plots, read_record_list<XlsxExportChartPlot>(r, read_chart_plot)); break; }
      case 2: { CMX_ASSIGN_OR_RETURN(chart.series_count, r.read_u32()); break; }
      case 3: { CMX_ASSIGN_OR_RETURN(chart.axes, read_record_list<XlsxExportChartAxis>(r, read_chart_axis)); break; }
      case 4: { CMX_ASSIGN_OR_RETURN(chart.drawn, r.read_bool()); break; }
      case 5: { CMX_ASSIGN_OR_RETURN(chart.not_drawn, deserialize_optional_string(r)); break; }
      case 6: {
        // A null is accepted here and leaves outside_scope as the chart was built with it, just as
        // when the member is left out. Without this test the null would go to
        // deserialize_string_list, which reads a list.
        CMX_ASSIGN_OR_RETURN(bool is_null, r.read_null_if_next());
        if (!is_null) { CMX_ASSIGN_OR_RETURN(chart.outside_scope, deserialize_string_list(r)); }
        break;
      }
      default: {
        // The same null handling as for outsideScope, so both scope lists can be null or absent
        // without failing the chart.
        CMX_ASSIGN_OR_RETURN(bool is_null, r.read_null_if_next());
        if (!is_null) { CMX_ASSIGN_OR_RETURN(chart.partly_in_scope, deserialize_string_list(r)); }
      }
    }
    return {};
  }));
  return chart;
}

// Indexes 9 and 10, the chart members, may have no counterpart in older documents. In that case
// their callbacks do not run and both members stay as XlsxExportObject builds them.
JsonResult<XlsxExportObject> read_object(JsonReader& reader) {
  XlsxExportObject object;
  CMX_TRY(read_record(reader, kObjectSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(object.id, r.read_string()); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(object.kind, read_enum<XlsxObjectKind>(r, kObjectKindWords)); break; }
      case 2: { CMX_ASSIGN_OR_RETURN(object.anchor, deserialize_optional_anchor(r)); break; }
      case 3: { CMX_ASSIGN_OR_RETURN(object.name, deserialize_optional_string(r)); break; }
      case 4: { CMX_ASSIGN_OR_RETURN(object.alt_text, deserialize_optional_string(r)); break; }
      case 5: { CMX_ASSIGN_OR_RETURN(object.title, deserialize_optional_string(r)); break; }
      case 6: { CMX_ASSIGN_OR_RETURN(object.hidden, r.read_bool()); break; }
      case 7: { CMX_ASSIGN_OR_RETURN(object.part, deserialize_optional_string(r)); break; }
      // deserialize_xlsx_source_part already returns an optional, so it is called directly. The
      // chart below needs read_optional around it because read_chart returns a plain chart.
      case 8: { CMX_ASSIGN_OR_RETURN(object.source, deserialize_xlsx_source_part(r)); break; }
      case 9: { CMX_ASSIGN_OR_RETURN(object.chart_title, deserialize_optional_string(r)); break; }
      default: { CMX_ASSIGN_OR_RETURN(object.chart, read_optional(r, read_chart)); }
    }
    return {};
  }));
  return object;
}

// The formula is kept as text and is not parsed. localSheet uses the streaming identity reader,
// unlike the defined name anchor, whose identity comes from Content.
JsonResult<XlsxExportDefinedName> read_defined_name(JsonReader& reader) {
  XlsxExportDefinedName name;
  CMX_TRY(read_record(reader, kDefinedNameSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(name.id, r.read_string()); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(name.anchor, deserialize_xlsx_anchor(r)); break; }
      case 2: { CMX_ASSIGN_OR_RETURN(name.name, r.read_string()); break; }
      case 3: { CMX_ASSIGN_OR_RETURN(name.formula, r.read_string()); break; }
      case 4: { CMX_ASSIGN_OR_RETURN(name.hidden, r.read_bool()); break; }
      default: { CMX_ASSIGN_OR_RETURN(name.local_sheet, read_optional(r, deserialize_xlsx_sheet_identity)); }
    }
    return {};
  }));
  return name;
}

// Code and severity go through their word tables, so a word that read_word rejects fails the
// diagnostic and, with it, the list that holds it. The anchor is optional, so a diagnostic need
// not point at a place.
JsonResult<XlsxExportDiagnostic> read_diagnostic(JsonReader& reader) {
  XlsxExportDiagnostic diagnostic;
  CMX_TRY(read_record(reader, kDiagnosticSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(diagnostic.code, read_enum<XlsxDiagnosticCode>(r, kDiagnosticWords)); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(diagnostic.severity, read_enum<XlsxSeverity>(r, kSeverityWords)); break; }
      case 2: { CMX_ASSIGN_OR_RETURN(diagnostic.anchor, deserialize_optional_anchor(r)); break; }
      default: { CMX_ASSIGN_OR_RETURN(diagnostic.message, r.read_string()); }
    }
    return {};
  }));
  return diagnostic;
}

// The streaming counterpart of source_from_content, with the same three fields in the same order.
// It returns a plain source part; deserialize_xlsx_source_part adds the optional around it.
JsonResult<XlsxSourcePart> read_source_part(JsonReader& reader) {
  XlsxSourcePart source;
  CMX_TRY(read_record(reader, kSourceSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(source.part, r.read_string()); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(source.part_sha256, r.read_string()); break; }
      default: { CMX_ASSIGN_OR_RETURN(source.path, read_u32_list(r)); }
    }
    return {};
  }));
  return source;
}

// A word with only one allowed value.
template <size_t N>
JsonResult<void> read_fixed_word(JsonReader& reader, const std::string_view (&words)[N]) {
  // The index is dropped, so the word is checked but not recorded. If a table passed here ever
  // gained a second word, the caller could not tell which of them was read.
  CMX_TRY(read_word(reader, words));
  return {};
}

}  // namespace

// Reads a sheet identity directly from the reader, for places where it is not inside a tagged
// object. deserialize_sheet_identity_from_content must accept the same members, or the same sheet
// could be readable in one place and not in another.
JsonResult<XlsxSheetIdentity> deserialize_xlsx_sheet_identity(JsonReader& reader) {
  XlsxSheetIdentity identity;
  CMX_TRY(read_record(reader, kIdentitySpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(identity.sheet_id, r.read_string()); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(identity.index, r.read_u32()); break; }
      default: { CMX_ASSIGN_OR_RETURN(identity.name, r.read_string()); }
    }
    return {};
  }));
  return identity;
}

// Used for identities inside anchors, whose members have already been taken in as Content by
// read_tagged. It shares kIdentitySpec with the streaming version and differs only in the
// conversions.
JsonResult<XlsxSheetIdentity> deserialize_sheet_identity_from_content(const Content& content) {
  XlsxSheetIdentity identity;
  CMX_TRY(read_record(content, kIdentitySpec, [&](size_t index, const Content& value) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(identity.sheet_id, content_to_string(value)); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(identity.index, content_to_u32(value)); break; }
      default: { CMX_ASSIGN_OR_RETURN(identity.name, content_to_string(value)); }
    }
    return {};
  }));
  return identity;
}

JsonResult<std::optional<XlsxSourcePart>> deserialize_xlsx_source_part(JsonReader& reader) {
  return read_optional(reader, read_source_part);
}

// Reads in two steps, first the tag with its remaining members, then the body. The detour through
// Content lets the variant be known before its members are interpreted. tagged lives until
// anchor_body returns, and the anchor returned holds strings of its own.
JsonResult<XlsxAnchor> deserialize_xlsx_anchor(JsonReader& reader) {
  CMX_ASSIGN_OR_RETURN(TaggedContent tagged, read_tagged(reader, kAnchorTag));
  return anchor_body(tagged);
}

JsonResult<std::optional<XlsxAnchor>> deserialize_optional_anchor(JsonReader& reader) {
  return read_optional(reader, deserialize_xlsx_anchor);
}

// Takes the same two steps as the anchor, with kValueTag and value_body.
JsonResult<XlsxExportValue> deserialize_export_value(JsonReader& reader) {
  CMX_ASSIGN_OR_RETURN(TaggedContent tagged, read_tagged(reader, kValueTag));
  return value_body(tagged);
}

// The inner lambda reads the record itself and read_optional deals with its absence. The range is
// kept as text, and origin is taken from the document and not worked out from the range and the
// cell's anchor.
JsonResult<std::optional<XlsxCellMerge>> deserialize_xlsx_cell_merge(JsonReader& reader) {
  return read_optional(reader, [](JsonReader& in) -> JsonResult<XlsxCellMerge> {
    XlsxCellMerge merge;
    CMX_TRY(read_record(in, kCellMergeSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
      if (index == 0) {
        CMX_ASSIGN_OR_RETURN(merge.range, r.read_string());
      } else {
        CMX_ASSIGN_OR_RETURN(merge.origin, r.read_bool());
      }
      return {};
    }));
    return merge;
  });
}

// The lambda is there to give read_optional a callable that takes the reader, because read_string
// is a member function.
JsonResult<std::optional<std::string>> deserialize_optional_string(JsonReader& reader) {
  return read_optional(reader, [](JsonReader& r) { return r.read_string(); });
}

// Uses the general list reader with plain strings as items. Order and duplicates are kept as
// written, which applies to hidden rows, hidden columns and table columns alike.
JsonResult<std::vector<std::string>> deserialize_string_list(JsonReader& reader) {
  return read_record_list<std::string>(reader, [](JsonReader& r) { return r.read_string(); });
}

// Reads one cell. The value, the display text and the formula result are independent members, and
// nothing here checks that they agree, for instance that a cell with a formula result also has a
// formula.
JsonResult<XlsxExportCell> deserialize_export_cell(JsonReader& reader) {
  XlsxExportCell cell;
  CMX_TRY(read_record(reader, kCellSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(cell.id, r.read_string()); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(cell.anchor, deserialize_xlsx_anchor(r)); break; }
      case 2: { CMX_ASSIGN_OR_RETURN(cell.value, deserialize_export_value(r)); break; }
      case 3: { CMX_ASSIGN_OR_RETURN(cell.formula, deserialize_optional_string(r)); break; }
      case 4: { CMX_ASSIGN_OR_RETURN(cell.display_text, r.read_string()); break; }
      case 5: { CMX_ASSIGN_OR_RETURN(cell.number_format, r.read_string()); break; }
      case 6: {
        // read_enum needs both the enum type and its word table, so the lambda binds them into a
        // callable that takes just the reader. The inner result stays a plain enum and
        // read_optional wraps it.
        CMX_ASSIGN_OR_RETURN(cell.formula_result, read_optional(r, [](JsonReader& in) {
                               return read_enum<XlsxFormulaResult>(in, kFormulaResultWords);
                             }));
        break;
      }
      default: { CMX_ASSIGN_OR_RETURN(cell.merge, deserialize_xlsx_cell_merge(r)); }
    }
    return {};
  }));
  return cell;
}

// This and the list functions below pair an item type with the reader for one item and leave the
// loop to read_record_list. They all share its rule that one bad item fails the list.
JsonResult<std::vector<XlsxExportCell>> deserialize_export_cell_list(JsonReader& reader) {
  return read_record_list<XlsxExportCell>(reader, deserialize_export_cell);
}
JsonResult<std::vector<XlsxExportMerge>> deserialize_export_merge_list(JsonReader& reader) {
  return read_record_list<XlsxExportMerge>(reader, read_merge);
}
JsonResult<std::vector<XlsxExportTable>> deserialize_export_table_list(JsonReader& reader) {
  return read_record_list<XlsxExportTable>(reader, read_table);
}
JsonResult<std::vector<XlsxExportHyperlink>> deserialize_export_hyperlink_list(JsonReader& reader) {
  return read_record_list<XlsxExportHyperlink>(reader, read_hyperlink);
}
JsonResult<std::vector<XlsxExportObject>> deserialize_export_object_list(JsonReader& reader) {
  return read_record_list<XlsxExportObject>(reader, read_object);
}
JsonResult<std::vector<XlsxExportDefinedName>> deserialize_xlsx_export_defined_name_list(JsonReader& reader) {
  return read_record_list<XlsxExportDefinedName>(reader, read_defined_name);
}
JsonResult<std::vector<XlsxExportDiagnostic>> deserialize_xlsx_export_diagnostic_list(JsonReader& reader) {
  return read_record_list<XlsxExportDiagnostic>(reader, read_diagnostic);
}

// Reads a sheet with everything nested in it. The nested lists are stored side by side, and no
// step here checks that a cell, merge or object anchor names this sheet.
JsonResult<XlsxExportSheet> deserialize_export_sheet(JsonReader& reader) {
  XlsxExportSheet sheet;
  CMX_TRY(read_record(reader, kSheetSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(sheet.id, r.read_string()); break; }
      case 1: { CMX_ASSIGN_OR_RETURN(sheet.anchor, deserialize_xlsx_anchor(r)); break; }
      case 2: { CMX_ASSIGN_OR_RETURN(sheet.kind, read_enum<XlsxSheetKind>(r, kSheetKindWords)); break; }
      case 3: { CMX_ASSIGN_OR_RETURN(sheet.visibility, read_enum<XlsxSheetVisibility>(r, kVisibilityWords)); break; }
      case 4: { CMX_ASSIGN_OR_RETURN(sheet.used_range, deserialize_optional_string(r)); break; }
      case 5: { CMX_ASSIGN_OR_RETURN(sheet.selected_range, deserialize_optional_string(r)); break; }
      case 6: { CMX_ASSIGN_OR_RETURN(sheet.hidden_rows, deserialize_string_list(r)); break; }
      case 7: { CMX_ASSIGN_OR_RETURN(sheet.hidden_columns, deserialize_string_list(r)); break; }
      case 8: { CMX_ASSIGN_OR_RETURN(sheet.merges, deserialize_export_merge_list(r)); break; }
      case 9: { CMX_ASSIGN_OR_RETURN(sheet.tables, deserialize_export_table_list(r)); break; }
      case 10: { CMX_ASSIGN_OR_RETURN(sheet.hyperlinks, deserialize_export_hyperlink_list(r)); break; }
      case 11: { CMX_ASSIGN_OR_RETURN(sheet.objects, deserialize_export_object_list(r)); break; }
      case 12: { CMX_ASSIGN_OR_RETURN(sheet.cells, deserialize_export_cell_list(r)); break; }
      case 13: { CMX_ASSIGN_OR_RETURN(sheet.source, deserialize_xlsx_source_part(r)); break; }
      default: { CMX_ASSIGN_OR_RETURN(sheet.truncated, r.read_bool()); }
    }
    return {};
  }));
  return sheet;
}

// Names deserialize_export_sheet as the item reader, so an error deep inside one sheet fails the
// list and through it the whole document.
JsonResult<std::vector<XlsxExportSheet>> deserialize_export_sheet_list(JsonReader& reader) {
  return read_record_list<XlsxExportSheet>(reader, deserialize_export_sheet);
}

// Reads the top-level record and everything below it. Members are stored in content as their
// callbacks run, and content is returned once read_record has succeeded, so an error in any part
// yields no document at all.
JsonResult<XlsxStructuredContent> deserialize_structured_content(JsonReader& reader) {
  XlsxStructuredContent content;
  CMX_TRY(read_record(reader, kContentSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: {
        // The version is checked and then dropped, since nothing in content receives it. Reading
        // it as 64 bits lets a large number such as 5000000000 still reach the message below.
        CMX_ASSIGN_OR_RETURN(uint64_t version, r.read_u64());
        // Exactly 1 is accepted, so both 0 and 2 fail; for 2 the text is "unsupported
        // schemaVersion 2; expected 1". The check runs when this member is read, not ahead of the
        // whole document, so an error in a member read earlier is reported first.
        if (version != 1) {
          return unexpected(r.fix_position(
              custom_error("unsupported schemaVersion " + std::to_string(version) + "; expected 1")));
        }
        break;
      }
      case 1: { CMX_ASSIGN_OR_RETURN(content.anchor_scope, read_enum<XlsxAnchorScope>(r, kScopeWords)); break; }
      case 2: { CMX_ASSIGN_OR_RETURN(content.date_system, read_enum<XlsxDateSystem>(r, kDateSystemWords)); break; }
      case 3:
        // There is no record for the calculation state in content: the nested object is read in
        // place and its freshness goes directly into content.
        CMX_TRY(read_record(r, kExportCalculationSpec, [&](size_t field, JsonReader& inner) -> JsonResult<void> {
          // The policy has to be a known word, but it is not stored. The early return ends this
          // callback, so the line below runs for the other field, freshness.
          if (field == 0) return read_fixed_word(inner, kPolicyWords);
          CMX_ASSIGN_OR_RETURN(content.freshness, read_enum<XlsxFreshness>(inner, kFreshnessWords));
          return {};
        }));
        break;
      case 4:
        CMX_TRY(read_record(r, kIncludedSpec, [&](size_t field, JsonReader& inner) -> JsonResult<void> {
          // The order must be that of kIncludedFields, and index is not bounds checked. Index 3,
          // "definedNames", selects included.defined_names, for example.
          bool* const flags[] = {&content.included.hidden_sheets, &content.included.hidden_rows,
                                 &content.included.hidden_columns, &content.included.defined_names,
                                 &content.included.hidden_names};
          CMX_ASSIGN_OR_RETURN(*flags[field], inner.read_bool());
          return {};
        }));
        break;
      case 5: { CMX_ASSIGN_OR_RETURN(content.sheets, deserialize_export_sheet_list(r)); break; }
      case 6: { CMX_ASSIGN_OR_RETURN(content.defined_names, deserialize_xlsx_export_defined_name_list(r)); break; }
      case 7: { CMX_ASSIGN_OR_RETURN(content.diagnostics, deserialize_xlsx_export_diagnostic_list(r)); break; }
      default: { CMX_ASSIGN_OR_RETURN(content.truncated, r.read_bool()); }
    }
    return {};
  }));
  return content;
}

// The entry point for a whole document held as text. It applies the size limit, parses, and turns
// a parse error into a plain string, so the caller needs no JSON error type.
Result<XlsxStructuredContent, std::string> decode_structured_content(std::string_view text) {
  // The limit is tested before any parsing, so an oversized text costs no parse. It counts bytes
  // and not characters, and a text of exactly the limit still passes.
  if (text.size() > kMaxStructuredContentTextBytes) {
    return unexpected("a request carries at most " + std::to_string(kMaxStructuredContentTextBytes) + " bytes");
  }
  // read_json_text sets up the reader over the text and calls deserialize_structured_content for
  // the document in it.
  auto result = read_json_text(text, deserialize_structured_content);
  if (!result) return unexpected(json_error_text(result.error()));
  // The parse result is a different type from the returned one, so the content is moved across
  // explicitly to avoid copying all the sheets and cells.
  return std::move(*result);
}

}  // namespace cmx::json
