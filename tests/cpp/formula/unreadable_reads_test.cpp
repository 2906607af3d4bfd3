// What a formula the parser cannot read is taken to read: the references its tokens name, or nothing known.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "formula/text/parser.h"
#include "formula/text/unreadable_reads.h"

namespace cmx::formula {
namespace {

// The argument kinds of the tree, or "unknown" when it reads what no token says.
std::vector<std::string> reads_of(std::string_view text) {
  const ExprPtr tree = unreadable_formula(text);
  EXPECT_TRUE(is_unreadable(*tree));
  if (reads_unknown(*tree)) return {"unknown"};
  std::vector<std::string> out;
  for (const ExprPtr& arg : tree->as<node::Call>().args) {
    switch (arg->kind()) {
      case Expr::Kind::Ref: {
        const auto& ref = arg->as<node::Ref>();
        out.push_back(ref.sheet.value_or("") + "!" + std::to_string(ref.cell.row) + "," + std::to_string(ref.cell.col));
        break;
      }
      case Expr::Kind::Range: {
        const auto& range = arg->as<node::Range>();
        out.push_back(range.sheet.value_or("") + "!" + std::to_string(range.range.start.row) + "," +
                      std::to_string(range.range.start.col) + ":" + std::to_string(range.range.end.row) + "," +
                      std::to_string(range.range.end.col));
        break;
      }
      case Expr::Kind::ColumnRange: out.push_back("columns"); break;
      case Expr::Kind::RowRange: out.push_back("rows"); break;
      default: out.push_back("nothing"); break;
    }
  }
  return out;
}

TEST(UnreadableReads, WhatTheTokensName) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<std::string> reads;
  };
  const Case cases[] = {
      // main path: the parser refuses these, their tokens still name what they read
      {"intersection", "SUM(A1:A3 A2:B2)", {"!0,0:2,0", "!1,0:1,1"}},
      {"dangling operator", "Z5+", {"!4,25"}},
      {"sheet reference", "Data!B2*", {"Data!1,1"}},
      {"whole columns and rows", "SUM(A:A 1:1)", {"columns", "rows"}},
      // another workbook's cells are none of this one's
      {"external and local", "[1]Sheet1!A1+B1", {"!0,1"}},
      {"external alone", "[1]Sheet1!A1*2", {"nothing"}},
      {"constants", "1 2", {"nothing"}},
      // what the tokens cannot tell
      {"defined name", "Rate A1", {"unknown"}},
      {"volatile call", "INDIRECT(A1) B1", {"unknown"}},
      {"formed reference", "OFFSET(A1,1,1) B1", {"unknown"}},
      {"unknown function", "NOSUCH(A1) B1", {"unknown"}},
      {"table", "Table1[Amount] A1", {"unknown"}},
      {"not even tokens", "\"open", {"unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ASSERT_FALSE(parse_formula(c.text).has_value());
    EXPECT_EQ(reads_of(c.text), c.reads);
  }
}

TEST(UnreadableReads, AParsedFormulaIsNotUnreadable) {
  const auto parsed = parse_formula("SUM(A1:A3)");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(is_unreadable(*parsed.value()));
  EXPECT_FALSE(reads_unknown(*parsed.value()));
}

}  // namespace
}  // namespace cmx::formula
