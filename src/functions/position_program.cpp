// Compiling array expressions to programs run one position at a time, and
// running them.
#include "functions/position_program.h"

#include <utility>

#include "arrayfns/frame.h"
#include "formula/eval/lifted.h"
#include "formula/eval/value_coercion.h"
#include "functions/dispatch.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// Trees deeper than this go the general way; analysts' operands are a few
// levels deep.
constexpr int kMaxDepth = 24;

// The name must spell each constant unambiguously. A number goes in as its raw bytes, so -0 and 0
// give different names, and a text is preceded by its length, so its characters cannot be taken
// for the steps that follow. An Empty value is its kind digit alone.
void put_constant(std::string& out, const CellValue& v) {
  out.push_back(static_cast<char>('0' + static_cast<int>(v.kind())));
  if (v.is_number()) {
    const double x = v.as_number();
    append_raw(out, &x, sizeof x);
  } else if (v.is_text()) {
    const uint64_t n = v.as_text().size();
    append_raw(out, &n, sizeof n);
    out += v.as_text();
  } else if (v.is_bool()) {
    out.push_back(v.as_bool() ? '1' : '0');
  } else if (v.is_error()) {
    out.push_back(static_cast<char>(v.as_error()));
  }
}

std::optional<CellValue> constant_of(const Expr& e) {
  switch (e.kind()) {
    case Expr::Kind::Number:
      return CellValue::number(e.as<node::Number>().value);
    case Expr::Kind::Literal:
      return e.as<node::Literal>().value;
    case Expr::Kind::Text:
      return CellValue::text(e.as<node::Text>().text);
    case Expr::Kind::Bool:
      return CellValue::boolean(e.as<node::Bool>().value);
    case Expr::Kind::Error:
      return CellValue::error(e.as<node::Error>().code);
    default:
      return std::nullopt;
  }
}

// A reference to one cell is not a range here, so the compiler does not follow it as an operand;
// it is accepted only as the value a key compares with.
bool is_range(const Expr& e) {
  switch (e.kind()) {
    case Expr::Kind::Range:
    case Expr::Kind::ColumnRange:
    case Expr::Kind::RowRange:
    case Expr::Kind::TableRef:
      return true;
    default:
      return false;
  }
}

// One value a key compares with: the same at every position.
bool is_single(const Expr& e) { return e.kind() == Expr::Kind::Ref || constant_of(e).has_value(); }

// Whether the tree reads a range anywhere (and so evaluates to an array
// where the compiler follows it).
bool reads_range(const Expr& e, int depth) {
  // Giving up here loses nothing: compile counts depth the same way and turns down a tree that
  // goes past the limit.
  if (depth > kMaxDepth) return false;
  if (is_range(e)) return true;
  switch (e.kind()) {
    case Expr::Kind::Unary:
      return reads_range(*e.as<node::Unary>().operand, depth + 1);
    case Expr::Kind::Percent:
      return reads_range(*e.as<node::Percent>().operand, depth + 1);
    case Expr::Kind::Binary: {
      const auto& bin = e.as<node::Binary>();
      return reads_range(*bin.left, depth + 1) || reads_range(*bin.right, depth + 1);
    }
    case Expr::Kind::Call:
      for (const ExprPtr& arg : e.as<node::Call>().args) {
        if (reads_range(*arg, depth + 1)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Turns a tree into postfix steps, operands before their operation, so that one stack can run
// them. One Compiler serves all operands, which numbers ranges and keys across the whole of
// `out_`. For A2:A9*2 the steps are Range 0, Constant 2, Binary, with one read and one element
// counted per position. A failed compile leaves `out_` partly filled, so the result must then be
// dropped whole.
class Compiler {
 public:
  Compiler(CompiledArrays& out, EvalContext& ctx) : out_(out), ctx_(ctx) {}

  // Appends e's steps; `array` tells whether its value is an array.
  bool compile(const Expr& e, Program& program, bool& array, int depth, bool in_key) {
    if (depth > kMaxDepth) return false;
    std::string& name = out_.name;
    if (std::optional<CellValue> c = constant_of(e)) {
      name.push_back('c');
      put_constant(name, *c);
      program.steps.push_back(Step{StepKind::Constant, 0, false, BinaryOp::Add, 0, *std::move(c)});
      array = false;
      return true;
    }
    if (is_range(e)) return compile_range(e, program, array);
    switch (e.kind()) {
      case Expr::Kind::Unary: {
        const auto& unary = e.as<node::Unary>();
        if (!compile(*unary.operand, program, array, depth + 1, in_key)) return false;
        name += unary.plus ? "u+" : "u-";
        program.steps.push_back(Step{StepKind::Unary, 0, unary.plus});
        // Only work on arrays is counted; an operation on single values adds nothing, though its
        // step is run again at every position.
        if (array) ++out_.elements_per_position;
        return true;
      }
      case Expr::Kind::Percent:
        if (!compile(*e.as<node::Percent>().operand, program, array, depth + 1, in_key)) return false;
        name += "%";
        program.steps.push_back(Step{StepKind::Percent});
        if (array) ++out_.elements_per_position;
        return true;
      case Expr::Kind::Binary:
        return compile_binary(e.as<node::Binary>(), program, array, depth, in_key);
      case Expr::Kind::Call:
        return compile_call(e.as<node::Call>(), program, array, depth, in_key);
      default:
        return false;
    }
  }

 private:
  bool compile_range(const Expr& e, Program& program, bool& array) {
    std::optional<SheetRange> range = eval_reference(e, ctx_);
    if (!range) return false;
    // The index ties the step to its range and, when run, to the list of cells at that place. A
    // range written twice gets two entries and counts two reads.
    const auto index = static_cast<uint32_t>(out_.ranges.size());
    out_.ranges.push_back(clip_to_used(*range, ctx_));
    out_.name += "r" + std::to_string(index);
    program.steps.push_back(Step{StepKind::Range, index});
    ++out_.reads_per_position;
    array = true;
    return true;
  }

  bool compile_binary(const node::Binary& bin, Program& program, bool& array, int depth, bool in_key) {
    // Joined texts are paid for by their bytes; not followed.
    if (bin.op == BinaryOp::Concat) return false;
    // An equality of an array side with a single value becomes a key: the side gets a program of
    // its own and the main program only a Key step. Past kMaxProgramKeys the equality is compiled
    // as a plain Binary, which still works for a constant but fails for a cell reference.
    // PositionRunner::run keeps one bit per key in a uint32_t, so that limit must not exceed 32.
    if (bin.op == BinaryOp::Eq && !in_key && out_.keys.size() < kMaxProgramKeys) {
      const Expr* side = nullptr;
      const Expr* value = nullptr;
      if (is_single(*bin.right) && !is_single(*bin.left)) {
        side = bin.left.get();
        value = bin.right.get();
      } else if (is_single(*bin.left) && !is_single(*bin.right)) {
        side = bin.right.get();
        value = bin.left.get();
      }
      if (side != nullptr && reads_range(*side, depth + 1)) {
        const auto key = static_cast<uint32_t>(out_.keys.size());
        out_.keys.emplace_back();
        // The compared value is kept here and left out of the name, so A2:A9=D1 and A2:A9=D2 get
        // the same name and differ only in `key_values`. Which side of the equals sign it stood on
        // is not recorded either.
        out_.key_values.push_back(value);
        out_.name += "k" + std::to_string(key) + "(";
        bool side_array = false;
        Program compared;
        // With `in_key` set, an equality inside the side stays a Binary step. Key programs
        // therefore hold no Key steps, which key_value relies on.
        if (!compile(*side, compared, side_array, depth + 1, /*in_key=*/true) || !side_array) return false;
        out_.keys[key] = std::move(compared);
        out_.name += ")";
        program.steps.push_back(Step{StepKind::Key, key});
        program.keyed = true;
        ++out_.elements_per_position;
        array = true;
        return true;
      }
    }
    bool left = false;
    bool right = false;
    // Left before right: run takes the right operand off the top of the stack first, so swapping
    // these would reverse subtractions and comparisons.
    if (!compile(*bin.left, program, left, depth + 1, in_key)) return false;
    if (!compile(*bin.right, program, right, depth + 1, in_key)) return false;
    out_.name += "b" + std::to_string(static_cast<int>(bin.op));
    program.steps.push_back(Step{StepKind::Binary, 0, false, bin.op});
    array = left || right;
    if (array) ++out_.elements_per_position;
    return true;
  }

  bool compile_call(const node::Call& call, Program& program, bool& array, int depth, bool in_key) {
    std::optional<FunctionName> upper = normalise_function_name(call.name);
    if (!upper || call.id == kNotBuiltin) return false;
    const std::string_view name = upper->view();
    const bool choice = name == "IF";
    // The others go element by element only when the evaluator lifts them
    // over every argument (and no array function takes them first).
    if (!choice && (array_function(name) != nullptr || !lifted_over_every_argument(name))) return false;
    if (choice && (call.args.size() < 2 || call.args.size() > 3)) return false;
    array = false;
    // Every argument is compiled, both branches of an IF included, so each position evaluates both
    // and then drops the one not chosen, along with any error in it.
    for (size_t i = 0; i < call.args.size(); ++i) {
      bool arg_array = false;
      if (!compile(*call.args[i], program, arg_array, depth + 1, in_key)) return false;
      // A condition of one value chooses one branch, evaluated alone.
      if (choice && i == 0 && !arg_array) return false;
      array = array || arg_array;
    }
    // A call over single values alone runs once, the general way.
    if (!array) return false;
    const auto args = static_cast<uint32_t>(call.args.size());
    // The comma keeps the function's id apart from the argument count: without it, id 1 with 12
    // arguments and id 11 with 2 would both read f112.
    out_.name += (choice ? std::string("i") : "f" + std::to_string(call.id) + ",") + std::to_string(args);
    Step step{choice ? StepKind::If : StepKind::Call, args};
    step.call = call.id;
    program.steps.push_back(std::move(step));
    // The element itself, and for a lifted call the argument nodes past
    // those it gets free (each lifted argument counts one).
    out_.elements_per_position += 1 + (!choice && args > kFreeLiftedNodes ? args - kFreeLiftedNodes : 0);
    return true;
  }

  CompiledArrays& out_;
  EvalContext& ctx_;
};

}  // namespace

// Gives a program per operand, or nothing if any operand cannot be followed or is not an array.
// `operands` must not be empty: an array can only come from a range, so one accepted operand
// ensures that the first range read below exists.
std::optional<CompiledArrays> compile_arrays(std::span<const ExprPtr> operands, std::string_view mode,
                                             EvalContext& ctx) {
  CompiledArrays out;
  // The mode opens the name and a bar precedes each operand, so the same trees under another mode,
  // or split differently between operands, are named apart.
  out.name = mode;
  Compiler compiler(out, ctx);
  for (const ExprPtr& operand : operands) {
    out.name += "|";
    Program program;
    bool array = false;
    if (!compiler.compile(*operand, program, array, 0, /*in_key=*/false) || !array) return std::nullopt;
    out.operands.push_back(std::move(program));
  }
  // The shapes compared are those left after clipping to the used cells, so ranges written equally
  // tall are still turned down if clipping leaves them different heights.
  const SheetRange& first = out.ranges.front();
  for (const SheetRange& r : out.ranges) {
    // One shape for all, element by element; a one-row range would spread.
    if (r.height != first.height || r.width != first.width || r.height < 2) return std::nullopt;
    out.name.push_back(';');
    // Sheet, first cell and width name the range. The height is left out, so operands that differ
    // only in how far down they reach share a name.
    append_raw(out.name, &r.sheet, sizeof r.sheet);
    append_raw(out.name, &r.start.row, sizeof r.start.row);
    append_raw(out.name, &r.start.col, sizeof r.start.col);
    append_raw(out.name, &r.width, sizeof r.width);
  }
  return out;
}

PositionRunner::PositionRunner(const CompiledArrays& compiled, const std::vector<std::vector<CellValue>>& cells,
                               const EvalContext& ctx)
    : compiled_(compiled), cells_(cells), scratch_(ctx) {
  // A fresh EvalShared starts the counters failed() reads at zero, so they tell of this runner's
  // calls and not of what the surrounding evaluation did before.
  scratch_.shared = std::make_shared<EvalShared>();
  scratch_.shared_budget = nullptr;
  scratch_.range_cache = nullptr;
  scratch_.stopped = nullptr;
  scratch_.finger = nullptr;
}

// Passing no key values is sound only because a key's program has no Key steps. It uses the same
// stack as run, so the two must not be nested.
CellValue PositionRunner::key_value(uint32_t k, size_t p) { return run(compiled_.keys[k], p, 0, {}); }

// Runs the steps for position `p`, leaving one value on the stack. Bit k of `held` says whether
// key k's comparison holds there: with held = 5 (binary 101), keys 0 and 2 are TRUE and key 1 is
// FALSE. Nothing is compared here; the caller must have settled the bits.
CellValue PositionRunner::run(const Program& program, size_t p, uint32_t held,
                              std::span<const CellValue> key_values) {
  std::vector<CellValue>& stack = stack_;
  stack.clear();
  for (const Step& step : program.steps) {
    switch (step.kind) {
      case StepKind::Range:
        stack.push_back(cells_[step.index][p]);
        break;
      case StepKind::Constant:
        stack.push_back(step.constant);
        break;
      case StepKind::Key: {
        const CellValue& v = key_values[step.index];
        // A bit cannot carry an error, so an error in the key's side is passed on as the
        // comparison's result, whatever the bit says.
        stack.push_back(v.is_error() ? v : CellValue::boolean(((held >> step.index) & 1) != 0));
        break;
      }
      case StepKind::Unary:
        stack.back() = unary_operation(step.plus, std::move(stack.back()));
        break;
      case StepKind::Percent:
        stack.back() = percent_operation(stack.back());
        break;
      case StepKind::Binary: {
        CellValue right = std::move(stack.back());
        stack.pop_back();
        stack.back() = binary_operation(step.binary, stack.back(), right, scratch_);
        break;
      }
      case StepKind::Call: {
        // As a lifted call makes each element: the built-in given the
        // elements as literal arguments.
        const size_t from = stack.size() - step.index;
        // For a Call, `index` is the argument count. With 5 values on the stack and 3 arguments,
        // places 2, 3 and 4 become the arguments in written order, and the result lands at place
        // 2.
        call_args_.clear();
        for (size_t i = from; i < stack.size(); ++i) call_args_.push_back(make_expr(node::Literal{std::move(stack[i])}));
        stack.resize(from);
        CellValue out;
        call_builtin(out, step.call, call_args_, scratch_);
        stack.push_back(std::move(out));
        break;
      }
      case StepKind::If: {
        // As the element-by-element IF chooses: an Empty choice reads as 0.
        CellValue otherwise = step.index == 3 ? std::move(stack.back()) : CellValue::boolean(false);
        // The stack holds condition, first choice and, with three arguments, second choice on top.
        // A two-argument IF has no such entry to pop, and a false condition then gives FALSE.
        if (step.index == 3) stack.pop_back();
        CellValue chosen_value = std::move(stack.back());
        stack.pop_back();
        auto chosen = value_to_bool(stack.back());
        if (!chosen.has_value()) {
          // A condition that cannot be read as a truth value gives its error, whatever the choices
          // hold.
          stack.back() = CellValue::error(chosen.error());
        } else {
          CellValue v = *chosen ? std::move(chosen_value) : std::move(otherwise);
          stack.back() = v.is_empty() ? CellValue::number(0) : std::move(v);
        }
        break;
      }
    }
  }
  return std::move(stack.back());
}

// The counters add up over all runs of this runner, key_value included, and are not reset between
// positions, so a true answer does not tell which position caused it.
bool PositionRunner::failed() const {
  return scratch_.shared->limit_hits != 0 || scratch_.shared->unknown_calls != 0 || scratch_.shared->clock_calls != 0;
}

}  // namespace cmx::formula
