// HTTPMimeTypes.cpp - content types, cache lifetimes and compression by file extension.

#include "XML/HTTPMimeTypes.h"

#include <json/reader.h>
#include <json/value.h>

#include <utility>

#include "Foundation/StringHelpers.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/ThreadModel.h"

namespace {

bool IsTextPlain( std::string const& contentType ) {
    return EqualIgnoringCase( contentType, "text/plain" );
}

// An entry is a content type or an object of optional members. The library's own member test
// raises its logic error for any other kind of value (an array, a number, a boolean), and its
// conversions for members of the wrong kind.
HTTPMimeType MakeEntry( std::string const& extension, Json::Value const& value ) {
    if ( value.isString() ) {
        std::string const contentType = value.asString();
        return HTTPMimeType( extension, contentType, 0, IsTextPlain( contentType ) );
    }
    HTTPMimeType entry( extension, std::string(), 0, false );
    if ( value.isMember( "content-type" ) ) {
        entry.contentType = value["content-type"].asString();
    }
    if ( value.isMember( "cache-expiration" ) ) {
        entry.cacheExpiration = value["cache-expiration"].asUInt();
    }
    entry.compress = value.isMember( "compress" ) ? value["compress"].asBool()
                                                  : IsTextPlain( entry.contentType );
    return entry;
}

}  // namespace

HTTPMimeType::HTTPMimeType( std::string const& extension,
                            std::string const& contentType,
                            unsigned cacheExpiration,
                            bool compress )
    : extension( extension ),
      contentType( contentType ),
      cacheExpiration( cacheExpiration ),
      compress( compress ) {}

HTTPMimeTypes::HTTPMimeTypes( ThreadModel& threadModel )
    : m_lock( threadModel.NewReadWriteLock() ) {}

HTTPMimeTypes::~HTTPMimeTypes() = default;

void HTTPMimeTypes::LoadFromJSON( std::string const& text ) {
    {
        ReadLock const reading = LockForReading( *m_lock );
        if ( text == m_text ) {
            return;
        }
    }

    // Built without a lock, so that lookups go on meanwhile.
    std::map<std::string, HTTPMimeType> table;
    Json::Value root;
    Json::Reader reader;
    if ( reader.parse( text, root, true ) ) {
        for ( std::string const& extension : root.getMemberNames() ) {
            table.emplace( extension, MakeEntry( extension, root[extension] ) );
        }
    }

    {
        WriteLock const writing = LockForWriting( *m_lock );
        m_text = text;
        m_table.swap( table );
        ++m_buildCount;
    }
    // The old table is freed here, outside the lock.
}

bool HTTPMimeTypes::GetMimeType( std::string const& extension, HTTPMimeType& out ) const {
    ReadLock const reading = LockForReading( *m_lock );
    auto const found = m_table.find( extension );
    if ( found == m_table.end() ) {
        return false;
    }
    out = found->second;
    return true;
}
