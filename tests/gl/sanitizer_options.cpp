// Under the sanitizers, the system's own leaks in this process (the GL
// driver's one-time set-up, the bus connection SDL opens) are told apart by
// the full stack of each allocation, with the suppressions the window tests
// of the real program use. Without the sanitizers nothing calls these.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_options() { return "suppressions=" T2_SOURCE_DIR "/tests/lsan_window.supp"; }
