// QuestionData.h - what the question loading job knows of one question that the result caches
// use to follow a saved question across its re-issues.

#pragma once

#include <cstdint>
#include <vector>

struct QuestionData {
    // 0 when the question belongs to no saved question.
    std::uint32_t savedQuestionID = 0;
    std::uint32_t groupID = 0;
    std::uint32_t mrGroupID = 0;
    // The what hashes of the question's select specifications, in select order.
    std::vector<std::uint32_t> selectWhatHashes;
};
