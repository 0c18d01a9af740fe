#include "containerinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "RetronFormat.h"

namespace qcli {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The codec refuses what is not a regular file; say which it is instead.
File openRegular(const std::string& path, std::string& why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        why = "is a directory";
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return nullptr;
    }
    File f(std::fopen(path.c_str(), "rb"));
    if (!f)
        why = std::strerror(errno);
    return f;
}

int32_t decodeStream(cRetronData& codec, FILE* f) {
    uint8_t* block = nullptr;
    int32_t length = 0;
    const int32_t status = codec.read(f, &block, &length);
    std::free(block);
    return status;
}

// The codec says -1 both for a payload that does not inflate and for a CRC
// that does not match; for a report the two are worth telling apart.
bool inflatesToSize(FILE* f, const t_retronDataHdr& h) {
    if (std::fseek(f, static_cast<long>(h.dataOffset), SEEK_SET) != 0)
        return false;
    std::unique_ptr<uint8_t[]> packed(new uint8_t[h.packedSize + 1]);
    if (std::fread(packed.get(), 1, h.packedSize, f) != h.packedSize)
        return false;
    std::unique_ptr<uint8_t[]> plain(new uint8_t[static_cast<size_t>(h.unpackedSize) + 1]);
    uLongf length = static_cast<uLongf>(h.unpackedSize) + 1;
    return uncompress(plain.get(), &length, packed.get(), h.packedSize) == Z_OK &&
           length == h.unpackedSize;
}

}  // namespace

Inspection inspect(const std::string& path) {
    Inspection in;
    in.file = path;
    in.workFile = path + ".sav";
    cRetronData codec(path.c_str());

    struct stat st;
    in.workFileExists = lstat(in.workFile.c_str(), &st) == 0;
    if (in.workFileExists) {
        std::string ignored;
        if (File w = openRegular(in.workFile, ignored))
            in.workFileWins = decodeStream(codec, w.get()) == RETRON_OK;
    }

    File f = openRegular(path, in.openError);
    if (!f) {
        in.status = RETRON_ERR_FILE;
        in.why = in.openError;
        return in;
    }
    uint8_t raw[retron::kHeaderSize];
    if (std::fread(raw, 1, sizeof raw, f.get()) == sizeof raw &&
        retron::getLe32(raw + retron::kOffMagic) == retron::kMagic) {
        in.hasHeader = true;
        in.header = retron::decodeHeader(raw);
    }
    std::rewind(f.get());
    in.status = decodeStream(codec, f.get());

    if (in.status == RETRON_OK) {
        in.decodes = in.crcKnown = in.crcMatches = true;
    } else if (in.status == RETRON_ERR_INVALID && in.hasHeader) {
        // Past the header checks, -1 means the payload or its CRC is wrong.
        const bool compressed = (in.header.flags & retron::kFlagCompressed) != 0;
        in.decodes = !compressed || inflatesToSize(f.get(), in.header);
        in.crcKnown = in.decodes;
        in.crcMatches = false;
    } else if (in.status == RETRON_ERR_FILE) {
        in.why = in.hasHeader ? "payload cut short or out of place"
                              : "shorter than a container header";
    }
    return in;
}

std::string describeText(const Inspection& in) {
    std::string s = in.file + ": ";
    char buf[200];
    if (!in.openError.empty()) {
        s += "cannot be opened (" + in.openError + ")";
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
        if (in.status == RETRON_OK)
            s += "; decodes, crc matches";
        else if (in.crcKnown)
            s += "; decodes, crc does not match";
        else
            s += "; does not decode";
    }
    if (in.workFileWins)
        s += "; work file " + in.workFile + " would be read instead";
    else if (in.workFileExists)
        s += "; work file " + in.workFile + " present, does not decode";
    return s + "\n";
}

std::string describeJson(const Inspection& in) {
    using nlohmann::json;
    json j;
    j["file"] = in.file;
    j["status"] = in.status;
    j["message"] = retronStatusMessage(in.status);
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
    j["crcMatches"] = in.crcKnown ? json(in.crcMatches) : json(nullptr);
    j["workFile"] = in.workFile;
    j["workFileExists"] = in.workFileExists;
    j["workFileWins"] = in.workFileWins;
    // File names need not be UTF-8; JSON must be.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace qcli
