// DynamicLibrary.h - shared libraries loaded at run time and the symbols they export.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"

// A loaded shared library (the PKCS#11 module, the script interpreter, client extensions). It
// stays loaded while the object lives. Lookups may come from any thread.
class DynamicLibrary {
public:
    class LibraryLoadException : public DetailedException {
    public:
        using DetailedException::DetailedException;
    };

    virtual ~DynamicLibrary() = default;

    // The address of the exported symbol, or null when the library has none; never throws.
    virtual void* LookupSymbol( std::string const& name ) const = 0;

    // Stores the symbol's address in target as a T (a function or data pointer). A missing symbol
    // throws LibraryLoadException "Failed to dynamically load symbol: <name>" and leaves target
    // unchanged.
    template <typename T>
    void LoadSymbol( T& target, std::string const& name ) const {
        void* const address = LookupSymbol( name );
        if ( address == nullptr ) {
            ThrowMissingSymbol( name );
        }
        target = reinterpret_cast<T>( address );
    }

    // Opens the library with lazy binding; with global, its symbols also resolve the libraries
    // it loads later (an interpreter's extension modules need that). Throws LibraryLoadException
    // "Unable to load library '<path>'. Error: <loader text>".
    static Owned<DynamicLibrary*> Load( std::string const& path, bool global = false );

private:
    [[noreturn]] static void ThrowMissingSymbol( std::string const& name );
};

// The library as the platform loader's handle, closed on destruction.
class UnixDynamicLibrary : public DynamicLibrary {
public:
    explicit UnixDynamicLibrary( void* handle ) : m_handle( handle ) {}

    ~UnixDynamicLibrary() override;

    UnixDynamicLibrary( UnixDynamicLibrary const& ) = delete;
    UnixDynamicLibrary& operator=( UnixDynamicLibrary const& ) = delete;

    void* LookupSymbol( std::string const& name ) const override;

private:
    void* m_handle;
};
