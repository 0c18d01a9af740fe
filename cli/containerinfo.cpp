#include "containerinfo.h"

#include <cinttypes>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "RetronFormat.h"

namespace qcli {

namespace {

// The file could not be opened, or is no file at all.
bool unopened(const quorvane::Inspection& in) {
    using quorvane::Kind;
    const Kind k = in.outcome.kind;
    return k == Kind::systemError || k == Kind::notAFile || k == Kind::notRegular || k == Kind::noName;
}

}  // namespace

std::string describeText(const quorvane::Inspection& in) {
    std::string s = in.outcome.path + ": ";
    char buf[200];
    if (unopened(in)) {
        s = in.outcome.sentence;
    } else if (!in.hasHeader) {
        s += "not a Retron 5 container";
    } else {
        const t_retronDataHdr& h = in.header;
        std::snprintf(buf, sizeof buf,
                      "version %u, %s, unpacked %" PRIu32 ", packed %" PRIu32
                      ", data offset %" PRIu32 ", crc 0x%08" PRIx32,
                      static_cast<unsigned>(h.version),
                      (h.flags & retron::kFlagCompressed) ? "compressed" : "stored",
                      h.unpackedSize, h.packedSize, h.dataOffset, h.crc);
        s += buf;
        if (in.crcMatches)
            s += "; decodes, crc matches";
        else if (in.decodes)
            s += "; decodes, crc does not match";
        else
            s += "; does not decode";
        if (in.holdsContainer)
            s += "; " + in.remark;
    }
    if (in.workFileWins)
        s += "; work file " + in.workFile + " would be read instead";
    else if (in.workFileExists)
        s += "; work file " + in.workFile + " present, does not decode";
    return s + "\n";
}

std::string describeJson(const quorvane::Inspection& in) {
    using nlohmann::json;
    json j;
    j["file"] = in.outcome.path;
    j["status"] = in.outcome.status;
    j["message"] = retronStatusMessage(in.outcome.status);
    j["container"] = in.hasHeader;
    if (in.hasHeader) {
        const t_retronDataHdr& h = in.header;
        j["version"] = h.version;
        j["flags"] = h.flags;
        j["compressed"] = (h.flags & retron::kFlagCompressed) != 0;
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
    j["crcMatches"] = in.decodes ? json(in.crcMatches) : json(nullptr);
    j["holdsContainer"] = in.holdsContainer;
    j["workFile"] = in.workFile;
    j["workFileExists"] = in.workFileExists;
    j["workFileWins"] = in.workFileWins;
    // File names need not be UTF-8; JSON must be.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace qcli
