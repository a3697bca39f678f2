// OwnedVectorTest.cpp - the vector that owns the objects it points at.

#include "Foundation/OwnedVector.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/AssertionMatchers.h"

namespace {

// Records its destruction.
struct Tracked {
    Tracked( std::string name, std::vector<std::string>& log )
        : m_name( std::move( name ) ), m_log( log ) {}

    ~Tracked() { m_log.push_back( m_name ); }

    std::string m_name;
    std::vector<std::string>& m_log;
};

TEST( OwnedVectorTest, OwnsItsObjectsAndHandsThemOverOnMove ) {
    std::vector<std::string> destroyed;
    {
        OwnedVector<Tracked> moved;
        {
            OwnedVector<Tracked> objects;
            objects.PushBack( new Tracked( "a", destroyed ) );
            objects.PushBack( std::make_unique<Tracked>( "b", destroyed ) );
            objects.PushBack( new Tracked( "c", destroyed ) );
            EXPECT_EQ( 3u, objects.size() );
            EXPECT_EQ( "b", objects[1].m_name );
            std::string names;
            for ( Tracked const& t : objects ) {
                names += t.m_name;
            }
            EXPECT_EQ( "abc", names );

            Tracked* released = objects.ReleaseBack();
            EXPECT_EQ( 2u, objects.size() );
            delete released;
            EXPECT_EQ( std::vector<std::string>{ "c" }, destroyed );

            moved = std::move( objects );
        }
        EXPECT_EQ( std::vector<std::string>{ "c" }, destroyed );
        EXPECT_EQ( 2u, moved.size() );
        EXPECT_ASSERTION_FAILURE( moved.PushBack( static_cast<Tracked*>( nullptr ) ),
                                  "object != nullptr" );
    }
    EXPECT_EQ( ( std::vector<std::string>{ "c", "a", "b" } ), destroyed );
}

}  // namespace
