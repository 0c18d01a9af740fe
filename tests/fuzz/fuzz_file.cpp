// libFuzzer target: the read of a save from its files, as the products do it:
// the layer's readOut, readPlain and inspect, and the file object's read and
// export, which follow the same rule. The first input byte chooses where the
// rest lands (low three bits), X being the save and X.sav its work name:
//   0  X
//   1  X.sav, beside a good container X
//   2  X.sav, with no X
//   3  both
//   4  X.sav, beside X holding exactly the plain bytes it wraps (when it
//      decodes; else the good container's plain bytes)
//   5  X.sav, beside X holding those bytes and one more
//   6  a file X.sav links to, beside a good container X
//   7  a file X.sav links to, with no X
// X.sav is taken exactly when it is no link, decodes, and X is missing or
// holds its very plain bytes; every read must take the same file and give
// the same status. An export must leave its destination either as it was or
// holding exactly the decoded bytes, with no temporary behind, and no read
// may change X or X.sav.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Conversion.h"
#include "RetronData.h"
#include "fuzz_oracle.h"

namespace {

namespace fs = std::filesystem;
using namespace fuzzoracle;

// One directory for the whole run, on a RAM file system where there is one:
// every export syncs.
const std::string& workDir() {
    // Never destroyed: the exit handler below still needs it.
    static const std::string& dir = *new std::string([] {
        std::string base = fs::temp_directory_path().string();
        struct statfs sf;
        if (statfs("/dev/shm", &sf) == 0 && sf.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0)
            base = "/dev/shm";
        std::string pattern = base + "/quorvane-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(workDir(), ec);
        });
        return pattern;
    }());
    return dir;
}

void put(const std::string& path, const Bytes& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (!data.empty() && std::fwrite(data.data(), data.size(), 1, f) != 1) || std::fclose(f) != 0)
        std::abort();
}

bool get(const std::string& path, Bytes& out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    out.assign(static_cast<size_t>(st.st_size), 0);
    const bool ok = out.empty() || std::fread(out.data(), out.size(), 1, f) == 1;
    std::fclose(f);
    return ok;
}

Bytes goodContainer() {
    static const Bytes c = [] {
        const char text[] = "the good container's save";
        Bytes plain(text, text + sizeof text);
        Bytes out;
        auto le = [&](uint32_t v, int width) {
            for (int i = 0; i < width; ++i)
                out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        le(kMagic, 4), le(1, 2), le(0, 2), le(static_cast<uint32_t>(plain.size()), 4), le(0, 4), le(24, 4);
        le(static_cast<uint32_t>(crc32(0L, plain.data(), static_cast<uInt>(plain.size()))), 4);
        out.insert(out.end(), plain.begin(), plain.end());
        return out;
    }();
    return c;
}

Bytes goodPlain() {
    const Bytes c = goodContainer();
    return Bytes(c.begin() + 24, c.end());
}

// What a read of the files must give: the status and bytes of one of them,
// and whether it is the work file.
struct Want {
    Expected read;
    bool fromWork = false;
};

Expected decodeOf(const Bytes& file) {
    return expect(file.data(), file.size(), true);
}

// Whether X.sav, holding `work` and decoding to `one`, is what a conversion
// of the save X (holding `save`, or nothing) left.
bool workFileWins(const Expected& one, const Bytes* save) {
    return one.status == 0 && (save == nullptr || one.plain == *save);
}

void checkExport(const char* what, bool ok, const std::string& dest, const Bytes& old, const Want& want) {
    Bytes now;
    if (!get(dest, now) || now != (ok ? want.read.plain : old))
        broken(what, ok ? 0 : -2, want.read.status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int layout = data[0] & 7;
    const Bytes input(data + 1, data + size);
    const std::string dir = workDir();
    const std::string name = dir + "/c.srm";
    const std::string work = name + ".sav";
    const std::string other = dir + "/other.srm";
    const std::string dest = dir + "/out.bin";
    const std::string dest2 = dir + "/out2.bin";
    const Bytes old = {'o', 'l', 'd'};
    for (const auto& e : fs::directory_iterator(dir))
        fs::remove(e.path());

    // A file can be positioned past its end: empty payloads there decode.
    const Expected one = decodeOf(input);
    const Bytes wrapped = one.status == 0 ? one.plain : goodPlain();
    Bytes save;  // what X holds, when there is one
    bool hasSave = true;
    Want want;
    switch (layout) {
    case 0:
        save = input;
        want.read = one;
        break;
    case 1:
        save = goodContainer();
        break;
    case 2:
        hasSave = false;
        break;
    case 3:
        save = input;
        break;
    case 4:
        save = wrapped;
        break;
    case 5:
        save = wrapped;
        save.push_back('x');
        break;
    case 6:
        save = goodContainer();
        break;
    default:
        hasSave = false;
        break;
    }
    if (layout != 0) {
        want.fromWork = layout < 6 && workFileWins(one, hasSave ? &save : nullptr);
        if (want.fromWork)
            want.read = one;
        else if (hasSave)
            want.read = decodeOf(save);
        else
            want.read.status = -2;
        if (layout < 6) {
            put(work, input);
        } else {
            put(other, input);
            fs::create_symlink("other.srm", work);
        }
    }
    if (hasSave)
        put(name, save);
    put(dest, old);
    put(dest2, old);

    cRetronData codec(name.c_str());
    uint8_t* block = nullptr;
    int32_t length = 0;
    const int32_t status = codec.read(&block, &length);
    if (!documented(status) || status != want.read.status)
        broken("read of the object's files", status, want.read.status);
    if (status == 0 && (static_cast<size_t>(length) != want.read.plain.size() ||
                        (length > 0 && std::memcmp(block, want.read.plain.data(), want.read.plain.size()) != 0)))
        broken("read returned bytes that are not the save", status, 0);
    std::free(block);

    const int32_t exported = codec.read(dest.c_str());
    if (exported != status)
        broken("export status differs from the read's", exported, status);
    checkExport("export left the destination neither old nor new", exported == 0, dest, old, want);

    const quorvane::Plain plain = quorvane::readPlain(name);
    if (plain.outcome.status != want.read.status || plain.outcome.ok() != (want.read.status == 0))
        broken("readPlain's status", plain.outcome.status, want.read.status);
    if (plain.outcome.ok() && (plain.bytes != want.read.plain || plain.outcome.fromWorkFile != want.fromWork))
        broken("readPlain took another file", plain.outcome.fromWorkFile, want.fromWork);

    const quorvane::Outcome out = quorvane::readOut(name, dest2);
    if (out.status != want.read.status || out.ok() != (want.read.status == 0))
        broken("readOut's status", out.status, want.read.status);
    if (out.ok() && out.fromWorkFile != want.fromWork)
        broken("readOut took another file", out.fromWorkFile, want.fromWork);
    checkExport("readOut left its output neither old nor new", out.ok(), dest2, old, want);

    if (quorvane::inspect(name).workFileWins != want.fromWork)
        broken("inspect tells of another file than the reads take", !want.fromWork, want.fromWork);

    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".quorvane-", 0) == 0)
            broken("a read left a temporary behind", exported, status);
    Bytes after;
    if ((layout != 0 && (!get(layout < 6 ? work : other, after) || after != input)) ||
        (hasSave && (!get(name, after) || after != save)))
        broken("reading changed a container or work file", status, 0);
    return 0;
}
