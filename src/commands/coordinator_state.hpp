#pragma once
// The shared Coordinator as an argument of with_args (the commands name it "coord"), and the value the body gets:
//   with_args<CoordState, std::string>({"coord", "id"}, [](Call&, const CoordPtr& c, const std::string& id) { ... })
#include <memory>

#include "commands/dispatcher.hpp"

namespace qm::coord {
class Coordinator;
}

namespace qm::commands {

using CoordState = State<coord::Coordinator>;
using CoordPtr = std::shared_ptr<coord::Coordinator>;

}  // namespace qm::commands
