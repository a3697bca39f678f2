// QuantityText.cpp - durations and data sizes written as numbers with unit letters.

#include "Foundation/QuantityText.h"

#include <cstdlib>
#include <limits>

namespace {

bool IsDigit( char c ) {
    return c >= '0' && c <= '9';
}

char ToLower( char c ) {
    return ( c >= 'A' && c <= 'Z' ) ? char( c - 'A' + 'a' ) : c;
}

// Which letter is which unit; letters are matched in either case.
struct Unit {
    char letter;
    double size;
};

template <std::size_t N>
double StripUnits( std::string const& text,
                   std::size_t& position,
                   Unit const ( &units )[N],
                   double monthSize ) {
    if ( position == std::string::npos || position >= text.size() ) {
        return 1;
    }
    for ( std::size_t i = position; i < text.size(); ++i ) {
        char const c = ToLower( text[i] );
        for ( Unit const& unit : units ) {
            if ( c != unit.letter ) {
                continue;
            }
            double size = unit.size;
            if ( c == 'm' && monthSize != 0 && i + 1 < text.size() &&
                 ToLower( text[i + 1] ) == 'o' ) {
                size = monthSize;
            }
            position = std::string::npos;
            for ( std::size_t j = i; j < text.size(); ++j ) {
                if ( IsDigit( text[j] ) ) {
                    position = j;
                    break;
                }
            }
            return size;
        }
    }
    position = std::string::npos;
    return 1;
}

double SumOrNegativeInfinity( std::string const& text, UnitStripper strip ) {
    try {
        return SumOfQuantityTerms( text, strip );
    } catch ( StringNotNumeric const& ) {
        return -std::numeric_limits<double>::infinity();
    }
}

}  // namespace

double StripNumber( std::string const& text, std::size_t& position ) {
    if ( position == std::string::npos || position >= text.size() ) {
        throw StringNotNumeric();
    }
    std::size_t first = position;
    while ( first < text.size() && !IsDigit( text[first] ) ) {
        ++first;
    }
    if ( first == text.size() ) {
        throw StringNotNumeric();
    }
    std::size_t last = first;
    while ( last < text.size() && ( IsDigit( text[last] ) || text[last] == '.' ) ) {
        ++last;
    }
    double const value = std::strtod( text.substr( first, last - first ).c_str(), nullptr );
    position = last;
    return value;
}

double StripTimeUnits( std::string const& text, std::size_t& position ) {
    static Unit const units[] = {
        { 'y', 31536000.0 }, { 'w', 604800.0 }, { 'd', 86400.0 },
        { 'h', 3600.0 },     { 'm', 60.0 },     { 's', 1.0 },
    };
    return StripUnits( text, position, units, 2592000.0 );
}

double StripDataSizeUnits( std::string const& text, std::size_t& position ) {
    static Unit const units[] = {
        { 't', 1099511627776.0 }, { 'g', 1073741824.0 }, { 'm', 1048576.0 },
        { 'k', 1024.0 },          { 'b', 1.0 },
    };
    return StripUnits( text, position, units, 0 );
}

double SumOfQuantityTerms( std::string const& text, UnitStripper strip ) {
    double total = 0;
    std::size_t position = 0;
    while ( position != std::string::npos && position < text.size() ) {
        double const number = StripNumber( text, position );
        total += number * strip( text, position );
    }
    return total;
}

double TimeDiffToDouble( std::string const& text, bool ) {
    return SumOrNegativeInfinity( text, StripTimeUnits );
}

double DataSizeToDouble( std::string const& text, bool ) {
    return SumOrNegativeInfinity( text, StripDataSizeUnits );
}
