// Loaded by the trust tests: one symbol to find.
extern "C" __attribute__((visibility("default"))) int trust_fixture_answer() { return 42; }
