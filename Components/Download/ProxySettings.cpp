// ProxySettings.cpp - the HTTP proxy configured in the settings store.

#include "Download/ProxySettings.h"

#include "Config/AppConfig.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"

namespace {

// The password as a zeroing text; the plain copy the store handed out is wiped at once.
ZeroingBasicString<char> ReadPassword( AppConfig const& config ) {
    Potential<AppConfigValue> value = config.GetValue( "ProxyPassword" );
    if ( !value.Exists() ) {
        return {};
    }
    if ( value.Get().IsProtectedString() ) {
        ProtectedString secret = value.Get().GetProtectedString();
        auto const& text = secret.GetUnsafeString();
        return ZeroingBasicString<char>( text.c_str(), text.size() );
    }
    if ( !value.Get().IsString() ) {
        return {};
    }
    std::string plain = value.Get().GetString();
    ZeroingBasicString<char> result( plain.data(), plain.size() );
    SafeZeroMemory( plain );
    return result;
}

}  // namespace

ProxySettings::ProxySettings( AppConfig const& config ) {
    std::string type = TrimWhiteSpace( config.GetStringOr( "ProxyType", "" ) );
    if ( EqualIgnoringCase( type, "NTLM" ) ) {
        m_type = PROXY_NTLM;
    } else if ( EqualIgnoringCase( type, "BASIC" ) ) {
        m_type = PROXY_BASIC;
    } else {
        m_type = type.empty() ? PROXY_NONE : PROXY_UNKNOWN;
        return;
    }
    m_host = config.GetStringOr( "ProxyServer", "" );
    Potential<AppConfigValue> port = config.GetValue( "ProxyPort" );
    if ( port.Exists() ) {
        if ( port.Get().IsNumeric() ) {
            m_port = port.Get().GetNumeric();
        } else if ( port.Get().IsString() ) {
            unsigned int number = 0;
            if ( GetObjectFromString<unsigned int>( port.Get().GetString(), number ) ) {
                m_port = number;
            }
        } else {
            KORVEL_LOG( 0, "Unexpected type for ProxyPort: must be numeric or a string" );
        }
    }
    m_user = config.GetStringOr( "ProxyUserid", "" );
    m_pass = ReadPassword( config );
    m_bypassList = MySplit( config.GetStringOr( "BypassProxyHostList", "" ), "," );
    m_bypassList.push_back( "localhost" );
    m_bypassList.push_back( "127.0.0.1" );
}
