// The archive records' signatures and the general-purpose flag for UTF-8
// names, as the reader and the writer both spell them.
#pragma once

#include <cstdint>

namespace cmx::opc {

inline constexpr uint32_t kLocalSignature = 0x04034b50;
inline constexpr uint32_t kCentralSignature = 0x02014b50;
inline constexpr uint32_t kEndSignature = 0x06054b50;
inline constexpr uint16_t kUtf8NameFlag = 0x0800;

}  // namespace cmx::opc
