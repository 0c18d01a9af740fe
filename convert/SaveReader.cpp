#include <string>

#include "Outcomes.h"
#include "Result.h"
#include "RetronCore.h"
#include "SaveReader.h"
#include "WorkFile.h"

namespace quorvane {

Result decodeSave(const std::string& container, const std::string& workFile, retron::Sink& sink,
                  retron::HeaderSeen* seen, bool* fromWorkFile) {
    const Names names{container, container, container, workFile, std::string()};
    SaveReader reader(names);
    Result r = reader.open();
    retron::HeaderSeen unseen;
    if (r.ok())
        r = reader.decodeInto(sink, seen != nullptr ? seen : &unseen);
    if (fromWorkFile != nullptr)
        *fromWorkFile = reader.fromWorkFile();
    return r;
}

}  // namespace quorvane
