// Fuzzes the ZIP reader and the package entry rule: no crash or hang, and
// every accepted archive is consistent: finished entries have their declared
// size and CRC and no two entries' data overlap, the part list passes the
// write-side rule, and every part is found by its own name. The verdict of
// the archive's end read a page at a time is the one the whole gives, and
// a package its directory alone refuses is refused when read.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "opc/package_archive.h"

using namespace cmx::opc;

namespace {

// Small budgets keep each run fast; the rule is the same at any size.
constexpr PackageLimits kLimits{.max_entries = 64, .max_inflated_bytes = 1 << 20};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto archive = ZipArchive::open(bytes);
  // The same verdict from pages of a size the input's first byte picks.
  const size_t page = size == 0 ? 1 : size_t{data[0]} + 1;
  const ReadAt read_at = [&](uint64_t offset, std::span<uint8_t> out) {
    check(offset <= size && out.size() <= size - offset);
    if (!out.empty()) std::memcpy(out.data(), data + offset, out.size());
    return true;
  };
  const auto checked = check_archive_file(size, read_at, page);
  if (!checked) {
    check(!archive.has_value() && archive.error().kind == checked.error().kind);
  } else {
    check(archive.has_value() && checked->has_value() && (*checked)->size() == archive->entry_count());
  }
  if (archive.has_value()) {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    check(archive->entry_count() <= size / 46);
    for (size_t i = 0; i < archive->entry_count() && i < 64; ++i) {
      const ZipEntry& entry = archive->entry(i);
      auto raw = archive->raw_data(i);
      if (raw.has_value()) {
        check(raw->data() >= data && raw->data() + raw->size() <= data + size);
        check(raw->size() == entry.compressed_size);
        spans.emplace_back(entry.local_header_offset, static_cast<uint64_t>(raw->data() + raw->size() - data));
      }
      auto reader = archive->open_entry(i);
      if (!reader.has_value()) continue;
      check(raw.has_value());
      std::string out;
      auto read = reader->read_to_end(out, 1 << 20);
      check(out.size() <= (1 << 20));
      if (read.has_value() && reader->finished()) {
        check(out.size() == entry.uncompressed_size);
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
        check(crc == entry.crc32);
      }
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) check(spans[i - 1].second <= spans[i].first);
  }

  auto parts = read_package_archive(bytes, kLimits);
  // What the directory alone refuses, reading refuses too.
  if (checked && checked->has_value() && !check_package_directory(**checked, kLimits).has_value()) {
    check(!parts.has_value());
  }
  if (parts.has_value()) {
    check(archive.has_value());
    check(parts->size() <= archive->entry_count());
    check(validate_package_entries(*parts, kLimits).has_value());
    for (const PackagePart& part : *parts) {
      check(normalize_entry_path(part.name).has_value());
      check(find_package_part(*parts, part.name).has_value());
    }
  }
  return 0;
}
