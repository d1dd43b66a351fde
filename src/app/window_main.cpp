// velmora-window: the desktop window's own entry point.

#include "app/desktop.hpp"

int main(int argc, char** argv) { return vk::window_main(argc, argv); }
