// One step of an agent's batch checked against the live workbook and the
// steps before it, and staged: its target resolved, its share of the batch's
// caps, the shape of what it writes, its formulas, overlaps with earlier
// steps, merged and array cells in its way, its guards, and then the cells
// it writes. The batch around it: batch.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/batch.h"
#include "session/edit_targets.h"

namespace cmx::agent {

// What the steps staged so far spent of the batch's caps.
struct BatchTotals {
  uint64_t cells = 0;       // target and guard cells
  uint64_t text_units = 0;  // UTF-16 units of inputs, formulas and guards
};

// A refusal of step `step`, showing its target.
AgentRefusal step_refusal(RefusalCode code, std::string message, uint32_t step,
                          std::optional<json::RangeTarget> target);
// The sheet's stored cell, or null.
const model::SheetCell* stored_cell(const model::SheetModel& sheet, uint32_t row, uint32_t col);
// A missing cell compares as an empty one without formula or style.
const model::SheetCell& cell_or_empty(const model::SheetCell* cell);

// Step `index` staged, or the refusal of it (without the batch's version).
// `earlier` holds the steps staged before it; `totals` gains its share.
Result<StagedStep, AgentRefusal> stage_step(const WorkbookSession& session, const SheetKeys& keys,
                                            session::CoversBySheet& covers, const std::vector<StagedStep>& earlier,
                                            const json::EditStep& step, uint32_t index, BatchTotals& totals);

}  // namespace cmx::agent
