// Reading the agent's edit request: its envelope from the text, each step through a value tree, and their words.
#include "json/edit_request.h"

#include <span>
#include <utility>

#include "base/echoed_text.h"
#include "json/rules.h"
#include "json/writer.h"
#include "model/style_words.h"

namespace cmx::json {

namespace {

using model::NumberFormatMutation;
using model::NumberFormatMutationKind;
using model::StylePatch;

// The position of a word is the value of its EditSource enumerator: edit_source_word indexes this
// table by the enum, and deserialize_edit_source casts the matched index back. "agent" at 1 is
// EditSource::Agent, so reordering either list alone would change what a request means.
constexpr std::string_view kSourceWords[] = {"host", "agent"};
constexpr std::string_view kHistoryWords[] = {"separate", "none"};
// Four lists share this order: these words, kOperationSpecs, the alternatives of EditOperation and
// the case numbers in read_operation. "setNumberFormat" is 2 in each of them. A new operation must
// take the same position everywhere.
constexpr std::string_view kOperationWords[] = {"setCellInputs", "setFormulas", "setNumberFormat", "patchStyle"};
// Positions are cast to and from NumberFormatMutationKind, so the order must be that of the enum.
// The same table serves the bare word and the "type" tag of the object form.
constexpr std::string_view kMutationWords[] = {"automatic",  "plainText", "number", "percent",
                                               "scientific", "currency",  "date",   "time",
                                               "custom",     "increaseDecimal", "decreaseDecimal"};
// These are the names that "clear" may list, in the order of StylePatchField. The positions are
// not those of kStylePatchFields: "underline" is 11 here but 12 there, because "clear" takes 11 in
// that table.
constexpr std::string_view kPatchFieldWords[] = {
    "bold",      "italic",  "strikethrough",       "fontFamily",        "fontSize",     "textColor",
    "fillColor", "borders", "horizontalAlignment", "verticalAlignment", "textWrapping", "underline"};
// Holds only while Underline is 11, the last of the twelve words. It catches a field inserted
// before Underline without its word, but neither two swapped words nor an enumerator added after
// Underline.
static_assert(std::size(kPatchFieldWords) == static_cast<size_t>(model::StylePatchField::Underline) + 1);

// The position of an entry is the index that the switch in parse_edit_request receives, so the two
// change together. A defaulted member that is left out keeps the initialiser in EditRequest: Host,
// Separate, and a calculation without a serial.
constexpr FieldSpec kRequestFields[] = {
    {"expectVersion"},
    {"source", Presence::Defaulted, true},
    {"history", Presence::Defaulted, true},
    {"calculation", Presence::Defaulted, true},
    {"steps"},
};
constexpr RecordSpec kRequestSpec{"struct EditRequest", kRequestFields};

constexpr FieldSpec kCalculationFields[] = {{"nowSerial", Presence::Optional, true}};
constexpr RecordSpec kCalculationSpec{"struct CalculationRequest", kCalculationFields};

constexpr FieldSpec kGuardFields[] = {{"cells"}};
constexpr RecordSpec kGuardSpec{"struct StepGuard", kGuardFields};

// cell_guard_from_json_value switches on these positions, and its null rule singles out index 1,
// "formula". Moving that entry would move the special meaning of null to another member.
constexpr FieldSpec kCellGuardFields[] = {{"value", Presence::Optional, true},
                                          {"formula", Presence::Optional, true},
                                          {"displayText", Presence::Optional, true}};
constexpr RecordSpec kCellGuardSpec{"struct CellGuard", kCellGuardFields};

// In all four operation records "target" comes first and the payload second. read_operation
// depends on this: index 0 is read as the target whatever the variant, and index 1 by the
// variant's own reader.
constexpr FieldSpec kInputsFields[] = {{"target"}, {"inputs"}};
constexpr FieldSpec kFormulasFields[] = {{"target"}, {"formulas"}};
constexpr FieldSpec kFormatFields[] = {{"target"}, {"format"}};
constexpr FieldSpec kPatchFields[] = {{"target"}, {"patch"}};
constexpr RecordSpec kOperationSpecs[] = {
    {"struct variant EditOperation::SetCellInputs", kInputsFields},
    {"struct variant EditOperation::SetFormulas", kFormulasFields},
    {"struct variant EditOperation::SetNumberFormat", kFormatFields},
    {"struct variant EditOperation::PatchStyle", kPatchFields},
};

// The positions are the case numbers in deserialize_style_patch_from_content. "underline" stands
// after "clear", so it is index 12 and falls to the default case there.
constexpr FieldSpec kStylePatchFields[] = {
    {"bold", Presence::Optional, true},        {"italic", Presence::Optional, true},
    {"strikethrough", Presence::Optional, true}, {"fontFamily", Presence::Optional, true},
    {"fontSize", Presence::Optional, true},    {"textColor", Presence::Optional, true},
    {"fillColor", Presence::Optional, true},   {"borders", Presence::Optional, true},
    {"horizontalAlignment", Presence::Optional, true}, {"verticalAlignment", Presence::Optional, true},
    {"textWrapping", Presence::Optional, true}, {"clear", Presence::Defaulted, true},
    {"underline", Presence::Optional, true},
};
// Unknown members do not stop the read. unknown_style_patch_members looks them up against this
// same spec, so a field added here is at once known to both the reader and that list.
constexpr RecordSpec kStylePatchSpec{"struct StylePatch", kStylePatchFields, /*ignore_unknown=*/true};

constexpr FieldSpec kBorderPatchFields[] = {{"preset", Presence::Optional, true},
                                            {"style", Presence::Optional, true},
                                            {"color", Presence::Optional, true}};
constexpr RecordSpec kBorderPatchSpec{"struct BorderPatch", kBorderPatchFields, /*ignore_unknown=*/true};

constexpr TaggedSpec kMutationTag{"NumberFormatMutation", "type", kMutationWords};
constexpr FieldSpec kEditCustomFields[] = {{"pattern"}};
// Custom is the one kind read with a member of its own; the other kinds go through
// read_unit_variant in deserialize_number_format_mutation and need no record.
constexpr RecordSpec kEditCustomSpec{"struct variant NumberFormatMutation::Custom", kEditCustomFields,
                                 /*ignore_unknown=*/true};

// An optional member: null gives none, anything else the reader's value.
template <typename T, typename Read>
JsonResult<void> optional_from_content(const Content& content, std::optional<T>& out, Read&& read) {
  // Null ends up the same as a member left out: {"bold": null} leaves the field empty, while
  // {"bold": false} stores false. The reader passed in therefore never sees a null.
  if (content.is_null()) {
    out.reset();
    return {};
  }
  CMX_ASSIGN_OR_RETURN(out, read(content));
  return {};
}

// Makes a reader for optional_from_content that turns a word into an enum by its position: the
// word at position 2 becomes the enumerator of value 2. The table must follow the order of the
// enum. The lambda copies the span, not the words, so the table has to outlive it; the callers
// here pass tables at namespace scope.
template <typename Enum>
auto word_reader(std::span<const std::string_view> words) {
  return [words](const Content& content) -> JsonResult<Enum> {
    CMX_ASSIGN_OR_RETURN(size_t index, word_from_content(content, words));
    return static_cast<Enum>(index);
  };
}

JsonResult<RangeTarget> target_from_content(const Content& content) {
  return deserialize_range_target_from_content(content);
}

// Lists the names the patch reader skips, in the order of the entries, going one level down into
// "borders". For {"bold": true, "borders": {"width": 1}, "colour": "red"} the result is
// "borders.width", "colour". A patch that is not an object has no names to list.
std::vector<std::string> unknown_style_patch_members(const Content& patch) {
  std::vector<std::string> names;
  if (patch.kind() != Content::Kind::Object) return names;
  for (const ContentMember& member : patch.as_object()) {
    // find_field answers with the size of the field table when no entry matches, so equality with
    // the size means the name is unknown.
    if (find_field(kStylePatchSpec, member.key) == std::size(kStylePatchFields)) {
      names.push_back(member.key);
    } else if (member.key == "borders" && member.value.kind() == Content::Kind::Object) {
      for (const ContentMember& inner : member.value.as_object()) {
        if (find_field(kBorderPatchSpec, inner.key) == std::size(kBorderPatchFields)) {
          names.push_back("borders." + inner.key);
        }
      }
    }
  }
  return names;
}

// The variant's two members out of the entries left beside "op", in byte
// order of their names.
JsonResult<EditOperation> read_operation(size_t variant, const Content& rest) {
  // The members arrive one at a time in the callback below, so their values are gathered here and
  // the step is built only once the whole record has been read. Besides the target, only the
  // payload of the chosen variant is filled.
  RangeTarget target;
  TextRows rows;
  NumberFormatMutation format;
  StylePatch patch;
  std::vector<std::string> unknown;
  CMX_TRY(read_record(rest, kOperationSpecs[variant], [&](size_t index, const Content& value) -> JsonResult<void> {
    if (index == 0) {
      CMX_ASSIGN_OR_RETURN(target, target_from_content(value));
      return {};
    }
    // Only index 1, the payload, gets this far. Inputs and formulas have the same shape, rows of
    // texts, and share one reader; they part again when the step is built below.
    switch (variant) {
      case 0:
      case 1: { CMX_ASSIGN_OR_RETURN(rows, deserialize_text_rows_from_content(value)); break; }
      case 2: { CMX_ASSIGN_OR_RETURN(format, deserialize_number_format_mutation(value)); break; }
      default: {
        // The patch is read first, so a malformed known member ends the step with its own error.
        // Unknown names are gathered only from a patch that was read, and they travel with the
        // step instead of failing it here.
        CMX_ASSIGN_OR_RETURN(patch, deserialize_style_patch_from_content(value));
        unknown = unknown_style_patch_members(value);
        break;
      }
    }
    return {};
  }));
  // The case numbers are positions in kOperationWords. match_word supplied the variant, so the
  // default case stands for 3, patchStyle.
  switch (variant) {
    case 0: return EditOperation(SetCellInputsStep{std::move(target), std::move(rows)});
    case 1: return EditOperation(SetFormulasStep{std::move(target), std::move(rows)});
    case 2: return EditOperation(SetNumberFormatStep{std::move(target), std::move(format)});
    default: return EditOperation(PatchStyleStep{std::move(target), std::move(patch), std::move(unknown)});
  }
}

}  // namespace

// --- words --------------------------------------------------------------------------

std::string_view edit_source_word(EditSource source) { return kSourceWords[static_cast<size_t>(source)]; }
std::string_view history_mode_word(HistoryMode mode) { return kHistoryWords[static_cast<size_t>(mode)]; }
// The index of the alternative held by the variant selects the word, so no separate tag is kept in
// a step.
std::string_view edit_operation_word(const EditOperation& operation) { return kOperationWords[operation.index()]; }
std::string_view number_format_mutation_word(NumberFormatMutationKind kind) {
  return kMutationWords[static_cast<size_t>(kind)];
}
std::string_view style_patch_field_word(model::StylePatchField field) {
  return kPatchFieldWords[static_cast<size_t>(field)];
}
// The presets, lines, alignments, wrappings and underlines take their words from the model tables
// that the patch readers also match against, so a word given out here reads back as the same
// value.
std::string_view border_preset_word(model::BorderPreset preset) {
  return model::kPresetWords[static_cast<size_t>(preset)];
}
std::string_view border_line_word(model::BorderLine line) { return model::kLineWords[static_cast<size_t>(line)]; }
std::string_view horizontal_alignment_word(model::PatchHorizontal alignment) {
  return model::kHorizontalWords[static_cast<size_t>(alignment)];
}
std::string_view vertical_alignment_word(model::PatchVertical alignment) {
  return model::kVerticalWords[static_cast<size_t>(alignment)];
}
std::string_view text_wrapping_word(model::TextWrapping wrapping) {
  return model::kWrappingWords[static_cast<size_t>(wrapping)];
}
std::string_view underline_word(model::Underline underline) {
  return model::kUnderlineWords[static_cast<size_t>(underline)];
}

// --- the request ----------------------------------------------------------------------

JsonResult<EditRequest> parse_edit_request(std::string_view text) {
  return read_json_text(text, [](JsonReader& reader) -> JsonResult<EditRequest> {
    EditRequest request;
    // Each member is stored as it is read, and the first fault ends the parse, so a half-filled
    // request is never returned.
    CMX_TRY(read_record(reader, kRequestSpec, [&](size_t index, JsonReader& r) -> JsonResult<void> {
      switch (index) {
        case 0: { CMX_ASSIGN_OR_RETURN(request.expect_version, r.read_string()); break; }
        case 1: { CMX_ASSIGN_OR_RETURN(request.source, deserialize_edit_source(r)); break; }
        case 2: { CMX_ASSIGN_OR_RETURN(request.history, deserialize_history_mode(r)); break; }
        case 3: { CMX_ASSIGN_OR_RETURN(request.calculation, deserialize_calculation_request(r)); break; }
        default: { CMX_ASSIGN_OR_RETURN(request.steps, deserialize_edit_step_list(r)); break; }
      }
      return {};
    }));
    return request;
  });
}

JsonResult<EditSource> deserialize_edit_source(JsonReader& reader) {
  // read_word gives a position in the table, which makes the cast valid as long as the table has
  // no more words than the enum has values.
  CMX_ASSIGN_OR_RETURN(size_t index, read_word(reader, kSourceWords));
  return static_cast<EditSource>(index);
}

JsonResult<HistoryMode> deserialize_history_mode(JsonReader& reader) {
  CMX_ASSIGN_OR_RETURN(size_t index, read_word(reader, kHistoryWords));
  return static_cast<HistoryMode>(index);
}

JsonResult<CalculationRequest> deserialize_calculation_request(JsonReader& reader) {
  CalculationRequest calculation;
  CMX_TRY(read_record(reader, kCalculationSpec, [&](size_t, JsonReader& r) -> JsonResult<void> {
    // A null is consumed here and leaves now_serial empty, the same as leaving the member out, so
    // read_f64 is asked only for something other than null. The index is ignored because the
    // record has a single field.
    CMX_ASSIGN_OR_RETURN(bool is_null, r.read_null_if_next());
    if (is_null) return {};
    CMX_ASSIGN_OR_RETURN(calculation.now_serial, r.read_f64());
    return {};
  }));
  return calculation;
}

JsonResult<std::vector<EditStep>> deserialize_edit_step_list(JsonReader& reader) {
  std::vector<EditStep> steps;
  CMX_TRY(read_list(reader, [&](JsonReader& in) -> JsonResult<void> {
    // A repeated member would silently replace an earlier guard, target or op.
    CMX_ASSIGN_OR_RETURN(JsonValue value, in.read_value(JsonReader::RepeatedNames::Refuse));
    // The tree is moved in because the step takes it apart: its member names and values are moved
    // on, not copied. A fault in one step ends the whole list, and the steps read before it are
    // dropped.
    CMX_ASSIGN_OR_RETURN(EditStep step, edit_step_from_json_value(std::move(value)));
    steps.push_back(std::move(step));
    return {};
  }));
  return steps;
}

// --- a step ------------------------------------------------------------------------------

JsonResult<EditStep> edit_step_from_json_value(JsonValue step) {
  // Must come before as_object(), which is meaningful only for an object.
  if (step.kind() != JsonValue::Kind::Object) return unexpected(custom_error("an edit step must be an object"));
  JsonObject& object = step.as_object();
  EditStep result;
  // take() removes "expect" from the object, so the loop below does not pass it to the operation
  // record, whose spec has no such field. A null guard counts as none. Reading it here also puts
  // its faults ahead of those of "op" and the target.
  if (std::optional<JsonValue> expect = object.take("expect"); expect && !expect->is_null()) {
    auto guard = step_guard_from_json_value(*expect);
    if (!guard) return unexpected(at_member(std::move(guard).error(), "expect"));
    result.expect = std::move(guard).value();
  }
  // "op" is found in byte order among the other members; a fault of its
  // value is reported before any fault of theirs.
  std::optional<size_t> variant;
  Content::Object rest;
  rest.reserve(object.size());
  // The loop only sorts "op" from the rest and converts; the target and payload are not
  // interpreted until read_operation. That is why a bad "op" is reported first even when "target",
  // later in byte order, is also bad.
  for (JsonMember& member : object.take_members()) {
    if (member.key == "op") {
      if (member.value.kind() != JsonValue::Kind::String) {
        return unexpected(at_member(invalid_type(describe_value(member.value), "variant identifier"), "op"));
      }
      auto word = match_word(member.value.as_string(), kOperationWords);
      if (!word) return unexpected(at_member(std::move(word).error(), "op"));
      variant = *word;
      continue;
    }
    // The readers of targets, rows, formats and patches take Content, so the remaining members are
    // converted before they are handed over.
    rest.push_back(ContentMember{std::move(member.key), content_from_value(std::move(member.value))});
  }
  // Checked before the other members are read: {"target": 5} is refused for its missing "op", not
  // for its target.
  if (!variant) return unexpected(missing_field("op"));
  CMX_ASSIGN_OR_RETURN(result.operation, read_operation(*variant, Content::object(std::move(rest))));
  return result;
}

// Builds out[row][column]. Row lengths are not compared with each other or with the target:
// [["a"], ["b", "c"]] gives rows of one and two texts, and an empty list gives no rows.
JsonResult<TextRows> deserialize_text_rows_from_content(const Content& content) {
  CMX_ASSIGN_OR_RETURN(const Content::Array* rows, content_list(content));
  TextRows out;
  // The reserve is only a hint; the loop appends every row whatever amount was set aside.
  out.reserve(list_reserve_hint(rows->size(), sizeof(std::vector<std::string>)));
  for (size_t r = 0; r < rows->size(); ++r) {
    auto cells = content_list((*rows)[r]);
    if (!cells) return unexpected(at_element(std::move(cells).error(), r));
    // The reference stays valid through the inner loop because out does not grow again until the
    // next row.
    std::vector<std::string>& texts = out.emplace_back();
    texts.reserve(list_reserve_hint((*cells)->size(), sizeof(std::string)));
    for (size_t c = 0; c < (*cells)->size(); ++c) {
      auto text = content_to_string((**cells)[c]);
      // The column is wrapped around the error first and the row outside it, so the place reads
      // row, then column. A fault in the third text of the second row is element 1, then element
      // 2.
      if (!text) return unexpected(at_element(at_element(std::move(text).error(), c), r));
      texts.push_back(std::move(text).value());
    }
  }
  return out;
}

JsonResult<StepGuard> step_guard_from_json_value(const JsonValue& value) {
  StepGuard guard;
  CMX_TRY(read_record(value, kGuardSpec, [&](size_t, const JsonValue& cells) -> JsonResult<void> {
    CMX_ASSIGN_OR_RETURN(guard.cells, deserialize_cell_guard_rows(cells));
    return {};
  }));
  return guard;
}

// Walks rows and columns as deserialize_text_rows_from_content does, and places its errors the
// same way, but stays on JsonValue because cell_value_from_json_value takes one. The shape is not
// compared with the target here.
JsonResult<std::vector<std::vector<CellGuard>>> deserialize_cell_guard_rows(const JsonValue& value) {
  CMX_ASSIGN_OR_RETURN(const JsonValue::Array* rows, value_list(value));
  std::vector<std::vector<CellGuard>> out;
  out.reserve(list_reserve_hint(rows->size(), sizeof(std::vector<CellGuard>)));
  for (size_t r = 0; r < rows->size(); ++r) {
    auto cells = value_list((*rows)[r]);
    if (!cells) return unexpected(at_element(std::move(cells).error(), r));
    std::vector<CellGuard>& guards = out.emplace_back();
    guards.reserve(list_reserve_hint((*cells)->size(), sizeof(CellGuard)));
    for (size_t c = 0; c < (*cells)->size(); ++c) {
      auto guard = cell_guard_from_json_value((**cells)[c]);
      if (!guard) return unexpected(at_element(at_element(std::move(guard).error(), c), r));
      guards.push_back(std::move(guard).value());
    }
  }
  return out;
}

JsonResult<CellGuard> cell_guard_from_json_value(const JsonValue& value) {
  CellGuard guard;
  CMX_TRY(read_record(value, kCellGuardSpec, [&](size_t index, const JsonValue& member) -> JsonResult<void> {
    if (member.is_null()) {
      // emplace() with no argument sets the outer optional and leaves the inner one empty. So
      // {"formula": null} demands a cell without a formula, while {} does not look at the formula
      // at all. A null "value" or "displayText" is the same as leaving it out, so a null "value"
      // does not ask for an empty cell.
      if (index == 1) guard.formula.emplace();
      return {};
    }
    switch (index) {
      case 0: { CMX_ASSIGN_OR_RETURN(guard.value, cell_value_from_json_value(member)); break; }
      // The text is read into a plain string first and then wrapped, which sets both levels of the
      // optional.
      case 1: { CMX_ASSIGN_OR_RETURN(std::string formula, value_to_string(member)); guard.formula.emplace(std::move(formula)); break; }
      default: { CMX_ASSIGN_OR_RETURN(guard.display_text, value_to_string(member)); break; }
    }
    return {};
  }));
  return guard;
}

// --- patches ------------------------------------------------------------------------------

JsonResult<StylePatch> deserialize_style_patch_from_content(const Content& content) {
  StylePatch patch;
  // Members that are absent or null leave their field empty in the patch, which keeps "not
  // mentioned" apart from a value such as false. The case numbers follow kStylePatchFields.
  CMX_TRY(read_record(content, kStylePatchSpec, [&](size_t index, const Content& value) -> JsonResult<void> {
    switch (index) {
      case 0: return optional_from_content(value, patch.bold, content_to_bool);
      case 1: return optional_from_content(value, patch.italic, content_to_bool);
      case 2: return optional_from_content(value, patch.strikethrough, content_to_bool);
      case 3: return optional_from_content(value, patch.font_family, content_to_string);
      case 4: return optional_from_content(value, patch.font_size, content_to_f64);
      case 5: return optional_from_content(value, patch.text_color, content_to_string);
      case 6: return optional_from_content(value, patch.fill_color, content_to_string);
      case 7: return optional_from_content(value, patch.border, deserialize_border_patch_from_content);
      case 8:
        return optional_from_content(value, patch.horizontal_alignment,
                                     word_reader<model::PatchHorizontal>(model::kHorizontalWords));
      case 9:
        return optional_from_content(value, patch.vertical_alignment,
                                     word_reader<model::PatchVertical>(model::kVerticalWords));
      case 10:
        return optional_from_content(value, patch.text_wrapping,
                                     word_reader<model::TextWrapping>(model::kWrappingWords));
      case 11: {
        // "clear" is a plain list, not an optional, so it bypasses optional_from_content and this
        // switch gives null no meaning of its own.
        CMX_ASSIGN_OR_RETURN(patch.clear, deserialize_style_patch_fields_from_content(value));
        return {};
      }
      default:
        return optional_from_content(value, patch.underline, word_reader<model::Underline>(model::kUnderlineWords));
    }
  }));
  return patch;
}

JsonResult<model::BorderPatch> deserialize_border_patch_from_content(const Content& content) {
  model::BorderPatch border;
  // Each part of a border is optional by itself, and no combination of preset, style and color is
  // checked here. The default case is index 2, "color".
  CMX_TRY(read_record(content, kBorderPatchSpec, [&](size_t index, const Content& value) -> JsonResult<void> {
    switch (index) {
      case 0:
        return optional_from_content(value, border.preset, word_reader<model::BorderPreset>(model::kPresetWords));
      case 1: return optional_from_content(value, border.style, word_reader<model::BorderLine>(model::kLineWords));
      default: return optional_from_content(value, border.color, content_to_string);
    }
  }));
  return border;
}

JsonResult<std::vector<model::StylePatchField>> deserialize_style_patch_fields_from_content(
    const Content& content) {
  CMX_ASSIGN_OR_RETURN(const Content::Array* items, content_list(content));
  std::vector<model::StylePatchField> fields;
  fields.reserve(list_reserve_hint(items->size(), sizeof(model::StylePatchField)));
  for (const Content& item : *items) {
    // The index comes from kPatchFieldWords, not from the patch's member table, so "underline"
    // gives 11. Order and repeats are kept as given, and a field that the same patch also sets is
    // not noticed here.
    CMX_ASSIGN_OR_RETURN(size_t index, word_from_content(item, kPatchFieldWords));
    fields.push_back(static_cast<model::StylePatchField>(index));
  }
  return fields;
}

// A word that names no variant is most often a pattern given bare: the
// refusal shows it in the shape that takes it.
JsonError bare_pattern_refusal(JsonError error, std::string_view word) {
  // The object is left open on purpose: the pattern is appended next, and the closing brace is
  // added with the text of the hint.
  std::string example = R"({"type": "custom", "pattern": )";
  // The word is shown only if echoed_prefix returns it whole; otherwise the sample pattern 0.00
  // stands in, so the hint never presents a shortened pattern as the one to send. A word 0.0%
  // returned whole appears as {"type": "custom", "pattern": "0.0%"}.
  append_json_string(example, echoed_prefix(word) == word ? word : std::string_view("0.00"));
  error.takes = "one of those names, or a pattern as " + example + "}";
  return error;
}

JsonResult<NumberFormatMutation> deserialize_number_format_mutation(const Content& content) {
  TaggedContent tagged;
  // Two shapes lead to one TaggedContent: "percent" and {"type": "percent"} both give the Percent
  // position, and everything after this branch is shared.
  if (content.kind() == Content::Kind::String) {
    // The word alone names a variant without members.
    auto variant = match_word(content.as_string(), kMutationWords);
    if (!variant) return unexpected(bare_pattern_refusal(std::move(variant).error(), content.as_string()));
    tagged.variant = *variant;
    // An empty object stands for the members a bare word cannot carry. A bare "custom" therefore
    // reaches the Custom record below with no pattern in it.
    tagged.rest = Content::object({});
  } else {
    CMX_ASSIGN_OR_RETURN(tagged, tagged_from_content(content, kMutationTag));
  }
  NumberFormatMutation mutation;
  mutation.kind = static_cast<NumberFormatMutationKind>(tagged.variant);
  // For the other kinds the remaining members are only checked by read_unit_variant, and pattern
  // keeps its initial value.
  if (mutation.kind != NumberFormatMutationKind::Custom) {
    CMX_TRY(read_unit_variant(tagged.rest));
    return mutation;
  }
  CMX_TRY(read_record(tagged.rest, kEditCustomSpec, [&](size_t, const Content& value) -> JsonResult<void> {
    // The pattern is stored as text; whether it is a usable number format is not examined here.
    CMX_ASSIGN_OR_RETURN(mutation.pattern, content_to_string(value));
    return {};
  }));
  return mutation;
}

}  // namespace cmx::json
