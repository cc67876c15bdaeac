// Under the sanitizers: the system's own leaks in this process (the bus
// connection SDL opens) are suppressed with the list the window tests of the
// real program use. Without the sanitizers nothing calls this.
extern "C" const char* __lsan_default_options() { return "suppressions=" T2_SOURCE_DIR "/tests/lsan_window.supp"; }
