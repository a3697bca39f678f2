// RegisteredName.h - names that travel on the wire, with their numbers, and their registries.

#pragma once

#include <map>
#include <string>

class RegisteredNameBase;

// The 32-bit FNV-1a hash of the text: the number of a name registered without one.
unsigned HashOfRegisteredName( char const* text );

// One registry per namespace: names by number and numbered names by text. It does not own the
// names; a name removes itself when destroyed. No lock: every name is registered during
// start-up, before other threads read the registry.
class NameRegistry {
public:
    NameRegistry() = default;
    NameRegistry( NameRegistry const& ) = delete;
    NameRegistry& operator=( NameRegistry const& ) = delete;

    // Registers the name under both keys; a number or text already present fails a check.
    unsigned Add( RegisteredNameBase const* name, char const* text, unsigned number );
    // Registers the name under the hash of its text, in the number map only.
    unsigned Add( RegisteredNameBase const* name, char const* text );

    RegisteredNameBase const* Lookup( unsigned number ) const;
    // By text, or else by the hash of the text; null when neither is registered.
    RegisteredNameBase const* Lookup( std::string const& text ) const;

    void Remove( char const* text, unsigned number );

private:
    std::map<unsigned, RegisteredNameBase const*> numberMap;
    std::map<std::string, RegisteredNameBase const*> nameMap;
};

// A registered name: static text and its number, in one registry for as long as it lives.
class RegisteredNameBase {
public:
    RegisteredNameBase( NameRegistry& registry, char const* text, unsigned number );
    RegisteredNameBase( NameRegistry& registry, char const* text );
    ~RegisteredNameBase();

    RegisteredNameBase( RegisteredNameBase const& ) = delete;
    RegisteredNameBase& operator=( RegisteredNameBase const& ) = delete;

    char const* Name() const { return m_name; }

    unsigned Number() const { return m_number; }

private:
    NameRegistry& m_registry;
    char const* m_name;
    unsigned m_number;
};

// What NameOf<T>() registers for T in a namespace: its text and, unless hashed, its number.
template <typename Namespace, typename T>
struct RegisteredNameTraits;

template <typename Namespace>
class RegisteredName : public RegisteredNameBase {
public:
    using RegisteredNameBase::RegisteredNameBase;

    static NameRegistry& Registry() {
        static NameRegistry registry;
        return registry;
    }

    // The one name of T, registered on first use (thread-safe static initialisation).
    template <typename T>
    static RegisteredName const& NameOf() {
        using Traits = RegisteredNameTraits<Namespace, T>;
        if constexpr ( Traits::hashed ) {
            static RegisteredName const name( Registry(), Traits::text );
            return name;
        } else {
            static RegisteredName const name( Registry(), Traits::text, Traits::number );
            return name;
        }
    }
};

struct MessageIntentNamespace {};

struct PortableTypeNameNamespace {};
