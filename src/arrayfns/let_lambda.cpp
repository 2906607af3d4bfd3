// LET, LAMBDA, and running a lambda with arguments.
#include "arrayfns/let_lambda.h"

#include <memory>
#include <utility>

#include "arrayfns/handlers.h"
#include "formula/eval/array_eval.h"
#include "formula/eval/lifted.h"
#include "formula/eval/names.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;

// A plain name as a binding's or parameter's name; null for anything else.
const node::Name* plain_name(const Expr& expr) {
  const auto* name = expr.get<node::Name>();
  // A name with a scope cannot be bound, since bindings are found by the bare name.
  if (name == nullptr || name->scope.has_value()) return nullptr;
  return name;
}

// Judges by the form of the expression and evaluates nothing, so a name or a call that would yield
// a range does not count.
bool is_reference_expr(const Expr& expr) {
  switch (expr.kind()) {
    case Expr::Kind::Ref:
    case Expr::Kind::Range:
    case Expr::Kind::ColumnRange:
    case Expr::Kind::RowRange:
    case Expr::Kind::TableRef:
      return true;
    default:
      return false;
  }
}

EvalResult let(Args args, EvalContext& ctx) {
  // Pairs of name and value plus a final body make the count odd: LET(a, 1, b, a + 1, b * 2) has 5
  // arguments.
  if (args.size() < 3 || args.size() % 2 == 0) return EvalResult::error(CellErrorCode::Value);
  // Taken before the first binding is pushed, so each return below, errors included, removes this
  // call's bindings.
  ScopeMark mark(ctx);
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const node::Name* name = plain_name(*args[i]);
    if (name == nullptr) return EvalResult::error(CellErrorCode::Name);
    // Evaluated before its own name is pushed: a value sees the earlier bindings but not itself.
    // An error value is bound like any other and does not end the LET.
    EvalResult value = eval_array(*args[i + 1], ctx);
    ExprPtr reference = is_reference_expr(*args[i + 1]) ? args[i + 1] : nullptr;
    if (!push_binding(ctx.shared->scopes,
                      make_scope_binding(name->name, std::move(value), std::move(reference)))) {
      return EvalResult::error(CellErrorCode::Num);
    }
  }
  return eval_array(*args.back(), ctx);
}

EvalResult lambda(Args args, const EvalContext& ctx) {
  // The last argument is the body, so a single argument makes a lambda without parameters. The
  // body is stored here, not evaluated.
  if (args.empty()) return EvalResult::error(CellErrorCode::Value);
  auto closure = std::make_shared<LambdaClosure>();
  closure->params.reserve(args.size() - 1);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const node::Name* name = plain_name(*args[i]);
    if (name == nullptr) return EvalResult::error(CellErrorCode::Name);
    closure->params.push_back(name->name);
  }
  closure->body = args.back();
  // A copy, because the closure can outlive the LET whose bindings it uses.
  closure->captured = ctx.shared->scopes;
  const uint64_t weight = saturating_add(closure->params.size(), expr_node_count(*closure->body));
  // The first 8 units are free: 2 parameters and a body of 11 nodes weigh 13 and cost 5 cells per
  // invocation.
  closure->cost = weight > 8 ? weight - 8 : 0;
  return EvalResult{std::shared_ptr<const LambdaClosure>(std::move(closure))};
}

// Counts one invocation in progress for as long as it runs.
class LambdaDepth {
 public:
  explicit LambdaDepth(EvalShared& shared) : shared_(shared) { ++shared_.lambda_depth; }
  ~LambdaDepth() {
    if (shared_.lambda_depth > 0) --shared_.lambda_depth;
  }
  // A copy would lower the count a second time when destroyed.
  LambdaDepth(const LambdaDepth&) = delete;
  LambdaDepth& operator=(const LambdaDepth&) = delete;

 private:
  EvalShared& shared_;
};

}  // namespace

ScopeBinding make_scope_binding(std::string_view name, EvalResult value, ExprPtr reference) {
  // The value sits behind a shared pointer, so copying a scope stack into or out of a closure does
  // not copy the arrays in it.
  return ScopeBinding{std::string(name), std::make_shared<const EvalResult>(std::move(value)),
                      std::move(reference)};
}

EvalResult invoke_lambda(const LambdaClosure& closure, std::vector<LambdaArgument> args,
                         EvalContext& ctx) {
  // These tests come before the scope stack is touched, so their early returns have nothing to
  // restore. The cost is charged even when the depth test then refuses the call.
  if (args.size() != closure.params.size()) return EvalResult::error(CellErrorCode::Value);
  if (!charge_elements(ctx, closure.cost)) return EvalResult::error(CellErrorCode::Num);
  EvalShared& shared = *ctx.shared;
  if (shared.lambda_depth >= kMaxLambdaDepth) return EvalResult::error(CellErrorCode::Num);
  LambdaDepth depth(shared);
  // The caller's bindings step aside while the body runs.
  std::vector<ScopeBinding> caller = std::move(shared.scopes);
  // Copied, not moved, as the same closure may run again for the next element.
  shared.scopes = closure.captured;
  EvalResult result = EvalResult::error(CellErrorCode::Num);
  bool bound = true;
  for (size_t i = 0; i < args.size() && bound; ++i) {
    bound = push_binding(shared.scopes, make_scope_binding(closure.params[i], std::move(args[i].value),
                                                           std::move(args[i].reference)));
  }
  if (bound) result = eval_array(*closure.body, ctx);
  // Reached whether or not the parameters could be bound; a return added above this line would
  // lose the caller's bindings.
  shared.scopes = std::move(caller);
  return result;
}

std::optional<EvalResult> call_named_lambda(const node::Call& call, EvalContext& ctx) {
  std::shared_ptr<const LambdaClosure> closure;
  if (auto binding = find_scope_binding(false, call.name, ctx.shared->scopes)) {
    // A binding in scope hides a defined name of the same spelling even when it holds no lambda.
    if (!binding->value->is_lambda()) return std::nullopt;
    closure = binding->value->as_lambda();
  } else {
    // A defined name is looked up without the prefix files give such calls.
    std::string_view name = call.name;
    // The name must be longer than the prefix, so something is left after the cut: "_xlfn.TAX" is
    // looked up as "TAX".
    if (name.size() > kFutureFunctionPrefix.size() &&
        model::eq_ignore_ascii_case(name.substr(0, kFutureFunctionPrefix.size()),
                                    kFutureFunctionPrefix)) {
      name.remove_prefix(kFutureFunctionPrefix.size());
    }
    if (!ctx.source->defined_name(ctx.sheet, name)) return std::nullopt;
    EvalResult defined = eval_defined_name_array(node::Name{std::nullopt, std::string(name)}, ctx);
    if (!defined.is_lambda()) return std::nullopt;
    closure = defined.as_lambda();
  }
  std::vector<LambdaArgument> args;
  args.reserve(call.args.size());
  // The arguments are evaluated here, while the caller's bindings are still in place;
  // invoke_lambda then swaps them out. Errors are passed on as values.
  for (const ExprPtr& arg : call.args) {
    args.push_back(LambdaArgument{eval_array(*arg, ctx), is_reference_expr(*arg) ? arg : nullptr});
  }
  return invoke_lambda(*closure, std::move(args), ctx);
}

void array_fn_let(EvalResult& out, Args args, EvalContext& ctx) { out = let(args, ctx); }
void array_fn_lambda(EvalResult& out, Args args, EvalContext& ctx) { out = lambda(args, ctx); }

}  // namespace cmx::formula
