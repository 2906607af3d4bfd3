// FormedReads: which readers of formed references a recalculation evaluates again, and in what order.
#include "formula/recalc/formed_reads.h"

#include "formula/indexes/cell_columns.h"

namespace cmx::formula {

void FormedReads::evaluated(const CellKey& k, const EvalOutcome& outcome) {
  if (recording_) later_.push_back(k);
  if (outcome.limited) return;
  // What it formed before is not what it reads now.
  if (!outcome.formed_reference) {
    if (!formed_.empty()) formed_.erase(k);
    if (!many_.empty()) many_.erase(k);
    return;
  }
  // Ordered after what it formed, or resolved where its reads are seen:
  // what it read was final.
  bool ordered = false;
  if (ordered_ && !outcome.formed_many) {
    const auto found = formed_.find(k);
    ordered = found != formed_.end() && found->second == outcome.formed_ranges;
  }
  formed_[k] = outcome.formed_ranges;
  note_many(k, outcome.formed_many);
  if (ordered) return;
  recording_ = true;
  Read read{k, static_cast<uint32_t>(later_.size()), static_cast<uint32_t>(ranges_.size()), 0,
            outcome.formed_many};
  for (const auto& [sheet, cells] : outcome.formed_ranges) {
    ranges_.push_back(SheetRange{sheet, cells.start, uint64_t{cells.end.row} - cells.start.row + 1,
                                 uint64_t{cells.end.col} - cells.start.col + 1});
    // It read its own old value: the further wave orders it after itself,
    // where a read of it makes it the cycle it is.
    read.self = read.self || (sheet == k.sheet && model::range_holds(cells, k.row, k.col));
  }
  // Once: from then on it is ordered after itself, where its reads are seen.
  if (read.self && !self_seen_.insert(k).second) read.self = false;
  read.count = static_cast<uint32_t>(ranges_.size()) - read.first;
  reads_.push_back(read);
}

void FormedReads::cycle_valued(const CellKey& k, uint32_t from, const EvalOutcome& outcome) {
  if (outcome.limited) return;
  static const std::vector<std::pair<uint32_t, model::CellRange>> kNone;
  const auto found = formed_.find(k);
  const auto& used = ordered_ && found != formed_.end() ? found->second : kNone;
  const auto& now = outcome.formed_reference ? outcome.formed_ranges : kNone;
  const bool placed = !outcome.formed_many && used == now;
  note_many(k, outcome.formed_reference && outcome.formed_many);
  if (now.empty()) {
    formed_.erase(k);
    if (placed) return;
  } else {
    formed_[k] = now;
  }
  Read read{k, from, static_cast<uint32_t>(ranges_.size()), 0, outcome.formed_many};
  read.moved = !placed;
  for (const auto& [sheet, cells] : now) {
    ranges_.push_back(SheetRange{sheet, cells.start, uint64_t{cells.end.row} - cells.start.row + 1,
                                 uint64_t{cells.end.col} - cells.start.col + 1});
  }
  read.count = static_cast<uint32_t>(ranges_.size()) - read.first;
  reads_.push_back(read);
}

void FormedReads::note_many(const CellKey& k, bool many) {
  if (many) {
    many_.insert(k);
  } else if (!many_.empty()) {
    many_.erase(k);
  }
}

std::vector<CellKey> FormedReads::read_too_early() {
  std::vector<CellKey> again;
  if (reads_.empty()) return again;
  CellColumns done;
  for (uint32_t i = 0; i < later_.size(); ++i) done.add(later_[i], i + 1);
  done.finish();
  std::vector<Read> kept;
  std::vector<SheetRange> kept_ranges;
  for (const Read& read : reads_) {
    // A reader evaluated again since a wave before holds a newer read.
    if (read.carried && done.contains(read.key)) continue;
    bool early = read.self || read.moved || (read.many && later_.size() > read.from);
    for (uint32_t i = read.first; i < read.first + read.count && !early; ++i) {
      early = done.any_inside(ranges_[i], read.from + 1);
    }
    if (early) {
      again.push_back(read.key);
      continue;
    }
    Read carried = read;
    carried.first = static_cast<uint32_t>(kept_ranges.size());
    carried.from = 0;
    carried.carried = true;
    kept_ranges.insert(kept_ranges.end(), ranges_.begin() + read.first, ranges_.begin() + read.first + read.count);
    kept.push_back(carried);
  }
  reads_ = std::move(kept);
  ranges_ = std::move(kept_ranges);
  later_.clear();
  recording_ = !reads_.empty();
  return again;
}

}  // namespace cmx::formula
