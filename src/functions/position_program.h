// Array expressions over ranges of one shape compiled to short programs that
// compute one position's element at a time with the evaluator's own
// operators and built-ins, so that each element equals what the array
// evaluation gives there. A comparison (=) of such an expression with one
// value, a constant or a single cell, is a key: whether it holds at a
// position is left to the caller, which sorts positions by the values the
// key compares, once for every value a formula of the same shape compares
// with. Read functions/keyed_folds.h next.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formula/eval/evaluator.h"

namespace cmx::formula {

enum class StepKind : uint8_t { Range, Constant, Key, Unary, Percent, Binary, Call, If };

struct Step {
  StepKind kind = StepKind::Constant;
  uint32_t index = 0;  // Range: the range; Key: the key; Call, If: the operands it takes
  bool plus = false;   // Unary
  BinaryOp binary = BinaryOp::Add;
  BuiltinId call = 0;
  model::CellValue constant;
};

// Steps over a stack that end with the value on it; `keyed` when a step is
// a key.
struct Program {
  std::vector<Step> steps;
  bool keyed = false;
};

struct CompiledArrays {
  std::vector<Program> operands;
  std::vector<Program> keys;            // per key, the side compared
  std::vector<const Expr*> key_values;  // per key, the one value it compares with
  std::vector<SheetRange> ranges;       // clipped as the array evaluation clips them
  // Everything but the ranges' heights and the keys' values, so that
  // formulas over longer ranges and with other keys share what is kept.
  std::string name;
  // What the array evaluation charges the formula at each position: the
  // cells it reads and the elements it computes.
  uint64_t reads_per_position = 0;
  uint64_t elements_per_position = 0;
};

// Appends n raw bytes from p: the names of compiled shapes and of groups
// are built of them.
inline void append_raw(std::string& out, const void* p, size_t n) {
  out.append(static_cast<const char*>(p), n);
}

// At most this many keys: a position is tried with each holding or not.
inline constexpr size_t kMaxProgramKeys = 3;

// `operands` compiled, named after `mode`; absent when one is of a shape
// not followed: a reference to one cell or a name outside a key's value, an
// array constant, "&", a call that is not applied element by element, a
// tree deeper than a few dozen levels, no range in an operand, or ranges
// not all of one shape of at least two rows.
std::optional<CompiledArrays> compile_arrays(std::span<const ExprPtr> operands, std::string_view mode,
                                             EvalContext& ctx);

// Runs the programs at the positions of the ranges, read from `cells` (per
// range, its values from some first position on, Empty where none is
// stored). Built-ins run on a context of their own, so that what they
// charge stays out of the formula's budget; failed() tells whether one of
// them ran out of it or met a name that is no function.
class PositionRunner {
 public:
  PositionRunner(const CompiledArrays& compiled, const std::vector<std::vector<model::CellValue>>& cells,
                 const EvalContext& ctx);
  // The value key k compares at position p (counted within `cells`).
  model::CellValue key_value(uint32_t k, size_t p);
  // The program's value at p, where key k holds when bit k of `held` is
  // set; `key_values` are the keys' values at p (an error one is the key's
  // value however it is held).
  model::CellValue run(const Program& program, size_t p, uint32_t held,
                       std::span<const model::CellValue> key_values);
  bool failed() const;

 private:
  const CompiledArrays& compiled_;
  const std::vector<std::vector<model::CellValue>>& cells_;
  EvalContext scratch_;
  std::vector<model::CellValue> stack_;
  std::vector<ExprPtr> call_args_;
};

}  // namespace cmx::formula
