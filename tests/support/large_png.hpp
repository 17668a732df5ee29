#pragma once
// Large PNG pictures written by Python's zlib a row at a time (the picture is never held whole): 8-bit grey, every
// pixel of one value. A picture of 60 million pixels is a file of about 60 KB.
#include <cstdint>
#include <filesystem>
#include <string>

namespace qm::testsupport {

// Writes the picture; false (with Python's output in *error) when the writer failed.
bool write_grey_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                    std::string* error = nullptr);

}  // namespace qm::testsupport
