/*
 * Turns one quorvane::Inspection into a single line of JSON for scripts. The keys are the same
 * whatever was found: a value that is not known is null rather than left out. The json object
 * sorts its keys, so the order of the assignments does not show in the output.
 */
#include "containerinfo.h"

#include <nlohmann/json.hpp>

#include "Sentences.h"

namespace qcli {

std::string describeJson(const quorvane::Inspection& in) {
    using nlohmann::json;
    json j;
    j["file"] = in.outcome.path;
    j["status"] = in.outcome.status;
    j["message"] = quorvane::statusMessage(in.outcome.status);
    j["container"] = in.hasHeader;
    if (in.hasHeader) {
        const quorvane::ContainerHeader& h = in.header;
        j["version"] = h.version;
        j["flags"] = h.flags;
        j["compressed"] = quorvane::payloadCompressed(in);
        j["unpackedSize"] = h.unpackedSize;
        j["packedSize"] = h.packedSize;
        j["dataOffset"] = h.dataOffset;
        j["crc"] = h.crc;
    } else {
        for (const char* k : {"version", "flags", "compressed", "unpackedSize", "packedSize",
                              "dataOffset", "crc"})
            j[k] = nullptr;
    }
    j["decodes"] = in.decodes;
    // A CRC can only be judged on data that decodes; null keeps "not known" apart from a mismatch.
    j["crcMatches"] = in.decodes ? json(in.crcMatches) : json(nullptr);
    j["holdsContainer"] = in.holdsContainer;
    j["workFile"] = in.workFile;
    j["workFileExists"] = in.workFileExists;
    j["workFileWins"] = in.workFileWins;
    j["layout"] = in.layout.empty() ? json(nullptr) : json(in.layout);
    // File names need not be UTF-8; JSON must be.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace qcli
