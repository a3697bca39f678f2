// SOAPUtilities.cpp - database date-times and age buckets.

#include "SOAP/Commands/SOAPUtilities.h"

#include <cmath>

#include "Foundation/NumericConversion.h"

SADateTime MakeSADateTime( AbsoluteTime const& time ) {
    return SADateTime::FromUnixTime( AbsoluteTime_to_time_t( time ) );
}

unsigned NormalizeAge( unsigned age, std::vector<unsigned> const& buckets ) {
    static std::vector<unsigned> const standard = { 600, 3600, 86400, 604800 };
    if ( buckets.size() == 1 && buckets.front() == 4294967295u ) {
        return age;
    }
    std::vector<unsigned> const& chosen = buckets.empty() ? standard : buckets;
    for ( unsigned const bucket : chosen ) {
        if ( bucket >= age ) {
            return bucket;
        }
    }
    return chosen.back() + 1;
}

unsigned AnswerAge( AbsoluteTime answer_time, AbsoluteTime now ) {
    // An answer from the future is of age 0; so is one whose time is not a number, rather than
    // failing the whole summary it belongs to.
    double const seconds = ( now - answer_time ).Seconds();
    return std::isnan( seconds ) ? 0 : Nearby<unsigned>( seconds );
}

AbsoluteTime NormalizeAnswerTime( AbsoluteTime answer_time,
                                  AbsoluteTime now,
                                  std::vector<unsigned> const& buckets ) {
    return now - TimeDifference( NormalizeAge( AnswerAge( answer_time, now ), buckets ) );
}
