// Reading a workbook file whole, refusing paths that are no regular file, files past the cap and large non-packages.
#include "pyext/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

namespace cmx::pyext {

namespace {

// What to change about the path for the failures a caller can mend; the
// path itself is the OSError's filename.
std::string_view path_advice(int error_number) {
  switch (error_number) {
    case EISDIR: return "; the path names a directory: pass the path of a file";
    case ENOENT:
      return "; nothing is at that path, or a directory on it is missing: check the path (a relative one starts "
             "from os.getcwd())";
    case ENOTDIR: return "; a part of the path before its last names a file, not a directory: check the path";
    case EACCES:
    case EPERM: return "; this process may not use that path: check the permissions of the file and its directory";
    case EROFS: return "; the file system is read-only: pass a path on a writable one";
    case ENOSPC:
    case EDQUOT: return "; the disk is full: free space, or pass a path on another disk";
    case ENAMETOOLONG: return "; the path or one of its names is too long for the file system: shorten it";
    default: return {};
  }
}

}  // namespace

FileError os_file_error(int error_number) {
  return FileError{error_number, std::string(std::strerror(error_number)) + " (os error " +
                                     std::to_string(error_number) + ")" + std::string(path_advice(error_number))};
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

// The archive's end records and central directory, read page by page from
// the file's end, wherever the records point: the package reader's refusal
// of the file when they refuse it (its start read too, for what the file is
// instead), or when the directory alone refuses the package (its entry
// count, names, records or declared sizes). A file that changes meanwhile is
// judged by the whole read that follows, as is one a page of which cannot be
// read.
Result<void, FileError> check_archive_end(int fd, uint64_t size) {
  const opc::ReadAt read_page = [fd](uint64_t offset, std::span<uint8_t> out) {
    size_t got = 0;
    return read_at(fd, offset, out.size(), reinterpret_cast<char*>(out.data()), got).has_value() &&
           got == out.size();
  };
  const auto checked = opc::check_archive_file(size, read_page);
  if (!checked) {
    std::string head(static_cast<size_t>(std::min<uint64_t>(size, opc::kNonArchiveHead)), '\0');
    size_t got = 0;
    CMX_TRY(read_at(fd, 0, head.size(), head.data(), got));
    head.resize(got);
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    return unexpected(FileError{std::nullopt, {}, opc::non_archive_error(bytes, checked.error())});
  }
  if (!*checked) return {};
  if (auto directory = opc::check_package_directory(**checked); !directory) {
    return unexpected(FileError{std::nullopt, {}, std::move(directory.error())});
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
