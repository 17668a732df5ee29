#pragma once
// Speech for the audio tests, made at test time: espeak-ng speaks a sentence to a WAV file and sox converts it to
// the rate, channel count and sample encoding a test wants.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qm::testsupport {

// `sox_format` is passed to sox before the output file (for example "-r 48000 -c 2 -e floating-point -b 32").
inline std::filesystem::path make_speech_wav(const std::filesystem::path& dir, const std::string& name,
                                             const std::string& text, const std::string& sox_format) {
    const auto raw = dir / (name + ".espeak.wav");
    const auto out = dir / (name + ".wav");
    const std::string speak = "espeak-ng -v en -s 170 -w '" + raw.string() + "' '" + text + "' >/dev/null 2>&1";
    if (std::system(speak.c_str()) != 0) throw std::runtime_error("espeak-ng failed");
    const std::string convert = "sox '" + raw.string() + "' " + sox_format + " '" + out.string() + "' >/dev/null 2>&1";
    if (std::system(convert.c_str()) != 0) throw std::runtime_error("sox failed");
    return out;
}

}  // namespace qm::testsupport
