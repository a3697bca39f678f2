// StringStreams.h - versioned text streams over strings, for round trips in tests and fuzz targets.

#pragma once

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>

#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamVersion.h"

// Reads the fields of a fragment held in a string, without a version line.
class StringInStream : public InStream {
public:
    explicit StringInStream( std::string text ) : m_text( std::move( text ) ) {}

    void Read( Range<char*> s ) override {
        if ( m_text.size() - m_position < s.size() ) {
            throw ReadFailed();
        }
        std::copy_n( m_text.data() + m_position, s.size(), s.begin() );
        m_position += s.size();
    }

    bool AtEnd() const { return m_position == m_text.size(); }

private:
    std::string m_text;
    std::size_t m_position = 0;
};

// The versioned form of a value, without a version line.
template <typename T>
std::string VersionedText( T const& value ) {
    std::ostringstream text;
    OutStreamToOStream out( text, LatestStreamVersion(), OutStreamToOStream::OmitVersion() );
    out << value;
    return text.str();
}

// The plain form of a value on a fresh standard stream.
template <typename T>
std::string PlainText( T const& value ) {
    std::ostringstream text;
    text << value;
    return text.str();
}
