// AppConfig.cpp - typed reads and writes of the settings interface and value comparisons.

#include "Config/AppConfig.h"

#include <algorithm>

#include "Foundation/Assertions.h"

std::string AppConfigValue::GetString() const {
    if ( !IsString() ) {
        Assertions::FailAssertion( "Line 42: error: assertion 'IsString()' failed" );
    }
    return m_text;
}

unsigned int AppConfigValue::GetNumeric() const {
    if ( !IsNumeric() ) {
        Assertions::FailAssertion( "Line 54: error: assertion 'IsNumeric()' failed" );
    }
    return m_number;
}

ProtectedString AppConfigValue::GetProtectedString() const {
    if ( !IsProtectedString() ) {
        Assertions::FailAssertion( "Line 48: error: assertion 'IsProtectedString()' failed" );
    }
    return m_protected;
}

bool AppConfigValue::operator==( AppConfigValue const& other ) const {
    if ( m_kind != other.m_kind ) {
        return false;
    }
    switch ( m_kind ) {
    case String:
        return m_text == other.m_text;
    case Numeric:
        return m_number == other.m_number;
    case Protected: {
        // Compared at rest: clear texts are never decrypted for a comparison.
        ZeroingData const& mine = m_protected.GetProtectedData().GetProtectedBytes();
        ZeroingData const& theirs = other.m_protected.GetProtectedData().GetProtectedBytes();
        return mine.size() == theirs.size() &&
               std::equal( mine.begin(), mine.end(), theirs.begin() );
    }
    default:
        return true;
    }
}

bool operator==( AppConfigValue const& value, std::string const& text ) {
    return value.IsString() && value.GetString() == text;
}

bool operator==( std::string const& text, AppConfigValue const& value ) {
    return value == text;
}

bool operator==( AppConfigValue const& value, unsigned int number ) {
    return value.IsNumeric() && value.GetNumeric() == number;
}

bool operator==( unsigned int number, AppConfigValue const& value ) {
    return value == number;
}

bool operator==( AppConfigValue const& value, ProtectedString const& secret ) {
    return value == AppConfigValue( secret );
}

bool operator==( ProtectedString const& secret, AppConfigValue const& value ) {
    return value == AppConfigValue( secret );
}

std::ostream& operator<<( std::ostream& stream, AppConfigValue const& value ) {
    if ( value.IsString() ) {
        stream << value.GetString();
    } else if ( value.IsNumeric() ) {
        stream << value.GetNumeric();
    } else if ( value.IsProtectedString() ) {
        stream << "[protected]";
    }
    return stream;
}

unsigned int AppConfigOptionsBuilder::Get() const {
    Potential<unsigned int> stored = m_config.GetNumeric( m_key );
    unsigned int value = stored.Exists() ? stored.Get() : m_default;
    if ( m_hasMinimum && value < m_minimum ) {
        value = m_minimum;
    }
    if ( m_hasMaximum && value > m_maximum ) {
        value = m_maximum;
    }
    return value;
}

Potential<std::string> AppConfig::GetString( std::string const& key ) const {
    Potential<AppConfigValue> value = GetValue( key );
    if ( !value.Exists() ) {
        return {};
    }
    if ( value.Get().IsString() ) {
        return value.Get().GetString();
    }
    if ( value.Get().IsProtectedString() ) {
        ProtectedString secret = value.Get().GetProtectedString();
        ZeroingBasicString<char> const& clear = secret.GetUnsafeString();
        return std::string( clear.data(), clear.size() );
    }
    return {};
}

std::string AppConfig::GetStringOr( std::string const& key,
                                    std::string const& defaultValue ) const {
    Potential<std::string> value = GetString( key );
    return value.Exists() ? value.Get() : defaultValue;
}

Potential<unsigned int> AppConfig::GetNumeric( std::string const& key ) const {
    Potential<AppConfigValue> value = GetValue( key );
    if ( value.Exists() && value.Get().IsNumeric() ) {
        return value.Get().GetNumeric();
    }
    return {};
}

unsigned int AppConfig::GetNumericOr( std::string const& key, unsigned int defaultValue ) const {
    return GetNumericWith( key, defaultValue ).Get();
}

AppConfigOptionsBuilder AppConfig::GetNumericWith( std::string const& key,
                                                   unsigned int defaultValue ) const {
    return AppConfigOptionsBuilder( *this, key, defaultValue );
}

Potential<bool> AppConfig::GetBool( std::string const& key ) const {
    Potential<unsigned int> number = GetNumeric( key );
    if ( !number.Exists() ) {
        return {};
    }
    return number.Get() != 0;
}

bool AppConfig::GetBoolOr( std::string const& key, bool defaultValue ) const {
    Potential<bool> value = GetBool( key );
    return value.Exists() ? value.Get() : defaultValue;
}

Potential<ProtectedString> AppConfig::GetProtectedString( std::string const& key ) const {
    Potential<AppConfigValue> value = GetValue( key );
    if ( !value.Exists() ) {
        return {};
    }
    if ( value.Get().IsProtectedString() ) {
        return value.Get().GetProtectedString();
    }
    if ( value.Get().IsString() ) {
        std::string copy = value.Get().GetString();
        return ProtectedString( copy, DataProtection::GetDefaultProtectorType() );
    }
    return {};
}

void AppConfig::SetString( std::string const& key, std::string const& value ) {
    Potential<AppConfigValue> stored = GetValue( key );
    if ( !stored.Exists() || !( stored.Get() == value ) ) {
        InternalSetString( key, value );
    }
}

void AppConfig::SetProtectedString( std::string const& key, ProtectedString const& value ) {
    Potential<AppConfigValue> stored = GetValue( key );
    if ( !stored.Exists() || !( stored.Get() == value ) ) {
        InternalSetProtectedString( key, value );
    }
}

void AppConfig::SetNumeric( std::string const& key, unsigned int value ) {
    Potential<AppConfigValue> stored = GetValue( key );
    if ( !stored.Exists() || !( stored.Get() == value ) ) {
        InternalSetNumeric( key, value );
    }
}

void AppConfig::SetBool( std::string const& key, bool value ) {
    SetNumeric( key, value ? 1u : 0u );
}
