// A sheet's hyperlinks and chart frames as the JSON texts the document keeps, and their bounded readers.
#include "json/sheet_records.h"

#include "json/rules.h"

namespace cmx::json {

namespace {

using model::AnchorCell;
using model::ChartReference;
using model::SheetChart;
using model::SheetHyperlink;

// Converts sheet hyperlinks and charts to JSON text and back. The writers are templates over an
// output sink, and the two to_json functions run them into a string. Reading starts in
// decode_list, which tests the text's size, then reads the array element by element through
// read_record; each field table fixes the index that the matching lambda switches on. Checks that
// span several members, such as range order or which members an anchor kind needs, run after the
// object has been read. Word tables serve both directions, so their order must agree with the
// model's variants and enumerations.
constexpr std::string_view kChartAnchorWords[] = {"twoCell", "oneCell", "absolute"};
// Indexed by the numeric value of ChartReferenceKind when writing and cast back to it when
// reading, so a word inserted in the middle would shift the meaning of those after it.
constexpr std::string_view kReferenceWords[] = {"seriesName", "categories", "values", "bubbleSize",
                                                "title",      "dataLabels", "other"};

// Inclusive limits, 2^20 - 1 and 2^14 - 1: the hyperlink reader refuses only what is greater, so
// row 1048575 passes and row 1048576 does not.
constexpr uint32_t kLastRow = 1048575;
constexpr uint32_t kLastColumn = 16383;

template <typename Sink>
void write_anchor_cell(Emitter<Sink>& w, std::string_view name, const AnchorCell& cell) {
  w.field_anchor_cell(name, cell.col, cell.colOff, cell.row, cell.rowOff);
}

// Writes the kind word first, then just the members that this kind carries. These are the same
// sets that deserialize_chart_anchor demands, so a member dropped here would make the stored text
// unreadable.
template <typename Sink>
void write_anchor(Emitter<Sink>& w, const model::ChartAnchor& anchor) {
  w.begin_object();
  // The variant's index picks the word, which ties the order of ChartAnchor's alternatives to the
  // table: two-cell, one-cell, absolute.
  w.field_kind(kChartAnchorWords[anchor.index()]);
  if (const auto* two = std::get_if<model::TwoCellAnchor>(&anchor)) {
    write_anchor_cell(w, "from", two->from);
    write_anchor_cell(w, "to", two->to);
    // The edit mode shares the anchor kinds' words, so ChartAnchorEditMode must keep the same
    // order as the table.
    w.field_str("edit_as", kChartAnchorWords[static_cast<size_t>(two->edit_as)]);
  } else if (const auto* one = std::get_if<model::OneCellAnchor>(&anchor)) {
    write_anchor_cell(w, "from", one->from);
    w.field_extent(one->extent.cx, one->extent.cy);
  } else {
    // The last alternative is taken without a test; std::get would throw if the variant held
    // something else.
    const auto& absolute = std::get<model::AbsoluteAnchor>(anchor);
    w.key("pos");
    w.begin_object();
    w.field_i64("x", absolute.pos.x);
    w.field_i64("y", absolute.pos.y);
    w.end_object();
    w.field_extent(absolute.extent.cx, absolute.extent.cy);
  }
  w.end_object();
}

}  // namespace

// --- writers ---------------------------------------------------------------------

template <typename Sink>
void serialize_cell_ref(Emitter<Sink>& w, const model::CellRef& cell) {
  w.begin_object();
  w.field_u32("row", cell.row);
  w.field_u32("col", cell.col);
  // The flags are written only when set. The reader treats them as Defaulted, so a cell at row 4,
  // column 2 with a fixed column carries row, col and abs_col, and abs_row keeps its default on
  // the way back.
  if (cell.abs_row) w.field_bool("abs_row", true);
  if (cell.abs_col) w.field_bool("abs_col", true);
  w.end_object();
}

template <typename Sink>
void serialize_sheet_hyperlink_list(Emitter<Sink>& w, std::span<const SheetHyperlink> hyperlinks) {
  w.begin_array();
  for (const SheetHyperlink& link : hyperlinks) {
    w.begin_element();
    w.begin_object();
    w.key("range");
    w.begin_object();
    w.key("start");
    serialize_cell_ref(w, link.range.start);
    w.key("end");
    serialize_cell_ref(w, link.range.end);
    w.end_object();
    // The reader takes a missing member and a null alike as no text for these four. Their names
    // must match kHyperlinkFields, since an unknown name is skipped silently on reading.
    w.field_optional_string("external_target", optional_view(link.external_target));
    w.field_optional_string("location", optional_view(link.location));
    w.field_optional_string("tooltip", optional_view(link.tooltip));
    w.field_optional_string("display", optional_view(link.display));
    w.end_object();
  }
  w.end_array();
}

template <typename Sink>
void serialize_chart_reference(Emitter<Sink>& w, const ChartReference& ref) {
  w.begin_object();
  w.field_kind(kReferenceWords[static_cast<size_t>(ref.kind)]);
  w.field_str("formula", ref.formula);
  w.end_object();
}

template <typename Sink>
void serialize_sheet_chart(Emitter<Sink>& w, const SheetChart& chart) {
  w.begin_object();
  w.field_str("part", chart.part);
  w.field_str("drawing", chart.drawing);
  // The key is spelled as in kChartFields; a mismatch would be skipped as unknown and then
  // reported as a missing field.
  w.key("anchorIndex");
  w.value_u64(chart.anchor_index);
  w.key("anchor");
  write_anchor(w, chart.anchor);
  w.key("refs");
  w.begin_array();
  for (const ChartReference& ref : chart.refs) {
    w.begin_element();
    serialize_chart_reference(w, ref);
  }
  w.end_array();
  w.end_object();
}

template <typename Sink>
void serialize_sheet_chart_list(Emitter<Sink>& w, std::span<const SheetChart> charts) {
  w.begin_array();
  for (const SheetChart& chart : charts) {
    w.begin_element();
    serialize_sheet_chart(w, chart);
  }
  w.end_array();
}

// The template bodies live in this source file, so other translation units can link only against
// the sinks instantiated here. Using the writers with a further sink from elsewhere needs another
// line below, or the link fails.
#define CMX_SHEET_WRITERS(Sink)                                                              \
  template void serialize_cell_ref(Emitter<Sink>&, const model::CellRef&);                   \
  template void serialize_sheet_hyperlink_list(Emitter<Sink>&, std::span<const SheetHyperlink>); \
  template void serialize_chart_reference(Emitter<Sink>&, const ChartReference&);            \
  template void serialize_sheet_chart(Emitter<Sink>&, const SheetChart&);                    \
  template void serialize_sheet_chart_list(Emitter<Sink>&, std::span<const SheetChart>);
CMX_SHEET_WRITERS(detail::TextSink)
CMX_SHEET_WRITERS(detail::CountSink)
#undef CMX_SHEET_WRITERS

std::string sheet_hyperlinks_to_json(std::span<const SheetHyperlink> hyperlinks) {
  // An empty span still produces an array, so the text remains valid input for
  // decode_sheet_hyperlinks.
  CompactWriter writer;
  serialize_sheet_hyperlink_list(writer, hyperlinks);
  return writer.take();
}

std::string sheet_charts_to_json(std::span<const SheetChart> charts) {
  CompactWriter writer;
  serialize_sheet_chart_list(writer, charts);
  return writer.take();
}

// --- readers ---------------------------------------------------------------------

namespace {

// The record's own refusals are placed where the reader stands.
JsonError refuse(const JsonReader& reader, std::string_view message) {
  return reader.fix_position(custom_error(std::string(message)));
}

// Only an object is accepted here (no array form).
JsonResult<void> expect_object(JsonReader& reader, std::string_view expected) {
  // Only looks at the brace and does not consume it, so read_record can start on the same byte
  // afterwards. Without this call first, read_record would also accept the array form.
  std::optional<char> peek = reader.skip_whitespace();
  if (!peek) return unexpected(reader.error_after_peek(JsonErrorKind::EofWhileParsingValue));
  if (*peek != '{') return unexpected(reader.peek_invalid_type(expected));
  return {};
}

JsonResult<std::string> read_bounded_string(JsonReader& reader, size_t max_bytes,
                                            std::string_view too_long) {
  // The limit is applied to the finished string and counts bytes, not characters: an é in UTF-8
  // uses two. A text of exactly max_bytes passes.
  CMX_ASSIGN_OR_RETURN(std::string text, reader.read_string());
  if (text.size() > max_bytes) return unexpected(refuse(reader, too_long));
  return text;
}

// A word of `words` given as a string; another JSON type is an invalid type
// expecting `expected`, another word the record's own message.
JsonResult<size_t> read_named_word(JsonReader& reader, std::span<const std::string_view> words,
                                   std::string_view expected, std::string_view unknown) {
  std::optional<char> peek = reader.skip_whitespace();
  if (!peek) return unexpected(reader.error_after_peek(JsonErrorKind::EofWhileParsingValue));
  if (*peek != '"') return unexpected(reader.peek_invalid_type(expected));
  CMX_ASSIGN_OR_RETURN(std::string word, reader.parse_string());
  // Searches by itself instead of calling match_word, because the failure must carry the caller's
  // fixed message and not a list of the known words.
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return i;
  }
  return unexpected(refuse(reader, unknown));
}

// The order gives the indexes used in deserialize_cell_ref and the order of the array form. `[4,
// 2]` is therefore row 4, column 2 with both flags left at their defaults, while `[4]` is refused
// as too short.
constexpr FieldSpec kCellRefFields[] = {{"row"},
                                        {"col"},
                                        {"abs_row", Presence::Defaulted, /*array_default=*/true},
                                        {"abs_col", Presence::Defaulted, true}};
constexpr RecordSpec kCellRefSpec{"struct CellRef", kCellRefFields, /*ignore_unknown=*/true};

constexpr FieldSpec kRangeFields[] = {{"start"}, {"end"}};
constexpr RecordSpec kRangeSpec{"struct CellRange", kRangeFields, true};

// Entries 1 to 4 must stay in step with the `texts` table in deserialize_sheet_hyperlink.
constexpr FieldSpec kHyperlinkFields[] = {{"range"},
                                          {"external_target", Presence::Optional},
                                          {"location", Presence::Optional},
                                          {"tooltip", Presence::Optional},
                                          {"display", Presence::Optional}};
constexpr RecordSpec kHyperlinkSpec{"a sheet hyperlink", kHyperlinkFields, true};

// Column comes before row here, the reverse of a cell reference, so the array form `[1, 0, 2, 0]`
// means column 1 and row 2.
constexpr FieldSpec kAnchorCellFields[] = {{"col"}, {"colOff"}, {"row"}, {"rowOff"}};
constexpr RecordSpec kAnchorCellSpec{"struct AnchorCell", kAnchorCellFields, true};

constexpr FieldSpec kPosFields[] = {{"x"}, {"y"}};
constexpr RecordSpec kPosSpec{"struct AnchorPos", kPosFields, true};
constexpr FieldSpec kExtentFields[] = {{"cx"}, {"cy"}};
constexpr RecordSpec kExtentSpec{"struct AnchorExtent", kExtentFields, true};

// Presence is checked after the object, in the records' own order.
constexpr FieldSpec kAnchorFields[] = {{"kind", Presence::Defaulted},   {"from", Presence::Defaulted},
                                       {"to", Presence::Defaulted},     {"edit_as", Presence::Defaulted},
                                       {"pos", Presence::Defaulted},    {"extent", Presence::Defaulted}};
constexpr RecordSpec kAnchorSpec{"a chart anchor", kAnchorFields, true};

// Both are Required, so read_record itself reports the first one missing and the reader needs no
// check of its own.
constexpr FieldSpec kReferenceFields[] = {{"kind"}, {"formula"}};
constexpr RecordSpec kReferenceSpec{"a chart reference", kReferenceFields, true};

// Marked Defaulted so that read_record lets gaps through; deserialize_sheet_chart then tests all
// five itself, with the test for empty names placed in between.
constexpr FieldSpec kChartFields[] = {{"part", Presence::Defaulted},
                                      {"drawing", Presence::Defaulted},
                                      {"anchorIndex", Presence::Defaulted},
                                      {"anchor", Presence::Defaulted},
                                      {"refs", Presence::Defaulted}};
constexpr RecordSpec kChartSpec{"a sheet chart", kChartFields, true};

bool has(FieldMask seen, size_t index) { return (seen & (FieldMask{1} << index)) != 0; }

// Accepts an object or a two-element array, and does not compare start with end; the hyperlink
// reader does that.
JsonResult<model::CellRange> deserialize_cell_range(JsonReader& reader) {
  model::CellRange range;
  CMX_TRY(read_record(reader, kRangeSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    CMX_ASSIGN_OR_RETURN(model::CellRef cell, deserialize_cell_ref(r));
    (index == 0 ? range.start : range.end) = cell;
    return {};
  }));
  return range;
}

JsonResult<SheetHyperlink> deserialize_sheet_hyperlink(JsonReader& reader) {
  CMX_TRY(expect_object(reader, kHyperlinkSpec.expected));
  SheetHyperlink link;
  // Lines up with the field table from index 1 on: index 2, location, is written through texts[1].
  // The pointers refer to the local `link`, so they are good only until it is returned.
  std::optional<std::string>* texts[] = {&link.external_target, &link.location, &link.tooltip,
                                         &link.display};
  CMX_TRY(read_record(reader, kHyperlinkSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    if (index == 0) {
      CMX_ASSIGN_OR_RETURN(link.range, deserialize_cell_range(r));
      return {};
    }
    CMX_ASSIGN_OR_RETURN(bool is_null, r.read_null_if_next());
    // A null leaves the optional empty, yet the member still counts as seen, so giving the same
    // name again is refused as a duplicate.
    if (is_null) return {};
    CMX_ASSIGN_OR_RETURN(*texts[index - 1],
                         read_bounded_string(r, kMaxSheetHyperlinkFieldBytes,
                                             "sheet hyperlink field exceeds its length limit"));
    return {};
  }));
  const model::CellRange& range = link.range;
  // The start needs no test against the limits, because start <= end and end <= limit imply it. A
  // single cell with equal corners passes; start row 12 with end row 10 does not. The coordinates
  // are read as unsigned, so there is no lower bound to test.
  if (range.end.col > kLastColumn || range.end.row > kLastRow || range.start.row > range.end.row ||
      range.start.col > range.end.col) {
    return unexpected(refuse(reader, "sheet hyperlink range is out of bounds"));
  }
  // An empty string counts as no destination, the same as an absent one. Either kind of
  // destination is enough, and having both is allowed.
  bool has_target = link.external_target && !link.external_target->empty();
  bool has_location = link.location && !link.location->empty();
  if (!has_target && !has_location) return unexpected(refuse(reader, "sheet hyperlink has no destination"));
  return link;
}

JsonResult<model::AnchorPos> deserialize_anchor_pos(JsonReader& reader) {
  model::AnchorPos pos;
  CMX_TRY(read_record(reader, kPosSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    // Read as signed, so a negative position is accepted.
    CMX_ASSIGN_OR_RETURN(int64_t value, r.read_i64());
    (index == 0 ? pos.x : pos.y) = value;
    return {};
  }));
  return pos;
}

JsonResult<model::AnchorExtent> deserialize_anchor_extent(JsonReader& reader) {
  model::AnchorExtent extent;
  CMX_TRY(read_record(reader, kExtentSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    CMX_ASSIGN_OR_RETURN(int64_t value, r.read_i64());
    (index == 0 ? extent.cx : extent.cy) = value;
    return {};
  }));
  return extent;
}

// The kind may come after the members that depend on it, so everything is first read into locals
// and the right alternative is built at the end.
JsonResult<model::ChartAnchor> deserialize_chart_anchor(JsonReader& reader) {
  CMX_TRY(expect_object(reader, kAnchorSpec.expected));
  size_t kind = 0;
  size_t edit_as = 0;
  AnchorCell from, to;
  model::AnchorPos pos;
  model::AnchorExtent extent;
  CMX_ASSIGN_OR_RETURN(
      FieldMask seen, read_record(reader, kAnchorSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
        switch (index) {
          case 0: {
            CMX_ASSIGN_OR_RETURN(kind, read_named_word(r, kChartAnchorWords, "a chart anchor kind",
                                                       "unknown chart anchor kind"));
            return {};
          }
          case 1: { CMX_ASSIGN_OR_RETURN(from, deserialize_anchor_cell(r)); return {}; }
          case 2: { CMX_ASSIGN_OR_RETURN(to, deserialize_anchor_cell(r)); return {}; }
          case 3: {
            CMX_ASSIGN_OR_RETURN(edit_as, read_named_word(r, kChartAnchorWords, "a chart anchor edit mode",
                                                          "unknown chart anchor edit mode"));
            return {};
          }
          case 4: { CMX_ASSIGN_OR_RETURN(pos, deserialize_anchor_pos(r)); return {}; }
          default: { CMX_ASSIGN_OR_RETURN(extent, deserialize_anchor_extent(r)); return {}; }
        }
      }));
  // The members each kind needs, in the order their absence is reported.
  static constexpr size_t kNeeds[3][3] = {{1, 2, 3}, {1, 5, 0}, {4, 5, 0}};
  // Tested before the table lookup, since `kind` would otherwise still hold its initial 0 and pass
  // for a two-cell anchor.
  if (!has(seen, 0)) return unexpected(reader.fix_position(missing_field("kind")));
  // The numbers are positions in kAnchorFields, and 0 pads the shorter rows, which works because
  // position 0 is the kind, already tested. For oneCell the row {1, 5, 0} demands from and extent;
  // if both are absent, from is the one reported.
  for (size_t need : kNeeds[kind]) {
    if (need != 0 && !has(seen, need)) {
      return unexpected(reader.fix_position(missing_field(kAnchorFields[need].name)));
    }
  }
  // Members that the kind does not use are dropped here, though they had to be well formed to get
  // this far: a oneCell anchor may carry a `to`, and its value is simply lost. The default case is
  // the absolute anchor, as read_named_word returns no index above 2.
  switch (kind) {
    case 0: return model::ChartAnchor(
        model::TwoCellAnchor{static_cast<model::ChartAnchorEditMode>(edit_as), from, to});
    case 1: return model::ChartAnchor(model::OneCellAnchor{from, extent});
    default: return model::ChartAnchor(model::AbsoluteAnchor{pos, extent});
  }
}

JsonResult<ChartReference> deserialize_chart_reference(JsonReader& reader) {
  CMX_TRY(expect_object(reader, kReferenceSpec.expected));
  ChartReference ref;
  CMX_TRY(read_record(reader, kReferenceSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    if (index == 0) {
      CMX_ASSIGN_OR_RETURN(size_t kind, read_named_word(r, kReferenceWords, "a chart reference kind",
                                                        "unknown chart reference kind"));
      // The cast is valid because the index comes from kReferenceWords, whose order follows the
      // enumeration.
      ref.kind = static_cast<model::ChartReferenceKind>(kind);
      return {};
    }
    CMX_ASSIGN_OR_RETURN(ref.formula, read_bounded_string(r, kMaxChartFormulaBytes,
                                                          "sheet chart reference exceeds its length limit"));
    return {};
  }));
  return ref;
}

}  // namespace

// Lies outside the unnamed namespace, so other source files can call it as well. It bounds the
// coordinates only by what read_u32 accepts; limits of the sheet are up to the caller.
JsonResult<model::CellRef> deserialize_cell_ref(JsonReader& reader) {
  model::CellRef cell;
  CMX_TRY(read_record(reader, kCellRefSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    // Indexes 0 and 1 are the numbers, 2 and 3 the flags, following kCellRefFields.
    if (index < 2) {
      CMX_ASSIGN_OR_RETURN(uint32_t value, r.read_u32());
      (index == 0 ? cell.row : cell.col) = value;
      return {};
    }
    CMX_ASSIGN_OR_RETURN(bool flag, r.read_bool());
    (index == 2 ? cell.abs_row : cell.abs_col) = flag;
    return {};
  }));
  return cell;
}

// The cell numbers are unsigned 32-bit values and the offsets signed 64-bit ones, so an offset may
// be negative while a column or row may not.
JsonResult<AnchorCell> deserialize_anchor_cell(JsonReader& reader) {
  AnchorCell cell;
  CMX_TRY(read_record(reader, kAnchorCellSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(cell.col, r.read_u32()); return {}; }
      case 1: { CMX_ASSIGN_OR_RETURN(cell.colOff, r.read_i64()); return {}; }
      case 2: { CMX_ASSIGN_OR_RETURN(cell.row, r.read_u32()); return {}; }
      default: { CMX_ASSIGN_OR_RETURN(cell.rowOff, r.read_i64()); return {}; }
    }
  }));
  return cell;
}

// Members may arrive in any order and are stored as they come; presence and emptiness are judged
// afterwards in a fixed order, so the error does not depend on how the object was arranged.
JsonResult<SheetChart> deserialize_sheet_chart(JsonReader& reader) {
  CMX_TRY(expect_object(reader, kChartSpec.expected));
  SheetChart chart;
  CMX_ASSIGN_OR_RETURN(
      FieldMask seen, read_record(reader, kChartSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
        switch (index) {
          case 0:
          case 1: {
            // Both paths share one limit and one message, and the error gets the member's name
            // added by read_record.
            CMX_ASSIGN_OR_RETURN(std::string path, read_bounded_string(r, kMaxChartPathBytes,
                                                                       "sheet chart exceeds its size limit"));
            (index == 0 ? chart.part : chart.drawing) = std::move(path);
            return {};
          }
          case 2: { CMX_ASSIGN_OR_RETURN(chart.anchor_index, r.read_u64()); return {}; }
          case 3: { CMX_ASSIGN_OR_RETURN(chart.anchor, deserialize_chart_anchor(r)); return {}; }
          default:
            return read_list_expecting(r, "an array of chart references", [&](JsonReader& in) -> JsonResult<void> {
              // Tested before the next reference is parsed, so the list may hold exactly
              // kMaxChartReferences and the one after that is refused unread.
              if (chart.refs.size() == kMaxChartReferences) {
                return unexpected(refuse(in, "sheet chart exceeds its size limit"));
              }
              CMX_ASSIGN_OR_RETURN(ChartReference ref, deserialize_chart_reference(in));
              chart.refs.push_back(std::move(ref));
              return {};
            });
        }
      }));
  for (size_t index : {0, 1}) {
    if (!has(seen, index)) return unexpected(reader.fix_position(missing_field(kChartFields[index].name)));
  }
  // Sits between the two presence checks on purpose of order: a chart with an empty part and no
  // anchor is told about the part, not about the anchor.
  if (chart.part.empty() || chart.drawing.empty()) {
    return unexpected(refuse(reader, "sheet chart does not name its part and drawing"));
  }
  // Presence is all that is asked of refs: an empty array sets its bit and passes, while leaving
  // the member out is an error.
  for (size_t index : {2, 3, 4}) {
    if (!has(seen, index)) return unexpected(reader.fix_position(missing_field(kChartFields[index].name)));
  }
  return chart;
}

namespace {

// Reads a whole stored list: the size test runs before any parsing.
template <typename T, typename F>
Result<std::vector<T>, std::string> decode_list(std::string_view text, size_t max_bytes,
                                                std::string_view too_large, std::string_view prefix,
                                                std::string_view expected, size_t max_count,
                                                std::string_view too_many, F&& read_element) {
  // A text of exactly max_bytes is still parsed. This message goes out without the prefix, which
  // is added only to errors from the parse below.
  if (text.size() > max_bytes) return unexpected(std::string(too_large));
  std::vector<T> items;
  auto read = read_json_text(text, [&](JsonReader& reader) -> JsonResult<void> {
    return read_list_expecting(reader, expected, [&](JsonReader& r) -> JsonResult<void> {
      // As with chart references, the count is tested before the element is read, so max_count
      // elements pass and one more is refused without being parsed or stored.
      if (items.size() == max_count) return unexpected(refuse(r, too_many));
      CMX_ASSIGN_OR_RETURN(T item, read_element(r));
      items.push_back(std::move(item));
      return {};
    });
  });
  // Elements read before the failure are discarded with `items`; the caller gets either the
  // complete list or a message, not a partial list.
  if (!read) return unexpected(std::string(prefix) + json_error_text(read.error()));
  return items;
}

}  // namespace

// The inverse of sheet_hyperlinks_to_json. Text that was written from links breaking the reader's
// rules, such as one without a destination, fails here as a whole, since one bad element ends the
// list.
Result<std::vector<SheetHyperlink>, std::string> decode_sheet_hyperlinks(std::string_view text) {
  return decode_list<SheetHyperlink>(text, kMaxSheetHyperlinksTextBytes,
                                     "sheet hyperlink state exceeds its size limit",
                                     "sheet hyperlinks are invalid: ", "an array of sheet hyperlinks",
                                     kMaxSheetHyperlinks, "sheet has too many hyperlinks",
                                     deserialize_sheet_hyperlink);
}

// Differs from the hyperlink decoder only in its limits, messages and element reader; charts are
// checked one by one, and nothing compares them with each other, so repeated parts or anchor
// indexes pass.
Result<std::vector<SheetChart>, std::string> decode_sheet_charts(std::string_view text) {
  return decode_list<SheetChart>(text, kMaxSheetChartsTextBytes, "sheet chart state exceeds its size limit",
                                 "sheet charts are invalid: ", "an array of sheet charts", kMaxSheetCharts,
                                 "sheet has too many charts", deserialize_sheet_chart);
}

}  // namespace cmx::json
