// FileServiceTestSupport.h - what the file service's database tests share: the process
// cryptosystem for URL hashes, statements run from outside, and download identifiers.

#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/DownloadChunkID.h"
#include "Download/DownloadIdentifier.h"
#include "Download/URLHashCreator.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "Server/Database/SQLConnector.h"

// URL hashes go through the process cryptosystem.
inline bool StartFileServiceCryptosystem() {
    static bool const started = InitializeCryptosystemNoFIPS();
    return started;
}

// Runs the statement, with "korvel" as the search path, on a connection of its own.
inline void ExecuteFromOutside( SQLConnectionStrings const& strings, std::string const& sql ) {
    SAConnection other;
    other.Connect( strings.dataSource, strings.userName, strings.password );
    SACommand( &other, "set search_path to korvel" ).Execute();
    SACommand command( &other, sql );
    command.Execute();
}

// The identifier of a download named by the letter, as package_files holds it.
inline std::string IdentifierText( char letter, std::uint64_t size = 1000 ) {
    std::vector<std::uint8_t> const root( 64, static_cast<std::uint8_t>( letter ) );
    DownloadIdentifier const id( std::string( 64, letter ), "SHA-512",
                                 DownloadChunkID( Range<std::uint8_t const*>(
                                     root.data(), root.data() + root.size() ) ),
                                 { size } );
    std::ostringstream text;
    text << id;
    return text.str();
}

// The URL's hash cut to a length: 63 bytes unsigned, 62 signed.
inline std::vector<std::uint8_t> URLHash( std::string const& url, std::size_t length ) {
    std::vector<std::uint8_t> hash = URLHashCreator::CreateSHA504Hash( Range<unsigned char const*>(
        reinterpret_cast<unsigned char const*>( url.data() ),
        reinterpret_cast<unsigned char const*>( url.data() ) + url.size() ) );
    hash.resize( length );
    return hash;
}

inline Range<std::uint8_t const*> AsRange( std::vector<std::uint8_t> const& bytes ) {
    return Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() );
}

// SQL text literal of a value holding no quote.
inline std::string Quoted( std::string const& text ) {
    return "'" + text + "'";
}
