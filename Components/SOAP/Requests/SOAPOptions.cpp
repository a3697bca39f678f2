// SOAPOptions.cpp - reading and echoing the options element of a request.

#include "SOAP/Requests/SOAPOptions.h"

#include "Foundation/GetObjectFromString.h"
#include "Foundation/StringHelpers.h"
#include "XML/XMLWriter.h"

namespace {

// The option's text, empty when it is given twice.
std::string OptionTextOrEmpty( SOAPOptions const& options, std::string const& name ) {
    try {
        return options.GetOptionString( name );
    } catch ( TooManyTagsWithSameName const& ) {
        return std::string();
    }
}

}  // namespace

SOAPOptions::SOAPOptions() : m_options( nullptr, std::string(), std::string() ) {}

SOAPOptions::SOAPOptions( KorvelSOAPTagData const& optionsElement ) : SOAPOptions() {
    LoadOptions( optionsElement );
}

void SOAPOptions::LoadOptions( KorvelSOAPTagData const& optionsElement ) {
    if ( &optionsElement != &m_options ) {
        m_options = optionsElement;
    }
    m_loaded = true;
    m_sortOrder = OptionTextOrEmpty( *this, "sort_order" );
    std::string const cacheID = OptionTextOrEmpty( *this, "cache_id" );
    m_cacheID = kNoCacheID;
    std::uint32_t id = 0;
    if ( !cacheID.empty() && GetObjectFromString( cacheID, id ) ) {
        m_cacheID = id;
    }
    m_pageRowStart = static_cast<std::uint32_t>( GetOption<int>( "row_start", 0 ) );
    m_pageRowCount = static_cast<std::uint32_t>( GetOption<int>( "row_count", -1 ) );
    m_returnCDataFlag = GetOption( "return_cdata_flag", false );
    m_cacheSortFields = MySplit( OptionTextOrEmpty( *this, "cache_sort_fields" ), "," );
    m_cacheExpiration = static_cast<std::uint32_t>( GetOption<int>( "cache_expiration", 0 ) );
    m_includeUserDetails = GetOption( "include_user_details", false );
    if ( m_cacheExpiration > kMaxCacheExpirationSeconds ) {
        m_cacheExpiration = kMaxCacheExpirationSeconds;
    }
    LoadCacheFilters();
}

bool SOAPOptions::HasOption( std::string const& name ) const {
    return m_loaded && m_options.HasTag( name );
}

std::string const& SOAPOptions::GetOptionString( std::string const& name ) const {
    if ( !m_loaded ) {
        return EmptyString();
    }
    return m_options.GetElementTextUnescaped( name, false );
}

bool SOAPOptions::GetOption( std::string const& name, bool defaultValue ) const {
    if ( !m_loaded || name.empty() ) {
        return defaultValue;
    }
    try {
        std::string const& text = GetOptionString( name );
        if ( text.empty() ) {
            return defaultValue;
        }
        return text == "true" || text == "1";
    } catch ( ... ) {
        return defaultValue;
    }
}

template <typename T>
T SOAPOptions::GetOption( std::string const& name, T const& defaultValue ) const {
    if ( !m_loaded || name.empty() ) {
        return defaultValue;
    }
    try {
        T value{};
        if ( GetObjectFromString( GetOptionString( name ), value ) ) {
            return value;
        }
    } catch ( ... ) {
    }
    return defaultValue;
}

template int SOAPOptions::GetOption<int>( std::string const&, int const& ) const;
template unsigned int SOAPOptions::GetOption<unsigned int>( std::string const&,
                                                            unsigned int const& ) const;

std::string SOAPOptions::GetCacheIDString() const {
    return m_cacheID == kNoCacheID ? std::string() : std::to_string( m_cacheID );
}

std::vector<int> SOAPOptions::GetSortOrder() const {
    std::vector<int> order;
    if ( !m_sortOrder.empty() ) {
        MySplit( order, m_sortOrder, ',' );
    }
    return order;
}

void SOAPOptions::LoadCacheFilters() {
    m_cacheFilters.clear();
    if ( !HasOption( "cache_filters" ) ) {
        return;
    }
    for ( KorvelSOAPTagData const* filter :
          m_options.GetElementTag( "cache_filters" ).GetChildren() ) {
        m_cacheFilters.emplace_back( *filter );
    }
}

void XMLSave( XMLWriter& writer, SOAPOptions const& options ) {
    if ( !options.IsLoaded() ) {
        return;
    }
    for ( KorvelSOAPTagData const* child : options.GetOptionsTag().GetChildren() ) {
        writer.ReadXML( child->GetXML() );
    }
}
