// DownloadTestFolder.h - the fixture of the chunk store's tests: a temporary folder, a simulated
// clock, a file buffer cache over both and the process cryptosystem.

#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/DownloadChunkID.h"
#include "Download/FileBufferCache.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/SimulatedClock.h"

class DownloadTestFolder : public ::testing::Test {
protected:
    using Bytes = std::vector<std::uint8_t>;

    DownloadTestFolder()
        : m_folder( boost::filesystem::temp_directory_path() /
                    boost::filesystem::unique_path( "download-%%%%-%%%%-%%%%" ) ),
          m_clock( AbsoluteTime( 1000 ) ),
          m_cache( m_clock ) {
        InitializeCryptosystemNoFIPS();
        boost::filesystem::create_directories( m_folder );
    }

    ~DownloadTestFolder() override {
        m_cache.CloseAll();
        boost::filesystem::remove_all( m_folder );
    }

    // Bytes i % 251, so that chunks at different offsets differ.
    static Bytes Pattern( std::size_t size, std::size_t offset = 0 ) {
        Bytes bytes( size );
        for ( std::size_t i = 0; i < size; ++i ) {
            bytes[i] = std::uint8_t( ( i + offset ) % 251 );
        }
        return bytes;
    }

    boost::filesystem::path WriteFile( std::string const& name, Bytes const& bytes ) {
        boost::filesystem::path const path = m_folder / name;
        std::ofstream( path.string(), std::ios::binary )
            .write( reinterpret_cast<char const*>( bytes.data() ),
                    std::streamsize( bytes.size() ) );
        return path;
    }

    // A file of zeros of any size that takes no space.
    boost::filesystem::path SparseFile( std::string const& name, std::uint64_t size ) {
        boost::filesystem::path const path = m_folder / name;
        int const fd = ::open( path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600 );
        EXPECT_GE( fd, 0 );
        EXPECT_EQ( ::ftruncate( fd, off_t( size ) ), 0 );
        ::close( fd );
        return path;
    }

    static Bytes ReadAll( boost::filesystem::path const& path ) {
        std::ifstream in( path.string(), std::ios::binary );
        return Bytes( std::istreambuf_iterator<char>( in ), std::istreambuf_iterator<char>() );
    }

    static std::unique_ptr<AuthenticationCreator> ChunkHasher() {
        return std::unique_ptr<AuthenticationCreator>(
            KorvelCryptosystem()->NewHashCreator( GetChunkCollectionHashAlgorithm() ) );
    }

    static DownloadChunkID Digest( Bytes const& bytes ) {
        return DownloadChunkID( AllAsArray( bytes ), *ChunkHasher() );
    }

    boost::filesystem::path m_folder;
    SimulatedClock m_clock;
    StreamFileBufferCache m_cache;
};
