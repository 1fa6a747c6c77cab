// A shared library that loads but exports none of the driver interface.
extern "C" __attribute__((visibility("default"))) int somethingElse() { return 0; }
