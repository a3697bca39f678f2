// QuestionLoadingTest.cpp - query messages built from questions and groups, the question loader on
// PostgreSQL and the question replies of registrations, read back with the system's codecs.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/NodeProcessingContext.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/QueryMessage.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/PeriodicJobThread.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/Registration/QueryMessageBuilding.h"
#include "Server/Registration/RegistrationSupport.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "Server/Tests/DatabaseFacadeFixture.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Op = QueryMessage::FilterOperation;
using Group = QueryMessage::FilterGroup;

// A hash of 2^31 or more: stored signed, read back with all its bits.
constexpr unsigned kHighHash = 3556221173u;
constexpr unsigned kTempSensor = 200;
constexpr unsigned kTempSource = 55;

Op MadeOp( unsigned what, unsigned how, std::string text, unsigned word, double maxAge ) {
    return Op( what, how, std::move( text ), word, AbsoluteTime( 0 ), AbsoluteTime( 0 ),
               TimeDifference( maxAge ) );
}

Group MadeGroup( std::vector<Op> ops, std::vector<Group> groups, bool andFlag, bool notFlag ) {
    return Group( std::move( ops ), std::move( groups ), andFlag, notFlag, false );
}

Group Placeholder() {
    return Group( {}, {}, true, false, true );
}

SensorEvaluationData Sensor( std::string const& name, unsigned whatHash ) {
    SensorEvaluationData sensor;
    sensor.name = name;
    sensor.what_hash = whatHash;
    return sensor;
}

// The octets of the message as agents receive it, and the message read back from them.
Bytes Encoded( QueryMessage const& message ) {
    Bytes buffer( 65530 );
    SplitRange<std::uint8_t*> const out = FieldOperator<HypothesisProtocol_1, QueryMessage>::Write(
        SplitRange<std::uint8_t*>( AllAsArray( buffer ) ), HypothesisProtocol_1(), message );
    buffer.resize( out.Fore().size() );
    return buffer;
}

QueryMessage Decoded( Bytes const& octets ) {
    QueryMessage message;
    FieldOperator<HypothesisProtocol_1, QueryMessage>::Read( SplitRange<std::uint8_t const*>( AllAsArray( octets ) ),
                                                             HypothesisProtocol_1(), message );
    return message;
}

// Stops after the given number of checks.
class CountingStop : public StopInterface {
public:
    explicit CountingStop( unsigned allowed ) : m_allowed( allowed ) {}

    bool IsStopped() const override { return m_checks++ >= m_allowed; }

private:
    unsigned m_allowed;
    mutable unsigned m_checks = 0;
};

}  // namespace

class QuestionLoadingTest : public DatabaseFacadeTest {
protected:
    QuestionLoadingTest() : m_service( m_facade ) { PublishSensors(); }

    void PublishSensors( bool withDisk = true ) {
        SensorEvaluationData temp = Sensor( "tempsensor_1", kTempSensor );
        temp.source_what_hash = kTempSource;
        temp.parameters = { { "k<", "a&b\"c\"" }, { "amp", "&lt;" } };
        std::map<unsigned, SensorEvaluationData> definitions{
            { 101, Sensor( "CPU", 101 ) },
            { 103, Sensor( "OS", 103 ) },
            { kHighHash, Sensor( "Computer ID", kHighHash ) },
            { kTempSensor, temp },
        };
        if ( withDisk ) {
            definitions[102] = Sensor( "Disk", 102 );
        }
        m_service.SetSensorsForTesting( definitions, { { 101, TimeDifference( 600 ) },
                                                       { 102, TimeDifference( 300 ) },
                                                       { 103, TimeDifference( 900 ) },
                                                       { kHighHash, TimeDifference( 60 ) },
                                                       { kTempSensor, TimeDifference( 120 ) } } );
    }

    void Load() {
        ManualStopInterface stop;
        m_service.DoLoadQuestions( stop );
    }

    QueryMessage Kept( unsigned id ) {
        auto const messages = m_service.GetQuestionMessagesForTesting();
        auto const found = messages.find( id );
        EXPECT_NE( found, messages.end() ) << id;
        return found == messages.end() ? QueryMessage() : found->second;
    }

    // True when the agent's own check accepts the question's signature under the server key.
    bool SignatureVerifies( QueryMessage const& message ) {
        int const index = FindSignatureGroup( message.GetManagementRightsGroup() );
        if ( index < 0 ) {
            return false;
        }
        Owned<PublicKey*, DisposeByDeleting> const key( m_signingKey->NewPublicKey() );
        Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
            key->NewVerifier( GetProtocol314Hash() ) );
        try {
            return VerifySignature(
                message, message.GetManagementRightsGroup().groups[index].ops.front().howString,
                *verifier );
        } catch ( ... ) {
            return false;  // the verifier throws on a token that does not match
        }
    }

    // A question of no group with one select of the sensor, expiring in an hour.
    void InsertPlainQuestion( unsigned id, unsigned whatHash = 101 ) {
        std::string const n = std::to_string( id );
        Run( "insert into questions ( id, expiration, and_flag ) values ( " + n +
             ", getutcdate() + interval '1 hour', 1 ); "
             "insert into select_specs ( id, what_hash ) values ( " + n + "000, " +
             std::to_string( whatHash ) + " ); "
             "insert into questions_select_specs values ( " + n + ", " + n + "000 )" );
    }

    // Questions 1 to 5 with their specs, the computer groups they name and a saved
    // question: 1 is complete, 2 names a group cycle, 3 is expired, 4 names a deleted group, 5
    // selects nothing.
    void InsertQuestions() {
        Run( "insert into groups ( id, and_flag, not_flag, not_bits, boolean_bits ) values "
             "( 10, 1, 0, 1, 0 ), ( 11, NULL, 0, 0, 1 ), ( 20, 1, 0, 0, 0 ), ( 30, 1, 1, 0, 0 ), "
             "( 31, 1, 1, 0, 0 ); "
             "insert into groups ( id, deleted_flag, and_flag, not_flag ) values ( 40, 1, 1, 1 ); "
             "insert into group_subgroups ( group_id, subgroup_id ) values ( 10, 11 ), ( 30, 31 ), "
             "( 31, 30 ); "
             "insert into filter_specs ( id, what_hash, how_hash, not_flag, result_type, how_reg_ex, "
             "max_age_seconds ) values ( 501, 101, 7, NULL, 1, '', 0 ), "
             "( 502, 102, 0, 0, 11, 'ab.*', 30 ), ( 503, 200, 9, 0, 1, '', 0 ), "
             "( 504, 0, 5, 0, 1, '', 0 ); "
             "insert into group_filter_specs values ( 10, 501 ), ( 11, 502 ), ( 20, 503 ), "
             "( 20, 504 ); "
             "insert into questions ( id, expiration, group_id, mr_group_id, and_flag, not_flag, "
             "skip_lock_flag ) values ( 1, '2099-01-01 00:00:00', 10, 20, 1, 0, 1 ), "
             "( 2, getutcdate() + interval '1 hour', 30, 0, 1, 0, 0 ), "
             "( 3, getutcdate() - interval '1 hour', 0, 0, 1, 0, 0 ), "
             "( 4, getutcdate() + interval '1 hour', 40, 0, 1, 0, 0 ), "
             "( 5, getutcdate() + interval '1 hour', 0, 0, 1, 0, 0 ); "
             "insert into filter_specs ( id, what_hash, how_hash, not_flag, result_type, "
             "substring_flag, substring_start, substring_length ) values "
             "( 511, 103, 5, NULL, 1, 0, 0, 0 ), ( 512, 101, 0, 0, 1, 1, 3, 20000 ), "
             "( 513, 0, 1, 0, 1, 0, 0, 0 ); "
             "insert into questions_filter_specs values ( 1, 511 ), ( 1, 512 ), ( 1, 513 ); "
             "insert into select_specs ( id, what_hash, filter, max_age_seconds, not_flag ) values "
             "( 521, 101, '', 0, NULL ), ( 522, -738746123, 'x.*', 0, NULL ), "
             "( 523, 102, '', 45, 0 ), ( 531, 0, '', 0, 0 ), ( 541, 101, '', 0, 0 ); "
             "insert into questions_select_specs values ( 1, 521 ), ( 1, 522 ), ( 1, 523 ), "
             "( 5, 531 ), ( 3, 541 ); "
             "insert into saved_questions ( id, seeding_qids ) values ( 4, '12,,abc,15' ); "
             "insert into saved_questions_questions values ( 4, 1, NULL )" );
    }

    // Question 1 as agents must receive it, with the signature group it was given.
    QueryMessage ExpectedFirstQuestion( Group const& signature ) {
        Group const questionGroup =
            MadeGroup( { MadeOp( 103, 5, "", 0, 900 ),
                         MadeOp( 101, 16383 + ( 3 << 14 ), "", ( 1u << 27 ) | 1, 600 ) },
                       {}, true, false );
        Group const computers =
            MadeGroup( { MadeOp( 101, 7, "", 0x80000000u, 600 ) },
                       { MadeGroup( { MadeOp( 102, 0, "ab.*", 11, 30 ) }, {}, true, false ) }, true,
                       false );
        Group const rights = MadeGroup( { MadeOp( kTempSensor, 9, "", 1, 120 ) }, {}, true, false );
        Group const parameters = MadeGroup(
            { MadeOp( kTempSensor, 0,
                      "<sensor><source>55</source><name>tempsensor_1</name><params><param><name>"
                      "k&lt;</name><value>a&amp;b&quot;c&quot;</value></param><param><name>amp"
                      "</name><value>&amp;lt;</value></param></params></sensor>",
                      0x24400000, 3.1556952e9 ) },
            {}, true, true );
        Group const targeting =
            MadeGroup( {}, { computers, rights, parameters, signature }, true, false );
        return QueryMessage(
            10, 10, 1, 0, 0, Time_t_to_AbsoluteTime( 4070908800 ), questionGroup, targeting, false,
            10, 10, 1000, 0, 0, 0, 0, 32000, TimeDifference( 10 ), TimeDifference( 10 ),
            TimeDifference( 5 ), {}, { 101, kHighHash, 102 },
            { MadeGroup( {}, {}, true, false ),
              MadeGroup( { MadeOp( kHighHash, 0, "x.*", 11, 60 ) }, {}, true, false ) },
            { TimeDifference( 600 ), TimeDifference( 60 ), TimeDifference( 45 ) }, true, false );
    }

    // The question messages of a reply's datagrams.
    static std::vector<QueryMessage> QuestionsOf( std::vector<Bytes> const& datagrams ) {
        std::vector<QueryMessage> questions;
        for ( Bytes const& datagram : datagrams ) {
            if ( SplitLabel( datagram ).first.label ==
                 LabelOf<QueryMessage>( IntendedForClientControl() ) ) {
                questions.push_back( DecodePlain<QueryMessage>( datagram ) );
            }
        }
        return questions;
    }

    SQLNetConfig& m_service;
};

// ---- Building.

TEST_F( QuestionLoadingTest, TheOperatorWordAndHowValueComeFromTheSpecsFlagsAndNumbers ) {
    struct {
        char const* name;
        FilterSpec spec;
        bool notFlag;
        unsigned word;
        unsigned how;
    } cases[] = {
        { "NULL not flag, how hash 0 and a text: regex, not bit from the group", {}, true,
          0x80000000u | 11, 0 },
        { "NULL not flag and a how hash: hash compare", {}, false, 0, 9 },
        { "stated not flag wins over the group's", {}, true, 1, 9 },
        { "aggregation 7 stored as 4, delimiter index 17 as 1, delimiter ','", {}, false,
          ( 4u << 20 ) | ( 1u << 16 ) | ( 44u << 8 ) | 1, 9 },
        { "result type 12 is the string compare", {}, false, 1, 9 },
        { "result type 11 stays", {}, false, 11, 9 },
        { "every flag", {}, false, 0xFF000000u | 3, 9 },
        { "substring: length capped, start above it", {}, false, ( 1u << 27 ) | 1,
          16383u + ( 3u << 14 ) },
    };
    for ( auto& c : cases ) {
        c.spec.whatHash = 101;
        c.spec.howHash = 9;
        c.spec.resultType = 1;
    }
    cases[0].spec.notFlagIsNull = true;
    cases[0].spec.howHash = 0;
    cases[0].spec.expression = "a.*";
    cases[1].spec.notFlagIsNull = true;
    cases[1].spec.expression = "a.*";
    cases[3].spec.aggregation = 7;
    cases[3].spec.delimiterIndex = 17;
    cases[3].spec.delimiter = ',';
    cases[4].spec.resultType = 12;
    cases[5].spec.resultType = 11;
    SpecComparison& all = cases[6].spec;
    all.notFlag = all.greaterFlag = all.equalFlag = all.ignoreCaseFlag = all.substringFlag =
        all.allValuesFlag = all.allTimesFlag = all.utf8Flag = true;
    all.resultType = 3;
    all.substringLength = 9;
    cases[6].how = 9;
    cases[7].spec.substringFlag = true;
    cases[7].spec.substringStart = 3;
    cases[7].spec.substringLength = 20000;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        Op const op = MakeFilterOp( c.spec, c.notFlag );
        EXPECT_EQ( op.flags, c.word );
        EXPECT_EQ( op.howHash, c.how );
        EXPECT_EQ( op.howString, c.spec.expression );
    }
    // A select with a NULL not flag is always a regex match and has no how hash.
    SelectSpec select;
    select.whatHash = 101;
    select.notFlagIsNull = true;
    select.filter = "x";
    EXPECT_EQ( MakeFilterOp( select, false ), MadeOp( 101, 0, "x", 11, 0 ) );
}

TEST_F( QuestionLoadingTest, AGroupTakesNotBitsForItsFirst32SpecsAndMaxAgesFromItsSensors ) {
    FilterGroupData data;
    data.groupID = 5;
    data.andFlag = true;
    data.notBits = 0xFFFFFFFFu;
    for ( unsigned i = 0; i < 34; ++i ) {
        FilterSpec spec;
        spec.whatHash = 101;
        spec.howHash = i + 1;
        spec.notFlagIsNull = true;
        spec.maxAge = TimeDifference( i == 0 ? 0.5 : 7 );
        data.filterSpecs.push_back( spec );
    }
    Group const group = m_service.MakeFilterGroup( data, {}, true );
    ASSERT_EQ( group.ops.size(), 34u );
    EXPECT_EQ( group.ops[0].maxAge, TimeDifference( 600 ) );  // below 1 s: the sensor's
    EXPECT_EQ( group.ops[1].maxAge, TimeDifference( 7 ) );
    EXPECT_EQ( group.ops[31].flags, 0x80000000u );
    EXPECT_EQ( group.ops[32].flags, 0u );
    EXPECT_EQ( group.ops[33].flags, 0u );

    data.filterSpecs.front().whatHash = 999;
    EXPECT_THROW( m_service.MakeFilterGroup( data, {}, true ), NoMaxAgeFound );
    EXPECT_EQ( m_service.GetSensorMaxAge( 0 ), TimeDifference( 900 ) );
}

TEST_F( QuestionLoadingTest, AGroupThatRestrictsNothingIsRefusedOnlyWhereItTargets ) {
    struct {
        char const* name;
        bool andFlag;
        bool notFlag;
        std::vector<std::uint32_t> subgroups;
        bool refused;
    } const cases[] = {
        { "and, not clear: passes everyone", true, false, {}, true },
        { "or, not set: passes everyone", false, true, {}, true },
        { "both clear become both set: passes no one", false, false, {}, false },
        { "and, not set: passes no one", true, true, {}, false },
        { "only a placeholder subgroup", true, false, { 0 }, false },
        { "only a subgroup that restricts nothing", true, false, { 6 }, true },
    };
    FilterGroupMap groups;
    groups[6].groupID = 6;
    groups[6].andFlag = true;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        FilterGroupData data;
        data.groupID = 5;
        data.andFlag = c.andFlag;
        data.notFlag = c.notFlag;
        data.subgroupIDs = c.subgroups;
        CapturedLog captured;
        if ( c.refused ) {
            try {
                m_service.MakeFilterGroup( data, groups, true );
                ADD_FAILURE() << "accepted";
            } catch ( UndefinedGroup const& error ) {
                EXPECT_NE( std::string( error.what() ).find( "Empty All Group Not Supported: 5" ),
                           std::string::npos )
                    << error.what();
            }
            EXPECT_TRUE( captured.Contains( "block empty groupid 5" ) );
        } else {
            EXPECT_NO_THROW( m_service.MakeFilterGroup( data, groups, true ) );
        }
        // A question's own group is never refused.
        EXPECT_NO_THROW( m_service.MakeFilterGroup( data, groups, false ) );
    }
}

TEST_F( QuestionLoadingTest, SubgroupsThatAreMissingCyclicOrTooDeepAreUndefinedGroups ) {
    auto const group = []( std::uint32_t id, std::vector<std::uint32_t> subgroups ) {
        FilterGroupData data;
        data.groupID = id;
        data.andFlag = true;
        data.notFlag = true;
        data.subgroupIDs = std::move( subgroups );
        return data;
    };
    // A diamond shares a group without a cycle.
    FilterGroupMap groups{ { 1, group( 1, { 2, 3 } ) }, { 2, group( 2, { 4 } ) },
                           { 3, group( 3, { 4 } ) }, { 4, group( 4, {} ) } };
    Group const diamond = m_service.MakeFilterGroup( groups[1], groups, true );
    EXPECT_EQ( diamond.groups[0].groups[0], diamond.groups[1].groups[0] );

    struct {
        char const* name;
        FilterGroupMap groups;
        char const* detail;
        char const* log;
    } cases[] = {
        { "missing", { { 1, group( 1, { 9 } ) } }, "GroupID: 1 SubGroup ID: 9",
          "groupid 1 subgroup id 9 not found." },
        { "itself", { { 1, group( 1, { 1 } ) } }, "GroupID: 1 SubGroup ID: 1 Cycle",
          "groupid 1 subgroup id 1 contains itself." },
        { "a longer cycle", { { 1, group( 1, { 2 } ) }, { 2, group( 2, { 3 } ) }, { 3, group( 3, { 1 } ) } },
          "GroupID: 3 SubGroup ID: 1 Cycle", "groupid 3 subgroup id 1 contains itself." },
        { "a chain of 65", {}, "GroupID: 64 SubGroup ID: 65 Nested Too Deep",
          "groupid 64 subgroup id 65 nested deeper than 64." },
    };
    for ( std::uint32_t id = 1; id <= 65; ++id ) {
        cases[3].groups[id] = group( id, id < 65 ? std::vector<std::uint32_t>{ id + 1 }
                                                 : std::vector<std::uint32_t>{} );
    }
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        CapturedLog captured;
        try {
            m_service.MakeFilterGroup( c.groups.at( 1 ), c.groups, true );
            ADD_FAILURE() << "accepted";
        } catch ( UndefinedGroup const& error ) {
            std::string const what = error.what();
            EXPECT_EQ( what.substr( what.size() - std::string( c.detail ).size() ), c.detail );
        }
        EXPECT_TRUE( captured.Contains( c.log ) ) << captured.AllText();
    }
    // A chain of 64 still builds.
    cases[3].groups.erase( 65 );
    cases[3].groups[64].subgroupIDs.clear();
    EXPECT_NO_THROW( m_service.MakeFilterGroup( cases[3].groups.at( 1 ), cases[3].groups, true ) );
}

TEST_F( QuestionLoadingTest, SelectsGetOneMaxAgeEachAndFilterGroupsUpToTheLastFilteredOne ) {
    QuestionData question;
    question.filterGroup.andFlag = true;
    auto const select = []( unsigned what, char const* filter, double maxAge ) {
        SelectSpec spec;
        spec.whatHash = what;
        spec.filter = filter;
        spec.maxAge = TimeDifference( maxAge );
        spec.notFlagIsNull = true;
        return spec;
    };
    Owned<AuthenticationCreator*, DisposeByDeleting> const signer(
        m_signingKey->NewSigner( GetProtocol314Hash() ) );
    auto const build = [&] {
        return m_service.MakeQueryMessage( 7, question, {}, 10, 10, 10, 100, 1600,
                                           TimeDifference( 10 ), TimeDifference( 10 ),
                                           TimeDifference( 5 ), false, signer.Get() );
    };
    question.selectSpecs = { select( 0, "", 0 ) };
    EXPECT_TRUE( build().SelectWhatHashes().empty() );
    question.selectSpecs = { select( 101, "", 0 ), select( 0, "", 0.5 ) };
    EXPECT_EQ( build().SelectMaxAges(),
               ( std::vector<TimeDifference>{ TimeDifference( 600 ), TimeDifference( 900 ) } ) );
    question.selectSpecs = { select( 101, "", 0 ), select( 102, "b.*", 0 ), select( 103, "", 30 ) };
    QueryMessage const three = build();
    EXPECT_EQ( three.SelectWhatHashes(), ( std::vector<std::uint32_t>{ 101, 102, 103 } ) );
    EXPECT_EQ( three.SelectMaxAges(),
               ( std::vector<TimeDifference>{ TimeDifference( 600 ), TimeDifference( 300 ),
                                              TimeDifference( 30 ) } ) );
    EXPECT_EQ( three.SelectFilterGroups(),
               ( std::vector<Group>{ MadeGroup( {}, {}, true, false ),
                                     MadeGroup( { MadeOp( 102, 0, "b.*", 11, 300 ) }, {}, true,
                                                false ) } ) );
}

TEST_F( QuestionLoadingTest, TempSensorsAddAnEscapedParameterGroupThatTheSignatureCovers ) {
    QuestionData question;
    question.filterGroup.andFlag = true;
    FilterSpec spec;
    spec.whatHash = kTempSensor;
    spec.howHash = 4;
    question.filterGroup.filterSpecs = { spec };
    Owned<AuthenticationCreator*, DisposeByDeleting> const signer(
        m_signingKey->NewSigner( GetProtocol314Hash() ) );
    QueryMessage const message = m_service.MakeQueryMessage(
        7, question, {}, 10, 10, 10, 100, 1600, TimeDifference( 10 ), TimeDifference( 10 ),
        TimeDifference( 5 ), false, signer.Get() );
    Group const& targeting = message.GetManagementRightsGroup();
    ASSERT_EQ( targeting.groups.size(), 4u );
    EXPECT_EQ( targeting.groups[0], Placeholder() );
    EXPECT_EQ( targeting.groups[1], Placeholder() );
    // An entity the value already holds is escaped again.
    EXPECT_EQ( targeting.groups[2],
               MadeGroup( { MadeOp( kTempSensor, 0,
                                    "<sensor><source>55</source><name>tempsensor_1</name><params>"
                                    "<param><name>k&lt;</name><value>a&amp;b&quot;c&quot;</value>"
                                    "</param><param><name>amp</name><value>&amp;lt;</value>"
                                    "</param></params></sensor>",
                                    0x24400000, 3.1556952e9 ) },
                          {}, true, true ) );
    EXPECT_TRUE( IsSigGroup( targeting.groups[3] ) );
    EXPECT_TRUE( SignatureVerifies( message ) );
    // The signature is over the message with its parameter group: without it, it fails.
    QueryMessage stripped = message;
    Group withoutParameters = targeting;
    withoutParameters.groups.erase( withoutParameters.groups.begin() + 2 );
    stripped = QueryMessage( 10, 10, 7, 0, 0, message.Expiration(), message.GetFilterGroup(),
                             withoutParameters, false, 10, 10, 100, 0, 0, 0, 0, 1600,
                             TimeDifference( 10 ), TimeDifference( 10 ), TimeDifference( 5 ), {},
                             {}, {}, {}, false, false );
    EXPECT_FALSE( SignatureVerifies( stripped ) );

    // Without a published definition the question cannot be built.
    question.filterGroup.filterSpecs.front().whatHash = 104;
    question.filterGroup.filterSpecs.front().maxAge = TimeDifference( 5 );
    EXPECT_THROW( m_service.MakeQueryMessage( 7, question, {}, 10, 10, 10, 100, 1600,
                                              TimeDifference( 10 ), TimeDifference( 10 ),
                                              TimeDifference( 5 ), false, signer.Get() ),
                  ReferencedSensorNotFound );
}

// ---- Loading.

TEST_F( QuestionLoadingTest, TheLoaderBuildsEachActiveQuestionExactlyAndLogsThoseItCannotBuild ) {
    InsertQuestions();
    CapturedLog captured;
    Load();
    EXPECT_TRUE( m_service.AreQuestionsLoadedForTesting() );
    EXPECT_EQ( m_service.GetQuestionIdsForTesting(), ( std::set<unsigned>{ 1, 5 } ) );
    EXPECT_EQ( m_service.GetHighestQuestionIdForTesting(), 5u );

    QueryMessage const first = Kept( 1 );
    ASSERT_EQ( first.GetManagementRightsGroup().groups.size(), 4u );
    Group const& signature = first.GetManagementRightsGroup().groups[3];
    EXPECT_TRUE( IsSigGroup( signature ) );
    EXPECT_TRUE( SignatureVerifies( first ) );
    // Unset times are 0 here and the epoch on the wire, so the octets are compared too.
    QueryMessage const expected = ExpectedFirstQuestion( signature );
    EXPECT_EQ( first, expected );
    EXPECT_EQ( Encoded( first ), Encoded( expected ) );

    // One select of what hash 0 is no select at all; no groups give two placeholders.
    QueryMessage const fifth = Kept( 5 );
    EXPECT_TRUE( fifth.SelectWhatHashes().empty() );
    ASSERT_EQ( fifth.GetManagementRightsGroup().groups.size(), 3u );
    EXPECT_EQ( fifth.GetManagementRightsGroup().groups[0], Placeholder() );
    EXPECT_EQ( fifth.GetManagementRightsGroup().groups[1], Placeholder() );
    EXPECT_TRUE( SignatureVerifies( fifth ) );

    EXPECT_TRUE( captured.Contains( "Error building question message for question id=2 error "
                                    "msg=" ) )
        << captured.AllText();
    EXPECT_TRUE( captured.Contains( "GroupID: 31 SubGroup ID: 30 Cycle" ) ) << captured.AllText();
    EXPECT_TRUE( captured.Contains( "group id 40 not found." ) );
    EXPECT_TRUE(
        captured.Contains( "Error building question message for question id=4 error msg=" ) );
}

TEST_F( QuestionLoadingTest, AServedQuestionIsKeptAsBuiltAndExpiredOnesLeaveUnlessIncluded ) {
    InsertQuestions();
    Load();
    QueryMessage const first = Kept( 1 );
    Run( "update filter_specs set how_hash = 6 where id = 511; "
         "update questions set expiration = getutcdate() - interval '1 minute' where id = 5" );
    Load();
    EXPECT_EQ( m_service.GetQuestionIdsForTesting(), ( std::set<unsigned>{ 1 } ) );
    EXPECT_EQ( Kept( 1 ), first );

    // Expired questions at or above the lowest active id come back with the flag; 5 is built
    // anew, and question 3's select is read.
    SetNumber( "include_expired_questions_flag", 1 );
    Load();
    EXPECT_EQ( m_service.GetQuestionIdsForTesting(), ( std::set<unsigned>{ 1, 3, 5 } ) );
    EXPECT_EQ( Kept( 3 ).SelectWhatHashes(), std::vector<std::uint32_t>{ 101 } );
    EXPECT_EQ( Kept( 1 ), first );
}

TEST_F( QuestionLoadingTest, AQuestionWaitsForItsSensorsAndIsBuiltOnceTheyArePublished ) {
    InsertQuestions();
    PublishSensors( false );
    CapturedLog captured;
    Load();
    EXPECT_EQ( m_service.GetQuestionIdsForTesting(), ( std::set<unsigned>{ 5 } ) );
    EXPECT_TRUE( captured.Contains( "Error building question message for question id=1 Sensor "
                                    "not found, it may not have been loaded yet. " ) )
        << captured.AllText();
    PublishSensors();
    Load();
    EXPECT_EQ( m_service.GetQuestionIdsForTesting(), ( std::set<unsigned>{ 1, 5 } ) );
}

// A saved question's seeds are the numbers between its commas: question 1 starts from the answers
// of 12 and 15, and the piece that is no number counts as question 0, which has none.
TEST_F( QuestionLoadingTest, ANewQuestionOfASavedQuestionStartsFromItsSeedingQuestions ) {
    for ( unsigned seed : { 12u, 15u, 16u } ) {
        QueryMessage::SelectResult row;
        row.pluralFlags = { 0 };
        row.singularResults = { seed };
        row.computerID = seed;
        row.answerTime = AbsoluteTime( 1e9 );
        QueryMessage report( 3, 4, seed, 1, 1, AbsoluteTime( 2e9 ), {}, {}, false, 4, 2, 10, 0, 0,
                             0, 0, 64000, 10, 10, 5, { row }, { 101 }, {}, { TimeDifference( 0 ) },
                             false, false );
        m_facade.AddToCacheBatch( report );
    }
    m_facade.DoProcessCacheBatch( m_stop );
    InsertQuestions();
    Load();
    std::set<std::uint32_t> computers;
    for ( auto const& entry : m_facade.GetCopyOfResultCache( 1 ).computerToResultMap ) {
        computers.insert( entry.first );
    }
    EXPECT_EQ( computers, ( std::set<std::uint32_t>{ 12, 15 } ) );
}

TEST_F( QuestionLoadingTest, TheSettingsAreBoundedBeforeTheyReachTheMessages ) {
    struct {
        char const* name;
        std::vector<std::pair<char const*, double>> settings;
        unsigned ttl;
        unsigned hops;
        unsigned minHops;
        unsigned maxUnique;
        double minReport;
        double checkDiffs;
    } const cases[] = {
        { "defaults: the TTL capped by 10 agents", {}, 10, 10, 10, 1000, 5, 10 },
        { "7 loses its lowest bit", { { "question_initial_ttl", 7 } }, 6, 10, 10, 1000, 5, 10 },
        { "1 becomes 2", { { "question_initial_ttl", 1 } }, 2, 10, 10, 1000, 5, 10 },
        { "0 becomes 2", { { "question_initial_ttl", 0 } }, 2, 10, 10, 1000, 5, 10 },
        { "hops of 0 become 1",
          { { "question_hops_per_report", 0 }, { "question_min_hops_per_report", 0 } }, 10, 1, 1,
          1000, 5, 10 },
        { "unique values by the size limit", { { "question_size_limit", 8000 } }, 10, 10, 10, 500,
          5, 10 },
        { "a size limit below 16", { { "question_size_limit", 15 } }, 10, 10, 10, 0, 5, 10 },
        { "times below 1 s become 1 s",
          { { "question_min_report_seconds", 0.5 }, { "question_check_diffs_seconds", 30 } }, 10,
          10, 10, 1000, 1, 30 },
    };
    std::map<std::string, double> const defaults{
        { "question_initial_ttl", 1000 },        { "question_hops_per_report", 100 },
        { "question_min_hops_per_report", 10 },  { "question_size_limit", 32000 },
        { "question_min_report_seconds", 5 },    { "question_check_diffs_seconds", 10 } };
    unsigned id = 100;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        for ( auto const& [name, value] : c.settings ) {
            SetNumber( name, value );
        }
        InsertPlainQuestion( ++id );
        Load();
        QueryMessage const message = Kept( id );
        EXPECT_EQ( message.InitialTTL(), c.ttl );
        EXPECT_EQ( message.ttl, c.ttl );
        EXPECT_EQ( message.HopsPerReport(), c.hops );
        EXPECT_EQ( message.MinHopsPerReport(), c.minHops );
        EXPECT_EQ( message.MaxUniqueValues(), c.maxUnique );
        EXPECT_EQ( message.MinReportTime(), TimeDifference( c.minReport ) );
        EXPECT_EQ( message.CheckDiffsTime(), TimeDifference( c.checkDiffs ) );
        for ( auto const& setting : c.settings ) {
            SetNumber( setting.first, defaults.at( setting.first ) );
        }
    }
    // The first-hop flag reports at once: one hop more than the initial count.
    SetNumber( "first_hop_report_flag", 1 );
    SetNumber( "sign_all_questions_flag", 0 );
    InsertPlainQuestion( ++id );
    Load();
    EXPECT_EQ( Kept( id ).ttl, 11u );
    EXPECT_EQ( Kept( id ).GetManagementRightsGroup().groups.size(), 2u );  // not signed
}

TEST_F( QuestionLoadingTest, AStoppedOrFailedLoadPublishesNothing ) {
    InsertQuestions();
    CountingStop early( 1 );
    m_service.DoLoadQuestions( early );
    EXPECT_FALSE( m_service.AreQuestionsLoadedForTesting() );
    Load();
    InsertPlainQuestion( 6 );
    // Stops among the rows of the later statements.
    for ( unsigned allowed : { 5u, 9u, 14u } ) {
        SCOPED_TRACE( allowed );
        CountingStop stop( allowed );
        m_service.DoLoadQuestions( stop );
        EXPECT_EQ( m_service.GetQuestionIdsForTesting(), ( std::set<unsigned>{ 1, 5 } ) );
    }
    // Neither does one that fails; the job logs the failure and goes on.
    Run( "drop function get_active_groups" );
    CapturedLog captured;
    m_service.RunLoadQuestions( m_stop );
    EXPECT_TRUE( captured.Contains( "Error querying for question data: SQLException" ) );
    EXPECT_TRUE( captured.Contains( "DoLoadQuestions threw exception: SQLException" ) );
    EXPECT_EQ( m_service.GetQuestionIdsForTesting(), ( std::set<unsigned>{ 1, 5 } ) );
}

TEST_F( QuestionLoadingTest, TheDirtyFlagFollowsTheNewestUnexpiredQuestion ) {
    DatabaseConnectionPool::Connection connector = m_pool.GetConection();
    MutexLock const lock = LockMutex( connector->GetMutex() );
    SAConnection& connection = connector->GetConnection( lock );
    EXPECT_FALSE( m_service.GetQuestionsDirtyFlag( connection ) );
    InsertPlainQuestion( 1 );
    {
        CapturedLog captured;
        EXPECT_TRUE( m_service.GetQuestionsDirtyFlag( connection ) );
        EXPECT_TRUE( captured.Contains( "Questions are dirty." ) );
    }
    EXPECT_FALSE( m_service.GetQuestionsDirtyFlag( connection ) );
    Run( "insert into questions ( id, expiration ) values ( 2, getutcdate() - interval '1 hour' )" );
    EXPECT_FALSE( m_service.GetQuestionsDirtyFlag( connection ) );
    Run( "update questions set expiration = getutcdate() - interval '1 hour' where id = 1" );
    EXPECT_TRUE( m_service.GetQuestionsDirtyFlag( connection ) );
}

// ---- Replies.

TEST_F( QuestionLoadingTest, ARegistrationReceivesTheKeptQuestionsItAsksForInOrder ) {
    ReplyEndpoint endpoint;
    RequestNetConfigMessage const request;
    {
        CapturedLog captured;
        EXPECT_FALSE( m_service.DoQuestions( AbsoluteTime( 0 ), request, endpoint, nullptr, "agent",
                                             { 1 } ) );
        EXPECT_TRUE( captured.Contains( "agent: Skipped sending Questions because not loaded." ) );
    }
    InsertQuestions();
    Load();
    EXPECT_FALSE( m_service.DoQuestions( AbsoluteTime( 0 ), request, endpoint, nullptr, "agent",
                                         { 5, 1, 2, 99 } ) );
    std::vector<QueryMessage> const sent = QuestionsOf( endpoint.Datagrams() );
    ASSERT_EQ( sent.size(), 2u );
    EXPECT_EQ( sent[0], Decoded( Encoded( Kept( 1 ) ) ) );
    EXPECT_EQ( sent[1], Decoded( Encoded( Kept( 5 ) ) ) );
    EXPECT_EQ( endpoint.Datagrams().size(), 2u );

    // A stop after the first message returns at once; what was packed is never sent.
    endpoint.Clear();
    CountingStop stop( 0 );
    EXPECT_TRUE( m_service.DoQuestions( AbsoluteTime( 0 ), request, endpoint, &stop, "agent",
                                        { 1, 5 } ) );
    EXPECT_TRUE( endpoint.Chunks().empty() );
    EXPECT_FALSE( m_service.DoQuestions( AbsoluteTime( 0 ), request, endpoint, nullptr, "agent",
                                         { 99 } ) );
    EXPECT_TRUE( endpoint.Chunks().empty() );
}

TEST_F( QuestionLoadingTest, ManyQuestionsOverSeveralBatchesAllArriveInOrder ) {
    std::string const text( 2000, 'a' );
    for ( unsigned id = 1; id <= 80; ++id ) {
        InsertPlainQuestion( id );
        Run( "insert into filter_specs ( id, what_hash, how_reg_ex, not_flag ) values ( " +
             std::to_string( 9000 + id ) + ", 101, '" + text + "', NULL ); " +
             "insert into questions_filter_specs values ( " + std::to_string( id ) + ", " +
             std::to_string( 9000 + id ) + " )" );
    }
    Load();
    std::set<unsigned> const ids = m_service.GetQuestionIdsForTesting();
    ASSERT_EQ( ids.size(), 80u );
    ReplyEndpoint endpoint;
    EXPECT_FALSE( m_service.DoQuestions( AbsoluteTime( 0 ), RequestNetConfigMessage(), endpoint,
                                         nullptr, "agent", ids ) );
    std::vector<unsigned> sent;
    for ( QueryMessage const& question : QuestionsOf( endpoint.Datagrams() ) ) {
        sent.push_back( question.QuestionID() );
    }
    EXPECT_EQ( sent, std::vector<unsigned>( ids.begin(), ids.end() ) );
}

TEST_F( QuestionLoadingTest, ARegistrationGetsTheQuestionsNewerThanTheNewestItHolds ) {
    InsertQuestions();
    Load();
    struct {
        unsigned highest;
        std::vector<unsigned> ids;
    } const cases[] = { { 0, { 1, 5 } }, { 1, { 5 } }, { 5, {} }, { 0xFFFFFFFEu, { 1, 5 } } };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.highest );
        SocketAddress const address = Posix::MakeIP4SocketAddress( 127, 0, 0, 3, 17472 );
        RequestNetConfigMessage const request( address, MakeUTF8Text( "agent" ), TheMinClientVersion(),
                                               ActivityCounters(), true, c.highest, 0, 0, 0,
                                               SensorHashSet(), 0, 0, 0, 0 );
        ReplyEndpoint endpoint( ClientAddress( address, address ) );
        m_service.RequestNetConfigHandler( request, endpoint, nullptr );
        std::vector<unsigned> ids;
        for ( QueryMessage const& question : QuestionsOf( endpoint.Datagrams() ) ) {
            ids.push_back( question.QuestionID() );
        }
        EXPECT_EQ( ids, c.ids );
    }
}
