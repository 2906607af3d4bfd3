// Blocks of peers' updates held outside a document until what they wait for
// arrives, found by a clock they cover: what the checks of an arriving
// update read to tell where its blocks land, without walking everything held.
#pragma once

#include "crdt/crdt.h"

namespace cmx::collab {

class HeldBlocks {
 public:
  // A block that covers `id` with content of its own (neither a skip nor
  // clocks its decoding stepped over) and whose clocks reach past the
  // document's state (callers look in the document first); none when
  // nothing held covers it.
  virtual const crdt::Block* find(crdt::ID id) const = 0;

 protected:
  HeldBlocks() = default;
  HeldBlocks(const HeldBlocks&) = default;
  HeldBlocks& operator=(const HeldBlocks&) = default;
  ~HeldBlocks() = default;
};

}  // namespace cmx::collab
