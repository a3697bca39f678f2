// ValueComparators.cpp - the less-than functions of answer value types and their unit parsers.

#include "Messages/ValueComparators.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Foundation/TimeText.h"

namespace {

bool IsDigit( char c ) {
    return c >= '0' && c <= '9';
}

// White space and letters of the classic C locale, whatever the process's locale is.
bool IsSpace( char c ) {
    return c == ' ' || ( c >= '\t' && c <= '\r' );
}

bool IsAlpha( char c ) {
    return ( c >= 'a' && c <= 'z' ) || ( c >= 'A' && c <= 'Z' );
}

char ToLower( char c ) {
    return ( c >= 'A' && c <= 'Z' ) ? char( c - 'A' + 'a' ) : c;
}

// A pending number of VersionLess, kept as its significant digits so that runs of any length
// compare by value without arithmetic.
struct PendingNumber {
    bool present = false;
    char const* digits = nullptr;
    std::size_t length = 0;

    void Append( char const* c ) {
        present = true;
        if ( length == 0 ) {
            if ( *c == '0' ) {
                return;
            }
            digits = c;
        }
        ++length;
    }

    // Absent sorts before any number.
    friend int Compare( PendingNumber const& x, PendingNumber const& y ) {
        if ( x.present != y.present ) {
            return x.present ? 1 : -1;
        }
        if ( x.length != y.length ) {
            return x.length < y.length ? -1 : 1;
        }
        return x.length == 0 ? 0 : std::memcmp( x.digits, y.digits, x.length );
    }
};

void FinishNumber( char const*& cursor, char const* end, PendingNumber& number ) {
    while ( cursor != end && !number.present && IsSpace( *cursor ) ) {
        ++cursor;
    }
    while ( cursor != end && IsDigit( *cursor ) ) {
        number.Append( cursor );
        ++cursor;
    }
}

// The first character that is neither white space nor one of `skipped` is the digit 0.
std::size_t const kNone = std::string::npos;

std::size_t FirstSignificant( std::string const& text, std::string_view skipped ) {
    for ( std::size_t i = 0; i < text.size(); ++i ) {
        if ( !IsSpace( text[i] ) && skipped.find( text[i] ) == std::string_view::npos ) {
            return i;
        }
    }
    return kNone;
}

// A text that reads as zero without being a written zero sorts before a written zero.
bool ZeroTieBreak( std::string const& a, std::string const& b, std::string_view skipped ) {
    std::size_t const ia = FirstSignificant( a, skipped );
    bool const writtenA = ia != kNone && a[ia] == '0';
    std::size_t const ib = FirstSignificant( b, skipped );
    return ib != kNone && b[ib] == '0' && !writtenA;
}

// Characters [first, last] one by one: negative, zero or positive.
int CompareCharacters( std::string const& a,
                       std::string const& b,
                       std::size_t first,
                       std::size_t last ) {
    for ( std::size_t i = first; i <= last; ++i ) {
        if ( a[i] != b[i] ) {
            return static_cast<unsigned char>( a[i] ) < static_cast<unsigned char>( b[i] ) ? -1 : 1;
        }
    }
    return 0;
}

int TwoDigits( std::string const& s, std::size_t i ) {
    return ( s[i] - '0' ) * 10 + ( s[i + 1] - '0' );
}

int ThreeDigits( std::string const& s, std::size_t i ) {
    return ( s[i] - '0' ) * 100 + ( s[i + 1] - '0' ) * 10 + ( s[i + 2] - '0' );
}

// Month tests in calendar order: the first test that a passes makes a less, the first that b
// passes makes a not less.
bool MonthLess( std::string const& a, std::string const& b ) {
    using Test = bool ( * )( std::string const& );
    static Test const tests[] = {
        []( std::string const& s ) { return s[8] == 'J' && s[9] == 'a'; },
        []( std::string const& s ) { return s[8] == 'F'; },
        []( std::string const& s ) { return s[8] == 'M' && s[10] == 'r'; },
        []( std::string const& s ) { return s[9] == 'p'; },
        []( std::string const& s ) { return s[8] == 'M'; },
        []( std::string const& s ) { return s[10] == 'n'; },
        []( std::string const& s ) { return s[8] == 'J'; },
        []( std::string const& s ) { return s[8] == 'A'; },
        []( std::string const& s ) { return s[8] == 'S'; },
        []( std::string const& s ) { return s[8] == 'O'; },
        []( std::string const& s ) { return s[8] == 'N'; },
        []( std::string const& s ) { return s[8] == 'D'; },
    };
    for ( Test test : tests ) {
        if ( test( a ) ) {
            return true;
        }
        if ( test( b ) ) {
            return false;
        }
    }
    return CompareCharacters( a, b, 8, 10 ) < 0;
}

// Minute of the day in UTC; may fall outside [0, 1440), ordered by its signed value.
int UtcMinuteOfDay( std::string const& s ) {
    int const local = TwoDigits( s, 17 ) * 60 + TwoDigits( s, 20 );
    int const zone = TwoDigits( s, 27 ) * 60 + TwoDigits( s, 29 );
    return s[26] == '-' ? local + zone : local - zone;
}

// Minutes and seconds of the hour in seconds, corrected by the zone offset in minutes.
int WMIUtcSecondsOfHour( std::string const& s ) {
    int const local = TwoDigits( s, 10 ) * 60 + TwoDigits( s, 12 );
    int const offset = ThreeDigits( s, 22 ) * 60;
    return s[21] == '-' ? local + offset : local - offset;
}

bool HasWildcard( std::string const& s ) {
    for ( std::size_t i : { 10, 11, 12, 13, 21, 22, 23, 24 } ) {
        if ( s[i] == '*' ) {
            return true;
        }
    }
    return false;
}

bool QuantityLess( std::string const& a, std::string const& b, UnitStripper strip ) {
    double totalB = 0;
    try {
        totalB = SumOfQuantityTerms( b, strip );
    } catch ( StringNotNumeric const& ) {
        return false;
    }
    try {
        return SumOfQuantityTerms( a, strip ) < totalB;
    } catch ( StringNotNumeric const& ) {
        return true;
    }
}

}  // namespace

bool BoostLexCompare( std::string const& a, std::string const& b ) {
    // The character traits of char compare as unsigned bytes, a word at a time.
    return a.compare( b ) < 0;
}

bool BoostILexCompare( std::string const& a, std::string const& b ) {
    std::uint64_t const mask = 0xDFDFDFDFDFDFDFDFull;
    std::size_t const common = a.size() < b.size() ? a.size() : b.size();
    std::size_t i = 0;
    for ( ; i + 8 <= common; i += 8 ) {
        std::uint64_t wa;
        std::uint64_t wb;
        std::memcpy( &wa, a.data() + i, 8 );
        std::memcpy( &wb, b.data() + i, 8 );
        if ( ( wa & mask ) != ( wb & mask ) ) {
            break;
        }
    }
    for ( ; i < common; ++i ) {
        unsigned const ca = static_cast<unsigned char>( a[i] ) & 0xDFu;
        unsigned const cb = static_cast<unsigned char>( b[i] ) & 0xDFu;
        if ( ca != cb ) {
            return ca < cb;
        }
    }
    return a.size() < b.size();
}

bool VersionLess( std::string const& a, std::string const& b ) {
    char const* pa = a.data();
    char const* const ea = pa + a.size();
    char const* pb = b.data();
    char const* const eb = pb + b.size();
    PendingNumber va;
    PendingNumber vb;
    while ( pa != ea && pb != eb ) {
        if ( !va.present && IsSpace( *pa ) ) {
            ++pa;
        } else if ( !vb.present && IsSpace( *pb ) ) {
            ++pb;
        } else if ( IsDigit( *pa ) ) {
            va.Append( pa++ );
        } else if ( IsDigit( *pb ) ) {
            vb.Append( pb++ );
        } else {
            int const order = Compare( va, vb );
            if ( order != 0 ) {
                return order < 0;
            }
            if ( IsAlpha( *pa ) && IsAlpha( *pb ) ) {
                char const la = ToLower( *pa );
                char const lb = ToLower( *pb );
                if ( la != lb ) {
                    return la < lb;
                }
            }
            va = PendingNumber();
            vb = PendingNumber();
            ++pa;
            ++pb;
        }
    }
    FinishNumber( pb, eb, vb );
    FinishNumber( pa, ea, va );
    int const order = Compare( va, vb );
    if ( order != 0 ) {
        return order < 0;
    }
    return pb != eb;
}

bool IPAddressLess( std::string const& a, std::string const& b ) {
    return VersionLess( a, b );
}

bool NumericLess( std::string const& a, std::string const& b ) {
    double const x = std::strtod( a.c_str(), nullptr );
    double const y = std::strtod( b.c_str(), nullptr );
    if ( x < y ) {
        return true;
    }
    if ( !( x == 0 && y == 0 ) ) {
        return false;
    }
    return ZeroTieBreak( a, b, "+-." );
}

bool NumericIntegerLess( std::string const& a, std::string const& b ) {
    auto const read = []( std::string const& s ) {
        return static_cast<std::int32_t>(
            static_cast<std::uint32_t>( std::strtol( s.c_str(), nullptr, 10 ) ) );
    };
    std::int32_t const x = read( a );
    std::int32_t const y = read( b );
    if ( x < y ) {
        return true;
    }
    if ( x != 0 || y != 0 ) {
        return false;
    }
    return ZeroTieBreak( a, b, "+-" );
}

bool DAZDateLess( std::string const& a, std::string const& b ) {
    std::size_t const kLength = 31;
    if ( a.size() != kLength ) {
        return b.size() == kLength || BoostLexCompare( a, b );
    }
    if ( b.size() != kLength ) {
        return false;
    }
    if ( int const year = CompareCharacters( a, b, 12, 15 ); year != 0 ) {
        return year < 0;
    }
    if ( CompareCharacters( a, b, 8, 10 ) != 0 ) {
        return MonthLess( a, b );
    }
    if ( int const day = CompareCharacters( a, b, 5, 6 ); day != 0 ) {
        return day < 0;
    }
    int const minuteA = UtcMinuteOfDay( a );
    int const minuteB = UtcMinuteOfDay( b );
    if ( minuteA != minuteB ) {
        return minuteA < minuteB;
    }
    return CompareCharacters( a, b, 23, 24 ) < 0;
}

bool VariousDateLess( std::string const& a, std::string const& b ) {
    return DAZDateLess( a, b );
}

bool WMIDateLess( std::string const& a, std::string const& b ) {
    std::size_t const kLength = 25;
    if ( a.size() != kLength ) {
        return b.size() == kLength || BoostLexCompare( a, b );
    }
    if ( b.size() != kLength ) {
        return false;
    }
    if ( int const hour = CompareCharacters( a, b, 0, 9 ); hour != 0 ) {
        return hour < 0;
    }
    if ( HasWildcard( b ) ) {
        return false;
    }
    if ( HasWildcard( a ) ) {
        return true;
    }
    int const secondsA = WMIUtcSecondsOfHour( a );
    int const secondsB = WMIUtcSecondsOfHour( b );
    if ( secondsA != secondsB ) {
        return secondsA < secondsB;
    }
    return CompareCharacters( a, b, 14, 20 ) < 0;
}

bool TimeDiffLess( std::string const& a, std::string const& b ) {
    return QuantityLess( a, b, &StripTimeUnits );
}

bool DataSizeLess( std::string const& a, std::string const& b ) {
    return QuantityLess( a, b, &StripDataSizeUnits );
}

bool AbsoluteTimeLess( std::string const& a, std::string const& b ) {
    AbsoluteTime const tb =
        InterpretAbsoluteTimeRepresentation( Range<char const*>( b.data(), b.data() + b.size() ) );
    AbsoluteTime const ta =
        InterpretAbsoluteTimeRepresentation( Range<char const*>( a.data(), a.data() + a.size() ) );
    return ta < tb;
}

std::pair<SplitRange<unsigned char const*>, SplitRange<unsigned char*>> copy(
    Range<unsigned char const*> source, Range<unsigned char*> destination ) {
    std::size_t const n = source.size() < destination.size() ? source.size() : destination.size();
    if ( n != 0 ) {
        std::memcpy( destination.begin(), source.begin(), n );
    }
    return { SplitRange<unsigned char const*>( source.begin(), source.begin() + n, source.end() ),
             SplitRange<unsigned char*>( destination.begin(), destination.begin() + n,
                                         destination.end() ) };
}

std::string const OperatorTypeHashAsString = "0";
std::string const OperatorTypeStringAsString = "1";
std::string const OperatorTypeVersionAsString = "2";
std::string const OperatorTypeNumericDecimalAsString = "3";
std::string const OperatorTypeDAZDateAsString = "4";
std::string const OperatorTypeIPAddressAsString = "5";
std::string const OperatorTypeWMIDateAsString = "6";
std::string const OperatorTypeTimeDiffAsString = "7";
std::string const OperatorTypeDataSizeAsString = "8";
std::string const OperatorTypeNumericIntegerAsString = "9";
std::string const OperatorTypeVariousDateAsString = "10";
std::string const OperatorTypeRegexMatchAsString = "11";

FilterOperationLessFunction const FilterOperationLessFunctions[kFilterOperationTypeCount] = {
    &BoostLexCompare, &BoostLexCompare,    &VersionLess,     &NumericLess,
    &DAZDateLess,     &IPAddressLess,      &WMIDateLess,     &TimeDiffLess,
    &DataSizeLess,    &NumericIntegerLess, &VariousDateLess, &BoostLexCompare,
};
