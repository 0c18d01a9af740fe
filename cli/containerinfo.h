// How `info` shows what the conversion layer found in a container.
#pragma once

#include <string>

#include "Conversion.h"

namespace qcli {

std::string describeText(const quorvane::Inspection& in);
std::string describeJson(const quorvane::Inspection& in);  // one line, with its newline

}  // namespace qcli
