// AppConfig.h - the settings interface, the value of one setting and the bounded numeric read.

#pragma once

#include <ostream>
#include <set>
#include <string>

#include "Cryptosystem/ProtectedString.h"
#include "Foundation/Potential.h"

// The value of one setting: empty, a string, a protected string or an unsigned number.
class AppConfigValue {
public:
    enum Kind : int { Empty = 0, String = 1, Protected = 2, Numeric = 3 };

    AppConfigValue() = default;

    AppConfigValue( std::string const& text ) : m_kind( String ), m_text( text ) {}

    AppConfigValue( unsigned int number ) : m_kind( Numeric ), m_number( number ) {}

    AppConfigValue( ProtectedString const& value ) : m_kind( Protected ), m_protected( value ) {}

    int GetKind() const { return m_kind; }

    bool IsString() const { return m_kind == String; }

    bool IsProtectedString() const { return m_kind == Protected; }

    bool IsNumeric() const { return m_kind == Numeric; }

    std::string GetString() const;
    unsigned int GetNumeric() const;
    ProtectedString GetProtectedString() const;

    bool operator==( AppConfigValue const& other ) const;

    bool operator!=( AppConfigValue const& other ) const { return !( *this == other ); }

private:
    int m_kind = Empty;
    std::string m_text;
    ProtectedString m_protected;
    unsigned int m_number = 0;
};

bool operator==( AppConfigValue const& value, std::string const& text );
bool operator==( std::string const& text, AppConfigValue const& value );
bool operator==( AppConfigValue const& value, unsigned int number );
bool operator==( unsigned int number, AppConfigValue const& value );
bool operator==( AppConfigValue const& value, ProtectedString const& secret );
bool operator==( ProtectedString const& secret, AppConfigValue const& value );

// Writes the value for display; a protected value never shows its clear text.
std::ostream& operator<<( std::ostream& stream, AppConfigValue const& value );

class AppConfig;

// One bounded numeric read: GetNumericWith( key, default ).Min( low ).Max( high ).Get().
class AppConfigOptionsBuilder {
public:
    AppConfigOptionsBuilder( AppConfig const& config,
                             std::string const& key,
                             unsigned int defaultValue )
        : m_config( config ), m_key( key ), m_default( defaultValue ) {}

    AppConfigOptionsBuilder& Min( unsigned int minimum ) {
        m_hasMinimum = true;
        m_minimum = minimum;
        return *this;
    }

    AppConfigOptionsBuilder& Max( unsigned int maximum ) {
        m_hasMaximum = true;
        m_maximum = maximum;
        return *this;
    }

    unsigned int Get() const;

private:
    AppConfig const& m_config;
    std::string m_key;
    unsigned int m_default;
    bool m_hasMinimum = false;
    unsigned int m_minimum = 0;
    bool m_hasMaximum = false;
    unsigned int m_maximum = 0;
};

// A flat map of dotted keys to typed values; reads never fail for a missing or other-kind key,
// and the typed setters write only when the value changes.
class AppConfig {
public:
    virtual ~AppConfig() = default;

    virtual Potential<AppConfigValue> GetValue( std::string const& key ) const = 0;
    virtual void Remove( std::string const& key ) = 0;
    virtual std::set<std::string> GetChildKeys( std::string const& parent ) const = 0;
    virtual std::set<std::string> GetRootKeys() const = 0;
    virtual void InternalSetString( std::string const& key, std::string const& value ) = 0;
    virtual void InternalSetProtectedString( std::string const& key,
                                             ProtectedString const& value ) = 0;
    virtual void InternalSetNumeric( std::string const& key, unsigned int value ) = 0;

    Potential<std::string> GetString( std::string const& key ) const;
    std::string GetStringOr( std::string const& key, std::string const& defaultValue ) const;
    Potential<unsigned int> GetNumeric( std::string const& key ) const;
    unsigned int GetNumericOr( std::string const& key, unsigned int defaultValue ) const;
    AppConfigOptionsBuilder GetNumericWith( std::string const& key,
                                            unsigned int defaultValue ) const;
    Potential<bool> GetBool( std::string const& key ) const;
    bool GetBoolOr( std::string const& key, bool defaultValue ) const;
    Potential<ProtectedString> GetProtectedString( std::string const& key ) const;

    void SetString( std::string const& key, std::string const& value );
    void SetProtectedString( std::string const& key, ProtectedString const& value );
    void SetNumeric( std::string const& key, unsigned int value );
    void SetBool( std::string const& key, bool value );
};
