// How `info --json` shows what the conversion layer found in a container;
// its text is the layer's own (quorvane::lineOf).
#pragma once

#include <string>

#include "Conversion.h"

namespace qcli {

std::string describeJson(const quorvane::Inspection& in);  // one line, with its newline

}  // namespace qcli
