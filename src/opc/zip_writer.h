// ZIP archive writer into memory: fresh entries deflated by libdeflate, or
// long ones in blocks on several threads, with fixed metadata (so one list
// of parts always gives the same bytes, whatever the threads), and raw
// copies of entries from an archive read with zip_reader.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "opc/zip_reader.h"

namespace cmx::opc {

struct DeflateBlockMap;

// 1980-01-01 00:00:00 in MS-DOS form, and a regular rw-r--r-- file.
inline constexpr uint16_t kFixedDosTime = 0x0000;
inline constexpr uint16_t kFixedDosDate = 0x0021;
inline constexpr uint32_t kFixedExternalAttributes = 0100644u << 16;
// libdeflate's level 5 writes parts about as small as zlib's level 6 (within
// a percent, smaller on large sheets) in a quarter of the time.
inline constexpr int kDeflateLevel = 5;

// Receives an entry's bytes in order while they are deflated into the
// archive, so that the entry is never held whole.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual void write(std::string_view bytes) = 0;
  // Bytes that are the entry's source's own from offset `at` on (its
  // inflated content), which a sink may take from the source's deflated
  // blocks rather than deflate again.
  virtual void write_source(std::string_view bytes, uint64_t at) {
    (void)at;
    write(bytes);
  }
};
// Writes an entry's bytes into the sink; its error text ends the entry.
using EntryProducer = std::function<Result<void, std::string>(EntrySink&)>;

// Streamed entries, and parts held whole from this size on, are deflated in
// blocks side by side (block_deflate.h): zlib's deflate, which ends a block
// on a byte boundary as libdeflate cannot.
inline constexpr size_t kBlocksFrom = size_t{1} << 21;

class ZipWriter {
 public:
  ZipWriter();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ~ZipWriter();

  // Appends one entry deflated afresh. Errors are the deflater's text.
  Result<void, std::string> add_deflated(std::string_view name, std::string_view bytes);

  // Appends one entry deflated while `produce` writes it, its CRC-32 and
  // sizes counted on the way and put into the local header afterwards. On
  // an error nothing of the entry stays in the archive.
  // With `reuse`, the map of the deflate stream of the entry's source,
  // whose blocks the bytes written as the source's own are taken from where
  // the stream allows (deflate_splice.h).
  Result<void, std::string> add_deflated_stream(std::string_view name, const EntryProducer& produce,
                                                const DeflateBlockMap* reuse = nullptr);

  // Appends entry `index` of `source` as stored there (compressed bytes,
  // method, CRC-32, sizes, timestamp), under `name`.
  Result<void, std::string> copy_raw(const ZipArchive& source, size_t index, std::string_view name);

  // Writes the central directory and the end record and hands over the bytes.
  Result<std::string, std::string> finish();

 private:
  // `entry.name` is the name written; its local header offset is set here.
  Result<void, std::string> append_entry(ZipEntry entry, std::string_view data);

  std::string out_;
  std::vector<ZipEntry> central_;
  void* compressor_ = nullptr;  // libdeflate_compressor, kept across entries
};

}  // namespace cmx::opc
