// ValueTypes.h - the process's one value-type record per type, and the start-up forcing that
// makes the records of the types every process needs before main runs.

#pragma once

#include <atomic>
#include <typeinfo>

// A value type's record: the type's identity and the operations on untyped values of it.
class ValueTypeRecord {
public:
    virtual ~ValueTypeRecord() = default;
    virtual std::type_info const& Type() const = 0;
    virtual void Delete( void* value ) const = 0;
    virtual void* Copy( void const* value ) const = 0;
    virtual bool Equal( void const* a, void const* b ) const = 0;
    virtual bool Less( void const* a, void const* b ) const = 0;
};

// How many records the process has made; read before main as well, so constant-initialised.
inline constinit std::atomic<unsigned> g_valueTypeRecordsMade{ 0 };

template <typename T>
class SpecificValueType : public ValueTypeRecord {
public:
    SpecificValueType() { g_valueTypeRecordsMade.fetch_add( 1 ); }

    std::type_info const& Type() const override { return typeid( T ); }

    void Delete( void* value ) const override { delete static_cast<T*>( value ); }

    void* Copy( void const* value ) const override {
        return new T( *static_cast<T const*>( value ) );
    }

    bool Equal( void const* a, void const* b ) const override {
        return *static_cast<T const*>( a ) == *static_cast<T const*>( b );
    }

    bool Less( void const* a, void const* b ) const override {
        return *static_cast<T const*>( a ) < *static_cast<T const*>( b );
    }
};

// void has no values: nothing to delete or copy, and all its (absent) values are equal.
template <>
class SpecificValueType<void> : public ValueTypeRecord {
public:
    SpecificValueType() { g_valueTypeRecordsMade.fetch_add( 1 ); }

    std::type_info const& Type() const override { return typeid( void ); }

    void Delete( void* ) const override {}

    void* Copy( void const* ) const override { return nullptr; }

    bool Equal( void const*, void const* ) const override { return true; }

    bool Less( void const*, void const* ) const override { return false; }
};

// The one record of T, made on first use under the thread-safe guard of a function-local static.
template <typename T>
SpecificValueType<T> const& StaticSpecificValueType() {
    static SpecificValueType<T> const theInstance;
    return theInstance;
}

// Calls F once during static initialisation. Every file that names the flag carries a copy of
// its initialisation, and all copies share one guard, so F runs exactly once, from whichever
// file's initialiser comes first; the flag then holds false and nobody reads it.
template <typename R, R ( *F )()>
struct AtStartup {
    static bool const causeCallAtStartup;
};

template <typename R, R ( *F )()>
bool const AtStartup<R, F>::causeCallAtStartup = ( F(), false );

// void's record exists before main in every process whose files include this header.
inline bool const& g_voidValueTypeAtStartup =
    AtStartup<SpecificValueType<void> const&, &StaticSpecificValueType<void>>::causeCallAtStartup;
