// What the text functions share: reading an argument as text, character
// positions in UTF-8 text, and appending under the text length limit.
// Read text_search.cpp next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "formula/eval/evaluator.h"

namespace cmx::formula {

// A text argument as a function reads it: lent, not copied. A cell's text
// is lent from the cell, which nothing stores into while the formula reads
// it; a computed Text value keeps its shared storage for as long as the
// argument lives; a literal of the formula is lent from the tree, which
// outlives the call; a number's or a truth value's digits are made into the
// argument's own buffer.
class TextArg {
 public:
  // What an argument is made from, so that a Result holding it makes it in
  // place rather than taking a whole argument built beside it.
  struct Held {
    model::CellValue text;  // a Text value
  };
  struct Lent {
    std::string_view text;  // outlives the argument: a literal of the tree, a static word
  };
  struct InCell {
    const model::CellValue* text;  // a Text value in the cell a reference reads
  };
  struct Made {
    std::string text;
  };

  TextArg() = default;
  TextArg(Held&& from) : held_(std::move(from.text)) {}
  TextArg(Lent from) : lent_(from.text) {}
  TextArg(InCell from) : in_cell_(from.text) {}
  TextArg(Made&& from) : made_(std::move(from.text)), own_(true) {}
  static TextArg held(model::CellValue text) { return TextArg(Held{std::move(text)}); }
  static TextArg lent(std::string_view text) { return TextArg(Lent{text}); }
  static TextArg made(std::string text) { return TextArg(Made{std::move(text)}); }

  std::string_view view() const {
    if (in_cell_ != nullptr) return in_cell_->as_text();
    if (held_.is_text()) return held_.as_text();
    return own_ ? std::string_view(made_) : lent_;
  }
  operator std::string_view() const { return view(); }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  // The whole argument as a function's result, as text_result makes it
  // (bytes charged), sharing a held or a cell's text's storage rather than
  // copying it.
  model::CellValue result(EvalContext& ctx) const;

 private:
  model::CellValue held_;
  const model::CellValue* in_cell_ = nullptr;
  std::string_view lent_;
  std::string made_;
  bool own_ = false;
};

// An expression as text (numbers in their shortest form, TRUE/FALSE, Empty
// ""); an Error value gives its code, a text of kMaxTextChars characters or
// more "#VALUE!". Charged as eval_scalar charges the value.
Result<TextArg, model::CellErrorCode> eval_text_arg(const Expr& expr, EvalContext& ctx);
// Argument i through eval_text_arg.
inline Result<TextArg, model::CellErrorCode> arg_text(Args args, size_t i, EvalContext& ctx) {
  return eval_text_arg(*args[i], ctx);
}

// Characters are Unicode scalar values: every byte but a continuation byte
// starts one.
inline bool starts_char(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }
size_t char_count(std::string_view text);
// The byte offset where character `index` (from 0) starts; text.size() when
// the text has no more characters than that.
size_t char_offset(std::string_view text, uint64_t index);

// Appends `piece` when the text then stays below kMaxTextChars characters;
// `count` is the characters already in `result`. False, with nothing
// changed, when the piece does not fit.
[[nodiscard]] bool push_text_limited(std::string& result, std::string_view piece, size_t& count);

// The handler's output from a computed value or an error code.
inline model::CellValue value_or_error(Result<model::CellValue, model::CellErrorCode> r) {
  return r.has_value() ? std::move(r).value() : model::CellValue::error(r.error());
}
// The same into a handler's output, moved there without a value between.
inline void set_value_or_error(model::CellValue& out, Result<model::CellValue, model::CellErrorCode>&& r) {
  if (r.has_value()) {
    out = std::move(r).value();
  } else {
    out = model::CellValue::error(r.error());
  }
}

}  // namespace cmx::formula
