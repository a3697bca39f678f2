// MessageBatchTest.cpp - which question messages the batch takes and how its contiguous id moves.

#include "Server/Core/MessageBatch.h"

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The report id tells the copies of one question apart.
QueryMessage Question( std::uint32_t id, std::uint32_t reportID ) {
    QueryMessage message( 5, 5, id, reportID, 0, AbsoluteTime( 0 ), {}, {}, false, 1, 1, 10, 0, 0,
                          0, 0, 64000, TimeDifference( 0 ), TimeDifference( 0 ),
                          TimeDifference( 0 ), {}, {}, {}, {}, false, false );
    return message;
}

}  // namespace

TEST( MessageBatchTest, TakesEachQuestionOnceAndMovesTheContiguousIDOneAtATime ) {
    std::uint32_t const LAST = 0xFFFFFFFF;
    struct {
        char const* name;
        std::vector<std::uint32_t> ids;
        // As (question id, position of the message among the additions).
        std::vector<std::pair<std::uint32_t, std::uint32_t>> batch;
        std::uint32_t contiguous;
        std::set<std::uint32_t> seenBeyond;
    } const cases[] = {
        { "first non-zero id", { 4 }, { { 4, 0 } }, 4, {} },
        { "id 0 while empty", { 0 }, {}, 0, {} },
        { "id 0 then a first id", { 0, 3 }, { { 3, 1 } }, 3, {} },
        { "ids not above the contiguous id", { 5, 5, 3, 0 }, { { 5, 0 } }, 5, {} },
        { "a gap filled; the repeated id not taken",
          { 5, 7, 6, 7 },
          { { 5, 0 }, { 7, 1 }, { 6, 2 } },
          7,
          { 7 } },
        // Filling the gap does not count 8 as arrived; it counts when it comes again.
        { "ids seen beyond are not absorbed",
          { 5, 7, 8, 6, 7 },
          { { 5, 0 }, { 7, 1 }, { 8, 2 }, { 6, 3 } },
          7,
          { 7, 8 } },
        { "seen beyond counted on arriving again",
          { 5, 7, 8, 6, 7, 8 },
          { { 5, 0 }, { 7, 1 }, { 8, 2 }, { 6, 3 } },
          8,
          { 7, 8 } },
        // After the largest id, id 0 is not the next id: tracking does not start over.
        { "no wrap after the largest id", { LAST, 0, 3 }, { { LAST, 0 } }, LAST, {} },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        MessageBatch batch;
        EXPECT_EQ( batch.ContiguousIDForTesting(), 0u );
        for ( std::uint32_t i = 0; i < c.ids.size(); ++i ) {
            batch.AddQuestionMessage( Question( c.ids[i], i ) );
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
        for ( QueryMessage const& message : batch.BatchForTesting() ) {
            taken.emplace_back( message.QuestionID(), message.reportID );
        }
        EXPECT_EQ( taken, c.batch );
        EXPECT_EQ( batch.ContiguousIDForTesting(), c.contiguous );
        EXPECT_EQ( batch.SeenBeyondForTesting(), c.seenBeyond );
    }
}

TEST( MessageBatchTest, KeepsWholeCopies ) {
    QueryMessage message = Question( 9, 1 );
    message.tested = 12;
    QueryMessage const added = message;
    MessageBatch batch;
    batch.AddQuestionMessage( message );
    message.tested = 13;
    ASSERT_EQ( batch.BatchForTesting().size(), 1u );
    EXPECT_EQ( batch.BatchForTesting()[0], added );
}
