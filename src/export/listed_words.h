// Items of a message joined as prose: "a, b and c".
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>

namespace cmx::exports {

// The items joined by commas, the last by "and"; past `most` of them, the
// first `most` and "and N more".
std::string join_listed(std::span<const std::string> items, size_t most = std::numeric_limits<size_t>::max());

}  // namespace cmx::exports
