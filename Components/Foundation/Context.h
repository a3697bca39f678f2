// Context.h - chains of scopes from which a component fetches a service by its type.

#pragma once

#include <typeinfo>

// A scope that may hold services (facets) by type and may have a parent scope. A lookup asks
// each scope of the chain in turn, innermost first. Contexts own neither facets nor parents.
class Context {
public:
    virtual ~Context();

    // This scope's own facet of the type, or null.
    virtual void* LocalGenericFacetPointer( std::type_info const& type ) const = 0;

    // The enclosing scope; null for a root.
    virtual Context const* ParentContext() const;

    // The first facet of the type along the chain, or null.
    void* GenericFacetPointer( std::type_info const& type ) const;
};

// A scope holding one facet (or none) in front of a parent scope.
class GenericSingleFacetContextExtension : public Context {
public:
    // A null type holds no facet; a null parent makes a root.
    GenericSingleFacetContextExtension( std::type_info const* facetType,
                                        void* facet,
                                        Context const* parent )
        : m_facetType( facetType ), m_facet( facet ), m_parent( parent ) {}

    void* LocalGenericFacetPointer( std::type_info const& type ) const override;

    Context const* ParentContext() const override { return m_parent; }

private:
    std::type_info const* m_facetType;
    void* m_facet;
    Context const* m_parent;
};
