// Shared members of the agent's answers: step receipts, the calculation summary, cell lists and refusals.
#include "json/answer_records.h"

#include <utility>

#include "base/echoed_text.h"
#include "json/writer.h"

namespace cmx::json {

namespace {

// Builds the value trees for step receipts, the calculation summary and refusals. The
// value_map_insert functions add one member to an object the caller holds, while the to_json_value
// functions return a finished object. Larger pieces are composed of smaller ones: a list of
// receipts calls the single receipt, which in turn inserts a target and a cell list. Refusal codes
// turn into words through a table indexed by the enum value, so the table must keep the order of
// RefusalCode.
constexpr std::string_view kRefusalCodeTexts[] = {
    "stale-version", "missing-target", "content-mismatch", "overlapping-steps",
    "locked-target", "unsupported",    "invalid-step",     "limit-exceeded",
};
// Checks the count alone: a new code needs its word at the same position and a raised
// kRefusalCodeCount.
static_assert(std::size(kRefusalCodeTexts) == kRefusalCodeCount);

}  // namespace

std::string_view refusal_code_text(RefusalCode code) { return kRefusalCodeTexts[static_cast<size_t>(code)]; }

JsonValue step_receipt_to_json_value(const StepReceipt& receipt) {
  JsonObject object;
  value_map_insert_u32(object, "stepIndex", receipt.step_index);
  value_map_insert_bool(object, "changed", receipt.changed);
  value_map_insert_range_target(object, receipt.target);
  value_map_insert_cell_locations(object, "changedCells", receipt.changed_cells);
  return JsonValue(std::move(object));
}

// An empty span still inserts "receipts", as an empty array.
void value_map_insert_receipts(JsonObject& object, std::span<const StepReceipt> receipts) {
  JsonValue::Array items;
  items.reserve(receipts.size());
  for (const StepReceipt& receipt : receipts) items.push_back(step_receipt_to_json_value(receipt));
  object.insert("receipts", JsonValue(std::move(items)));
}

void value_map_insert_calculation(JsonObject& object, const CalculationSummary& summary) {
  JsonObject calculation;
  value_map_insert_cell_locations(calculation, "changed", summary.changed);
  value_map_insert_cell_locations(calculation, "cycleCells", summary.cycle_cells);
  value_map_insert_cell_locations(calculation, "limitedCells", summary.limited_cells);
  value_map_insert_bool(calculation, "truncated", summary.truncated);
  object.insert("calculation", JsonValue(std::move(calculation)));
}

// Keeps the order and any duplicates of the span; an empty span gives an empty array under the
// key.
void value_map_insert_cell_locations(JsonObject& object, std::string_view key,
                                     std::span<const CellLocation> locations) {
  JsonValue::Array items;
  items.reserve(locations.size());
  for (const CellLocation& location : locations) items.push_back(cell_location_to_json_value(location));
  object.insert(std::string(key), JsonValue(std::move(items)));
}

void value_map_insert_range_target(JsonObject& object, const RangeTarget& target) {
  object.insert("target", range_target_to_json_value(target));
}

namespace {

// A refused target is the caller's own text, of any size: shown cut as
// messages show it.
RangeTarget echoed_target(RangeTarget target) {
  // The parameter is a copy, so cutting it leaves the refusal's own target whole.
  target.sheet_id = echoed_text(target.sheet_id);
  // A row and column range holds numbers, not caller text, and passes through as it is.
  if (auto* a1 = std::get_if<RangeAddressA1>(&target.range)) a1->a1 = echoed_text(a1->a1);
  return target;
}

}  // namespace

JsonValue refusal_to_json_value(const AgentRefusal& refusal) {
  JsonObject failure;
  value_map_insert_str(failure, "code", refusal_code_text(refusal.code));
  // An index or target that is not set leaves its key out instead of writing null.
  if (refusal.step_index) value_map_insert_u32(failure, "stepIndex", *refusal.step_index);
  if (refusal.conflicting_step_index) {
    value_map_insert_u32(failure, "conflictingStepIndex", *refusal.conflicting_step_index);
  }
  if (refusal.target) value_map_insert_range_target(failure, echoed_target(*refusal.target));
  value_map_insert_str(failure, "message", refusal.message);
  JsonObject object;
  // The version stands beside "failure", not inside it.
  value_map_insert_str(object, "version", refusal.version);
  object.insert("failure", JsonValue(std::move(failure)));
  return JsonValue(std::move(object));
}

}  // namespace cmx::json
