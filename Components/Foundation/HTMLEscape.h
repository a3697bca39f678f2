// HTMLEscape.h - in-place pattern replacement and the five-character HTML entity escapes.

#pragma once

#include <string>

// Replaces every occurrence of entity in text by replacement, searching on after each inserted
// replacement, so a replacement that contains the pattern is never scanned again. The entity
// must not be empty.
void ReplaceEntity( std::string& text, std::string const& entity, std::string const& replacement );

// Escapes "&", "<", ">", double quote and "'" as "&amp;", "&lt;", "&gt;", "&quot;" and
// "&#039;", the ampersand first so that inserted entities are not escaped again. Every other
// byte, control and non-ASCII bytes included, stays as it is.
void AddHTMLEscapes( std::string& text );

// A copy of text escaped as by AddHTMLEscapes.
std::string HTMLEscapeString( std::string const& text );
