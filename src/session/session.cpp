// WorkbookSession's own pieces: change listeners and their broadcast, version ids, and sheet lookups.
#include "session/session.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "base/thread_storage.h"

namespace cmx::session {
namespace {

// wyrand: one 64-bit multiply-mix per draw.
struct WyRand {
  uint64_t state;
  uint64_t next() {
    // Adding an odd constant steps the state through all 64-bit values before it repeats. The draw
    // folds the 128-bit product's high half onto its low half with xor.
    state += 0xa0761d6478bd642fULL;
    const __uint128_t product = static_cast<__uint128_t>(state) * (state ^ 0xe7037ed1a0b428dbULL);
    return static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
  }
};

// Seeded once per thread from the time and the thread's identity.
WyRand& thread_generator() {
  CMX_THREAD_LOCAL bool seeded = false;
  CMX_THREAD_LOCAL WyRand generator{0};
  if (seeded) return generator;
  generator = WyRand{[] {
    const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const uint64_t thread = std::hash<std::thread::id>()(std::this_thread::get_id());
    // One draw mixes the clocks and thread hash, so seeds that differ in few bits still start far
    // apart.
    WyRand mix{now ^ (thread * 0x9e3779b97f4a7c15ULL)};
    return mix.next();
  }()};
  seeded = true;
  return generator;
}

}  // namespace

uint64_t ChangeListeners::add(ChangeCallback callback) {
  return registry_.with([&](Registry& registry) {
    // Ids count up from 1 and are not reused after a removal, so a stale id cannot remove a later
    // listener.
    const uint64_t id = registry.next_id++;
    registry.callbacks.emplace(id, std::make_shared<const ChangeCallback>(std::move(callback)));
    // Stored while the lock is held, so concurrent adds and removes cannot leave an older count
    // behind.
    count_.store(registry.callbacks.size(), std::memory_order_release);
    return id;
  });
}

void ChangeListeners::remove(uint64_t id) {
  registry_.with([&](Registry& registry) {
    registry.callbacks.erase(id);
    count_.store(registry.callbacks.size(), std::memory_order_release);
  });
}

bool ChangeListeners::empty() const { return count_.load(std::memory_order_acquire) == 0; }

void ChangeListeners::notify(ChangeEvent event) {
  if (count_.load(std::memory_order_acquire) == 0) return;
  std::vector<std::shared_ptr<const ChangeCallback>> callbacks;
  registry_.with([&](Registry& registry) {
    // Copying the shared pointers keeps each callback alive once the lock is released. A listener
    // removed during the broadcast may therefore still receive this event.
    callbacks.reserve(registry.callbacks.size());
    for (const auto& [id, callback] : registry.callbacks) callbacks.push_back(callback);
  });
  for (const auto& callback : callbacks) (*callback)(ChangeEvent{event.update, event.source});
}

void notify_change_listeners(ChangeListeners& listeners, ChangeEvent event) { listeners.notify(std::move(event)); }

std::string new_version_id() {
  WyRand seeded{thread_generator().next()};
  uint64_t hi = seeded.next();
  uint64_t lo = seeded.next();
  // Bits 12 to 15 of the high half print as the 13th digit: a half ending in abcd becomes one
  // ending in 4bcd.
  hi = (hi & ~uint64_t{0xf000}) | uint64_t{0x4000};
  // The top digit keeps its low two bits and gains 8: e (binary 1110) gives 8 + 2, printed as a.
  lo = (lo & ~(uint64_t{0xf} << 60)) | (uint64_t{8 + ((lo >> 60) & 3)} << 60);
  // Two halves zero-padded to 16 digits each, plus the terminator snprintf writes.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  return std::string(buf, 32);
}

PinnedChartAnchors collect_pinned_chart_anchors(const model::WorkbookModel& workbook) {
  PinnedChartAnchors pinned;
  for (const model::SheetModel& sheet : workbook.sheets) {
    for (const model::SheetChart& chart : sheet.charts) pinned[model::chart_frame_key(chart)] = chart.anchor;
  }
  return pinned;
}

SharedSources snapshot_sources(WorkbookSession& session, const SharedSources& same) {
  // Returned without a comparison, so a change to sheet_sources that skips note_sources_changed
  // would hand out an outdated record here.
  if (session.sources_snapshot) return session.sources_snapshot;
  // Compares contents, not pointers; a match shares the existing copy instead of making another.
  if (same && *same == session.sheet_sources) {
    session.sources_snapshot = same;
  } else if (!session.source_undo.empty() && session.source_undo.back().second &&
             *session.source_undo.back().second == session.sheet_sources) {
    session.sources_snapshot = session.source_undo.back().second;
  } else {
    session.sources_snapshot = std::make_shared<const SheetSourceTable>(session.sheet_sources);
  }
  return session.sources_snapshot;
}

void push_source_step(WorkbookSession& session, SharedSources before) {
  // Must run before `before` is moved from. For an edit that left the record alone, both sides of
  // the step can then share one snapshot.
  SharedSources after = snapshot_sources(session, before);
  session.source_undo.emplace_back(std::move(before), std::move(after));
  // A new edit makes the undone steps unreachable.
  session.source_redo.clear();
}

std::string session_version(const WorkbookSession& session) {
  return session.version_id + "-" + std::to_string(session.revision);
}

Result<const model::SheetModel*, EngineError> sheet_at_or_error(const WorkbookSession& session, uint32_t index) {
  if (index >= session.model.sheets.size()) return unexpected(EngineError::sheet_out_of_range(index));
  return &session.model.sheets[index];
}

}  // namespace cmx::session
