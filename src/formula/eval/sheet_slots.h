// Sheet qualifiers found once per graph: every qualified reference and name
// scope of a tree the graph keeps learns, when the tree is registered, the
// sheet it names, and evaluation reads it from the tree rather than looking
// the sheet up by name at every cell. A workbook of twenty sheets reading
// each other otherwise spends a tenth of its calculation finding them.
#pragma once

#include <optional>
#include <string>

#include "base/hash_tables.h"
#include "formula/eval/eval_context.h"
#include "formula/text/expr.h"

namespace cmx::formula {

// The graph's sheets by lower-cased name.
using SheetIndexes = cmx::FlatHashMap<std::string, uint32_t>;

// Fills the slots of the tree's qualified references and name scopes, at
// every depth, from `sheets`; slots filled already stay.
void settle_sheet_slots(const SheetIndexes& sheets, const Expr& tree);

// The sheet a reference or name scope stands on: the context's own without a
// qualifier, the slot's sheet when the context's workbook is the one the
// slot was filled for, else the sheet looked up by name (none: no sheet).
inline std::optional<uint32_t> qualified_sheet_of(const std::optional<std::string>& qualifier, const node::SheetSlot& found,
                                                  const EvalContext& ctx) {
  if (!qualifier) return ctx.sheet;
  if (ctx.sheets_settled && found.known()) return found.sheet();
  return ctx.source->sheet_index(*qualifier);
}

}  // namespace cmx::formula
