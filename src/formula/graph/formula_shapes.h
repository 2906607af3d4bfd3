// Formula shapes: cells whose texts differ only in where their relative
// references point share one parsed tree, evaluated with the distance from
// the cell it was parsed at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "formula/text/expr.h"
#include "model/address.h"
#include "model/fill_text.h"

namespace cmx::formula {

// The text's tokens with each relative coordinate written as its distance
// from (row, col). Absent when the text does not lex, or when a range has a
// fixed and a moving end on one axis (its corners could order differently
// elsewhere).
std::optional<std::string> shape_key(std::string_view text, uint32_t row, uint32_t col);

using model::ShapeText;

// Absent when a reference is not written as the plain upper-case form that
// rendering gives (lower case, a reversed range, whole rows or columns
// fixed at one end only, a sheet qualifier quoted where it need not be), or
// when the text does not lex.
std::optional<ShapeText> shape_text(std::string_view text, uint32_t row, uint32_t col);
bool shape_text_matches(const ShapeText& shape, std::string_view text, uint32_t row, uint32_t col);
// Whether the two render the same text at every cell: the same literals,
// and references that read alike at one cell.
bool same_shape_text(const ShapeText& a, const ShapeText& b);

// Whether a workbook defines a name of this spelling, in any scope, ASCII
// case aside.
using DefinedNameTest = absl::FunctionRef<bool(std::string_view)>;

// Whether the tree, evaluated at another cell with the shift, gives what
// that cell's own text gives: it reads cells only through plain references
// and built-in functions that never inspect reference nodes, and it is not
// volatile. Defined names it reads (set in `names`) mean the same wherever
// it stands, but their references are found cell by cell; absent, they keep
// it from moving. A call of a function the library does not have moves when
// `defined` says the workbook names no lambda so: it gives "#NAME?"
// wherever it stands, and its arguments are read as written. Without
// `defined`, such a call keeps the tree where it is.
bool shape_can_move(const Expr& tree, bool* names = nullptr,
                    std::optional<DefinedNameTest> defined = std::nullopt);

// Whether the name is an array function that reads its arguments as
// built-ins do: not one forming references of its own (a spill's area, the
// cells a lambda is handed), which stand where they are.
bool array_function_can_move(std::string_view name);
// Whether a call is the named function, written with or without the prefix
// files give it.
bool calls_function(const node::Call& call, std::string_view name);
// Whether a LET or LAMBDA around a node binds the name, `bound` holding
// their names from the outermost in.
bool names_bound(const std::vector<std::string_view>& bound, std::string_view name);

}  // namespace cmx::formula
