#include <cstdint>
#include <cstdio>
#include <string>

#include "AtomicOutput.h"
#include "Guard.h"
#include "Layout.h"
#include "Outcomes.h"
#include "Platform.h"
#include "Result.h"
#include "RetronCore.h"
#include "RetronFormat.h"
#include "Sinks.h"
#include "WriteInPlace.h"

namespace quorvane {

PlainSize blankOf(System system) {
    PlainSize size;
    size.fill = 0xFF;
    size.bytes = static_cast<uint32_t>(system == System::genesis ? kGenesisBufferSize : kGbaBufferSize);
    return size;
}

Outcome writeBlank(const std::string& output, const PlainSize& size, bool compress) {
    const auto noMemory = [&] { return outOfMemory(Names{output, output, output, workFileOf(output), output}, Role::output); };
    return guarded(noMemory, [&]() -> Outcome {
        Names names{output, output, output, workFileOf(output), output};
        if (output.empty())
            return refusal(Kind::noName, Role::output, names, RETRON_ERR_FILE);
        if (platform::isDeviceName(output))
            return refusal(Kind::deviceName, Role::output, names, RETRON_ERR_FILE);
        if (size.bytes == 0)
            return refusal(Kind::empty, Role::source, names, RETRON_ERR_FILE);
        if (size.bytes >= retron::kSizeLimit)
            return refusal(Kind::tooLarge, Role::source, names, RETRON_ERR_FILE);
        // Told before anything is written; place() holds to it should a file come meanwhile.
        platform::FileInfo there;
        if (platform::fileInfo(output, false, &there) == 0)
            return refusal(Kind::outputExists, Role::output, names, RETRON_ERR_FILE);

        const t_retronDataHdr header = retron::headerFor(0, compress);
        AtomicOutput out;
        Result r = out.prepare(
            output,
            [&](FILE* f) {
                FillSource blank(size.fill, size.bytes);
                return ofEncode(retron::encodeStream(f, header, blank), Role::output);
            },
            platform::Durable::now);
        if (r.ok())
            r = out.place(false, platform::Durable::now, true);
        if (!r.ok())
            return outcomeOf(r, names);
        Outcome o = success(names, "blank container of " + std::to_string(size.bytes) + " bytes of " +
                                       hexByte(size.fill) + " written");
        o.file = Role::output;
        return o;
    });
}

Outcome plainSizeOf(const std::string& name, uint32_t* bytes) {
    const auto noMemory = [&] { *bytes = 0; return outOfMemory(Names{name, name, name, workFileOf(name), name}, Role::source); };
    return guarded(noMemory, [&]() -> Outcome {
        *bytes = 0;
        const Inspection in = inspect(name);
        if (in.outcome.ok()) {
            *bytes = in.header.unpackedSize;
            return in.outcome;
        }
        // Something that starts like a container but does not read has no size to trust.
        if (in.hasHeader)
            return in.outcome;
        Names names{name, name, name, workFileOf(name), name};
        platform::FileInfo info;
        const Outcome kind = plainFileAt(name, names, &info);
        if (!kind.ok())
            return kind;
        if (info.size == 0)
            return refusal(Kind::empty, Role::source, names, RETRON_ERR_FILE);
        if (info.size >= retron::kSizeLimit)
            return refusal(Kind::tooLarge, Role::source, names, RETRON_ERR_FILE);
        *bytes = static_cast<uint32_t>(info.size);
        Outcome o = success(names, std::to_string(*bytes) + " bytes");
        o.file = Role::source;
        return o;
    });
}

}  // namespace quorvane
