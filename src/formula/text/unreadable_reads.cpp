// What a formula the parser cannot read reads, as far as its tokens tell.
#include "formula/text/unreadable_reads.h"

#include <utility>
#include <vector>

#include "formula/text/builtin_names.h"
#include "formula/text/lexer.h"
#include "formula/text/volatile_calls.h"
#include "model/workbook.h"

namespace cmx::formula {
namespace {

// Functions whose reads their arguments do not show, or that give another
// value at each run: the volatile ones, and OFFSET, RANDARRAY, CELL and INFO
// besides (tokens do not tell a fixed OFFSET from a moving one).
bool reads_beyond_its_arguments(std::string_view name) {
  if (is_volatile_call(name)) return true;
  for (std::string_view unknown : {"OFFSET", "RANDARRAY", "CELL", "INFO"}) {
    if (model::eq_ignore_ascii_case(name, unknown)) return true;
  }
  return false;
}

bool is_reference(TokenKind kind) {
  return kind == TokenKind::Ref || kind == TokenKind::Range || kind == TokenKind::ColumnRange ||
         kind == TokenKind::RowRange;
}

// The references the tokens name, or none when they may read more.
std::optional<std::vector<ExprPtr>> named_reads(std::vector<Token>& tokens) {
  std::vector<ExprPtr> reads;
  for (size_t at = 0; at < tokens.size(); ++at) {
    Token& token = tokens[at];
    const bool next_is_call = at + 1 < tokens.size() && tokens[at + 1].kind == TokenKind::LParen;
    switch (token.kind) {
      case TokenKind::Ref:
        reads.push_back(make_expr(node::Ref{std::move(token.sheet), token.range.start}));
        break;
      case TokenKind::Range:
        reads.push_back(make_expr(node::Range{std::move(token.sheet), token.range}));
        break;
      case TokenKind::ColumnRange:
        reads.push_back(make_expr(node::ColumnRange{std::move(token.sheet), token.columns}));
        break;
      case TokenKind::RowRange:
        reads.push_back(make_expr(node::RowRange{std::move(token.sheet), token.rows}));
        break;
      case TokenKind::TableRef:
        // A bracketed book number before a sheet's reference names another
        // workbook: skipped with it. Any other table may read anything.
        if (at + 1 < tokens.size() && is_reference(tokens[at + 1].kind) && tokens[at + 1].sheet &&
            token.text.empty()) {
          ++at;
          break;
        }
        return std::nullopt;
      case TokenKind::Ident:
        if (!next_is_call || reads_beyond_its_arguments(token.text)) return std::nullopt;
        if (builtin_id_from_name(token.text) == kNotBuiltin && !is_array_function_name(token.text)) {
          return std::nullopt;
        }
        break;
      case TokenKind::Name:
        return std::nullopt;
      default:
        break;
    }
  }
  return reads;
}

}  // namespace

ExprPtr unreadable_formula(std::string_view text) {
  std::vector<ExprPtr> reads;
  if (auto tokens = lex_formula(text)) {
    if (auto named = named_reads(tokens.value())) {
      reads = std::move(*named);
      // Known to read nothing here: an argument that reads no cell says so.
      if (reads.empty()) reads.push_back(make_expr(node::Number{0}));
    }
  }
  return make_expr(node::Call{std::string(), kNotBuiltin, std::move(reads)});
}

bool is_unreadable(const Expr& formula) {
  const auto* call = formula.get<node::Call>();
  return call != nullptr && call->name.empty();
}

bool reads_unknown(const Expr& formula) {
  const auto* call = formula.get<node::Call>();
  return call != nullptr && call->name.empty() && call->args.empty();
}

}  // namespace cmx::formula
