// Reading a workbook file whole, refusing paths that are no regular file, files past the cap and large non-packages.
#include "pyext/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

namespace cmx::pyext {

FileError os_file_error(int error_number) {
  return FileError{error_number, std::string(std::strerror(error_number)) + " (os error " +
                                     std::to_string(error_number) + ")"};
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

// Reads `length` bytes at `offset` into `out`; fewer at the file's end.
Result<void, FileError> read_at(int fd, uint64_t offset, size_t length, char* out, size_t& got) {
  got = 0;
  while (got < length) {
    const ssize_t read = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
    if (read < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return unexpected(os_file_error(errno));
    }
    if (read == 0) break;
    got += static_cast<size_t>(read);
  }
  return {};
}

// The archive's end records and central directory, read from the file's end
// and checked before the rest: the package reader's refusal of the file when
// they refuse it (its start read too, for what the file is instead). A file
// that changes meanwhile is judged by the whole read that follows.
Result<void, FileError> check_archive_end(int fd, uint64_t size) {
  // The end record, a longest comment and a ZIP64 locator and record.
  constexpr uint64_t kTail = 65536 + 22 + 20 + 56;
  constexpr uint64_t kMaxCheckedDirectory = uint64_t{64} << 20;
  uint64_t base = size > kTail ? size - kTail : 0;
  std::string held(static_cast<size_t>(size - base), '\0');
  size_t got = 0;
  CMX_TRY(read_at(fd, base, held.size(), held.data(), got));
  if (got != held.size()) return {};
  // At most three rounds: the end, a ZIP64 record, the directory.
  for (int round = 0; round < 3; ++round) {
    const auto checked = opc::check_archive_end(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(held.data()), held.size()), base);
    if (!checked) {
      std::string head(static_cast<size_t>(std::min<uint64_t>(size, opc::kNonArchiveHead)), '\0');
      CMX_TRY(read_at(fd, 0, head.size(), head.data(), got));
      head.resize(got);
      const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size());
      return unexpected(FileError{std::nullopt, {}, opc::non_archive_error(bytes, checked.error())});
    }
    // A directory this large is read with the rest, as before.
    if (!*checked || **checked >= base || base - **checked > kMaxCheckedDirectory) return {};
    const uint64_t from = **checked;
    std::string before(static_cast<size_t>(base - from), '\0');
    CMX_TRY(read_at(fd, from, before.size(), before.data(), got));
    if (got != before.size()) return {};
    held.insert(0, before);
    base = from;
  }
  return {};
}

}  // namespace

Result<std::string, FileError> read_workbook_file(const std::string& path, uint64_t max_bytes) {
  if (path.find('\0') != std::string::npos) {
    return unexpected(FileError{std::nullopt, "file name contained an unexpected NUL byte"});
  }
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the
  // type check below refuses it before anything is read.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return unexpected(os_file_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(os_file_error(errno));
  if (S_ISDIR(info.st_mode)) return unexpected(os_file_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return unexpected(FileError{std::nullopt, "not a regular file"});
  const auto too_large = [max_bytes] {
    return FileError{std::nullopt, "file is larger than the limit of " + std::to_string(max_bytes) + " bytes"};
  };
  const uint64_t hinted = static_cast<uint64_t>(info.st_size);
  if (hinted > max_bytes) return unexpected(too_large());
  if (hinted >= kCheckArchiveEndFrom) CMX_TRY(check_archive_end(fd.get(), hinted));
  std::string data;
  // One spare byte tells a file that grew past its stated length.
  data.resize(static_cast<size_t>(hinted) + 1);
  size_t filled = 0;
  while (true) {
    if (filled == data.size()) {
      if (data.size() > max_bytes) return unexpected(too_large());
      data.resize(std::min<uint64_t>(max_bytes + 1, data.size() * 2 + 4096));
    }
    const ssize_t got = ::read(fd.get(), data.data() + filled, data.size() - filled);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return unexpected(os_file_error(errno));
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled > max_bytes) return unexpected(too_large());
  data.resize(filled);
  return data;
}

}  // namespace cmx::pyext
