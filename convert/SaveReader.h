// Which of its two files a read of a save takes: the one rule, for the
// layer's reads and inspection and for cRetronData alike.
#pragma once

#include <string>

#include "RetronCore.h"
#include "Result.h"

namespace quorvane {

// Decodes the save `container` into sink. `workFile` (its NAME.sav) is
// decoded instead when it is what an interrupted conversion of this save
// left: a file of its own, not a link, that decodes, beside no save or beside
// the very plain bytes it wraps. A container of other data there is somebody
// else's. *fromWorkFile, when given, tells which was read. Statuses as
// cRetronData::read; memory running out throws std::bad_alloc.
Result decodeSave(const std::string& container, const std::string& workFile, retron::Sink& sink,
                          retron::HeaderSeen* seen, bool* fromWorkFile = nullptr);

}  // namespace quorvane
