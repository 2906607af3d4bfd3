// A deflate stream that copies its source's compressed blocks where its content repeats theirs.
#include "opc/deflate_splice.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <new>

namespace cmx::opc {

namespace {

// The window a block's back references reach into what comes before it.
constexpr uint64_t kReach = uint64_t{1} << 15;
// Source bytes held while their block is not yet whole: a block of white
// space runs to a few MiB; past this the bytes are deflated instead.
constexpr size_t kMaxHeld = size_t{16} << 20;

unsigned bit_at(std::span<const uint8_t> bytes, uint64_t bit) { return (bytes[bit >> 3] >> (bit & 7)) & 1u; }

}  // namespace

std::optional<DeflateBlockMap> map_deflate_blocks(std::span<const uint8_t> deflated, uint64_t inflated_size) {
  DeflateBlockMap map;
  map.deflated = deflated;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  std::string scratch(size_t{1} << 16, '\0');
  size_t fed = 0;
  uint64_t produced = 0;
  bool sound = false;
  int stalled = 0;
  map.starts.push_back(0);
  map.bits.push_back(0);
  while (true) {
    if (z.avail_in == 0 && fed < deflated.size()) {
      const size_t take = std::min<size_t>(deflated.size() - fed, size_t{1} << 30);
      z.next_in = const_cast<Bytef*>(deflated.data() + fed);
      z.avail_in = static_cast<uInt>(take);
      fed += take;
    }
    z.next_out = reinterpret_cast<Bytef*>(scratch.data());
    z.avail_out = static_cast<uInt>(scratch.size());
    // Z_BLOCK stops at every block's end.
    const int rc = inflate(&z, Z_BLOCK);
    const size_t got = scratch.size() - z.avail_out;
    produced += got;
    if (rc == Z_STREAM_END) {
      sound = produced == inflated_size && z.avail_in == 0 && fed == deflated.size();
      break;
    }
    // A call that stops at a block's end may consume and produce nothing,
    // which zlib tells as Z_BUF_ERROR: only one with nothing left to read
    // ends the map.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || produced > inflated_size) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == deflated.size()) break;
    stalled = got == 0 && rc == Z_BUF_ERROR ? stalled + 1 : 0;
    if (stalled > 2) break;
    // Just past a block's end code, the next block not begun.
    if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0) {
      const uint64_t consumed = static_cast<uint64_t>(z.next_in - deflated.data());
      const uint64_t bit = consumed * 8 - static_cast<uint64_t>(z.data_type & 7);
      if (produced != map.starts.back() || bit != map.bits.back()) {
        map.starts.push_back(produced);
        map.bits.push_back(bit);
      }
    }
  }
  inflateEnd(&z);
  if (!sound) return std::nullopt;
  // Block k ends where k + 1 starts, so the last start's block (the stream's
  // last) is no whole block here.
  map.copyable.assign(map.starts.size(), 0);
  for (size_t block = 0; block + 1 < map.starts.size(); ++block) {
    const uint64_t bit = map.bits[block];
    if (bit + 3 > deflated.size() * uint64_t{8}) continue;
    const unsigned type = bit_at(deflated, bit + 1) | (bit_at(deflated, bit + 2) << 1);
    map.copyable[block] = (type == 1 || type == 2) && bit_at(deflated, bit) == 0 ? 1 : 0;
  }
  return map;
}

SplicingDeflater::SplicingDeflater(std::string& out, const DeflateBlockMap& source) : out_(out), source_(source) {}

SplicingDeflater::~SplicingDeflater() = default;

bool SplicingDeflater::copyable(size_t block) const {
  return block + 1 < source_.starts.size() && source_.copyable[block] != 0;
}

void SplicingDeflater::count(std::string_view bytes) {
  crc_ = libdeflate_crc32(crc_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SplicingDeflater::keep_window(std::string_view bytes) {
  if (bytes.size() >= kReach) {
    window_.assign(bytes.substr(bytes.size() - kReach));
    return;
  }
  window_.append(bytes);
  if (window_.size() >= 2 * kReach) window_.erase(0, window_.size() - kReach);
}

void SplicingDeflater::deflate(std::string_view bytes) {
  if (!stretch_) {
    // A stretch starts where the copied bits left off, primed with what
    // came before it.
    const std::string_view before =
        std::string_view(window_).substr(window_.size() - std::min<size_t>(window_.size(), kReach));
    stretch_ = std::make_unique<BlockDeflater>(out_, before, pending_);
    pending_ = LeadingBits{};
  }
  stretch_->write(bytes);
  keep_window(bytes);
}

void SplicingDeflater::end_stretch() {
  if (!stretch_) return;
  failed_ = failed_ || !stretch_->finish(false);
  stretch_.reset();
}

void SplicingDeflater::stop_copying() {
  if (!copying_) return;
  copying_.reset();
  const std::string held = std::move(held_);
  held_.clear();
  if (!held.empty()) deflate(held);
}

void SplicingDeflater::put_bits(uint64_t from, uint64_t to) {
  const std::span<const uint8_t> in = source_.deflated;
  uint32_t acc = pending_.value;
  const unsigned have = pending_.count;
  uint64_t bit = from;
  out_.reserve(out_.size() + static_cast<size_t>((to - from) / 8) + 2);
  // Eight bits at a time: the pending ones stay pending, one byte goes out.
  while (to - bit >= 8) {
    const uint64_t at = bit >> 3;
    const unsigned shift = static_cast<unsigned>(bit & 7);
    uint32_t byte = in[at] >> shift;
    if (shift != 0) byte |= static_cast<uint32_t>(in[at + 1]) << (8 - shift);
    acc |= (byte & 0xFFu) << have;
    out_.push_back(static_cast<char>(acc & 0xFFu));
    acc >>= 8;
    bit += 8;
  }
  unsigned count = have;
  for (; bit < to; ++bit) {
    acc |= static_cast<uint32_t>(bit_at(in, bit)) << count;
    if (++count == 8) {
      out_.push_back(static_cast<char>(acc & 0xFFu));
      acc >>= 8;
      count = 0;
    }
  }
  pending_ = LeadingBits{acc & ((1u << count) - 1u), count};
}

void SplicingDeflater::copy_block(size_t block, std::string_view rest_of_block) {
  put_bits(source_.bits[block], source_.bits[block + 1]);
  copied_ += source_.starts[block + 1] - source_.starts[block];
  if (held_.empty()) {
    keep_window(rest_of_block);
  } else {
    held_.append(rest_of_block);
    keep_window(held_);
    held_.clear();
  }
}

void SplicingDeflater::write(std::string_view bytes) {
  if (bytes.empty()) return;
  count(bytes);
  stop_copying();
  run_ = 0;
  deflate(bytes);
}

void SplicingDeflater::write_source(std::string_view bytes, uint64_t at) {
  if (bytes.empty()) return;
  count(bytes);
  if (run_ == 0 || at != run_end_) {
    stop_copying();
    run_ = 0;
    run_end_ = at;
  }
  const std::vector<uint64_t>& starts = source_.starts;
  while (!bytes.empty()) {
    const uint64_t end = at + bytes.size();
    if (copying_) {
      const size_t block = *copying_;
      const uint64_t block_end = starts[block + 1];
      if (block_end > end) {
        held_.append(bytes);
        run_ += bytes.size();
        run_end_ = end;
        if (held_.size() > kMaxHeld) stop_copying();
        return;
      }
      const size_t take = static_cast<size_t>(block_end - at);
      copy_block(block, bytes.substr(0, take));
      bytes.remove_prefix(take);
      run_ += take;
      run_end_ = at = block_end;
      if (copyable(block + 1)) {
        copying_ = block + 1;
      } else {
        copying_.reset();
      }
      continue;
    }
    // The first block starting here whose reach lies within the run.
    size_t block = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), at) - starts.begin());
    for (; block < starts.size() && starts[block] < end; ++block) {
      const uint64_t start = starts[block];
      if (copyable(block) && run_ + (start - at) >= std::min(kReach, start)) break;
    }
    if (block == starts.size() || starts[block] >= end) {
      deflate(bytes);
      run_ += bytes.size();
      run_end_ = end;
      return;
    }
    const size_t before = static_cast<size_t>(starts[block] - at);
    if (before > 0) deflate(bytes.substr(0, before));
    // Copied bits follow a stretch that ended on a byte boundary.
    end_stretch();
    bytes.remove_prefix(before);
    run_ += before;
    run_end_ = at = starts[block];
    copying_ = block;
  }
}

bool SplicingDeflater::finish() {
  stop_copying();
  if (!stretch_) {
    // The stream still needs its last block, if an empty one.
    stretch_ = std::make_unique<BlockDeflater>(out_, std::string_view(), pending_);
    pending_ = LeadingBits{};
  }
  failed_ = failed_ || !stretch_->finish(true);
  stretch_.reset();
  return !failed_;
}

}  // namespace cmx::opc
