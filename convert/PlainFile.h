// What the layer learns of a plain file before or after it is converted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "RetronCore.h"
#include "Result.h"

namespace quorvane {

// How opening a file for reading failed (platform::openForReading's error).
Result openFailure(Role file, int error);

// Loads a whole regular file of 1 to 2^31 - 1 bytes (role source).
Result loadFile(const std::string& name, retron::Sink& sink);

// Whether the file `name` holds exactly the plain bytes `header` announces
// (its size and CRC-32): the save an interrupted conversion was wrapping.
// When it could not be opened or read, *error (if given) says why.
bool holdsPlainOf(const std::string& name, const t_retronDataHdr& header, int* error = nullptr);

// What a look at a plain file learns before it is converted: the header its
// container starts with and whether it starts like a container.
struct Scan {
    t_retronDataHdr header{};
    bool startsWithMagic = false;
};
// Looks at the regular file f (open, at its start): its size, 1 to 2^31 - 1
// bytes as the system tells it (role source), and its first bytes. Leaves f
// at its start.
Result lookAtPlain(FILE* f, bool compress, Scan* scan);

// The CRC-32 of the whole stream f from its start (role source); leaves it
// at its start.
Result crcOfStream(FILE* f, uint32_t* crc);

}  // namespace quorvane
