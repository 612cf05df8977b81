#pragma once

#include "core/doctor/Doctor.h"

namespace kestrix::history {

// Doctor's line of the upgrade history: where it is kept (this station's file, and the line's
// server named without its password), how many rows it holds, and whether the server answers.
// Looks only: a file that is not there yet is not made.
doctor::Check CheckHistory();

}  // namespace kestrix::history
