// RequestFileChunksHandler.h - the server's file-chunk service: the merge of host names into the
// trusted host list.

#pragma once

#include <set>
#include <string>

// The union of the comma-separated list and the names, each entry cut at its first ':' (a port
// goes), lower-cased (ASCII) and trimmed of white space; empty entries left out; sorted, unique and
// joined by ",". The value written back to "TrustedHostList".
std::string MakeNewHostList( std::string const& list, std::set<std::string> const& names );
