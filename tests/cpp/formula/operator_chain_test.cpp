// Operator chains as long as the token limit allows, on a thread whose stack
// is far too small for recursion as deep as the chain: parsing, printing,
// comparing, copying, reading references, evaluating and releasing a tree
// all loop over a chain.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "eval_harness.h"
#include "formula/eval/lifted.h"
#include "formula/text/formula.h"
#include "formula/text/static_refs.h"

namespace cmx::formula {
namespace {

using testing::num;
using testing::same_value;
using testing::txt;

// Runs fn on a thread with a 256 KiB stack.
void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string chain_of(std::string_view first, std::string_view link, int links) {
  std::string out(first);
  for (int i = 0; i < links; ++i) out += link;
  return out;
}

TEST(OperatorChain, LongChainsOnASmallStack) {
  struct Case {
    const char* label;
    std::string text;  // at most 10,000 tokens
    model::CellValue want;
  };
  const Case cases[] = {
      {"4,999 additions of a cell", chain_of("A1", "+A1", 4999), num(5000 * 2)},
      {"150 cells", [] {
         std::string t = "A1";
         for (int r = 2; r <= 150; ++r) t += "+A" + std::to_string(r);
         return t;
       }(), num(2 + 149)},
      {"subtractions", chain_of("0", "-1", 4999), num(-4999)},
      {"joined texts", chain_of("\"\"", "&\"ab\"", 2000), txt(chain_of("", "ab", 2000))},
      {"comparisons", chain_of("1", "=1", 4999), model::CellValue::boolean(false)},
      {"an error on the left", "1/0" + chain_of("", "+A1", 4998), model::CellValue::error(model::CellErrorCode::Div0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::Workbook wb;
    wb.set(0, "A1", num(2));
    for (int r = 2; r <= 150; ++r) wb.set(0, "A" + std::to_string(r), num(1));
    on_small_stack([&] {
      auto parsed = parse_formula(c.text);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
      ExprPtr tree = *parsed;
      const std::string printed = expr_to_formula(*tree);
      EXPECT_EQ(printed, c.text);
      auto again = parse_formula(printed);
      ASSERT_TRUE(again.has_value());
      EXPECT_TRUE(same_tree(tree, *again));
      ExprPtr copy = clone_expr(*tree);
      EXPECT_TRUE(same_tree(tree, copy));
      EXPECT_GE(expr_node_count(*tree), 3u);
      (void)collect_reference_ranges(*tree);
      EvalContext ctx = wb.context();
      EXPECT_TRUE(same_value(eval_scalar(*tree, ctx), c.want));
      EvalContext array_ctx = wb.context();
      EvalResult as_array = eval_array(*tree, array_ctx);
      ASSERT_TRUE(as_array.is_scalar());
      EXPECT_TRUE(same_value(as_array.as_scalar(), c.want));
    });
  }
}

}  // namespace
}  // namespace cmx::formula
