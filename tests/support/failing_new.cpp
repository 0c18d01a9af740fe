#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> armed{false};
std::atomic<long> left{0};
std::atomic<bool> refusedOne{false};
std::atomic<bool> once{false};

// Whether this allocation is to fail.
bool refuse() {
    if (!armed.load(std::memory_order_relaxed))
        return false;
    const long before = left.fetch_sub(1);
    if (before > 0 || (once && before < 0))
        return false;
    refusedOne = true;
    return true;
}

void* allocate(std::size_t n) {
    if (refuse())
        return nullptr;
    return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

namespace quorvanetest {

FailingNew::FailingNew(long first, bool onlyThatOne) {
    refusedOne = false;
    once = onlyThatOne;
    left = first;
    armed = true;
}

FailingNew::~FailingNew() {
    armed = false;
}

bool FailingNew::refused() const {
    return refusedOne;
}

}  // namespace quorvanetest

void* operator new(std::size_t n) {
    if (void* p = allocate(n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
