// Cell positions, range targets and read and find requests read from JSON, and cell values both ways.
#include "json/cell_records.h"

#include "json/rules.h"
#include "model/address.h"

namespace cmx::json {

namespace {

// Converts cells, positions, range targets and requests between JSON and their structs. Reading is
// driven by constant specs: a tag word selects a variant by its index, and a record reader hands
// each field to a callback with the field's index, so the order of words and fields in these
// tables is part of the logic. Range targets can be read from a live JsonReader or from buffered
// Content, and both paths meet in range_address_body. Writing also has two forms, value trees and
// Emitter templates, which must name the same members.
constexpr std::string_view kCellValueWords[] = {"empty", "number", "text", "bool", "error"};
// The word's index serves both ways: the reader switches on it, and the writer looks the word up
// by CellValue::Kind. A new kind must take the same position in the enum, the words and the
// reader's switch.
constexpr TaggedSpec kCellValueTag{"CellValue", "kind", kCellValueWords};

constexpr FieldSpec kValueField[] = {{"value"}};
constexpr RecordSpec kNumberSpec{"struct variant CellValue::Number", kValueField, true};
constexpr RecordSpec kTextSpec{"struct variant CellValue::Text", kValueField, true};
constexpr RecordSpec kBoolSpec{"struct variant CellValue::Bool", kValueField, true};
constexpr RecordSpec kErrorSpec{"struct variant CellValue::Error", kValueField, true};

// The nine error texts in code order, as words.
constexpr std::string_view kErrorWords[] = {"#DIV/0!", "#N/A",   "#NAME?",  "#NULL!", "#NUM!",
                                            "#REF!",   "#VALUE!", "#SPILL!", "#CALC!"};
// Guards the count, not the order. The index of a word is cast straight to CellErrorCode, so a
// swapped pair would compile and read as the wrong error.
static_assert(std::size(kErrorWords) == model::kCellErrorCodeCount);

// Callbacks tell the fields apart by position: 0 is the row, 1 the column.
constexpr FieldSpec kPositionFields[] = {{"row"}, {"col"}};
constexpr RecordSpec kPositionSpec{"struct CellPosition", kPositionFields};

constexpr std::string_view kRangeWords[] = {"a1", "rowCol"};
constexpr TaggedSpec kRangeTagText{"RangeAddress", "kind", kRangeWords};
// Differs from the tag above in allow_index alone; this one serves buffered content, the other a
// live reader.
constexpr TaggedSpec kRangeTagContent{"RangeAddress", "kind", kRangeWords, /*allow_index=*/true};
constexpr FieldSpec kA1Fields[] = {{"a1"}};
constexpr RecordSpec kA1Spec{"struct variant RangeAddress::A1", kA1Fields};
constexpr FieldSpec kRowColFields[] = {{"start"}, {"end"}};
constexpr RecordSpec kRowColSpec{"struct variant RangeAddress::RowCol", kRowColFields};

constexpr FieldSpec kTargetFields[] = {{"sheetId"}, {"range"}};
constexpr RecordSpec kTargetSpec{"struct RangeTarget", kTargetFields};

constexpr FieldSpec kReadFields[] = {{"ranges", Presence::Defaulted, /*array_default=*/true}};
constexpr RecordSpec kReadSpec{"struct ReadRequest", kReadFields};

// deserialize_find_request relies on these positions: text is 0, sheetIds 1 and limit 2.
constexpr FieldSpec kFindFields[] = {
    {"text"}, {"sheetIds", Presence::Optional, true}, {"limit", Presence::Optional, true}};
constexpr RecordSpec kFindSpec{"struct FindRequest", kFindFields};

// The variant body of a range address, out of the entries left after the tag.
JsonResult<RangeAddress> range_address_body(const TaggedContent& tagged) {
  // The variant is an index into kRangeWords. Anything but 0 is read as "rowCol", so a third word
  // would need a branch of its own.
  if (tagged.variant == 0) {
    RangeAddressA1 a1;
    CMX_TRY(read_record(tagged.rest, kA1Spec, [&](size_t, const Content& value) -> JsonResult<void> {
      CMX_ASSIGN_OR_RETURN(a1.a1, content_to_string(value));
      return {};
    }));
    return RangeAddress(std::move(a1));
  }
  RangeAddressRowCol row_col;
  CMX_TRY(read_record(tagged.rest, kRowColSpec, [&](size_t index, const Content& value) -> JsonResult<void> {
    // Both corners are stored as given; their order is not compared here.
    CMX_ASSIGN_OR_RETURN(CellPosition position, deserialize_cell_position_from_content(value));
    (index == 0 ? row_col.start : row_col.end) = position;
    return {};
  }));
  return RangeAddress(row_col);
}

}  // namespace

CellLocation make_cell_location(std::string sheet_id, uint32_t row, uint32_t col) {
  std::string a1 = model::column_letters(col);
  // Rows count from 0 but A1 text from 1, so row 4 in the column lettered C gives "C5". Widening
  // before the addition keeps the largest 32-bit row, 4294967295, from wrapping to 0.
  append_json_u64(a1, uint64_t{row} + 1);
  return CellLocation{std::move(sheet_id), row, col, std::move(a1)};
}

// --- readers ---------------------------------------------------------------------

JsonResult<model::CellValue> cell_value_from_json_value(const JsonValue& value) {
  CMX_ASSIGN_OR_RETURN(TaggedContent tagged, tagged_from_value(value, kCellValueTag));
  model::CellValue result;
  // Shared by the four variants that carry a value: reads the record left after the tag and stores
  // what convert makes of its single field in result. An error from convert ends the whole read.
  auto read_value = [&](const RecordSpec& spec, auto&& convert) -> JsonResult<void> {
    CMX_TRY(read_record(tagged.rest, spec, [&](size_t, const Content& content) -> JsonResult<void> {
      CMX_ASSIGN_OR_RETURN(result, convert(content));
      return {};
    }));
    return {};
  };
  switch (tagged.variant) {
    // An empty cell has no value to convert, so result keeps its default and the remaining entries
    // go to the unit variant check.
    case 0: CMX_TRY(read_unit_variant(tagged.rest)); break;
    case 1:
      CMX_TRY(read_value(kNumberSpec, [](const Content& c) -> JsonResult<model::CellValue> {
        CMX_ASSIGN_OR_RETURN(double number, content_to_f64(c));
        return model::CellValue::number(number);
      }));
      break;
    case 2:
      CMX_TRY(read_value(kTextSpec, [](const Content& c) -> JsonResult<model::CellValue> {
        // Text must be a JSON string: the number 5 is refused with a type error, not turned into
        // "5".
        if (c.kind() != Content::Kind::String) return unexpected(invalid_type(describe_content(c), "a string"));
        return model::CellValue::text(c.as_string());
      }));
      break;
    case 3:
      CMX_TRY(read_value(kBoolSpec, [](const Content& c) -> JsonResult<model::CellValue> {
        CMX_ASSIGN_OR_RETURN(bool flag, content_to_bool(c));
        return model::CellValue::boolean(flag);
      }));
      break;
    // Variant 4, "error", the last of kCellValueWords.
    default:
      CMX_TRY(read_value(kErrorSpec, [](const Content& c) -> JsonResult<model::CellValue> {
        CMX_ASSIGN_OR_RETURN(model::CellErrorCode code, deserialize_cell_error_code_from_content(c));
        return model::CellValue::error(code);
      }));
  }
  return result;
}

JsonResult<model::CellErrorCode> deserialize_cell_error_code_from_content(const Content& content) {
  CMX_ASSIGN_OR_RETURN(size_t index, word_from_content(content, kErrorWords));
  // The cast holds because kErrorWords lists the words in code order: "#DIV/0!" at index 0 becomes
  // the code with value 0.
  return static_cast<model::CellErrorCode>(index);
}

// Serves both corners of a "rowCol" range. Numbers that content_to_u32 refuses end the read with
// its error.
JsonResult<CellPosition> deserialize_cell_position_from_content(const Content& content) {
  CellPosition position;
  CMX_TRY(read_record(content, kPositionSpec, [&](size_t index, const Content& value) -> JsonResult<void> {
    CMX_ASSIGN_OR_RETURN(uint32_t number, content_to_u32(value));
    (index == 0 ? position.row : position.col) = number;
    return {};
  }));
  return position;
}

// Takes the tagged object off the reader first, then interprets it as buffered entries, so the
// body is decoded by the same code as in the content form below.
JsonResult<RangeAddress> deserialize_range_address(JsonReader& reader) {
  CMX_ASSIGN_OR_RETURN(TaggedContent tagged, read_tagged(reader, kRangeTagText));
  return range_address_body(tagged);
}

JsonResult<RangeAddress> deserialize_range_address_from_content(const Content& content) {
  CMX_ASSIGN_OR_RETURN(TaggedContent tagged, tagged_from_content(content, kRangeTagContent));
  return range_address_body(tagged);
}

// Works straight on the reader, so each branch has to consume the value of its own field. The
// content form below mirrors it, and a new field must be added to both.
JsonResult<RangeTarget> deserialize_range_target(JsonReader& reader) {
  RangeTarget target;
  CMX_TRY(read_record(reader, kTargetSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    if (index == 0) {
      CMX_ASSIGN_OR_RETURN(target.sheet_id, r.read_string());
    } else {
      CMX_ASSIGN_OR_RETURN(target.range, deserialize_range_address(r));
    }
    return {};
  }));
  return target;
}

JsonResult<RangeTarget> deserialize_range_target_from_content(const Content& content) {
  RangeTarget target;
  CMX_TRY(read_record(content, kTargetSpec, [&](size_t index, const Content& value) -> JsonResult<void> {
    if (index == 0) {
      CMX_ASSIGN_OR_RETURN(target.sheet_id, content_to_string(value));
    } else {
      CMX_ASSIGN_OR_RETURN(target.range, deserialize_range_address_from_content(value));
    }
    return {};
  }));
  return target;
}

// Targets keep their input order and duplicates. The first bad element fails the whole list, and
// those read before it are dropped.
JsonResult<std::vector<RangeTarget>> deserialize_range_target_list(JsonReader& reader) {
  std::vector<RangeTarget> targets;
  CMX_TRY(read_list(reader, [&](JsonReader& in) -> JsonResult<void> {
    CMX_ASSIGN_OR_RETURN(RangeTarget target, deserialize_range_target(in));
    targets.push_back(std::move(target));
    return {};
  }));
  return targets;
}

JsonResult<ReadRequest> deserialize_read_request(JsonReader& reader) {
  ReadRequest request;
  // The spec has a single field, so the index is not needed.
  CMX_TRY(read_record(reader, kReadSpec, [&](size_t, JsonReader& r) -> JsonResult<void> {
    CMX_ASSIGN_OR_RETURN(request.ranges, deserialize_range_target_list(r));
    return {};
  }));
  return request;
}

JsonResult<FindRequest> deserialize_find_request(JsonReader& reader) {
  FindRequest request;
  CMX_TRY(read_record(reader, kFindSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
    // Handled before the null test below, so a null for "text" goes to read_string like any other
    // value and does not count as left out.
    if (index == 0) {
      CMX_ASSIGN_OR_RETURN(request.text, r.read_string());
      return {};
    }
    // For the two optional fields null means the same as leaving the key out: the member stays as
    // it was constructed.
    CMX_ASSIGN_OR_RETURN(bool is_null, r.read_null_if_next());
    if (is_null) return {};
    // With 0 and 2 dealt with, what follows is index 1, the sheet ids.
    if (index == 2) {
      CMX_ASSIGN_OR_RETURN(request.limit, r.read_u32());
      return {};
    }
    // The list is created before its elements are read, so [] gives a list that is present but
    // empty, while null leaves it unset. Code that uses the request can tell the two apart.
    std::vector<std::string>& ids = request.sheet_ids.emplace();
    return read_list(r, [&](JsonReader& in) -> JsonResult<void> {
      CMX_ASSIGN_OR_RETURN(std::string id, in.read_string());
      ids.push_back(std::move(id));
      return {};
    });
  }));
  return request;
}

// --- writers ---------------------------------------------------------------------

JsonValue cell_value_to_json_value(const model::CellValue& value) {
  JsonObject object;
  // Indexing by kind needs kCellValueWords in the order of CellValue::Kind.
  value_map_insert_kind(object, kCellValueWords[static_cast<size_t>(value.kind())]);
  switch (value.kind()) {
    // An empty cell is written as its kind alone, which is the form the reader expects for variant
    // 0.
    case model::CellValue::Kind::Empty: break;
    case model::CellValue::Kind::Number: value_map_insert_f64(object, "value", value.as_number()); break;
    case model::CellValue::Kind::Text: value_map_insert_str(object, "value", value.as_text()); break;
    case model::CellValue::Kind::Bool: value_map_insert_bool(object, "value", value.as_bool()); break;
    case model::CellValue::Kind::Error: value_map_insert_error_value(object, value.as_error()); break;
  }
  return JsonValue(std::move(object));
}

void value_map_insert_cell_position(JsonObject& object, std::string_view key, const CellPosition& position) {
  JsonObject corner;
  value_map_insert_u32(corner, "row", position.row);
  value_map_insert_u32(corner, "col", position.col);
  object.insert(std::string(key), JsonValue(std::move(corner)));
}

// The tree form of serialize_range_target. Both take their tag words from kRangeWords, the table
// the readers use, so what is written can be read back.
JsonValue range_target_to_json_value(const RangeTarget& target) {
  JsonObject range;
  if (const auto* a1 = std::get_if<RangeAddressA1>(&target.range)) {
    value_map_insert_kind(range, kRangeWords[0]);
    value_map_insert_str(range, "a1", a1->a1);
  } else {
    // std::get throws if the variant holds another type, so a third form of range address would
    // need its own branch here and in serialize_range_target.
    const auto& row_col = std::get<RangeAddressRowCol>(target.range);
    value_map_insert_kind(range, kRangeWords[1]);
    value_map_insert_cell_position(range, "start", row_col.start);
    value_map_insert_cell_position(range, "end", row_col.end);
  }
  JsonObject object;
  object.insert("range", JsonValue(std::move(range)));
  value_map_insert_str(object, "sheetId", target.sheet_id);
  return JsonValue(std::move(object));
}

// Has the same members as serialize_cell_location; a field added to one belongs in the other.
JsonValue cell_location_to_json_value(const CellLocation& location) {
  JsonObject object;
  value_map_insert_str(object, "sheetId", location.sheet_id);
  value_map_insert_u32(object, "row", location.row);
  value_map_insert_u32(object, "col", location.col);
  value_map_insert_str(object, "a1", location.a1);
  return JsonValue(std::move(object));
}

template <typename Sink>
void serialize_cell_location(Emitter<Sink>& w, const CellLocation& location) {
  w.begin_object();
  w.field_str("sheetId", location.sheet_id);
  w.field_u32("row", location.row);
  w.field_u32("col", location.col);
  w.field_str("a1", location.a1);
  w.end_object();
}

// The lambda passes the same emitter on, so the elements go to the sink the list is being written
// to.
template <typename Sink>
void write_field_cell_locations(Emitter<Sink>& w, std::string_view name,
                                std::span<const CellLocation> locations) {
  w.field_list(name, locations, [&](const CellLocation& location) { serialize_cell_location(w, location); });
}

template <typename Sink>
void serialize_range_target(Emitter<Sink>& w, const RangeTarget& target) {
  w.begin_object();
  w.field_str("sheetId", target.sheet_id);
  // The key has to come directly before the object it names, as the inner begin_object takes no
  // name.
  w.key("range");
  w.begin_object();
  if (const auto* a1 = std::get_if<RangeAddressA1>(&target.range)) {
    w.field_kind(kRangeWords[0]);
    w.field_str("a1", a1->a1);
  } else {
    const auto& row_col = std::get<RangeAddressRowCol>(target.range);
    w.field_kind(kRangeWords[1]);
    w.field_cell_position("start", row_col.start.row, row_col.start.col);
    w.field_cell_position("end", row_col.end.row, row_col.end.col);
  }
  // Closes "range"; the next call closes the target itself.
  w.end_object();
  w.end_object();
}

// The streamed counterpart of step_receipt_to_json_value, with the same four members.
template <typename Sink>
void write_step_receipt(Emitter<Sink>& w, const StepReceipt& receipt) {
  w.begin_object();
  w.field_u32("stepIndex", receipt.step_index);
  w.field_bool("changed", receipt.changed);
  w.key("target");
  serialize_range_target(w, receipt.target);
  write_field_cell_locations(w, "changedCells", receipt.changed_cells);
  w.end_object();
}

// The writer templates are defined in this source file, so other files can link to them only for
// the sinks instantiated here. A new writer needs a line in the macro, and a new sink needs one
// more use of it below.
#define CMX_CELL_WRITERS(Sink)                                                                 \
  template void serialize_cell_location(Emitter<Sink>&, const CellLocation&);                  \
  template void write_field_cell_locations(Emitter<Sink>&, std::string_view,                   \
                                           std::span<const CellLocation>);                     \
  template void serialize_range_target(Emitter<Sink>&, const RangeTarget&);                    \
  template void write_step_receipt(Emitter<Sink>&, const StepReceipt&);
CMX_CELL_WRITERS(detail::TextSink)
CMX_CELL_WRITERS(detail::CountSink)
#undef CMX_CELL_WRITERS

}  // namespace cmx::json
