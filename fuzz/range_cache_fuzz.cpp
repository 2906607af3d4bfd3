// Fuzzes the recalculation's range cache: the input makes a workbook of
// values and formulas over ranges of every kind, with edits (see
// range_cache_case.h). Recalculated with every range read through the cache
// and with none, every value (to the bit) and every list must agree, and
// recalculating the result whole again must change nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "range_cache_case.h"

using namespace cmx::formula;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4'096) return 0;
  testing::CacheCase c =
      testing::make_cache_case(std::string_view(reinterpret_cast<const char*>(data), size));
  const testing::CacheRun cached = testing::run_cache_case(c, true);
  const testing::CacheRun plain = testing::run_cache_case(std::move(c), false);
  if (!testing::first_difference(cached, plain).empty()) std::abort();
  if (!testing::unsettled(cached).empty()) std::abort();
  return 0;
}
