// The container layout, told once: field offsets, constants, and the
// little-endian packing of the header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RetronTypes.h"

namespace retron {

constexpr uint32_t kMagic = 0x354E5452;  // "RTN5" read little-endian
constexpr uint16_t kVersion = 1;
constexpr uint16_t kFlagCompressed = 0x0001;
constexpr size_t kHeaderSize = 24;
constexpr uint32_t kSizeLimit = 0x80000000u;  // sizes are held in signed 32 bits
constexpr char kMagicText[] = "RTN5";         // the magic as it stands in the file
// A container's work file is its name with this appended, in its folder.
constexpr char kWorkSuffix[] = ".sav";

constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersion = 4;
constexpr size_t kOffFlags = 6;
constexpr size_t kOffUnpackedSize = 8;
constexpr size_t kOffPackedSize = 12;
constexpr size_t kOffDataOffset = 16;
constexpr size_t kOffCrc = 20;

inline uint16_t getLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t getLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void putLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void encodeHeader(const t_retronDataHdr& h, uint8_t out[kHeaderSize]) {
    putLe32(out + kOffMagic, h.magic);
    putLe16(out + kOffVersion, h.version);
    putLe16(out + kOffFlags, h.flags);
    putLe32(out + kOffUnpackedSize, h.unpackedSize);
    putLe32(out + kOffPackedSize, h.packedSize);
    putLe32(out + kOffDataOffset, h.dataOffset);
    putLe32(out + kOffCrc, h.crc);
}

inline t_retronDataHdr decodeHeader(const uint8_t in[kHeaderSize]) {
    t_retronDataHdr h{};
    h.magic = getLe32(in + kOffMagic);
    h.version = getLe16(in + kOffVersion);
    h.flags = getLe16(in + kOffFlags);
    h.unpackedSize = getLe32(in + kOffUnpackedSize);
    h.packedSize = getLe32(in + kOffPackedSize);
    h.dataOffset = getLe32(in + kOffDataOffset);
    h.crc = getLe32(in + kOffCrc);
    return h;
}

}  // namespace retron
