// SelectResultShape.cpp - the shape check of select results.

#include "Server/Results/SelectResultShape.h"

bool IsConsistentSelectResult( QueryMessage::SelectResult const& result, std::size_t columns ) {
    if ( result.pluralFlags.size() < ( columns + 7 ) / 8 ) {
        return false;
    }
    std::size_t plural = 0;
    for ( std::size_t column = 0; column < columns; ++column ) {
        plural += IsPluralColumn( result, column ) ? 1 : 0;
    }
    return plural == result.pluralResults.size() &&
           columns - plural == result.singularResults.size();
}
