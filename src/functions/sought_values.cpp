// The test of an edited key against what a lookup or a criterion seeks.
#include "functions/sought_values.h"

#include "functions/criteria.h"
#include "functions/lookup_match.h"

namespace cmx::formula {

bool key_change_meets(SoughtTest test, const model::CellValue& sought, const model::CellValue& before,
                      const model::CellValue& after, std::optional<double> now, int64_t date_shift) {
  if (test == SoughtTest::Criterion) {
    const Criterion criterion = criterion_from_value(sought, now, date_shift);
    return criterion_matches(criterion, model::CellValue{}) || criterion_matches(criterion, before) ||
           criterion_matches(criterion, after);
  }
  const ExactMatch matches(sought, /*wildcards=*/test == SoughtTest::ExactPatterns);
  return matches(before) || matches(after);
}

}  // namespace cmx::formula
