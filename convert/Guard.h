// The layer's bare answers for the guard (see Guarded.h): its status codes
// and outcomes, which need no memory.
#pragma once

#include <cstdint>

#include "Conversion.h"
#include "Guarded.h"
#include "RetronTypes.h"

namespace quorvane {

template <>
struct BareAnswer<Outcome> {
    static Outcome make() noexcept {
        Outcome o;
        o.status = RETRON_ERR_MEMORY;
        o.kind = Kind::noMemory;
        return o;
    }
};
template <>
struct BareAnswer<int32_t> {
    static int32_t make() noexcept { return RETRON_ERR_MEMORY; }
};
// The results that carry an outcome.
template <typename T>
T withBareOutcome() noexcept {
    T t;
    t.outcome = BareAnswer<Outcome>::make();
    return t;
}
template <>
struct BareAnswer<Plain> {
    static Plain make() noexcept { return withBareOutcome<Plain>(); }
};
template <>
struct BareAnswer<Converted> {
    static Converted make() noexcept { return withBareOutcome<Converted>(); }
};
template <>
struct BareAnswer<Inspection> {
    static Inspection make() noexcept { return withBareOutcome<Inspection>(); }
};

}  // namespace quorvane
