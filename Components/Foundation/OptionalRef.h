// OptionalRef.h - an optional reference.

#pragma once

#include "Foundation/Assertions.h"

// A reference that may be absent, passed by value where a collaborator may be missing.
template <typename T>
class OptionalRef {
public:
    OptionalRef() : m_pointer( nullptr ) {}

    OptionalRef( T& reference ) : m_pointer( &reference ) {}

    bool Exists() const { return m_pointer != nullptr; }

    T& Get() const {
        bool exists = m_pointer != nullptr;
        KORVEL_ASSERT( exists );
        return *m_pointer;
    }

    T* GetPointer() const { return m_pointer; }

private:
    T* m_pointer;
};
