// ProtectedString.cpp - opening, releasing and copying protected values.

#include "Cryptosystem/ProtectedString.h"

ProtectedData::ProtectedData()
    : m_type( DataProtection::GetDefaultProtectorType() ),
      m_protector( DataProtection::CreateDataProtector( m_type ) ) {}

ProtectedData::ProtectedData( Range<std::uint8_t*> plain, DataProtection::ProtectorType type )
    : m_type( type ), m_protector( DataProtection::CreateDataProtector( type ) ) {
    Protect( plain );
    SafeZeroMemory( plain );
}

ProtectedData::ProtectedData( ZeroingData const& plain, DataProtection::ProtectorType type )
    : m_type( type ), m_protector( DataProtection::CreateDataProtector( type ) ) {
    Protect( AllAsArray( plain ) );
}

ProtectedData::ProtectedData( std::shared_ptr<DataProtection::DataProtector> const& protector,
                              DataProtection::ProtectorType type,
                              Range<std::uint8_t const*> protectedBytes )
    : m_type( type ),
      m_protector( protector ),
      m_protectedBytes( NewZeroingData( protectedBytes ) ) {}

ProtectedData::ProtectedData( ProtectedData const& other ) : m_type( other.m_type ) {
    std::lock_guard<std::mutex> guard( other.m_mutex );
    m_unsafeDataFlag = other.m_unsafeDataFlag;
    m_protector = other.m_protector;
    m_protectedBytes = other.m_protectedBytes;
    m_unsafeData = other.m_unsafeData;
}

ProtectedData& ProtectedData::operator=( ProtectedData const& other ) {
    if ( this != &other ) {
        std::scoped_lock guard( m_mutex, other.m_mutex );
        m_unsafeDataFlag = other.m_unsafeDataFlag;
        m_type = other.m_type;
        m_protector = other.m_protector;
        m_protectedBytes = other.m_protectedBytes;
        m_unsafeData = other.m_unsafeData;
    }
    return *this;
}

ProtectedData::~ProtectedData() {
    ReleaseUnsafeData();
}

void ProtectedData::Protect( Range<std::uint8_t const*> plain ) {
    if ( !plain.empty() ) {
        m_protectedBytes = m_protector->Protect( plain );
    }
}

ZeroingData const& ProtectedData::GetUnsafeData() const {
    std::lock_guard<std::mutex> guard( m_mutex );
    if ( !m_protectedBytes.empty() && !m_unsafeDataFlag ) {
        try {
            m_protector->Recover( AllAsArray( m_protectedBytes ), m_unsafeData );
        } catch ( ... ) {
            ClearZeroingData( m_unsafeData );
            throw;
        }
        m_unsafeDataFlag = true;
    }
    return m_unsafeData;
}

Range<std::uint8_t const*> ProtectedData::GetUnsafeDataRange() const {
    return AllAsArray( GetUnsafeData() );
}

void ProtectedData::ReleaseUnsafeData() const {
    std::lock_guard<std::mutex> guard( m_mutex );
    if ( m_unsafeDataFlag ) {
        ClearZeroingData( m_unsafeData );
        m_unsafeDataFlag = false;
    }
}

ProtectedString::ProtectedString() = default;

ProtectedString::ProtectedString( ZeroingData const& plain, DataProtection::ProtectorType type )
    : m_data( plain, type ) {}

ProtectedString::ProtectedString( std::string& text, DataProtection::ProtectorType type )
    : m_data( Range<std::uint8_t*>( reinterpret_cast<std::uint8_t*>( text.data() ),
                                    reinterpret_cast<std::uint8_t*>( text.data() ) + text.size() ),
              type ) {}

ProtectedString::ProtectedString( ZeroingBasicString<char> const& text,
                                  DataProtection::ProtectorType type )
    : m_data( NewZeroingData( AllAsConstOctetRange( text ) ), type ) {}

ProtectedString::ProtectedString( ProtectedData const& data ) : m_data( data ) {}

ProtectedString::ProtectedString( ProtectedString const& other ) : m_data( other.m_data ) {
    std::lock_guard<std::mutex> guard( other.m_mutex );
    m_unsafeStringFlag = other.m_unsafeStringFlag;
    m_unsafeString = other.m_unsafeString;
}

ProtectedString& ProtectedString::operator=( ProtectedString const& other ) {
    if ( this != &other ) {
        std::scoped_lock guard( m_mutex, other.m_mutex );
        m_unsafeStringFlag = other.m_unsafeStringFlag;
        m_unsafeString = other.m_unsafeString;
        m_data = other.m_data;
    }
    return *this;
}

ProtectedString::~ProtectedString() {
    ReleaseUnsafeString();
}

ZeroingBasicString<char> const& ProtectedString::GetUnsafeString() const {
    std::lock_guard<std::mutex> guard( m_mutex );
    if ( !m_unsafeStringFlag ) {
        m_unsafeString = NewZeroingString( m_data.GetUnsafeDataRange() );
        m_unsafeStringFlag = true;
    }
    return m_unsafeString;
}

void ProtectedString::ReleaseUnsafeString() const {
    std::lock_guard<std::mutex> guard( m_mutex );
    if ( m_unsafeStringFlag ) {
        m_unsafeString.Clear();
        m_unsafeStringFlag = false;
    }
}
