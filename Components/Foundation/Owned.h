// Owned.h - sole ownership of a pointer or handle together with the disposer that releases it.

#pragma once

#include <utility>

// Deletes the object; does nothing for the null pointer.
struct DisposeByDeleting {
    template <typename E>
    void operator()( E* pointer ) const {
        delete pointer;
    }
};

// Deletes an array; does nothing for the null pointer.
struct DisposeByDeletingArray {
    template <typename E>
    void operator()( E* pointer ) const {
        delete[] pointer;
    }
};

// The disposer an Owned<T> uses when none is given. Other handle types specialise it beside
// their definitions (ranges of allocated arrays, texts, descriptors).
template <typename T>
struct DisposerTraits;

template <typename E>
struct DisposerTraits<E*> {
    using DefaultDisposer = DisposeByDeleting;

    static E* Null() { return nullptr; }
};

// Holds a value and releases it through the disposer when destroyed. Not copyable; a move leaves
// the source holding the null value, which every disposer ignores.
template <typename T, typename Disposer = typename DisposerTraits<T>::DefaultDisposer>
class Owned {
public:
    Owned() : m_value( DisposerTraits<T>::Null() ), m_disposer() {}

    explicit Owned( T value, Disposer disposer = Disposer() )
        : m_value( std::move( value ) ), m_disposer( std::move( disposer ) ) {}

    Owned( Owned&& other ) noexcept
        : m_value( std::exchange( other.m_value, DisposerTraits<T>::Null() ) ), m_disposer( other.m_disposer ) {}

    Owned& operator=( Owned&& other ) noexcept {
        if ( this != &other ) {
            T old = std::exchange( m_value, std::exchange( other.m_value, DisposerTraits<T>::Null() ) );
            Disposer oldDisposer = std::exchange( m_disposer, other.m_disposer );
            oldDisposer( old );
        }
        return *this;
    }

    Owned( Owned const& ) = delete;
    Owned& operator=( Owned const& ) = delete;

    ~Owned() { m_disposer( m_value ); }

    T const& Get() const { return m_value; }

    // For pointers: the object.
    auto operator->() const { return m_value; }

    auto& operator*() const { return *m_value; }

    // Gives up ownership without disposing.
    T Release() { return std::exchange( m_value, DisposerTraits<T>::Null() ); }

    // Disposes of the held value and takes the new one.
    void Reset( T value = DisposerTraits<T>::Null() ) {
        T old = std::exchange( m_value, std::move( value ) );
        m_disposer( old );
    }

    Disposer const& GetDisposer() const { return m_disposer; }

private:
    T m_value;
    Disposer m_disposer;
};

template <typename T>
Owned<T> Seize( T value ) {
    return Owned<T>( std::move( value ) );
}

template <typename T, typename Disposer>
Owned<T, Disposer> Seize( T value, Disposer disposer ) {
    return Owned<T, Disposer>( std::move( value ), std::move( disposer ) );
}

template <typename E, typename... Arguments>
Owned<E*> Create( Arguments&&... arguments ) {
    return Owned<E*>( new E( std::forward<Arguments>( arguments )... ) );
}

// Releases the handle of an outside C library through its free function, skipping null handles:
// DisposeBy<SSL_free>.
template <auto FreeFunction>
struct DisposeBy {
    template <typename Handle>
    void operator()( Handle* handle ) const {
        if ( handle != nullptr ) {
            FreeFunction( handle );
        }
    }
};
