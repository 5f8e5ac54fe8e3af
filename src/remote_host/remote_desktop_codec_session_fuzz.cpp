// The screen session target with the real encoders: every still goes through libjpeg and every
// stream frame through x264, so that the session meets what they really give back (sizes, key
// frames with their parameter sets, refusals). Inputs are read as remote_desktop_session_fuzz
// reads them; only the encoders differ.
#define TOVRELIN_SESSION_FUZZ_REAL_CODECS 1
#include "remote_desktop_session_fuzz.cpp"
