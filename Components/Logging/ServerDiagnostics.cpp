// ServerDiagnostics.cpp - collecting diagnostic groups and writing diagnostics files.

#include "Logging/ServerDiagnostics.h"

#include <errno.h>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include <boost/filesystem.hpp>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/PathHelpers.h"
#include "Logging/ActivityCounters.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"

namespace fs = boost::filesystem;

namespace {

std::string const kFilePrefix = "diagnostics_";

// Creates the first free name of stem, stem.0, stem.1, ... with the extension and attaches the
// stream to it. The name is taken by the creation itself, never through a link, so nothing that
// appears at the name after a check can be followed or emptied.
void OpenNewFile( fs::ofstream& stream,
                  std::string const& folder,
                  std::string const& stem,
                  std::string const& extension ) {
    std::string name = stem + "." + extension;
    for ( unsigned long counter = 0;; ++counter ) {
        std::string const path = folder + "/" + name;
        int const fd =
            open( path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644 );
        if ( fd != -1 ) {
            __gnu_cxx::stdio_filebuf<char> file( fd, std::ios::out | std::ios::binary );
            if ( !file.is_open() ) {
                int const error = errno;
                close( fd );
                throw ErrnoException( "Failed to open file \"" + path + "\"", error );
            }
            // The stream's own buffer takes the open file over, so the stream reports and closes
            // it as if it had opened the file itself.
            stream.rdbuf()->swap( file );
            return;
        }
        if ( errno != EEXIST ) {
            throw ErrnoException( "Failed to open file \"" + path + "\"", errno );
        }
        name = stem + "." + std::to_string( counter ) + "." + extension;
    }
}

}  // namespace

std::string DiagnosticsFileStem( AbsoluteTime time ) {
    std::string text;
    try {
        std::ostringstream stream;
        stream << time;
        text = stream.str();
    } catch ( ... ) {
        text.clear();
    }
    std::string stem = kFilePrefix;
    for ( char c : text ) {
        if ( c != ':' ) {
            stem.push_back( c );
        }
    }
    return stem;
}

ServerDiagnostics::ServerDiagnostics( Clock& clock,
                                      ThreadModel& threads,
                                      AppConfig const& config,
                                      unsigned int dataVerbosity )
    : m_clock( clock ), m_configuration( threads, config ), m_dataVerbosity( dataVerbosity ) {}

void ServerDiagnostics::SetDataVerbosity( unsigned int verbosity ) {
    m_dataVerbosity.store( verbosity );
}

void ServerDiagnostics::Refresh( StopInterface& ) {
    m_configuration.RefreshConfiguration();
}

void ServerDiagnostics::RegisterHandler( std::string const& name, Handler handler ) {
    m_handlers[name] = std::move( handler );
}

void ServerDiagnostics::RegisterBatchHandler( BatchHandler handler ) {
    m_batchHandlers.push_back( std::move( handler ) );
}

void ServerDiagnostics::GetAllDiagnosticData( std::vector<ServerDiagnosticData>& out ) const {
    for ( auto const& [name, handler] : m_handlers ) {
        try {
            ServerDiagnosticData data( name, m_dataVerbosity.load() );
            if ( !handler ) {
                throw std::bad_function_call();
            }
            handler( data );
            out.push_back( data );
        } catch ( ... ) {
            KORVEL_LOG( 40, "Getting server diagnostics from "
                                << name << " failed: " << WhatOfCaughtException() << std::endl );
        }
    }
    for ( auto const& handler : m_batchHandlers ) {
        try {
            if ( !handler ) {
                throw std::bad_function_call();
            }
            handler( out );
        } catch ( ... ) {
            KORVEL_LOG( 40, "Getting server diagnostics from batch handler failed: "
                                << WhatOfCaughtException() << std::endl );
        }
    }
    try {
        AddMemoryInformation( out );
    } catch ( ... ) {
        KORVEL_LOG( 40,
                    "Getting memory diagnostics failed: " << WhatOfCaughtException() << std::endl );
    }
    try {
        AddDiagnosticCounters( out );
    } catch ( ... ) {
        KORVEL_LOG(
            40, "Getting counter diagnostics failed: " << WhatOfCaughtException() << std::endl );
    }
}

void ServerDiagnostics::WriteDiagnosticDataToDisk( StopInterface& stop,
                                                   std::string const& folder,
                                                   std::string const& extension,
                                                   TimeDifference maxAge,
                                                   Serializer serializer ) const {
    try {
        boost::system::error_code error;
        fs::file_status status = fs::status( folder, error );
        if ( error || status.type() == fs::file_not_found ) {
            fs::create_directories( folder );
        }
        status = fs::status( folder, error );
        if ( !fs::exists( status ) ) {
            KORVEL_LOG( 60, "Could not write server diagnostics to disk.  Storage folder: "
                                << folder << std::endl );
        } else {
            std::vector<ServerDiagnosticData> data;
            GetAllDiagnosticData( data );
            std::string const stem = DiagnosticsFileStem( m_clock.Now() );
            fs::ofstream stream;
            stream.exceptions( std::ios::failbit | std::ios::badbit );
            OpenNewFile( stream, folder, stem, extension );
            try {
                serializer( stream, data );
            } catch ( ... ) {
                // Keep what was written; the writing failure is still reported below.
                stream.exceptions( std::ios::goodbit );
                stream.close();
                throw;
            }
            stream.close();
        }
    } catch ( ... ) {
        KORVEL_LOG( 40, "Writing server diagnostics to disk failed.  Storage folder: "
                            << folder << " Error: " << WhatOfCaughtException() << std::endl );
    }
    try {
        // Only names this collector makes, so other files sharing the folder are never touched.
        CleanFilesOlderThan( stop, folder, m_clock.Now() - maxAge, kFilePrefix );
    } catch ( ... ) {
        KORVEL_LOG( 40, "Cleaning server diagnostics export folder failed. Storage folder: "
                            << folder << " Error: " << WhatOfCaughtException() << std::endl );
    }
}

void AddDiagnosticCounters( std::vector<ServerDiagnosticData>& out ) {
    ActivityCounters const& counters = TheActivityCounters();
    ServerDiagnosticData data( "Counters", 0 );
    for ( unsigned word = 0; word < ActivityCounters::kCounterCount; ++word ) {
        std::uint32_t const value = counters.Get( word );
        if ( value != 0 ) {
            data.AddKeyValue( ActivityCounters::CounterName( word ),
                              static_cast<unsigned int>( value ) );
        }
    }
    out.push_back( data );
}

void AddMemoryInformation( std::vector<ServerDiagnosticData>& ) {}
