// IDNamePair.h - a row id with its name, ordered by id and then by name.

#pragma once

#include <cstdint>
#include <string>
#include <tuple>

struct IDNamePair {
    std::uint32_t id = 0;
    std::string name;

    bool operator<( IDNamePair const& other ) const {
        return std::tie( id, name ) < std::tie( other.id, other.name );
    }

    bool operator==( IDNamePair const& other ) const {
        return id == other.id && name == other.name;
    }

    bool operator!=( IDNamePair const& other ) const { return !( *this == other ); }
};
