// The page's way into the conversion layer: bytes in, a copy owned by
// JavaScript out. Every rule and every sentence stays in the layer.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <string>
#include <vector>

#include "Conversion.h"

namespace {

using emscripten::val;

std::vector<uint8_t> bytesOf(const val& array) {
    return emscripten::convertJSArrayToNumberVector<uint8_t>(array);
}

// Copied out: the view of the module's memory would not outlive its next growth.
val arrayOf(const std::vector<uint8_t>& bytes) {
    val out = val::global("Uint8Array").new_(bytes.size());
    out.call<void>("set", val(emscripten::typed_memory_view(bytes.size(), bytes.data())));
    return out;
}

// As the command line counts it: a container left alone is no failure. The
// notes follow the sentence, as they do on the command line.
val told(const quorvane::Converted& c) {
    val r = val::object();
    r.set("ok", c.outcome.ok());
    r.set("failed", !c.outcome.ok() && c.outcome.kind != quorvane::Kind::alreadyContainer);
    r.set("sentence", c.outcome.sentence);
    val notes = val::array();
    for (const std::string* note : {&c.outcome.layoutNote, &c.outcome.hint})
        if (!note->empty())
            notes.call<void>("push", *note);
    r.set("notes", notes);
    r.set("bytes", c.outcome.ok() ? arrayOf(c.bytes) : val::null());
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
    return told(quorvane::containerOf(name, plain.data(), plain.size(), options));
}

val read(const std::string& name, const std::string& output, const val& bytes, const std::string& system) {
    const std::vector<uint8_t> container = bytesOf(bytes);
    quorvane::ReadOptions options;
    options.layout = layoutOf(system);
    return told(quorvane::plainOf(name, output, container.data(), container.size(), options));
}

val info(const std::string& name, const val& bytes) {
    const std::vector<uint8_t> container = bytesOf(bytes);
    const quorvane::Inspection in = quorvane::inspectBytes(name, container.data(), container.size());
    val r = val::object();
    r.set("ok", in.outcome.ok());
    r.set("failed", !in.outcome.ok());
    r.set("sentence", quorvane::describe(in));
    return r;
}

std::string plainName(const std::string& container, const std::string& ext) {
    return quorvane::plainNameOf(container, true, ext);
}

val sharedOutputs(const val& containers, const val& outputs) {
    const std::vector<std::string> refused = quorvane::sharedOutputs(
        emscripten::vecFromJSArray<std::string>(containers), emscripten::vecFromJSArray<std::string>(outputs));
    val out = val::array();
    for (const std::string& sentence : refused)
        out.call<void>("push", sentence);
    return out;
}

}  // namespace

EMSCRIPTEN_BINDINGS(quorvane) {
    emscripten::function("write", &write);
    emscripten::function("read", &read);
    emscripten::function("info", &info);
    emscripten::function("plainName", &plainName);
    emscripten::function("sharedOutputs", &sharedOutputs);
}
