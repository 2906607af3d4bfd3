// Cutting a sheet's rows into blocks, and the threads that parse and join them in order.
#include "reader/sheet_blocks.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/parallel_jobs.h"

namespace cmx::reader {
namespace {

// The longest namespace prefix a cut recognises on a tag name; a longer one
// only means no cut there.
constexpr size_t kMaxPrefix = 64;
// Bytes left unscanned at the end of a window that more input follows, so
// that a tag name is never judged by half of it.
constexpr size_t kLookahead = 2 * kMaxPrefix;

bool ends_name(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '>' || ch == '/'; }

bool in_prefix(char ch) {
  return !ends_name(ch) && ch != '<' && ch != '"' && ch != '\'' && ch != '=' && ch != ':';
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
    const void* hit = memmem(view.data() + at, view.size() - at, local.data(), local.size());
    if (hit == nullptr) return std::string_view::npos;
    const size_t name = static_cast<size_t>(static_cast<const char*>(hit) - view.data());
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
    if (before != ' ' && before != '\t' && before != '\r' && before != '\n' && before != ':') continue;
    size_t after = at + 1;
    while (after < tag.size() && (tag[after] == ' ' || tag[after] == '\t' || tag[after] == '\r' || tag[after] == '\n')) ++after;
    if (after < tag.size() && tag[after] == '=') return true;
  }
  return false;
}

}  // namespace

bool RowBlockCutter::next(std::string& out) {
  if (ended_) return false;
  size_t taken = 0;
  while (true) {
    const std::string_view view = stream_.unread();
    const bool final = stream_.reader().window_final();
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
  bool cutting_done = false;
  bool stop = false;
  bool joined_all = true;

  // Parses the next block cut and not yet claimed; false when there is none.
  // Called with `hold` locked; unlocks it while parsing.
  auto parse_one = [&](std::unique_lock<std::mutex>& hold) {
    if (parse_next >= cut_count) return false;
    const size_t index = parse_next++;
    const size_t slot = index % slots;
    states[slot] = State::Parsing;
    hold.unlock();
    try {
      parse(index, slot, bytes[slot]);
    } catch (...) {
      hold.lock();
      stop = true;
      changed.notify_all();
      throw;
    }
    hold.lock();
    states[slot] = State::Parsed;
    changed.notify_all();
    return true;
  };

  // The one thread that cuts and joins; it parses too while the others are
  // busy, so no wait of its own depends on a thread that may never start.
  auto lead = [&] {
    std::unique_lock<std::mutex> hold(lock);
    try {
      while (!stop) {
        while (join_next < cut_count && states[join_next % slots] == State::Parsed) {
          const size_t slot = join_next % slots;
          hold.unlock();
          const bool joined = join(slot);
          bytes[slot].clear();
          hold.lock();
          states[slot] = State::Free;
          ++join_next;
          if (!joined) {
            joined_all = false;
            stop = true;
            break;
          }
        }
        if (stop) break;
        if (!cutting_done && cut_count - join_next < slots) {
          const size_t slot = cut_count % slots;
          hold.unlock();
          const bool more = cut(bytes[slot]);
          hold.lock();
          if (more) {
            states[slot] = State::Cut;
            ++cut_count;
            changed.notify_all();
          } else {
            cutting_done = true;
            changed.notify_all();
          }
          continue;
        }
        if (cutting_done && join_next == cut_count) break;
        if (!parse_one(hold)) changed.wait(hold);
      }
    } catch (...) {
      if (!hold.owns_lock()) hold.lock();
      stop = true;
      cutting_done = true;
      changed.notify_all();
      throw;
    }
    stop = true;
    cutting_done = true;
    changed.notify_all();
  };

  auto help = [&] {
    std::unique_lock<std::mutex> hold(lock);
    while (!stop) {
      if (parse_one(hold)) continue;
      if (cutting_done) break;
      changed.wait(hold);
    }
  };

  base::run_jobs(std::max(threads, 1u), std::max(threads, 1u), [&](size_t job) {
    if (job == 0) {
      lead();
    } else {
      help();
    }
  });
  return joined_all;
}

}  // namespace cmx::reader
