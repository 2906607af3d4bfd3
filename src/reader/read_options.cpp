// The thread counts a read picks from its options and the size of its work.
#include "reader/read_options.h"

#include <algorithm>

#include "base/parallel_jobs.h"

namespace cmx::reader {

unsigned sheet_threads(const ReadOptions& options, size_t jobs) {
  if (jobs < 2 || options.threads == 1) return 1;
  const unsigned wanted = options.threads == 0 ? base::worker_threads() : options.threads;
  return static_cast<unsigned>(std::min<size_t>(wanted, jobs));
}

unsigned row_block_threads(const ReadOptions& options, unsigned threads, uint64_t part_bytes) {
  if (threads == 1 || part_bytes / kRowBlocksFrom < options.sheet_block_bytes) return 1;
  return threads == 0 ? base::worker_threads() : threads;
}

}  // namespace cmx::reader
