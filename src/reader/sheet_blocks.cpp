// Cutting a sheet's rows into blocks, and the threads that parse and join them in order.
#include "reader/sheet_blocks.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/parallel_jobs.h"
#include "xml/pull_reader.h"

namespace cmx::reader {
namespace {

// The longest namespace prefix a cut recognises on a tag name; a longer one
// only means no cut there.
constexpr size_t kMaxPrefix = 64;
// Bytes left unscanned at the end of a window that more input follows, so
// that a tag name is never judged by half of it.
constexpr size_t kLookahead = 2 * kMaxPrefix;
// Bytes past a block's size scanned at a time for the row that ends it.
constexpr size_t kScanAhead = size_t{64} << 10;

bool ends_name(char ch) { return xml::is_xml_space(ch) || ch == '>' || ch == '/'; }

bool in_prefix(char ch) {
  return !ends_name(ch) && ch != '<' && ch != '"' && ch != '\'' && ch != '=' && ch != ':';
}

// The first `needle` (two bytes or more) in view[from, end), npos when
// there is none. Sixteen places are tried at once by the needle's first and
// last bytes, and only those where both match are compared whole: the cut
// searches every byte of a sheet's rows, and this took 3 ms where memmem
// took 7.5 over the 55 MB of a sheet of 10^6 cells, on the thread the parse
// waits for.
size_t find_bytes(std::string_view view, size_t from, std::string_view needle) {
  const char* at = view.data() + from;
  const char* const end = view.data() + view.size();
  const size_t last = needle.size() - 1;
#ifdef __SSE2__
  const __m128i first_byte = _mm_set1_epi8(needle.front());
  const __m128i last_byte = _mm_set1_epi8(needle.back());
  while (static_cast<size_t>(end - at) >= 16 + last) {
    const __m128i firsts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i lasts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + last));
    auto both = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(firsts, first_byte), _mm_cmpeq_epi8(lasts, last_byte))));
    for (; both != 0; both &= both - 1) {
      const char* const candidate = at + std::countr_zero(both);
      if (std::memcmp(candidate + 1, needle.data() + 1, last - 1) == 0)
        return static_cast<size_t>(candidate - view.data());
    }
    at += 16;
  }
#endif
  const void* hit = memmem(at, static_cast<size_t>(end - at), needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - view.data());
}

// Where the tag whose local name starts at `name` opens: its "<", or its
// "</" when `end_tag`, with an optional prefix and ":" between. npos when
// the bytes before the name are not that.
size_t tag_open(std::string_view view, size_t name, bool end_tag) {
  if (name == 0) return std::string_view::npos;
  size_t at = name - 1;
  if (view[at] == ':') {
    const size_t stop = at > kMaxPrefix ? at - kMaxPrefix : 0;
    while (at > stop && in_prefix(view[at - 1])) --at;
    if (at == name - 1 || at == 0) return std::string_view::npos;
    --at;
  }
  if (end_tag) {
    if (view[at] != '/' || at == 0) return std::string_view::npos;
    --at;
  }
  return view[at] == '<' ? at : std::string_view::npos;
}

// The first tag in view[from, to) that opens with `local` as its local name
// (after "<" or "</"), judged only when its opening lies before `to`; npos
// when there is none.
size_t find_tag(std::string_view view, size_t from, size_t to, std::string_view local, bool end_tag) {
  size_t at = from;
  while (at < view.size()) {
    const size_t name = find_bytes(view, at, local);
    if (name == std::string_view::npos) return std::string_view::npos;
    const size_t after = name + local.size();
    if (name > to + kMaxPrefix + 2 || after >= view.size()) return std::string_view::npos;
    const size_t open = tag_open(view, name, end_tag);
    const bool whole_name = ends_name(view[after]) && !(end_tag && view[after] == '/');
    if (open != std::string_view::npos && whole_name) {
      if (open >= to) return std::string_view::npos;
      if (open >= from) return open;
    }
    at = name + 1;
  }
  return std::string_view::npos;
}

// Whether the start tag opening at `open` states an `r` attribute before its
// end, as far as `view` holds it. A block must not start at a row without
// one: its number would follow the row before, in another block.
bool states_row_index(std::string_view view, size_t open) {
  const size_t close = view.find('>', open);
  const std::string_view tag = view.substr(open, close == std::string_view::npos ? view.size() - open : close - open);
  for (size_t at = tag.find('r', 1); at != std::string_view::npos; at = tag.find('r', at + 1)) {
    const char before = tag[at - 1];
    if (!xml::is_xml_space(before) && before != ':') continue;
    size_t after = at + 1;
    while (after < tag.size() && xml::is_xml_space(tag[after])) ++after;
    if (after < tag.size() && tag[after] == '=') return true;
  }
  return false;
}

}  // namespace

bool RowBlockCutter::next(std::string& out) {
  if (ended_) return false;
  size_t taken = 0;
  while (true) {
    // A part read whole is one view to its end: only what this block may
    // take is scanned, so that cutting stays linear in the part.
    const std::string_view unread = stream_.unread();
    const size_t wanted = (block_bytes_ > taken ? block_bytes_ - taken : 0) + kScanAhead;
    const std::string_view view = unread.substr(0, wanted);
    const bool final = stream_.reader().window_final() && view.size() == unread.size();
    if (view.empty()) {
      ended_ = true;
      return taken > 0;
    }
    const size_t limit = final ? view.size() : view.size() - std::min(view.size(), kLookahead);
    size_t stop = limit;
    const size_t end = find_tag(view, 0, limit, "sheetData", true);
    if (end != std::string_view::npos) {
      stop = end;
      ended_ = true;
    }
    bool cut = ended_;
    if (taken + stop >= block_bytes_) {
      const size_t from = block_bytes_ > taken ? block_bytes_ - taken : 0;
      size_t row = find_tag(view, std::max<size_t>(from, 1), stop, "row", false);
      while (row != std::string_view::npos && !states_row_index(view, row))
        row = find_tag(view, row + 1, stop, "row", false);
      if (row != std::string_view::npos) {
        stop = row;
        cut = true;
        ended_ = false;
      } else if (taken + stop >= block_bytes_ * kMaxBlockFactor) {
        cut = true;
      }
    }
    out.append(view.substr(0, stop));
    stream_.skip_balanced(stop);
    taken += stop;
    if (cut) return taken > 0;
  }
}

bool run_row_blocks(unsigned threads, size_t slots, const std::function<bool(std::string& bytes)>& cut,
                    const std::function<void(size_t index, size_t slot, std::string& bytes)>& parse,
                    const std::function<bool(size_t slot)>& join) {
  enum class State : uint8_t { Free, Cut, Parsing, Parsed };
  slots = std::max<size_t>(slots, 1);
  std::vector<std::string> bytes(slots);
  std::vector<State> states(slots, State::Free);
  std::mutex lock;
  std::condition_variable changed;
  size_t cut_count = 0;
  size_t parse_next = 0;
  size_t join_next = 0;
  bool cutting = false;
  bool cutting_done = false;
  bool joining = false;
  bool stop = false;
  bool joined_all = true;

  // Every thread takes whichever step is free: the join of the next block
  // in order, the cut of the next block, or the parse of a block cut. Cuts
  // and joins run one at a time each, in order, beside each other; no thread
  // waits but for a step another running thread has taken.
  auto work = [&] {
    std::unique_lock<std::mutex> hold(lock);
    try {
      while (!stop) {
        if (!joining && join_next < cut_count && states[join_next % slots] == State::Parsed) {
          const size_t slot = join_next % slots;
          joining = true;
          hold.unlock();
          const bool joined = join(slot);
          hold.lock();
          joining = false;
          states[slot] = State::Free;
          ++join_next;
          if (!joined) {
            joined_all = false;
            stop = true;
          }
          changed.notify_all();
          continue;
        }
        if (!cutting && !cutting_done && cut_count - join_next < slots) {
          const size_t slot = cut_count % slots;
          cutting = true;
          hold.unlock();
          const bool more = cut(bytes[slot]);
          hold.lock();
          cutting = false;
          if (more) {
            states[slot] = State::Cut;
            ++cut_count;
          } else {
            cutting_done = true;
          }
          changed.notify_all();
          continue;
        }
        if (parse_next < cut_count) {
          const size_t index = parse_next++;
          const size_t slot = index % slots;
          states[slot] = State::Parsing;
          hold.unlock();
          parse(index, slot, bytes[slot]);
          hold.lock();
          states[slot] = State::Parsed;
          changed.notify_all();
          continue;
        }
        if (cutting_done && join_next == cut_count) break;
        changed.wait(hold);
      }
    } catch (...) {
      if (!hold.owns_lock()) hold.lock();
      stop = true;
      changed.notify_all();
      throw;
    }
    stop = true;
    changed.notify_all();
  };

  const unsigned count = std::max(threads, 1u);
  base::run_jobs(count, count, [&](size_t) { work(); });
  return joined_all;
}

}  // namespace cmx::reader
