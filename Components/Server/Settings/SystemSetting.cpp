// SystemSetting.cpp - the constructors, accessors and equality of a global setting.

#include "Server/Settings/SystemSetting.h"

#include <tuple>
#include <utility>

#include "Foundation/NumericConversion.h"

SystemSetting::SystemSetting( std::string const& name,
                              Potential<double> value,
                              Potential<double> defaultValue )
    : name( name ),
      valueType( false ),
      numericValue( std::move( value ) ),
      defaultNumericValue( std::move( defaultValue ) ) {}

SystemSetting::SystemSetting( std::string const& name,
                              Potential<std::string> value,
                              Potential<std::string> defaultValue )
    : name( name ),
      valueType( true ),
      textValue( std::move( value ) ),
      defaultTextValue( std::move( defaultValue ) ) {}

SystemSetting SystemSetting::NumericSetting( std::string const& name,
                                             Potential<double> value,
                                             Potential<double> defaultValue ) {
    return SystemSetting( name, std::move( value ), std::move( defaultValue ) );
}

SystemSetting SystemSetting::TextSetting( std::string const& name,
                                          Potential<std::string> value,
                                          Potential<std::string> defaultValue ) {
    return SystemSetting( name, std::move( value ), std::move( defaultValue ) );
}

double SystemSetting::GetNumber( double otherwise ) const {
    if ( numericValue.Exists() ) {
        return numericValue.Get();
    }
    return defaultNumericValue.Exists() ? defaultNumericValue.Get() : otherwise;
}

unsigned SystemSetting::GetUnit32() const {
    return Nearby<unsigned>( GetNumber( 0.0 ) );
}

std::string SystemSetting::GetText( std::string const& otherwise ) const {
    if ( textValue.Exists() ) {
        return textValue.Get();
    }
    return defaultTextValue.Exists() ? defaultTextValue.Get() : otherwise;
}

bool operator==( SystemSetting const& a, SystemSetting const& b ) {
    auto const flags = []( SystemSetting const& s ) {
        return std::make_tuple( s.override_flag, s.allow_override_change, s.value_system_flag,
                                s.server_setting_flag, s.hidden_flag, s.public_read_flag,
                                s.read_only_flag, s.deleted_flag );
    };
    return a.id == b.id && a.name == b.name && a.valueType == b.valueType &&
           a.numericValue == b.numericValue && a.defaultNumericValue == b.defaultNumericValue &&
           a.textValue == b.textValue && a.defaultTextValue == b.defaultTextValue &&
           flags( a ) == flags( b );
}
