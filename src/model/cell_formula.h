// CellFormula: a cell's formula text, or none, in one word. Most formulas
// of a big sheet belong to a fill whose texts differ only where their
// references point: such a cell keeps no text of its own but its fill and
// its distance from the fill's first cell, and its text is rendered when
// read. Read fill_text.h for the rendering.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/shared_string.h"
#include "model/fill_text.h"

namespace cmx::model {

// The text shared by the cells of one stretch of a fill, counted by the
// cells holding it.
struct FormulaFill {
  mutable std::atomic<uint32_t> refs{0};
  uint32_t row = 0;  // a cell's distance is counted from this row
  uint32_t col = 0;
  std::shared_ptr<const ShapeText> shape;
};

class CellFormula {
 public:
  // How far below its fill's row a cell of it may stand: the distance
  // travels in the top bits of the word.
  static constexpr uint32_t kFillRows = uint32_t{1} << 16;

  CellFormula() noexcept = default;
  CellFormula(std::nullopt_t) noexcept {}
  CellFormula(OptionalSharedString text) noexcept : bits_(reinterpret_cast<uintptr_t>(text.text_.rep_)) {
    text.text_.rep_ = nullptr;
  }
  // Anything an OptionalSharedString is made from.
  template <typename T>
    requires(std::is_constructible_v<OptionalSharedString, T &&> &&
             !std::is_same_v<std::remove_cvref_t<T>, OptionalSharedString> &&
             !std::is_same_v<std::remove_cvref_t<T>, CellFormula> &&
             !std::is_same_v<std::remove_cvref_t<T>, std::nullopt_t>)
  CellFormula(T&& text) : CellFormula(OptionalSharedString(std::forward<T>(text))) {}

  // The text of the cell `rows_below` rows under `fill`'s row, in its
  // column; absent when the fill cannot be held in the word (see fits()).
  static CellFormula of_fill(const FormulaFill& fill, uint32_t rows_below);
  // Whether a fill at this address can be held: the word keeps the
  // distance in bits an address in user space leaves clear.
  static bool fits(const FormulaFill& fill) {
    return (reinterpret_cast<uintptr_t>(&fill) & (kTag | ~kAddressBits)) == 0;
  }

  CellFormula(const CellFormula& other) noexcept : bits_(other.bits_) { retain(); }
  CellFormula(CellFormula&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
  CellFormula& operator=(const CellFormula& other) noexcept {
    if (bits_ != other.bits_) {
      other.retain();
      release();
      bits_ = other.bits_;
    }
    return *this;
  }
  CellFormula& operator=(CellFormula&& other) noexcept {
    if (this != &other) {
      release();
      bits_ = other.bits_;
      other.bits_ = 0;
    }
    return *this;
  }
  ~CellFormula() { release(); }

  bool has_value() const { return bits_ != 0; }
  explicit operator bool() const { return has_value(); }
  // Whether the text is rendered from a fill rather than held.
  bool is_fill() const { return (bits_ & kTag) != 0; }
  // Only when is_fill(): the fill, and the cell's distance below its row.
  const FormulaFill& fill() const { return *reinterpret_cast<const FormulaFill*>(bits_ & kAddressBits & ~kTag); }
  uint32_t rows_below() const { return static_cast<uint32_t>(bits_ >> kDistanceShift); }
  // Whether a fill's cell stands where its fill renders it: a row or
  // column edit that moves a cell without rewriting its text keeps its
  // fill, whose rendering then names the cell's old place.
  bool fill_stands_at(uint32_t row, uint32_t col) const {
    return is_fill() && fill().col == col && fill().row + rows_below() == row;
  }

  // Only meaningful when present: the text, without "=". A held text is
  // shared; a fill's is rendered, so a view of it lives as long as the
  // returned string.
  SharedString text() const;
  SharedString operator*() const { return text(); }
  // `formula->view()` reads a view that lives to the end of the expression:
  // a held text's own storage, lent without counting, or a fill's rendering.
  class Arrow {
   public:
    explicit Arrow(SharedString::Rep* lent) { text_.rep_ = lent; }
    explicit Arrow(SharedString rendered) : text_(std::move(rendered)), lent_(false) {}
    Arrow(const Arrow&) = delete;
    Arrow& operator=(const Arrow&) = delete;
    ~Arrow() {
      if (lent_) text_.rep_ = nullptr;
    }
    const SharedString* operator->() const { return &text_; }

   private:
    SharedString text_;
    bool lent_ = true;
  };
  Arrow operator->() const { return is_fill() ? Arrow(text()) : Arrow(rep()); }
  // Appends the text to `out`, rendering a fill's without another copy.
  void append_to(std::string& out) const;
  // The text: a held one's view, or a fill's rendered into `scratch`
  // (replacing what it held), so a walk over many cells allocates once.
  std::string_view view_in(std::string& scratch) const {
    if (!is_fill()) return std::string_view(rep()->data(), rep()->size());
    scratch.clear();
    append_to(scratch);
    return scratch;
  }
  size_t size() const { return is_fill() ? fill_size() : bits_ == 0 ? 0 : rep()->size(); }
  // The text as an OptionalSharedString, absent when absent.
  OptionalSharedString shared() const {
    return has_value() ? OptionalSharedString(text()) : OptionalSharedString();
  }

  template <typename... Args>
  void emplace(Args&&... args) {
    *this = CellFormula(OptionalSharedString(SharedString(std::forward<Args>(args)...)));
  }
  void reset() {
    release();
    bits_ = 0;
  }

  // Equal texts, however each is kept.
  friend bool operator==(const CellFormula& a, const CellFormula& b);
  friend bool operator==(const CellFormula& a, std::nullopt_t) { return !a.has_value(); }

 private:
  static constexpr uintptr_t kTag = 1;
  static constexpr int kDistanceShift = 48;
  static constexpr uintptr_t kAddressBits = (uintptr_t{1} << kDistanceShift) - 1;
  static_assert(sizeof(uintptr_t) == 8, "the distance travels in a 64-bit word");

  SharedString::Rep* rep() const { return reinterpret_cast<SharedString::Rep*>(bits_); }
  FormulaFill* fill_ptr() const { return reinterpret_cast<FormulaFill*>(bits_ & kAddressBits & ~kTag); }
  void retain() const {
    if (bits_ == 0) return;
    if (is_fill()) {
      fill_ptr()->refs.fetch_add(1, std::memory_order_relaxed);
    } else {
      rep()->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void release() {
    if (bits_ != 0) let_go();
  }
  void let_go();  // release() of a held text or fill
  size_t fill_size() const;

  // 0: absent; a SharedString's rep; or a fill's address with kTag set and
  // the distance in the top bits.
  uintptr_t bits_ = 0;
};

static_assert(sizeof(CellFormula) == sizeof(void*));
static_assert(std::is_nothrow_move_constructible_v<CellFormula> && std::is_nothrow_move_assignable_v<CellFormula>);

}  // namespace cmx::model
