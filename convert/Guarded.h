// The one guard of every public entry of the layer, and of the window's
// slots: whatever the work throws, memory running out as a rule, becomes the
// entry's own out-of-memory answer, which `fallback` makes. Should that throw
// too, the answer is the bare one that needs no memory (BareAnswer): for the
// layer's results an outcome of Kind::noMemory with no sentence, else an
// empty text or list, false, nothing at all.
#pragma once

#include <utility>

namespace quorvane {

template <typename T>
struct BareAnswer {
    static T make() noexcept { return T{}; }
};
template <>
struct BareAnswer<void> {
    static void make() noexcept {}
};

template <typename Fallback, typename Work>
auto guarded(Fallback&& fallback, Work&& work) noexcept -> decltype(work()) {
    using T = decltype(work());
    try {
        return std::forward<Work>(work)();
    } catch (...) {
    }
    try {
        return std::forward<Fallback>(fallback)();
    } catch (...) {
    }
    return BareAnswer<T>::make();
}

}  // namespace quorvane
