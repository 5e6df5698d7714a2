// Numbers in the tools' JSON: a value that is not finite has no JSON form,
// so it is written as 0.
#pragma once

#include <cmath>

inline double json_finite(double v) { return std::isfinite(v) ? v : 0.0; }
