// ContextTest.cpp - facet lookup along chains of scopes.

#include "Foundation/Context.h"

#include <gtest/gtest.h>

namespace {

struct Clock {};

struct Store {};

struct Absent {};

TEST( ContextTest, TheInnermostMatchingFacetWins ) {
    Clock outerClock;
    Store store;
    Clock innerClock;
    GenericSingleFacetContextExtension root( &typeid( Clock ), &outerClock, nullptr );
    GenericSingleFacetContextExtension middle( &typeid( Store ), &store, &root );
    GenericSingleFacetContextExtension inner( &typeid( Clock ), &innerClock, &middle );
    GenericSingleFacetContextExtension empty( nullptr, nullptr, &inner );

    EXPECT_EQ( &innerClock, empty.GenericFacetPointer( typeid( Clock ) ) );
    EXPECT_EQ( &store, empty.GenericFacetPointer( typeid( Store ) ) );
    EXPECT_EQ( &outerClock, middle.GenericFacetPointer( typeid( Clock ) ) );
    EXPECT_EQ( nullptr, empty.GenericFacetPointer( typeid( Absent ) ) );
    EXPECT_EQ( nullptr, root.GenericFacetPointer( typeid( Store ) ) );

    EXPECT_EQ( nullptr, inner.LocalGenericFacetPointer( typeid( Store ) ) );
    EXPECT_EQ( &middle, inner.ParentContext() );
    EXPECT_EQ( nullptr, root.ParentContext() );
}

}  // namespace
