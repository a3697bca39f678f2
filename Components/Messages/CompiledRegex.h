// CompiledRegex.h - the compiled expression a filter operation keeps; include only where matched.

#pragma once

#include <boost/regex.hpp>

struct CompiledRegex {
    boost::regex expression;
};
