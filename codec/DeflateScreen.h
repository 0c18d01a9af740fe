// A walk over a zlib stream that libdeflate has just inflated, looking for
// what libdeflate takes and zlib refuses: the reserved length and distance
// symbols (286, 287, 30, 31), more of them announced than there are, code
// lengths repeated past their end, and Huffman codes that do not fill their
// space. zlib is the reference of what reads, so such a stream goes to zlib.
#pragma once

#include <cstddef>
#include <cstdint>

namespace retron {

// False only when every block of the stream (its 2-byte zlib header first)
// is built as zlib's inflate takes it. True for anything else, including a
// stream the walk cannot follow to its end: an answer that errs errs that way.
bool zlibMayRefuse(const uint8_t* stream, size_t size);

}  // namespace retron
