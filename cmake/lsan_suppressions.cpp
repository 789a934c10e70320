// LeakSanitizer's settings for every sanitized host program: what the
// libraries it cannot change keep until exit, and no table of those at exit.
extern "C" const char* __lsan_default_suppressions();  // NOLINT(bugprone-reserved-identifier)
extern "C" const char* __lsan_default_options();       // NOLINT(bugprone-reserved-identifier)

extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
    // Unicorn 2.1 keeps a block from uc_open() that uc_close() does not free.
    return "leak:libunicorn.so\n";
}

extern "C" const char* __lsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
    return "print_suppressions=0";
}
