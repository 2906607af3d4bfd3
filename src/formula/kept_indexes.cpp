#include "formula/kept_indexes.h"

#include <algorithm>
#include <vector>

namespace cmx::formula {
namespace {

constexpr uint64_t kMaxForgetChecks = 4'000'000;

}  // namespace

void KeptIndexes::clear() {
  kept_.clear();
  cells_ = 0;
}

void KeptIndexes::begin(const model::WorkbookModel& model, std::span<const model::CellAddress> edited,
                        bool known) {
  if (!known || model_ != &model || sheets_ != model.sheets.size()) clear();
  model_ = &model;
  sheets_ = model.sheets.size();
  forget(edited);
}

void KeptIndexes::forget(std::span<const model::CellAddress> cells) {
  if (kept_.empty() || cells.empty()) return;
  // Many cells against many indexes: dropping them all costs less.
  if (cells.size() * kept_.size() > kMaxForgetChecks) {
    clear();
    return;
  }
  std::vector<IndexedRect> stale;
  for (const auto& entry : kept_) {
    const IndexedRect& r = entry.first;
    if (std::any_of(cells.begin(), cells.end(), [&](const model::CellAddress& a) { return r.holds(a); })) {
      stale.push_back(r);
    }
  }
  for (const IndexedRect& r : stale) {
    auto it = kept_.find(r);
    cells_ -= it->second->filled();
    kept_.erase(it);
  }
}

std::unique_ptr<ValueIndex> KeptIndexes::take(const IndexedRect& r, std::span<const model::CellAddress> stores) {
  auto it = kept_.find(r);
  if (it == kept_.end()) return nullptr;
  std::unique_ptr<ValueIndex> index = std::move(it->second);
  kept_.erase(it);
  cells_ -= index->filled();
  if (std::any_of(stores.begin(), stores.end(), [&](const model::CellAddress& a) { return r.holds(a); })) {
    return nullptr;
  }
  ++served_;
  return index;
}

void KeptIndexes::keep(const IndexedRect& r, std::unique_ptr<ValueIndex> index) {
  if (cells_ + index->filled() > kMaxKeptIndexCells) return;
  auto [it, inserted] = kept_.try_emplace(r);
  if (!inserted) cells_ -= it->second->filled();
  cells_ += index->filled();
  it->second = std::move(index);
}

}  // namespace cmx::formula
