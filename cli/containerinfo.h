// What `info` tells about one container file.
#pragma once

#include <cstdint>
#include <string>

#include "RetronData.h"

namespace qcli {

struct Inspection {
    std::string file;
    bool hasHeader = false;  // 24 bytes that start with the magic
    t_retronDataHdr header{};
    int32_t status = RETRON_ERR_FILE;  // the codec's decoding status for the file itself
    std::string openError;             // why the file could not be opened, when it could not
    std::string why;                   // a word on a failed status, when the status is vague
    bool decodes = false;              // the payload inflates (or is stored) to unpackedSize bytes
    bool crcKnown = false;             // the CRC could be checked
    bool crcMatches = false;
    std::string workFile;
    bool workFileExists = false;
    bool workFileWins = false;         // a read would take the work file instead
};

Inspection inspect(const std::string& path);

std::string describeText(const Inspection& in);
std::string describeJson(const Inspection& in);  // one line, with its newline

}  // namespace qcli
