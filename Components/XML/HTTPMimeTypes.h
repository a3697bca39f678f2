// HTTPMimeTypes.h - content types, cache lifetimes and compression by file extension.

#pragma once

#include <map>
#include <string>

#include "Foundation/Owned.h"

class ReadWriteLock;
class ThreadModel;

// What to send for one file extension.
struct HTTPMimeType {
    HTTPMimeType() = default;
    HTTPMimeType( std::string const& extension,
                  std::string const& contentType,
                  unsigned cacheExpiration,
                  bool compress );

    std::string extension;  // the leading dot included
    std::string contentType;
    unsigned cacheExpiration = 0;  // seconds; 0 when not given
    bool compress = false;
};

// The table of extensions, loaded from a JSON object whose members are extensions with their
// leading dot, each holding either a content type or an object with "content-type",
// "cache-expiration" and "compress". Without "compress", only "text/plain" (any case) is
// compressed. Lookups share a read lock and go on while a new table is built; a reload with the
// text last loaded changes nothing.
class HTTPMimeTypes {
public:
    explicit HTTPMimeTypes( ThreadModel& threadModel );
    ~HTTPMimeTypes();

    HTTPMimeTypes( HTTPMimeTypes const& ) = delete;
    HTTPMimeTypes& operator=( HTTPMimeTypes const& ) = delete;

    // Rebuilds the table unless text is the one last loaded. Text that is not JSON gives the
    // empty table. A top value other than an object or null, an entry that is an array or a
    // scalar other than text, or an entry member of the wrong kind (a negative or textual
    // "cache-expiration", a textual "compress") raises the JSON library's logic error, and
    // nesting beyond its limit its run-time error; the table in force and the text last loaded
    // then stay as they were.
    void LoadFromJSON( std::string const& text );

    // Copies the entry of exactly that extension into out; false, out untouched, when there is
    // none.
    bool GetMimeType( std::string const& extension, HTTPMimeType& out ) const;

    unsigned BuildCountForTesting() const { return m_buildCount; }

private:
    std::string m_text;
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
    std::map<std::string, HTTPMimeType> m_table;
    unsigned m_buildCount = 0;  // under the write lock
};
