// Reading a workbook file whole, refusing what could never end or never fit:
// a path that is not a regular file (a FIFO, a device such as /dev/zero), a
// file longer than the cap, and a large file whose end shows it is no
// package.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include "base/result.h"
#include "opc/package_archive.h"

namespace cmx::pyext {

// Above any package the reader accepts, so no workbook it can open is refused.
inline constexpr uint64_t kMaxWorkbookFileBytes = 1073741824;

// Files from this size on have their archive's end and central directory
// checked before the rest is read: a large file that is no package, or whose
// end or directory is damaged, is then refused for the cost of those records,
// not of its whole length.
inline constexpr uint64_t kCheckArchiveEndFrom = uint64_t{1} << 20;

struct FileError {
  std::optional<int> error_number;  // the system's, when it reported one
  std::string message;
  // Set instead when the archive's end refused the file: the error the
  // package reader gives for the whole file.
  std::optional<opc::PackageError> package = std::nullopt;
};

// "{description} (os error {n})" with the number, and for a path the caller
// can mend, what to change ("; the path names a directory: ...").
FileError os_file_error(int error_number);

// Closes what it owns.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over; the caller closes it.
  int release();

 private:
  int fd_;
};

// Calls no Python API: runs with the interpreter lock released.
Result<std::string, FileError> read_workbook_file(const std::string& path, uint64_t max_bytes = kMaxWorkbookFileBytes);

}  // namespace cmx::pyext
