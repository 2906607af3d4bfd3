// Merging peers' updates into a collaborative replica, and what a replica
// tells its peers. Updates come from a second replica of the same workbook
// whose document is edited directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "collab/base_fingerprint.h"
#include "collab/held_deletions.h"
#include "collab/layout.h"
#include "collab/projection.h"
#include "collab/local_operations.h"
#include "collab/update_scan.h"
#include "crdt/crdt.h"
#include "crdt/lib0.h"
#include "session/collab_state.h"
#include "session/model_copies.h"
#include "session/open.h"
#include "session/pending_queue.h"
#include "session/remote_updates.h"
#include "session_test_util.h"

namespace cmx::session {
namespace remote_updates_test {

using Bytes = std::vector<uint8_t>;
using testing::zip;

// A1 = 1, B1 = A1*2 on "Data"; a second sheet "Notes".
std::string book_bytes() {
  auto pkg = testing::named_sheets({"Data", "Notes"});
  pkg.set("xl/worksheets/sheet1.xml",
          "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) +
              "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>A1*2</f><v>2</v></c></row>"
              "</sheetData></worksheet>");
  return zip(pkg);
}

std::unique_ptr<WorkbookSession> open_replica(std::optional<uint64_t> client) {
  auto opened = bootstrap_session(book_bytes(), true, client);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : engine_error_debug(opened.error()));
  return std::move(opened).value();
}

// The update of one cell edit written straight into `peer`'s document.
Bytes edit(WorkbookSession& peer, uint32_t sheet, uint32_t row, uint32_t col, double value) {
  ops::SetCell set{model::SheetCell{model::CellValue::number(value), {}, std::nullopt},
                   model::CellAddress{sheet, model::CellRef{row, col}}};
  auto update = collab::apply_local_operation(peer.authority, {set}, collab::LocalOrigin::kUser, peer.model.styles);
  EXPECT_TRUE(update.has_value() && update->has_value());
  return **update;
}

double number_at(const WorkbookSession& s, uint32_t sheet, uint32_t row, uint32_t col) {
  const auto& cells = s.model.sheets.at(sheet).cells;
  auto found = cells.find({row, col});
  return found == cells.end() || !found->second.value.is_number() ? -1 : found->second.value.as_number();
}

std::vector<std::string> texts(const std::vector<model::CellAddress>& cells) {
  std::vector<std::string> out;
  for (const auto& c : cells) out.push_back(std::to_string(c.sheet) + "!" + model::format_cell_ref(c.cell));
  return out;
}

TEST(RemoteUpdates, NonCollaborativeWorkbookRefusesEveryUpdate) {
  auto plain = open_replica(std::nullopt);
  for (const Bytes& update : {Bytes{}, Bytes{0, 0}, Bytes{0xff}}) {
    auto refused = apply_update(*plain, update, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, EngineErrorKind::NotCollaborative);
  }
  EXPECT_FALSE(is_collaborative(*plain));
  EXPECT_LE(client_id(*plain).value(), kMaxClientId);
}

TEST(RemoteUpdates, IntegratesRecalculatesAndIgnoresARepeat) {
  auto sender = open_replica(11);
  auto replica = open_replica(22);
  const Bytes update = edit(*sender, 0, 0, 0, 5);
  const std::string id = replica->version_id;

  auto report = apply_update(*replica, update, std::nullopt);
  ASSERT_TRUE(report.has_value()) << engine_error_debug(report.error());
  EXPECT_TRUE(report->applied);
  EXPECT_EQ(texts(report->changed), (std::vector<std::string>{"0!A1", "0!B1"}));
  EXPECT_EQ(number_at(*replica, 0, 0, 1), 10);
  EXPECT_EQ(version(*replica), id + "-1");

  auto again = apply_update(*replica, update, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->applied);
  EXPECT_TRUE(again->changed.empty());
  EXPECT_EQ(version(*replica), id + "-1");
  EXPECT_EQ(state_vector(*replica).value(), state_vector(*sender).value()) << "both hold the bootstrap and the one edit";
}

TEST(RemoteUpdates, QueuesAnUpdateUntilItsPredecessorArrives) {
  auto sender = open_replica(11);
  auto replica = open_replica(22);
  const Bytes first = edit(*sender, 0, 0, 0, 5);
  const Bytes second = edit(*sender, 1, 2, 2, 7);

  auto waiting = apply_update(*replica, second, std::nullopt);
  ASSERT_TRUE(waiting.has_value()) << engine_error_debug(waiting.error());
  EXPECT_FALSE(waiting->applied);
  ASSERT_EQ(replica->pending_updates.size(), 1u);
  // Re-sending it replaces its queued copy.
  ASSERT_TRUE(apply_update(*replica, second, std::nullopt).has_value());
  ASSERT_EQ(replica->pending_updates.size(), 1u);

  auto both = apply_update(*replica, first, std::nullopt);
  ASSERT_TRUE(both.has_value()) << engine_error_debug(both.error());
  EXPECT_TRUE(both->applied);
  EXPECT_EQ(texts(both->changed), (std::vector<std::string>{"0!A1", "0!B1", "1!C3"}));
  EXPECT_TRUE(replica->pending_updates.empty());
  EXPECT_EQ(state_vector(*replica).value(), state_vector(*sender).value());
}

// Past the queue's decoded limit an entry keeps only its bytes: it is
// decoded again when its predecessor arrives.
TEST(RemoteUpdates, AnEntryKeptAsBytesAloneIntegratesOnRetry) {
  auto sender = open_replica(11);
  auto replica = open_replica(22);
  const Bytes first = edit(*sender, 0, 0, 0, 5);
  const Bytes second = edit(*sender, 1, 2, 2, 7);
  ASSERT_TRUE(apply_update(*replica, second, std::nullopt).has_value());
  PendingUpdateQueue& queue = replica->pending_updates;
  ASSERT_EQ(queue.size(), 1u);
  const uint64_t kept = queue.numbers()[0];
  ASSERT_NE(queue.find(kept)->decoded, nullptr);
  PendingUpdate bare{queue.find(kept)->bytes, queue.find(kept)->waits, nullptr};
  queue.remove(kept);
  queue.push(std::move(bare));

  auto both = apply_update(*replica, first, std::nullopt);
  ASSERT_TRUE(both.has_value()) << engine_error_debug(both.error());
  EXPECT_EQ(texts(both->changed), (std::vector<std::string>{"0!A1", "0!B1", "1!C3"}));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(number_at(*replica, 1, 2, 2), 7);
}

TEST(RemoteUpdates, AChainSentInReverseConvergesThroughTheQueue) {
  auto sender = open_replica(11);
  auto replica = open_replica(22);
  std::vector<Bytes> chain;
  for (uint32_t i = 0; i < 48; ++i) chain.push_back(edit(*sender, 1, i, 0, i));
  for (size_t i = chain.size(); i-- > 1;) {
    auto queued = apply_update(*replica, chain[i], std::nullopt);
    ASSERT_TRUE(queued.has_value());
    EXPECT_FALSE(queued->applied);
  }
  EXPECT_EQ(replica->pending_updates.size(), chain.size() - 1);
  auto all = apply_update(*replica, chain[0], std::nullopt);
  ASSERT_TRUE(all.has_value()) << engine_error_debug(all.error());
  EXPECT_EQ(all->changed.size(), chain.size());
  EXPECT_TRUE(replica->pending_updates.empty());
  EXPECT_EQ(state_vector(*replica).value(), state_vector(*sender).value());
  for (uint32_t i = 0; i < chain.size(); ++i) EXPECT_EQ(number_at(*replica, 1, i, 0), i);
}

TEST(RemoteUpdates, AQueuedUpdateThatFailsOnRetryIsDroppedAndReported) {
  auto sender = open_replica(11);
  auto replica = open_replica(22);
  const Bytes first = edit(*sender, 0, 0, 0, 5);
  // A cell value outside the layout, written over the first edit: its entry
  // names only its origin, so where it lands shows once the first arrives
  // (one whose map shows at once is refused on arrival).
  Bytes broken;
  {
    crdt::Doc& doc = *sender->authority.doc;
    const uint64_t sub = doc.observe_after_transaction(
        [&](crdt::Doc& changed, const crdt::TransactionEvent& event) { broken = changed.encode_transaction_update(event); });
    {
      crdt::Transaction txn(doc, "test");
      crdt::MapRef sheets(doc.find_root(collab::kSheetsRoot));
      crdt::MapRef contents = sheets.get("sheet:0")->as_map().get(collab::kContentsKey)->as_map();
      ASSERT_TRUE(contents.set(txn, "0:0", crdt::Any::string("broken")).has_value());
    }
    doc.unobserve(sub);
  }
  auto queued = apply_update(*replica, broken, std::nullopt);
  ASSERT_TRUE(queued.has_value()) << engine_error_debug(queued.error());
  ASSERT_EQ(replica->pending_updates.size(), 1u);

  // The call answers for the valid update it was given: integrated and
  // reported, while the queued one that now fails is dropped.
  auto reported = apply_update(*replica, first, std::nullopt);
  ASSERT_TRUE(reported.has_value()) << engine_error_debug(reported.error());
  EXPECT_TRUE(reported->applied);
  EXPECT_EQ(texts(reported->changed), (std::vector<std::string>{"0!A1", "0!B1"}));
  EXPECT_TRUE(replica->pending_updates.empty());
  EXPECT_EQ(number_at(*replica, 0, 0, 1), 10);
  EXPECT_EQ(replica->revision, 1u);
  ASSERT_EQ(reported->dropped.size(), 1u);
  EXPECT_EQ(reported->dropped[0].bytes, broken);
}

// A peer's update carries every deletion of its document: queued, it keeps
// only those the replica does not hold deleted yet, and is still found by
// the bytes it was sent as.
TEST(PendingUpdates, AWaitingUpdateIsQueuedWithoutTheDeletionsHeldAlready) {
  auto sender = open_replica(11);
  auto replica = open_replica(22);
  std::vector<Bytes> sent;
  for (uint32_t i = 0; i < 40; ++i) {
    const Bytes before = state_vector(*sender).value();
    (void)edit(*sender, 0, i % 3, 0, i);  // each overwrite deletes the entry before
    sent.push_back(diff(*sender, before).value());
  }
  for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(apply_update(*replica, sent[i], std::nullopt).has_value());
  uint64_t sent_bytes = 0;
  for (size_t i = sent.size(); i-- > 21;) {
    ASSERT_TRUE(apply_update(*replica, sent[i], std::nullopt).has_value());
    sent_bytes += sent[i].size();
  }
  PendingUpdateQueue& queue = replica->pending_updates;
  ASSERT_EQ(queue.size(), 19u);
  for (uint64_t number : queue.numbers()) {
    const PendingUpdate* entry = queue.find(number);
    ASSERT_TRUE(entry->sent.has_value());
    EXPECT_LT(entry->bytes.size(), entry->sent->size);
    // Kept decoded, it is counted by the bytes kept: it holds no more.
    ASSERT_NE(entry->decoded, nullptr);
    auto kept = collab::decode_update_bounded(entry->bytes, collab::ScanLimits::remote());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(entry->decoded->delete_set, kept->delete_set);
    for (const auto& [client, ranges] : entry->decoded->delete_set.clients()) {
      for (const crdt::DeleteRange& range : ranges) {
        EXPECT_FALSE(replica->authority.doc->store().delete_set().covers(client, range.clock,
                                                                        uint64_t{range.clock} + range.len));
      }
    }
  }
  EXPECT_LT(queue.total_bytes(), sent_bytes);
  // Sent again, an entry is found by its sent bytes, taken out and queued afresh.
  EXPECT_TRUE(queue.remove_equal(sent[30]));
  EXPECT_FALSE(queue.remove_equal(sent[30]));
  ASSERT_TRUE(apply_update(*replica, sent[30], std::nullopt).has_value());
  EXPECT_EQ(queue.size(), 19u);

  auto all = apply_update(*replica, sent[20], std::nullopt);
  ASSERT_TRUE(all.has_value()) << engine_error_debug(all.error());
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(all->dropped.empty());
  EXPECT_EQ(state_vector(*replica).value(), state_vector(*sender).value());
  EXPECT_EQ(state_as_update(*replica).value(), state_as_update(*sender).value());
  // Each row holds the last of the values written to it.
  EXPECT_EQ(number_at(*replica, 0, 0, 0), 39);
  EXPECT_EQ(number_at(*replica, 0, 1, 0), 37);
  EXPECT_EQ(number_at(*replica, 0, 2, 0), 38);
}

// The queue finds the blocks of its entries by the clocks they cover, kept
// decoded or (past the decoded limit) as bytes; what the live state holds
// and what left the queue are found no more.
TEST(PendingUpdates, QueuedBlocksAreFoundByTheClocksTheyCover) {
  auto sender = open_replica(11);
  const Bytes first = edit(*sender, 0, 0, 0, 5);
  std::vector<Bytes> later;
  for (uint32_t i = 1; i <= 4; ++i) later.push_back(edit(*sender, 1, i, 0, i));
  auto decoded = [](const Bytes& bytes) {
    auto update = collab::decode_update_bounded(bytes, collab::ScanLimits::remote());
    EXPECT_TRUE(update.has_value());
    return std::make_shared<const crdt::Update>(std::move(update).value());
  };
  const uint64_t client = decoded(first)->clients.begin()->first;
  const uint32_t step = decoded(first)->clients.begin()->second.back().id.clock + 1;

  PendingUpdateQueue queue;
  const uint64_t kept = queue.push(PendingUpdate{later[0], {}, decoded(later[0])});
  // Fills what is kept decoded: the entries after it are kept as bytes.
  queue.push(PendingUpdate{Bytes(kMaxDecodedPendingBytes - later[0].size(), 0), {},
                           std::make_shared<const crdt::Update>()});
  std::vector<uint64_t> bare;
  for (size_t i = 1; i < later.size(); ++i) bare.push_back(queue.push(PendingUpdate{later[i], {}, decoded(later[i])}));
  ASSERT_NE(queue.find(kept)->decoded, nullptr);
  for (uint64_t number : bare) ASSERT_EQ(queue.find(number)->decoded, nullptr);

  crdt::StateVector nothing;
  nothing.set(client, step);
  const QueuedBlockFinder finder(queue, nothing);
  for (uint32_t i = 0; i < later.size(); ++i) {
    const crdt::ID id{client, step * (i + 1)};
    const crdt::Block* found = finder.find(id);
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found->id.client, client);
    EXPECT_LE(found->id.clock, id.clock);
    EXPECT_LT(id.clock, uint64_t{found->id.clock} + found->length);
  }
  EXPECT_EQ(finder.find(crdt::ID{client, step * 9}), nullptr) << "no entry covers it";
  EXPECT_EQ(finder.find(crdt::ID{client + 1, step}), nullptr) << "no entry of that client";

  // Clocks the live state holds are the document's.
  crdt::StateVector holding;
  holding.set(client, step * 3);
  const QueuedBlockFinder behind(queue, holding);
  EXPECT_EQ(behind.find(crdt::ID{client, step}), nullptr);
  EXPECT_EQ(behind.find(crdt::ID{client, step * 2}), nullptr);
  EXPECT_NE(behind.find(crdt::ID{client, step * 3}), nullptr);

  queue.remove(kept);
  queue.remove(bare[0]);
  const QueuedBlockFinder after(queue, nothing);
  EXPECT_EQ(after.find(crdt::ID{client, step}), nullptr);
  EXPECT_EQ(after.find(crdt::ID{client, step * 2}), nullptr);
  EXPECT_NE(after.find(crdt::ID{client, step * 3}), nullptr);
  // An entry is found again by its bytes alone, the first of equal ones.
  EXPECT_TRUE(queue.remove_equal(later[2]));
  EXPECT_FALSE(queue.remove_equal(later[2]));
  EXPECT_EQ(QueuedBlockFinder(queue, nothing).find(crdt::ID{client, step * 3}), nullptr);
}

// Entries may cut the same clocks into blocks differently (a merged run in
// a relayed diff beside the per-edit update of one clock in it): each block
// is found at every clock it covers. An entry kept as bytes is looked at only
// for clocks its runs of blocks cover, not the skips between them.
TEST(PendingUpdates, QueuedBlocksCutDifferentlyAreFoundAtEveryClockTheyCover) {
  static constexpr uint64_t kClient = 7;
  auto run = [](std::vector<std::pair<uint32_t, uint32_t>> blocks, crdt::StructKind between) {
    auto update = std::make_shared<crdt::Update>();
    std::vector<crdt::Block>& list = update->clients[kClient];
    for (const auto& [clock, length] : blocks) {
      if (!list.empty() && list.back().id.clock + list.back().length < clock) {
        const uint32_t end = list.back().id.clock + list.back().length;
        list.push_back(crdt::Block{crdt::ID{kClient, end}, clock - end, between});
      }
      list.push_back(crdt::Block{crdt::ID{kClient, clock}, length});
    }
    return update;
  };
  PendingUpdateQueue queue;
  const auto merged = run({{10, 10}}, crdt::StructKind::kSkip);
  const auto single = run({{15, 1}}, crdt::StructKind::kSkip);
  queue.push(PendingUpdate{Bytes{1}, {}, merged});
  queue.push(PendingUpdate{Bytes{2}, {}, single});
  const crdt::Block* wide = &merged->clients.at(kClient)[0];
  const crdt::Block* narrow = &single->clients.at(kClient)[0];
  crdt::StateVector nothing;
  const QueuedBlockFinder finder(queue, nothing);
  struct Case {
    uint32_t clock;
    std::vector<const crdt::Block*> found;
  };
  for (const Case& c : std::vector<Case>{{9, {}}, {10, {wide}}, {14, {wide}}, {15, {wide, narrow}},
                                         {16, {wide}}, {19, {wide}}, {20, {}}}) {
    const crdt::Block* found = finder.find(crdt::ID{kClient, c.clock});
    if (c.found.empty()) {
      EXPECT_EQ(found, nullptr) << c.clock;
    } else {
      EXPECT_NE(std::find(c.found.begin(), c.found.end(), found), c.found.end()) << c.clock;
    }
  }
  // What the live state holds of the wide block is the document's.
  crdt::StateVector holding;
  holding.set(kClient, 20);
  EXPECT_EQ(QueuedBlockFinder(queue, holding).find(crdt::ID{kClient, 17}), nullptr);

  // Past the decoded limit, an entry's runs are filed apart.
  queue.push(PendingUpdate{Bytes(kMaxDecodedPendingBytes - 2, 0), {}, std::make_shared<const crdt::Update>()});
  const uint64_t far = queue.push(PendingUpdate{Bytes{3}, {}, run({{0, 1}, {4000000000u, 2}}, crdt::StructKind::kSkip)});
  const uint64_t near = queue.push(PendingUpdate{Bytes{4}, {}, run({{100, 5}}, crdt::StructKind::kSkip)});
  ASSERT_EQ(queue.find(far)->decoded, nullptr);
  EXPECT_EQ(queue.bytes_only_spanning(crdt::ID{kClient, 0}), std::vector<uint64_t>{far});
  EXPECT_EQ(queue.bytes_only_spanning(crdt::ID{kClient, 4000000001u}), std::vector<uint64_t>{far});
  EXPECT_EQ(queue.bytes_only_spanning(crdt::ID{kClient, 102}), std::vector<uint64_t>{near}) << "not over the skip";
  EXPECT_TRUE(queue.bytes_only_spanning(crdt::ID{kClient, 2000000000u}).empty());
  queue.remove(near);
  EXPECT_TRUE(queue.bytes_only_spanning(crdt::ID{kClient, 102}).empty());
}

// What an update lets in: the entries waiting on a clock it brings, and
// those waiting on what those bring, of its client or another, kept decoded
// or as bytes alone.
TEST(PendingUpdates, AnUpdateReleasesTheChainWaitingBehindIt) {
  auto blocks = [](uint64_t client, uint32_t clock, uint32_t length) {
    auto update = std::make_shared<crdt::Update>();
    update->clients[client].push_back(crdt::Block{crdt::ID{client, clock}, length});
    return update;
  };
  PendingUpdateQueue queue;
  // One client's chain [0,10) [10,20) [20,30) sent newest first, the first
  // not yet come; a second client's update waits on the third.
  const uint64_t third = queue.push(PendingUpdate{Bytes{3}, collab::UpdateWaits{{{5, 19}}, {}}, blocks(5, 20, 10)});
  const uint64_t second = queue.push(PendingUpdate{Bytes{2}, collab::UpdateWaits{{{5, 9}}, {}}, blocks(5, 10, 10)});
  queue.push(PendingUpdate{Bytes(kMaxDecodedPendingBytes - 2, 0), {{{99, 99}}, {}}, std::make_shared<const crdt::Update>()});
  const uint64_t other = queue.push(PendingUpdate{Bytes{4}, collab::UpdateWaits{{{5, 25}}, {}}, blocks(6, 0, 4)});
  const uint64_t after = queue.push(PendingUpdate{Bytes{5}, collab::UpdateWaits{{{6, 3}}, {}}, blocks(6, 4, 1)});
  const uint64_t apart = queue.push(PendingUpdate{Bytes{6}, collab::UpdateWaits{{{5, 40}}, {}}, blocks(7, 0, 1)});
  ASSERT_EQ(queue.find(other)->decoded, nullptr);
  using Range = PendingUpdateQueue::ClockRange;
  EXPECT_EQ(queue.released_by({Range{5, 0, 10}}), (std::set<uint64_t>{third, second, other, after}));
  EXPECT_EQ(queue.released_by({Range{5, 20, 30}}), (std::set<uint64_t>{other, after}));
  EXPECT_EQ(queue.released_by({Range{6, 0, 4}}), (std::set<uint64_t>{after}));
  EXPECT_TRUE(queue.released_by({Range{5, 30, 40}}).empty());
  EXPECT_TRUE(queue.released_by({Range{8, 0, 100}}).empty());
}

TEST(RemoteUpdates, RetriesFollowIntegrationsAndSkipUnreachableEntries) {
  auto sender = open_replica(11);
  auto replica = open_replica(22);
  const Bytes first = edit(*sender, 0, 0, 0, 5);
  ASSERT_TRUE(apply_update(*replica, first, std::nullopt).has_value());
  // Undecodable entries: one a retry would try (the clock it waits on is
  // passed by the next integration), one it cannot reach yet.
  replica->pending_updates.push(PendingUpdate{{1, 2, 3}, collab::UpdateWaits{{{11, 1}}, {}}});
  replica->pending_updates.push(PendingUpdate{{4, 5, 6}, collab::UpdateWaits{{{11, 500}}, {}}});

  // Nothing integrated: the queue was already tried against this state.
  auto repeat = apply_update(*replica, first, std::nullopt);
  ASSERT_TRUE(repeat.has_value());
  EXPECT_EQ(replica->pending_updates.size(), 2u);

  // An integration retries the reachable entry and drops it.
  auto next = apply_update(*replica, edit(*sender, 0, 4, 0, 3), std::nullopt);
  ASSERT_TRUE(next.has_value()) << engine_error_debug(next.error());
  EXPECT_TRUE(next->applied);
  ASSERT_EQ(replica->pending_updates.size(), 1u);
  EXPECT_EQ(replica->pending_updates.find(replica->pending_updates.numbers()[0])->bytes, (Bytes{4, 5, 6}));
  // The dropped entry is reported with the error it met, the other not.
  ASSERT_EQ(next->dropped.size(), 1u);
  EXPECT_EQ(next->dropped[0].bytes, (Bytes{1, 2, 3}));
  // Two blocks declared where one byte is left.
  EXPECT_EQ(next->dropped[0].message, "invalid Yjs v1 update: update contains too many blocks");
  EXPECT_EQ(number_at(*replica, 0, 4, 0), 3) << "the integration stays";
}

TEST(RemoteUpdates, QueueLimitsRefuseOnlyWaitingUpdates) {
  auto sender = open_replica(11);
  auto replica = open_replica(22);
  const Bytes first = edit(*sender, 0, 0, 0, 5);
  const Bytes second = edit(*sender, 0, 1, 0, 6);
  // Entries no state reaches: a retry leaves them alone.
  for (uint64_t i = 0; i < kMaxPendingUpdates; ++i) {
    replica->pending_updates.push(PendingUpdate{{1, 2, 3}, collab::UpdateWaits{{{999, 1000}}, {}}});
  }

  auto refused = apply_update(*replica, second, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineError::with_numbers(EngineErrorKind::CollaborationPendingUpdatesTooMany, 4097, 4096));
  auto taken = apply_update(*replica, first, std::nullopt);
  ASSERT_TRUE(taken.has_value()) << engine_error_debug(taken.error());
  EXPECT_TRUE(taken->applied);
  EXPECT_EQ(replica->pending_updates.size(), kMaxPendingUpdates);

  replica->pending_updates.clear();
  replica->pending_updates.push(
      PendingUpdate{Bytes(kMaxCollaborationBytes - 3, 0), collab::UpdateWaits{{{999, 1000}}, {}}});
  auto too_much = apply_update(*replica, edit(*sender, 0, 3, 0, 1), std::nullopt);
  ASSERT_FALSE(too_much.has_value());
  EXPECT_EQ(too_much.error().kind, EngineErrorKind::CollaborationDataTooLarge);

  // A queued update sent again and refused keeps its place in the queue,
  // kept decoded or as bytes alone.
  for (const bool as_bytes : {false, true}) {
    auto fresh = open_replica(22);
    PendingUpdateQueue& queue = fresh->pending_updates;
    if (as_bytes) {
      queue.push(PendingUpdate{Bytes(kMaxDecodedPendingBytes, 0), collab::UpdateWaits{{{999, 1000}}, {}},
                               std::make_shared<const crdt::Update>()});
    }
    ASSERT_TRUE(apply_update(*fresh, second, std::nullopt).has_value());
    ASSERT_EQ(queue.size(), as_bytes ? 2u : 1u);
    const uint64_t queued = queue.numbers().back();
    ASSERT_EQ(queue.find(queued)->decoded == nullptr, as_bytes);
    queue.push(PendingUpdate{Bytes(kMaxCollaborationBytes + 1 - queue.total_bytes(), 0),
                             collab::UpdateWaits{{{999, 1000}}, {}}});
    auto again = apply_update(*fresh, second, std::nullopt);
    ASSERT_FALSE(again.has_value()) << as_bytes;
    EXPECT_EQ(again.error().kind, EngineErrorKind::CollaborationDataTooLarge);
    ASSERT_EQ(queue.size(), as_bytes ? 3u : 2u);
    ASSERT_NE(queue.find(queued), nullptr) << "in its place";
    EXPECT_EQ(queue.find(queued)->bytes, second);
    auto both = apply_update(*fresh, first, std::nullopt);
    ASSERT_TRUE(both.has_value()) << engine_error_debug(both.error());
    EXPECT_EQ(number_at(*fresh, 0, 1, 0), 6) << "the queued update follows its predecessor in";
    EXPECT_EQ(queue.find(queued), nullptr);
  }
}

TEST(RemoteUpdates, HostileUpdatesChangeNothing) {
  auto sender = open_replica(11);
  auto replica = open_replica(22);
  const Bytes good = edit(*sender, 0, 0, 0, 5);
  struct Case {
    const char* name;
    Bytes update;
    EngineErrorKind kind;
  };
  std::vector<Case> cases = {
      {"empty", {}, EngineErrorKind::InvalidUpdate},
      {"truncated", Bytes(good.begin(), good.end() - 3), EngineErrorKind::InvalidUpdate},
      {"trailing", [&] { Bytes b = good; b.push_back(0); return b; }(), EngineErrorKind::InvalidUpdate},
      {"huge count", {0xff, 0xff, 0xff, 0xff, 0x0f}, EngineErrorKind::InvalidUpdate},
  };
  const Bytes sv = state_vector(*replica).value();
  const std::string before = version(*replica);
  for (const Case& c : cases) {
    auto refused = apply_update(*replica, c.update, std::nullopt);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().kind, c.kind) << c.name;
    EXPECT_EQ(state_vector(*replica).value(), sv) << c.name;
    EXPECT_EQ(version(*replica), before) << c.name;
    EXPECT_TRUE(replica->pending_updates.empty()) << c.name;
  }
}

TEST(RemoteUpdates, FrozenStructureChangesAreRefused) {
  auto sender = open_replica(11);
  auto replica = open_replica(22);
  auto renamed = collab::apply_local_operation(sender->authority, {ops::RenameSheet{1, "Other"}},
                                               collab::LocalOrigin::kUser, sender->model.styles);
  ASSERT_TRUE(renamed.has_value() && renamed->has_value());
  const Bytes sv = state_vector(*replica).value();
  auto refused = apply_update(*replica, **renamed, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, EngineErrorKind::CollaborativeStructureChanged);
  EXPECT_EQ(state_vector(*replica).value(), sv);
  EXPECT_EQ(replica->model.sheets[1].name, "Notes");
}

TEST(RemoteUpdates, ABootstrapReplicaAdoptsAPeersWholeDocument) {
  auto sender = open_replica(11);
  (void)edit(*sender, 0, 0, 0, 5);
  auto replica = open_replica(22);
  replica->proposals.push_back(nullptr);
  const std::string id = replica->version_id;
  std::vector<ChangeEvent> events;
  replica->listeners->add([&](ChangeEvent e) { events.push_back(std::move(e)); });

  auto adopted = apply_update(*replica, state_as_update(*sender).value(), std::nullopt);
  ASSERT_TRUE(adopted.has_value()) << engine_error_debug(adopted.error());
  EXPECT_TRUE(adopted->applied);
  EXPECT_EQ(texts(adopted->changed), (std::vector<std::string>{"0!A1", "0!B1"}));
  EXPECT_NE(replica->version_id, id);
  EXPECT_EQ(replica->revision, 0u);
  EXPECT_TRUE(replica->proposals.empty());
  EXPECT_EQ(client_id(*replica).value(), 22u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, ChangeSource::Local);
  EXPECT_EQ(events[0].update, state_as_update(*replica).value());
  // The adopted replica then exchanges incrementally.
  auto next = apply_update(*replica, edit(*sender, 0, 0, 0, 6), std::nullopt);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(number_at(*replica, 0, 0, 1), 12);
}

TEST(RemoteUpdates, UpdatesWaitingWhileAReplicaJoinsSurviveTheAdoption) {
  auto sender = open_replica(11);
  auto joined = open_replica(33);
  const Bytes first = edit(*sender, 0, 0, 0, 5);
  const Bytes second = edit(*sender, 1, 2, 2, 7);
  const Bytes own = edit(*joined, 0, 3, 0, 9);  // the peer whose whole document is adopted

  auto replica = open_replica(22);
  auto waiting = apply_update(*replica, second, std::nullopt);
  ASSERT_TRUE(waiting.has_value()) << engine_error_debug(waiting.error());
  EXPECT_FALSE(waiting->applied);
  auto adopted = apply_update(*replica, state_as_update(*joined).value(), std::nullopt);
  ASSERT_TRUE(adopted.has_value()) << engine_error_debug(adopted.error());
  EXPECT_EQ(number_at(*replica, 0, 3, 0), 9);
  EXPECT_EQ(replica->pending_updates.size(), 1u) << "the adopted document lacks its predecessor";
  auto rest = apply_update(*replica, first, std::nullopt);
  ASSERT_TRUE(rest.has_value()) << engine_error_debug(rest.error());
  EXPECT_EQ(texts(rest->changed), (std::vector<std::string>{"0!A1", "0!B1", "1!C3"}));
  EXPECT_TRUE(replica->pending_updates.empty());

  // The same as a replica that got everything in order.
  ASSERT_TRUE(apply_update(*joined, first, std::nullopt).has_value());
  ASSERT_TRUE(apply_update(*joined, second, std::nullopt).has_value());
  EXPECT_EQ(state_vector(*replica).value(), state_vector(*joined).value());
  EXPECT_EQ(number_at(*replica, 1, 2, 2), 7);
  EXPECT_EQ(number_at(*replica, 0, 0, 1), 10);
}

// The id of the entry that holds a cell's content in a replica's document.
crdt::ID content_entry(const WorkbookSession& s, std::string_view sheet_key, std::string_view cell_key) {
  crdt::MapRef sheets(s.authority.doc->find_root(collab::kSheetsRoot));
  crdt::MapRef contents = sheets.get(sheet_key)->as_map().get(collab::kContentsKey)->as_map();
  return contents.branch()->map.find(cell_key)->second->id;
}

// One number written after `origin` by `client`, with a right origin too.
Bytes entry_with_right_origin(uint64_t client, crdt::ID origin, crdt::ID right_origin, double value) {
  crdt::Encoder e;
  e.write_var_uint(1);
  e.write_var_uint(1);
  e.write_var_uint(client);
  e.write_var_uint(0);
  e.write_u8(static_cast<uint8_t>(crdt::ContentKind::kAny) | crdt::kHasOrigin | crdt::kHasRightOrigin);
  e.write_var_uint(origin.client);
  e.write_var_uint(origin.clock);
  e.write_var_uint(right_origin.client);
  e.write_var_uint(right_origin.clock);
  e.write_var_uint(1);
  crdt::write_any(e, crdt::Any::array({crdt::Any::integer(0), crdt::Any::array({crdt::Any::integer(1),
                                                                                 crdt::Any::number(value)})}));
  e.write_var_uint(0);
  return e.take();
}

// Refused or waiting, an update leaves the document, the model and the
// version as they were; one that can integrate goes in whole.
TEST(RemoteUpdates, AnUpdateThatWaitsOrIsRefusedChangesNothing) {
  auto replica = open_replica(22);
  const crdt::ID a1 = content_entry(*replica, "sheet:0", "0:0");
  const Bytes vector = state_vector(*replica).value();
  const std::string before = version(*replica);
  // Its right origin is missing: the entry waits for it, as a peer's would
  // (and travels with the state as what waits).
  auto waiting = apply_update(*replica, entry_with_right_origin(77, a1, crdt::ID{78, 5}, 9), std::nullopt);
  ASSERT_TRUE(waiting.has_value()) << engine_error_debug(waiting.error());
  EXPECT_FALSE(waiting->applied);
  EXPECT_EQ(replica->pending_updates.size(), 1u);
  EXPECT_EQ(state_vector(*replica).value(), vector);
  EXPECT_EQ(version(*replica), before);
  EXPECT_EQ(number_at(*replica, 0, 0, 0), 1);
  // Its right origin is the cell's own entry: it integrates.
  auto taken = apply_update(*replica, entry_with_right_origin(79, a1, a1, 9), std::nullopt);
  ASSERT_TRUE(taken.has_value()) << engine_error_debug(taken.error());
  EXPECT_TRUE(taken->applied);
  EXPECT_EQ(version(*replica), replica->version_id + "-1");
}

// Overwrites sent in reverse wait for one another and end where the same
// overwrites sent in order end: of one cell, each deleting the peer's last
// entry, and of many cells, each deleting a cell of the workbook.
TEST(RemoteUpdates, OverwritesSentInReverseEndAsInOrder) {
  for (const bool one_cell : {true, false}) {
    SCOPED_TRACE(one_cell ? "one cell" : "many cells");
    auto sender = open_replica(11);
    std::vector<Bytes> chain;
    for (uint32_t i = 0; i < 60; ++i) chain.push_back(edit(*sender, 0, one_cell ? 0 : i % 20, 0, 100 + i));
    auto in_order = open_replica(22);
    for (const Bytes& update : chain) ASSERT_TRUE(apply_update(*in_order, update, std::nullopt).has_value());
    auto reversed = open_replica(33);
    for (size_t i = chain.size(); i-- > 0;) {
      auto done = apply_update(*reversed, chain[i], std::nullopt);
      ASSERT_TRUE(done.has_value()) << engine_error_debug(done.error());
    }
    EXPECT_TRUE(reversed->pending_updates.empty());
    EXPECT_EQ(state_vector(*reversed).value(), state_vector(*in_order).value());
    EXPECT_EQ(state_vector(*reversed).value(), state_vector(*sender).value());
    EXPECT_TRUE(workbook_model_eq(reversed->model, in_order->model));
    EXPECT_EQ(number_at(*reversed, 0, 0, 1), 2 * number_at(*reversed, 0, 0, 0));
  }
}

// Writes into the map at `path` of a replica's document (a root, then the
// keys of nested maps), as a peer that edits the document directly; returns
// the update against its state before, which carries its whole delete set.
Bytes write_entries(WorkbookSession& peer, std::vector<std::string_view> path,
                    std::vector<std::pair<std::string_view, crdt::Any>> writes,
                    std::vector<std::string_view> removals = {}) {
  crdt::Doc& doc = *peer.authority.doc;
  const crdt::StateVector before = doc.state_vector();
  {
    crdt::Transaction txn(doc, "test");
    crdt::MapRef map(doc.find_root(path[0]));
    for (size_t i = 1; i < path.size(); ++i) map = map.get(path[i])->as_map();
    for (auto& [key, value] : writes) EXPECT_TRUE(map.set(txn, key, std::move(value)).has_value());
    for (std::string_view key : removals) EXPECT_TRUE(map.remove(txn, key));
  }
  return doc.encode_state_as_update(before);
}

const crdt::Item* live_entry(const WorkbookSession& s, std::vector<std::string_view> path, std::string_view key) {
  crdt::MapRef map(s.authority.doc->find_root(path[0]));
  for (size_t i = 1; i < path.size(); ++i) map = map.get(path[i])->as_map();
  const auto found = map.branch()->map.find(key);
  return found == map.branch()->map.end() || found->second->deleted ? nullptr : found->second;
}

// A peer types a cell and then writes a required key over its entry; the
// write arrives first, its entry waiting for the cell's clocks: the replica
// takes it, keeps the entry it replaces until the write integrates, and ends
// with the peer's document. A write whose entry turns out to change the
// frozen structure is dropped, and the entry it would replace stays.
TEST(PendingUpdates, AnOverwriteOfARequiredKeyWaitsWithTheDeletionOfItsEntry) {
  const std::vector<std::string_view> sheet{collab::kSheetsRoot, "sheet:0"};
  for (const std::string_view name : {"Data", "Renamed"}) {
    SCOPED_TRACE(name);
    auto sender = open_replica(11);
    auto replica = open_replica(22);
    const Bytes typed = edit(*sender, 0, 2, 0, 30);
    const Bytes renamed = write_entries(*sender, sheet, {{collab::kNameKey, crdt::Any::string(std::string(name))}});
    const crdt::Item* replaced = live_entry(*replica, sheet, collab::kNameKey);
    ASSERT_NE(replaced, nullptr);

    auto waiting = apply_update(*replica, renamed, std::nullopt);
    ASSERT_TRUE(waiting.has_value()) << engine_error_debug(waiting.error());
    EXPECT_EQ(replica->pending_updates.size(), 1u);
    EXPECT_EQ(live_entry(*replica, sheet, collab::kNameKey), replaced) << "the deletion waits with the entry";

    auto released = apply_update(*replica, typed, std::nullopt);
    ASSERT_TRUE(released.has_value()) << engine_error_debug(released.error());
    EXPECT_TRUE(replica->pending_updates.empty());
    EXPECT_EQ(number_at(*replica, 0, 2, 0), 30);
    EXPECT_EQ(replica->model.sheets[0].name, "Data");
    if (name == "Data") {
      EXPECT_TRUE(released->dropped.empty());
      EXPECT_EQ(state_vector(*replica).value(), state_vector(*sender).value());
      EXPECT_EQ(replica->authority.doc->store().delete_set(), sender->authority.doc->store().delete_set());
      EXPECT_EQ(live_entry(*replica, sheet, collab::kNameKey)->id, live_entry(*sender, sheet, collab::kNameKey)->id);
    } else {
      ASSERT_EQ(released->dropped.size(), 1u);
      EXPECT_EQ(released->dropped[0].bytes, renamed);
      EXPECT_EQ(live_entry(*replica, sheet, collab::kNameKey), replaced);
    }
  }
}

// A peer that took another's overwrite of the sheet's name types a cell and
// sends its document against its state before: the deletion of the replaced
// entry, without the entry replacing it. Arriving first, the update is taken
// whole but for that deletion, and nothing waits: the entry stays until the
// overwrite lands, whose integration removes it, and the replica ends with
// the peer's document.
TEST(PendingUpdates, AStaleDeletionOfARequiredEntryIsLeftOutAndNothingWaits) {
  const std::vector<std::string_view> sheet{collab::kSheetsRoot, "sheet:0"};
  for (const RemoteRoad road : {RemoteRoad::kPlanned, RemoteRoad::kTrialOnly}) {
    SCOPED_TRACE(road == RemoteRoad::kPlanned ? "planned" : "trial only");
    auto writer = open_replica(11);
    auto typist = open_replica(33);
    auto other = open_replica(44);
    auto replica = open_replica(22);
    const Bytes renamed = write_entries(*writer, sheet, {{collab::kNameKey, crdt::Any::string("Data")}});
    ASSERT_TRUE(apply_update(*typist, renamed, std::nullopt));
    const crdt::StateVector before = typist->authority.doc->state_vector();
    (void)edit(*typist, 0, 2, 0, 30);
    const Bytes stale = typist->authority.doc->encode_state_as_update(before);
    const crdt::Item* replaced = live_entry(*replica, sheet, collab::kNameKey);
    ASSERT_NE(replaced, nullptr);

    auto taken = apply_update(*replica, stale, std::nullopt, road);
    ASSERT_TRUE(taken.has_value()) << engine_error_debug(taken.error());
    EXPECT_EQ(number_at(*replica, 0, 2, 0), 30);
    EXPECT_TRUE(replica->pending_updates.empty());
    EXPECT_EQ(live_entry(*replica, sheet, collab::kNameKey), replaced);

    const Bytes cell = edit(*other, 0, 4, 0, 50);
    ASSERT_TRUE(apply_update(*replica, cell, std::nullopt, road));
    EXPECT_TRUE(replica->pending_updates.empty());
    EXPECT_EQ(live_entry(*replica, sheet, collab::kNameKey), replaced);

    auto landed = apply_update(*replica, renamed, std::nullopt, road);
    ASSERT_TRUE(landed.has_value()) << engine_error_debug(landed.error());
    EXPECT_TRUE(landed->dropped.empty());
    EXPECT_TRUE(replica->pending_updates.empty());
    EXPECT_EQ(replica->model.sheets[0].name, "Data");
    EXPECT_EQ(live_entry(*replica, sheet, collab::kNameKey)->id, live_entry(*typist, sheet, collab::kNameKey)->id);
    ASSERT_TRUE(apply_update(*typist, cell, std::nullopt));
    EXPECT_EQ(state_vector(*replica).value(), state_vector(*typist).value());
    EXPECT_EQ(replica->authority.doc->store().delete_set(), typist->authority.doc->store().delete_set());
  }
}

// Two replicas join a room whose document has an older layout, each
// migrating it under its own client: the one of the higher client wins
// where both wrote the fingerprint and the schema version, and its next
// edit carries the deletion of the other's entries. Arriving at the other
// before the migration it waits behind, that edit is taken.
TEST(PendingUpdates, AnEditAfterAMigrationIsTakenBeforeTheMigration) {
  auto author = open_replica(5);
  const std::vector<std::string_view> metadata{collab::kMetadataRoot};
  auto older = collab::compute_base_fingerprint(author->model, 5, true, true);
  ASSERT_TRUE(older.has_value());
  (void)write_entries(*author, metadata,
                      {{collab::kSchemaVersionKey, crdt::Any::number(5)},
                       {collab::kBaseFingerprintKey, crdt::Any::string(older->text)}});
  (void)write_entries(*author, {collab::kSheetsRoot, "sheet:0"}, {}, {collab::kChartsKey});
  (void)write_entries(*author, {collab::kSheetsRoot, "sheet:1"}, {}, {collab::kChartsKey});
  const Bytes room = state_as_update(*author).value();
  const crdt::StateVector room_vector = author->authority.doc->state_vector();

  auto replica = open_replica(22);
  auto winner = open_replica(41);
  for (WorkbookSession* joining : {replica.get(), winner.get()}) {
    auto joined = apply_update(*joining, room, std::nullopt);
    ASSERT_TRUE(joined.has_value()) << engine_error_debug(joined.error());
  }
  const Bytes migrated = winner->authority.doc->encode_state_as_update(room_vector);
  ASSERT_TRUE(apply_update(*winner, replica->authority.doc->encode_state_as_update(room_vector), std::nullopt));
  const crdt::StateVector before = winner->authority.doc->state_vector();
  (void)edit(*winner, 0, 2, 0, 30);
  const Bytes typed = winner->authority.doc->encode_state_as_update(before);

  auto waiting = apply_update(*replica, typed, std::nullopt);
  ASSERT_TRUE(waiting.has_value()) << engine_error_debug(waiting.error());
  EXPECT_EQ(replica->pending_updates.size(), 1u);
  auto released = apply_update(*replica, migrated, std::nullopt);
  ASSERT_TRUE(released.has_value()) << engine_error_debug(released.error());
  EXPECT_TRUE(released->dropped.empty());
  EXPECT_TRUE(replica->pending_updates.empty());
  EXPECT_EQ(number_at(*replica, 0, 2, 0), 30);
  EXPECT_EQ(state_vector(*replica).value(), state_vector(*winner).value());
  EXPECT_EQ(replica->authority.doc->store().delete_set(), winner->authority.doc->store().delete_set());
  for (const std::string_view key : collab::kMetadataKeys) {
    EXPECT_EQ(live_entry(*replica, metadata, key)->id, live_entry(*winner, metadata, key)->id) << key;
  }
}

TEST(RemoteUpdates, ChartsMovedByAPeerMustKeepValidAnchors) {
  auto replica = open_replica(22);
  const model::TwoCellAnchor pinned{model::ChartAnchorEditMode::TwoCell, {0, 0, 8, 0}, {4, 0, 14, 0}};
  replica->pinned_charts["xl/drawings/drawing1.xml#0"] = pinned;
  auto with_anchor = [&](model::ChartAnchor anchor) {
    model::WorkbookModel candidate = clone_workbook_model(replica->model);
    model::SheetChart chart;
    chart.part = "xl/charts/chart1.xml";
    chart.drawing = "xl/drawings/drawing1.xml";
    chart.anchor = anchor;
    chart.refs = {{model::ChartReferenceKind::Values, "Data!$A$1:$A$4"}};
    candidate.sheets[0].charts.push_back(chart);
    return candidate;
  };
  struct Case {
    const char* name;
    model::ChartAnchor anchor;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"pinned", pinned, ""},
      {"moved", model::TwoCellAnchor{model::ChartAnchorEditMode::TwoCell, {1, 0, 2, 0}, {5, 0, 9, 0}}, ""},
      {"inverted", model::TwoCellAnchor{model::ChartAnchorEditMode::TwoCell, {5, 0, 2, 0}, {1, 0, 9, 0}},
       "remote update repins xl/charts/chart1.xml: anchor corners are inverted or coincident"},
      {"coincident", model::TwoCellAnchor{model::ChartAnchorEditMode::TwoCell, {1, 7, 2, 0}, {1, 7, 9, 0}},
       "remote update repins xl/charts/chart1.xml: anchor corners are inverted or coincident"},
      {"far offset", model::TwoCellAnchor{model::ChartAnchorEditMode::TwoCell, {1, (int64_t{1} << 40) + 1, 2, 0}, {5, 0, 9, 0}},
       "remote update repins xl/charts/chart1.xml: anchor offset is out of range"},
      {"empty extent", model::OneCellAnchor{{1, 0, 2, 0}, {0, 10}},
       "remote update repins xl/charts/chart1.xml: anchor extent is not positive"},
  };
  for (const Case& c : cases) {
    auto checked = check_remote_repins(*replica, with_anchor(c.anchor));
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << engine_error_debug(checked.error());
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), EngineError::invalid_operation(c.error)) << c.name;
    }
  }
  replica->source_package.reset();
  auto unsourced = check_remote_repins(*replica, with_anchor(pinned));
  ASSERT_FALSE(unsourced.has_value());
  EXPECT_EQ(unsourced.error(), EngineError::invalid_operation(
                                   "charts can only be preserved from a source package, and this workbook has none"));
}

TEST(CollaborationState, StateVectorIsSortedAndGrowsWithEdits) {
  auto replica = open_replica(5);
  const Bytes fresh = state_vector(*replica).value();
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh[0], 1) << "only the bootstrap client";
  (void)edit(*replica, 0, 4, 4, 1);
  auto decoded = crdt::decode_state_vector(state_vector(*replica).value());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 2u);
  EXPECT_EQ(decoded->get(5), 1u);
  // Entries in ascending client order: the client ids read from the bytes.
  const Bytes sv = state_vector(*replica).value();
  crdt::Decoder reader(sv);
  ASSERT_EQ(reader.read_var_uint().value(), 2u);
  const uint64_t a = reader.read_var_uint().value();
  (void)reader.read_var_uint();
  const uint64_t b = reader.read_var_uint().value();
  EXPECT_LT(a, b);
}

TEST(CollaborationState, DiffChecksThePeersStateVector) {
  auto replica = open_replica(5);
  struct Case {
    const char* name;
    Bytes input;
    std::string text;
  };
  auto varint = [](uint64_t v) {
    Bytes out;
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
    return out;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "state vector is empty"},
      {"truncated count", {0x80}, "invalid state vector entry count"},
      {"too many", join({varint(65537), Bytes(200000, 1)}), "state vector contains 65537 entries, exceeds the 65536-entry limit"},
      {"short payload", {0x02, 0x01, 0x01}, "state vector entry count exceeds its payload"},
      {"client too large", join({{1}, varint(uint64_t{1} << 53), {0}}), "client ID exceeds the 53-bit Yjs limit"},
      {"duplicate", {2, 7, 1, 7, 2}, "state vector contains a duplicate client"},
      {"clock too large", join({{1, 7}, varint(uint64_t{1} << 31)}), "clock exceeds the supported i32 range"},
      {"trailing", {1, 7, 1, 0}, "state vector contains trailing bytes"},
  };
  for (const Case& c : cases) {
    auto refused = diff(*replica, c.input);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error(), EngineError::with_text(EngineErrorKind::InvalidStateVector, c.text)) << c.name;
  }
  auto whole = diff(*replica, Bytes{0});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, state_as_update(*replica).value());
  auto nothing = diff(*replica, state_vector(*replica).value());
  ASSERT_TRUE(nothing.has_value());
  auto decoded = crdt::decode_update(*nothing);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->clients.empty());
  // 65,536 entries pass the count checks.
  Bytes full = varint(65536);
  for (uint64_t client = 1; client <= 65536; ++client) {
    const Bytes id = varint(client);
    full.insert(full.end(), id.begin(), id.end());
    full.push_back(0);
  }
  EXPECT_TRUE(diff(*replica, full).has_value());
}

TEST(ChangedCells, ListsEveryStoredDifferenceInOrder) {
  model::SheetModel a, b;
  a.cells.insert_or_assign({0, 0}, model::SheetCell{model::CellValue::number(1), {}, {}});
  a.cells.insert_or_assign({0, 1}, model::SheetCell{model::CellValue::number(std::nan("")), {}, {}});
  a.cells.insert_or_assign({2, 0}, model::SheetCell{model::CellValue::text("x"), {}, 1});
  b = a;
  b.cells.insert_or_assign({2, 0}, model::SheetCell{model::CellValue::text("x"), {}, 2});
  b.cells.insert_or_assign({1, 5}, model::SheetCell{model::CellValue::boolean(true), {}, {}});
  model::SheetModel c;
  c.cells.insert_or_assign({0, 0}, model::SheetCell{model::CellValue::number(1), SharedString("1"), {}});
  EXPECT_EQ(texts(changed_cells_between({a, a}, {b, c})),
            (std::vector<std::string>{"0!B1", "0!F2", "0!A3", "1!A1", "1!B1", "1!A3"}));
  EXPECT_EQ(texts(changed_cells_between({a}, {})), (std::vector<std::string>{"0!A1", "0!B1", "0!A3"}));
}

// A step that adds or removes a sheet leaves the others' cells as they were,
// wherever the sheets now stand; a sheet added counts as empty before.
TEST(ChangedCells, OfAStepPairSheetsByNameOnceTheirNumberChanged) {
  auto sheet = [](const char* name, double value) {
    model::SheetModel out;
    out.name = name;
    out.cells.insert_or_assign({0, 0}, model::SheetCell{model::CellValue::number(value), {}, {}});
    return out;
  };
  const model::SheetModel x = sheet("X", 1), y = sheet("Y", 2), z = sheet("Z", 3);
  EXPECT_EQ(texts(changed_cells_of_step({x, y}, {sheet("New", 0), x, sheet("y", 5)})),
            (std::vector<std::string>{"0!A1", "2!A1"}));
  EXPECT_EQ(texts(changed_cells_of_step({x, y, z}, {x, z})), std::vector<std::string>{});
  // As long lists pair by position: a rename keeps its place.
  EXPECT_EQ(texts(changed_cells_of_step({x, y}, {x, sheet("Renamed", 2)})), std::vector<std::string>{});
}

}  // namespace remote_updates_test
}  // namespace cmx::session
