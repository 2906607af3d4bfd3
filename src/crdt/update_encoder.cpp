// Update encoding.
#include "crdt/update_encoder.h"

#include <algorithm>
#include <map>

#include "absl/container/inlined_vector.h"
#include "crdt/any_encoding.h"

namespace cmx::crdt {

namespace {

// Turns stored items and waiting blocks into the bytes of an update. write_structs works out per
// client what the target lacks, counts it, and hands each struct to write_struct or write_block,
// after which write_update adds a delete set. Each count goes out ahead of what it counts, so the
// groups and the waiting tail are gathered before their first byte is written. The size functions
// add up the same layout without an encoder and must change together with the writers.
void write_id(Encoder& encoder, ID id) {
  encoder.write_var_uint(id.client);
  encoder.write_var_uint(id.clock);
}

}  // namespace

// `offset` must be below the item's length: the lengths and counts written are unsigned
// differences and would wrap otherwise.
void write_struct(Encoder& encoder, const Item& item, uint32_t offset) {
  if (item.kind != StructKind::kItem) {
    encoder.write_u8(item.kind == StructKind::kGc ? kInfoGc : kInfoSkip);
    encoder.write_var_uint(item.length - offset);
    return;
  }
  // A slice follows its own first part. An item at clock 10 with length 5, written from offset 2,
  // starts at clock 12 and names clock 11 as its origin.
  const OptionalId origin = offset > 0 ? OptionalId(ID{item.id.client, item.id.clock + offset - 1}) : item.origin;
  // The content kind shares this byte with the flags. The key flag follows the item's key even
  // when an origin is written, although the key itself is then left out.
  const uint8_t info = static_cast<uint8_t>(static_cast<uint8_t>(item.content.kind) |
                                            (origin ? kHasOrigin : 0) |
                                            (item.right_origin ? kHasRightOrigin : 0) |
                                            (item.parent_sub ? kHasParentSub : 0));
  encoder.write_u8(info);
  if (origin) write_id(encoder, *origin);
  if (item.right_origin) write_id(encoder, *item.right_origin);
  // With an origin on either side the parent is left out, since the reader can take it from that
  // neighbour. A slice has an origin, so this branch runs only at offset 0, and it needs a parent
  // that is set.
  if (!origin && !item.right_origin) {
    const Branch& parent = *item.parent;
    if (parent.is_root()) {
      encoder.write_var_uint(1);
      encoder.write_string(parent.root_name);
    } else {
      encoder.write_var_uint(0);
      write_id(encoder, *parent.item_id);
    }
    if (item.parent_sub) encoder.write_string(*item.parent_sub);
  }
  switch (item.content.kind) {
    case ContentKind::kDeleted:
      encoder.write_var_uint(item.length - offset);
      break;
    case ContentKind::kType:
      encoder.write_var_uint(static_cast<uint8_t>(item.content.type->type_ref));
      break;
    // Each value takes one clock, so the offset is also an index: five values from offset 2 give a
    // count of 3 and then values 2 to 4.
    case ContentKind::kAny: {
      const auto& values = item.content.values;
      encoder.write_var_uint(values.size() - offset);
      for (size_t idx = offset; idx < values.size(); ++idx) write_any(encoder, values[idx]);
      break;
    }
  }
}

// A waiting block from `offset` clocks into it (a slice starts with its own
// predecessor as origin, as write_struct does).
void write_block(Encoder& encoder, const Block& block, uint32_t offset) {
  if (block.kind != StructKind::kItem) {
    encoder.write_u8(block.kind == StructKind::kGc ? kInfoGc : kInfoSkip);
    encoder.write_var_uint(block.length - offset);
    return;
  }
  const OptionalId origin = offset > 0 ? OptionalId(ID{block.id.client, block.id.clock + offset - 1}) : block.origin;
  // This tests the origin just computed, not the block's own: a slice of a block without origins
  // has one and names no parent. The key flag is tied to it, so it is set only when a key follows.
  const bool names_parent = !origin && !block.right_origin;
  const uint8_t info = static_cast<uint8_t>(static_cast<uint8_t>(block.content) | (origin ? kHasOrigin : 0) |
                                            (block.right_origin ? kHasRightOrigin : 0) |
                                            (names_parent && block.parent_sub ? kHasParentSub : 0));
  encoder.write_u8(info);
  if (origin) write_id(encoder, *origin);
  if (block.right_origin) write_id(encoder, *block.right_origin);
  if (names_parent) {
    if (block.parent_name) {
      encoder.write_var_uint(1);
      encoder.write_string(*block.parent_name);
    } else {
      // A block that gets here without a root name must carry a parent id, which is read
      // unchecked.
      encoder.write_var_uint(0);
      write_id(encoder, *block.parent_id);
    }
    if (block.parent_sub) encoder.write_string(*block.parent_sub);
  }
  switch (block.content) {
    case ContentKind::kDeleted:
      encoder.write_var_uint(block.length - offset);
      break;
    case ContentKind::kType:
      encoder.write_var_uint(static_cast<uint8_t>(block.type_ref));
      break;
    // The values themselves are needed here, so a block marked values_skipped, which was read
    // without them, must not be passed in.
    case ContentKind::kAny:
      encoder.write_var_uint(block.values.size() - offset);
      for (size_t idx = offset; idx < block.values.size(); ++idx) write_any(encoder, block.values[idx]);
      break;
  }
}

size_t encoded_map_entry_size(ID parent, std::string_view key, const Any& value) {
  return encoded_map_entry_size(parent, key.size(), encoded_any_size(value));
}

// With client 5, clock 3, a key of 4 bytes and a value of 2, each number takes one byte: 1 + 1 + 1
// + 1 + 1 + 4 + 1 + 2 = 12.
size_t encoded_map_entry_size(ID parent, size_t key_bytes, size_t value_bytes) {
  // Info; the parent flag, its id and the key; the value count and the value.
  return 1 + var_uint_size(0) + var_uint_size(parent.client) + var_uint_size(parent.clock) +
         var_uint_size(key_bytes) + key_bytes + var_uint_size(1) + value_bytes;
}

// Follows write_block branch by branch at offset 0, so a change to either layout must be made in
// both.
size_t encoded_block_size(const Block& block) {
  if (block.kind != StructKind::kItem) return 1 + var_uint_size(block.length);
  auto id_size = [](ID id) { return var_uint_size(id.client) + var_uint_size(id.clock); };
  size_t bytes = 1;
  if (block.origin) bytes += id_size(*block.origin);
  if (block.right_origin) bytes += id_size(*block.right_origin);
  if (!block.origin && !block.right_origin) {
    if (block.parent_name) {
      bytes += var_uint_size(1) + var_uint_size((*block.parent_name).size()) + (*block.parent_name).size();
    } else if (block.parent_id) {
      bytes += var_uint_size(0) + id_size(*block.parent_id);
    }
    if (block.parent_sub) bytes += var_uint_size((*block.parent_sub).size()) + (*block.parent_sub).size();
  }
  switch (block.content) {
    case ContentKind::kDeleted:
      return bytes + var_uint_size(block.length);
    case ContentKind::kType:
      return bytes + var_uint_size(static_cast<uint8_t>(block.type_ref));
    case ContentKind::kAny: {
      bytes += var_uint_size(block.values.size());
      // values_bytes covers the values alone, so the size of their count is already added above.
      // Zero means nobody counted them, and they are then measured one by one.
      if (block.values_bytes != 0) return bytes + block.values_bytes;
      for (const Any& value : block.values) bytes += encoded_any_size(value);
      return bytes;
    }
  }
  return bytes;
}

namespace {

// Writes every struct beyond `since`, clients highest first.
void write_structs(Encoder& encoder, const StructStore& store, const StateVector& since,
                   const PendingStructs* pending = nullptr) {
  // Clients the target lacks entirely start at 0; known ones at their clock.
  // Mostly one client: a transaction's own.
  absl::InlinedVector<std::pair<uint64_t, uint32_t>, 2> groups;
  for (const auto& [client, structs] : store.clients()) {
    if (structs.empty()) continue;
    const uint32_t state = StructStore::state_of(structs);
    const uint32_t known = since.get(client);
    if (state > known) groups.emplace_back(client, known);
  }
  // Waiting blocks: per client, the index of the first one that ends beyond
  // both the target's clock and the store's state.
  std::map<uint64_t, size_t> waiting;
  if (pending != nullptr) {
    for (const auto& [client, queue] : pending->clients) {
      // Clocks the store has reached go out from the store, so only waiting blocks that end past
      // both clocks matter.
      const uint32_t from = std::max(since.get(client), store.get_state(client));
      const auto blocks = queue.waiting();
      for (size_t idx = 0; idx < blocks.size(); ++idx) {
        // The sum is taken in 64 bits so that a block near the top of the clock range cannot wrap
        // and look old. Skips carry no content and cannot start a group.
        if (blocks[idx].kind != StructKind::kSkip && uint64_t{blocks[idx].id.clock} + blocks[idx].length > from) {
          waiting.emplace(client, idx);
          // Adds a group only where the loop over the store added none, or the client would appear
          // twice. With state 10 and target 4 it is there already; with state 4 and target 10 it
          // is added here.
          if (store.get_state(client) <= since.get(client)) groups.emplace_back(client, since.get(client));
          break;
        }
      }
    }
  }
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  encoder.write_var_uint(groups.size());
  for (const auto& [client, known] : groups) {
    auto held = store.clients().find(client);
    // A group may exist for its waiting blocks alone, in which case the store has nothing past
    // `known`.
    const bool stored = held != store.clients().end() && StructStore::state_of(held->second) > known;
    auto wait = waiting.find(client);
    // The waiting blocks after the stored structs, with a skip before each
    // gap: counted first, since the count leads the group.
    std::vector<std::pair<const Block*, uint32_t>> tail;  // block and offset; null for a skip of `offset` clocks
    if (wait != waiting.end()) {
      // The cursor is the next clock to write. With the store at 10 and blocks at 8 (length 5) and
      // 20 (length 3), the first is cut by 2 and moves the cursor to 13, then a skip of 7 leads to
      // the second.
      uint32_t cursor = std::max(known, store.get_state(client));
      for (const Block& block : pending->clients.at(client).waiting().subspan(wait->second)) {
        // Received skips are dropped because the gaps are worked out afresh from the cursor, and
        // blocks that earlier ones cover entirely are dropped with them.
        if (block.kind == StructKind::kSkip || uint64_t{block.id.clock} + block.length <= cursor) continue;
        if (block.id.clock > cursor) tail.emplace_back(nullptr, block.id.clock - cursor);
        const uint32_t offset = block.id.clock < cursor ? cursor - block.id.clock : 0;
        tail.emplace_back(&block, offset);
        cursor = block.id.clock + block.length;
      }
    }
    auto write_tail = [&] {
      for (const auto& [block, offset] : tail) {
        if (block != nullptr) {
          write_block(encoder, *block, offset);
        } else {
          encoder.write_u8(kInfoSkip);
          encoder.write_var_uint(offset);
        }
      }
    };
    // Here the store's state is at most `known`, so the cursor also began at `known` and the tail
    // joins the group's starting clock without a gap.
    if (!stored) {
      encoder.write_var_uint(tail.size());
      encoder.write_var_uint(client);
      encoder.write_var_uint(known);
      write_tail();
      continue;
    }
    const auto& structs = held->second;
    // The target's clock may lie before the first stored struct, so the start is raised to a clock
    // the list holds before find_index looks for it.
    const uint32_t clock = std::max(known, structs.front()->id.clock);
    const size_t first = StructStore::find_index(structs, clock);
    encoder.write_var_uint(structs.size() - first + tail.size());
    encoder.write_var_uint(client);
    encoder.write_var_uint(clock);
    // Only the first struct can be cut: if it starts at 10 and the target knows up to 12, it is
    // written from offset 2 and the rest go out whole.
    write_struct(encoder, *structs[first], clock - structs[first]->id.clock);
    for (size_t idx = first + 1; idx < structs.size(); ++idx) write_struct(encoder, *structs[idx], 0);
    write_tail();
  }
}

}  // namespace

// Deletions do not advance a client's clock, so `since` cannot tell which ones the target has, and
// the store's whole set is sent.
void write_update(Encoder& encoder, const StructStore& store, const StateVector& since) {
  write_structs(encoder, store, since);
  write_delete_set(encoder, store.delete_set());
}

void write_update(Encoder& encoder, const StructStore& store, const StateVector& since,
                  const PendingStructs& pending, const DeleteSet& pending_ds) {
  write_structs(encoder, store, since, &pending);
  // Works on a copy so that the waiting deletions do not enter the store's own set. Merging can
  // leave ranges unordered or overlapping, hence the sort before writing.
  DeleteSet ds = store.delete_set();
  ds.merge(pending_ds);
  ds.sort_and_merge();
  write_delete_set(encoder, ds);
}

// The given delete set is written as it stands, with nothing added from the store.
void write_update(Encoder& encoder, const StructStore& store, const StateVector& since, const DeleteSet& ds) {
  write_structs(encoder, store, since);
  write_delete_set(encoder, ds);
}

}  // namespace cmx::crdt
