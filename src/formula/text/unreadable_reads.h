// The tree that stands for a formula the parser cannot read: a call to no
// known function, over the references its tokens name when they tell all
// it reads.
#pragma once

#include <string_view>

#include "formula/text/expr.h"

namespace cmx::formula {

// A call with an empty name. Its arguments are the cells and ranges the
// text names when its tokens show it reads nothing else (no defined name,
// table, volatile function or function that forms references, and every
// reference of this workbook); otherwise it has none, and what it reads is
// unknown. A reference into another workbook ([1]Sheet1!A1) reads nothing
// an edit here changes and is left out; a text that names nothing here has
// one argument, a number, so that it is not taken for one whose reads are
// unknown.
ExprPtr unreadable_formula(std::string_view text);

// Whether a registered tree stands for a formula the parser could not read.
bool is_unreadable(const Expr& formula);
// Whether it does and nothing says what it reads: every edit may reach it.
bool reads_unknown(const Expr& formula);

}  // namespace cmx::formula
