// ZipWriter: fresh entries deflated with fixed metadata, and raw copies of entries from a source archive.
#include "opc/zip_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "opc/block_deflate.h"
#include "opc/deflate_splice.h"
#include "opc/zip_format.h"

namespace cmx::opc {

namespace {

constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionMadeBy = 0x0314;  // UNIX host, version 2.0
// Bits 1 and 2 describe the deflate level used; a raw copy keeps them.
constexpr uint16_t kDeflateOptionFlags = 0x0006;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr size_t kMaxNameLength = 0xFFFF;

void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
void put32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
void patch32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The fields from "version needed" to the extra-field length, which the
// local and the central header share.
void put_shared_fields(std::string& out, const ZipEntry& entry) {
  put16(out, kVersionNeeded);
  put16(out, entry.flags);
  put16(out, entry.method);
  put16(out, entry.dos_time);
  put16(out, entry.dos_date);
  put32(out, entry.crc32);
  put32(out, static_cast<uint32_t>(entry.compressed_size));
  put32(out, static_cast<uint32_t>(entry.uncompressed_size));
  put16(out, static_cast<uint16_t>(entry.name.size()));
  put16(out, 0);  // extra field
}

uint16_t name_flags(std::string_view name) {
  const bool wide = std::any_of(name.begin(), name.end(),
                                [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
  return wide ? kUtf8NameFlag : 0;
}

uint32_t crc_of(std::string_view bytes) { return libdeflate_crc32(0, bytes.data(), bytes.size()); }

// A deflated entry's record before its sizes and checksum are known.
ZipEntry deflated_entry(std::string_view name) {
  ZipEntry record;
  record.name = std::string(name);
  record.flags = name_flags(name);
  record.method = 8;
  record.dos_time = kFixedDosTime;
  record.dos_date = kFixedDosDate;
  return record;
}

}  // namespace

ZipWriter::ZipWriter() = default;

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : out_(std::move(other.out_)), central_(std::move(other.central_)), compressor_(other.compressor_) {
  other.compressor_ = nullptr;
}

ZipWriter::~ZipWriter() {
  if (compressor_ != nullptr) libdeflate_free_compressor(static_cast<libdeflate_compressor*>(compressor_));
}

Result<void, std::string> ZipWriter::append_entry(ZipEntry entry, std::string_view data) {
  if (entry.name.size() > kMaxNameLength) return unexpected(std::string("entry name too long"));
  if (entry.compressed_size > kMax32 || entry.uncompressed_size > kMax32 || out_.size() > kMax32) {
    return unexpected(std::string("archive needs zip64, which is not written"));
  }
  entry.local_header_offset = out_.size();
  put32(out_, kLocalSignature);
  put_shared_fields(out_, entry);
  out_ += entry.name;
  out_ += data;
  central_.push_back(std::move(entry));
  return {};
}

Result<void, std::string> ZipWriter::add_deflated(std::string_view name, std::string_view bytes) {
  if (compressor_ == nullptr) {
    compressor_ = libdeflate_alloc_compressor(kDeflateLevel);
    if (compressor_ == nullptr) throw std::bad_alloc();
  }
  auto* compressor = static_cast<libdeflate_compressor*>(compressor_);
  if (name.size() > kMaxNameLength) return unexpected(std::string("entry name too long"));

  // The local header goes first with room for the sizes, which are patched
  // once the deflated length is known, so the data is never copied twice.
  const size_t header_at = out_.size();
  ZipEntry record = deflated_entry(name);
  record.crc32 = crc_of(bytes);
  record.uncompressed_size = bytes.size();
  if (bytes.size() > kMax32 || header_at > kMax32) {
    return unexpected(std::string("archive needs zip64, which is not written"));
  }
  CMX_TRY(append_entry(record, {}));
  // A long part is deflated in blocks side by side.
  if (bytes.size() >= kBlocksFrom) {
    const size_t data_at = out_.size();
    if (!deflate_in_blocks(bytes, out_)) {
      out_.resize(header_at);
      central_.pop_back();
      return unexpected(std::string("deflate produced no output"));
    }
    const uint64_t compressed = out_.size() - data_at;
    if (compressed > kMax32) {
      out_.resize(header_at);
      central_.pop_back();
      return unexpected(std::string("archive needs zip64, which is not written"));
    }
    patch32(out_, header_at + 18, static_cast<uint32_t>(compressed));
    central_.back().compressed_size = compressed;
    return {};
  }
  const size_t bound = libdeflate_deflate_compress_bound(compressor, bytes.size());
  // Within the bound the compressor always succeeds. The bound is about the
  // input's size; an uninitialised buffer costs memory only for the pages
  // the compressed bytes fill, where growing the archive by the bound would
  // touch all of it (a part of hundreds of megabytes of white space deflates
  // to a few hundred kilobytes).
  const std::unique_ptr<char[]> deflated(new char[bound]);
  const size_t compressed = libdeflate_deflate_compress(compressor, bytes.data(), bytes.size(), deflated.get(), bound);
  if (compressed == 0) {
    out_.resize(header_at);
    central_.pop_back();
    return unexpected(std::string("deflate produced no output"));
  }
  out_.append(deflated.get(), compressed);
  patch32(out_, header_at + 18, static_cast<uint32_t>(compressed));
  central_.back().compressed_size = compressed;
  return {};
}

namespace {

// Deflates what it is given onto the end of the archive in blocks, counting
// the CRC-32 and both sizes as it goes.
class DeflatingSink final : public EntrySink {
 public:
  explicit DeflatingSink(std::string& out) : deflater_(out) {}
  void write(std::string_view bytes) override { deflater_.write(bytes); }
  bool finish() { return deflater_.finish(); }
  uint32_t crc() const { return deflater_.crc(); }
  uint64_t size() const { return deflater_.size(); }

 private:
  BlockDeflater deflater_;
};

}  // namespace

Result<void, std::string> ZipWriter::add_deflated_stream(std::string_view name, const EntryProducer& produce,
                                                         const DeflateBlockMap* reuse) {
  if (name.size() > kMaxNameLength) return unexpected(std::string("entry name too long"));
  const size_t header_at = out_.size();
  if (header_at > kMax32) return unexpected(std::string("archive needs zip64, which is not written"));
  ZipEntry record = deflated_entry(name);
  CMX_TRY(append_entry(record, {}));
  const size_t data_at = out_.size();
  auto undo = [&](std::string message) -> Result<void, std::string> {
    out_.resize(header_at);
    central_.pop_back();
    return unexpected(std::move(message));
  };
  std::optional<DeflatingSink> deflating;
  std::optional<SplicingDeflater> splicing;
  EntrySink& sink = reuse != nullptr ? static_cast<EntrySink&>(splicing.emplace(out_, *reuse))
                                     : static_cast<EntrySink&>(deflating.emplace(out_));
  Result<void, std::string> produced = produce(sink);
  if (!produced) return undo(std::move(produced).error());
  if (!(splicing ? splicing->finish() : deflating->finish())) return undo("deflate produced no output");
  const uint32_t crc = splicing ? splicing->crc() : deflating->crc();
  const uint64_t size = splicing ? splicing->size() : deflating->size();
  const uint64_t compressed = out_.size() - data_at;
  if (size > kMax32 || compressed > kMax32) return undo("archive needs zip64, which is not written");
  // The header went out before the data: its CRC and sizes go in now.
  patch32(out_, header_at + 14, crc);
  patch32(out_, header_at + 18, static_cast<uint32_t>(compressed));
  patch32(out_, header_at + 22, static_cast<uint32_t>(size));
  ZipEntry& entry = central_.back();
  entry.crc32 = crc;
  entry.compressed_size = compressed;
  entry.uncompressed_size = size;
  return {};
}

Result<void, std::string> ZipWriter::copy_raw(const ZipArchive& source, size_t index,
                                              std::string_view name) {
  const ZipEntry& entry = source.entry(index);
  Result<std::span<const uint8_t>, ZipError> data = source.raw_data(index);
  if (!data) return unexpected(zip_error_message(data.error()));
  ZipEntry record;
  record.name = std::string(name);
  // Sizes go into the local header, so a data descriptor is never announced.
  record.flags = static_cast<uint16_t>(name_flags(name) | (entry.flags & kDeflateOptionFlags));
  record.method = entry.method;
  record.dos_time = entry.dos_time;
  record.dos_date = entry.dos_date;
  record.crc32 = entry.crc32;
  record.compressed_size = entry.compressed_size;
  record.uncompressed_size = entry.uncompressed_size;
  return append_entry(std::move(record), std::string_view(reinterpret_cast<const char*>(data->data()),
                                                          data->size()));
}

Result<std::string, std::string> ZipWriter::finish() {
  if (central_.size() > 0xFFFF) return unexpected(std::string("too many entries without zip64"));
  const uint64_t directory_at = out_.size();
  for (const ZipEntry& entry : central_) {
    put32(out_, kCentralSignature);
    put16(out_, kVersionMadeBy);
    put_shared_fields(out_, entry);
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk number start
    put16(out_, 0);  // internal attributes
    put32(out_, kFixedExternalAttributes);
    put32(out_, static_cast<uint32_t>(entry.local_header_offset));
    out_ += entry.name;
  }
  const uint64_t directory_size = out_.size() - directory_at;
  if (directory_at > kMax32 || directory_size > kMax32) {
    return unexpected(std::string("archive needs zip64, which is not written"));
  }
  put32(out_, kEndSignature);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, static_cast<uint16_t>(central_.size()));
  put16(out_, static_cast<uint16_t>(central_.size()));
  put32(out_, static_cast<uint32_t>(directory_size));
  put32(out_, static_cast<uint32_t>(directory_at));
  put16(out_, 0);
  central_.clear();
  return std::move(out_);
}

}  // namespace cmx::opc
