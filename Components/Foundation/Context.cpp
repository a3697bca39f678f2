// Context.cpp - facet lookup along a chain of scopes.

#include "Foundation/Context.h"

Context::~Context() = default;

Context const* Context::ParentContext() const {
    return nullptr;
}

void* Context::GenericFacetPointer( std::type_info const& type ) const {
    for ( Context const* context = this; context != nullptr; context = context->ParentContext() ) {
        if ( void* facet = context->LocalGenericFacetPointer( type ) ) {
            return facet;
        }
    }
    return nullptr;
}

void* GenericSingleFacetContextExtension::LocalGenericFacetPointer(
    std::type_info const& type ) const {
    return m_facetType != nullptr && *m_facetType == type ? m_facet : nullptr;
}
