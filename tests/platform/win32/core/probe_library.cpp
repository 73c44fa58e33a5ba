// Exports ProbeAnswer with C linkage so it can be looked up by its plain name.
extern "C" int ProbeAnswer() { return 42; }
