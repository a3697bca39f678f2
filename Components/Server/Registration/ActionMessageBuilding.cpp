// ActionMessageBuilding.cpp - the signed parts of actions and action stops as agents receive
// them, built from the loaded rows, the package tables and the active group tree.

#include <string>
#include <utility>
#include <vector>

#include "Foundation/Base64.h"
#include "Foundation/LogStream.h"
#include "Protobuf/ActionMessage314.pb.h"
#include "Runtime/ReadWriteLock.h"
#include "Server/Registration/SQLNetConfig.h"

namespace {

// The fixed values of the question an action travels as.
constexpr std::uint32_t kActionHopCount = 2;
constexpr std::uint32_t kActionHopsPerReport = 10000000;
constexpr std::uint32_t kActionMaxUniqueValues = 1000;
constexpr std::uint32_t kActionSizeLimit = 32000;
constexpr double kActionReportSeconds = 86400;
constexpr std::uint32_t kDefaultCommandTimeout = 60;

// A zero group id: passes everyone, and is never taken for a group that restricts nothing.
QueryMessage::FilterGroup PassEveryoneGroup() {
    return QueryMessage::FilterGroup( {}, {}, true, false, true );
}

// The manifest of one package file. A file the server has not hashed yet has the default
// identifier, which agents cannot fetch in chunks: refused when files are sharded. A hash text
// "0" stands for no hash.
ActionMessageSigned::FileManifest Manifest( PackageFileData const& file,
                                            bool useSharding,
                                            std::string const& notDownloadedDetail ) {
    if ( useSharding && file.downloadIdentifier == DownloadIdentifier() ) {
        throw ActionPackageFileNotFound( notDownloadedDetail );
    }
    return ActionMessageSigned::FileManifest( file.fileName, file.size,
                                              file.hash == "0" ? std::string() : file.hash,
                                              file.downloadIdentifier, useSharding );
}

}  // namespace

ActionMessageSigned SQLNetConfig::MakeActionMessage( ActionData const& action,
                                                     FilterGroupMap const& groups,
                                                     std::string const& extendedActionString,
                                                     bool useSharding ) const {
    std::string const actionText = "ActionID: " + UIntToString( action.id );
    std::string const contentText = UIntToString( action.contentId );
    KORVEL_LOG( 40, "Build Init ActionMessage ID=" << action.id );
    std::string command;
    std::vector<ActionMessageSigned::FileManifest> files;
    ActionMessage314::Extensions extensions;
    std::uint32_t timeout = kDefaultCommandTimeout;
    std::uint32_t verifyExpireSeconds = 0;
    std::uint32_t verifyGroupId = 0;

    // The package as the last package load left it; a miss ends the build.
    auto const findPackage = [&]() -> PackageData const& {
        auto const found = m_packages.find( action.contentId );
        if ( found == m_packages.end() ) {
            KORVEL_LOG( 40, "Cannot Build Init ActionMessage ID="
                                << action.id
                                << " because package not found (id=" << action.contentId << ")" );
            throw ActionPackageNotFound( actionText + " PackageID: " + contentText );
        }
        return found->second;
    };

    if ( action.contentIdType ) {
        ReadLock const lock = LockForReading( *m_contentLock );
        auto const found = m_packageFiles.find( action.contentId );
        if ( found == m_packageFiles.end() ) {
            KORVEL_LOG( 40, "Cannot Build Init ActionMessage ID="
                                << action.id << " because package file not found (id="
                                << action.contentId << ")" );
            throw ActionPackageFileNotFound( actionText + " Package file " + contentText );
        }
        files.push_back(
            Manifest( found->second, useSharding,
                      actionText + " PackageFileID: " + contentText + " Not downloaded yet." ) );
    } else {
        ReadLock const lock = LockForReading( *m_contentLock );
        PackageData const& package = findPackage();
        verifyGroupId = package.verifyGroupId;
        verifyExpireSeconds = package.verifyExpireSeconds;
        if ( !action.noCommand ) {
            command = package.command;
        }
        timeout = package.commandTimeout;
        extensions.set_process_group_flag( package.processGroupFlag );
        extensions.set_package_name( package.name );
        for ( PackageFileData const& file : package.files ) {
            files.push_back( Manifest( file, useSharding,
                                       actionText + " PackageID: " + contentText +
                                           " File: " + file.fileName + " Not downloaded yet." ) );
        }
    }

    // The targeting: the action's computer group, its management-rights group, the issuing
    // user's group and the content set's group, each of which must restrict something.
    std::vector<QueryMessage::FilterGroup> targeting;
    auto const addGroup = [&]( std::uint32_t groupId, char const* logName,
                               char const* detailName ) {
        auto const found = groups.find( groupId );
        if ( found == groups.end() ) {
            if ( logName != nullptr ) {
                KORVEL_LOG( 0, logName << groupId << " not found." );
            }
            throw UndefinedGroup( actionText + detailName + UIntToString( groupId ) );
        }
        return MakeFilterGroup( found->second, groups, true );
    };
    auto const addTargetGroup = [&]( std::uint32_t groupId, char const* logName,
                                     char const* detailName ) {
        targeting.push_back( groupId == 0 ? PassEveryoneGroup()
                                          : addGroup( groupId, logName, detailName ) );
    };
    addTargetGroup( action.groupId, "action group id ", " Action Group: " );
    addTargetGroup( action.actionGroupId, "action actiongroup id ", " Management Rights Group: " );
    addTargetGroup( action.userGroupId, nullptr, " User Group: " );
    // A single file belongs to no content set: looking its id up among the packages would fail
    // every such action, or lend it the group of an unrelated package with the same id.
    std::uint32_t contentSetGroupId = 0;
    if ( !action.contentIdType ) {
        ReadLock const lock = LockForReading( *m_contentLock );
        contentSetGroupId = findPackage().contentSetGroupId;
    }
    if ( contentSetGroupId != 0 ) {
        targeting.push_back( addGroup( contentSetGroupId, nullptr, " Content Set User Group: " ) );
    }
    QueryMessage::FilterGroup targetingGroup( {}, std::move( targeting ), true, false, false );
    QueryMessage::FilterGroup const questionGroup = PassEveryoneGroup();

    // The parameters travel as the value of the one operation of the parameter group, whose
    // subgroup, when the package names one, is the verification group.
    std::vector<QueryMessage::FilterGroup> verification;
    if ( verifyGroupId != 0 ) {
        verification.push_back(
            addGroup( verifyGroupId, "action verification group id ", " Verification Group: " ) );
    }
    std::string const serialized = extensions.SerializeAsString();
    std::string const parameters =
        extendedActionString + "|" + std::to_string( verifyExpireSeconds ) + "|" +
        std::to_string( action.distributeSeconds ) + "|" +
        Base64Encode( Range<unsigned char const*>(
            reinterpret_cast<unsigned char const*>( serialized.data() ),
            reinterpret_cast<unsigned char const*>( serialized.data() + serialized.size() ) ) );
    QueryMessage::FilterGroup const parameterGroup(
        { QueryMessage::FilterOperation( 0, 0, parameters, 0, AbsoluteTime( 0 ), AbsoluteTime( 0 ),
                                         TimeDifference( 0 ) ) },
        std::move( verification ), true, false, false );

    std::set<unsigned> whatHashes;
    CollectFilterWhatHashes( whatHashes, targetingGroup );
    CollectFilterWhatHashes( whatHashes, questionGroup );
    CollectFilterWhatHashes( whatHashes, parameterGroup );
    AddSensorParametersToGroup( targetingGroup, whatHashes );

    QueryMessage const query(
        kActionHopCount, kActionHopCount, action.id, 0, 0, action.expiration, questionGroup,
        std::move( targetingGroup ), false, kActionHopsPerReport, kActionHopsPerReport,
        kActionMaxUniqueValues, 0, 0, 0, 0, kActionSizeLimit, TimeDifference( 0 ),
        TimeDifference( kActionReportSeconds ), TimeDifference( kActionReportSeconds ), {}, { 0 },
        { parameterGroup }, { TimeDifference( 0 ) }, action.skipLock, false );
    return ActionMessageSigned( action.id, files, command, timeout, query );
}

ActionStopMessageSigned SQLNetConfig::MakeActionStopMessage( ActionStopData const& stop ) {
    return ActionStopMessageSigned( stop.id, stop.actionId, stop.expiration );
}
