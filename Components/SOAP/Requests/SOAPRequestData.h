// SOAPRequestData.h - an API request body parsed into its element tree, with the parse outcome
// and the choice of the request element.

#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "Client/ExpatElementParser.h"
#include "SOAP/Requests/KorvelSOAPTagData.h"

// What a body from outside may make the parser allocate: beyond these the parse stops with this
// SOAPParsingException, whose text names the bound.
class XMLRequestLimitExceeded : public SOAPParsingException {
public:
    explicit XMLRequestLimitExceeded( std::string const& what )
        : SOAPParsingException( "XMLRequestLimitExceeded: " + what ) {}
};

// Owns the tree of one body (held by reference: the body must outlive the object) and receives
// the parser's events. Entity declarations are refused; a document type declaration without
// them is ignored. The request element is the last closed element named "Request" or
// "korvel_soap_request", whatever its namespace. Neither copied nor moved; one thread.
class SOAPRequestData : public ElementEventReceiver {
public:
    // Elements nest at most this deep: the tree is copied, written and destroyed recursively,
    // and the body is parsed before the request is authenticated.
    static constexpr std::size_t kMaxElementDepth = 256;
    static constexpr std::size_t kMaxElements = 1000000;
    // Names, namespaces, texts and attributes held by the tree, as a multiple of the body's size
    // plus a constant: namespace URIs and attribute defaults of the document type declaration
    // are stored again for every element they apply to.
    static constexpr std::size_t kStoredBytesPerBodyByte = 4;
    static constexpr std::size_t kStoredBytesAllowance = 1024 * 1024;

    explicit SOAPRequestData( std::string const& body, std::size_t maxElements = kMaxElements );
    // The body is held by reference: a temporary would be gone before the parse.
    explicit SOAPRequestData( std::string&& body, std::size_t maxElements = kMaxElements ) = delete;

    SOAPRequestData( SOAPRequestData const& ) = delete;
    SOAPRequestData& operator=( SOAPRequestData const& ) = delete;

    // The element whose children are the command, session, object list and options: a
    // korvel_soap_request child of the request element (several: TooManyTagsWithSameName), else
    // the request element, else the document element.
    KorvelSOAPTagData const* GetRequestTag() const;

    KorvelSOAPTagData const& GetDocumentElement() const { return m_document; }

    bool IsParsed() const { return m_parsed; }

    // expat's status: 1 parsed, 0 failed (and before parsing).
    int GetStatus() const { return m_status; }

    // expat's error code, 0 before parsing and after success.
    int GetError() const { return m_error; }

    // expat's text for the error code.
    std::string const& GetErrorString() const { return m_errorString; }

    // Set when an element named "Request" closed: replies use the t:Response/return wrapper.
    bool RequestElementUsed() const { return m_requestElementUsed; }

    // Set by envelope processing when the command came from the element "Command".
    bool CapitalizedNames() const { return m_capitalizedNames; }

    void SetCapitalizedNames( bool capitalized ) { m_capitalizedNames = capitalized; }

    // The parser's events.
    void Start( std::string const& name ) override;
    void End( std::string const& name ) override;
    void Characters( std::string const& text ) override;
    // The attribute name is cut to its local name.
    void Attribute( std::string const& name, std::string const& value ) override;

    void SetAttribute( std::string const& name, std::string const& value );

private:
    friend std::pair<int, int> ParseXML( SOAPRequestData& data );

    void Store( std::size_t bytes );

    std::string const& m_body;
    KorvelSOAPTagData m_document;
    KorvelSOAPTagData* m_current = nullptr;
    KorvelSOAPTagData* m_request = nullptr;
    std::size_t m_depth = 0;
    std::size_t m_elements = 0;
    std::size_t m_stored = 0;
    std::size_t m_maxElements;
    std::size_t m_storedLimit;
    bool m_requestElementUsed = false;
    bool m_capitalizedNames = false;
    bool m_parsed = false;
    int m_status = 0;
    int m_error = 0;
    std::string m_errorString;
};

// Parses the body once and returns expat's status and error code, also recorded in the object.
// A body that is not well formed is no exception (status 0); an entity declaration, a bound
// exceeded or a mismatched end tag throws and leaves the object unparsed.
std::pair<int, int> ParseXML( SOAPRequestData& data );
