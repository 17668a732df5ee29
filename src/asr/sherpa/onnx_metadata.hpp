#pragma once
// Reads the metadata (the key/value pairs) of an ONNX model file without loading the model: the file is walked
// field by field at the top level of the model record, skipping the graph, so a large model costs a few reads.
#include <filesystem>
#include <map>
#include <string>

#include "core/error.hpp"

namespace qm::asr {

struct OnnxModelInfo {
    std::map<std::string, std::string> metadata;
    bool has_graph = false;
};

// Fails with "read model file failed: <path>" (over the system error) or "model file is damaged: <path>" when
// the file is not a well-formed model record with a graph.
Result<OnnxModelInfo> read_onnx_model_info(const std::filesystem::path& path);

}  // namespace qm::asr
