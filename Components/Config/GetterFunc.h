// GetterFunc.h - value sources that yield the current value of a setting each time they are asked.

#pragma once

#include <functional>
#include <mutex>
#include <utility>

// Yields a value by calling the function it holds, every time it is asked; an empty function
// throws std::bad_function_call. Components keep references to getters, so a getter must outlive
// the jobs and schedules that read it.
template <typename T>
class GetterFunc {
public:
    GetterFunc() = default;

    explicit GetterFunc( std::function<T()> function ) : m_function( std::move( function ) ) {}

    GetterFunc( GetterFunc const& ) = delete;
    GetterFunc& operator=( GetterFunc const& ) = delete;

    virtual ~GetterFunc() = default;

    virtual T operator()() const { return m_function(); }

protected:
    // The function itself, for derived getters that must not go through a virtual call.
    T CallFunction() const { return m_function(); }

private:
    std::function<T()> m_function;
};

// A getter that yields the value its function gave at construction or at the last Refresh().
// Job threads read the value while the owner's thread refreshes it, so the cached value is kept
// under a lock of its own; readers get a copy.
template <typename T>
class CachedGetterFunc : public GetterFunc<T> {
public:
    // Calls the function once to fill the cache.
    explicit CachedGetterFunc( std::function<T()> function )
        : GetterFunc<T>( std::move( function ) ), m_cached( this->CallFunction() ) {}

    T operator()() const override {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_cached;
    }

    // Calls the function; the cached value changes only if it returns.
    virtual void Refresh() {
        T value = this->CallFunction();
        std::lock_guard<std::mutex> lock( m_mutex );
        m_cached = std::move( value );
    }

private:
    mutable std::mutex m_mutex;
    T m_cached;
};

// A getter of one fixed value; it holds no function.
template <typename T>
class TrivialGetterFunc : public GetterFunc<T> {
public:
    explicit TrivialGetterFunc( T value ) : m_value( std::move( value ) ) {}

    T operator()() const override { return m_value; }

private:
    T m_value;
};
