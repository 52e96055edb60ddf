// A library with one export, loaded by the library-loader tests.
extern "C" __attribute__((visibility("default"))) int helio_fake_answer() {
    return 42;
}
