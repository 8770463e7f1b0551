#pragma once
// Runs a clean-up when a scope is left, on every path (return, exception), unless the work
// it undoes has been kept (Release).
#include <utility>

namespace ostrolen {

template <class F> class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (active_) f_();
    }
    void Release() noexcept { active_ = false; }

private:
    F f_;
    bool active_ = true;
};

} // namespace ostrolen
