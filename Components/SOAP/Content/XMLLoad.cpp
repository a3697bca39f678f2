// XMLLoad.cpp - readers of named children of request elements.

#include "SOAP/Content/XMLLoad.h"

#include "Foundation/GetObjectFromString.h"
#include "SOAP/Requests/KorvelSOAPTagData.h"

namespace {

template <typename T>
void LoadChildText( KorvelSOAPTagData const& element, char const* name, T& value ) {
    if ( element.HasTag( name ) ) {
        GetObjectFromString( element.GetTag( name ).GetText(), value );
    }
}

}  // namespace

template <>
void XMLLoad<unsigned int, KorvelSOAPTagData>( KorvelSOAPTagData const& element,
                                               char const* name,
                                               unsigned int& value ) {
    LoadChildText( element, name, value );
}

template <>
void XMLLoad<bool, KorvelSOAPTagData>( KorvelSOAPTagData const& element,
                                       char const* name,
                                       bool& value ) {
    LoadChildText( element, name, value );
}
