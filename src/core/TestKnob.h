#pragma once
// A value a test gives the whole process (a fault to inject, a hook to
// call), read by the product on any thread. While none is given a read is
// one atomic load and takes no lock, so a knob costs normal runs nothing.
// Scalars need none of this: a subsystem's knobs keep those as atomics.

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

template <typename T> class TestKnob
{
public:
    // An empty value (no hook, an empty set) takes the knob back out.
    void set(T value)
    {
        const std::lock_guard<std::mutex> guard(lock);
        current = std::move(value);
        given = isGiven(current);
    }
    // What a test gave, or an empty value.
    T get() const
    {
        if (!given.load())
            return T();
        const std::lock_guard<std::mutex> guard(lock);
        return current;
    }
    bool isSet() const { return given.load(); }

private:
    static bool isGiven(const T &value)
    {
        if constexpr (std::is_constructible_v<bool, const T &>)
            return bool(value);
        else
            return !value.isEmpty();
    }

    mutable std::mutex lock;
    T current{};
    std::atomic<bool> given{false};
};
