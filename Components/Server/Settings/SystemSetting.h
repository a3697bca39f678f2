// SystemSetting.h - one global setting of the server: a number or a text with optional defaults.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/Potential.h"

// A setting as the table global_settings holds it. Numeric or text by its value type; the
// accessors look only at the values, so a setting of one type may carry values of the other.
// Copied freely; every copy is independent.
class SystemSetting {
public:
    // A text setting without values; a server setting.
    SystemSetting() = default;

    SystemSetting( std::string const& name, Potential<double> value, Potential<double> defaultValue );

    SystemSetting( std::string const& name,
                   Potential<std::string> value,
                   Potential<std::string> defaultValue );

    virtual ~SystemSetting() = default;

    SystemSetting( SystemSetting const& ) = default;
    SystemSetting& operator=( SystemSetting const& ) = default;

    static SystemSetting NumericSetting( std::string const& name,
                                         Potential<double> value,
                                         Potential<double> defaultValue );

    static SystemSetting TextSetting( std::string const& name,
                                      Potential<std::string> value,
                                      Potential<std::string> defaultValue );

    // The value, else the default, else the argument.
    double GetNumber( double otherwise ) const;

    // GetNumber( 0 ) saturated into 32 bits; NaN throws ConversionLostNaN.
    unsigned GetUnit32() const;

    std::string GetText( std::string const& otherwise ) const;

    Potential<std::string> GetTextValue() const { return textValue; }

    bool HasNumericValue() const { return numericValue.Exists(); }

    bool HasDefaultNumericValue() const { return defaultNumericValue.Exists(); }

    bool HasTextValue() const { return textValue.Exists(); }

    bool HasDefaultTextValue() const { return defaultTextValue.Exists(); }

    // Every field; numbers compare numerically, so a NaN value is never equal.
    friend bool operator==( SystemSetting const& a, SystemSetting const& b );

    friend bool operator!=( SystemSetting const& a, SystemSetting const& b ) { return !( a == b ); }

    unsigned id = 0;
    std::string name;
    // True for a text setting.
    bool valueType = true;
    Potential<double> numericValue;
    Potential<double> defaultNumericValue;
    Potential<std::string> textValue;
    Potential<std::string> defaultTextValue;
    // Sent with a client setting to the agents.
    bool override_flag = false;
    bool allow_override_change = false;
    // Part of the agents' value system, never sent as a client setting.
    bool value_system_flag = false;
    // False for a client setting, which is sent on to the agents.
    bool server_setting_flag = true;
    bool hidden_flag = false;
    bool public_read_flag = false;
    bool read_only_flag = false;
    bool deleted_flag = false;
};

// "SystemSettingNotFound: The requested setting was not found. " and the name or id.
class SystemSettingNotFound : public DetailedException {
public:
    explicit SystemSettingNotFound( std::string const& text )
        : DetailedException( "SystemSettingNotFound: The requested setting was not found. " + text ) {}
};
