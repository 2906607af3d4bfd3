// Scope bindings and defined names.
#include "formula/eval/names.h"

#include <utility>

#include "base/unicode.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/sheet_slots.h"
#include "formula/text/parse_cache.h"
#include "formula/text/parser.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// Pops the name key pushed for one nested evaluation on every path. While
// it lives the LET and lambda bindings of the formula are out of sight: a
// defined name means the same wherever it is used, and its value is
// remembered for the rest of the formula.
class NameStackEntry {
 public:
  // Moves the live binding list out and leaves an empty one behind, so scope lookups during the
  // nested evaluation start from nothing. Entries have to nest strictly: each destructor pops the
  // last key and puts back the list its own constructor took.
  NameStackEntry(EvalContext& ctx, NameKey key)
      : ctx_(ctx), hidden_(std::exchange(ctx.shared->scopes, {})) {
    ctx_.shared->name_stack.push_back(std::move(key));
  }
  ~NameStackEntry() {
    ctx_.shared->name_stack.pop_back();
    ctx_.shared->scopes = std::move(hidden_);
  }
  // A copy would pop the stack a second time and overwrite the restored bindings with its own
  // list.
  NameStackEntry(const NameStackEntry&) = delete;
  NameStackEntry& operator=(const NameStackEntry&) = delete;

 private:
  EvalContext& ctx_;
  std::vector<ScopeBinding> hidden_;
};

// The key pairs a sheet with the lower-cased name, so Rate and RATE on one sheet share a cache
// entry and count as the same name in the self-reference check. An unqualified name takes the
// context's sheet, so using it from two sheets makes two keys. Absent only when the qualifier
// names no sheet.
std::optional<NameKey> name_key(const node::Name& name, const EvalContext& ctx) {
  const std::optional<uint32_t> sheet = qualified_sheet_of(name.scope, name.found, ctx);
  if (!sheet) return std::nullopt;
  return NameKey{*sheet, unicode::to_lower(name.name)};
}

// Reduces whatever a LET or lambda name is bound to to one cell value: a scalar as it is, an array
// by its first stored element, a lambda as an error.
CellValue binding_value(const ScopeBinding& binding, EvalContext& ctx) {
  const EvalResult& bound = *binding.value;
  if (bound.is_scalar()) return charged_copy(bound.as_scalar(), ctx);
  if (bound.is_array()) {
    const ArrayValue& array = bound.as_array();
    // Must precede front(), which has no element to return when the array is empty.
    if (array.rows == 0 || array.cols == 0 || array.values.empty()) {
      return CellValue::error(CellErrorCode::NA);
    }
    return charged_copy(array.values.front(), ctx);
  }
  return CellValue::error(CellErrorCode::Value);  // a lambda is no value
}

// A name that no defined name holds but a table does stands for the table's
// data rows, as Sales[#Data] does. Absent when the name is neither; checked
// only once the defined name failed, so defined names keep their precedence.
std::optional<Result<SheetRange, CellErrorCode>> table_name_range(const node::Name& name,
                                                                 const NameKey& key,
                                                                 CellErrorCode failure,
                                                                 EvalContext& ctx) {
  // Only an unqualified name that failed with Name may fall back to a table. A stop by the nesting
  // limit or the cell budget arrives as Num and has to stay that error.
  if (failure != CellErrorCode::Name || name.scope) return std::nullopt;
  if (ctx.source->table(name.name) == nullptr) return std::nullopt;
  // Name is also the failure for a self-reference and for a formula that does not parse. Looking
  // the definition up again separates these from a name that is really undefined, so a table
  // cannot cover for a broken definition.
  if (ctx.source->defined_name(key.sheet, name.name) != nullptr) return std::nullopt;
  return table_reference(node::TableRef{name.name, TableSpec{}}, ctx);
}

}  // namespace

std::optional<ScopeBinding> find_scope_binding(bool qualified, std::string_view name,
                                               const std::vector<ScopeBinding>& scopes) {
  if (qualified) return std::nullopt;
  // Searched from the newest binding back, so an inner one hides an outer one: with x=1 pushed
  // before x=2, x gives 2. The match is returned by value and stays usable if the list changes
  // while it is being evaluated.
  for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
    if (model::eq_ignore_ascii_case(it->name, name)) return *it;
  }
  return std::nullopt;
}

bool push_binding(std::vector<ScopeBinding>& scopes, ScopeBinding binding) {
  if (scopes.size() >= kMaxScopeBindings) return false;
  scopes.push_back(std::move(binding));
  return true;
}

// Finds and parses the definition but neither evaluates it nor pushes its key. Callers must create
// a NameStackEntry with the returned key before evaluating, since the two checks below see only
// what is on that stack.
Result<ResolvedName, CellErrorCode> resolve_defined_name(NameKey key, std::string_view name,
                                                         EvalContext& ctx) {
  const auto& stack = ctx.shared->name_stack;
  // If A is defined through B and B through A, evaluating A pushes A, then B, and the second
  // request for A is found here and ends in Name instead of recursing without end.
  for (const NameKey& open : stack) {
    if (open == key) return unexpected(CellErrorCode::Name);
  }
  // A nesting the budget stops is listed as limited, as every budget's stop is.
  if (stack.size() >= kMaxNameDepth) {
    mark_limited(ctx);
    return unexpected(CellErrorCode::Num);
  }
  // Every resolution that gets this far costs one cell of the budget, even when the name turns out
  // not to exist. A remembered value in eval_name_value returns earlier and costs nothing here.
  if (!charge_cells(ctx, 1)) return unexpected(CellErrorCode::Num);
  const model::DefinedName* defined = ctx.source->defined_name(key.sheet, name);
  if (defined == nullptr) return unexpected(CellErrorCode::Name);
  std::string_view text = defined->formula;
  // Drops a single leading equals sign, so "=A1*2" is parsed as "A1*2"; definitions stored without
  // it pass unchanged.
  if (!text.empty() && text.front() == '=') text.remove_prefix(1);
  ExprPtr formula;
  // With a parse cache the tree comes from there, otherwise it is parsed anew; either way a text
  // that does not parse ends as Name.
  if (ctx.parse_cache != nullptr) {
    std::optional<ExprPtr> cached = ctx.parse_cache->parse_cached(text);
    if (!cached) return unexpected(CellErrorCode::Name);
    formula = std::move(*cached);
  } else {
    auto parsed = parse_formula(text);
    if (!parsed.has_value()) return unexpected(CellErrorCode::Name);
    formula = std::move(parsed).value();
  }
  // A name local to a sheet is evaluated on that sheet, any other on the sheet in the key. For an
  // unqualified name that is the sheet of the formula using it.
  uint32_t sheet = defined->local_sheet ? *defined->local_sheet : key.sheet;
  return ResolvedName{std::move(key), std::move(formula), sheet};
}

// Looks in a fixed order: scope bindings, the remembered values, the definition, and last a table
// of that name. Bindings come first so that a LET name hides a defined name spelled alike.
CellValue eval_name_value(const node::Name& name, EvalContext& ctx) {
  if (auto binding = find_scope_binding(name.scope.has_value(), name.name, ctx.shared->scopes)) {
    return binding_value(*binding, ctx);
  }
  std::optional<NameKey> key = name_key(name, ctx);
  if (!key) return CellValue::error(CellErrorCode::Ref);
  {
    auto& cache = ctx.shared->name_values;
    auto it = cache.find(*key);
    if (it != cache.end()) {
      // A remembered value skips the evaluation that met these calls, so they are counted again
      // here. Otherwise an outer name that reads this one would see its counters unchanged and be
      // remembered without the flags.
      if (it->second.met_unknown_call) count_unknown_call(ctx);
      if (it->second.met_clock_call) count_clock_call(ctx);
      return it->second.value;
    }
  }
  auto resolved = resolve_defined_name(*key, name.name, ctx);
  if (!resolved.has_value()) {
    if (auto table = table_name_range(name, *key, resolved.error(), ctx)) {
      return table->has_value() ? single_value_of(**table, ctx) : CellValue::error(table->error());
    }
    return CellValue::error(resolved.error());
  }
  // The counters are compared before and after the evaluation; a difference means the formula, or
  // a name nested in it, met such a call.
  const uint64_t unknown_before = ctx.shared->unknown_calls;
  const uint64_t clock_before = ctx.shared->clock_calls;
  CellValue value;
  {
    // Copies the key, because the original is moved into the cache further down. The enclosing
    // block ends the entry before that, with the caller's bindings back in place.
    NameStackEntry entry(ctx, resolved->key);
    EvalContext inner = clone_for_sheet(ctx, resolved->sheet);
    value = eval_scalar(*resolved->formula, inner);
  }
  const bool met_unknown = ctx.shared->unknown_calls != unknown_before;
  const bool met_clock = ctx.shared->clock_calls != clock_before;
  // An error that the evaluation produced is remembered like any other value. Failures to resolve
  // have returned above and are tried afresh at the next use.
  ctx.shared->name_values.try_emplace(std::move(resolved->key), NameValue{value, met_unknown, met_clock});
  return value;
}

// Gives the range a name stands for, or nothing. All failures look the same here, so a caller that
// needs the error code has to ask eval_name_value.
std::optional<SheetRange> eval_name_reference(const node::Name& name, EvalContext& ctx) {
  if (auto binding = find_scope_binding(name.scope.has_value(), name.name, ctx.shared->scopes)) {
    // A binding without a reference ends the search: it still hides a defined name of the same
    // spelling, which must not be used in its place.
    if (!binding->reference) return std::nullopt;
    return eval_reference(*binding->reference, ctx);
  }
  std::optional<NameKey> key = name_key(name, ctx);
  if (!key) return std::nullopt;
  auto resolved = resolve_defined_name(*key, name.name, ctx);
  if (!resolved.has_value()) {
    auto table = table_name_range(name, *key, resolved.error(), ctx);
    if (!table || !table->has_value()) return std::nullopt;
    return **table;
  }
  NameStackEntry entry(ctx, resolved->key);
  EvalContext inner = clone_for_sheet(ctx, resolved->sheet);
  std::optional<SheetRange> range = eval_reference(*resolved->formula, inner);
  // Reported through the caller's context, not the inner one made for the name's sheet.
  if (range) note_formed_reference(*range, ctx);
  return range;
}

// Neither reads nor fills the remembered values, which hold single values only, so each call
// resolves and evaluates the name again.
EvalResult eval_defined_name_array(const node::Name& name, EvalContext& ctx) {
  std::optional<NameKey> key = name_key(name, ctx);
  if (!key) return EvalResult::error(CellErrorCode::Ref);
  auto resolved = resolve_defined_name(*key, name.name, ctx);
  if (!resolved.has_value()) {
    if (auto table = table_name_range(name, *key, resolved.error(), ctx)) {
      return table->has_value() ? range_result(**table, ctx) : EvalResult::error(table->error());
    }
    return EvalResult::error(resolved.error());
  }
  NameStackEntry entry(ctx, resolved->key);
  EvalContext inner = clone_for_sheet(ctx, resolved->sheet);
  // The reference reading is tried first; only a formula that yields no range is evaluated as an
  // array. The stack entry lives until the return, so both attempts run under the self-reference
  // guard.
  if (std::optional<SheetRange> range = eval_reference(*resolved->formula, inner)) {
    return range_result(*range, inner);
  }
  return eval_array(*resolved->formula, inner);
}

}  // namespace cmx::formula
