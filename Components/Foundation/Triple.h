// Triple.h - a plain triple of values ordered by its first, second, then third member.

#pragma once

#include <compare>

template <typename A, typename B, typename C>
struct Triple {
    A first{};
    B second{};
    C third{};

    friend auto operator<=>( Triple const&, Triple const& ) = default;
};
