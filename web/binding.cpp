// The page's way into the conversion layer: bytes in, a view of the result
// out, which the page copies into a Blob before its next call. Every rule
// and every sentence stays in the layer.
#include <emscripten/bind.h>
#include <emscripten/val.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "Conversion.h"
#include "Gathering.h"
#include "Sentences.h"

namespace {

using emscripten::val;

std::vector<uint8_t> bytesOf(const val& array) {
    return emscripten::convertJSArrayToNumberVector<uint8_t>(array);
}

// The last result's bytes, kept until the next call: a save of hundreds of
// megabytes is not copied once more on its way out.
std::vector<uint8_t> lastBytes;

// A view of the module's memory, valid only until the next call; the page
// makes its Blob of it at once.
val viewOf(std::vector<uint8_t>&& bytes) {
    lastBytes = std::move(bytes);
    return val(emscripten::typed_memory_view(lastBytes.size(), lastBytes.data()));
}

// For the zip's entries: computed here, the page's script need not pass over the bytes again.
uint32_t crcOf(const std::vector<uint8_t>& bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const uint8_t* p = bytes.data();
    for (size_t left = bytes.size(); left > 0;) {
        const uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
        crc = crc32(crc, p, n);
        p += n;
        left -= n;
    }
    return static_cast<uint32_t>(crc);
}

// Counted as the command line counts it (Outcome::failed). The notes follow
// the sentence, as they do on the command line; every line is in its text.
val told(const std::string& name, quorvane::Converted&& c, quorvane::Operation op) {
    val r = val::object();
    r.set("mark", quorvane::lineMark(op, c.outcome));
    r.set("ok", c.outcome.ok());
    r.set("failed", c.outcome.failed());
    r.set("sentence", quorvane::pageSentence(name, c.outcome));
    val notes = val::array();
    for (const std::string* note : {&c.outcome.layoutNote, &c.outcome.hint})
        if (!note->empty())
            notes.call<void>("push", quorvane::printable(*note));
    r.set("notes", notes);
    if (c.outcome.ok()) {
        r.set("crc", c.crc ? *c.crc : crcOf(c.bytes));
        r.set("bytes", viewOf(std::move(c.bytes)));
    } else {
        lastBytes = {};
        r.set("bytes", val::null());
    }
    return r;
}

// The page's "System" choice: "gba", "genesis-odd", "genesis-compact",
// "genesis-doubled", or anything else for the bytes as stored.
quorvane::Layout layoutOf(const std::string& system) {
    quorvane::Layout layout;
    if (system == "gba") {
        layout.system = quorvane::System::gba;
    } else if (system.rfind("genesis-", 0) == 0) {
        layout.system = quorvane::System::genesis;
        const std::string style = system.substr(8);
        layout.genesis = style == "compact"   ? quorvane::GenesisStyle::compact
                         : style == "doubled" ? quorvane::GenesisStyle::doubled
                                              : quorvane::GenesisStyle::odd;
    }
    return layout;
}

val write(const std::string& name, const val& bytes, bool compress, const std::string& system) {
    const std::vector<uint8_t> plain = bytesOf(bytes);
    quorvane::WriteOptions options;
    options.compress = compress;
    options.layout = layoutOf(system);
    return told(name, quorvane::containerOf(name, plain.data(), plain.size(), options), quorvane::Operation::write);
}

val read(const std::string& name, const std::string& output, const val& bytes, const std::string& system) {
    const std::vector<uint8_t> container = bytesOf(bytes);
    quorvane::ReadOptions options;
    options.layout = layoutOf(system);
    return told(name, quorvane::plainOf(name, output, container.data(), container.size(), options), quorvane::Operation::read);
}

val info(const std::string& name, const val& bytes) {
    const std::vector<uint8_t> container = bytesOf(bytes);
    const quorvane::Inspection in = quorvane::inspectBytes(name, container.data(), container.size());
    val r = val::object();
    r.set("ok", in.outcome.ok());
    r.set("failed", !in.outcome.ok());
    r.set("mark", quorvane::lineMark(quorvane::Operation::headers, in.outcome));
    // One line, as `info` prints it, without its newline.
    std::string line = quorvane::lineOf(in);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    r.set("sentence", quorvane::printable(line));
    return r;
}

// Whether the first bytes of a file are a container's header: which of the
// two conversions the person most likely means.
bool looksLikeContainer(const val& bytes) {
    const std::vector<uint8_t> head = bytesOf(bytes);
    return quorvane::inspectBytes("", head.data(), head.size()).hasHeader;
}

std::string plainName(const std::string& container, const std::string& ext) {
    return quorvane::plainNameOf(container, true, ext);
}

// The files of dropped folders a walk leaves out, and why: "" for each taken.
val leftOut(const val& paths) {
    val out = val::array();
    for (const std::string& why : quorvane::leftOutOfWalk(emscripten::vecFromJSArray<std::string>(paths)))
        out.call<void>("push", quorvane::printable(why));
    return out;
}

val sharedOutputs(const val& containers, const val& outputs) {
    const std::vector<std::string> refused = quorvane::sharedOutputs(
        emscripten::vecFromJSArray<std::string>(containers), emscripten::vecFromJSArray<std::string>(outputs));
    val out = val::array();
    for (const std::string& sentence : refused)
        out.call<void>("push", quorvane::printable(sentence));
    return out;
}

// The sentences of a file the browser could not hand over, or could not hold
// while it converted.
std::string unreadable(const std::string& name, const std::string& why) {
    return quorvane::printable(name + ": " + quorvane::cannotBeRead(why));
}

std::string tooLarge(const std::string& name) {
    return quorvane::printable(name + ": " + quorvane::tooLargeForBrowser());
}

// Which conversion the first bytes of the chosen files point to.
val meant(size_t chosen, size_t read, size_t containers, size_t empty) {
    const quorvane::Meant m = quorvane::meantConversion(chosen, read, containers, empty);
    val r = val::object();
    r.set("read", m.read);
    r.set("write", m.write);
    r.set("sentence", m.sentence);
    return r;
}

// The line that sums up a run, from the page's counts (see runSummary).
std::string summary(const std::string& title, bool headers, size_t files, size_t converted, size_t failed,
                    size_t begun, bool cancelled, const std::string& stopped) {
    return quorvane::runSummary(title, headers, {files, converted, failed, begun, cancelled, stopped});
}

// The page's own lines: what is chosen, how far a run is, the extension
// field and the downloads (see Sentences.h). Sizes come as JavaScript numbers.
std::string chosenLine(size_t count, const val& firstPaths) {
    return quorvane::chosenLine(count, emscripten::vecFromJSArray<std::string>(firstPaths));
}

std::string dropUnreadNote(size_t count, const val& firstPaths) {
    return quorvane::dropUnreadNote(count, emscripten::vecFromJSArray<std::string>(firstPaths));
}

std::string replacedNote(size_t count, const val& firstPaths) {
    return quorvane::replacedNote(count, emscripten::vecFromJSArray<std::string>(firstPaths));
}

uint64_t bytesIn(double size) {
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

std::string downloadLabel(const std::string& name, const std::string& op, size_t count, double bytes) {
    return quorvane::downloadLabel(name, op == "write", count, bytesIn(bytes));
}

std::string downloadTooLarge(double bytes, double largest, bool several) {
    return quorvane::downloadTooLarge(bytesIn(bytes), bytesIn(largest), several);
}

}  // namespace

EMSCRIPTEN_BINDINGS(quorvane) {
    emscripten::function("write", &write);
    emscripten::function("read", &read);
    emscripten::function("info", &info);
    emscripten::function("looksLikeContainer", &looksLikeContainer);
    emscripten::function("plainName", &plainName);
    emscripten::function("sharedOutputs", &sharedOutputs);
    emscripten::function("leftOut", &leftOut);
    emscripten::function("unreadable", &unreadable);
    emscripten::function("tooLarge", &tooLarge);
    emscripten::function("meant", &meant);
    emscripten::function("summary", &summary);
    emscripten::function("chosenLine", &chosenLine);
    emscripten::function("allChosenHeading", &quorvane::allChosenHeading);
    emscripten::function("dropNote", &quorvane::dropNote);
    emscripten::function("dropUnreadNote", &dropUnreadNote);
    emscripten::function("replacedNote", &replacedNote);
    emscripten::function("busyNote", &quorvane::busyNote);
    emscripten::function("nothingConvertedYet", &quorvane::nothingConvertedYet);
    emscripten::function("progressLine", &quorvane::progressLine);
    emscripten::function("progressValue", &quorvane::progressValue);
    emscripten::function("extensionProblem", &quorvane::extensionProblem);
    emscripten::function("downloadLabel", &downloadLabel);
    emscripten::function("zipTooLarge", &quorvane::zipTooLarge);
    emscripten::function("downloadTooLarge", &downloadTooLarge);
    emscripten::function("failedMark", &quorvane::failedMark);
    emscripten::function("leftMark", &quorvane::leftMark);
    emscripten::function("noteMark", &quorvane::noteMark);
}
