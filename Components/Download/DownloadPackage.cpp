// DownloadPackage.cpp - writing a package's data copy and map files.

#include "Download/DownloadPackage.h"

#include <array>
#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "Download/DownloadProtocol.h"
#include "Runtime/Pseudorandomizer.h"

namespace fs = boost::filesystem;

namespace {

std::string FileNamePart( std::string const& name ) {
    std::string part;
    for ( char c : name ) {
        bool const keep =
            ( c >= 'a' && c <= 'z' ) || ( c >= 'A' && c <= 'Z' ) || ( c >= '0' && c <= '9' );
        part += keep ? c : '_';
    }
    return part;
}

}  // namespace

DownloadPackage::DownloadPackage( FileBufferCache& cache,
                                  Pseudorandomizer& random,
                                  fs::path const& folder,
                                  fs::path const& dataFile,
                                  DownloadHashTree::ProgressFunction const& progress )
    : m_tree( cache, dataFile, progress ), m_identifier( m_tree.CreateDownloadIdentifier() ) {
    CreateFileNames( folder, random );
    // A file enters the list once it is made: a name already taken by a file that is not ours
    // fails the copy, and that file must survive the clean-up.
    std::vector<fs::path> names;
    names.swap( m_files );
    try {
        m_files.push_back( names.at( 0 ) );
        if ( !CopyDataFile( dataFile ) ) {
            m_files.pop_back();
        }
        for ( unsigned depth = 1; depth < m_tree.Planes().size(); ++depth ) {
            m_files.push_back( names.at( depth ) );
            CreateMapFile( depth );
        }
    } catch ( ... ) {
        RemoveFiles();
        throw;
    }
    m_files.swap( names );
}

DownloadPackage::~DownloadPackage() {
    RemoveFiles();
}

void DownloadPackage::CreateFileNames( fs::path const& folder, Pseudorandomizer& random ) {
    std::string prefix = "package-";
    for ( int i = 0; i < 8; ++i ) {
        prefix += char( 'A' + random( 26 ) );
    }
    prefix += '-';
    std::string const name = FileNamePart( m_identifier.Name() );
    for ( std::size_t plane = 0; plane < m_tree.Planes().size(); ++plane ) {
        m_files.push_back( folder / ( prefix + char( 'a' + plane ) + '-' + name ) );
    }
}

bool DownloadPackage::CopyDataFile( fs::path const& dataFile ) {
    if ( !fs::exists( dataFile ) ) {
        return false;
    }
    fs::path const copy = m_files.at( 0 );
    if ( fs::exists( copy ) ) {
        // Not ours: the copy below refuses to overwrite it, and the clean-up must leave it.
        m_files.pop_back();
    }
    fs::copy_file( dataFile, copy, fs::copy_options::none );
    return true;
}

void DownloadPackage::CreateMapFile( unsigned depth ) {
    std::ofstream out;
    out.exceptions( std::ios::badbit | std::ios::failbit );
    out.open( m_files.at( depth ).string(), std::ios::binary | std::ios::trunc );
    std::array<std::uint8_t, DownloadDepthInfo::kDataChunkSize> buffer;
    for ( DownloadHashTree::Chunk const& chunk : m_tree.Planes()[depth].Chunks() ) {
        SplitRange<std::uint8_t*> const written =
            FieldOperator<DownloadProtocol, std::vector<DownloadChunkID>>::Write(
                Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ),
                DownloadProtocol(), m_tree.CreateChunkMap( depth, chunk.RangeInDataFile() ) );
        out.write( reinterpret_cast<char const*>( written.Fore().begin() ),
                   std::streamsize( written.Fore().size() ) );
    }
    out.close();
}

void DownloadPackage::Clear() {
    m_files.clear();
    m_tree.ClearPlanes();
    m_identifier = DownloadIdentifier();
}

void DownloadPackage::RemoveFiles() {
    while ( !m_files.empty() ) {
        boost::system::error_code ignored;
        fs::remove( m_files.back(), ignored );
        m_files.pop_back();
    }
}

void DownloadPackage::swap( DownloadPackage& other ) noexcept {
    m_tree.swap( other.m_tree );
    m_identifier.swap( other.m_identifier );
    m_files.swap( other.m_files );
}
