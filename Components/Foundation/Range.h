// Range.h - checked ranges, split ranges and subranges, and their exceptions.

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Foundation/Assertions.h"
#include "Foundation/Owned.h"

class OutputRangeTooSmall : public BasicException {};

class OutputRangeTooBig : public BasicException {};

class InputRangeTooSmall : public BasicException {};

class InputRangeTooBig : public BasicException {};

// Tests the invariant begin <= end of two positions; other iterator types are taken on trust.
template <typename T>
struct RangeIsValid {
    bool operator()( T const& begin, T const& end ) const {
        if constexpr ( std::is_pointer_v<T> ) {
            return begin <= end;
        } else {
            (void)begin;
            (void)end;
            return true;
        }
    }
};

// The elements [begin, end).
template <typename T>
class Range {
public:
    using value_type = std::remove_cv_t<typename std::iterator_traits<T>::value_type>;
    using size_type = std::size_t;
    using iterator = T;

    Range() : m_begin(), m_end() {}

    Range( T bb, T ee ) : m_begin( bb ), m_end( ee ) { KORVEL_ASSERT( RangeIsValid<T>()( bb, ee ) ); }

    // A range of mutable elements converts to one of constant elements.
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U, T> && !std::is_same_v<U, T>>>
    Range( Range<U> const& other ) : m_begin( other.begin() ), m_end( other.end() ) {}

    T begin() const { return m_begin; }

    T end() const { return m_end; }

    size_type size() const { return static_cast<size_type>( m_end - m_begin ); }

    bool empty() const { return m_begin == m_end; }

    decltype( auto ) operator[]( size_type i ) const { return m_begin[i]; }

    decltype( auto ) at( size_type i ) const {
        if ( i >= size() ) {
            throw std::out_of_range( "Index out of range in Range::at" );
        }
        return m_begin[i];
    }

    friend bool operator==( Range const& a, Range const& b ) {
        return a.m_begin == b.m_begin && a.m_end == b.m_end;
    }

private:
    T m_begin;
    T m_end;
};

using OctetRange = Range<std::uint8_t*>;
using ConstOctetRange = Range<std::uint8_t const*>;

template <typename E>
struct DisposerTraits<Range<E*>> {
    struct DefaultDisposer {
        void operator()( Range<E*> const& range ) const { delete[] range.begin(); }
    };

    static Range<E*> Null() { return Range<E*>(); }
};

inline ConstOctetRange EmptyOctetRange() {
    return ConstOctetRange();
}

// A range over the vector's elements; an empty vector gives the null empty range.
template <typename E>
Range<E*> AllAsArray( std::vector<E>& vector ) {
    return vector.empty() ? Range<E*>() : Range<E*>( vector.data(), vector.data() + vector.size() );
}

template <typename E>
Range<E const*> AllAsArray( std::vector<E> const& vector ) {
    return vector.empty() ? Range<E const*>() : Range<E const*>( vector.data(), vector.data() + vector.size() );
}

// A range over the bytes of a string.
inline ConstOctetRange AsOctets( std::string const& text ) {
    auto const* data = reinterpret_cast<std::uint8_t const*>( text.data() );
    return ConstOctetRange( data, data + text.size() );
}

// A range cut into the consumed fore part [begin, split) and the remaining aft part [split, end).
template <typename T>
class SplitRange {
public:
    using value_type = typename Range<T>::value_type;
    using size_type = std::size_t;

    SplitRange() : m_begin(), m_split(), m_end() {}

    SplitRange( T bb, T mm, T ee ) : m_begin( bb ), m_split( mm ), m_end( ee ) {
        KORVEL_ASSERT( RangeIsValid<T>()( bb, mm ) );
        KORVEL_ASSERT( RangeIsValid<T>()( mm, ee ) );
    }

    SplitRange( Range<T> const& range ) : m_begin( range.begin() ), m_split( range.begin() ), m_end( range.end() ) {}

    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U, T> && !std::is_same_v<U, T>>>
    SplitRange( SplitRange<U> const& other )
        : m_begin( other.Begin() ), m_split( other.Split() ), m_end( other.End() ) {}

    T Begin() const { return m_begin; }

    T Split() const { return m_split; }

    T End() const { return m_end; }

    Range<T> Fore() const { return Range<T>( m_begin, m_split ); }

    Range<T> Aft() const { return Range<T>( m_split, m_end ); }

    Range<T> Whole() const { return Range<T>( m_begin, m_end ); }

    SplitRange& Advance( size_type d ) {
        KORVEL_ASSERT( d <= Aft().size() );
        m_split += d;
        return *this;
    }

    SplitRange& Retreat( size_type d ) {
        KORVEL_ASSERT( d <= Fore().size() );
        m_split -= d;
        return *this;
    }

    SplitRange Advanced( size_type d ) const { return SplitRange( *this ).Advance( d ); }

private:
    T m_begin;
    T m_split;
    T m_end;
};

// A selection [foreEnd, aftBegin) inside a larger range that keeps its neighbours.
template <typename T>
class Subrange {
public:
    Subrange() : m_foreBegin(), m_foreEnd(), m_aftBegin(), m_aftEnd() {}

    Subrange( T foreBegin, T foreEnd, T aftBegin, T aftEnd )
        : m_foreBegin( foreBegin ), m_foreEnd( foreEnd ), m_aftBegin( aftBegin ), m_aftEnd( aftEnd ) {
        KORVEL_ASSERT( RangeIsValid<T>()( foreBegin, foreEnd ) );
        KORVEL_ASSERT( RangeIsValid<T>()( foreEnd, aftBegin ) );
        KORVEL_ASSERT( RangeIsValid<T>()( aftBegin, aftEnd ) );
    }

    Range<T> Fore() const { return Range<T>( m_foreBegin, m_foreEnd ); }

    Range<T> Selected() const { return Range<T>( m_foreEnd, m_aftBegin ); }

    Range<T> Aft() const { return Range<T>( m_aftBegin, m_aftEnd ); }

    Range<T> Whole() const { return Range<T>( m_foreBegin, m_aftEnd ); }

private:
    T m_foreBegin;
    T m_foreEnd;
    T m_aftBegin;
    T m_aftEnd;
};

// Copies what fits of in to the start of out. Never throws: what did not fit is the first
// split's aft part.
template <typename In, typename Out>
std::pair<SplitRange<In>, SplitRange<Out>> copy( Range<In> const& in, Range<Out> const& out ) {
    std::size_t n = in.size() < out.size() ? in.size() : out.size();
    std::copy( in.begin(), in.begin() + n, out.begin() );
    return { SplitRange<In>( in.begin(), in.begin() + n, in.end() ), SplitRange<Out>( out.begin(), out.begin() + n, out.end() ) };
}

// Copies in to out, which it must fill exactly.
template <typename In, typename Out>
void CopyExactly( Range<In> const& in, Range<Out> const& out ) {
    auto [source, target] = copy( in, out );
    if ( !source.Aft().empty() ) {
        throw OutputRangeTooSmall();
    }
    if ( !target.Aft().empty() ) {
        throw OutputRangeTooBig();
    }
}

// A newly allocated array of n elements, not initialised; n = 0 allocates nothing.
template <typename E>
Owned<Range<E*>> CreateRange( std::size_t n ) {
    if ( n == 0 ) {
        return Owned<Range<E*>>( Range<E*>() );
    }
    E* elements = new E[n];
    return Owned<Range<E*>>( Range<E*>( elements, elements + n ) );
}

template <typename E>
Owned<Range<E*>> CopyRange( Range<E const*> const& source ) {
    Owned<Range<E*>> copied = CreateRange<E>( source.size() );
    CopyExactly( source, copied.Get() );
    return copied;
}

template <typename E>
Owned<Range<E*>> CopyRange( Range<E*> const& source ) {
    return CopyRange( Range<E const*>( source ) );
}

// Writes one element at the split; an empty aft part throws OutputRangeTooSmall.
template <typename E>
SplitRange<E*> operator<<( SplitRange<E*> out, E const& element ) {
    if ( out.Aft().empty() ) {
        throw OutputRangeTooSmall();
    }
    *out.Split() = element;
    return out.Advance( 1 );
}

// Writes a range at the split; when it does not fit, what fits is written and
// OutputRangeTooSmall is thrown.
template <typename E>
SplitRange<E*> operator<<( SplitRange<E*> out, Range<E const*> const& source ) {
    auto [in, written] = copy( source, out.Aft() );
    if ( !in.Aft().empty() ) {
        throw OutputRangeTooSmall();
    }
    return out.Advance( written.Fore().size() );
}

template <typename E>
SplitRange<E*> operator<<( SplitRange<E*> out, Range<E*> const& source ) {
    return out << Range<E const*>( source );
}

template <typename E, typename V>
SplitRange<E*> operator<<( Range<E*> const& out, V const& value ) {
    return SplitRange<E*>( out ) << value;
}

// Reads n elements from the split into a range of their own; too few throws InputRangeTooSmall.
template <typename T>
std::pair<Range<T>, SplitRange<T>> Take( SplitRange<T> in, std::size_t n ) {
    if ( n > in.Aft().size() ) {
        throw InputRangeTooSmall();
    }
    Range<T> taken( in.Split(), in.Split() + n );
    return { taken, in.Advance( n ) };
}

// Splits at the first element equal to value, or at the end.
template <typename T, typename V>
SplitRange<T> Find( Range<T> const& range, V const& value ) {
    T found = std::find( range.begin(), range.end(), value );
    return SplitRange<T>( range.begin(), found, range.end() );
}

// Selects the first occurrence of sequence; none selects the empty range at the end, an empty
// sequence the empty range at the begin.
template <typename T, typename U>
Subrange<T> Search( Range<T> const& range, Range<U> const& sequence ) {
    T found = std::search( range.begin(), range.end(), sequence.begin(), sequence.end() );
    T foundEnd = found == range.end() ? found : found + sequence.size();
    return Subrange<T>( range.begin(), found, foundEnd, range.end() );
}
