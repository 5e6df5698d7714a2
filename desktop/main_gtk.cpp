#include "desktop/desktop_gtk.h"

int main(int argc, char** argv) { return desktop_main(argc, argv); }
