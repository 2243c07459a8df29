// Environment variables for the whole life of a test program.
#pragma once

namespace tarnel_testsupport {

// Sets an environment variable for the rest of the test program's life: for
// the fixtures a process holds once and its tests share (one display and
// window toolkit, one wiki root whose index stays open), which the first test
// to need them starts. The guard in the tests' main, which fails a test that
// leaves a variable changed, leaves the variables set here alone. With
// `overwrite` false a value already set is kept, as setenv(3) does.
void set_process_env(const char* name, const char* value, bool overwrite = true);

}  // namespace tarnel_testsupport
