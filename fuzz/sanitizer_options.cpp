// The sanitizer settings every fuzz target runs with, also when started by hand: any UBSan
// report stops the run (except the suppressed ones in ubsan.supp), with a stack trace.

extern "C" const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1:suppressions=" KESTRUM_UBSAN_SUPPRESSIONS;
}
