// The resources are compiled in by CMake; this library carries them to the
// programs and tests that link it.
