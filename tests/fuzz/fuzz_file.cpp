// libFuzzer target: the file-level read and the export. The first input
// byte chooses where the rest lands (low two bits):
//   0  the container file
//   1  the work file, beside a good container
//   2  the work file, with no container
//   3  both
// read(&buf) must pick the work file exactly when it decodes, and the
// export must leave the destination either as it was or holding exactly the
// decoded bytes, with no temporary behind.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int layout = data[0] & 3;
    const Bytes input(data + 1, data + size);
    const std::string dir = workDir();
    const std::string name = dir + "/c.srm";
    const std::string work = name + ".sav";
    const std::string dest = dir + "/out.bin";
    const Bytes old = {'o', 'l', 'd'};
    for (const auto& e : fs::directory_iterator(dir))
        fs::remove(e.path());

    // A file can be positioned past its end: empty payloads there decode.
    const Expected one = expect(input.data(), input.size(), true);
    Expected want;
    switch (layout) {
    case 0:
        put(name, input);
        want = one;
        break;
    case 1:
        put(work, input);
        put(name, goodContainer());
        want = one;
        if (one.status != 0) {
            want.status = 0;
            want.plain = goodPlain();
        }
        break;
    case 2:
        put(work, input);
        want = one;
        if (one.status != 0)
            want.status = -2;
        break;
    default:
        put(work, input);
        put(name, input);
        want = one;
        break;
    }
    put(dest, old);

    cRetronData codec(name.c_str());
    uint8_t* block = nullptr;
    int32_t length = 0;
    const int32_t status = codec.read(&block, &length);
    if (!documented(status) || status != want.status)
        broken("read of the object's files", status, want.status);
    if (status == 0 && (static_cast<size_t>(length) != want.plain.size() ||
                        (length > 0 && std::memcmp(block, want.plain.data(), want.plain.size()) != 0)))
        broken("read returned bytes that are not the save", status, 0);
    std::free(block);

    const int32_t exported = codec.read(dest.c_str());
    if (exported != status)
        broken("export status differs from the read's", exported, status);
    Bytes now;
    if (!get(dest, now) || now != (status == 0 ? want.plain : old))
        broken("export left the destination neither old nor new", exported, status);
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".quorvane-", 0) == 0)
            broken("export left a temporary behind", exported, status);
    Bytes after;
    if ((layout != 0 && (!get(work, after) || after != input)) ||
        (layout != 2 && (!get(name, after) || after != (layout == 1 ? goodContainer() : input))))
        broken("reading changed a container or work file", status, 0);
    return 0;
}
