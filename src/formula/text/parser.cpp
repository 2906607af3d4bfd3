// parse_formula: tokens to an immutable syntax tree by precedence climbing.
#include "formula/text/parser.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "formula/text/lexer.h"

namespace cmx::formula {
namespace {

// A subtree together with the height counted for it, carried upwards so that the limit can be
// checked without walking the tree again.
struct Parsed {
  ExprPtr node;
  uint32_t height = 1;
};

using ParseResult = Result<Parsed, FormulaError>;

// An infix operator takes part in a loop only if `left` is at least the loop's minimum; `right` is
// the minimum for parsing its right operand.
struct BindingPower {
  BinaryOp op;
  uint8_t left;
  uint8_t right;
};

// Each right power is one above the left, which makes every operator group to the left. In 1-2-3
// the operand after the first minus is parsed with minimum 6, the second minus has only 5 and
// stops it, so the result is (1-2)-3. The same holds for ^: 2^3^2 is (2^3)^2.
std::optional<BindingPower> infix_power(TokenKind kind) {
  switch (kind) {
    case TokenKind::Eq: return BindingPower{BinaryOp::Eq, 1, 2};
    case TokenKind::Ne: return BindingPower{BinaryOp::Ne, 1, 2};
    case TokenKind::Lt: return BindingPower{BinaryOp::Lt, 1, 2};
    case TokenKind::Le: return BindingPower{BinaryOp::Le, 1, 2};
    case TokenKind::Gt: return BindingPower{BinaryOp::Gt, 1, 2};
    case TokenKind::Ge: return BindingPower{BinaryOp::Ge, 1, 2};
    case TokenKind::Amp: return BindingPower{BinaryOp::Concat, 3, 4};
    case TokenKind::Plus: return BindingPower{BinaryOp::Add, 5, 6};
    case TokenKind::Minus: return BindingPower{BinaryOp::Sub, 5, 6};
    case TokenKind::Star: return BindingPower{BinaryOp::Mul, 7, 8};
    case TokenKind::Slash: return BindingPower{BinaryOp::Div, 7, 8};
    case TokenKind::Caret: return BindingPower{BinaryOp::Pow, 9, 10};
    default: return std::nullopt;
  }
}

// A prefix sign binds tighter than every infix operator: -2^2 is (-2)^2.
constexpr uint8_t kPrefixOperandPower = 10;

// Recursive descent over the token list. parse_expr_bp joins operands with infix operators,
// parse_prefix handles signs and ":", and parse_primary reads single operands and goes back to
// parse_expr_bp for parentheses, arrays and arguments. index_ only moves forward and token strings
// are moved into the nodes, so a Parser is good for one parse. Two limits apply: `depth` bounds
// recursion on the way down, height bounds the tree on the way up.
class Parser {
 public:
  Parser(std::vector<Token> tokens, size_t text_length)
      : tokens_(std::move(tokens)), text_length_(text_length) {}

  Result<ExprPtr, FormulaError> parse() {
    CMX_ASSIGN_OR_RETURN(Parsed root, parse_expr_bp(0, 0));
    // parse_expr_bp stops quietly at a token it cannot use, so leftovers such as the second number
    // in "1 2" are caught here.
    if (!at_end()) return unexpected(fail(FormulaErrorKind::TrailingToken, current().start));
    return std::move(root.node);
  }

 private:
  bool at_end() const { return index_ >= tokens_.size(); }
  // Has no bounds check: call it only after at_end or current_is has shown that a token is there.
  Token& current() { return tokens_[index_]; }
  bool current_is(TokenKind kind) const { return !at_end() && tokens_[index_].kind == kind; }
  // At the end of the tokens this is the text's length, so an error about something absent points
  // just past the text.
  size_t position() const { return at_end() ? text_length_ : tokens_[index_].start; }

  static FormulaError fail(FormulaErrorKind kind, size_t position) {
    FormulaError error;
    error.kind = kind;
    error.position = static_cast<uint32_t>(position);
    return error;
  }
  // The height of a node placed above a child of the given height, or NestingTooDeep at the
  // current token.
  Result<uint32_t, FormulaError> grown(uint32_t child_height) const {
    if (child_height + 1 > kMaxTreeHeight) {
      return unexpected(fail(FormulaErrorKind::NestingTooDeep, position()));
    }
    return child_height + 1;
  }

  // Reads one operand, then keeps absorbing operators whose left power reaches `min_power`. For
  // 1+2*3 the right side of + is parsed with minimum 6; * has 7, so it is taken there and the tree
  // is 1+(2*3). Depth is needed besides height because parentheses recurse without leaving a node.
  ParseResult parse_expr_bp(uint8_t min_power, uint32_t depth) {
    if (depth > kMaxParseDepth) {
      return unexpected(fail(FormulaErrorKind::NestingTooDeep, position()));
    }
    CMX_ASSIGN_OR_RETURN(Parsed left, parse_prefix(depth));
    while (!at_end()) {
      auto power = infix_power(current().kind);
      // The operator is not consumed on this exit, so an enclosing call with a lower minimum can
      // still take it.
      if (!power || power->left < min_power) break;
      ++index_;
      CMX_ASSIGN_OR_RETURN(Parsed right, parse_expr_bp(power->right, depth + 1));
      // The left operand continues the chain and adds no level.
      CMX_ASSIGN_OR_RETURN(uint32_t height, grown(right.height));
      // In 1+2+3 the first + gives height 2 and the second max(2, 2), still 2, so a long sum does
      // not run into the height limit.
      height = std::max(height, left.height);
      left.node = make_expr(node::Binary{power->op, std::move(left.node), std::move(right.node)});
      left.height = height;
    }
    return left;
  }

  ParseResult parse_prefix(uint32_t depth) {
    if (current_is(TokenKind::Plus) || current_is(TokenKind::Minus)) {
      const bool plus = current().kind == TokenKind::Plus;
      ++index_;
      // The operand goes through parse_expr_bp, so signs can repeat: --5 becomes two nested Unary
      // nodes of total height 3, each sign using one level of depth.
      CMX_ASSIGN_OR_RETURN(Parsed operand, parse_expr_bp(kPrefixOperandPower, depth + 1));
      CMX_ASSIGN_OR_RETURN(uint32_t height, grown(operand.height));
      return Parsed{make_expr(node::Unary{plus, std::move(operand.node)}), height};
    }
    CMX_ASSIGN_OR_RETURN(Parsed node, parse_primary(depth));
    while (current_is(TokenKind::Colon)) {
      const size_t colon = current().start;
      ++index_;
      // Taking a primary and not an expression makes ":" bind tighter than signs and infix
      // operators. The loop nests chains to the left, the RangeOp just built being a valid left
      // operand for the next colon.
      CMX_ASSIGN_OR_RETURN(Parsed right, parse_primary(depth + 1));
      // Checked only after the right side has parsed, so a syntax error there is reported before
      // the colon error.
      if (!is_range_operand(*node.node) || !is_range_operand(*right.node)) {
        return unexpected(fail(FormulaErrorKind::ColonJoinsReferences, colon));
      }
      // Both sides count here, unlike in the infix loop, so each further ":" in a chain adds a
      // level.
      CMX_ASSIGN_OR_RETURN(uint32_t height, grown(std::max(node.height, right.height)));
      node.node = make_expr(node::RangeOp{std::move(node.node), std::move(right.node)});
      node.height = height;
    }
    return node;
  }

  ParseResult parse_primary(uint32_t depth) {
    if (at_end()) return unexpected(fail(FormulaErrorKind::UnexpectedEnd, text_length_));
    // The reference stays valid through the recursive calls below because tokens_ is never resized
    // after construction.
    Token& token = current();
    ++index_;
    Parsed out;
    switch (token.kind) {
      case TokenKind::Num:
        out.node = make_expr(node::Number{token.number});
        break;
      case TokenKind::Str:
        out.node = make_expr(node::Text{std::move(token.text)});
        break;
      case TokenKind::Bool:
        out.node = make_expr(node::Bool{token.boolean});
        break;
      case TokenKind::ErrLit:
        out.node = make_expr(node::Error{token.error});
        break;
      case TokenKind::Ident: {
        // An Ident is a call only when the next token is "("; otherwise it becomes a Name with no
        // sheet.
        if (current_is(TokenKind::LParen)) {
          CMX_ASSIGN_OR_RETURN(out, parse_call_args(std::move(token.text), depth));
        } else {
          out.node = make_expr(node::Name{std::nullopt, std::move(token.text)});
        }
        break;
      }
      case TokenKind::Name:
        out.node = make_expr(node::Name{std::move(token.sheet), std::move(token.text)});
        break;
      case TokenKind::Ref:
        out.node = make_expr(node::Ref{std::move(token.sheet), token.range.start});
        break;
      case TokenKind::Range:
        out.node = make_expr(node::Range{std::move(token.sheet), token.range});
        break;
      case TokenKind::ColumnRange:
        out.node = make_expr(node::ColumnRange{std::move(token.sheet), token.columns});
        break;
      case TokenKind::RowRange:
        out.node = make_expr(node::RowRange{std::move(token.sheet), token.rows});
        break;
      case TokenKind::TableRef:
        out.node = make_expr(node::TableRef{std::move(token.text), std::move(token.spec)});
        break;
      case TokenKind::LParen: {
        // The minimum starts again at 0, so any operator may appear inside. No node records the
        // parentheses; the inner tree and its height are returned as they are.
        CMX_ASSIGN_OR_RETURN(out, parse_expr_bp(0, depth + 1));
        if (!current_is(TokenKind::RParen)) {
          return unexpected(fail(FormulaErrorKind::ExpectedRParen, position()));
        }
        ++index_;
        break;
      }
      case TokenKind::LBrace: {
        CMX_ASSIGN_OR_RETURN(out, parse_array(depth));
        break;
      }
      default: {
        FormulaError error = fail(FormulaErrorKind::UnexpectedToken, token.start);
        error.token = token.kind;
        return unexpected(std::move(error));
      }
    }
    // Percent signs attach to the operand before any infix operator or sign sees it: 2^50% is
    // 2^(50%) and -5% is -(5%). Each repeated sign adds a node and a level.
    while (current_is(TokenKind::Percent)) {
      ++index_;
      CMX_ASSIGN_OR_RETURN(out.height, grown(out.height));
      out.node = make_expr(node::Percent{std::move(out.node)});
    }
    return out;
  }

  // After the "{".
  ParseResult parse_array(uint32_t depth) {
    // Elements are stored row after row in one list, with only the column count beside it.
    // {1,2;3,4} gives four elements and columns 2; {1,2;3} fails at the "}" because that row has 1
    // element against a width of 2. An empty {} or a comma with no element after it fails while
    // the element is being parsed.
    node::Array array;
    uint32_t highest = 0;
    std::optional<size_t> width;
    size_t row_elements = 0;
    while (true) {
      CMX_ASSIGN_OR_RETURN(Parsed element, parse_expr_bp(0, depth + 1));
      array.elements.push_back(std::move(element.node));
      highest = std::max(highest, element.height);
      ++row_elements;
      if (at_end()) return unexpected(fail(FormulaErrorKind::ExpectedArraySeparator, text_length_));
      const TokenKind kind = current().kind;
      if (kind == TokenKind::Comma) {
        ++index_;
        continue;
      }
      if (kind != TokenKind::Semicolon && kind != TokenKind::RBrace) {
        return unexpected(fail(FormulaErrorKind::ExpectedArraySeparator, current().start));
      }
      // The first row sets the width and every later row must equal it; the closing brace ends a
      // row just as ";" does.
      if (width && *width != row_elements) {
        return unexpected(fail(FormulaErrorKind::RaggedArray, current().start));
      }
      width = row_elements;
      row_elements = 0;
      ++index_;
      if (kind == TokenKind::RBrace) break;
    }
    CMX_ASSIGN_OR_RETURN(uint32_t height, grown(highest));
    // width is set by now, as the loop is left only after a row has been counted.
    array.columns = static_cast<uint32_t>(*width);
    return Parsed{make_expr(std::move(array)), height};
  }

  // The name is consumed; the current token is "(".
  ParseResult parse_call_args(std::string name, uint32_t depth) {
    // The arguments keep their positions: an empty place between separators is stored as a Literal
    // node, so F(1,,2) has three arguments and F(,) has two. F() is handled apart and has none.
    node::Call call;
    // The id must be looked up before the next line moves the name away. The name is kept on the
    // node as well.
    call.id = builtin_id_from_name(name);
    call.name = std::move(name);
    ++index_;
    if (current_is(TokenKind::RParen)) {
      ++index_;
      return Parsed{make_expr(std::move(call)), 1};
    }
    uint32_t highest = 0;
    while (true) {
      // The separator is only looked at here; the checks below consume it, which lets F(1,) reach
      // ")" and store a second, empty argument.
      if (current_is(TokenKind::Comma) || current_is(TokenKind::RParen)) {
        call.args.push_back(make_expr(node::Literal{}));
        highest = std::max<uint32_t>(highest, 1);
      } else {
        CMX_ASSIGN_OR_RETURN(Parsed arg, parse_expr_bp(0, depth + 1));
        call.args.push_back(std::move(arg.node));
        highest = std::max(highest, arg.height);
      }
      if (current_is(TokenKind::Comma)) {
        ++index_;
        continue;
      }
      if (current_is(TokenKind::RParen)) {
        ++index_;
        break;
      }
      return unexpected(fail(FormulaErrorKind::ExpectedCommaOrRParen, position()));
    }
    CMX_ASSIGN_OR_RETURN(uint32_t height, grown(highest));
    return Parsed{make_expr(std::move(call)), height};
  }

  std::vector<Token> tokens_;
  size_t index_ = 0;
  size_t text_length_;
};

}  // namespace

// Decides by the node's kind alone, except for names. Parentheses leave no node, so (A1) counts as
// the Ref inside it, while (A1+1) is a Binary and is refused. A call is accepted whatever function
// it names.
bool is_range_operand(const Expr& node) {
  switch (node.kind()) {
    case Expr::Kind::Error:
    case Expr::Kind::Ref:
    case Expr::Kind::Range:
    case Expr::Kind::ColumnRange:
    case Expr::Kind::TableRef:
    case Expr::Kind::RangeOp:
    case Expr::Kind::Call:
      return true;
    case Expr::Kind::Name: {
      std::string_view name = node.as<node::Name>().name;
      while (!name.empty() && name.front() == '$') name.remove_prefix(1);
      while (!name.empty() && name.back() == '$') name.remove_suffix(1);
      // A name is judged without its outer "$" signs. Pure letters (ABC) or pure digits ($5,
      // leaving 5) are refused, as is a name made only of "$"; Rate_1 mixes both and passes.
      if (name.empty()) return false;
      const bool has_non_letter = std::any_of(name.begin(), name.end(),
                                              [](char c) { return !ascii::is_letter(c); });
      const bool has_non_digit = std::any_of(name.begin(), name.end(),
                                             [](char c) { return !ascii::is_digit(c); });
      return has_non_letter && has_non_digit;
    }
    case Expr::Kind::Number:
    case Expr::Kind::Literal:
    case Expr::Kind::Array:
    case Expr::Kind::Text:
    case Expr::Kind::Bool:
    case Expr::Kind::RowRange:
    case Expr::Kind::Unary:
    case Expr::Kind::Binary:
    case Expr::Kind::Percent:
      return false;
  }
  // Every kind listed above has returned; this covers a value outside the list.
  return false;
}

Result<ExprPtr, FormulaError> parse_formula(std::string_view text) {
  // Lexing finishes before parsing starts, so a lexical error anywhere in the text is reported
  // ahead of a syntax error earlier in it.
  CMX_ASSIGN_OR_RETURN(std::vector<Token> tokens, lex_formula(text));
  return Parser(std::move(tokens), text.size()).parse();
}

}  // namespace cmx::formula
