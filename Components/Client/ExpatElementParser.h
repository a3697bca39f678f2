// ExpatElementParser.h - one XML text fed through expat to a receiver of element events, for the
// element trees of the local API and of parameterised sensors.

#pragma once

#include <optional>
#include <string>

// Receives the events of one parse. What it throws stops the parse and leaves ParseElements.
class ElementEventReceiver {
public:
    virtual ~ElementEventReceiver() = default;
    // Names in a namespace come as the namespace URI, ":" and the local name.
    virtual void Start( std::string const& name ) = 0;
    virtual void Characters( std::string const& text ) = 0;
    virtual void End( std::string const& name ) = 0;
    // Each attribute of the element just started, in expat's order, defaulted ones included;
    // names in a namespace as for elements.
    virtual void Attribute( std::string const&, std::string const& ) {}
};

// Parses the whole text in one final call with namespace processing; parameter entities and
// external entities are never loaded. With refuseEntities an entity declaration throws
// SOAPParsingException "Illegal ENTITY declaration found.  ENTITY declarations are not allowed
// in SOAP". Returns expat's text for a text that is not well formed, nothing on success; expat's
// error code goes to errorCode when one is given (0 on success).
std::optional<std::string> ParseElements( std::string const& text,
                                          ElementEventReceiver& receiver,
                                          bool refuseEntities,
                                          int* errorCode = nullptr );
