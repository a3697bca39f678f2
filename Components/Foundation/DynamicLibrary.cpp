// DynamicLibrary.cpp - shared libraries loaded at run time and the symbols they export.

#include "Foundation/DynamicLibrary.h"

#include <dlfcn.h>

namespace {

std::string LoaderError() {
    char const* const text = dlerror();
    return text == nullptr ? std::string() : std::string( text );
}

}  // namespace

Owned<DynamicLibrary*> DynamicLibrary::Load( std::string const& path, bool global ) {
    void* const handle = dlopen( path.c_str(), RTLD_LAZY | ( global ? RTLD_GLOBAL : RTLD_LOCAL ) );
    if ( handle == nullptr ) {
        throw LibraryLoadException( "Unable to load library '" + path +
                                    "'. Error: " + LoaderError() );
    }
    return Owned<DynamicLibrary*>( new UnixDynamicLibrary( handle ) );
}

void DynamicLibrary::ThrowMissingSymbol( std::string const& name ) {
    throw LibraryLoadException( "Failed to dynamically load symbol: " + name );
}

UnixDynamicLibrary::~UnixDynamicLibrary() {
    if ( m_handle != nullptr ) {
        dlclose( m_handle );
    }
}

void* UnixDynamicLibrary::LookupSymbol( std::string const& name ) const {
    return dlsym( m_handle, name.c_str() );
}
