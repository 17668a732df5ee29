// The headers nearly every test file of a suite includes, compiled once per suite (see qm_add_test in
// cmake/QuillmateTargets.cmake): GoogleTest and GoogleMock, the JSON library and the standard headers the suites use
// most. Only outside headers belong here, so that a change to the program rebuilds no precompiled header.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
