// SUMPRODUCT of array expressions over ranges of one shape, and SUM, COUNT,
// AVERAGE, MAX and MIN of one (an array formula's SUM(IF(condition,
// values)) and its kin), answered from what the recalculation's range
// cache keeps per expression: its positions grouped by the values its keys
// compare (functions/position_program.h), with per group the sum of the
// products, or the fold of the numbers, where every key holds, and the
// first errors, grown by the new rows when its ranges grow. So a pivot of
// such cells reads one group each, and a running "key equals this row's
// key" sum grows by the rows it adds. Every answer equals the array
// evaluation's, to the bit; a shape or a value this cannot follow exactly
// goes the general way.
#pragma once

#include <memory>
#include <optional>

#include "formula/eval/evaluator.h"
#include "formula/indexes/range_cache.h"

namespace cmx::formula {

// Which SUMPRODUCT: the plain built-in (numbers count, everything else 0,
// an operand's first error the answer, operands in order) or the array
// function of array formulas (truth values count 1 and 0, the first error
// by position).
enum class ProductForm : uint8_t { Plain, Array };

// SUMPRODUCT(args), or absent when the general evaluation answers it.
std::optional<model::CellValue> keyed_sumproduct(Args args, ProductForm form, EvalContext& ctx);

enum class NumbersFold : uint8_t { Sum, Count, Average, Max, Min };

// The array function `fold` of the one argument `arg` (an expression, not a
// bare reference), or absent when the general evaluation answers it.
std::optional<model::CellValue> keyed_numbers(const Expr& arg, NumbersFold fold, EvalContext& ctx);

// The numbers of the one list argument `arg` (an expression, not a bare
// reference) sorted, for the order statistics, from the same groups, or its
// first error; absent when the general evaluation answers it.
std::optional<Result<std::shared_ptr<const SortedNumbers>, model::CellErrorCode>> keyed_sorted(const Expr& arg,
                                                                                            EvalContext& ctx);

}  // namespace cmx::formula
