// What the codec and the container file object both speak of: the header
// and the status codes every operation reports through.
#pragma once

#include <cstdint>

// On disk every field is little-endian, whatever the host; the codec never
// casts this structure onto file bytes.
struct t_retronDataHdr {
    uint32_t magic;         // "RTN5"
    uint16_t version;       // at most 1
    uint16_t flags;         // bit 0: payload compressed
    uint32_t unpackedSize;  // length of the plain data
    uint32_t packedSize;    // length of the zlib stream; 0 when stored
    uint32_t dataOffset;    // file offset of the payload
    uint32_t crc;           // CRC-32 of the plain data
};
static_assert(sizeof(t_retronDataHdr) == 24, "the container header is 24 bytes");

enum retronStatus : int32_t {
    RETRON_OK = 0,
    RETRON_ERR_INVALID = -1,   // not a container, or its data is damaged
    RETRON_ERR_FILE = -2,      // opening, reading, writing, positioning, deleting or renaming failed
    RETRON_ERR_MEMORY = -3,    // a buffer could not be allocated, or its announced size is 2^31 or more
    RETRON_ERR_VERSION = -4,   // container version above 1
    RETRON_ERR_COMPRESS = -5,  // zlib could not compress
};

// A short English message for a status code; never null, static storage.
const char* retronStatusMessage(int32_t status);
