// The inflated budget against entries whose directory sizes lie: the error
// is the one reading the content whole would give, however the entry is
// read, and a size past the budget is refused before anything inflates.
#include <gtest/gtest.h>

#include "opc/package_archive.h"
#include "opc/zip_reader.h"
#include "zip_builder.h"

namespace cmx::opc {
namespace {

using testing::build_zip;
using testing::TestEntry;

std::span<const uint8_t> span_of(const std::string& zip) {
  return {reinterpret_cast<const uint8_t*>(zip.data()), zip.size()};
}

// What reading every entry whole, capped at the budget plus one byte,
// reports: the rule as it reads, without any shortcut.
std::string reference_outcome(const std::string& zip, uint64_t budget) {
  auto archive = ZipArchive::open(span_of(zip));
  if (!archive.has_value()) return "bad zip";
  uint64_t total = 0;
  for (size_t i = 0; i < archive->entry_count(); ++i) {
    auto reader = archive->open_entry(i);
    if (!reader.has_value()) return "bad entry";
    std::string out;
    const uint64_t remaining = budget - total;
    auto read = reader->read_to_end(out, remaining + 1);
    if (!read.has_value()) return "read failed for " + archive->entry(i).name + ": " + zip_error_message(read.error());
    if (out.size() > remaining) return "inflated size exceeds 536870912 bytes";
    total += out.size();
  }
  return "ok";
}

std::string outcome(const std::string& zip, uint64_t budget, const ArchiveOptions& options = {}) {
  auto parts = read_package_archive(span_of(zip), PackageLimits{.max_inflated_bytes = budget}, options);
  if (!parts.has_value()) return package_error_message(parts.error());
  if (std::optional<PackageError> error = first_sealed_failure(*parts)) return package_error_message(*error);
  return "ok";
}

TEST(InflationBudget, LyingSizesEndInTheWholeReadsError) {
  constexpr uint64_t kZeros = 1 << 20;
  struct Case {
    std::string label;
    std::optional<uint32_t> listed;
    std::optional<uint32_t> crc;
  };
  const Case cases[] = {
      {"true size", std::nullopt, std::nullopt},
      {"true size, bad crc", std::nullopt, 7u},
      {"listed far too small", 100u, std::nullopt},
      {"listed one byte short", kZeros - 1, std::nullopt},
      {"listed one byte long", kZeros + 1, std::nullopt},
      {"listed past what deflate could reach", 2000000000u, std::nullopt},
  };
  for (const Case& c : cases) {
    TestEntry bomb{.name = "xl/worksheets/sheet1.xml", .zeros = kZeros};
    bomb.listed_size = c.listed;
    bomb.crc = c.crc;
    const std::string zip = build_zip({{.name = "a.xml", .content = "<a/>"}, bomb});
    for (const uint64_t budget : {uint64_t{1000}, kZeros / 2, kZeros + 3, kZeros + 4, kZeros + 5, uint64_t{3} << 30}) {
      SCOPED_TRACE(c.label + ", budget " + std::to_string(budget));
      // A size listed past the budget is refused as too large, unread.
      const uint64_t listed = c.listed.value_or(kZeros);
      const std::string expected =
          listed > budget - 4 ? "inflated size exceeds 536870912 bytes" : reference_outcome(zip, budget);
      EXPECT_EQ(outcome(zip, budget), expected);
      EXPECT_EQ(outcome(zip, budget, ArchiveOptions{.seal_worksheets_from = 1, .seal_from = 1}), expected);
    }
  }
}

// Two honest entries, the second past what the first leaves: refused from
// the directory, whatever the second's content.
TEST(InflationBudget, SecondEntryPastTheRestIsRefusedUnread) {
  TestEntry second{.name = "b.bin", .zeros = 600};
  const std::string zip = build_zip({{.name = "a.bin", .zeros = 600}, second});
  EXPECT_EQ(outcome(zip, 1200), "ok");
  EXPECT_EQ(outcome(zip, 1199), "inflated size exceeds 536870912 bytes");
  // Content that would fail to inflate fails as too large all the same.
  second.crc = 1;
  EXPECT_EQ(outcome(build_zip({{.name = "a.bin", .zeros = 600}, second}), 1199),
            "inflated size exceeds 536870912 bytes");
}

}  // namespace
}  // namespace cmx::opc
