// The save plan (order, budget, pruning) and the part plans of a save: one
// plan for each kind of sheet, names and ids that never collide, the
// relationships namespace, and the matching of charts to their source.
#include <gtest/gtest.h>

#include "source_fixture.h"
#include "writer/namespaces.h"
#include "writer/part_plans.h"
#include "writer/save_plan.h"
#include "writer/xml_part_writer.h"

namespace cmx::writer {
namespace {

using reader::testing::content_types;
using reader::testing::Package;
using reader::testing::Rel;
using reader::testing::rels_part;
using reader::testing::sheet_part;
using reader::testing::workbook_part;

// Keeps the order of the parts, so one comparison checks both which parts a plan holds and where
// they stand.
std::vector<std::string> names_of(const std::vector<SavedPart>& parts) {
  std::vector<std::string> out;
  for (const SavedPart& part : parts) out.push_back(part.name);
  return out;
}

// Returns the value of the first attribute with that name. A missing attribute gives "(none)",
// which keeps it apart from one that is present but empty; the tables below expect that text for a
// visible sheet's state.
std::string value_of(const opc::AttributeList& attributes, std::string_view name) {
  for (const opc::AttributePair& pair : attributes) {
    if (pair.name == name) return pair.value;
  }
  return "(none)";
}

TEST(SavePlan, ReplacesInPlaceAppendsAndRemoves) {
  const std::vector<opc::PackagePart> source = {{"[Content_Types].xml", "a"}, {"xl/workbook.xml", "bb"},
                                                {"xl/media/x.png", "ccc"}};
  SavePlan plan(source);
  // The name differs from the source's only in case, so this replaces the second source part. The
  // replacement keeps its place and the source's spelling, xl/workbook.xml, in the closed plan.
  ASSERT_TRUE(plan.put("XL/Workbook.xml", "new").has_value());
  ASSERT_TRUE(plan.put("xl/added.xml", "d").has_value());
  // A leading slash names the same part as the bare name does.
  plan.remove("/xl/media/x.png");
  // Removing a name the plan does not hold changes nothing and reports nothing.
  plan.remove("xl/absent.xml");
  // Removing and then putting the same name is not a replacement: the part loses its first place
  // and is appended after xl/added.xml.
  plan.remove("[content_types].xml");
  ASSERT_TRUE(plan.put("[Content_Types].xml", "t").has_value());
  // Closing works on an rvalue and uses the plan up, hence the move; the plan is not used
  // afterwards.
  const std::vector<SavedPart> parts = std::move(plan).close();
  EXPECT_EQ(names_of(parts), (std::vector<std::string>{"xl/workbook.xml", "xl/added.xml", "[Content_Types].xml"}));
  EXPECT_EQ(parts[0].bytes, "new");
  // Unchanged parts stay views of the source's bytes.
  SavePlan untouched(source);
  const std::vector<SavedPart> same = std::move(untouched).close();
  // The addresses are compared, not the text, because a copy would have equal text. The source
  // must therefore outlive the parts that a closed plan hands out.
  EXPECT_EQ(same[2].bytes.data(), source[2].bytes.data());
}

TEST(SavePlan, BudgetIsTwiceTheSourcePlusTheAllowance) {
  const std::vector<opc::PackagePart> source = {{"a.xml", std::string(10, 'x')}};
  // With a floor of zero the size of the source alone sets the budget: 10 bytes doubled make 20,
  // plus the allowance.
  SavePlan plan(source, /*budget_floor=*/0);
  EXPECT_EQ(plan.budget(), 20 + kSaveBudgetAllowance);
  ASSERT_TRUE(plan.put("a.xml", std::string(20, 'y')).has_value());
  ASSERT_TRUE(plan.put("b.xml", std::string(kSaveBudgetAllowance - 1, 'z')).has_value());
  // Spends the last byte: 20 + (allowance - 1) + 1 is exactly the budget. A total equal to the
  // budget is accepted, and the next byte is refused.
  ASSERT_TRUE(plan.put("c.xml", "1").has_value());
  // Replacing a larger part refunds nothing.
  auto refused = plan.put("a.xml", "2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(testing::error_text(refused.error()), "unsupported edit: generated parts exceeded the save budget");
}

TEST(SavePlan, PrunesWhatOnlyRemovedPartsReached) {
  Package pkg = Package::basic();
  // Targets resolve against the folder of the part that owns the relationships: from
  // xl/worksheets, ../drawings/drawing1.xml is xl/drawings/drawing1.xml.
  pkg.set("xl/worksheets/_rels/sheet1.xml.rels", rels_part({{"rId1", "drawing", "../drawings/drawing1.xml", ""}}));
  pkg.set("xl/drawings/drawing1.xml", "<d/>");
  // Three forms of target: relative to the drawing, absolute from the package root, and external.
  // The external one names no part of the package, so it must not be looked up as one.
  pkg.set("xl/drawings/_rels/drawing1.xml.rels", rels_part({{"rId1", "image", "../media/image1.png", ""},
                                                            {"rId2", "image", "/xl/media/image2.png", ""},
                                                            {"rId3", "hyperlink", "http://x", " TargetMode=\"External\""}}));
  pkg.set("xl/media/image1.png", "png");
  pkg.set("xl/media/image2.png", "png");
  // No relationship leads here even in the source. Such a part was not cut off by an edit, so
  // pruning has to leave it in the plan.
  pkg.set("xl/orphan.xml", "<o/>");
  {
    std::vector<PlanPart> parts;
    for (const opc::PackagePart& part : pkg.parts) parts.push_back(PlanPart{part.name, part.bytes});
    // The walk goes from the package relationships through the workbook, sheet and drawing to the
    // images, so both images prove that it follows several steps.
    auto reached = reachable_part_keys(parts);
    ASSERT_TRUE(reached.has_value());
    EXPECT_TRUE(reached->contains("xl/media/image1.png"));
    EXPECT_TRUE(reached->contains("xl/media/image2.png"));
    EXPECT_FALSE(reached->contains("xl/orphan.xml"));
  }
  // Only the sheet and its relationships are removed by hand. The drawing, its relationships and
  // the images are still in the plan until pruning finds that nothing leads to them any more.
  SavePlan plan(pkg.parts);
  plan.remove("xl/worksheets/sheet1.xml");
  plan.remove("xl/worksheets/_rels/sheet1.xml.rels");
  auto removed = prune_unreachable_parts(plan, pkg.parts);
  ASSERT_TRUE(removed.has_value());
  // The relationships part of a pruned part goes with it. The names come in the order in which the
  // parts were added above, not in alphabetical order.
  EXPECT_EQ(*removed, (std::vector<std::string>{"xl/drawings/drawing1.xml", "xl/drawings/_rels/drawing1.xml.rels",
                                                "xl/media/image1.png", "xl/media/image2.png"}));
  EXPECT_TRUE(plan.contains("xl/orphan.xml"));

  // Without package relationships nothing but the content types is reached,
  // in the source as in the plan: nothing goes.
  pkg.erase("_rels/.rels");
  SavePlan bare(pkg.parts);
  auto none = prune_unreachable_parts(bare, pkg.parts);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Three sheets: a worksheet, a chart sheet and a second worksheet.
Package three_sheets() {
  Package pkg = Package::basic();
  // The sheetIds 1, 4, 2 are out of order, so the next free one is 5, found from the highest and
  // not from the last or the count.
  pkg.set("xl/workbook.xml",
          workbook_part("<sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/>"
                        "<sheet name=\"Chart\" sheetId=\"4\" state=\"hidden\" r:id=\"rId2\"/>"
                        "<sheet name=\"B\" sheetId=\"2\" r:id=\"rId3\"/>"));
  // The worksheet parts are sheet1 and sheet3, which leaves sheet2 as the lowest free name, and
  // rId1 to rId4 are taken, which makes rId5 the next Id.
  pkg.set("xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                   {"rId2", "chartsheet", "chartsheets/sheet1.xml", ""},
                                                   {"rId3", "worksheet", "worksheets/sheet3.xml", ""},
                                                   {"rId4", "styles", "styles.xml", ""}}));
  pkg.set("xl/styles.xml", "<styleSheet xmlns=\"" + std::string(reader::testing::kMainNs) + "\"/>");
  pkg.set("xl/chartsheets/sheet1.xml", "<chartsheet xmlns=\"" + std::string(reader::testing::kMainNs) + "\"/>");
  pkg.set("xl/worksheets/sheet3.xml", sheet_part("3"));
  return pkg;
}

TEST(PartPlans, OnePlanForEachKindOfSheet) {
  const reader::OpenedPackage opened = testing::open_package(three_sheets());
  const reader::SourcePackage& source = opened.source;
  // The same allocators serve the sheets and, further down, the package-level parts. Separate ones
  // could give the same relationship Id twice.
  PlanAllocators allocators = make_plan_allocators(source);
  // B renamed and moved first, the chart sheet kept, A removed, then a copy
  // of B and a new sheet.
  std::vector<model::SheetModel> sheets(4);
  sheets[0].name = "B renamed";
  // The second number is the index of the source sheet, counted from zero; a first number of zero
  // means that the sheet has no source. The third entry uses sheet 2 again and so becomes a copy.
  const std::vector<model::SheetOrigin> origins = {{1, 2}, {1, 1}, {1, 2}, {0, 0}};
  auto plans = collect_sheet_part_plans(origins, sheets, source, allocators, kRelWorksheet);
  ASSERT_TRUE(plans.has_value()) << testing::error_text(plans.error());
  struct Expected {
    bool from_source;
    std::string part;
    std::string id;
    uint32_t sheet_id;
    std::string state;
  };
  // The first use of B keeps its part, Id and sheetId although it was renamed and moved. Its copy
  // gets sheet2, rId5 and 5, and the new sheet gets sheet4, rId6 and 6. A is gone, yet its name
  // sheet1 is not given out again.
  const Expected expected[] = {
      {true, "xl/worksheets/sheet3.xml", "rId3", 2, "(none)"},
      {true, "xl/chartsheets/sheet1.xml", "rId2", 4, "hidden"},
      {false, "xl/worksheets/sheet2.xml", "rId5", 5, "(none)"},
      {false, "xl/worksheets/sheet4.xml", "rId6", 6, "(none)"},
  };
  ASSERT_EQ(plans->size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const SheetPartPlan& plan = (*plans)[i];
    EXPECT_EQ(plan.from_source, expected[i].from_source);
    EXPECT_EQ(plan.part_name, expected[i].part);
    EXPECT_EQ(value_of(plan.relationship, "Id"), expected[i].id);
    EXPECT_EQ(plan.sheet_id, expected[i].sheet_id);
    EXPECT_EQ(value_of(plan.sheet_attributes, "state"), expected[i].state);
  }
  // The target is relative to the workbook's folder, so the leading xl/ of the part name is
  // missing.
  EXPECT_EQ(value_of((*plans)[2].relationship, "Target"), "worksheets/sheet2.xml");
  EXPECT_EQ(value_of((*plans)[2].relationship, "Type"), kRelWorksheet);
  // Index 0 is absent because A was removed. The copy of B adds nothing, since it is written as a
  // new part.
  EXPECT_EQ(kept_source_sheet_indices(*plans), (std::set<uint32_t>{1, 2}));

  // Package-level parts: the source's styles part by its relationship, new
  // shared strings and theme with the next free Ids.
  const PartRelationshipPlan styles = plan_styles_relationship(source, kRelStyles, allocators.relationship_ids);
  EXPECT_EQ(styles.part_name, "xl/styles.xml");
  EXPECT_EQ(value_of(styles.relationship, "Id"), "rId4");
  const PartRelationshipPlan strings =
      plan_shared_strings_relationship(source, kRelSharedStrings, allocators.relationship_ids);
  EXPECT_EQ(strings.part_name, "xl/sharedStrings.xml");
  // The two new sheets took rId5 and rId6 and the styles kept rId4 without using up an Id, so rId7
  // is next.
  EXPECT_EQ(strings.relationship,
            relationship_attributes("rId7", kRelSharedStrings, "sharedStrings.xml"));
}

TEST(PartPlans, KeptSheetWithoutItsRelationshipGetsANewOne) {
  Package pkg = Package::basic();
  // The sheet points at rId9, which the workbook's relationships do not define. The reader still
  // finds a part for it, and the plan has to keep that part and its sheetId.
  pkg.set("xl/workbook.xml", workbook_part("<sheet name=\"S\" sheetId=\"7\" r:id=\"rId9\"/>"));
  const reader::OpenedPackage opened = testing::open_package(pkg);
  PlanAllocators allocators = make_plan_allocators(opened.source);
  auto plan = plan_worksheet_part({1, 0}, opened.source, allocators, kRelWorksheet);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->from_source);
  EXPECT_EQ(plan->part_name, opened.source.sheets[0].part_name);
  EXPECT_EQ(plan->sheet_id, 7u);
  // The new Id is the next one free among the relationships that exist, not the dangling rId9.
  EXPECT_EQ(value_of(plan->relationship, "Id"), "rId2");
}

TEST(PartPlans, SheetIdsRunOutOnlyWhenAllAreUsed) {
  const reader::OpenedPackage opened = testing::open_package(Package::basic());
  PlanAllocators allocators = make_plan_allocators(opened.source);
  // One past the largest 32-bit id, so counting upwards has nothing left to give. The allocator
  // then has to look for a gap among the low ids.
  allocators.next_sheet_id = uint64_t{1} << 32;
  auto low = plan_worksheet_part({}, opened.source, allocators, kRelWorksheet);
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(low->sheet_id, 2u);  // 1 is the source sheet's
}

TEST(PartPlans, RelationshipNamespace) {
  const std::string strict_rels = "http://purl.oclc.org/ooxml/officeDocument/relationships";
  struct Case {
    const char* name;
    std::string r_namespace;  // what the workbook root binds r to
    std::string rel_type;
    std::string expected;
  };
  // The cases follow the order of choice: a known namespace bound on the workbook root comes
  // first, then the one left when /worksheet is cut from a relationship type, and last the
  // transitional one.
  const Case cases[] = {
      {"declared on the root under a prefix", strict_rels, "worksheet", strict_rels},
      {"from the relationship types", "urn:r", strict_rels + "/worksheet", strict_rels},
      {"neither family: transitional", "urn:r", "urn:other/worksheet", std::string(kOfficeRelNs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Package pkg = Package::basic();
    // The root is written out here because the binding of r has to differ from case to case.
    pkg.set("xl/workbook.xml", "<workbook xmlns=\"" + std::string(reader::testing::kMainNs) +
                                   "\" xmlns:r=\"" + c.r_namespace + "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
    pkg.set("xl/_rels/workbook.xml.rels", rels_part({{"rId1", c.rel_type, "worksheets/sheet1.xml", ""}}));
    const reader::OpenedPackage opened = testing::open_package(pkg);
    auto chosen = choose_relationship_namespace(opened.source);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, c.expected);
  }
  // The cap includes its own length: 1024 bytes pass and 1025 are refused.
  EXPECT_TRUE(capped_relationship_namespace(std::string(1024, 'x')).has_value());
  auto long_ns = capped_relationship_namespace(std::string(1025, 'x'));
  ASSERT_FALSE(long_ns.has_value());
  EXPECT_EQ(testing::error_text(long_ns.error()),
            "unsupported edit: relationship namespace exceeds the generated-attribute cap");
}

// Fills the three fields that tie a chart to its source: its part, the drawing that shows it and
// the anchor within that drawing.
model::SheetChart chart(std::string part, std::string drawing, uint64_t anchor) {
  model::SheetChart out;
  out.part = std::move(part);
  out.drawing = std::move(drawing);
  out.anchor_index = anchor;
  return out;
}

TEST(PartPlans, ChartsMatchTheirSource) {
  const std::vector<model::SheetChart> source = {chart("xl/charts/chart1.xml", "xl/drawings/drawing1.xml", 0)};
  auto same = match_chart_origin(source[0], "S", source);
  ASSERT_TRUE(same.has_value());
  // The match points into the source list and is not a copy, so the list must stay alive and
  // unchanged while the result is used.
  EXPECT_EQ(*same, &source[0]);
  // The part is known but anchor 1 differs from the 0 it was read with, so this is refused as a
  // chart that has moved.
  auto moved = match_chart_origin(chart("xl/charts/chart1.xml", "xl/drawings/drawing1.xml", 1), "S", source);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(testing::error_text(moved.error()),
            "unsupported edit: chart xl/charts/chart1.xml no longer names the drawing and anchor it was read from");
  // No source chart has this part, which gives another message, one that names the sheet passed
  // in.
  auto foreign = match_chart_origin(chart("xl/charts/chart9.xml", "xl/drawings/drawing1.xml", 0), "S", source);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(testing::error_text(foreign.error())
                  .starts_with("unsupported edit: chart xl/charts/chart9.xml was not read from sheet S, and"));
}

TEST(PartPlans, ASecondUseOfASourceSheetCannotCarryItsCharts) {
  const reader::OpenedPackage opened = testing::open_package(Package::basic());
  PlanAllocators allocators = make_plan_allocators(opened.source);
  std::vector<model::SheetModel> sheets(2);
  sheets[1].name = "Copy";
  sheets[1].charts.push_back(chart("xl/charts/chart1.xml", "xl/drawings/drawing1.xml", 0));
  // Both sheets claim source sheet 0. The first use keeps the source part; the second becomes a
  // new part, so it has no source charts that its own chart could match.
  const std::vector<model::SheetOrigin> origins = {{1, 0}, {1, 0}};
  auto plans = collect_sheet_part_plans(origins, sheets, opened.source, allocators, kRelWorksheet);
  // One sheet that cannot be planned fails the whole collection; no partial list comes back.
  ASSERT_FALSE(plans.has_value());
  EXPECT_TRUE(testing::error_text(plans.error())
                  .starts_with("unsupported edit: chart xl/charts/chart1.xml was not read from sheet Copy, and"));
}

}  // namespace
}  // namespace cmx::writer
