// The operations the fault suites interrupt, and what "nothing lost" means
// for each: files in one scoped directory, the bytes that must stay
// obtainable, and what each status promises about the files left behind.
// The crash-point and disk-full drivers share this table.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Conversion.h"
#include "RetronData.h"
#include "fake_files.h"
#include "temp_dir.h"
#include "test_data.h"
#include "zlib_reference.h"

namespace faulttest {

namespace fs = std::filesystem;
using namespace quorvanetest;

// Every point of the tables runs in process against the fake; the real
// process under the shim, and the real full disk, try a sample of them, to
// show that the real seam behaves as the fake does. QUORVANE_FAULTS_EVERY_POINT
// set: every point there too.
inline bool everyPoint() {
    const char* all = std::getenv("QUORVANE_FAULTS_EVERY_POINT");
    return all != nullptr && *all != '\0' && *all != '0';
}
// One point in this many is tried in a real process.
constexpr long kRealSample = 7;

// The fake the scenarios' files are in, while a test runs them in process
// (installed as the file system too); none: the real files.
inline FakeFiles*& inFake() {
    static FakeFiles* fake = nullptr;
    return fake;
}

inline bool present(const std::string& path) {
    return inFake() != nullptr ? inFake()->exists(path) : quorvanetest::present(path);
}

inline std::vector<std::string> entriesOf(const std::string& dir) {
    return inFake() != nullptr ? inFake()->entries(dir) : quorvanetest::entriesOf(dir);
}

// Every name under `dir`, at any depth.
inline std::vector<std::string> namesUnder(const std::string& dir) {
    std::vector<std::string> names;
    if (inFake() == nullptr) {
        for (const auto& e : fs::recursive_directory_iterator(dir))
            names.push_back(e.path().filename().string());
        return names;
    }
    for (const auto& name : inFake()->entries(dir)) {
        names.push_back(name);
        for (const auto& below : namesUnder(dir + "/" + name))
            names.push_back(below);
    }
    return names;
}

inline void makeFolders(const std::string& dir) {
    if (inFake() != nullptr)
        inFake()->makeFolder(dir);
    else
        fs::create_directories(dir);
}

inline void removeAll(const std::string& path) {
    std::error_code ec;
    if (inFake() != nullptr)
        inFake()->removeAll(path);
    else
        fs::remove_all(path, ec);
}

// ---- data ---------------------------------------------------------------------

// Erased and cleared runs of up to 2 KiB: the published crash-point and
// disk-full figures were counted on saves made so.
constexpr uint32_t kLongestRun = 2048;

// A container as the writer lays it out, built here with zlib alone.
inline Bytes containerOf(const Bytes& plain, bool compress) {
    return compress ? compressedOf(plain) : storedContainer(plain);
}

// The bytes every scenario works with.
struct Data {
    Bytes plain;        // the save being converted or exported
    Bytes older;        // an earlier save, already in a container
    Bytes oldDest;      // what an export's destination held before
    Bytes packed;       // plain's compressed container
    Bytes stored;       // plain's stored container
    Bytes olderPacked;  // older's compressed container
};

inline Data makeData(size_t saveLikeBytes, size_t randomBytesCount, uint32_t seed) {
    Data d;
    d.plain = concat(saveLike(saveLikeBytes, seed, kLongestRun), randomBytes(randomBytesCount, seed + 1));
    d.older = concat(randomBytes(randomBytesCount / 2 + 100, seed + 2), saveLike(saveLikeBytes / 2, seed + 3, kLongestRun));
    // Longer than the plain bytes, so a tail left behind would show.
    d.oldDest = randomBytes(d.plain.size() + 5000, seed + 4);
    d.packed = containerOf(d.plain, true);
    d.stored = containerOf(d.plain, false);
    d.olderPacked = containerOf(d.older, true);
    return d;
}

// ---- files ----------------------------------------------------------------------

// The bytes of a regular file; nothing when the name is absent or no such file.
inline std::optional<Bytes> fileBytes(const std::string& path) {
    if (inFake() != nullptr)
        return inFake()->bytes(path);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return std::nullopt;
    Bytes out(static_cast<size_t>(st.st_size));
    const size_t got = out.empty() ? 0 : std::fread(out.data(), 1, out.size(), f);
    std::fclose(f);
    if (got != out.size())
        return std::nullopt;
    return out;
}

inline bool putFile(const std::string& path, const Bytes& data) {
    if (inFake() != nullptr) {
        inFake()->put(path, data);
        return true;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = data.empty() || std::fwrite(data.data(), data.size(), 1, f) == 1;
    return std::fclose(f) == 0 && ok;
}

// The export's temporaries: a name no reader ever opens.
inline bool isTemporaryName(const std::string& name) {
    static const std::regex pattern(R"(\.quorvane-[a-z0-5]{10}\.tmp)");
    return std::regex_match(name, pattern);
}

inline void emptyDirectory(const std::string& dir) {
    for (const auto& name : entriesOf(dir))
        removeAll(dir + "/" + name);
}

// What the next run's reader makes of a container name.
struct Decoded {
    int32_t status = 0;
    Bytes data;
};

inline Decoded decode(const std::string& name) {
    cRetronData codec(name.c_str());
    uint8_t* block = nullptr;
    int32_t size = 0;
    Decoded d;
    d.status = codec.read(&block, &size);
    if (d.status == RETRON_OK && block != nullptr)
        d.data.assign(block, block + size);
    std::free(block);
    return d;
}

inline std::string show(const std::optional<Bytes>& b) {
    return b ? std::to_string(b->size()) + " bytes of something else" : "no file";
}

// ---- the scenarios ----------------------------------------------------------------

// write and exportTo are cRetronData's; convert is the layer's write in place,
// blank the layer's new container of a blank save.
// convertGba is the layer's write in place of a GBA save laid out as the
// console keeps it.
enum class Op { write, exportTo, convert, blank, convertGba, readOut };

// The blank every blank scenario writes: as long as the save, all 0xFF.
constexpr uint8_t kBlankFill = 0xFF;
inline Bytes blankOf(const Data& d) {
    return containerOf(Bytes(d.plain.size(), kBlankFill), true);
}

// The layer's blank as a status.
inline int32_t blankStatus(const std::string& out, const Data& d) {
    const quorvane::Outcome o =
        quorvane::writeBlank(out, quorvane::PlainSize{static_cast<uint32_t>(d.plain.size()), kBlankFill});
    return o.ok() ? RETRON_OK : o.status;
}

struct Scenario {
    const char* name;
    Op op;
    const char* target;  // the codec object's name
    const char* other;   // write: the plain file; export: the destination
    bool compress;
    std::vector<const char*> mayRemain;  // entries allowed afterwards (temporaries aside)
    std::function<void(const std::string& dir, const Data&)> setup;
    // What was lost, judged from the files alone; empty when nothing was.
    std::function<std::string(const std::string& dir, const Data&)> lost;
    // What the status promises about the files; empty when the promise holds.
    std::function<std::string(const std::string& dir, const Data&, int32_t status)> promise;
    // What a later export without faults returns, given the files as they
    // are now, and what the destination then holds.
    std::function<std::pair<int32_t, Bytes>(const std::string& dir, const Data&)> nextExport;
};

inline std::string inPlaceLost(const std::string& dir, const Data& data) {
    const std::string name = dir + "/game.srm";
    const Decoded d = decode(name);
    if (d.status == RETRON_OK && d.data != data.plain)
        return "the reader trusts bytes that are not the save";
    if (fileBytes(name) == data.plain || d.status == RETRON_OK)
        return "";
    return "the plain bytes are gone (reader status " + std::to_string(d.status) + ")";
}

// A work file beside a save told done: none, or an empty one whose removal
// failed, which the next conversion takes for its own and removes.
inline bool workFileWithBytes(const std::string& path) {
    const auto bytes = fileBytes(path);
    return present(path) && !(bytes && bytes->empty());
}

inline std::string inPlacePromise(const std::string& dir, const Data& data, int32_t status, bool compress) {
    if (status == RETRON_ERR_FILE)
        return "";
    if (status != RETRON_OK)
        return "status " + std::to_string(status) + " is not one a write gives for a file fault";
    if (workFileWithBytes(dir + "/game.srm.sav"))
        return "status 0 with the work file still there";
    if (fileBytes(dir + "/game.srm") != (compress ? data.packed : data.stored))
        return "status 0 but the target is not the container of the save";
    return "";
}

inline std::string exportPromise(const std::optional<Bytes>& dest, const Bytes& onSuccess,
                                 const std::optional<Bytes>& onFailure, int32_t status) {
    if (status == RETRON_OK)
        return dest == onSuccess ? "" : "status 0 but the destination is not the plain bytes";
    if (status == RETRON_ERR_FILE)
        return dest == onFailure ? "" : "status -2 but the destination changed";
    return "status " + std::to_string(status) + " is not one an export gives for a file fault";
}

inline std::pair<int32_t, Bytes> exportGivesPlain(const std::string&, const Data& d) {
    return {RETRON_OK, d.plain};
}

// The layer's write in place as a status: a container left alone counts as
// done, since a finished earlier run is what leaves one.
inline int32_t convertStatus(const std::string& target, bool compress) {
    quorvane::WriteOptions options;
    options.compress = compress;
    const quorvane::Outcome o = quorvane::writeInPlace(target, options);
    if (o.ok() || o.kind == quorvane::Kind::alreadyContainer)
        return RETRON_OK;
    return o.status != RETRON_OK ? o.status : RETRON_ERR_INVALID;
}

// An emulator's 512-byte GBA EEPROM save, and the buffer the console keeps
// it in: 0x22000 bytes of 0xFF with the save at 0x20000, built here by hand.
// Small, so that the byte-by-byte disk-full table stays short.
inline Bytes gbaSaveOf(const Data& d) {
    Bytes save(d.plain.begin(), d.plain.begin() + static_cast<long>(std::min<size_t>(512, d.plain.size())));
    save.resize(512, 0x5A);
    return save;
}
inline Bytes gbaBufferOf(const Data& d) {
    Bytes buffer(0x22000, 0xFF);
    const Bytes save = gbaSaveOf(d);
    std::copy(save.begin(), save.end(), buffer.begin() + 0x20000);
    return buffer;
}

// The size of the one file the operation writes: the work file or the
// export's temporary. The full-disk tables give room around it.
inline size_t bytesWritten(const Scenario& s, const Data& d) {
    if (s.op == Op::exportTo || s.op == Op::readOut)
        return d.plain.size();
    if (s.op == Op::blank)
        return blankOf(d).size();
    if (s.op == Op::convertGba)
        return containerOf(gbaBufferOf(d), true).size();
    return (s.compress ? d.packed : d.stored).size();
}

inline int32_t convertGbaStatus(const std::string& target) {
    quorvane::WriteOptions options;
    options.layout.system = quorvane::System::gba;
    const quorvane::Outcome o = quorvane::writeInPlace(target, options);
    if (o.ok() || o.kind == quorvane::Kind::alreadyContainer)
        return RETRON_OK;
    return o.status != RETRON_OK ? o.status : RETRON_ERR_INVALID;
}

// Whatever a conversion left behind, the next one finishes it.
inline std::pair<int32_t, Bytes> convertedAfterAll(const Data& d, bool compress) {
    return {RETRON_OK, compress ? d.packed : d.stored};
}

// A container read out over an older file: the old bytes or all of the
// new, never a mix.
inline Scenario overAnOldFile(const char* name, Op op) {
    return {name, op, "game.srm", "out.bin", true, {"game.srm", "out.bin"},
            [](const std::string& dir, const Data& d) {
                putFile(dir + "/game.srm", d.packed);
                putFile(dir + "/out.bin", d.oldDest);
            },
            [](const std::string& dir, const Data& d) -> std::string {
                if (fileBytes(dir + "/game.srm") != d.packed)
                    return "the container changed";
                const auto out = fileBytes(dir + "/out.bin");
                if (out != d.oldDest && out != d.plain)
                    return "the destination holds " + show(out) + ", neither old nor new";
                return "";
            },
            [](const std::string& dir, const Data& d, int32_t s) {
                return exportPromise(fileBytes(dir + "/out.bin"), d.plain, d.oldDest, s);
            },
            exportGivesPlain};
}

inline const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"in-place conversion, compressed", Op::write, "game.srm", "game.srm", true, {"game.srm", "game.srm.sav"},
         [](const std::string& dir, const Data& d) { putFile(dir + "/game.srm", d.plain); },
         inPlaceLost,
         [](const std::string& dir, const Data& d, int32_t s) { return inPlacePromise(dir, d, s, true); },
         nullptr},
        {"in-place conversion, stored", Op::write, "game.srm", "game.srm", false, {"game.srm", "game.srm.sav"},
         [](const std::string& dir, const Data& d) { putFile(dir + "/game.srm", d.plain); },
         inPlaceLost,
         [](const std::string& dir, const Data& d, int32_t s) { return inPlacePromise(dir, d, s, false); },
         nullptr},
        // The reader must fall back to the old container past a broken work file.
        {"new save over an old container", Op::write, "game.srm", "new.bin", true,
         {"game.srm", "game.srm.sav", "new.bin"},
         [](const std::string& dir, const Data& d) {
             putFile(dir + "/game.srm", d.olderPacked);
             putFile(dir + "/new.bin", d.plain);
         },
         [](const std::string& dir, const Data& d) -> std::string {
             if (fileBytes(dir + "/new.bin") != d.plain)
                 return "the plain source changed";
             const Decoded r = decode(dir + "/game.srm");
             if (r.status != RETRON_OK)
                 return "no save reads back (status " + std::to_string(r.status) + ")";
             if (r.data != d.plain && r.data != d.older)
                 return "the reader returns neither the old nor the new save";
             return "";
         },
         [](const std::string& dir, const Data& d, int32_t s) -> std::string {
             if (s == RETRON_ERR_FILE)
                 return "";
             if (s != RETRON_OK)
                 return "status " + std::to_string(s) + " is not one a write gives for a file fault";
             if (workFileWithBytes(dir + "/game.srm.sav"))
                 return "status 0 with the work file still there";
             return decode(dir + "/game.srm").data == d.plain ? "" : "status 0 but the old save reads back";
         },
         nullptr},
        {"layer: conversion in place, compressed", Op::convert, "game.srm", "game.srm", true,
         {"game.srm", "game.srm.sav"},
         [](const std::string& dir, const Data& d) { putFile(dir + "/game.srm", d.plain); },
         inPlaceLost,
         [](const std::string& dir, const Data& d, int32_t s) { return inPlacePromise(dir, d, s, true); },
         [](const std::string&, const Data& d) { return convertedAfterAll(d, true); }},
        {"layer: conversion in place, stored", Op::convert, "game.srm", "game.srm", false,
         {"game.srm", "game.srm.sav"},
         [](const std::string& dir, const Data& d) { putFile(dir + "/game.srm", d.plain); },
         inPlaceLost,
         [](const std::string& dir, const Data& d, int32_t s) { return inPlacePromise(dir, d, s, false); },
         [](const std::string&, const Data& d) { return convertedAfterAll(d, false); }},
        {"layer: conversion in place laid out for the GBA", Op::convertGba, "game.srm", "game.srm", true,
         {"game.srm", "game.srm.sav"},
         [](const std::string& dir, const Data& d) { putFile(dir + "/game.srm", gbaSaveOf(d)); },
         [](const std::string& dir, const Data& d) -> std::string {
             const std::string name = dir + "/game.srm";
             if (fileBytes(name) == gbaSaveOf(d))
                 return "";
             const Decoded r = decode(name);
             if (r.status != RETRON_OK)
                 return "the save is gone (reader status " + std::to_string(r.status) + ")";
             return r.data == gbaBufferOf(d) ? "" : "the reader trusts bytes that are not the laid-out save";
         },
         [](const std::string& dir, const Data& d, int32_t s) -> std::string {
             if (s == RETRON_ERR_FILE)
                 return "";
             if (s != RETRON_OK)
                 return "status " + std::to_string(s) + " is not one a write gives for a file fault";
             if (workFileWithBytes(dir + "/game.srm.sav"))
                 return "status 0 with the work file still there";
             if (fileBytes(dir + "/game.srm") != containerOf(gbaBufferOf(d), true))
                 return "status 0 but the target is not the container of the laid-out save";
             return "";
         },
         [](const std::string&, const Data& d) {
             return std::make_pair(int32_t{RETRON_OK}, containerOf(gbaBufferOf(d), true));
         }},
        overAnOldFile("export onto an existing file", Op::exportTo),
        {"export onto the container's own name", Op::exportTo, "game.srm", "game.srm", true, {"game.srm"},
         [](const std::string& dir, const Data& d) { putFile(dir + "/game.srm", d.packed); },
         [](const std::string& dir, const Data& d) -> std::string {
             const auto now = fileBytes(dir + "/game.srm");
             if (now != d.packed && now != d.plain)
                 return "the name holds " + show(now) + ", neither container nor plain bytes";
             return "";
         },
         [](const std::string& dir, const Data& d, int32_t s) {
             return exportPromise(fileBytes(dir + "/game.srm"), d.plain, d.packed, s);
         },
         // Once exported, the name holds plain bytes, which do not decode.
         [](const std::string& dir, const Data& d) {
             return fileBytes(dir + "/game.srm") == d.plain ? std::make_pair(int32_t{RETRON_ERR_INVALID}, d.plain)
                                                            : exportGivesPlain(dir, d);
         }},
        {"export onto a new name", Op::exportTo, "game.srm", "out.bin", true, {"game.srm", "out.bin"},
         [](const std::string& dir, const Data& d) { putFile(dir + "/game.srm", d.packed); },
         [](const std::string& dir, const Data& d) -> std::string {
             if (fileBytes(dir + "/game.srm") != d.packed)
                 return "the container changed";
             if (present(dir + "/out.bin") && fileBytes(dir + "/out.bin") != d.plain)
                 return "a partial destination was left";
             return "";
         },
         [](const std::string& dir, const Data& d, int32_t s) {
             return exportPromise(fileBytes(dir + "/out.bin"), d.plain, std::nullopt, s);
         },
         exportGivesPlain},
        // A container of other data under the work name, beside the save:
        // somebody else's file, never exported for it nor changed.
        {"export onto the container beside a work file of other data", Op::exportTo, "game.srm", "game.srm", false,
         {"game.srm", "game.srm.sav"},
         [](const std::string& dir, const Data& d) {
             putFile(dir + "/game.srm", d.packed);
             putFile(dir + "/game.srm.sav", d.olderPacked);
         },
         [](const std::string& dir, const Data& d) -> std::string {
             if (fileBytes(dir + "/game.srm.sav") != d.olderPacked)
                 return "the work file changed";
             const auto now = fileBytes(dir + "/game.srm");
             if (now != d.packed && now != d.plain)
                 return "the name holds " + show(now) + ", neither its container nor its save";
             return "";
         },
         [](const std::string& dir, const Data& d, int32_t s) {
             return exportPromise(fileBytes(dir + "/game.srm"), d.plain, d.packed, s);
         },
         // Once exported, the name holds plain bytes, which do not decode.
         [](const std::string& dir, const Data& d) {
             return fileBytes(dir + "/game.srm") == d.plain ? std::make_pair(int32_t{RETRON_ERR_INVALID}, d.plain)
                                                            : exportGivesPlain(dir, d);
         }},
        // The layer's read of one save, as a window does it: the output is
        // durable before it is told done.
        {"layer: read out onto a new name", Op::readOut, "game.srm", "out.bin", true, {"game.srm", "out.bin"},
         [](const std::string& dir, const Data& d) { putFile(dir + "/game.srm", d.packed); },
         [](const std::string& dir, const Data& d) -> std::string {
             if (fileBytes(dir + "/game.srm") != d.packed)
                 return "the container changed";
             if (present(dir + "/out.bin") && fileBytes(dir + "/out.bin") != d.plain)
                 return "a partial output was left";
             return "";
         },
         [](const std::string& dir, const Data& d, int32_t s) {
             return exportPromise(fileBytes(dir + "/out.bin"), d.plain, std::nullopt, s);
         },
         exportGivesPlain},
        overAnOldFile("layer: read out over an old output", Op::readOut),
        // A blank appears whole or not at all, and only where nothing was.
        {"layer: blank onto a new name", Op::blank, "blank.srm", "blank.srm", true, {"blank.srm", "game.srm"},
         [](const std::string& dir, const Data& d) { putFile(dir + "/game.srm", d.plain); },
         [](const std::string& dir, const Data& d) -> std::string {
             if (fileBytes(dir + "/game.srm") != d.plain)
                 return "a save beside it changed";
             if (present(dir + "/blank.srm") && fileBytes(dir + "/blank.srm") != blankOf(d))
                 return "a partial blank was left: " + show(fileBytes(dir + "/blank.srm"));
             return "";
         },
         [](const std::string& dir, const Data& d, int32_t s) {
             return exportPromise(fileBytes(dir + "/blank.srm"), blankOf(d), std::nullopt, s);
         },
         // Once there, a blank is a file the next blank leaves alone.
         [](const std::string& dir, const Data& d) {
             return std::make_pair(present(dir + "/blank.srm") ? int32_t{RETRON_ERR_FILE} : int32_t{RETRON_OK},
                                   blankOf(d));
         }},
    };
    return all;
}

// Runs the scenario's operation in this process.
inline int32_t runOperation(const Scenario& s, const std::string& dir, const Data& data) {
    const std::string target = dir + "/" + s.target;
    const std::string other = dir + "/" + s.other;
    cRetronData codec(target.c_str());
    if (s.op == Op::convert)
        return convertStatus(target, s.compress);
    if (s.op == Op::convertGba)
        return convertGbaStatus(target);
    if (s.op == Op::blank)
        return blankStatus(target, data);
    if (s.op == Op::readOut) {
        const quorvane::Outcome o = quorvane::readOut(target, other);
        return o.ok() ? RETRON_OK : o.status;
    }
    return s.op == Op::write ? codec.write(other.c_str(), s.compress) : codec.read(other.c_str());
}

// Entries the operation must not leave; temporaries count when not allowed.
inline std::string strayEntries(const Scenario& s, const std::string& dir, bool temporariesAllowed) {
    std::string stray;
    for (const auto& name : entriesOf(dir)) {
        if (std::find_if(s.mayRemain.begin(), s.mayRemain.end(),
                         [&](const char* n) { return name == n; }) != s.mayRemain.end())
            continue;
        if (temporariesAllowed && isTemporaryName(name))
            continue;
        stray += (stray.empty() ? "" : ", ") + name;
    }
    return stray;
}

// ---- batches -------------------------------------------------------------------------

// What a batch does with its files.
enum class Way { convert, read, writeTo };

// Twenty saves (game0 ...) converted in place, twenty containers (c0 ...)
// read into out/o0 ..., or twenty saves written as containers into out/o0
// ..., by one batch call of the layer, or by groups of five on threads of
// their own as the command line runs them; every other output is there
// already, so that both ways of placing one are taken.
struct BatchFiles {
    static constexpr int kFiles = 20;
    static constexpr int kGroup = 5;
    std::string dir;
    Way way = Way::convert;
    bool reading = false;
    std::vector<Data> data;

    BatchFiles() = default;
    BatchFiles(std::string folder, bool read) : BatchFiles(std::move(folder), read ? Way::read : Way::convert) {}
    BatchFiles(std::string folder, Way w) : dir(std::move(folder)), way(w), reading(w == Way::read) {
        for (int i = 0; i < kFiles; ++i)
            data.push_back(makeData(1500 + 211 * static_cast<size_t>(i), 300, 100 + static_cast<uint32_t>(i)));
    }

    std::string game(int i) const { return dir + "/game" + std::to_string(i); }
    std::string container(int i) const { return dir + "/c" + std::to_string(i); }
    std::string output(int i) const { return dir + "/out/o" + std::to_string(i); }
    static bool hadOutput(int i) { return i % 2 == 0; }
    // What a file's output holds once done: its plain bytes, or its container.
    const Bytes& result(int i) const {
        const Data& d = data[static_cast<size_t>(i)];
        return way == Way::read ? d.plain : d.packed;
    }

    void setup() const {
        removeAll(dir);
        makeFolders(dir + "/out");
        for (int i = 0; i < kFiles; ++i) {
            const Data& d = data[static_cast<size_t>(i)];
            if (way == Way::read)
                putFile(container(i), d.packed);
            else
                putFile(game(i), d.plain);
            if (way != Way::convert && hadOutput(i))
                putFile(output(i), d.oldDest);
        }
    }

    // The layer's batch call over the files [first, first + n).
    std::vector<quorvane::Outcome> call(int first, int n, quorvane::BatchOutputs* outputs) const {
        if (way == Way::convert) {
            std::vector<std::string> names;
            for (int i = first; i < first + n; ++i)
                names.push_back(game(i));
            return quorvane::writeInPlace(names);
        }
        std::vector<quorvane::ReadJob> jobs;
        for (int i = first; i < first + n; ++i)
            jobs.push_back({way == Way::read ? container(i) : game(i), output(i)});
        if (way == Way::read)
            return outputs == nullptr ? quorvane::readOut(jobs) : quorvane::readOut(jobs, {}, {}, outputs);
        return quorvane::writeTo(jobs, {}, false, {}, outputs);
    }

    // Every file's outcome, in the order of the files; with threads, each
    // group of kGroup on whichever thread takes it, the outputs shared.
    std::vector<quorvane::Outcome> outcomes(int threads = 1) const {
        if (threads <= 1)
            return call(0, kFiles, nullptr);
        // A file no group told of must not pass for done.
        quorvane::Outcome untold;
        untold.kind = quorvane::Kind::systemError;
        untold.sentence = "no outcome";
        std::vector<quorvane::Outcome> all(kFiles, untold);
        quorvane::BatchOutputs outputs;
        std::atomic<int> next{0};
        std::mutex lock;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (int g; (g = next.fetch_add(1)) * kGroup < kFiles;) {
                    const std::vector<quorvane::Outcome> some = call(g * kGroup, kGroup, &outputs);
                    const std::lock_guard<std::mutex> hold(lock);
                    for (size_t j = 0; j < some.size(); ++j)
                        all[static_cast<size_t>(g * kGroup) + j] = some[j];
                }
            });
        for (std::thread& t : pool)
            t.join();
        return all;
    }

    // The batch in this process; "done" or "failed" for each file begun.
    std::vector<std::string> run(int threads = 1) const { return toldOf(outcomes(threads)); }

    static std::vector<std::string> toldOf(const std::vector<quorvane::Outcome>& outcomes) {
        std::vector<std::string> told;
        for (const auto& o : outcomes)
            told.push_back(o.failed() ? "failed" : "done");
        return told;
    }

    bool before(int i) const {
        const auto out = fileBytes(output(i));
        return hadOutput(i) ? out == data[static_cast<size_t>(i)].oldDest : !present(output(i));
    }

    // What was lost, from the files alone.
    std::string lost() const {
        std::string problems;
        for (int i = 0; i < kFiles; ++i) {
            const Data& d = data[static_cast<size_t>(i)];
            const std::string n = std::to_string(i);
            if (way != Way::convert) {
                if (fileBytes(way == Way::read ? container(i) : game(i)) != (way == Way::read ? d.packed : d.plain))
                    problems += "input " + n + " changed; ";
                const auto out = fileBytes(output(i));
                if (!before(i) && out != result(i))
                    problems += "output " + n + " holds " + show(out) + "; ";
            } else {
                const Decoded r = decode(game(i));
                if (r.status == RETRON_OK && r.data != d.plain)
                    problems += "save " + n + " reads as other bytes; ";
                else if (r.status != RETRON_OK && fileBytes(game(i)) != d.plain)
                    problems += "save " + n + " gone; ";
            }
        }
        return problems;
    }

    // What the batch's outcomes promise of each file.
    std::string broken(const std::vector<std::string>& told) const {
        std::string problems;
        for (size_t k = 0; k < told.size() && k < data.size(); ++k) {
            const int i = static_cast<int>(k);
            const Data& d = data[k];
            const std::string n = std::to_string(i);
            const bool done = told[k] == "done";
            if (way != Way::convert) {
                const auto out = fileBytes(output(i));
                if (done && out != result(i))
                    problems += "output " + n + " told done but holds " + show(out) + "; ";
                if (!done && !before(i))
                    problems += "output " + n + " changed by a read that failed; ";
            } else {
                const auto now = fileBytes(game(i));
                if (done && (now != d.packed || workFileWithBytes(game(i) + ".sav")))
                    problems += "save " + n + " told done but is not its container alone; ";
                if (!done && now != d.plain)
                    problems += "save " + n + " changed by a conversion that failed; ";
            }
        }
        return problems;
    }

    // A read's temporaries may outlive only a batch that was killed (and no
    // later read removes them); a work file also one whose removal was made
    // to fail, the reader passing it over.
    std::string strays(bool temporariesMayRemain, bool workFilesMayRemain) const {
        std::string found;
        for (const std::string& name : namesUnder(dir)) {
            const bool work = name.size() > 4 && name.compare(name.size() - 4, 4, ".sav") == 0;
            if ((isTemporaryName(name) && !temporariesMayRemain) || (work && !workFilesMayRemain))
                found += name + " ";
        }
        return found;
    }
};

}  // namespace faulttest
