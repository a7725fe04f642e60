// Qt Core is not built with ThreadSanitizer and guards its posted-event list with futex-based
// mutexes and atomics the sanitizer cannot see, so queued signals emitted by several request
// handler threads at once (as the servers here do) are reported as races inside Qt. Reports
// whose stack passes through Qt Core are set aside; races in our own code are still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libQt5Core.so\n";
}
#endif
