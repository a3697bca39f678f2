// SOAPCacheFilter.h - one filter of cached rows as a request gives it (a stand-in that keeps the
// element until the filters are read).

#pragma once

#include "SOAP/Requests/KorvelSOAPTagData.h"

// Holds a copy of its filter element; the reading of its field, operator and value comes with
// the result caches that apply it.
class SOAPCacheFilter {
public:
    explicit SOAPCacheFilter( KorvelSOAPTagData const& element ) : m_element( element ) {}

    KorvelSOAPTagData const& GetElement() const { return m_element; }

private:
    KorvelSOAPTagData m_element;
};
