// The desktop program: one process per user, a 400 ms hub tick on the GLib
// main loop, and the two web windows (the start window and the main window).
#pragma once

// The program's entry: "--agent" starts it without a window; other
// arguments are ignored. Returns only when the process cannot serve (no
// display, no lock), or at once in a second process (0).
int desktop_main(int argc, char** argv);
