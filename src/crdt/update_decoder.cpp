// Update decoding.
#include "crdt/update_decoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

namespace cmx::crdt {

namespace {

Result<uint32_t, CrdtError> read_clock(Decoder& decoder) {
  CMX_ASSIGN_OR_RETURN(uint64_t clock, decoder.read_var_uint());
  if (clock > kMaxClock) return unexpected(CrdtError{CrdtErrorKind::kClockTooLarge, clock});
  return static_cast<uint32_t>(clock);
}

Result<uint64_t, CrdtError> read_client(Decoder& decoder) {
  CMX_ASSIGN_OR_RETURN(uint64_t client, decoder.read_var_uint());
  if (client > kMaxClientId) return unexpected(CrdtError{CrdtErrorKind::kClientIdTooLarge, client});
  return client;
}

Result<ID, CrdtError> read_id(Decoder& decoder) {
  CMX_ASSIGN_OR_RETURN(uint64_t client, read_client(decoder));
  CMX_ASSIGN_OR_RETURN(uint32_t clock, read_clock(decoder));
  return ID{client, clock};
}

// The bytes of the parent id read last and the id they read as: a paste's
// blocks all name one parent, whose id is compared instead of read again
// (the same bytes read as the same id).
struct ParentMemo {
  std::span<const uint8_t> bytes;
  ID id;
};

Result<ID, CrdtError> read_parent_id(Decoder& decoder, ParentMemo& memo) {
  const std::span<const uint8_t> unread = decoder.unread();
  const size_t size = memo.bytes.size();
  if (size != 0 && unread.size() >= size && std::memcmp(unread.data(), memo.bytes.data(), size) == 0) {
    decoder.step(size);
    return memo.id;
  }
  const size_t start = decoder.position();
  CMX_ASSIGN_OR_RETURN(ID id, read_id(decoder));
  memo = ParentMemo{unread.first(decoder.position() - start), id};
  return id;
}

// The bytes of the last long text value read and the value they read as:
// a restyle's entries all name one format id, whose value is shared (texts
// never change) rather than made again from the same bytes.
struct TextMemo {
  static constexpr size_t kWorthIt = 16;
  std::span<const uint8_t> bytes;
  Any value;
  // What write_any takes for it (a length written longer than need be
  // reads more bytes).
  size_t encoded = 0;
};

Result<Any, CrdtError> read_value(Decoder& decoder, size_t& encoded, TextMemo& memo) {
  const std::span<const uint8_t> unread = decoder.unread();
  const size_t size = memo.bytes.size();
  if (size != 0 && unread.size() >= size && std::memcmp(unread.data(), memo.bytes.data(), size) == 0) {
    decoder.step(size);
    encoded += memo.encoded;
    return memo.value;
  }
  const size_t start = decoder.position();
  size_t counted = 0;
  CMX_ASSIGN_OR_RETURN(Any value, read_any_counted(decoder, counted));
  encoded += counted;
  const size_t read = decoder.position() - start;
  if (value.is(AnyKind::kString) && read >= TextMemo::kWorthIt) memo = TextMemo{unread.first(read), value, counted};
  return value;
}

Result<void, CrdtError> check_count(uint64_t count, const Decoder& decoder) {
  if (count > decoder.remaining()) {
    return unexpected(CrdtError{CrdtErrorKind::kLengthExceedsPayload, count, decoder.remaining()});
  }
  return {};
}

// A length of a block: at least 1 (0 for item contents, which take no
// clock and are dropped), and the block must end by kMaxClock.
Result<uint32_t, CrdtError> read_length(Decoder& decoder, uint32_t clock, bool may_be_empty = false) {
  CMX_ASSIGN_OR_RETURN(uint64_t length, decoder.read_var_uint());
  if (length == 0) {
    if (may_be_empty) return 0u;
    return unexpected(CrdtError{CrdtErrorKind::kEmptyBlock});
  }
  if (length > uint64_t{kMaxClock} - clock) {
    return unexpected(CrdtError{CrdtErrorKind::kClockTooLarge, uint64_t{clock} + length - 1});
  }
  return static_cast<uint32_t>(length);
}

Result<void, CrdtError> read_content(Decoder& decoder, UpdateVisitor& visitor, Block& block, uint32_t held,
                                     TextMemo& text_memo) {
  switch (block.content) {
    case ContentKind::kDeleted: {
      CMX_ASSIGN_OR_RETURN(block.length, read_length(decoder, block.id.clock, true));
      return visitor.content_length(StructKind::kItem, block.content, block.length);
    }
    case ContentKind::kType: {
      CMX_ASSIGN_OR_RETURN(uint64_t type_ref, decoder.read_var_uint());
      if (type_ref != static_cast<uint8_t>(TypeRef::kArray) && type_ref != static_cast<uint8_t>(TypeRef::kMap)) {
        return unexpected(CrdtError{CrdtErrorKind::kUnsupportedType, type_ref});
      }
      block.type_ref = static_cast<TypeRef>(type_ref);
      if (block.id.clock >= kMaxClock) return unexpected(CrdtError{CrdtErrorKind::kClockTooLarge, block.id.clock});
      block.length = 1;
      return {};
    }
    case ContentKind::kAny: {
      CMX_ASSIGN_OR_RETURN(block.length, read_length(decoder, block.id.clock, true));
      CMX_TRY(visitor.content_length(StructKind::kItem, block.content, block.length));
      // Every value takes at least one byte.
      CMX_TRY(check_count(block.length, decoder));
      if (uint64_t{block.id.clock} + block.length <= held) {
        for (uint32_t idx = 0; idx < block.length; ++idx) CMX_TRY(skip_any(decoder));
        block.values_skipped = true;
        return {};
      }
      block.values.reserve(block.length);
      for (uint32_t idx = 0; idx < block.length; ++idx) {
        // Counted as the value is read: the planner bounds a paste's growth
        // by it.
        size_t encoded = 0;
        CMX_ASSIGN_OR_RETURN(Any value, read_value(decoder, encoded, text_memo));
        block.values_bytes += encoded;
        block.values.push_back(std::move(value));
      }
      return {};
    }
  }
  return {};
}

Result<void, CrdtError> read_block(Decoder& decoder, UpdateVisitor& visitor, Block& block, ParentMemo& parent_memo,
                                   TextMemo& text_memo, uint32_t held) {
  CMX_ASSIGN_OR_RETURN(uint8_t info, decoder.read_u8());
  const uint8_t ref = info & kContentMask;
  if (info == kInfoGc || info == kInfoSkip) {
    block.kind = ref == kInfoGc ? StructKind::kGc : StructKind::kSkip;
    CMX_ASSIGN_OR_RETURN(block.length, read_length(decoder, block.id.clock));
    return visitor.content_length(block.kind, ContentKind::kDeleted, block.length);
  }
  if (ref == kInfoGc || ref == kInfoSkip) {
    // GC and skip structs carry no flags.
    return unexpected(CrdtError{CrdtErrorKind::kUnsupportedContent, info});
  }
  if (ref != static_cast<uint8_t>(ContentKind::kDeleted) && ref != static_cast<uint8_t>(ContentKind::kType) &&
      ref != static_cast<uint8_t>(ContentKind::kAny)) {
    return unexpected(CrdtError{CrdtErrorKind::kUnsupportedContent, ref});
  }
  block.kind = StructKind::kItem;
  block.content = static_cast<ContentKind>(ref);
  if ((info & kHasOrigin) != 0) {
    CMX_ASSIGN_OR_RETURN(ID origin, read_id(decoder));
    block.origin = origin;
  }
  if ((info & kHasRightOrigin) != 0) {
    CMX_ASSIGN_OR_RETURN(ID right_origin, read_id(decoder));
    block.right_origin = right_origin;
  }
  if ((info & (kHasOrigin | kHasRightOrigin)) == 0) {
    // Only an item without neighbours names its parent (and map key).
    CMX_ASSIGN_OR_RETURN(uint64_t flag, decoder.read_var_uint());
    if (flag == 1) {
      CMX_ASSIGN_OR_RETURN(block.parent_name, decoder.read_string_view());
    } else if (flag == 0) {
      CMX_ASSIGN_OR_RETURN(ID parent, read_parent_id(decoder, parent_memo));
      block.parent_id = parent;
    } else {
      return unexpected(CrdtError{CrdtErrorKind::kUnexpectedValue});
    }
    if ((info & kHasParentSub) != 0) {
      CMX_ASSIGN_OR_RETURN(block.parent_sub, decoder.read_string_view());
    }
  }
  return read_content(decoder, visitor, block, held, text_memo);
}

Result<void, CrdtError> read_delete_ranges(Decoder& decoder, UpdateVisitor& visitor) {
  return walk_delete_set(
      decoder, [&visitor](uint64_t client, uint64_t ranges) { return visitor.delete_client(client, ranges); },
      [&visitor](uint64_t client, uint32_t clock, uint32_t len) { return visitor.delete_range(client, clock, len); });
}

class Collector final : public UpdateVisitor {
 public:
  Collector(Update& update, const Decoder& decoder, const DeleteSet* deleted)
      : update_(update), decoder_(decoder), deleted_(deleted) {}
  Result<void, CrdtError> client_group(uint64_t client, uint32_t clock, uint64_t block_count) override {
    (void)clock;
    group_ = &update_.clients[client];
    // A block takes at least two bytes. Only a client's first group reserves:
    // a peer splitting a client into many groups must not make each of them
    // copy what came before.
    if (group_->empty()) {
      const auto count = static_cast<size_t>(std::min<uint64_t>(block_count, decoder_.remaining() / 2));
      if (group_->capacity() < count) *group_ = block_storage(count);
    }
    return {};
  }
  Result<void, CrdtError> block(Block&& block) override {
    auto& blocks = *group_;
    if (!blocks.empty() && blocks.back().id.clock > block.id.clock) unsorted_ = true;
    if (block.values_skipped) {
      // Held clocks stand for nothing but themselves: a run of them is one block.
      if (!blocks.empty() && blocks.back().values_skipped &&
          uint64_t{blocks.back().id.clock} + blocks.back().length == block.id.clock) {
        blocks.back().length += block.length;
        return {};
      }
      Block& held = blocks.emplace_back();
      held.id = block.id;
      held.length = block.length;
      held.values_skipped = true;
      return {};
    }
    blocks.push_back(std::move(block));
    return {};
  }
  // The count was checked against the bytes left: each range takes two.
  // Without a document's delete set to leave ranges out by, room for all of
  // them is taken at once.
  Result<void, CrdtError> delete_client(uint64_t client, uint64_t range_count) override {
    if (deleted_ != nullptr) {
      held_deletions_ = deleted_->ranges_of(client);
      next_hole_ = 0;
    } else if (range_count != 0) {
      update_.delete_set.reserve(client, static_cast<size_t>(range_count));
    }
    return {};
  }
  Result<void, CrdtError> delete_range(uint64_t client, uint32_t clock, uint32_t len) override {
    if (deleted_ == nullptr) {
      update_.delete_set.add(client, clock, len);
    } else {
      add_not_deleted(client, clock, len);
    }
    return {};
  }
  // A client may appear in more than one group; its blocks are kept in clock
  // order all the same.
  void finish() {
    if (unsorted_) {
      for (auto& [client, blocks] : update_.clients) {
        std::stable_sort(blocks.begin(), blocks.end(),
                         [](const Block& a, const Block& b) { return a.id.clock < b.id.clock; });
      }
    }
    update_.delete_set.sort_and_merge();
  }

 private:
  // Adds the clocks of [clock, clock + len) the document's delete set lacks:
  // the first hole that ends past `clock`, then the holes within the range.
  // A peer's new deletion mostly joins two ranges the document holds apart
  // (an overwrite deletes the entry between them), so only its gap is added.
  void add_not_deleted(uint64_t client, uint32_t clock, uint32_t len) {
    uint64_t at = clock;
    const uint64_t end = uint64_t{clock} + len;
    auto hole = first_hole_ending_after(at);
    for (; hole != held_deletions_.end() && hole->clock < end && at < end; ++hole) {
      if (hole->clock > at) {
        update_.delete_set.add(client, static_cast<uint32_t>(at), static_cast<uint32_t>(hole->clock - at));
      }
      at = std::max<uint64_t>(at, uint64_t{hole->clock} + hole->len);
    }
    // The last hole looked at may reach into the next range.
    next_hole_ = static_cast<size_t>(std::max<std::ptrdiff_t>(0, hole - held_deletions_.begin() - 1));
    if (at < end) update_.delete_set.add(client, static_cast<uint32_t>(at), static_cast<uint32_t>(end - at));
  }

  // An honest peer's ranges come in clock order and meet the document's one
  // after the other, so the search starts where the last one stopped, a few
  // steps before a binary search; a range that lies before that place
  // searches from the start.
  std::span<const DeleteRange>::iterator first_hole_ending_after(uint64_t at) const {
    const auto ends_by = [at](const DeleteRange& r) { return uint64_t{r.clock} + r.len <= at; };
    const auto from = held_deletions_.begin() + static_cast<std::ptrdiff_t>(next_hole_);
    if (from != held_deletions_.begin() && !ends_by(*std::prev(from))) {
      return std::partition_point(held_deletions_.begin(), from, ends_by);
    }
    auto hole = from;
    for (int step = 0; step < 4; ++step) {
      if (hole == held_deletions_.end() || !ends_by(*hole)) return hole;
      ++hole;
    }
    return std::partition_point(hole, held_deletions_.end(), ends_by);
  }

  Update& update_;
  const Decoder& decoder_;
  const DeleteSet* deleted_;
  // The current client's ranges in `deleted_`, and where the next search starts.
  std::span<const DeleteRange> held_deletions_;
  size_t next_hole_ = 0;
  std::vector<Block>* group_ = nullptr;
  bool unsorted_ = false;
};

// The block list keep_block_storage kept, empty, on this thread.
thread_local std::vector<Block> kept_blocks;

// Below this many blocks a fresh list costs little: kept storage is left
// for larger updates.
constexpr size_t kFewBlocks = 256;

}  // namespace

std::vector<Block> block_storage(size_t count) {
  std::vector<Block> blocks;
  // Half full at least: a small update does not carry a large list away
  // into a queue or a cache.
  if (count >= kFewBlocks && kept_blocks.capacity() >= count && kept_blocks.capacity() / 2 <= count) {
    blocks.swap(kept_blocks);
  } else {
    blocks.reserve(count);
  }
  return blocks;
}

void keep_block_storage(std::vector<Block>&& blocks) {
  if (blocks.capacity() <= kept_blocks.capacity() || blocks.capacity() > kKeptBlockBytes / sizeof(Block)) return;
  blocks.clear();
  kept_blocks.swap(blocks);
}

namespace {

// The struct groups of an update, up to its delete set.
Result<void, CrdtError> decode_structs(Decoder& decoder, UpdateVisitor& visitor, const StateVector* held) {
  CMX_ASSIGN_OR_RETURN(uint64_t groups, decoder.read_var_uint());
  CMX_TRY(check_count(groups, decoder));
  CMX_TRY(visitor.client_count(groups));
  ParentMemo parent_memo;
  TextMemo text_memo;
  for (uint64_t group = 0; group < groups; ++group) {
    CMX_ASSIGN_OR_RETURN(uint64_t count, decoder.read_var_uint());
    CMX_TRY(check_count(count, decoder));
    CMX_ASSIGN_OR_RETURN(uint64_t client, read_client(decoder));
    CMX_ASSIGN_OR_RETURN(uint32_t clock, read_clock(decoder));
    CMX_TRY(visitor.client_group(client, clock, count));
    const uint32_t held_upto = held == nullptr ? 0 : held->get(client);
    for (uint64_t idx = 0; idx < count; ++idx) {
      if (clock > kMaxClock) return unexpected(CrdtError{CrdtErrorKind::kClockTooLarge, clock});
      Block block;
      block.id = ID{client, clock};
      CMX_TRY(read_block(decoder, visitor, block, parent_memo, text_memo, held_upto));
      if (block.kind == StructKind::kItem && uint64_t{block.id.clock} + block.length <= held_upto) {
        block.values_skipped = true;
      }
      // Ends at most at kMaxClock + 1, which the check above refuses as the
      // start of a further block.
      clock += block.length;
      if (block.length > 0) CMX_TRY(visitor.block(std::move(block)));
    }
  }
  return {};
}

}  // namespace

Result<void, CrdtError> decode_update(Decoder& decoder, UpdateVisitor& visitor, const StateVector* held) {
  CMX_TRY(decode_structs(decoder, visitor, held));
  return read_delete_ranges(decoder, visitor);
}

Result<Update, CrdtError> decode_update(std::span<const uint8_t> bytes, const StateVector* held,
                                        const DeleteSet* deleted) {
  try {
    Decoder decoder(bytes);
    Update update;
    Collector collector(update, decoder, deleted);
    CMX_TRY(decode_structs(decoder, collector, held));
    update.delete_set_at = decoder.position();
    CMX_TRY(read_delete_ranges(decoder, collector));
    if (!decoder.at_end()) return unexpected(CrdtError{CrdtErrorKind::kUpdateTrailingBytes});
    collector.finish();
    return update;
  } catch (const std::bad_alloc&) {
    return unexpected(CrdtError{CrdtErrorKind::kAllocationFailed, bytes.size()});
  }
}

bool values_skipped(const Update& update) {
  for (const auto& [client, blocks] : update.clients) {
    for (const Block& block : blocks) {
      if (block.values_skipped) return true;
    }
  }
  return false;
}

bool skipped_values_held(const Update& update, const StructStore& store) {
  for (const auto& [client, blocks] : update.clients) {
    const uint32_t state = store.get_state(client);
    for (const Block& block : blocks) {
      if (block.values_skipped && uint64_t{block.id.clock} + block.length > state) return false;
    }
  }
  return true;
}

}  // namespace cmx::crdt
