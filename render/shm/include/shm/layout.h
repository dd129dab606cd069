// The shared-memory decoder interface, byte for byte (little-endian, the server's 32-bit
// layout): the control block "<name>_Ctl" of 256 slots and each slot's data mapping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shmdec {

// POSIX names of the shared objects: "/VYSHM&" + the name.
inline constexpr const char* kObjectPrefix = "/VYSHM&";
inline constexpr const char* kControlSuffix = "_Ctl";

inline constexpr int kSlots = 256;
inline constexpr std::size_t kSlotSize = 296;
inline constexpr std::size_t kControlSize = kSlots * kSlotSize;  // 75776

// Slot fields.
inline constexpr std::size_t kSlotInUse = 0;         // u8, set by the client that claimed it
inline constexpr std::size_t kSlotHwAccel = 8;       // u32
inline constexpr std::size_t kSlotWidth = 12;        // u32, 0 sent as 1920
inline constexpr std::size_t kSlotHeight = 16;       // u32, 0 sent as 1088
inline constexpr std::size_t kSlotClientCount = 20;  // i32, written by the client after the input
inline constexpr std::size_t kSlotServerCount = 24;  // i32, written by the server after the result
inline constexpr std::size_t kSlotResult = 28;       // i32, 0 success (server)
inline constexpr std::size_t kSlotDataSize = 32;     // u32, size of the data mapping (server)
inline constexpr std::size_t kSlotDataName = 40;     // 256 bytes, name of the data mapping (server)
inline constexpr std::size_t kNameSize = 256;

// Data mapping fields.
inline constexpr std::size_t kDataResult = 0;        // 32-byte result record
inline constexpr std::size_t kDataInputLength = 4;   // u32, written by the client
inline constexpr std::size_t kDataPicture = 32;      // picture descriptor
inline constexpr std::size_t kPicFormat = 32;        // u32: 0 NV12, 1 I420
inline constexpr std::size_t kPicWidth = 32 + 24;    // u16
inline constexpr std::size_t kPicHeight = 32 + 26;   // u16
inline constexpr std::size_t kPicStride = 32 + 30;   // u16, of the Y plane (chroma: half for I420)
inline constexpr std::size_t kDataCapacity = 64;     // u32, room for input
inline constexpr std::size_t kDataInputOffset = 68;  // u32
inline constexpr std::size_t kDataOffsetY = 76;      // u32
inline constexpr std::size_t kDataOffsetU = 80;      // u32
inline constexpr std::size_t kDataOffsetV = 84;      // u32

// Sizes a data mapping may have.
inline constexpr std::uint32_t kMinDataSize = 88;
inline constexpr std::uint32_t kMaxDataSize = 256u << 20;

}  // namespace shmdec
