#pragma once

namespace orrery::helper {

// The helper's start-up; returns only on an orderly end.
int Main(int argc, char** argv);

}  // namespace orrery::helper
