#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Guard.h"
#include "Layout.h"
#include "Outcomes.h"
#include "Platform.h"
#include "ReadOut.h"
#include "Result.h"
#include "RetronCore.h"
#include "Sinks.h"
#include "Steps.h"

namespace quorvane {

Outcome readOut(const std::string& shown, const uint8_t* data, size_t size, const std::string& output,
                const ReadOptions& options) {
    const auto noMemory = [&] { return outOfMemory(Names{shown, shown, shown, std::string(), output}, Role::container); };
    return guarded(noMemory, [&]() -> Outcome {
        Names names{shown, shown, shown, std::string(), output};
        if (output.empty())
            return refusal(Kind::noName, Role::output, names, RETRON_ERR_FILE);
        PendingRead pending;
        const Outcome o = exportRead(
            names, output, options, platform::Durable::now, &pending,
            [&](retron::Sink& sink, retron::HeaderSeen* seen) { return ofDecode(retron::decodeBytes(data, size, sink, seen)); },
            [] { return false; });
        return isPending(pending) ? finish(pending, platform::Durable::now) : o;
    });
}

Converted containerOf(const std::string& name, const uint8_t* data, size_t size, const WriteOptions& options) {
    const auto noMemory = [&] {
        return Converted{outOfMemory(Names{name, name, name, std::string(), name}, Role::source), {}, {}};
    };
    return guarded(noMemory, [&]() -> Converted {
        Names names{name, name, name, std::string(), name};
        Converted c;
        if (!options.force && startsWithMagic(data, size)) {
            retron::DiscardSink discard;
            retron::HeaderSeen seen;
            c.outcome = notWrapped(ofDecode(retron::decodeBytes(data, size, discard, &seen)), seen, names);
            return c;
        }
        LaidOut laid;
        if (options.layout.system != System::asStored) {
            laid = forConsole(options.layout, data, size);
            if (!laid.ok) {
                c.outcome = layoutRefusal(names, Role::source, laid.refused);
                return c;
            }
            data = laid.bytes.data();
            size = laid.bytes.size();
        }
        const Result r = ofEncode(retron::encodeBytes(data, size, options.compress, &c.bytes), Role::workFile);
        c.outcome = r.ok() ? success(names, options.compress ? "written, compressed" : "written, stored")
                           : outcomeOf(r, names);
        if (r.ok() && !laid.said.empty())
            c.outcome.layoutNote = name + ": " + laid.said;
        return c;
    });
}

Converted plainOf(const std::string& name, const std::string& output, const uint8_t* data, size_t size,
                  const ReadOptions& options) {
    const auto noMemory = [&] {
        return Converted{outOfMemory(Names{name, name, name, std::string(), output}, Role::container), {}, {}};
    };
    return guarded(noMemory, [&]() -> Converted {
        Names names{name, name, name, std::string(), output};
        Converted c;
        VectorSink sink(c.bytes);
        ReadNotes notes;
        uint32_t stored = 0;
        const Outcome o = readInto(names, options, sink,
                                   [&](retron::Sink& payload, retron::HeaderSeen* seen) {
                                       const Result r = ofDecode(retron::decodeBytes(data, size, payload, seen));
                                       stored = seen->header.crc;
                                       return r;
                                   },
                                   &notes);
        if (!o.ok()) {
            std::vector<uint8_t>().swap(c.bytes);
            c.outcome = o;
            return c;
        }
        sink.finish();
        // Checked against the header as it was decoded; only a layout or a
        // size makes other bytes of it.
        if (options.layout.system == System::asStored && !options.size)
            c.crc = stored;
        c.outcome = success(names, "read into " + output);
        takeNotes(c.outcome, notes);
        return c;
    });
}

}  // namespace quorvane
