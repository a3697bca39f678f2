// QueryMessageBuilding.cpp - query messages built from loaded questions and groups: filter
// operations, filter groups, the parameter group of parameterised sensors and the signature.

#include "Server/Registration/QueryMessageBuilding.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "Cryptosystem/Authentication.h"
#include "Foundation/Assertions.h"
#include "Foundation/HTMLEscape.h"
#include "Foundation/LogStream.h"
#include "Runtime/ReadWriteLock.h"
#include "Server/Registration/SQLNetConfig.h"

namespace {

constexpr std::uint32_t kMaxSubstringLength = 16383;
constexpr std::uint8_t kMaxAggregation = 4;
constexpr double kDefaultSelectMaxAge = 900;

// Bits 8 to 31 of the operator word.
std::uint32_t ComposeFlags( SpecComparison const& spec, bool notFlag ) {
    bool const notBit = spec.notFlagIsNull ? notFlag : spec.notFlag;
    std::uint32_t word = 0;
    word |= std::uint32_t( notBit ) << 31;
    word |= std::uint32_t( spec.greaterFlag ) << 30;
    word |= std::uint32_t( spec.equalFlag ) << 29;
    word |= std::uint32_t( spec.ignoreCaseFlag ) << 28;
    word |= std::uint32_t( spec.substringFlag ) << 27;
    word |= std::uint32_t( spec.allValuesFlag ) << 26;
    word |= std::uint32_t( spec.allTimesFlag ) << 25;
    word |= std::uint32_t( spec.utf8Flag ) << 24;
    word |= std::uint32_t( std::min( spec.aggregation, kMaxAggregation ) ) << 20;
    word |= std::uint32_t( spec.delimiterIndex & 0xF ) << 16;
    word |= std::uint32_t( spec.delimiter ) << 8;
    return word;
}

// The operator type of a spec whose own not flag was given.
std::uint32_t StatedOperatorType( SpecComparison const& spec ) {
    return spec.resultType < 12 ? std::uint32_t( spec.resultType )
                                : std::uint32_t( QueryMessage::FilterOperation::String );
}

// A substring spec carries its length (capped) and start in place of the how hash.
std::uint32_t HowValue( SpecComparison const& spec, std::uint32_t howHash ) {
    if ( !spec.substringFlag ) {
        return howHash;
    }
    return std::min( spec.substringLength, kMaxSubstringLength ) | ( spec.substringStart << 14 );
}

QueryMessage::FilterOperation ServerAddedOperation( std::uint32_t whatHash, std::string text ) {
    return QueryMessage::FilterOperation( whatHash, 0, std::move( text ), kServerAddedOperationWord,
                                          AbsoluteTime( 0 ), AbsoluteTime( 0 ),
                                          TimeDifference( kServerAddedOperationMaxAge ) );
}

// A subgroup id of 0: passes everyone, and is never taken for a group that restricts nothing.
QueryMessage::FilterGroup PlaceholderGroup() {
    return QueryMessage::FilterGroup( {}, {}, true, false, true );
}

}  // namespace

std::uint32_t MakeOp( FilterSpec const& spec, bool notFlag ) {
    std::uint32_t type = StatedOperatorType( spec );
    if ( spec.notFlagIsNull ) {
        type = spec.howHash == 0 && !spec.expression.empty()
                   ? QueryMessage::FilterOperation::RegexMatch
                   : QueryMessage::FilterOperation::Hash;
    }
    return ComposeFlags( spec, notFlag ) | type;
}

std::uint32_t MakeOp( SelectSpec const& spec, bool notFlag ) {
    std::uint32_t const type = spec.notFlagIsNull ? std::uint32_t( QueryMessage::FilterOperation::RegexMatch )
                                                  : StatedOperatorType( spec );
    return ComposeFlags( spec, notFlag ) | type;
}

QueryMessage::FilterOperation MakeFilterOp( FilterSpec const& spec, bool notFlag ) {
    return QueryMessage::FilterOperation( spec.whatHash, HowValue( spec, spec.howHash ),
                                          spec.expression, MakeOp( spec, notFlag ), spec.startTime,
                                          spec.endTime, spec.maxAge );
}

QueryMessage::FilterOperation MakeFilterOp( SelectSpec const& spec, bool notFlag ) {
    return QueryMessage::FilterOperation( spec.whatHash, HowValue( spec, 0 ), spec.filter,
                                          MakeOp( spec, notFlag ), spec.startTime, spec.endTime,
                                          spec.maxAge );
}

void CollectFilterWhatHashes( std::set<unsigned>& whatHashes,
                              QueryMessage::FilterGroup const& group ) {
    for ( QueryMessage::FilterOperation const& op : group.ops ) {
        whatHashes.insert( op.whatHash );
    }
    for ( QueryMessage::FilterGroup const& subgroup : group.groups ) {
        CollectFilterWhatHashes( whatHashes, subgroup );
    }
}

bool IsEmptyAllGroup( QueryMessage::FilterGroup const& group ) {
    if ( group.extraFlag || !group.ops.empty() ) {
        return false;
    }
    if ( group.groups.empty() ) {
        return !group.andFlag || !group.notFlag;
    }
    return std::all_of( group.groups.begin(), group.groups.end(),
                        []( QueryMessage::FilterGroup const& g ) { return IsEmptyAllGroup( g ); } );
}

QueryMessage::FilterGroup SQLNetConfig::MakeFilterGroup( FilterGroupData const& data,
                                                         FilterGroupMap const& groups,
                                                         bool rejectEmptyAll ) const {
    std::set<std::uint32_t> enclosing;
    QueryMessage::FilterGroup group = MakeNestedFilterGroup( data, groups, enclosing );
    if ( rejectEmptyAll && IsEmptyAllGroup( group ) ) {
        KORVEL_LOG( 0, "block empty groupid " << UIntToString( data.groupID ) );
        throw UndefinedGroup( "Empty All Group Not Supported: " + UIntToString( data.groupID ) );
    }
    return group;
}

QueryMessage::FilterGroup SQLNetConfig::MakeNestedFilterGroup(
    FilterGroupData const& data,
    FilterGroupMap const& groups,
    std::set<std::uint32_t>& enclosing ) const {
    std::vector<QueryMessage::FilterOperation> ops;
    ops.reserve( data.filterSpecs.size() );
    // Doubles with each spec, so specs after the 32nd take no not bit.
    std::uint32_t bit = 1;
    for ( FilterSpec const& spec : data.filterSpecs ) {
        QueryMessage::FilterOperation op = MakeFilterOp( spec, ( data.notBits & bit ) != 0 );
        bit <<= 1;
        if ( op.maxAge < TimeDifference( 1 ) ) {
            op.maxAge = GetSensorMaxAge( spec.whatHash );
        }
        ops.push_back( std::move( op ) );
    }

    // A group id names the groups that contain the one being built, so that a cycle of subgroup
    // ids in the database is refused instead of recursing until the stack runs out.
    bool const named = data.groupID != 0;
    if ( named ) {
        enclosing.insert( data.groupID );
    }
    std::vector<QueryMessage::FilterGroup> subgroups;
    subgroups.reserve( data.subgroupIDs.size() );
    for ( std::uint32_t subgroupID : data.subgroupIDs ) {
        if ( subgroupID == 0 ) {
            subgroups.push_back( PlaceholderGroup() );
            continue;
        }
        std::string const ids =
            UIntToString( data.groupID ) + " subgroup id " + UIntToString( subgroupID );
        std::string const detail =
            "GroupID: " + UIntToString( data.groupID ) + " SubGroup ID: " + UIntToString( subgroupID );
        auto const found = groups.find( subgroupID );
        if ( found == groups.end() ) {
            KORVEL_LOG( 0, "groupid " << ids << " not found." );
            throw UndefinedGroup( detail );
        }
        if ( enclosing.count( subgroupID ) != 0 ) {
            KORVEL_LOG( 0, "groupid " << ids << " contains itself." );
            throw UndefinedGroup( detail + " Cycle" );
        }
        if ( enclosing.size() >= MaxGroupNesting ) {
            KORVEL_LOG( 0, "groupid " << ids << " nested deeper than "
                                      << UIntToString( MaxGroupNesting ) << "." );
            throw UndefinedGroup( detail + " Nested Too Deep" );
        }
        subgroups.push_back( MakeNestedFilterGroup( found->second, groups, enclosing ) );
    }
    if ( named ) {
        enclosing.erase( data.groupID );
    }

    bool andFlag = data.andFlag;
    bool notFlag = data.notFlag;
    if ( ops.empty() && subgroups.empty() && !andFlag && !notFlag ) {
        andFlag = true;
        notFlag = true;
    }
    return QueryMessage::FilterGroup( std::move( ops ), std::move( subgroups ), andFlag, notFlag,
                                      false );
}

TimeDifference SQLNetConfig::GetSensorMaxAge( unsigned whatHash ) const {
    if ( whatHash == 0 ) {
        return TimeDifference( kDefaultSelectMaxAge );
    }
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        auto const found = m_sensorMaxAges.find( whatHash );
        if ( found != m_sensorMaxAges.end() ) {
            return found->second;
        }
    }
    throw NoMaxAgeFound( UIntToString( whatHash ) );
}

bool SQLNetConfig::AddSensorParametersToGroup( QueryMessage::FilterGroup& group,
                                               std::set<unsigned> const& whatHashes ) const {
    if ( m_useOldTempSensors.Get() != 0 ) {
        return false;
    }
    std::vector<QueryMessage::FilterOperation> ops;
    for ( unsigned whatHash : whatHashes ) {
        if ( whatHash == 0 ) {
            continue;
        }
        SensorEvaluationData sensor;
        bool found = false;
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            auto const definition = m_sensorDefinitions.find( whatHash );
            if ( definition != m_sensorDefinitions.end() ) {
                sensor = definition->second;
                found = true;
            }
        }
        if ( !found ) {
            throw ReferencedSensorNotFound( "Cannot find referenced sensor " + UIntToString( whatHash ) );
        }
        if ( sensor.source_what_hash == 0 ) {
            continue;
        }
        std::string text = "<sensor><source>" + UIntToString( sensor.source_what_hash ) +
                           "</source><name>" + HTMLEscapeString( sensor.name ) + "</name><params>";
        for ( SensorParameterValue const& parameter : sensor.parameters ) {
            text += "<param><name>" + HTMLEscapeString( parameter.key ) + "</name><value>" +
                    HTMLEscapeString( parameter.value ) + "</value></param>";
        }
        text += "</params></sensor>";
        ops.push_back( ServerAddedOperation( whatHash, std::move( text ) ) );
    }
    if ( ops.empty() ) {
        return false;
    }
    group.groups.emplace_back( std::move( ops ), std::vector<QueryMessage::FilterGroup>(), true,
                               group.andFlag, false );
    return true;
}

void SQLNetConfig::AddQuestionSignatureToGroup( QueryMessage const& message,
                                                QueryMessage::FilterGroup& group,
                                                AuthenticationCreator* signer ) const {
    KORVEL_ASSERT( signer != NULL );
    // The message's own signing writes the signature data (which never holds a signature group)
    // and the token text; its group is taken over with the not flag of the group it joins.
    QueryMessage signedCopy = message;
    signedCopy.AddQuestionSignature( *signer );
    QueryMessage::FilterGroup signature = signedCopy.GetManagementRightsGroup().groups.back();
    signature.notFlag = group.andFlag;
    group.groups.push_back( std::move( signature ) );
}

QueryMessage SQLNetConfig::MakeQueryMessage( unsigned questionId,
                                             QuestionData const& question,
                                             FilterGroupMap const& groups,
                                             unsigned ttl,
                                             unsigned hopsPerReport,
                                             unsigned minHopsPerReport,
                                             unsigned maxUniqueValues,
                                             unsigned sizeLimit,
                                             TimeDifference suppressStale,
                                             TimeDifference checkDiffs,
                                             TimeDifference minReport,
                                             bool firstHopReport,
                                             AuthenticationCreator* signer ) const {
    std::vector<QueryMessage::FilterGroup> targeting;
    // The computer group and the management-rights group; each must restrict something.
    auto const addTargetGroup = [&]( std::uint32_t groupID, char const* logName,
                                     std::string const& detail ) {
        if ( groupID == 0 ) {
            targeting.push_back( PlaceholderGroup() );
            return;
        }
        auto const found = groups.find( groupID );
        if ( found == groups.end() ) {
            KORVEL_LOG( 0, logName << UIntToString( groupID ) << " not found." );
            throw UndefinedGroup( detail );
        }
        targeting.push_back( MakeFilterGroup( found->second, groups, true ) );
    };
    std::string const groupDetail = "Group ID: " + UIntToString( question.groupID );
    addTargetGroup( question.groupID, "group id ", groupDetail );
    addTargetGroup( question.mrGroupID, "mrgroup id ",
                    groupDetail + " Management Rights Group: " + UIntToString( question.mrGroupID ) );
    QueryMessage::FilterGroup targetingGroup( {}, std::move( targeting ), true, false, false );
    QueryMessage::FilterGroup const questionGroup =
        MakeFilterGroup( question.filterGroup, groups, false );

    std::set<unsigned> whatHashes;
    CollectFilterWhatHashes( whatHashes, targetingGroup );
    CollectFilterWhatHashes( whatHashes, questionGroup );

    std::vector<std::uint32_t> selectWhatHashes;
    std::vector<QueryMessage::FilterGroup> selectFilterGroups;
    std::vector<TimeDifference> selectMaxAges;
    if ( question.selectSpecs.size() == 1 && question.selectSpecs.front().whatHash == 0 ) {
        KORVEL_LOG( 40, "Build select whathash vector... only hash is 0, so no selects at all." );
    } else {
        for ( SelectSpec const& spec : question.selectSpecs ) {
            KORVEL_LOG( 40, "Build select whathash vector, hash=" << UIntToString( spec.whatHash ) );
            selectWhatHashes.push_back( spec.whatHash );
            whatHashes.insert( spec.whatHash );
            TimeDifference const maxAge =
                spec.maxAge >= TimeDifference( 1 ) ? spec.maxAge : GetSensorMaxAge( spec.whatHash );
            selectMaxAges.push_back( maxAge );
            if ( spec.filter.empty() ) {
                continue;
            }
            selectFilterGroups.resize( selectWhatHashes.size(),
                                       QueryMessage::FilterGroup( {}, {}, true, false, false ) );
            QueryMessage::FilterOperation op = MakeFilterOp( spec, false );
            op.maxAge = maxAge;
            selectFilterGroups.back() =
                QueryMessage::FilterGroup( { std::move( op ) }, {}, true, false, false );
            CollectFilterWhatHashes( whatHashes, selectFilterGroups.back() );
        }
    }

    bool const addedParameters = AddSensorParametersToGroup( targetingGroup, whatHashes );

    auto build = [&]() {
        return QueryMessage( ttl, ttl, questionId, 0, 0, question.expiration, questionGroup,
                             targetingGroup, false, hopsPerReport, minHopsPerReport, maxUniqueValues,
                             0, 0, 0, 0, sizeLimit, suppressStale, checkDiffs, minReport, {},
                             selectWhatHashes, selectFilterGroups, selectMaxAges,
                             question.skipLockFlag, firstHopReport );
    };
    if ( m_signAllQuestions.Get() != 0 || ( addedParameters && m_signParamQuestions.Get() != 0 ) ) {
        AddQuestionSignatureToGroup( build(), targetingGroup, signer );
    }
    return build();
}
