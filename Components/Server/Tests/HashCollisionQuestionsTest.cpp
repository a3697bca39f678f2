// HashCollisionQuestionsTest.cpp - colliding hashes grouped into questions in a real database,
// the limits of their patterns and of active questions, the all-or-nothing insert, and the
// answers read back into the string cache.

#include "Server/Strings/HashCollisionQuestions.h"

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Server/Strings/PerSensorStringCache.h"
#include "Server/Tests/DatabaseFacadeFixture.h"
#include "TestSupport/CapturedLog.h"

namespace {

constexpr unsigned kWhat = 0x5E45;

std::string SideText( unsigned how, char side ) {
    return std::string( "text " ) + side + " " + std::to_string( how );
}

}  // namespace

class HashCollisionQuestionsTest : public DatabaseFacadeTest {
protected:
    HashCollisionQuestionsTest()
        : m_questions( m_facade, m_facade, m_pool, m_clock ),
          m_cache( NewPerSensorStringCache( m_threads, "", m_clock, kWhat ) ) {}

    // Two texts under each hash, and the computers that read each hash unresolved.
    std::map<unsigned, std::set<unsigned>> Collide( unsigned first, unsigned count, std::set<unsigned> computers ) {
        for ( unsigned how = first; how < first + count; ++how ) {
            StringRow row;
            row.text = SideText( how, 'A' );
            row.how = how;
            row.what = kWhat;
            m_cache->AddString( row );
            m_cache->DoFlushAndSwap();
            m_cache->SetHashCollisionString( how, SideText( how, 'B' ), false );
            for ( unsigned computer : computers ) {
                m_cache->GetStringFromHash( how, computer );
            }
        }
        // Noticed collisions are handed out after the initial pause.
        std::map<unsigned, std::set<unsigned>> collisions;
        m_cache->GetAndClearHashCollisionMap( collisions );
        m_clock.SleepFor( TimeDifference( 30.0 ) );
        m_cache->GetAndClearHashCollisionMap( collisions );
        return collisions;
    }

    // One line per question: the number of its select specs and their result types.
    std::vector<std::string> StoredQuestions() {
        return RowsFromOutside(
            "select count(*) || ' ' || string_agg( s.result_type::text, '' ) from "
            "korvel.questions q join korvel.questions_select_specs qs on qs.question_id = q.id "
            "join korvel.select_specs s on s.id = qs.select_spec_id group by q.id order by q.id" );
    }

    HashCollisionQuestions m_questions;
    std::unique_ptr<PerSensorStringCache> m_cache;
};

TEST_F( HashCollisionQuestionsTest, PatternsAreExactTextsOrEscapedPrefixesAndComputerIDsUpToTheLimit ) {
    struct Case {
        char const* name;
        std::string text;
        std::size_t prefix;
        std::string pattern;
        unsigned resultType;
    };
    std::string const long600( 600, 'x' );
    Case const cases[] = {
        { "short text unchanged", "a.b", 546, "a.b", 1 },
        { "text of the prefix length", std::string( 546, 'y' ), 546, std::string( 546, 'y' ), 1 },
        { "long text cut and escaped", "a.b(" + long600, 4, "a\\.b\\(.*", 11 },
        { "600 bytes in a question of 40 texts", long600, 21843 / 40, std::string( 546, 'x' ) + ".*", 11 },
        // The cut falls inside "é" (two bytes): it backs off to the character's start.
        { "cut inside a character", "ab\xC3\xA9" "cd", 3, "ab.*", 11 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( HashCollisionQuestions::SelectPattern( c.text, c.prefix ),
                   std::make_pair( c.pattern, c.resultType ) );
    }
    EXPECT_EQ( HashCollisionQuestions::ComputerIDPattern( { 12, 7 } ), std::make_pair( std::string( "(7)|(12)" ), std::size_t( 0 ) ) );
    std::set<unsigned> many;
    for ( unsigned id = 1000000; id < 1002000; ++id ) {
        many.insert( id );
    }
    auto const [pattern, leftOut] = HashCollisionQuestions::ComputerIDPattern( many );
    // Each id takes 10 bytes with its bar: the pattern passes the limit with its 1093rd id.
    EXPECT_GT( pattern.size(), HashCollisionQuestions::ComputerIDPatternLimit );
    EXPECT_LT( pattern.size() - 10, HashCollisionQuestions::ComputerIDPatternLimit );
    EXPECT_EQ( leftOut, 2000u - 1093u );
}

TEST_F( HashCollisionQuestionsTest, FortyFiveCollisionsMakeThreeQuestionsOfFortyFortyAndTenTexts ) {
    std::map<unsigned, std::set<unsigned>> collisions = Collide( 100, 45, { 7, 12 } );
    ASSERT_EQ( collisions.size(), 45u );
    m_questions.DoResolveHashCollisions( kWhat, *m_cache, collisions );
    EXPECT_TRUE( collisions.empty() );
    EXPECT_EQ( StoredQuestions(), ( std::vector<std::string>{ "40 " + std::string( 40, '1' ),
                                                              "40 " + std::string( 40, '1' ),
                                                              "10 " + std::string( 10, '1' ) } ) );
    EXPECT_EQ( m_facade.GetActiveCollisionQuestions(), 3u );

    SAConnection other;
    other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
    // Texts in hash order, first then second; the filter picks the computers by id.
    SACommand first( &other,
                     "select s.how_reg_ex, s.max_age_seconds, s.equal_flag, s.utf8_flag from korvel.select_specs s "
                     "join korvel.questions_select_specs qs on qs.select_spec_id = s.id "
                     "where qs.question_id = ( select min( id ) from korvel.questions ) order by s.id limit 2" );
    first.Execute();
    ASSERT_TRUE( first.FetchNext() );
    EXPECT_EQ( std::string( first.Field( 1 ).asString() ), SideText( 100, 'A' ) );
    EXPECT_EQ( first.Field( 2 ).asLong(), 86400000 );
    EXPECT_EQ( first.Field( 3 ).asLong(), 1 );
    EXPECT_EQ( first.Field( 4 ).asLong(), 1 );
    ASSERT_TRUE( first.FetchNext() );
    EXPECT_EQ( std::string( first.Field( 1 ).asString() ), SideText( 100, 'B' ) );
    EXPECT_EQ( QueryLong( other, "select count(*) from korvel.filter_specs f join korvel.questions_filter_specs qf "
                                 "on qf.filter_spec_id = f.id where f.how_reg_ex = '(7)|(12)' and f.what_hash = "
                                 "korvel.signed_hash( 3556221173 ) and f.result_type = 11 and f.utf8_flag = 0" ),
               3 );
    // Asked for ten minutes.
    EXPECT_EQ( QueryLong( other, "select count(*) from korvel.questions where expiration between "
                                 "korvel.getutcdate() + interval '590 seconds' and korvel.getutcdate() + interval '610 seconds'" ),
               3 );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
}

TEST_F( HashCollisionQuestionsTest, TheActiveQuestionLimitStopsTheRestOfTheCollisions ) {
    CapturedLog log;
    // Twelve questions' worth; the eleventh takes the count past the limit of ten.
    std::map<unsigned, std::set<unsigned>> collisions = Collide( 100, 12 * 20, { 7 } );
    m_questions.DoResolveHashCollisions( kWhat, *m_cache, collisions );
    EXPECT_TRUE( log.Contains( "HashCollisionResolution: Active Collision Questions Limit exceeded.  "
                               "max_active_collision_questions=10 collisions ignored: 20" ) );
    EXPECT_EQ( StoredQuestions().size(), 11u );
    EXPECT_EQ( m_facade.GetActiveCollisionQuestions(), 11u );
    EXPECT_TRUE( collisions.empty() );
}

TEST_F( HashCollisionQuestionsTest, AFailedInsertLeavesNoSpecOrQuestionBehind ) {
    // The database refuses the last text (not UTF-8) after the others went in.
    std::vector<std::string> texts{ "one", "two", "three", "bad \xFF" };
    EXPECT_ANY_THROW( m_questions.CreateCollisionQuestion( kWhat, false, texts, { 7 } ) );
    EXPECT_EQ( CountFromOutside( "select_specs" ), 0 );
    EXPECT_EQ( CountFromOutside( "questions" ), 0 );
    EXPECT_EQ( m_facade.GetActiveCollisionQuestions(), 0u );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
    // Nothing is asked without computers or texts.
    m_questions.CreateCollisionQuestion( kWhat, false, texts, {} );
    std::vector<std::string> none;
    m_questions.CreateCollisionQuestion( kWhat, false, none, { 7 } );
    EXPECT_EQ( CountFromOutside( "questions" ), 0 );
}

TEST_F( HashCollisionQuestionsTest, AnswersTellTheCacheWhichTextEachComputerHas ) {
    std::map<unsigned, std::set<unsigned>> collisions = Collide( 100, 2, { 7, 12, 13 } );
    m_questions.DoResolveHashCollisions( kWhat, *m_cache, collisions );
    SAConnection other;
    other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
    unsigned const question = static_cast<unsigned>( QueryLong( other, "select max( id ) from korvel.questions" ) );

    // Columns: 100's first and second text, then 101's. Computer 7 has 100's first text and
    // 101's second; computer 12 the others, in plural columns; computer 13 answered 0s only.
    auto row = []( unsigned computer, std::uint8_t flags, std::vector<std::uint32_t> singular,
                   std::vector<std::vector<std::uint32_t>> plural ) {
        QueryMessage::SelectResult result;
        result.pluralFlags = { flags };
        result.singularResults.assign( singular.begin(), singular.end() );
        result.pluralResults = std::move( plural );
        result.computerID = computer;
        result.answerTime = AbsoluteTime( 100 );
        return result;
    };
    std::vector<QueryMessage::SelectResult> rows{
        row( 7, 0x00, { 100, 0, 0, 101 }, {} ),
        row( 12, 0x60, { 0, 0 }, { { 100 }, { 101 } } ),
        row( 13, 0x00, { 0, 1, 2, 0 }, {} ),
    };
    QueryMessage report( 3, 4, question, 1, 1, AbsoluteTime( 1e9 ), {}, {}, false, 4, 2, 10, 3, 3, 0, 0,
                         64000, 10, 10, 5, rows, { kWhat, kWhat, kWhat, kWhat }, {},
                         std::vector<TimeDifference>( 4, TimeDifference( 0 ) ), false, false );
    EmptyMessageEndpoint agent;
    m_facade.QueryMessageHandler( report, agent, nullptr );
    m_facade.DoProcessCacheBatch( m_stop );

    std::set<unsigned> asked{ question, question + 50 };
    m_questions.CheckCollisionQuestionResults( kWhat, *m_cache, asked );
    EXPECT_EQ( m_cache->GetStringFromHash( 100, 7 ), SideText( 100, 'A' ) );
    EXPECT_EQ( m_cache->GetStringFromHash( 101, 7 ), SideText( 101, 'B' ) );
    EXPECT_EQ( m_cache->GetStringFromHash( 100, 12 ), SideText( 100, 'B' ) );
    EXPECT_EQ( m_cache->GetStringFromHash( 101, 12 ), SideText( 101, 'A' ) );
    std::map<unsigned, std::set<unsigned>> unresolved;
    m_cache->GetAndClearHashCollisionMap( unresolved );
    EXPECT_TRUE( unresolved.empty() );
    // Computer 13's answers resolved nothing: it is still unknown.
    m_cache->GetStringFromHash( 100, 13 );
    m_clock.SleepFor( TimeDifference( 600.0 ) );
    m_cache->GetAndClearHashCollisionMap( unresolved );
    EXPECT_EQ( unresolved, ( std::map<unsigned, std::set<unsigned>>{ { 100, { 13 } } } ) );
    EXPECT_TRUE( m_facade.IsCollisionQuestionActive( question ) );
}

TEST_F( HashCollisionQuestionsTest, TheStoresFlushAsksAndLaterReadsTheAnswersThroughTheFacade ) {
    Run( "insert into sensors ( name ) values ( 'Any' )" );
    SetNumber( "enable_collision_questions", 1 );
    m_facade.ForceRefreshStrings( m_clock, m_stop );
    unsigned const what = HashedString::Hash( "Any" );
    PerSensorStringCache& cache = *m_facade.FindStringCache( what );
    StringRow row;
    row.text = "first";
    row.how = 7;
    cache.AddString( row );
    cache.DoFlushAndSwap();
    cache.SetHashCollisionString( 7, "second", false );
    // Computer 5 is not known to have either text: the flush asks about it.
    EXPECT_EQ( m_facade.GetStringByWhatHow( EventID{ what, 7 }, 5 ), "[hash collision detected]" );
    m_facade.FlushAndSwap( m_stop );
    EXPECT_TRUE( StoredQuestions().empty() );
    m_clock.SleepFor( TimeDifference( 30.0 ) );
    m_facade.FlushAndSwap( m_stop );
    ASSERT_EQ( StoredQuestions(), std::vector<std::string>{ "2 11" } );
    EXPECT_EQ( m_facade.GetActiveCollisionQuestions(), 1u );

    // Computer 5 answers that it has the second text; the next flush reads that.
    SAConnection other;
    other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
    unsigned const question = static_cast<unsigned>( QueryLong( other, "select max( id ) from korvel.questions" ) );
    QueryMessage::SelectResult answer;
    answer.pluralFlags = { 0 };
    answer.singularResults = { 0, 7 };
    answer.computerID = 5;
    answer.answerTime = AbsoluteTime( 100 );
    QueryMessage const report( 3, 4, question, 1, 1, AbsoluteTime( 1e9 ), {}, {}, false, 4, 2, 10, 1, 1, 0, 0,
                               64000, 10, 10, 5, { answer }, { what, what }, {},
                               std::vector<TimeDifference>( 2, TimeDifference( 0 ) ), false, false );
    EmptyMessageEndpoint agent;
    m_facade.QueryMessageHandler( report, agent, nullptr );
    m_facade.DoProcessCacheBatch( m_stop );
    m_facade.FlushAndSwap( m_stop );
    EXPECT_EQ( m_facade.GetStringByWhatHow( EventID{ what, 7 }, 5 ), "second" );
    EXPECT_EQ( StoredQuestions().size(), 1u );
}
