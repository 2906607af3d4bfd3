// A deflate stream of blocks deflated side by side, each primed with the end of the one before it.
#include "opc/block_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "base/parallel_jobs.h"
#include "base/thread_heaps.h"

namespace cmx::opc {

namespace {

// The window a block's back references reach into the block before it.
constexpr size_t kDictionaryBytes = size_t{1} << 15;

struct DeflatedBlock {
  std::string bytes;
  uint32_t crc = 0;
  bool ok = false;
};

// One block: raw deflate of `input` primed with `dictionary`, ended by a
// sync flush, or with `last` by the stream's end.
DeflatedBlock deflate_block(std::string_view dictionary, std::string_view input, bool last, LeadingBits leading) {
  DeflatedBlock block;
  block.crc = libdeflate_crc32(0, input.data(), input.size());
  z_stream stream{};
  // A block of one byte repeated (a long run of white space) deflates as
  // small by runs alone, three times faster than by searching for matches.
  const bool one_byte = input.size() > 1 && std::memcmp(input.data(), input.data() + 1, input.size() - 1) == 0;
  const int strategy = one_byte ? Z_RLE : Z_DEFAULT_STRATEGY;
  if (deflateInit2(&stream, kBlockDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK) {
    throw std::bad_alloc();
  }
  if (!dictionary.empty()) {
    deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  }
  if (leading.count != 0) deflatePrime(&stream, static_cast<int>(leading.count), static_cast<int>(leading.value));
  // The bound holds the whole block; a sync flush adds its empty stored
  // block (five bytes) and the bits before it.
  block.bytes.resize(deflateBound(&stream, static_cast<uLong>(input.size())) + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(block.bytes.data());
  stream.avail_out = static_cast<uInt>(block.bytes.size());
  const int rc = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  block.ok = last ? rc == Z_STREAM_END : rc == Z_OK && stream.avail_in == 0;
  block.bytes.resize(block.bytes.size() - stream.avail_out);
  deflateEnd(&stream);
  return block;
}

std::string_view tail_of(std::string_view text) {
  return text.substr(text.size() - std::min(text.size(), kDictionaryBytes));
}

// Deflates the blocks (each with the tail of the one before it as its
// dictionary, the first with `dictionary`) on `crew` or the calling thread,
// appends them to `out` in order and folds their checksums into `crc`.
bool deflate_blocks(const std::vector<std::string_view>& inputs, std::string_view dictionary, bool last,
                    base::JobCrew* crew, std::string& out, uint32_t& crc, LeadingBits leading = {}) {
  std::vector<DeflatedBlock> blocks(inputs.size());
  const auto job = [&](size_t index) {
    const std::string_view before = index == 0 ? dictionary : tail_of(inputs[index - 1]);
    blocks[index] = deflate_block(before, inputs[index], last && index + 1 == inputs.size(),
                                  index == 0 ? leading : LeadingBits{});
  };
  if (crew != nullptr && inputs.size() > 1) {
    crew->run(inputs.size(), job);
  } else {
    for (size_t index = 0; index < inputs.size(); ++index) job(index);
  }
  for (size_t index = 0; index < blocks.size(); ++index) {
    if (!blocks[index].ok) return false;
    out += blocks[index].bytes;
    crc = static_cast<uint32_t>(crc32_combine(crc, blocks[index].crc, static_cast<z_off_t>(inputs[index].size())));
  }
  return true;
}

}  // namespace

struct BlockDeflater::Batch {
  std::vector<std::string> blocks;
  std::string dictionary;
  std::string bytes;
  uint32_t crc = 0;
  uint64_t size = 0;
  bool ok = false;
};

BlockDeflater::BlockDeflater(std::string& out) : out_(out), batch_(std::max(1u, base::worker_threads())) {}

BlockDeflater::BlockDeflater(std::string& out, std::string_view dictionary, LeadingBits leading)
    : out_(out), dictionary_(tail_of(dictionary)), batch_(std::max(1u, base::worker_threads())), leading_(leading) {}

BlockDeflater::~BlockDeflater() = default;

void BlockDeflater::write(std::string_view bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    if (filling_.capacity() < kDeflateBlockBytes) filling_.reserve(kDeflateBlockBytes);
    const size_t take = std::min(bytes.size(), kDeflateBlockBytes - filling_.size());
    filling_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (filling_.size() < kDeflateBlockBytes) break;
    full_.push_back(std::move(filling_));
    filling_ = std::string();
    if (full_.size() > batch_) failed_ = failed_ || !hand_over();
  }
}

bool BlockDeflater::hand_over() {
  // The newest full block waits for what follows it: the stream ends with
  // the last block that holds input, whatever the batches were.
  auto batch = std::make_unique<Batch>();
  batch->blocks.assign(std::make_move_iterator(full_.begin()), std::make_move_iterator(full_.end() - 1));
  full_.erase(full_.begin(), full_.end() - 1);
  batch->dictionary = std::exchange(dictionary_, std::string(tail_of(batch->blocks.back())));
  if (!collect()) return false;
  if (batch_ > 1 && !crew_) crew_ = std::make_unique<base::JobCrew>(static_cast<unsigned>(batch_));
  const auto deflate = [crew = crew_.get(), leading = std::exchange(leading_, LeadingBits{})](std::unique_ptr<Batch> batch) {
    const std::vector<std::string_view> inputs(batch->blocks.begin(), batch->blocks.end());
    batch->ok = deflate_blocks(inputs, batch->dictionary, false, crew, batch->bytes, batch->crc, leading);
    for (const std::string& block : batch->blocks) batch->size += block.size();
    batch->blocks.clear();
    return batch;
  };
  // On threads, the batch is deflated while the next one fills.
  if (crew_) {
    pending_ = base::engine_async([deflate, batch = std::move(batch)]() mutable { return deflate(std::move(batch)); });
    return true;
  }
  return append(deflate(std::move(batch)));
}

bool BlockDeflater::collect() {
  if (!pending_.valid()) return true;
  return append(pending_.get());
}

bool BlockDeflater::append(std::unique_ptr<Batch> batch) {
  if (!batch->ok) return false;
  out_ += batch->bytes;
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, batch->crc, static_cast<z_off_t>(batch->size)));
  return true;
}

bool BlockDeflater::finish(bool last) {
  if (!collect() || failed_) return false;
  std::vector<std::string_view> inputs(full_.begin(), full_.end());
  if (!filling_.empty() || inputs.empty()) inputs.emplace_back(filling_);
  if (inputs.size() > 1 && batch_ > 1 && !crew_) crew_ = std::make_unique<base::JobCrew>(static_cast<unsigned>(batch_));
  if (!deflate_blocks(inputs, dictionary_, last, crew_.get(), out_, crc_, std::exchange(leading_, LeadingBits{}))) {
    return false;
  }
  full_.clear();
  filling_.clear();
  return true;
}

bool deflate_in_blocks(std::string_view bytes, std::string& out) {
  std::vector<std::string_view> inputs;
  for (size_t at = 0; at < bytes.size(); at += kDeflateBlockBytes) inputs.push_back(bytes.substr(at, kDeflateBlockBytes));
  if (inputs.empty()) inputs.emplace_back();
  const unsigned threads = std::max(1u, base::worker_threads());
  std::unique_ptr<base::JobCrew> crew;
  if (threads > 1 && inputs.size() > 1) crew = std::make_unique<base::JobCrew>(threads);
  uint32_t crc = 0;
  return deflate_blocks(inputs, {}, true, crew.get(), out, crc);
}

}  // namespace cmx::opc
