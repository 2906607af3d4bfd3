// The names a formula reads, followed through defined names and tables to
// the ranges they read, and whether any of them makes the formula volatile
// (registered_reads.h, engine_state.h).
#include "formula/graph/registered_reads.h"

#include <utility>

#include "base/unicode.h"
#include "formula/eval/sheet_slots.h"
#include "formula/text/static_refs.h"
#include "formula/text/table_ranges.h"
#include "formula/text/unreadable_reads.h"
#include "formula/text/volatile_calls.h"

namespace cmx::formula {
namespace {

// Finds what a formula reads through names and tables, and whether that makes it volatile.
// register_names() drives the work: it takes the names collect_name_references() gives, resolves
// each with find_graph_name(), parses the name's text, adds the ranges found there to the
// Collected set, and queues the names that text reads in turn. A second pass follows the names
// again through analyze_volatility() and stops at the first volatile one. Sets of visited names
// end cycles in both passes, and a volatile formula's key goes into state.volatile_cells.
bool ascii_upper_is(std::string_view name, std::string_view upper) {
  return model::eq_ignore_ascii_case(name, upper);
}

// A call of a name no built-in has: a defined name's lambda answers it, if
// one does, and reads what its body names.
std::optional<NameReference> called_name(uint32_t sheet, const node::Call& call) {
  if (call.id != kNotBuiltin || call.name.empty()) return std::nullopt;
  return NameReference{std::nullopt, sheet, call.name, true};
}

}  // namespace

// A name used twice is listed twice; register_names() drops repeats once they are resolved. Each
// reference carries `sheet`, from which an unqualified name is looked up.
std::vector<NameReference> collect_name_references(uint32_t sheet, const Expr& expr) {
  std::vector<NameReference> out;
  walk_read_nodes(expr, [&](const Expr& e) {
    if (const auto* n = e.get<node::Name>()) {
      out.push_back(NameReference{n->scope, sheet, n->name});
    } else if (const auto* c = e.get<node::Call>()) {
      if (auto called = called_name(sheet, *c)) out.push_back(std::move(*called));
    }
  });
  return out;
}

std::optional<std::pair<uint32_t, const model::DefinedName*>> find_graph_name(
    const EngineState& state, const NameReference& ref) {
  uint32_t lookup = ref.context_sheet;
  if (ref.sheet) {
    auto it = state.sheet_map.find(unicode::to_lower(*ref.sheet));
    // A qualifier naming no known sheet ends the search; it does not fall back to the workbook's
    // names.
    if (it == state.sheet_map.end()) return std::nullopt;
    lookup = it->second;
  }
  std::string lower = registering::lowered_ascii(ref.name);
  auto it = state.name_map.find(std::make_pair(lookup, lower));
  // The sheet's own name wins over a workbook name of the same spelling, so the workbook scope is
  // tried second.
  if (it == state.name_map.end()) it = state.name_map.find(std::make_pair(kWorkbookScope, lower));
  if (it == state.name_map.end()) return std::nullopt;
  // The sheet returned is the one looked from, even when the name is the workbook's: a workbook
  // name found from sheet 2 comes back with 2, and callers read its unqualified references there
  // unless it has a local sheet. The pointer leads into state.defined_names and lasts no longer
  // than that storage stays put.
  return std::make_pair(lookup, &state.defined_names[it->second]);
}

// Walks the tree with its own stack instead of recursion. Names are appended to `names` only when
// the answer is false; on true the list is left as it was, since the caller needs no further
// search.
bool analyze_volatility(uint32_t sheet, const Expr& root, std::vector<NameReference>& names) {
  std::vector<NameReference> found;
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr* expr = stack.back();
    stack.pop_back();
    switch (expr->kind()) {
      case Expr::Kind::Call: {
        const auto& call = expr->as<node::Call>();
        if (is_volatile_call(call.name)) return true;
        if (auto called = called_name(sheet, call)) found.push_back(std::move(*called));
        // An OFFSET whose target cannot be settled from its arguments as written may read
        // different cells from one run to the next, so no fixed set of ranges covers it.
        if (ascii_upper_is(call.name, "OFFSET") &&
            static_offset(call.args).kind == StaticOffsetKind::Dynamic) {
          return true;
        }
        // Pushed last to first, so that the first argument is popped first and names are found in
        // reading order.
        for (auto it = call.args.rbegin(); it != call.args.rend(); ++it) stack.push_back(it->get());
        break;
      }
      case Expr::Kind::RangeOp: {
        const auto& op = expr->as<node::RangeOp>();
        // Ends that are not static leave the range's extent unknown until evaluation, which counts
        // as volatile.
        if (!static_range_op(*op.left, *op.right)) return true;
        stack.push_back(op.right.get());
        stack.push_back(op.left.get());
        break;
      }
      case Expr::Kind::Binary:
        stack.push_back(expr->as<node::Binary>().right.get());
        stack.push_back(expr->as<node::Binary>().left.get());
        break;
      case Expr::Kind::Unary:
        stack.push_back(expr->as<node::Unary>().operand.get());
        break;
      case Expr::Kind::Percent:
        stack.push_back(expr->as<node::Percent>().operand.get());
        break;
      case Expr::Kind::Array: {
        const auto& el = expr->as<node::Array>().elements;
        for (auto it = el.rbegin(); it != el.rend(); ++it) stack.push_back(it->get());
        break;
      }
      case Expr::Kind::Name: {
        const auto& n = expr->as<node::Name>();
        found.push_back(NameReference{n.scope, sheet, n.name});
        break;
      }
      default:
        break;
    }
  }
  names.insert(names.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  return false;
}

namespace registering {
namespace {

// The cell given is the formula's own, also when `expr` is the text of a name: a reference without
// a table name then means the table around the formula.
void add_table_references(const EngineState& state, uint32_t sheet, uint32_t row, uint32_t col,
                          const Expr& expr, Collected& out) {
  std::vector<const node::TableRef*> refs;
  walk_read_nodes(expr, [&](const Expr& e) {
    if (const auto* t = e.get<node::TableRef>()) refs.push_back(t);
  });
  for (const node::TableRef* t : refs) {
    const model::WorkbookTable* table = nullptr;
    if (t->table.empty()) {
      table = table_holding(state.tables, sheet, row, col);
    } else if (auto it = state.table_map.find(unicode::to_lower(t->table)); it != state.table_map.end()) {
      table = &it->second;
    }
    if (table == nullptr) continue;
    auto r = table_reference_range(*table, t->spec, model::CellRef{row, col, false, false});
    if (!r) continue;
    out.add(table->sheet, normalized_range(*r));
  }
}

// A name that no defined name holds but a table does reads the table's
// data rows.
void add_table_name_range(const EngineState& state, const NameReference& ref, Collected& out) {
  // A name qualified by a sheet is not taken for a table, as tables are looked up by name alone.
  if (ref.sheet) return;
  auto it = state.table_map.find(unicode::to_lower(ref.name));
  if (it == state.table_map.end()) return;
  auto r = table_reference_range(it->second, TableSpec{}, std::nullopt);
  if (r) out.add(it->second.sheet, normalized_range(*r));
}

// The text may start with one equals sign, which is dropped before the cache is asked. Sheet slots
// are settled against the current sheet map on every call, whether or not the tree came from the
// cache.
std::optional<ExprPtr> parse_name_formula(const EngineState& state, std::string_view text) {
  if (!text.empty() && text.front() == '=') text.remove_prefix(1);
  std::optional<ExprPtr> tree = state.parse_cache.parse_cached(text);
  if (tree) settle_sheet_slots(state.sheet_map, **tree);
  return tree;
}

// The sheet and cells an argument names, through defined names (a name of a
// name too) down to a static reference.
std::optional<ReferencedRange> static_argument_range(const EngineState& state, uint32_t sheet, const Expr& arg) {
  constexpr int kMaxNameDepth = 8;
  const Expr* expr = &arg;
  // Keeps alive the tree that `expr` points into once a name has been followed.
  std::optional<ExprPtr> held;
  for (int depth = 0;; ++depth) {
    const auto* name = expr->get<node::Name>();
    if (name == nullptr) break;
    // Eight names are followed and a ninth gives up, which also ends names that refer to each
    // other in a circle.
    if (depth == kMaxNameDepth) return std::nullopt;
    auto found = find_graph_name(state, NameReference{name->scope, sheet, name->name});
    if (!found) return std::nullopt;
    held = parse_name_formula(state, found->second->formula);
    if (!held) return std::nullopt;
    // The next name, or the final unqualified reference, is read from this name's own sheet, not
    // from the one the argument stood on.
    sheet = found->second->local_sheet.value_or(found->first);
    expr = held->get();
  }
  auto q = static_reference_of(*expr);
  if (!q) return std::nullopt;
  auto s = qualified_sheet(state, q->sheet, sheet);
  if (!s) return std::nullopt;
  return ReferencedRange{*s, normalized_range(q->range)};
}

}  // namespace

void add_static_references(const EngineState& state, uint32_t sheet, const Expr& expr, Collected& out,
                           std::span<const AnswerNode> answers) {
  for (const QualifiedRange& q : collect_reference_ranges(expr, answers)) {
    // A range whose sheet cannot be resolved is left out, and the others are still added.
    if (auto s = qualified_sheet(state, q.sheet, sheet)) out.add(*s, q.range, q.answer);
  }
}

// SUMIF and AVERAGEIF whose criteria or sum range a name supplies read the
// sum range in the criteria range's shape, as widened_sum_range finds it for
// ranges written out.
void add_named_sum_ranges(const EngineState& state, uint32_t sheet, const Expr& formula, Collected& out) {
  walk_read_nodes(formula, [&](const Expr& e) {
    const auto* call = e.get<node::Call>();
    // With two arguments there is no separate sum range to widen.
    if (call == nullptr || call->args.size() != 3) return;
    if (!ascii_upper_is(call->name, "SUMIF") && !ascii_upper_is(call->name, "AVERAGEIF")) return;
    // Only calls with a name as first or third argument are handled here. With names for A1:A10
    // and C1, the cells read are C1:C10, though the second name alone gives just C1.
    if (call->args[0]->kind() != Expr::Kind::Name && call->args[2]->kind() != Expr::Kind::Name) return;
    auto criteria = static_argument_range(state, sheet, *call->args[0]);
    auto sum = static_argument_range(state, sheet, *call->args[2]);
    if (!criteria || !sum) return;
    if (auto widened = widened_sum_cells(criteria->range, sum->range)) out.add(sum->sheet, *widened);
  });
}

// What the names and tables of the formula at `key` read, into `refs`, and
// whether it is volatile.
void register_names(EngineState& state, const CellKey& key, const Expr& formula, Collected& refs) {
  std::vector<NameReference> names = collect_name_references(key.sheet, formula);
  cmx::FlatHashSet<std::pair<uint32_t, std::string>> visited;
  while (!names.empty()) {
    NameReference n = std::move(names.back());
    names.pop_back();
    auto found = find_graph_name(state, n);
    if (!found) {
      // A name written as a call can only be answered by a defined name's lambda, so it is not
      // tried as a table.
      if (!n.call) add_table_name_range(state, n, refs);
      continue;
    }
    // The sheet is part of the key because one workbook name can read different cells from
    // different sheets. Marking the name before its text is parsed stops a name that leads back to
    // itself.
    if (!visited.insert({found->first, lowered_ascii(n.name)}).second) continue;
    auto name_formula = parse_name_formula(state, found->second->formula);
    if (!name_formula) continue;
    uint32_t c = found->second->local_sheet.value_or(found->first);
    add_static_references(state, c, **name_formula, refs);
    add_named_sum_ranges(state, c, **name_formula, refs);
    add_table_references(state, key.sheet, key.row, key.col, **name_formula, refs);
    // Names inside this text are looked up from the name's sheet `c`, while table references above
    // keep the formula's own cell.
    auto more = collect_name_references(c, **name_formula);
    names.insert(names.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  // Of the formula itself, only table references are added here; the static ranges added above
  // come from the texts of its names.
  add_table_references(state, key.sheet, key.row, key.col, formula, refs);

  std::vector<NameReference> names2;
  bool is_volatile = analyze_volatility(key.sheet, formula, names2);
  // A fresh set is needed: the first pass has already marked the names it reached, and sharing its
  // set would skip them all.
  cmx::FlatHashSet<std::pair<uint32_t, std::string>> visited2;
  while (!is_volatile && !names2.empty()) {
    NameReference n = std::move(names2.back());
    names2.pop_back();
    auto found = find_graph_name(state, n);
    if (!found) continue;
    if (!visited2.insert({found->first, lowered_ascii(n.name)}).second) continue;
    auto name_formula = parse_name_formula(state, found->second->formula);
    if (!name_formula) continue;
    uint32_t c = found->second->local_sheet.value_or(found->first);
    // When this text is not volatile, its own names join names2 and the loop goes on with them.
    is_volatile = analyze_volatility(c, **name_formula, names2);
  }
  // reads_unknown() is asked about the formula's own tree only, not the texts of its names.
  // Nothing here removes a key, so a cell that is no longer volatile has to be taken out
  // elsewhere.
  if (is_volatile || reads_unknown(formula)) state.volatile_cells.insert(key);
}

}  // namespace registering
}  // namespace cmx::formula
