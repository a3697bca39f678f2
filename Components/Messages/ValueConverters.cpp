// ValueConverters.cpp - the sort-key converters of the answer value types.

#include "Messages/ValueConverters.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Foundation/TimeText.h"
#include "Runtime/AbsoluteTime.h"

namespace {

constexpr double kNotOfType = -std::numeric_limits<double>::infinity();
constexpr std::uint64_t kVersionPartLimit = 16383;  // 14 bits

bool IsDigit( char c ) {
    return c >= '0' && c <= '9';
}

int DigitAt( std::string const& text, std::size_t position ) {
    char const c = text[position];
    return IsDigit( c ) ? c - '0' : 0;
}

long LongAt( std::string const& text, std::size_t position, std::size_t length ) {
    std::string const part = text.substr( position, length );
    return std::strtol( part.c_str(), nullptr, 10 );
}

// After strtod or strtol gave 0: whether the text really denotes zero.
bool DenotesZero( std::string const& text, char const* skipped ) {
    std::size_t position = 0;
    while ( position < text.size() &&
            ( std::isspace( static_cast<unsigned char>( text[position] ) ) ||
              std::strchr( skipped, text[position] ) != nullptr ) ) {
        ++position;
    }
    return position < text.size() && text[position] == '0';
}

// The key of a date and a time of day: year, month and day above 27 bits of the time.
double DateKey( long year, unsigned month, unsigned day, long timeOfDay ) {
    std::uint64_t const date =
        ( ( ( std::uint64_t( std::uint32_t( year ) ) << 4 ) | month ) << 5 ) | day;
    return double( ( date << 27 ) | std::uint64_t( timeOfDay ) );
}

}  // namespace

double StringToDouble( std::string const& text, bool ignoreCase ) {
    std::uint64_t packed = 0;
    for ( std::size_t i = 0; i < 8; ++i ) {
        unsigned char byte = i < text.size() ? static_cast<unsigned char>( text[i] ) : 0;
        if ( ignoreCase && i < text.size() ) {
            byte = static_cast<unsigned char>( std::tolower( byte ) );
        }
        packed = ( packed << 8 ) | byte;
    }
    return double( packed );
}

double VersionToDouble( std::string const& text, bool ) {
    std::uint64_t accumulator = 0;
    unsigned components = 0;
    bool hasNumber = false;
    std::uint64_t number = 0;
    for ( std::size_t i = 0; i < text.size() && components < 4; ++i ) {
        char const c = text[i];
        if ( IsDigit( c ) ) {
            number = hasNumber ? number * 10 + unsigned( c - '0' ) : unsigned( c - '0' );
            hasNumber = true;
            if ( number > kVersionPartLimit ) {
                return kNotOfType;
            }
            continue;
        }
        if ( !hasNumber ) {
            return kNotOfType;
        }
        accumulator = ( accumulator << 14 ) | number;
        ++components;
        hasNumber = std::isalpha( static_cast<unsigned char>( c ) ) != 0;
        number = hasNumber ? unsigned( std::tolower( static_cast<unsigned char>( c ) ) - 'a' ) : 0;
    }
    if ( components < 4 ) {
        accumulator = ( accumulator << 14 ) | ( hasNumber ? number : 0 );
        for ( ++components; components < 4; ++components ) {
            accumulator <<= 14;
        }
        return double( accumulator << 8 );
    }
    if ( hasNumber && number > 255 ) {
        return kNotOfType;
    }
    return double( ( accumulator << 8 ) | ( hasNumber ? number : 0 ) );
}

double NumericToDouble( std::string const& text, bool ) {
    double const value = std::strtod( text.c_str(), nullptr );
    if ( value != 0 ) {
        return value;
    }
    return DenotesZero( text, "+-." ) ? 0 : kNotOfType;
}

double NumericIntegerToDouble( std::string const& text, bool ) {
    std::uint32_t const low = std::uint32_t( std::strtol( text.c_str(), nullptr, 10 ) );
    if ( low != 0 ) {
        return double( low );
    }
    return DenotesZero( text, "+-" ) ? 0 : kNotOfType;
}

double DAZDateToDouble( std::string const& text, bool ) {
    if ( text.size() != 31 ) {
        return kNotOfType;
    }
    long const year = LongAt( text, 12, 4 );
    char const m0 = text[8], m1 = text[9], m2 = text[10];
    unsigned month = 0;
    if ( m0 == 'J' && m1 == 'a' ) {
        month = 1;
    } else if ( m0 == 'F' ) {
        month = 2;
    } else if ( m0 == 'M' ) {
        month = m2 == 'r' ? 3 : m1 == 'p' ? 4 : 5;
    } else if ( m1 == 'p' ) {
        month = 4;
    } else if ( m2 == 'n' ) {
        month = 6;
    } else if ( m0 == 'J' ) {
        month = 7;
    } else if ( m0 == 'A' ) {
        month = 8;
    } else if ( m0 == 'S' ) {
        month = 9;
    } else if ( m0 == 'O' ) {
        month = 10;
    } else if ( m0 == 'N' ) {
        month = 11;
    } else if ( m0 == 'D' ) {
        month = 12;
    }
    unsigned const day = unsigned( DigitAt( text, 5 ) * 10 + DigitAt( text, 6 ) );
    if ( day > 31 ) {
        return kNotOfType;
    }
    long const hours = ( text[17] - '0' ) * 10 + ( text[18] - '0' );
    long const minutes = ( text[20] - '0' ) * 10 + ( text[21] - '0' );
    long const seconds = DigitAt( text, 23 ) * 10 + DigitAt( text, 24 );
    long const zoneHours = ( text[27] - '0' ) * 10 + ( text[28] - '0' );
    long const zoneMinutes = ( text[29] - '0' ) * 10 + ( text[30] - '0' );
    long const zone = 60 * zoneHours + zoneMinutes;
    long const offset = text[26] == '-' ? zone : -zone;
    long const timeOfDay = seconds + 60 * ( 60 * hours + minutes + offset );
    if ( timeOfDay < 0 || timeOfDay > 0x7FFFFFF ) {
        return kNotOfType;
    }
    return DateKey( year, month, day, timeOfDay );
}

double VariousDateToDouble( std::string const& text, bool ignoreCase ) {
    return DAZDateToDouble( text, ignoreCase );
}

double WMIDateToDouble( std::string const& text, bool ) {
    if ( text.size() != 25 ) {
        return kNotOfType;
    }
    long const year = LongAt( text, 0, 4 );
    unsigned const month = unsigned( DigitAt( text, 4 ) * 10 + DigitAt( text, 5 ) );
    unsigned const day = unsigned( DigitAt( text, 6 ) * 10 + DigitAt( text, 7 ) );
    if ( month > 12 || day > 31 ) {
        return kNotOfType;
    }
    long const hours = DigitAt( text, 8 ) * 10 + DigitAt( text, 9 );
    long const minutes = DigitAt( text, 10 ) * 10 + DigitAt( text, 11 );
    long const seconds = DigitAt( text, 12 ) * 10 + DigitAt( text, 13 );
    long const milliseconds = LongAt( text, 15, 3 );
    long const zone = DigitAt( text, 22 ) * 100 + DigitAt( text, 23 ) * 10 + DigitAt( text, 24 );
    long const offset = text[21] == '-' ? zone : -zone;
    long const timeOfDay =
        milliseconds + 1000 * ( seconds + 60 * ( 60 * hours + minutes + offset ) );
    if ( timeOfDay < 0 || timeOfDay > 0x7FFFFFF ) {
        return kNotOfType;
    }
    return DateKey( year, month, day, timeOfDay );
}

double IPAddressToDouble( std::string const& text, bool ) {
    std::uint64_t accumulator = 0;
    unsigned added = 0;
    std::uint64_t number = 0;
    for ( std::size_t i = 0; i < text.size() && added < 4; ++i ) {
        if ( IsDigit( text[i] ) ) {
            number = number * 10 + unsigned( text[i] - '0' );
            if ( number > 255 ) {
                return kNotOfType;
            }
            continue;
        }
        accumulator = ( accumulator << 8 ) | number;
        ++added;
        number = 0;
    }
    if ( added < 4 ) {
        accumulator = ( accumulator << 8 ) | number;
        for ( ++added; added < 4; ++added ) {
            accumulator <<= 8;
        }
    }
    return double( accumulator );
}

double AbsoluteTimeToDouble( std::string const& text, bool ) {
    return InterpretAbsoluteTimeRepresentation(
               Range<char const*>( text.data(), text.data() + text.size() ) )
        .Seconds();
}

FilterOperationToDoubleFunction const FilterOperationToDoubleFunctions[kFilterOperationTypeCount] =
    {
        StringToDouble,   StringToDouble,         VersionToDouble,     NumericToDouble,
        DAZDateToDouble,  IPAddressToDouble,      WMIDateToDouble,     TimeDiffToDouble,
        DataSizeToDouble, NumericIntegerToDouble, VariousDateToDouble, StringToDouble,
};

unsigned const FilterOperationToSortKeyType[kFilterOperationTypeCount] = { 0, 0, 0, 1, 1, 1,
                                                                           1, 1, 1, 1, 1, 0 };
