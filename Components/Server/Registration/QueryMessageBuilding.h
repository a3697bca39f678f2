// QueryMessageBuilding.h - the filter operations and filter groups of the query messages and
// action targets that the registration service builds from loaded specs.

#pragma once

#include <cstdint>
#include <set>

#include "Messages/QueryMessage.h"
#include "Server/Registration/QuestionData.h"

// The operator word, the max age and the what hash of the operations the server adds for the
// parameters of parameterised sensors and for question signatures.
constexpr std::uint32_t kServerAddedOperationWord = 0x24400000;
constexpr double kServerAddedOperationMaxAge = 3.1556952e9;
constexpr std::uint32_t kQuestionSignatureWhatHash = 0xd3f7a0f5;

// The 32-bit operator word of a spec; notFlag counts only when the spec's not flag was NULL.
std::uint32_t MakeOp( FilterSpec const& spec, bool notFlag );
std::uint32_t MakeOp( SelectSpec const& spec, bool notFlag );

QueryMessage::FilterOperation MakeFilterOp( FilterSpec const& spec, bool notFlag );
QueryMessage::FilterOperation MakeFilterOp( SelectSpec const& spec, bool notFlag );

// Adds the what hash of every operation of the tree.
void CollectFilterWhatHashes( std::set<unsigned>& whatHashes,
                              QueryMessage::FilterGroup const& group );

// True for a group that restricts nothing: no operation anywhere and flags that pass everyone.
bool IsEmptyAllGroup( QueryMessage::FilterGroup const& group );
