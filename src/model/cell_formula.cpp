// A cell's formula text, held or rendered from its fill.
#include "model/cell_formula.h"

namespace cmx::model {

CellFormula CellFormula::of_fill(const FormulaFill& fill, uint32_t rows_below) {
  CellFormula out;
  if (!fits(fill) || rows_below >= kFillRows) return out;
  fill.refs.fetch_add(1, std::memory_order_relaxed);
  out.bits_ = reinterpret_cast<uintptr_t>(&fill) | kTag | (uintptr_t{rows_below} << kDistanceShift);
  return out;
}

void CellFormula::let_go() {
  if (is_fill()) {
    FormulaFill* fill = fill_ptr();
    if (fill->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete fill;
  } else {
    // The SharedString takes the count over and gives it back.
    SharedString held;
    held.rep_ = rep();
  }
  bits_ = 0;
}

void CellFormula::append_to(std::string& out) const {
  if (!is_fill()) {
    out.append(std::string_view(rep()->data(), rep()->size()));
    return;
  }
  const FormulaFill& f = fill();
  // A fill holds only cells whose texts it renders.
  (void)render_shape_text(*f.shape, f.row + rows_below(), f.col, out);
}

SharedString CellFormula::text() const {
  if (!is_fill()) {
    SharedString held;
    held.rep_ = rep();
    held.retain();
    return held;
  }
  std::string rendered;
  append_to(rendered);
  return SharedString(rendered);
}

size_t CellFormula::fill_size() const {
  thread_local std::string rendered;
  rendered.clear();
  append_to(rendered);
  return rendered.size();
}

bool operator==(const CellFormula& a, const CellFormula& b) {
  if (a.bits_ == b.bits_) return true;
  if (!a.has_value() || !b.has_value()) return false;
  // A save compares every formula with the file's: no allocation a cell.
  thread_local std::string left;
  thread_local std::string right;
  return a.view_in(left) == b.view_in(right);
}

}  // namespace cmx::model
