/* A loadable bundle executable that lacks the host entry point. */
__attribute__((visibility("default"))) int TavrinNoEntryMarker(void) { return 0; }
