// Hash maps and sets: abseil's flat tables, grown so that running out of
// memory leaves them whole. Abseil 20220623 (Debian 12) records a table's
// new capacity before it allocates the new slots, so a growth whose
// allocation fails leaves a table that cannot even be destroyed. Every
// growth is therefore done here first: a table sized when it is constructed
// (which either completes or never existed), the elements moved over
// without allocating, and the two swapped. The wrapped table then never has
// to grow by itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace cmx {
namespace hash_tables_internal {

// Whether insert's arguments are a range of iterators (not a hint and a
// value).
template <typename Value, typename... Args>
struct IsRange : std::false_type {};
template <typename Value, typename A, typename B>
struct IsRange<Value, A, B>
    : std::bool_constant<std::is_same_v<std::decay_t<A>, std::decay_t<B>> && !std::is_same_v<std::decay_t<A>, Value> &&
                         requires { typename std::iterator_traits<std::decay_t<A>>::iterator_category; }> {};

template <typename Table>
class SafeGrowth : public Table {
 public:
  using typename Table::const_iterator;
  using typename Table::iterator;
  using typename Table::size_type;
  using typename Table::value_type;

  using Table::Table;
  SafeGrowth() = default;
  SafeGrowth(const SafeGrowth& other)
      : Table(bucket_count_for(other.size()), other.hash_function(), other.key_eq(), other.get_allocator()) {
    for (const value_type& value : other) Table::insert(value);
  }
  SafeGrowth(SafeGrowth&&) noexcept = default;
  SafeGrowth& operator=(const SafeGrowth& other) {
    if (this != &other) {
      SafeGrowth copy(other);
      Table::swap(copy);
    }
    return *this;
  }
  SafeGrowth& operator=(SafeGrowth&&) noexcept = default;

  template <typename... Args>
  auto insert(Args&&... args) -> decltype(Table::insert(std::forward<Args>(args)...)) {
    if constexpr (IsRange<value_type, Args...>::value) {
      insert_range(std::forward<Args>(args)...);
    } else {
      make_room_for_args(args...);
      return Table::insert(std::forward<Args>(args)...);
    }
  }
  auto insert(const value_type& value) {
    make_room_for(key_of(value));
    return Table::insert(value);
  }
  auto insert(value_type&& value) {
    make_room_for(key_of(value));
    return Table::insert(std::move(value));
  }
  void insert(std::initializer_list<value_type> values) {
    make_room(values.size());
    Table::insert(values);
  }
  template <typename... Args>
  auto emplace(Args&&... args) -> decltype(Table::emplace(std::forward<Args>(args)...)) {
    make_room_for_args(args...);
    return Table::emplace(std::forward<Args>(args)...);
  }
  template <typename... Args>
  auto emplace_hint(Args&&... args) -> decltype(Table::emplace_hint(std::forward<Args>(args)...)) {
    make_room(1);
    return Table::emplace_hint(std::forward<Args>(args)...);
  }
  // Maps only: `Map` defers the lookup to a call.
  template <typename Map = Table, typename Key, typename... Args>
  auto try_emplace(Key&& key, Args&&... args)
      -> decltype(std::declval<Map&>().try_emplace(std::forward<Key>(key), std::forward<Args>(args)...)) {
    make_room_for(key);
    return Table::try_emplace(std::forward<Key>(key), std::forward<Args>(args)...);
  }
  // A key written as a braced list.
  template <typename Map = Table, typename... Args>
  auto try_emplace(typename Map::key_type&& key, Args&&... args)
      -> decltype(std::declval<Map&>().try_emplace(std::move(key), std::forward<Args>(args)...)) {
    make_room_for(key);
    return Table::try_emplace(std::move(key), std::forward<Args>(args)...);
  }
  template <typename Map = Table, typename Key, typename... Args>
  auto insert_or_assign(Key&& key, Args&&... args)
      -> decltype(std::declval<Map&>().insert_or_assign(std::forward<Key>(key), std::forward<Args>(args)...)) {
    make_room_for(key);
    return Table::insert_or_assign(std::forward<Key>(key), std::forward<Args>(args)...);
  }
  template <typename Key, typename Map = Table>
  auto operator[](Key&& key) -> decltype(std::declval<Map&>()[std::forward<Key>(key)]) {
    make_room_for(key);
    return Table::operator[](std::forward<Key>(key));
  }
  template <typename Other>
  void merge(Other&& other) {
    make_room(other.size());
    Table::merge(std::forward<Other>(other));
  }
  void reserve(size_type count) { make_room(count > Table::size() ? count - Table::size() : 0); }

 private:
  template <typename It>
  void insert_range(It first, It last) {
    using Category = typename std::iterator_traits<It>::iterator_category;
    if constexpr (std::is_base_of_v<std::forward_iterator_tag, Category>) {
      make_room(static_cast<size_t>(std::distance(first, last)));
      Table::insert(first, last);
    } else {
      for (; first != last; ++first) insert(*first);
    }
  }

  // A capacity under which `count` elements stay below 25/32 of the slots.
  // Abseil itself grows past 7/8, and with tombstones may grow from 25/32
  // on: a table kept below that never grows by itself.
  static size_t bucket_count_for(size_t count) { return count == 0 ? 0 : count * 32 / 25 + 1; }

  static bool needs_growth(size_t count, size_t capacity) {
    if (capacity == 0) return count > 0;
    // A table of one group holds no tombstones and fills up to 7/8.
    if (capacity < 8) return count > (capacity == 7 ? 6 : capacity);
    return count * 32 > capacity * 25;
  }

  void make_room(size_t extra) {
    const size_t wanted = Table::size() + extra;
    if (!needs_growth(wanted, Table::capacity())) return;
    regrow(std::max(Table::capacity() * 2 + 1, bucket_count_for(wanted)));
  }
  // Room for one element under `key`, unless the table holds it already: a
  // key found is answered where it stands, as the table itself would, so
  // that asking for it moves no element (other threads may be reading the
  // table meanwhile). The search is made only when the table is full.
  template <typename Key>
  void make_room_for(const Key& key) {
    if (needs_growth(Table::size() + 1, Table::capacity()) && !Table::contains(key)) make_room(1);
  }
  // Room for what one insert or emplace of `args` adds: none where they
  // name a key held, as one value (a map's entry, of whatever pair type)
  // or a map's key and what to build its value from.
  template <typename... Args>
  void make_room_for_args(const Args&... args) {
    constexpr bool map = requires { typename Table::mapped_type; };
    if constexpr (sizeof...(Args) == 1) {
      make_room_for_one(args...);
    } else if constexpr (map && sizeof...(Args) == 2) {
      make_room_for_key(std::get<0>(std::tie(args...)));
    } else {
      make_room(1);
    }
  }
  template <typename Arg>
  void make_room_for_one(const Arg& arg) {
    if constexpr (requires { typename Table::mapped_type; }) {
      if constexpr (requires { arg.first; }) {
        make_room_for_key(arg.first);
      } else {
        make_room(1);
      }
    } else {
      make_room_for_key(arg);
    }
  }
  // The key's own search where it is of the table's key type; else room.
  template <typename Key>
  void make_room_for_key(const Key& key) {
    if constexpr (std::is_same_v<std::decay_t<Key>, typename Table::key_type>) {
      make_room_for(key);
    } else {
      make_room(1);
    }
  }
  static const auto& key_of(const value_type& value) {
    if constexpr (requires { typename Table::mapped_type; }) {
      return value.first;
    } else {
      return value;
    }
  }

  // Moves every element into a table of `bucket_count` slots and keeps it.
  // Only the constructor allocates; extracting and inserting nodes moves.
  void regrow(size_t bucket_count) {
    SafeGrowth fresh(bucket_count, Table::hash_function(), Table::key_eq(), Table::get_allocator());
    for (auto it = Table::begin(); it != Table::end();) fresh.Table::insert(Table::extract(it++));
    Table::swap(fresh);
  }
};

}  // namespace hash_tables_internal

template <typename K, typename V, typename Hash = absl::container_internal::hash_default_hash<K>,
          typename Eq = absl::container_internal::hash_default_eq<K>,
          typename Alloc = std::allocator<std::pair<const K, V>>>
using FlatHashMap = hash_tables_internal::SafeGrowth<absl::flat_hash_map<K, V, Hash, Eq, Alloc>>;

template <typename K, typename Hash = absl::container_internal::hash_default_hash<K>,
          typename Eq = absl::container_internal::hash_default_eq<K>, typename Alloc = std::allocator<K>>
using FlatHashSet = hash_tables_internal::SafeGrowth<absl::flat_hash_set<K, Hash, Eq, Alloc>>;

}  // namespace cmx
