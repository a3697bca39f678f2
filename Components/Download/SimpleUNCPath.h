// SimpleUNCPath.h - a UNC text cut into server, share and the rest, written back with backslashes.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"

// "\\server\share\rest" or "//server/share/rest"; the rest keeps its separators as written.
class SimpleUNCPath {
public:
    // "InvalidUNCPath:  " followed by the reason.
    class InvalidUNCPath : public DetailedException {
    public:
        explicit InvalidUNCPath( std::string const& reason )
            : DetailedException( "InvalidUNCPath:  " + reason ) {}
    };

    SimpleUNCPath() = default;
    explicit SimpleUNCPath( std::string const& text );

    // Two backslashes, server, backslash, share, backslash, rest.
    std::string GetFullPath() const;

    std::string m_server;
    std::string m_share;
    std::string m_rest;
};
