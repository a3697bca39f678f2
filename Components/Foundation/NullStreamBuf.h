// NullStreamBuf.h - a stream buffer that discards all output.

#pragma once

#include <streambuf>

// A std::ostream over it accepts everything and stores nothing.
class NullStreamBuf : public std::streambuf {
protected:
    int_type overflow( int_type c ) override { return traits_type::not_eof( c ); }
};
