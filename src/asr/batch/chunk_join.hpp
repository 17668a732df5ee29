#pragma once
// Joining the texts of consecutive audio pieces: one space between words of alphabetic scripts, none between CJK
// characters or next to punctuation. The two upload recognizers differ in their mark sets.
#include <string>
#include <vector>

namespace qm::asr {

std::string join_whisper_chunk_texts(const std::vector<std::string>& texts);
std::string join_mimo_chunk_texts(const std::vector<std::string>& texts);

}  // namespace qm::asr
