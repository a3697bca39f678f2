// UrlRequestHistory.h - the text form of the URL requests of local programs and their zip flags.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <utility>

// (URL, target path) pairs, ordered by URL and then by path.
using UrlRequestSet = std::set<std::pair<std::string, std::string>>;
// Target path to zip flag (1: unpack the arrived archive at the path, 0: copy it unchanged).
using ZipFlagTable = std::map<std::string, std::uint32_t>;

// A versioned text stream of version 2017-05-25: the version line, then the request set and the
// zip-flag table, each as a multi-line container, and no trailing version line.
void WriteUrlRequestHistory( std::ostream& stream,
                             UrlRequestSet const& requests,
                             ZipFlagTable const& zipFlags );

// Reads the requests, then the flags. Each container replaces its target only once read to its
// closing line, so a stream cut off inside the flags still yields the requests; among equal keys
// the first wins. Throws at the first failure, having replaced what was complete before it.
void ReadUrlRequestHistory( std::istream& stream, UrlRequestSet& requests, ZipFlagTable& zipFlags );
