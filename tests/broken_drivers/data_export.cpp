// For the data-export fault: pddll_execute exported as a data object, as a
// driver gets it when it exports a table under a function's name.
extern "C" __attribute__((visibility("default"))) const int pddll_execute[4] = {0, 0, 0, 0};
