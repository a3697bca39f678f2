// SensorDiffHistory.cpp - the sensor diff histories saved beside the server, so that agents keep
// receiving diffs across a restart.

#include "Server/Registration/SQLNetConfig.h"

#include <fstream>
#include <sstream>

#include "Foundation/RenamingTempFileSink.h"
#include "Foundation/TempFiles.h"
#include "Runtime/ReadWriteLock.h"
#include "Server/Registration/SensorDiffHistoryFile.h"

namespace {

std::string DiffHistoryFileName( std::string const& folder, bool noTemp, bool oldTempSensors ) {
    std::string name = folder + ( noTemp ? "/SensorDiffHistoryNoTemp" : "/SensorDiffHistory" );
    return name + ( oldTempSensors ? "OTS.sdh" : ".sdh" );
}

}  // namespace

void SQLNetConfig::SaveSensorDiffHistory() {
    SaveSensorDiffHistoryTo( false );
}

void SQLNetConfig::SaveSensorDiffHistoryNoTemp() {
    SaveSensorDiffHistoryTo( true );
}

void SQLNetConfig::LoadSensorDiffHistory() {
    LoadSensorDiffHistoryFrom( false );
}

void SQLNetConfig::LoadSensorDiffHistoryNoTemp() {
    LoadSensorDiffHistoryFrom( true );
}

void SQLNetConfig::SaveSensorDiffHistoryTo( bool noTemp ) {
    try {
        SensorDiffHistoryFile file;
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            for ( auto const& [generation, version] : noTemp ? m_sensorDiffHistoryNoTemp
                                                             : m_sensorDiffHistory ) {
                file.superHashes.push_back( version.first );
                file.contents[version.first] = version.second;
            }
            file.diffs = noTemp ? m_sensorDiffsNoTemp : m_sensorDiffs;
        }
        std::string const name =
            DiffHistoryFileName( m_dataFolder, noTemp, m_useOldTempSensors.Get() != 0 );
        std::string const tempName = name + ".tmp";
        KORVEL_LOG( 40, ( noTemp ? "Start Save SensorDiffHistoryNoTemp to file "
                                 : "Start Save SensorDiffHistory to file " )
                            << tempName );
        std::ostringstream text;
        WriteSensorDiffHistoryFile( text, file );
        std::string const octets = text.str();
        // Synced and renamed over the old file, so that a crash leaves the old or the whole new
        // history; the temporary file is removed when anything fails. It is opened without
        // following a link left in its place.
        RenamingTempFileSink sink(
            name, Owned<ScopedTempFile*, DisposeByDeleting>(
                      new ScopedTempFile( tempName, ScopedTempFile::UseExisting() ) ) );
        sink.Write( Range<std::uint8_t const*>(
            reinterpret_cast<std::uint8_t const*>( octets.data() ),
            reinterpret_cast<std::uint8_t const*>( octets.data() + octets.size() ) ) );
        sink.End();
    } catch ( ... ) {
        // The previous file stays as it was; the next change of the set saves again.
    }
}

void SQLNetConfig::LoadSensorDiffHistoryFrom( bool noTemp ) {
    std::string const name = DiffHistoryFileName( m_dataFolder, noTemp, m_useOldTempSensors.Get() != 0 );
    SensorDiffHistory history;
    SensorDiffs diffs;
    std::ifstream in( name, std::ios::binary );
    if ( in.is_open() ) {
        try {
            SensorDiffHistoryFile file = ReadSensorDiffHistoryFile( in );
            unsigned generation = 0;
            for ( std::uint32_t const superHash : file.superHashes ) {
                auto const found = file.contents.find( superHash );
                history[++generation] = { superHash, found == file.contents.end()
                                                         ? SensorContentMap()
                                                         : found->second };
            }
            diffs = std::move( file.diffs );
        } catch ( ... ) {
            // A damaged file is refused whole rather than trusted in part; agents then resync
            // by their buckets until the next change of the set starts a new history.
            KORVEL_LOG( 0, "Refused sensor diff history file " << name << ": "
                                                               << WhatOfCaughtException() );
            history.clear();
            diffs.clear();
        }
    }
    WriteLock const lock = LockForWriting( *m_contentLock );
    ( noTemp ? m_sensorDiffHistoryNoTemp : m_sensorDiffHistory ).swap( history );
    ( noTemp ? m_sensorDiffsNoTemp : m_sensorDiffs ).swap( diffs );
}
