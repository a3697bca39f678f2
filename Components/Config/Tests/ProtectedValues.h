// ProtectedValues.h - protected settings values for tests, under real data protection.

#pragma once

#include <string>

#include "Cryptosystem/ProtectedString.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"

namespace SettingsTest {

// Needs a ScopedDataProtection alive.
inline ProtectedString Protect( std::string text ) {
    return ProtectedString( text, DataProtection::GetDefaultProtectorType() );
}

}  // namespace SettingsTest
