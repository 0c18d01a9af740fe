/*
 * Maps status codes to string literals in one switch; a code without its own case here reads as
 * unknown.
 */
#include "RetronTypes.h"

const char* retronStatusMessage(int32_t status) {
    switch (status) {
    case RETRON_OK:
        return "success";
    case RETRON_ERR_INVALID:
        return "not a Retron 5 container or damaged";
    case RETRON_ERR_FILE:
        return "file operation failed";
    case RETRON_ERR_MEMORY:
        return "out of memory";
    case RETRON_ERR_VERSION:
        return "unsupported container version";
    case RETRON_ERR_COMPRESS:
        return "compression failed";
    // The parameter is a plain int32_t, so values outside the enum, such as 1 or -6, end here.
    default:
        return "unknown status";
    }
}
