// TextTable: a list of UTF-8 texts held in one buffer with the end of each,
// for tables of many short texts (a workbook's shared strings): a million
// one-letter items cost five megabytes, not the thirty-two a string each
// would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cmx {

// Stores its texts end to end in bytes_ and finds each one by the end offsets in ends_, a text
// beginning where the one before it stops. Reads hand out views into the buffer rather than
// copies, so appending, clearing or shrinking can leave earlier views dangling. Iterators go
// through the same indexing.
class TextTable {
 public:
  // Holds the table and an index rather than a pointer into the bytes, so growth of the buffer
  // does not invalidate it, but the table must outlive it and stay in place. Dereferencing makes a
  // view on the spot, which is why there is no pointer type.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return (*table_)[at_]; }
    std::string_view operator[](difference_type n) const { return (*table_)[at_ + n]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator was = *this;
      --at_;
      return was;
    }
    const_iterator& operator+=(difference_type n) {
      // A negative n works too: it converts to a huge unsigned value and the sum wraps round, so 5
      // plus -2 gives 3.
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      // Both sides are made signed before subtracting, so an iterator before the other gives a
      // negative distance.
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    // Comparisons look at the index alone, so they mean something only between iterators of the
    // same table.
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    friend class TextTable;
    const_iterator(const TextTable* table, size_t at) : table_(table), at_(at) {}
    const TextTable* table_ = nullptr;
    size_t at_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;
  using size_type = size_t;

  TextTable() = default;
  TextTable(std::initializer_list<std::string_view> texts) {
    for (const std::string_view text : texts) push_back(text);
  }
  explicit TextTable(const std::vector<std::string>& texts) {
    reserve(texts.size());
    for (const std::string& text : texts) push_back(text);
  }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t at) const {
    // For "ab", "" and "c" the ends are 2, 2 and 3: item 1 runs from 2 to 2 and is empty, item 2
    // from 2 to 3. The index is not checked and must be below size().
    const uint32_t begin = at == 0 ? 0 : ends_[at - 1];
    return std::string_view(bytes_.data() + begin, ends_[at] - begin);
  }
  // Needs a table that is not empty, since size() - 1 would wrap round.
  std::string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  void push_back(std::string_view text) {
    // A package inflates to far less than 4 GiB, so 32-bit ends suffice.
    if (text.size() > UINT32_MAX - bytes_.size()) throw std::length_error("a text table of 4 GiB or more");
    bytes_.append(text);
    // The end is taken after the append, so it covers the new text, and the check above guarantees
    // that it fits in 32 bits.
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  }
  void reserve(size_t texts, size_t bytes = 0) {
    ends_.reserve(texts);
    // Zero stands for an unknown byte total and leaves the buffer's room as it is.
    if (bytes > 0) bytes_.reserve(bytes);
  }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  // Gives back the room reserved beyond what the texts take.
  void shrink_to_fit() {
    bytes_.shrink_to_fit();
    ends_.shrink_to_fit();
  }

  // The same texts in the same order.
  friend bool operator==(const TextTable&, const TextTable&) = default;
  friend bool operator==(const TextTable& table, const std::vector<std::string>& texts) {
    if (table.size() != texts.size()) return false;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (table[i] != texts[i]) return false;
    }
    return true;
  }

 private:
  std::string bytes_;
  // Offsets never decrease, and the last one equals the length of bytes_.
  std::vector<uint32_t> ends_;
};

}  // namespace cmx
