#pragma once

namespace zelvik {

// The drive object; the adapter object keeps its registered drives by value.
class Zk55 {};

}  // namespace zelvik
