// Retron 5 save containers: a 24-byte header followed by the save's bytes,
// stored as they are or as one zlib stream.
//
// Every operation reports through a status code (retronStatus); none throws.
// Every byte block handed out through `buffer` or `destBuf` is the caller's
// and is released with std::free, also after a failed call.
// Objects share no state: distinct objects may be used from distinct threads,
// as long as they do not name the same container (they would share a work file).
#pragma once

#include <cstdint>
#include <cstdio>

#include "RetronTypes.h"

class cRetronData {
public:
    // dataFilename: the container's name; the object keeps its own copy,
    // and names its work file dataFilename + ".sav".
    explicit cRetronData(const char* dataFilename);
    ~cRetronData();
    cRetronData(const cRetronData&) = delete;
    cRetronData& operator=(const cRetronData&) = delete;

    // Loads a whole regular file of 1 to 2^31 - 1 bytes.
    // Returns true with *buffer (caller frees) and *size set; false otherwise,
    // and then *buffer is not to be used. *buffer and *size are untouched when
    // the file cannot be opened.
    static bool readFile(const char* filename, uint8_t** buffer, int32_t* size);

    // Writes srcBuf as a container under the object's name: first completely
    // into the work file, which then replaces the container.
    // Returns 0; -2 on a file failure (the work file may stay, the container
    // is untouched unless the failure came after it was deleted); -3 when the
    // compression buffer cannot be had; -5 when zlib fails to compress.
    int32_t write(const uint8_t* srcBuf, int32_t srcBufSize, bool compress);

    // As above with the bytes of the plain file srcFilename, which may be the
    // container's own name (conversion in place). Returns -2 as well when the
    // plain file cannot be loaded (an empty one cannot).
    int32_t write(const char* srcFilename, bool compress);

    // Decodes the container in dataFd (opened "rb", at its start; the caller
    // closes it). Returns 0, -1, -2, -3 or -4. On 0, *destBufSize holds the
    // plain length and *destBuf a new block. *destBuf must hold no block when
    // the call starts; the caller frees whatever it holds afterwards, also
    // after a failure. Nothing is stored when the magic or version is wrong,
    // and nothing is allocated for sizes the stream cannot hold.
    int32_t read(FILE* dataFd, uint8_t** destBuf, int32_t* destBufSize);

    // Decodes the work file when it is what an interrupted conversion of this
    // container left: a file of its own (no link) that decodes, beside no
    // container or beside the very plain bytes it wraps. Else the container.
    // Same outputs and codes; the caller receives at most one block.
    int32_t read(uint8_t** destBuf, int32_t* destBufSize);

    // Decodes as above and writes the plain bytes to destFilename, which ends
    // up holding either its old bytes or all of the new ones.
    // Returns the decoding status, or -2 when the output cannot be written.
    int32_t read(const char* destFilename);

private:
    char* fileName;
    char* workFileName;
};
