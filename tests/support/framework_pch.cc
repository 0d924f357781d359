// The one source of the objects that precompile the test framework's headers
// for the test programs (tests/CMakeLists.txt); it compiles to nothing.
